/*
 * Rewrites guest WGSL so that its loops and calls spend one shared budget of turns, and refuses
 * source whose types are too large or whose structure it cannot follow. The source is lexed into
 * tokens with paired brackets, and Guard then reads the module scope, the function bodies, the
 * type sizes and the call graph before it splices the counter code into the original text. Module
 * works out integer constants and type layouts on demand and remembers the results. The order in
 * Guard::run matters: calls are recognised through the function index that read_module fills, and
 * rewrite relies on the loops and calls gathered before it. Tokens and names are views or offsets
 * into the caller's source, which must outlive the whole run.
 */
#include "gpu/wgsl_guard.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/utf8.h"

namespace quorvane::gpu {
namespace {

// ---- Tokens, as the WGSL compiler reads them ----

enum class TokenKind : uint8_t { Ident, Number, Punct };

// A half-open byte range [begin, end) of the source. The 32-bit offsets cannot truncate, because
// guard_wgsl refuses longer sources before lexing.
struct Token {
    TokenKind kind;
    uint32_t begin;
    uint32_t end;
};

// WGSL's blank spaces: these and nothing else separate tokens.
bool is_blank(char32_t c) {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x200E || c == 0x200F || c == 0x2028 ||
           c == 0x2029;
}
// WGSL's line breaks: a line comment ends at the first of them (CR LF is one break, ending at its CR).
bool is_line_break(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ident_start(char32_t c) {
    // The underscore is not in XID_Start and has to be admitted by hand. ASCII is settled without
    // asking ICU.
    return c == '_' || (c < 0x80 ? ascii_letter(c) : u_hasBinaryProperty(UChar32(c), UCHAR_XID_START));
}
bool ident_continue(char32_t c) {
    return c < 0x80 ? (ascii_letter(c) || (c >= '0' && c <= '9') || c == '_')
                    : u_hasBinaryProperty(UChar32(c), UCHAR_XID_CONTINUE);
}
// The one-character tokens of WGSL (its longer ones are runs of these); "->" is read whole.
bool is_punct(char c) { return std::string_view("&|-+*/%=!<>()[]{},.:;@^~").find(c) != std::string_view::npos; }

// The byte offset of every line's start, counting line breaks as the compiler does.
std::vector<uint32_t> line_starts(std::string_view s) {
    // The table starts with 0 and grows in order, so it is never empty and can be searched by
    // bisection.
    std::vector<uint32_t> starts{0};
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        const char32_t c = core::decode_utf8_at(s, i, &len);
        i += len;
        // The CR of a CR LF pair is passed over and its LF records the start, so "a", CR, LF, "b"
        // gives the starts 0 and 3.
        if (is_line_break(c) && !(c == '\r' && i < s.size() && s[i] == '\n')) starts.push_back(uint32_t(i));
    }
    return starts;
}

// 1-based line of byte `at`.
size_t line_of(const std::vector<uint32_t>& starts, size_t at) {
    return size_t(std::upper_bound(starts.begin(), starts.end(), uint32_t(at)) - starts.begin());
}

// Returns the first position at or after i that holds no digit. A result equal to i tells the
// caller that there was none.
size_t digits(std::string_view s, size_t i, bool hex) {
    while (i < s.size() && (hex ? is_hex_digit(s[i]) : is_digit(s[i]))) ++i;
    return i;
}

// An exponent ([eE] or [pP], an optional sign, decimal digits) at `i`, or `i` when there is none.
size_t exponent(std::string_view s, size_t i, bool hex) {
    if (i >= s.size() || (hex ? (s[i] != 'p' && s[i] != 'P') : (s[i] != 'e' && s[i] != 'E'))) return i;
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const size_t end = digits(s, j, false);
    // A sign or letter without digits is no exponent: for "1e+" this returns the position of the
    // e, which then begins a token of its own.
    return end > j ? end : i;
}

// The end of the numeric literal at `i` by WGSL's literal forms, longest match first: what
// follows it (a letter, say) starts the next token, as it does for the compiler.
size_t number_end(std::string_view s, size_t i) {
    // Takes at most one suffix letter, and returns j unchanged when the next character is not
    // among those allowed.
    auto suffix = [&](size_t j, std::string_view allowed) {
        return j < s.size() && allowed.find(s[j]) != std::string_view::npos ? j + 1 : j;
    };
    if (s[i] == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        const size_t whole = digits(s, i + 2, true);
        size_t j = whole;
        bool dot = false;
        if (j < s.size() && s[j] == '.') {
            const size_t fraction = digits(s, j + 1, true);
            // A dot belongs to the literal only with a hex digit on at least one side: "0x1." and
            // "0x.8" qualify, "0x." does not.
            if (whole > i + 2 || fraction > j + 1) {
                dot = true;
                j = fraction;
            }
        }
        if (j == i + 2) return i + 1;  // "0x" and no digit: the literal 0, then a name
        const size_t e = exponent(s, j, true);
        if (e > j) return suffix(e, "fh");
        // Without an exponent a hex float takes no suffix, and an f after the dot has already been
        // read as a digit of the fraction.
        return dot ? j : suffix(j, "iu");
    }
    const size_t whole = digits(s, i, false);
    size_t j = whole;
    bool dot = false;
    if (j < s.size() && s[j] == '.') {
        const size_t fraction = digits(s, j + 1, false);
        if (whole > i || fraction > j + 1) {
            dot = true;
            j = fraction;
        }
    }
    const size_t e = exponent(s, j, false);
    // exponent returns j when it finds none, so e is the right end in both cases. For "1.5f" j and
    // e are both 3 and the suffix moves the end to 4.
    if (e > j || dot) return suffix(e, "fh");
    // An integer: 0 alone or no leading zero.
    if (s[i] == '0') return suffix(i + 1, "iufh");
    return suffix(whole, "iufh");
}

struct Lexed {
    std::vector<uint32_t> lines;  // line_starts of the source
    std::vector<Token> tokens;
    // As long as tokens, and 0 for anything that is not a bracket, so an entry means something
    // only at a bracket.
    std::vector<uint32_t> partner;  // for each bracket ( [ { ) ] }, the index of its pair
};

// Makes two passes: the first cuts the text into tokens and drops blanks and comments, the second
// pairs the brackets. Later stages jump from a bracket to its partner without checks, so nothing
// unbalanced may leave here.
Result<Lexed> lex(std::string_view s) {
    Lexed out;
    out.lines = line_starts(s);
    auto& tokens = out.tokens;
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        size_t len = 1;
        const char32_t c = core::decode_utf8_at(s, i, &len);
        if (is_blank(c)) {
            i += len;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '/') {
            while (i < n) {
                const char32_t d = core::decode_utf8_at(s, i, &len);
                // The line break itself is left for the outer loop, which skips it as a blank.
                if (is_line_break(d)) break;
                i += len;
            }
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            // Block comments nest.
            const size_t start = i;
            size_t depth = 0;
            do {
                if (s[i] == '/' && i + 1 < n && s[i + 1] == '*') {
                    ++depth;
                    i += 2;
                } else if (s[i] == '*' && i + 1 < n && s[i + 1] == '/') {
                    --depth;
                    i += 2;
                } else {
                    // Stepping by single bytes is enough, since neither '/' nor '*' can occur
                    // inside a multi-byte UTF-8 sequence.
                    ++i;
                }
            } while (i < n && depth > 0);
            if (depth > 0) return Error::msg("line {}: a block comment is not closed", line_of(out.lines, start));
        } else if (ident_start(c)) {
            const size_t begin = i;
            i += len;
            while (i < n) {
                const char32_t d = core::decode_utf8_at(s, i, &len);
                if (!ident_continue(d)) break;
                i += len;
            }
            tokens.push_back({TokenKind::Ident, uint32_t(begin), uint32_t(i)});
        } else if ((c < 0x80 && is_digit(char(c))) || (c == '.' && i + 1 < n && is_digit(s[i + 1]))) {
            // At least one byte is consumed whatever number_end answers, so the loop always moves
            // on.
            const size_t end = std::max(number_end(s, i), i + 1);
            tokens.push_back({TokenKind::Number, uint32_t(i), uint32_t(end)});
            i = end;
        } else if (c == '-' && i + 1 < n && s[i + 1] == '>') {
            // Read as one token so that its '>' is not mistaken for the end of a template list.
            tokens.push_back({TokenKind::Punct, uint32_t(i), uint32_t(i + 2)});
            i += 2;
        } else if (c < 0x80 && is_punct(char(c))) {
            tokens.push_back({TokenKind::Punct, uint32_t(i), uint32_t(i + 1)});
            ++i;
        } else {
            return Error::msg("line {}: U+{:04X} is not part of any WGSL token", line_of(out.lines, i), uint32_t(c));
        }
    }
    out.partner.assign(tokens.size(), 0);
    std::vector<uint32_t> open;
    for (uint32_t k = 0; k < tokens.size(); ++k) {
        // The length test leaves out "->", the one punctuation token of two characters.
        if (tokens[k].kind != TokenKind::Punct || tokens[k].end - tokens[k].begin != 1) continue;
        const char ch = s[tokens[k].begin];
        if (ch == '(' || ch == '[' || ch == '{') {
            open.push_back(k);
        } else if (ch == ')' || ch == ']' || ch == '}') {
            const char want = ch == ')' ? '(' : ch == ']' ? '[' : '{';
            // Brackets must close in the order they opened, so "( [ )" is refused at the ')'.
            if (open.empty() || s[tokens[open.back()].begin] != want)
                return Error::msg("line {}: '{}' closes no bracket", line_of(out.lines, tokens[k].begin), ch);
            // Stored in both directions, so a scan can jump from either end.
            out.partner[k] = open.back();
            out.partner[open.back()] = k;
            open.pop_back();
        }
    }
    // Names the line of the innermost bracket still open, the last one pushed.
    if (!open.empty()) return Error::msg("line {}: a bracket is not closed", line_of(out.lines, tokens[open.back()].begin));
    return out;
}

// Read-only access to the tokens. The tests text, is, ident, number and adjacent accept an index
// past the end and answer empty or false, which lets the parsers look ahead, or at i - 1, without
// bounds checks. operator[], span and partner do not check and need a valid index.
class Tokens {
public:
    Tokens(std::string_view source, Lexed lexed)
        : m_source(source),
          m_lines(std::move(lexed.lines)),
          m_tokens(std::move(lexed.tokens)),
          m_partner(std::move(lexed.partner)) {}

    size_t size() const { return m_tokens.size(); }
    const Token& operator[](size_t i) const { return m_tokens[i]; }
    std::string_view text(size_t i) const {
        return i < m_tokens.size() ? m_source.substr(m_tokens[i].begin, m_tokens[i].end - m_tokens[i].begin)
                                   : std::string_view();
    }
    bool is(size_t i, std::string_view t) const { return i < m_tokens.size() && text(i) == t; }
    bool ident(size_t i) const { return i < m_tokens.size() && m_tokens[i].kind == TokenKind::Ident; }
    bool number(size_t i) const { return i < m_tokens.size() && m_tokens[i].kind == TokenKind::Number; }
    // The source text from token first to token last inclusive, with whatever comments and blanks
    // lie between them.
    std::string_view span(size_t first, size_t last) const {
        return m_source.substr(m_tokens[first].begin, m_tokens[last].end - m_tokens[first].begin);
    }
    // Tells a shift from two separate signs: "<<" is two tokens that touch, "< <" is two that do
    // not.
    bool adjacent(size_t a, size_t b) const {
        return a < m_tokens.size() && b < m_tokens.size() && m_tokens[a].end == m_tokens[b].begin;
    }
    // The partner of the bracket at `i` (lexing checked they pair up).
    size_t partner(size_t i) const { return m_partner[i]; }
    // An index past the end gives the last line, so errors about missing tokens still name a
    // place.
    size_t line(size_t i) const { return line_of(m_lines, i < m_tokens.size() ? m_tokens[i].begin : m_source.size()); }

    // The '>' closing the template list whose '<' is at `open`, or size(). Brackets nest; a '<'
    // right after a name opens an inner list; "<<" and, inside brackets, ">>" shift.
    size_t template_end(size_t open) const {
        // In array<vec4<f32>, 4> the depth goes to 1 and then 2, back to 1 at the first '>', and
        // reaches 0 at the last one, whose index is returned. Since each '>' is a token of its
        // own, ">>" outside brackets closes two lists.
        size_t depth = 0;
        for (size_t i = open; i < m_tokens.size(); ++i) {
            const std::string_view t = text(i);
            if (t == "(" || t == "[") {
                // Jumping to the partner hides everything inside the brackets, including any '>'
                // used as a comparison or shift.
                i = partner(i);
            } else if (t == "<") {
                if (adjacent(i, i + 1) && is(i + 1, "<")) ++i;
                else if (i == open || ident(i - 1)) ++depth;
            } else if (t == ">") {
                if (--depth == 0) return i;
            } else if (t == ";" || t == "{" || t == "}" || t == ")" || t == "]" || t == "=") {
                // None of these can stand in a template list at this level, so the '<' at open did
                // not begin one.
                return m_tokens.size();
            }
        }
        return m_tokens.size();
    }

private:
    std::string_view m_source;
    std::vector<uint32_t> m_lines;
    std::vector<Token> m_tokens;
    std::vector<uint32_t> m_partner;
};

// ---- Constant values and type sizes ----

struct Layout {
    // Both are in bytes. A runtime-sized array has size 0 and keeps its element's alignment.
    uint64_t size = 0;
    uint64_t align = 1;
};

// Works for any multiple, not just powers of two: 12 rounded up to 16 is 16, and 17 is 32. A
// multiple of 0 leaves the value alone.
uint64_t round_up(uint64_t v, uint64_t to) { return to == 0 ? v : (v + to - 1) / to * to; }

// Sizes past any device saturate here, never wrap.
constexpr uint64_t size_cap = uint64_t{1} << 62;
// The division is tested before multiplying, so the product is formed only when it cannot pass the
// cap.
uint64_t capped_mul(uint64_t a, uint64_t b) { return a != 0 && b > size_cap / a ? size_cap : std::min(a * b, size_cap); }
// With b capped first, two values at the cap add up to 2^63, which still fits before the result is
// cut back to 2^62.
uint64_t capped_add(uint64_t a, uint64_t b) { return std::min(size_cap, a + std::min(b, size_cap)); }

// The steps of evaluating constants (a value read, a local constant looked at) the guard takes
// for one shader at most: each constant is evaluated once, so only a pathological source comes
// near it, and it is refused rather than held for.
constexpr uint64_t max_guard_steps = uint64_t{1} << 25;

// A constant declared inside a function, visible from its declaration to the end of its block.
struct LocalConst {
    std::string_view name;
    std::optional<int64_t> value;  // none: not an integer the guard can work out
    // The brace level that owns the constant: 1 for the function body itself and one more for each
    // block inside it. read_body uses it to drop constants when a block closes.
    size_t depth;
};

// Evaluated at first use. evaluated without a value records a failure, so it is not tried again,
// and evaluating marks a value still being worked out, which exposes a cycle.
struct ModuleValue {
    size_t first = 0, end = 0;  // the expression's tokens; first == end: none (an override without default)
    bool evaluated = false, evaluating = false;
    std::optional<int64_t> value;
};

// Evaluates integer expressions and computes type layouts straight from the tokens. All names must
// be declared before the first evaluation, since a failed lookup can be remembered as a failure.
// The maps are keyed by views into the source.
class Module {
public:
    explicit Module(const Tokens& t) : m_t(t) {}

    // The module-scope names the sizes depend on, found before anything is sized: WGSL lets a
    // module use a name before its declaration.
    void declare(std::string_view kind, size_t name, size_t first, size_t end) {
        const std::string_view n = m_t.text(name);
        // For an alias only the first token of its type is kept, because layout finds the end of a
        // type by itself. Constants and overrides need both ends.
        if (kind == "alias") m_aliases[n] = first;
        else m_values[n] = ModuleValue{first, end};
    }
    void declare_struct(size_t name, size_t open) { m_structs[m_t.text(name)] = open; }
    bool is_struct(std::string_view name) const { return m_structs.contains(name); }
    const std::unordered_map<std::string_view, size_t>& structs() const { return m_structs; }

    // The integer value of tokens [first, end), with `locals` in scope.
    Result<int64_t> evaluate(size_t first, size_t end, const std::vector<LocalConst>* locals) {
        size_t at = first;
        int64_t v = TRY(binary(at, end, 0, locals, 0));
        // The whole range has to be consumed. An operator that binary does not handle, such as a
        // comparison, stops it early and is reported here.
        if (at != end) return unresolved(at);
        return v;
    }

    // The layout of the type at `at`, which moves past it.
    Result<Layout> layout(size_t& at, const std::vector<LocalConst>* locals, size_t depth = 0) {
        // The depth grows with nested templates, aliases and members alike, which bounds the
        // recursion on guest input.
        if (depth > max_guest_nesting) return Error::msg("line {}: types nest too deep", m_t.line(at));
        if (!m_t.ident(at)) return Error::msg("line {}: a type was expected", m_t.line(at));
        const std::string_view name = m_t.text(at);
        const size_t name_at = at++;
        // A module's own declarations come first: WGSL lets them shadow the predeclared names.
        if (auto it = m_aliases.find(name); it != m_aliases.end()) return alias_layout(name, it->second, depth);
        if (auto it = m_structs.find(name); it != m_structs.end()) return struct_layout(name, it->second, depth);
        if (name == "f32" || name == "i32" || name == "u32" || name == "bool") return Layout{4, 4};
        if (name == "f16") return Layout{2, 2};
        // vec4<f32> or vec4f, vec3i, vec2h …; mat4x4<f32> or mat4x4f, mat2x3h.
        if ((name.size() == 4 || name.size() == 5) && name.starts_with("vec") && name[3] >= '2' && name[3] <= '4') {
            // The length tells the forms apart: vec3f has five characters and its suffix names the
            // element, while vec3 has four and takes its element from a template list.
            const Layout e = TRY(name.size() == 5 ? shorthand(name[4], name_at) : argument(at, locals, depth));
            return vector_layout(name[3] - '0', e);
        }
        if ((name.size() == 6 || name.size() == 7) && name.starts_with("mat") && name[3] >= '2' && name[3] <= '4' &&
            name[4] == 'x' && name[5] >= '2' && name[5] <= '4') {
            const Layout e = TRY(name.size() == 7 ? shorthand(name[6], name_at) : argument(at, locals, depth));
            const Layout column = vector_layout(name[5] - '0', e);
            // Laid out as an array of columns. For mat3x3f a column is 12 bytes aligned to 16, so
            // the matrix takes 3 * 16 = 48.
            return Layout{uint64_t(name[3] - '0') * round_up(column.size, column.align), column.align};
        }
        if (name == "atomic") {
            (void)TRY(argument(at, locals, depth));
            // The argument was read only to move past the list; the size does not depend on it.
            return Layout{4, 4};
        }
        if (name == "array") {
            if (!m_t.is(at, "<")) return Error::msg("line {}: an array without its element type", m_t.line(name_at));
            const size_t close = m_t.template_end(at);
            if (close >= m_t.size()) return Error::msg("line {}: an array type is not closed", m_t.line(name_at));
            size_t inner = at + 1;
            // inner now stands behind the element type, at the closing '>' or at the comma before
            // the count.
            const Layout element = TRY(layout(inner, locals, depth + 1));
            at = close + 1;
            if (inner == close) return Layout{0, element.align};  // runtime-sized: only in storage buffers
            if (!m_t.is(inner, ",")) return unresolved(inner);
            size_t count_end = close;
            if (m_t.is(count_end - 1, ",")) --count_end;  // a trailing comma
            const int64_t count = TRY(evaluate(inner + 1, count_end, locals));
            if (count < 1) return Error::msg("line {}: an array of {} elements", m_t.line(name_at), count);
            // The stride is the element size rounded up to its alignment: ten vec3f take 10 * 16 =
            // 160 bytes, not 120. A huge count saturates and then fails the size limit.
            return Layout{capped_mul(uint64_t(count), round_up(element.size, element.align)), element.align};
        }
        return Error::msg("line {}: the size of type {} cannot be worked out", m_t.line(name_at), name);
    }

private:
    Error unresolved(size_t at) const {
        return Error::msg("line {}: the value of '{}' cannot be worked out", m_t.line(at), m_t.text(at));
    }

    Result<Layout> shorthand(char suffix, size_t at) const {
        if (suffix == 'h') return Layout{2, 2};
        if (suffix == 'f' || suffix == 'i' || suffix == 'u') return Layout{4, 4};
        return Error::msg("line {}: the size of type {} cannot be worked out", m_t.line(at), m_t.text(at));
    }

    // A vector of three is aligned like one of four: vec3f has size 12 and alignment 16, vec2f has
    // 8 and 8.
    static Layout vector_layout(int n, Layout e) { return Layout{n * e.size, (n == 2 ? 2 : 4) * e.size}; }

    // The first argument of a template list at `at` (a type), moving past the list.
    Result<Layout> argument(size_t& at, const std::vector<LocalConst>* locals, size_t depth) {
        if (!m_t.is(at, "<")) return Error::msg("line {}: a type without its template list", m_t.line(at));
        const size_t close = m_t.template_end(at);
        if (close >= m_t.size()) return Error::msg("line {}: a template list is not closed", m_t.line(at));
        size_t inner = at + 1;
        // Only the first argument is read. Whatever follows it in the list is skipped by going to
        // close.
        Layout e = TRY(layout(inner, locals, depth + 1));
        at = close + 1;
        return e;
    }

    Result<Layout> alias_layout(std::string_view name, size_t first, size_t depth) {
        if (auto it = m_alias_layouts.find(name); it != m_alias_layouts.end()) return it->second;
        // The set holds the aliases and structs whose layout is being computed, so meeting a name
        // again means it contains itself, directly or through others.
        if (!m_in_progress.insert(name).second) return Error::msg("alias {} is defined by itself", name);
        size_t at = first;
        // No locals are passed, since a module-scope type cannot see constants declared inside a
        // function.
        Result<Layout> l = layout(at, nullptr, depth + 1);
        // Erased on failure too, so a later use reports the real error again instead of a false
        // cycle.
        m_in_progress.erase(name);
        if (l) m_alias_layouts[name] = *l;
        return l;
    }

    Result<Layout> struct_layout(std::string_view name, size_t open, size_t depth) {
        if (auto it = m_struct_layouts.find(name); it != m_struct_layouts.end()) return it->second;
        if (!m_in_progress.insert(name).second) return Error::msg("struct {} holds itself", name);
        Result<Layout> l = members_layout(open, depth);
        m_in_progress.erase(name);
        if (!l) return l;
        // Tested for each struct as it is finished, so an oversized member struct is refused under
        // its own name before its parent is added up.
        if (l->size > max_guest_type_bytes)
            return Error::msg("line {}: struct {} takes {} bytes; a shader's types may take at most {}", m_t.line(open),
                              name, l->size, max_guest_type_bytes);
        m_struct_layouts[name] = *l;
        return l;
    }

    // Members: attributes* name ':' type, separated by commas.
    Result<Layout> members_layout(size_t open, size_t depth) {
        const size_t close = m_t.partner(open);
        // Members are placed one after another. With an f32 and then a vec3f, the first ends at 4,
        // the second starts at 16 and ends at 28, and the struct rounds up to its alignment of 16
        // and takes 32 bytes.
        uint64_t offset = 0, align = 1;
        size_t i = open + 1;
        while (i < close) {
            std::optional<uint64_t> size_attr, align_attr;
            while (m_t.is(i, "@")) {
                const std::string_view attr = m_t.text(i + 1);
                i += 2;
                // An attribute without arguments ends at its name, and the loop looks for the next
                // one.
                if (!m_t.is(i, "(")) continue;
                const size_t args_close = m_t.partner(i);
                // Arguments of other attributes are stepped over without being evaluated.
                if (attr == "size" || attr == "align") {
                    size_t args_end = args_close;
                    if (m_t.is(args_end - 1, ",")) --args_end;
                    const int64_t v = TRY(evaluate(i + 1, args_end, nullptr));
                    if (v < 1) return Error::msg("line {}: @{}({})", m_t.line(i), attr, v);
                    (attr == "size" ? size_attr : align_attr) = uint64_t(v);
                }
                i = args_close + 1;
            }
            if (!m_t.ident(i) || !m_t.is(i + 1, ":")) return Error::msg("line {}: a struct member was expected", m_t.line(i));
            size_t at = i + 2;
            Layout member = TRY(layout(at, nullptr, depth + 1));
            // A size attribute can only enlarge a member. One smaller than the type needs has no
            // effect here.
            if (size_attr) member.size = std::max(member.size, *size_attr);
            if (align_attr) member.align = *align_attr;
            offset = capped_add(round_up(offset, member.align), member.size);
            align = std::max(align, member.align);
            // layout has moved at behind the type, where a comma or the closing brace must follow.
            i = at;
            if (m_t.is(i, ",")) ++i;
            else if (i != close) return Error::msg("line {}: a struct member was expected", m_t.line(i));
        }
        return Layout{round_up(offset, align), align};
    }

    // Precedence climbing over | ^ & (lowest), << >>, + -, * / % (highest).
    static int precedence(std::string_view op) {
        // The three bitwise operators share a level because WGSL asks for parentheses when they
        // are mixed. A result of 0 means that no handled operator stands here.
        if (op == "|" || op == "^" || op == "&") return 1;
        if (op == "<<" || op == ">>") return 2;
        if (op == "+" || op == "-") return 3;
        if (op == "*" || op == "/" || op == "%") return 4;
        return 0;
    }

    // The operator at `at` ("<<" and ">>" are two tokens) and its token count.
    std::pair<std::string_view, size_t> operator_at(size_t at, size_t end) const {
        // The empty operator has precedence 0, which ends the loop in binary.
        if (at >= end) return {{}, 0};
        const std::string_view t = m_t.text(at);
        if ((t == "<" || t == ">") && at + 1 < end && m_t.is(at + 1, t) && m_t.adjacent(at, at + 1))
            return {t == "<" ? "<<" : ">>", 2};
        return {t, 1};
    }

    // Reads one operand, then folds in operators that bind tighter than min_precedence. The right
    // side is read with the operator's own level as its minimum, which groups equal levels to the
    // left: for 10 - 4 - 3 the right side stops after 4, left becomes 6, and the next turn gives
    // 3.
    Result<int64_t> binary(size_t& at, size_t end, int min_precedence, const std::vector<LocalConst>* locals,
                           size_t depth) {
        int64_t left = TRY(unary(at, end, locals, depth));
        for (;;) {
            const auto [op, width] = operator_at(at, end);
            const int p = precedence(op);
            if (p == 0 || p <= min_precedence) return left;
            const size_t op_at = at;
            at += width;
            const int64_t right = TRY(binary(at, end, p, locals, depth + 1));
            auto v = apply(op, left, right);
            if (!v) return Error::msg("line {}: '{}' of {} and {}", m_t.line(op_at), op, left, right);
            left = *v;
        }
    }

    // Works in 128 bits and clamps to plus or minus 2^62, so even the product of two capped
    // values, 2^124, is formed without overflow. No value is returned for a division or remainder
    // by zero.
    static std::optional<int64_t> apply(std::string_view op, int64_t a, int64_t b) {
        constexpr int64_t cap = int64_t(size_cap);
        auto clamp = [&](__int128 v) { return static_cast<int64_t>(std::clamp<__int128>(v, -cap, cap)); };
        if (op == "+") return clamp(__int128(a) + b);
        if (op == "-") return clamp(__int128(a) - b);
        if (op == "*") return clamp(__int128(a) * b);
        if (op == "/") return b == 0 ? std::nullopt : std::optional<int64_t>(a / b);
        if (op == "%") return b == 0 ? std::nullopt : std::optional<int64_t>(a % b);
        // Shift counts outside 0 to 62 are not carried out: a left shift then counts as the cap,
        // so sizes err upwards, and a right shift gives 0.
        if (op == "<<") return b < 0 || b > 62 ? std::optional<int64_t>(cap) : std::optional<int64_t>(clamp(__int128(a) << b));
        if (op == ">>") return b < 0 || b > 62 ? std::optional<int64_t>(0) : std::optional<int64_t>(a >> b);
        if (op == "&") return a & b;
        if (op == "|") return a | b;
        if (op == "^") return a ^ b;
        return std::nullopt;
    }

    // The arguments of a call whose '(' is at `open`, each evaluated.
    Result<std::vector<int64_t>> arguments(size_t open, const std::vector<LocalConst>* locals, size_t depth) {
        std::vector<int64_t> values;
        const size_t close = m_t.partner(open);
        size_t first = open + 1;
        // The closing parenthesis is included so that it ends the last argument as a comma would.
        for (size_t j = first; j <= close; ++j) {
            if (j != close && !m_t.is(j, ",")) {
                // Nested brackets are jumped over, so only commas of this call split it: max(1,
                // min(2, 3)) has two arguments.
                if (m_t.is(j, "(") || m_t.is(j, "[")) j = m_t.partner(j);
                continue;
            }
            if (j == first) break;  // an empty list or a trailing comma
            size_t at = first;
            values.push_back(TRY(binary(at, j, 0, locals, depth + 1)));
            if (at != j) return unresolved(at);
            first = j + 1;
        }
        return values;
    }

    Result<int64_t> unary(size_t& at, size_t end, const std::vector<LocalConst>* locals, size_t depth) {
        // Counted here because every operand passes through this function, which makes it the
        // measure of evaluation work.
        if (++m_steps > max_guard_steps) return Error::msg("the shader's constants take the guard too long to work out");
        if (depth > max_guest_nesting) return Error::msg("line {}: an expression nests too deep", m_t.line(at));
        if (at >= end) return Error::msg("line {}: a value was expected", m_t.line(at));
        if (m_t.is(at, "-") || m_t.is(at, "~")) {
            const bool negate = m_t.is(at, "-");
            ++at;
            const int64_t v = TRY(unary(at, end, locals, depth + 1));
            return negate ? -v : ~v;
        }
        if (m_t.is(at, "(")) {
            const size_t close = m_t.partner(at);
            // A partner at or beyond end means the parenthesis reaches outside the range being
            // evaluated.
            if (close >= end) return unresolved(at);
            size_t inner = at + 1;
            const int64_t v = TRY(binary(inner, close, 0, locals, depth + 1));
            if (inner != close) return unresolved(inner);
            at = close + 1;
            return v;
        }
        if (m_t.number(at)) return literal(at++);
        if (!m_t.ident(at)) return unresolved(at);
        const size_t name_at = at++;
        const std::string_view name = m_t.text(name_at);
        if (m_t.is(at, "(") || m_t.is(at, "<")) {
            // A conversion or an integer builtin: u32(x), i32(x), abs, min, max, clamp.
            if (m_t.is(at, "<")) return unresolved(name_at);
            const size_t close = m_t.partner(at);
            if (close >= end) return unresolved(name_at);
            const std::vector<int64_t> args = TRY(arguments(at, locals, depth));
            at = close + 1;
            if ((name == "u32" || name == "i32" || name == "abs") && args.size() == 1) {
                if (name == "abs") return args[0] < 0 ? -args[0] : args[0];
                // A conversion passes the value through without wrapping it to 32 bits.
                return args[0];
            }
            if ((name == "min" || name == "max") && args.size() == 2)
                return name == "min" ? std::min(args[0], args[1]) : std::max(args[0], args[1]);
            // The upper bound is raised to the lower one when they are reversed, since std::clamp
            // requires low to be no greater than high.
            if (name == "clamp" && args.size() == 3) return std::clamp(args[0], args[1], std::max(args[1], args[2]));
            return unresolved(name_at);
        }
        if (locals) {
            // Searched from the newest backwards, so an inner declaration hides an outer one of
            // the same name.
            for (auto it = locals->rbegin(); it != locals->rend(); ++it) {
                if (++m_steps > max_guard_steps) return Error::msg("the shader's constants take the guard too long to work out");
                if (it->name != name) continue;
                // A local constant of unknown value still hides a module constant of that name.
                // Going on to the module would size a type with the wrong number.
                if (!it->value) return unresolved(name_at);
                return *it->value;
            }
        }
        auto it = m_values.find(name);
        if (it == m_values.end()) return unresolved(name_at);
        ModuleValue& v = it->second;
        if (!v.evaluated) {
            if (v.evaluating) return Error::msg("line {}: '{}' is defined by itself", m_t.line(name_at), name);
            v.evaluating = true;
            // An override counts with its default. One without a default has an empty range and
            // stays unresolved.
            Result<int64_t> r = v.first < v.end ? evaluate(v.first, v.end, nullptr) : Result<int64_t>(unresolved(name_at));
            v.evaluating = false;
            // Set whether or not it worked, so later uses fail quickly below and the error names
            // the line of that use.
            v.evaluated = true;
            if (r) v.value = *r;
        }
        if (!v.value) return unresolved(name_at);
        return *v.value;
    }

    Result<int64_t> literal(size_t at) const {
        std::string_view text = m_t.text(at);
        // Only the integer suffixes are removed. An f or h on a decimal number stays and makes the
        // parse stop short, which marks it as no integer.
        if (!text.empty() && (text.back() == 'u' || text.back() == 'i')) text.remove_suffix(1);
        int base = 10;
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            // from_chars does not accept the 0x prefix, even in base 16.
            text.remove_prefix(2);
        }
        uint64_t v = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
        if (end != text.data() + text.size()) return unresolved(at);  // a float
        // from_chars still consumes all digits when the number is out of range, so the test above
        // passes and the literal saturates at 2^62.
        if (ec == std::errc::result_out_of_range || v > size_cap) return int64_t(size_cap);
        if (ec != std::errc()) return unresolved(at);
        return int64_t(v);
    }

    const Tokens& m_t;
    std::unordered_map<std::string_view, ModuleValue> m_values;  // const and override
    std::unordered_map<std::string_view, size_t> m_aliases;      // name → first token of its type
    std::unordered_map<std::string_view, size_t> m_structs;      // name → its '{'
    // Hold only layouts that were worked out; failures are computed anew each time.
    std::unordered_map<std::string_view, Layout> m_alias_layouts, m_struct_layouts;
    std::unordered_set<std::string_view> m_in_progress;
    uint64_t m_steps = 0;  // of the evaluation, against max_guard_steps
};

// ---- Functions, loops and calls ----

struct Function {
    // Positions in this struct are token indices, not byte offsets.
    size_t name = 0;
    size_t params_open = 0;
    size_t body_open = 0;
    std::optional<std::pair<size_t, size_t>> return_type;  // its first and last token
    // True with @vertex, @fragment or @compute. An entry point declares the turn counter itself,
    // while other functions receive a pointer to it.
    bool entry = false;
    std::optional<size_t> workgroup_size;  // the '(' of its @workgroup_size
    bool has_loop = false;
    std::vector<std::pair<size_t, size_t>> calls;  // callee name token, the call's ')'
    // Where the last statement directly in the body begins, or 0 for an empty body. rewrite looks
    // here for a closing return.
    size_t last_statement = 0;
};

struct Insertion {
    // A byte offset into the original source. Offsets stay valid while others are applied, since
    // the output is built as a separate string.
    size_t at;
    std::string text;
};

bool is_loop_keyword(std::string_view t) { return t == "loop" || t == "for" || t == "while"; }

// A stem no identifier of the source starts with, for the counter's names.
std::string counter_stem(const Tokens& t) {
    std::string stem = "qv_turns";
    // Prefixes are compared because other names are built from the stem: a source that uses
    // qv_turns_left turns the stem into qv_turnsq. The stem grows by a letter each round, so it
    // outgrows the finite set of names in the source.
    for (;;) {
        bool clash = false;
        for (size_t i = 0; i < t.size() && !clash; ++i) clash = t.ident(i) && t.text(i).starts_with(stem);
        if (!clash) return stem;
        stem += 'q';
    }
}

// The insertion that adds `argument` as the last of the list closing at `close`.
Insertion append_argument(const Tokens& t, size_t open, size_t close, std::string_view argument) {
    // No comma is written after an empty list or a trailing comma: f() becomes f(x), f(a) becomes
    // f(a, x), and f(a,) becomes f(a,x).
    const bool first = close == open + 1 || t.is(close - 1, ",");
    return {t[close].begin, fmt::format("{}{}", first ? "" : ", ", argument)};
}

// Carries one shader through the passes in run, which may be called once per object since the
// passes add to the same members.
class Guard {
public:
    // m_module keeps a reference to m_t, so m_t has to be declared before it, and a Guard must not
    // be copied or moved.
    explicit Guard(std::string_view source, Tokens tokens) : m_source(source), m_t(std::move(tokens)), m_module(m_t) {}

    Result<GuardedWgsl> run() {
        TRY(read_module());
        // Needs the complete function index and all module constants, because a body may use names
        // declared further down the module.
        for (Function& f : m_functions) TRY(read_body(f));
        TRY(size_module_types());
        GuardedWgsl out;
        TRY(check_calls(out));
        // Only a function named main that carries @workgroup_size sets the invocation count;
        // otherwise it keeps its default.
        for (const Function& f : m_functions)
            if (m_t.is(f.name, "main") && f.workgroup_size) out.work.workgroup_invocations = TRY(workgroup_invocations(f));
        out.loops = m_loops;
        out.functions = static_cast<uint32_t>(m_functions.size());
        out.source = rewrite();
        return out;
    }

private:
    // Module scope: functions, constants, overrides, aliases and structs; attributes gathered
    // for the declaration they stand before.
    Result<void> read_module() {
        std::vector<std::pair<std::string_view, size_t>> attributes;  // name, its '(' or 0
        // Each recognised declaration is skipped to its end, so the loop does not take tokens
        // inside a body or initializer for declarations.
        for (size_t i = 0; i < m_t.size(); ++i) {
            const std::string_view text = m_t.text(i);
            if (text == "@") {
                const size_t name = i + 1;
                i = name;
                if (m_t.is(i + 1, "(")) i = m_t.partner(i + 1);
                // i may already have jumped to the closing parenthesis, so the opening one is
                // found from name. Index 0 can stand for none because an '@' and a name come
                // before any argument list.
                attributes.emplace_back(m_t.text(name), m_t.is(name + 1, "(") ? name + 1 : 0);
                continue;
            }
            if (text == "(" || text == "[") {
                i = m_t.partner(i);
                continue;
            }
            if (text == "fn" && m_t.ident(i + 1) && m_t.is(i + 2, "(")) {
                Function f;
                f.name = i + 1;
                f.params_open = i + 2;
                size_t j = m_t.partner(i + 2) + 1;
                size_t body = j;
                // Steps over the return type and its attributes. Brackets are jumped as units, so
                // only a brace or semicolon outside them ends the search.
                while (body < m_t.size() && !m_t.is(body, "{") && !m_t.is(body, ";")) {
                    if (m_t.is(body, "(") || m_t.is(body, "[")) body = m_t.partner(body);
                    ++body;
                }
                if (!m_t.is(body, "{")) return Error::msg("line {}: function {} has no body", m_t.line(i), m_t.text(i + 1));
                f.body_open = body;
                if (m_t.is(j, "->")) {
                    size_t r = j + 1;
                    // Attributes of the return value, such as @location(0), are left out, because
                    // rewrite needs the bare type to write its zero value.
                    while (r < body && m_t.is(r, "@")) {
                        r += 2;
                        if (m_t.is(r, "(")) r = m_t.partner(r) + 1;
                    }
                    if (r < body) f.return_type = std::pair{r, body - 1};
                }
                for (const auto& [name, args] : attributes) {
                    if (name == "vertex" || name == "fragment" || name == "compute") f.entry = true;
                    if (name == "workgroup_size" && args) f.workgroup_size = args;
                }
                // The index maps a name to one function, so a second declaration would make its
                // calls ambiguous.
                if (!m_function_index.emplace(m_t.text(f.name), m_functions.size()).second)
                    return Error::msg("line {}: function {} is declared twice", m_t.line(i), m_t.text(f.name));
                m_functions.push_back(f);
                attributes.clear();
                i = m_t.partner(body);
                continue;
            }
            if (text == "fn" || (text == "struct" && !(m_t.ident(i + 1) && m_t.is(i + 2, "{"))))
                return Error::msg("line {}: a declaration the guard cannot read", m_t.line(i));
            // Any other token ends the gathering, so attributes of a variable do not spill over to
            // the next function.
            attributes.clear();
            if ((text == "const" || text == "override" || text == "alias") && m_t.ident(i + 1)) {
                size_t end = i + 2;
                size_t eq = 0;
                while (end < m_t.size() && !m_t.is(end, ";")) {
                    // Only an '=' outside brackets starts the value. Tokens between the name and
                    // it, such as a type, are not kept.
                    if (m_t.is(end, "(") || m_t.is(end, "[")) end = m_t.partner(end);
                    else if (!eq && m_t.is(end, "=")) eq = end;
                    ++end;
                }
                if (text != "override" && !eq) return Error::msg("line {}: {} {} has no value", m_t.line(i), text, m_t.text(i + 1));
                // Without a value both ends are equal, which is how ModuleValue marks an override
                // that has no default.
                m_module.declare(text, i + 1, eq ? eq + 1 : end, end);
                i = end;
            } else if (text == "struct" && m_t.ident(i + 1) && m_t.is(i + 2, "{")) {
                m_module.declare_struct(i + 1, i + 2);
                i = m_t.partner(i + 2);
            }
        }
        return {};
    }

    // One function's body: its loops, its calls, its constants and the arrays it names.
    Result<void> read_body(Function& f) {
        const size_t close = m_t.partner(f.body_open);
        // Used as a stack in order of declaration, so the constants of a closing block are at its
        // back.
        std::vector<LocalConst> locals;
        size_t depth = 0;
        bool statement_begins = true;
        for (size_t i = f.body_open + 1; i < close; ++i) {
            const std::string_view text = m_t.text(i);
            // Updated at every statement start outside nested blocks, so the last one stands when
            // the loop ends.
            if (depth == 0 && statement_begins) f.last_statement = i;
            statement_begins = false;
            if (text == "{") {
                ++depth;
                statement_begins = true;
                continue;
            }
            if (text == "}") {
                // The block closing is the one at `depth`: its constants were declared at depth + 1.
                while (!locals.empty() && locals.back().depth > depth) locals.pop_back();
                --depth;
                statement_begins = true;
                continue;
            }
            if (text == ";") {
                statement_begins = true;
                continue;
            }
            if (!m_t.ident(i)) continue;
            if (text == "const" && m_t.ident(i + 1)) {
                // const NAME [: type] = expression ;
                size_t eq = 0, end = i + 2;
                while (end < close && !m_t.is(end, ";")) {
                    if (m_t.is(end, "(") || m_t.is(end, "[")) end = m_t.partner(end);
                    else if (!eq && m_t.is(end, "=")) eq = end;
                    ++end;
                }
                // An expression that cannot be worked out is no error here. It matters only if a
                // type depends on it, and unary refuses it then.
                std::optional<int64_t> value;
                if (eq)
                    if (auto v = m_module.evaluate(eq + 1, end, &locals)) value = *v;
                // Its own name is in scope only after it.
                locals.push_back({m_t.text(i + 1), value, depth + 1});
                // i stays at the keyword, so the loop goes on through the declaration and still
                // finds the calls and arrays in it.
                continue;
            }
            if (is_loop_keyword(text)) {
                // The body: the first '{' after the keyword outside brackets (WGSL expressions
                // hold no braces).
                size_t body = i + 1;
                // The header of a for loop has its semicolons inside parentheses, which are
                // jumped, so a semicolon met here means that no body follows.
                while (body < close && !m_t.is(body, "{") && !m_t.is(body, ";") && !m_t.is(body, "}")) {
                    if (m_t.is(body, "(") || m_t.is(body, "[")) body = m_t.partner(body);
                    ++body;
                }
                if (!m_t.is(body, "{")) return Error::msg("line {}: a {} without its body", m_t.line(i), text);
                // The index comes from the element's address, which requires f to be an element of
                // m_functions and the vector to have stopped growing.
                m_loop_bodies.emplace_back(&f - m_functions.data(), body);
                f.has_loop = true;
                ++m_loops;
                // The header is scanned next like any other code, so calls in a loop condition are
                // counted too.
                continue;
            }
            if (text == "array") {
                if (!m_t.is(i + 1, "<"))
                    return Error::msg("line {}: write the element type and count of an array: array<T, N>", m_t.line(i));
                TRY(size_array(i, &locals));
                continue;
            }
            // A name after a dot is a member and one after '@' an attribute. Builtins and type
            // constructors are not in the index, so they get no extra argument and cost no turn.
            if (m_t.is(i + 1, "(") && !m_t.is(i - 1, ".") && !m_t.is(i - 1, "@") && m_function_index.contains(text))
                f.calls.emplace_back(i, m_t.partner(i + 1));
        }
        return {};
    }

    Result<void> size_array(size_t at, const std::vector<LocalConst>* locals) {
        size_t end = at;
        // layout moves end behind the type, which gives the error below the exact text to quote.
        const Layout l = TRY(m_module.layout(end, locals));
        if (l.size > max_guest_type_bytes)
            return Error::msg("line {}: {} takes {} bytes; a shader's types may take at most {}", m_t.line(at),
                              m_t.span(at, end - 1), l.size, max_guest_type_bytes);
        return {};
    }

    // Arrays outside function bodies (module variables, aliases, signatures, struct members) and
    // every struct.
    Result<void> size_module_types() {
        std::vector<std::pair<size_t, size_t>> bodies;
        for (const Function& f : m_functions) bodies.emplace_back(f.body_open, m_t.partner(f.body_open));
        std::sort(bodies.begin(), bodies.end());
        size_t next_body = 0;
        for (size_t i = 0; i < m_t.size(); ++i) {
            // Bodies are skipped because read_body has sized their arrays already, with the local
            // constants in scope that are unknown here.
            if (next_body < bodies.size() && i == bodies[next_body].first) {
                i = bodies[next_body++].second;
                continue;
            }
            if (!m_t.is(i, "array")) continue;
            if (!m_t.is(i + 1, "<"))
                return Error::msg("line {}: write the element type and count of an array: array<T, N>", m_t.line(i));
            TRY(size_array(i, nullptr));
        }
        for (const auto& [name, open] : m_module.structs()) {
            // open - 1 is the name of the struct, so the lookup takes the same route as any use of
            // the type. Structs that nothing uses are measured too.
            size_t at = open - 1;
            (void)TRY(m_module.layout(at, nullptr));
        }
        return {};
    }

    // WGSL has no recursion; a cycle is refused here all the same, as the turns of a call tree
    // are added up along it. The shader's turns: all of them with a loop, else the most calls
    // one entry point (or function) makes.
    Result<void> check_calls(GuardedWgsl& out) {
        // New is not visited yet, Open is on the current call chain, and Done has its totals.
        // Reaching an Open function closes a cycle.
        enum class Mark : uint8_t { New, Open, Done };
        std::vector<Mark> mark(m_functions.size(), Mark::New);
        std::vector<uint64_t> turns(m_functions.size(), 0);
        std::vector<bool> loops(m_functions.size(), false);
        // Depth-first without recursion: a chain of calls may be as long as the module.
        for (size_t root = 0; root < m_functions.size(); ++root) {
            if (mark[root] != Mark::New) continue;
            std::vector<std::pair<size_t, size_t>> stack{{root, 0}};  // function, next call
            mark[root] = Mark::Open;
            while (!stack.empty()) {
                auto& [fi, next] = stack.back();
                const Function& f = m_functions[fi];
                if (next < f.calls.size()) {
                    const size_t callee = m_function_index.at(m_t.text(f.calls[next].first));
                    if (mark[callee] == Mark::Open)
                        return Error::msg("line {}: function {} calls itself", m_t.line(f.calls[next].first),
                                          m_t.text(f.calls[next].first));
                    if (mark[callee] == Mark::New) {
                        mark[callee] = Mark::Open;
                        // next is not advanced, so this call is looked at again once the callee is
                        // Done. Growing the stack invalidates the references fi and next, so the
                        // loop has to start over at once.
                        stack.emplace_back(callee, 0);
                        continue;
                    }
                    ++next;
                    continue;
                }
                uint64_t t = 0;
                bool l = f.has_loop;
                for (const auto& call : f.calls) {
                    const size_t callee = m_function_index.at(m_t.text(call.first));
                    // Each call site costs one turn plus all turns of its callee. If f calls g
                    // twice and g calls h once, h has 0, g has 1 and f has 2 * (1 + 1) = 4.
                    t = capped_add(t, 1 + turns[callee]);
                    l = l || loops[callee];
                }
                // Capped for each function, so long chains of doubling calls cannot grow the
                // numbers without bound.
                turns[fi] = std::min<uint64_t>(t, max_guest_shader_turns);
                loops[fi] = l;
                mark[fi] = Mark::Done;
                stack.pop_back();
            }
        }
        uint64_t most = 0;
        // A function that loops, or reaches a loop through its calls, is weighed with the full
        // budget, as the number of turns is not known in advance.
        for (size_t i = 0; i < m_functions.size(); ++i) most = std::max(most, loops[i] ? max_guest_shader_turns : turns[i]);
        out.work.turns = static_cast<uint32_t>(std::min<uint64_t>(most, max_guest_shader_turns));
        return {};
    }

    // Multiplies the sizes given, evaluated with module constants only: (8, 8) makes 64
    // invocations and (8, 8, 2) makes 128. Every size must be at least 1.
    Result<uint64_t> workgroup_invocations(const Function& f) {
        const size_t open = *f.workgroup_size;
        const size_t close = m_t.partner(open);
        uint64_t product = 1;
        size_t first = open + 1, count = 0;
        for (size_t j = first; j <= close; ++j) {
            if (j != close && !m_t.is(j, ",")) {
                if (m_t.is(j, "(") || m_t.is(j, "[")) j = m_t.partner(j);
                continue;
            }
            // An empty list ends here as well, with count still 0, and is refused after the loop.
            if (j == first) break;  // a trailing comma
            auto v = m_module.evaluate(first, j, nullptr);
            if (!v) return std::move(v).error().context("the workgroup size of main cannot be worked out");
            if (*v < 1) return Error::msg("line {}: a workgroup size of {}", m_t.line(first), *v);
            product = capped_mul(product, uint64_t(*v));
            first = j + 1;
            ++count;
        }
        if (count == 0) return Error::msg("line {}: @workgroup_size without a size", m_t.line(open));
        return product;
    }

    // Tokens [first, last] on one line: the comments and line breaks between them become one
    // space, so what is inserted adds no line.
    std::string one_line(size_t first, size_t last) const {
        std::string out(m_t.text(first));
        for (size_t i = first + 1; i <= last; ++i) {
            // A gap in the source stays a gap, so two names cannot run together.
            if (!m_t.adjacent(i - 1, i)) out += ' ';
            out += m_t.text(i);
        }
        return out;
    }

    // Threads one counter through each call tree. An entry point holds it in a local variable, and
    // every other function takes a pointer to it as a last parameter. Loop bodies and called
    // functions first test it against max_guest_shader_turns and then add one, so loops and calls
    // draw on the same budget.
    std::string rewrite() {
        const std::string stem = counter_stem(m_t);
        const std::string& counter = stem;                 // the entry point's own variable
        const std::string pointer = stem + "_left";        // a called function's parameter
        std::vector<Insertion> insertions;
        std::vector<std::string> reads(m_functions.size());
        for (size_t fi = 0; fi < m_functions.size(); ++fi) {
            const Function& f = m_functions[fi];
            // For a return type of f32 this is " f32()", with its leading space, so the text after
            // return is complete. Without a return type it is empty.
            const std::string zero = f.return_type ? fmt::format(" {}()", one_line(f.return_type->first, f.return_type->second)) : "";
            // The expression that reads and writes the counter in this function, used for its own
            // check and for its loops further down.
            reads[fi] = f.entry ? counter : "(*" + pointer + ")";
            if (f.entry) {
                // An entry point that neither loops nor calls is left as it is.
                if (f.has_loop || !f.calls.empty())
                    insertions.push_back({m_t[f.body_open].end, fmt::format(" var {}: u32 = 0u;", counter)});
            } else {
                insertions.push_back(append_argument(m_t, f.params_open, m_t.partner(f.params_open),
                                                     fmt::format("{}: ptr<function, u32>", pointer)));
                // The test comes before the count, so once the budget is spent a call returns
                // straight away. Since the counter is shared, the loops of its callers stop at
                // their next turn too.
                insertions.push_back({m_t[f.body_open].end, fmt::format(" if {0} >= {1}u {{ return{2}; }} {0} += 1u;",
                                                                        reads[fi], max_guest_shader_turns, zero)});
            }
            // An entry point passes the address of its variable, while other functions hand on the
            // pointer they were given.
            for (const auto& [name, close] : f.calls)
                insertions.push_back(append_argument(m_t, name + 1, close, f.entry ? "&" + counter : pointer));
            // A function that returns a value and has a loop gets a final return of its type's
            // zero value: a loop that could only be left by a return may now end.
            const size_t body_close = m_t.partner(f.body_open);
            // Not needed when the body already ends with a return statement of its own.
            if (f.has_loop && f.return_type && !m_t.is(f.last_statement, "return"))
                insertions.push_back({m_t[body_close].begin, fmt::format("return{}; ", zero)});
        }
        // Placed at the start of the body, so a continue statement cannot get round the count.
        for (const auto& [fi, body] : m_loop_bodies)
            insertions.push_back({m_t[body].end, fmt::format(" if {0} >= {1}u {{ break; }} {0} += 1u;", reads[fi],
                                                             max_guest_shader_turns)});
        // Gathered function by function with the loops last, so they are out of source order,
        // while the copying below only moves forward.
        std::stable_sort(insertions.begin(), insertions.end(),
                         [](const Insertion& a, const Insertion& b) { return a.at < b.at; });
        size_t size = m_source.size();
        for (const Insertion& in : insertions) size += in.text.size();
        std::string out;
        out.reserve(size);
        size_t from = 0;
        for (const Insertion& in : insertions) {
            // Copies the untouched source up to the insertion. The difference cannot be negative
            // because the offsets are sorted.
            out.append(m_source.substr(from, in.at - from));
            out.append(in.text);
            from = in.at;
        }
        out.append(m_source.substr(from));
        return out;
    }

    std::string_view m_source;
    // Declared before m_module, which is built from a reference to it.
    Tokens m_t;
    Module m_module;
    std::vector<Function> m_functions;
    std::unordered_map<std::string_view, size_t> m_function_index;
    std::vector<std::pair<size_t, size_t>> m_loop_bodies;  // function index, the loop body's '{'
    uint32_t m_loops = 0;
};

}  // namespace

Result<GuardedWgsl> guard_wgsl(std::string_view source) {
    // Token offsets and line starts are 32 bits wide, so a longer source is refused before
    // anything is cut down to that size.
    if (source.size() > std::numeric_limits<uint32_t>::max()) return Error::msg("the shader source is too large");
    Lexed lexed = TRY(lex(source));
    // The guard works on views into source, but the result owns its text, so the caller may
    // release the source after this returns.
    Guard guard(source, Tokens(source, std::move(lexed)));
    return guard.run();
}

}  // namespace quorvane::gpu
