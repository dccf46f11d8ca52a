#include "gpu/wgsl_guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorvane::gpu {
namespace {

enum class TokenKind : uint8_t { Ident, Number, Punct };

struct Token {
    TokenKind kind;
    size_t begin;
    size_t end;
};

bool ident_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool ident_char(unsigned char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The tokens of `s`, comments and blank space left out. Every byte that is not blank and starts no
// identifier or number is a token of its own, except "->".
std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> out;
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            ++i;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '/') {
            while (i < n && s[i] != '\n' && s[i] != '\r') ++i;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            // Block comments nest.
            size_t depth = 0;
            do {
                if (s[i] == '/' && i + 1 < n && s[i + 1] == '*') {
                    ++depth;
                    i += 2;
                } else if (s[i] == '*' && i + 1 < n && s[i + 1] == '/') {
                    --depth;
                    i += 2;
                } else {
                    ++i;
                }
            } while (i < n && depth > 0);
        } else if (ident_start(c)) {
            const size_t begin = i;
            while (i < n && ident_char(static_cast<unsigned char>(s[i]))) ++i;
            out.push_back({TokenKind::Ident, begin, i});
        } else if (digit(c) || (c == '.' && i + 1 < n && digit(static_cast<unsigned char>(s[i + 1])))) {
            const size_t begin = i;
            const bool hex = c == '0' && i + 1 < n && (s[i + 1] == 'x' || s[i + 1] == 'X');
            if (hex) i += 2;
            while (i < n) {
                const auto d = static_cast<unsigned char>(s[i]);
                const bool exponent = hex ? (d == 'p' || d == 'P') : (d == 'e' || d == 'E');
                if (exponent && i + 1 < n && (s[i + 1] == '+' || s[i + 1] == '-')) i += 2;
                else if (ident_char(d) || d == '.') ++i;
                else break;
            }
            out.push_back({TokenKind::Number, begin, i});
        } else if (c == '-' && i + 1 < n && s[i + 1] == '>') {
            out.push_back({TokenKind::Punct, i, i + 2});
            i += 2;
        } else {
            out.push_back({TokenKind::Punct, i, i + 1});
            ++i;
        }
    }
    return out;
}

class Tokens {
public:
    explicit Tokens(std::string_view source) : m_source(source), m_tokens(tokenize(source)) {}

    size_t size() const { return m_tokens.size(); }
    const Token& operator[](size_t i) const { return m_tokens[i]; }
    std::string_view text(size_t i) const {
        return i < m_tokens.size() ? m_source.substr(m_tokens[i].begin, m_tokens[i].end - m_tokens[i].begin)
                                   : std::string_view();
    }
    bool is(size_t i, std::string_view t) const { return i < m_tokens.size() && text(i) == t; }
    bool ident(size_t i) const { return i < m_tokens.size() && m_tokens[i].kind == TokenKind::Ident; }
    // The source from the start of token `first` to the end of token `last`.
    std::string_view span(size_t first, size_t last) const {
        return m_source.substr(m_tokens[first].begin, m_tokens[last].end - m_tokens[first].begin);
    }
    // Two tokens with nothing between them ("<<" is two "<").
    bool adjacent(size_t a, size_t b) const {
        return a < m_tokens.size() && b < m_tokens.size() && m_tokens[a].end == m_tokens[b].begin;
    }

    // The index of the bracket closing the one at `open` ('(' or '{'), or size() when none does.
    size_t matching(size_t open) const {
        const std::string_view o = text(open);
        const std::string_view c = o == "(" ? ")" : o == "{" ? "}" : "]";
        size_t depth = 0;
        for (size_t i = open; i < m_tokens.size(); ++i) {
            if (text(i) == o) ++depth;
            else if (text(i) == c && --depth == 0) return i;
        }
        return m_tokens.size();
    }

    // The '>' closing the template list whose '<' is at `open`, or size(). Parentheses nest; a
    // '<' right after an identifier opens an inner list; "<<" and, inside parentheses, ">>" shift.
    size_t template_end(size_t open) const {
        size_t depth = 0, parens = 0;
        for (size_t i = open; i < m_tokens.size(); ++i) {
            const std::string_view t = text(i);
            if (t == "(") ++parens;
            else if (t == ")") {
                if (parens == 0) return m_tokens.size();
                --parens;
            } else if (t == "<") {
                if (adjacent(i, i + 1) && is(i + 1, "<")) {
                    ++i;
                } else if (i == open || (i > 0 && ident(i - 1))) {
                    ++depth;
                }
            } else if (t == ">") {
                if (parens > 0 && adjacent(i, i + 1) && is(i + 1, ">")) {
                    ++i;
                } else if (parens == 0 && --depth == 0) {
                    return i;
                }
            } else if (t == ";" || t == "{" || t == "}") {
                return m_tokens.size();
            }
        }
        return m_tokens.size();
    }

private:
    std::string_view m_source;
    std::vector<Token> m_tokens;
};

// ---- Loop counters ----

bool is_loop_keyword(std::string_view t) { return t == "loop" || t == "for" || t == "while"; }

// The first token of the statement whose keyword is at `keyword`: its attributes come first.
size_t statement_start(const Tokens& t, size_t keyword) {
    size_t k = keyword;
    for (;;) {
        if (k >= 2 && t.ident(k - 1) && t.is(k - 2, "@")) {
            k -= 2;
        } else if (k >= 1 && t.is(k - 1, ")")) {
            // An attribute with arguments: find its '(' and the name before it.
            size_t depth = 0, m = k - 1;
            for (;; --m) {
                if (t.is(m, ")")) ++depth;
                else if (t.is(m, "(") && --depth == 0) break;
                if (m == 0) return k;
            }
            if (m >= 2 && t.ident(m - 1) && t.is(m - 2, "@")) k = m - 2;
            else return k;
        } else {
            return k;
        }
    }
}

// A prefix no identifier of the source starts with, for the counters' names.
std::string counter_prefix(const Tokens& t) {
    std::string stem = "qv_loop";
    for (;;) {
        const std::string prefix = stem + "_";
        bool clash = false;
        for (size_t i = 0; i < t.size() && !clash; ++i) clash = t.ident(i) && t.text(i).starts_with(prefix);
        if (!clash) return prefix;
        stem += 'q';
    }
}

struct Insertion {
    size_t at;
    std::string text;
};

// One function of the module: where its body closes, its return type and how many loops it has.
struct FunctionScope {
    size_t close = 0;                      // token index of the body's '}'
    std::optional<std::string> return_type;
    uint32_t loops = 0;
    size_t last_statement = 0;             // first token of the body's last statement
    size_t body_open = 0;                  // token index of the body's '{'
};

// The return type written after "->" and its attributes, before the body's '{' at `open`.
std::optional<std::string> return_type_of(const Tokens& t, size_t arrow, size_t open) {
    size_t i = arrow + 1;
    while (i < open && t.is(i, "@")) {
        i += 2;
        if (t.is(i, "(")) i = t.matching(i) + 1;
    }
    if (i >= open) return std::nullopt;
    return std::string(t.span(i, open - 1));
}

}  // namespace

BoundedWgsl bound_loops(std::string_view source) {
    const Tokens t(source);
    const std::string prefix = counter_prefix(t);
    std::vector<Insertion> insertions;
    std::optional<FunctionScope> fn;
    size_t depth = 0;
    uint32_t loops = 0;
    bool statement_begins = false;  // the next token starts a statement of the function's body
    for (size_t i = 0; i < t.size(); ++i) {
        const std::string_view text = t.text(i);
        if (!fn && depth == 0 && text == "fn") {
            // fn name ( params ) [-> attributes type] {
            size_t open = i + 2;
            if (!t.is(open, "(")) continue;
            size_t j = t.matching(open) + 1;
            size_t body = j;
            while (body < t.size() && !t.is(body, "{")) {
                if (t.is(body, "(")) body = t.matching(body);
                if (body < t.size()) ++body;
            }
            if (body >= t.size()) break;
            FunctionScope scope;
            scope.close = t.matching(body);
            scope.body_open = body;
            if (t.is(j, "->")) scope.return_type = return_type_of(t, j, body);
            fn = scope;
            depth = 1;
            i = body;
            statement_begins = true;
            continue;
        }
        if (!fn) {
            if (text == "{") ++depth;
            else if (text == "}" && depth > 0) --depth;
            continue;
        }
        if (i == fn->close) {
            if (fn->loops > 0 && fn->return_type && !t.is(fn->last_statement, "return"))
                insertions.push_back({t[i].begin, fmt::format("return {}(); ", *fn->return_type)});
            fn.reset();
            depth = 0;
            continue;
        }
        if (depth == 1 && statement_begins) fn->last_statement = i;
        statement_begins = false;
        if (text == "{") {
            ++depth;
            statement_begins = true;
        } else if (text == "}") {
            --depth;
            statement_begins = true;
        } else if (text == ";") {
            statement_begins = true;
        }
        if (!is_loop_keyword(text)) continue;
        // The body: the first '{' after the keyword (WGSL expressions hold no braces) outside
        // the parentheses of a for's header.
        size_t body = i + 1;
        while (body < t.size() && !t.is(body, "{") && !t.is(body, "}") && !t.is(body, ";"))
            body = t.is(body, "(") ? t.matching(body) + 1 : body + 1;
        if (!t.is(body, "{")) continue;
        const std::string name = fmt::format("{}{}", prefix, loops++);
        // Declared where the function's body opens, not before the loop: a nested loop's count
        // then goes on across its outer loop's turns, so loops within loops end as soon as
        // loops one after the other do.
        insertions.push_back({t[fn->body_open].end, fmt::format(" var {}: u32 = 0u;", name)});
        insertions.push_back({t[body].end, fmt::format(" if {0} >= {1}u {{ break; }} {0} += 1u;", name,
                                                       max_guest_loop_iterations)});
        ++fn->loops;
    }

    BoundedWgsl out;
    out.loops = loops;
    std::stable_sort(insertions.begin(), insertions.end(), [](const Insertion& a, const Insertion& b) { return a.at < b.at; });
    size_t size = source.size();
    for (const Insertion& in : insertions) size += in.text.size();
    out.source.reserve(size);
    size_t from = 0;
    for (const Insertion& in : insertions) {
        out.source.append(source.substr(from, in.at - from));
        out.source.append(in.text);
        from = in.at;
    }
    out.source.append(source.substr(from));
    return out;
}

namespace {

// ---- Sizes of types ----

struct Layout {
    uint64_t size = 0;
    uint64_t align = 1;
};

uint64_t round_up(uint64_t v, uint64_t to) { return to == 0 ? v : (v + to - 1) / to * to; }

uint64_t saturating_mul(uint64_t a, uint64_t b) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
    return a * b;
}

// Module-scope declarations the sizes depend on, found before anything is sized: WGSL lets a
// module use a name before its declaration.
class ModuleTypes {
public:
    explicit ModuleTypes(const Tokens& t) : m_t(t) {
        size_t depth = 0;
        for (size_t i = 0; i < t.size(); ++i) {
            const std::string_view text = t.text(i);
            if (text == "{") ++depth;
            else if (text == "}" && depth > 0) --depth;
            if (depth != 0 || !t.ident(i + 1)) continue;
            if (text == "const" || text == "alias") {
                // const NAME [: type] = expr ;   alias NAME = type ;
                size_t eq = i + 2;
                while (eq < t.size() && !t.is(eq, "=") && !t.is(eq, ";")) ++eq;
                size_t end = eq;
                while (end < t.size() && !t.is(end, ";")) ++end;
                if (!t.is(eq, "=") || end >= t.size() || end == eq + 1) continue;
                (text == "const" ? m_consts : m_aliases)[std::string(t.text(i + 1))] = {eq + 1, end};
            } else if (text == "struct" && t.is(i + 2, "{")) {
                m_structs[std::string(t.text(i + 1))] = {i + 2, t.matching(i + 2)};
            }
        }
    }

    // The value of the integer expression in tokens [first, end), when it is one of literals and
    // module constants.
    std::optional<int64_t> evaluate(size_t first, size_t end) const {
        size_t at = first;
        auto v = expression(at, end, 0);
        if (!v || at != end) return std::nullopt;
        return v;
    }

    // The layout of the type starting at token `at`, which moves past it.
    std::optional<Layout> layout(size_t& at, size_t guard = 0) const {
        if (guard > max_nesting || !m_t.ident(at)) return std::nullopt;
        const std::string name(m_t.text(at));
        ++at;
        if (auto scalar = scalar_layout(name)) return scalar;
        // vec4<f32> or vec4f, vec3i, vec2h …; mat4x4<f32> or mat4x4f, mat2x3h.
        if ((name.size() == 4 || name.size() == 5) && name.starts_with("vec") && digit(name[3])) {
            auto element = name.size() == 5 ? shorthand_element(name[4]) : template_argument(at, guard);
            return element ? vector_layout(name[3] - '0', element) : std::nullopt;
        }
        if ((name.size() == 6 || name.size() == 7) && name.starts_with("mat") && digit(name[3]) && name[4] == 'x' &&
            digit(name[5])) {
            auto element = name.size() == 7 ? shorthand_element(name[6]) : template_argument(at, guard);
            if (!element) return std::nullopt;
            const auto column = vector_layout(name[5] - '0', element);
            if (!column) return std::nullopt;
            return Layout{saturating_mul(name[3] - '0', round_up(column->size, column->align)), column->align};
        }
        if (name == "atomic") {
            (void)template_argument(at, guard);
            return Layout{4, 4};
        }
        if (name == "array") {
            if (!m_t.is(at, "<")) return std::nullopt;
            const size_t close = m_t.template_end(at);
            if (close >= m_t.size()) return std::nullopt;
            size_t inner = at + 1;
            auto element = layout(inner, guard + 1);
            std::optional<int64_t> count;
            if (element && m_t.is(inner, ",")) count = evaluate(inner + 1, close);
            at = close + 1;
            if (!element || !count || *count < 0) return std::nullopt;
            return Layout{saturating_mul(static_cast<uint64_t>(*count), round_up(element->size, element->align)),
                          element->align};
        }
        if (auto it = m_aliases.find(name); it != m_aliases.end()) {
            size_t inner = it->second.first;
            return layout(inner, guard + 1);
        }
        if (auto it = m_structs.find(name); it != m_structs.end()) return struct_layout(it->second, guard + 1);
        return std::nullopt;
    }

private:
    static constexpr size_t max_nesting = 32;

    static std::optional<Layout> scalar_layout(const std::string& name) {
        if (name == "f32" || name == "i32" || name == "u32" || name == "bool") return Layout{4, 4};
        if (name == "f16") return Layout{2, 2};
        return std::nullopt;
    }

    static std::optional<Layout> shorthand_element(char suffix) {
        if (suffix == 'h') return Layout{2, 2};
        if (suffix == 'f' || suffix == 'i' || suffix == 'u') return Layout{4, 4};
        return std::nullopt;
    }

    static std::optional<Layout> vector_layout(int n, std::optional<Layout> element) {
        if (!element || n < 2 || n > 4) return std::nullopt;
        const uint64_t align = (n == 2 ? 2 : 4) * element->size;
        return Layout{n * element->size, align};
    }

    // The one type argument of a template list at `at`, moving past the list.
    std::optional<Layout> template_argument(size_t& at, size_t guard) const {
        if (!m_t.is(at, "<")) return std::nullopt;
        const size_t close = m_t.template_end(at);
        if (close >= m_t.size()) return std::nullopt;
        size_t inner = at + 1;
        auto element = layout(inner, guard + 1);
        at = close + 1;
        return element;
    }

    std::optional<Layout> struct_layout(std::pair<size_t, size_t> braces, size_t guard) const {
        uint64_t offset = 0, align = 1;
        for (size_t i = braces.first + 1; i < braces.second; ++i) {
            if (!m_t.is(i, ":")) continue;
            size_t at = i + 1;
            auto member = layout(at, guard);
            if (!member) continue;  // unknown members count nothing: the size is then a floor
            offset = round_up(offset, member->align);
            offset = offset > std::numeric_limits<uint64_t>::max() - member->size ? std::numeric_limits<uint64_t>::max()
                                                                                   : offset + member->size;
            align = std::max(align, member->align);
            i = at - 1;
        }
        return Layout{round_up(offset, align), align};
    }

    // Precedence climbing over | ^ & (lowest), << >>, + -, * / % (highest).
    std::optional<int64_t> expression(size_t& at, size_t end, size_t guard) const {
        return binary(at, end, 0, guard);
    }

    static int precedence(std::string_view op) {
        if (op == "|" || op == "^" || op == "&") return 1;
        if (op == "<<" || op == ">>") return 2;
        if (op == "+" || op == "-") return 3;
        if (op == "*" || op == "/" || op == "%") return 4;
        return 0;
    }

    // The operator at `at` ("<<" and ">>" are two tokens) and its token count.
    std::pair<std::string_view, size_t> operator_at(size_t at, size_t end) const {
        if (at >= end) return {{}, 0};
        const std::string_view t = m_t.text(at);
        if ((t == "<" || t == ">") && at + 1 < end && m_t.is(at + 1, t) && m_t.adjacent(at, at + 1))
            return {t == "<" ? "<<" : ">>", 2};
        return {t, 1};
    }

    std::optional<int64_t> binary(size_t& at, size_t end, int min_precedence, size_t guard) const {
        auto left = unary(at, end, guard);
        if (!left) return std::nullopt;
        for (;;) {
            const auto [op, width] = operator_at(at, end);
            const int p = precedence(op);
            if (p == 0 || p <= min_precedence) return left;
            at += width;
            auto right = binary(at, end, p, guard);
            if (!right) return std::nullopt;
            left = apply(op, *left, *right);
            if (!left) return std::nullopt;
        }
    }

    static std::optional<int64_t> apply(std::string_view op, int64_t a, int64_t b) {
        // Counts beyond what any device holds are all "too large" alike: saturate, never wrap.
        constexpr int64_t cap = int64_t{1} << 62;
        auto clamp = [&](__int128 v) { return static_cast<int64_t>(std::clamp<__int128>(v, -cap, cap)); };
        if (op == "+") return clamp(__int128(a) + b);
        if (op == "-") return clamp(__int128(a) - b);
        if (op == "*") return clamp(__int128(a) * b);
        if (op == "/") return b == 0 ? std::nullopt : std::optional<int64_t>(a / b);
        if (op == "%") return b == 0 ? std::nullopt : std::optional<int64_t>(a % b);
        if (op == "<<") return b < 0 || b > 62 ? std::optional<int64_t>(cap) : std::optional<int64_t>(clamp(__int128(a) << b));
        if (op == ">>") return b < 0 || b > 62 ? std::optional<int64_t>(0) : std::optional<int64_t>(a >> b);
        if (op == "&") return a & b;
        if (op == "|") return a | b;
        if (op == "^") return a ^ b;
        return std::nullopt;
    }

    std::optional<int64_t> unary(size_t& at, size_t end, size_t guard) const {
        if (at >= end || guard > max_nesting) return std::nullopt;
        if (m_t.is(at, "-")) {
            ++at;
            auto v = unary(at, end, guard + 1);
            return v ? std::optional<int64_t>(-*v) : std::nullopt;
        }
        if (m_t.is(at, "(")) {
            const size_t close = m_t.matching(at);
            if (close >= end) return std::nullopt;
            size_t inner = at + 1;
            auto v = binary(inner, close, 0, guard + 1);
            if (!v || inner != close) return std::nullopt;
            at = close + 1;
            return v;
        }
        if (m_t[at].kind == TokenKind::Number) return literal(m_t.text(at++));
        if (m_t.ident(at)) {
            auto it = m_consts.find(std::string(m_t.text(at)));
            ++at;
            if (it == m_consts.end()) return std::nullopt;
            size_t inner = it->second.first;
            auto v = binary(inner, it->second.second, 0, guard + 1);
            return v && inner == it->second.second ? v : std::nullopt;
        }
        return std::nullopt;
    }

    static std::optional<int64_t> literal(std::string_view text) {
        while (!text.empty() && (text.back() == 'u' || text.back() == 'i')) text.remove_suffix(1);
        int base = 10;
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            text.remove_prefix(2);
        }
        uint64_t v = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
        if (end != text.data() + text.size()) return std::nullopt;
        if (ec == std::errc::result_out_of_range || v > (uint64_t{1} << 62)) return int64_t{1} << 62;
        if (ec != std::errc()) return std::nullopt;
        return static_cast<int64_t>(v);
    }

    const Tokens& m_t;
    std::unordered_map<std::string, std::pair<size_t, size_t>> m_consts;   // name → expression tokens
    std::unordered_map<std::string, std::pair<size_t, size_t>> m_aliases;  // name → type tokens
    std::unordered_map<std::string, std::pair<size_t, size_t>> m_structs;  // name → its braces
};

}  // namespace

std::optional<std::string> oversized_array(std::string_view source, uint64_t max_bytes) {
    const Tokens t(source);
    const ModuleTypes types(t);
    for (size_t i = 0; i < t.size(); ++i) {
        if (!t.is(i, "array") || !t.is(i + 1, "<")) continue;
        size_t at = i;
        const std::optional<Layout> layout = types.layout(at);
        if (!layout || layout->size <= max_bytes) continue;
        return fmt::format("{} takes {} bytes; a shader's arrays may take at most {}", t.span(i, at - 1), layout->size,
                           max_bytes);
    }
    return std::nullopt;
}

std::optional<uint64_t> workgroup_invocations(std::string_view source, std::string_view entry) {
    const Tokens t(source);
    const ModuleTypes types(t);
    for (size_t i = 0; i + 1 < t.size(); ++i) {
        if (!t.is(i, "fn") || t.text(i + 1) != entry) continue;
        // Its attributes come before "fn": look back for @workgroup_size( ... ).
        for (size_t k = statement_start(t, i); k < i; ++k) {
            if (!t.is(k, "@") || !t.is(k + 1, "workgroup_size") || !t.is(k + 2, "(")) continue;
            const size_t close = t.matching(k + 2);
            uint64_t product = 1;
            size_t first = k + 3;
            for (size_t j = first; j <= close && j < t.size(); ++j) {
                if (j != close && !t.is(j, ",")) {
                    if (t.is(j, "(")) j = t.matching(j);
                    continue;
                }
                if (j == first) break;  // a trailing comma
                const std::optional<int64_t> v = types.evaluate(first, j);
                if (!v || *v < 1) return std::nullopt;
                product = saturating_mul(product, static_cast<uint64_t>(*v));
                first = j + 1;
            }
            return product;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace quorvane::gpu
