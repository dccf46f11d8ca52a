#include "gpu/svg_glyph_document.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace quorvane::gpu {

namespace {

struct Attribute {
    std::string_view name;
    std::string_view value;
    size_t begin = 0;  // the blank before the name
    size_t end = 0;    // after the closing quote
};

struct RootTag {
    size_t name_end = 0;    // after "<svg" (or "<prefix:svg")
    size_t attrs_end = 0;   // where "/>" or ">" starts
    size_t tag_end = 0;     // after the tag's ">"
    bool prefixed = false;  // "<prefix:svg": its namespace is declared by that prefix
    std::vector<Attribute> attributes;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_blanks(std::string_view s, size_t at) {
    while (at < s.size() && is_blank(s[at])) ++at;
    return at;
}

// Past a declaration such as <!DOCTYPE …>, whose internal subset in brackets may hold '>'
// inside quotes and markup.
std::optional<size_t> skip_declaration(std::string_view s, size_t at) {
    int depth = 0;
    char quote = 0;
    for (size_t i = at + 2; i < s.size(); ++i) {
        const char c = s[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            ++depth;
        } else if (c == ']') {
            depth = std::max(0, depth - 1);
        } else if (c == '>' && depth == 0) {
            return i + 1;
        }
    }
    return std::nullopt;
}

// The first element's start tag, past the prolog (XML declaration, processing instructions,
// comments, a document type declaration). None when it is missing, unreadable or not svg.
std::optional<RootTag> read_root_tag(std::string_view s) {
    size_t at = s.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    for (;;) {
        at = skip_blanks(s, at);
        if (at >= s.size() || s[at] != '<') return std::nullopt;
        const std::string_view rest = s.substr(at);
        if (rest.starts_with("<?")) {
            const size_t end = s.find("?>", at + 2);
            if (end == std::string_view::npos) return std::nullopt;
            at = end + 2;
        } else if (rest.starts_with("<!--")) {
            const size_t end = s.find("-->", at + 4);
            if (end == std::string_view::npos) return std::nullopt;
            at = end + 3;
        } else if (rest.starts_with("<!")) {
            const auto end = skip_declaration(s, at);
            if (!end) return std::nullopt;
            at = *end;
        } else {
            break;
        }
    }
    RootTag tag;
    size_t name_end = at + 1;
    while (name_end < s.size() && !is_blank(s[name_end]) && s[name_end] != '/' && s[name_end] != '>') ++name_end;
    std::string_view name = s.substr(at + 1, name_end - at - 1);
    if (const size_t colon = name.find(':'); colon != std::string_view::npos) {
        name.remove_prefix(colon + 1);
        tag.prefixed = true;
    }
    if (name != "svg") return std::nullopt;
    tag.name_end = name_end;
    size_t i = name_end;
    for (;;) {
        const size_t blank = i;
        i = skip_blanks(s, i);
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '>' || s.substr(i).starts_with("/>")) {
            tag.attrs_end = i;
            tag.tag_end = s[i] == '>' ? i + 1 : i + 2;
            return tag;
        }
        if (i == blank) return std::nullopt;  // attributes are set apart by blanks
        const size_t name_start = i;
        while (i < s.size() && !is_blank(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/') ++i;
        const std::string_view attr = s.substr(name_start, i - name_start);
        i = skip_blanks(s, i);
        if (attr.empty() || i >= s.size() || s[i] != '=') return std::nullopt;
        i = skip_blanks(s, i + 1);
        if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return std::nullopt;
        const size_t close = s.find(s[i], i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        tag.attributes.push_back({attr, s.substr(i + 1, close - i - 1), blank, close + 1});
        i = close + 1;
    }
}

std::optional<std::array<double, 4>> parse_view_box(std::string_view text) {
    std::array<double, 4> box{};
    size_t at = 0;
    for (double& v : box) {
        while (at < text.size() && (is_blank(text[at]) || text[at] == ',')) ++at;
        if (at < text.size() && text[at] == '+') ++at;
        const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), v);
        if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
        at = static_cast<size_t>(end - text.data());
    }
    while (at < text.size() && (is_blank(text[at]) || text[at] == ',')) ++at;
    if (at != text.size() || !(box[2] > 0) || !(box[3] > 0)) return std::nullopt;
    return box;
}

std::optional<std::array<double, 4>> view_box_of(const RootTag& tag) {
    for (const auto& a : tag.attributes)
        if (a.name == "viewBox") return parse_view_box(a.value);
    return std::nullopt;
}

// Attributes of the root that the canvas's own replace: they would place it differently.
bool replaced(std::string_view name) {
    return name == "viewBox" || name == "width" || name == "height" || name == "preserveAspectRatio" || name == "x" ||
           name == "y";
}

}  // namespace

std::optional<std::array<double, 4>> svg_root_view_box(std::string_view document) {
    const auto tag = read_root_tag(document);
    if (!tag) return std::nullopt;
    return view_box_of(*tag);
}

std::optional<std::string> glyph_svg_document(std::string_view doc, float units_per_em, float ascent, uint32_t width,
                                              uint32_t height) {
    const auto tag = read_root_tag(doc);
    if (!tag) return std::nullopt;
    const double u = units_per_em, a = ascent;
    // The canvas in font units: x from -U (one em left of the pen) over 3 U, y from the ascent
    // line (-A, y down) over 1 U; the em square is [0, U] × [-A, U - A].
    std::array<double, 4> box{-u, -a, 3 * u, u};
    if (const auto own = view_box_of(*tag)) {
        // Font units per viewBox unit, the viewBox fitted whole into the em and centred there.
        const auto [vx, vy, vw, vh] = *own;
        const double k = std::min(u / vw, u / vh);
        const double ox = (u - vw * k) / 2, oy = (u - vh * k) / 2;
        box = {vx - (u + ox) / k, vy - oy / k, 3 * u / k, u / k};
    }
    std::string out(doc.substr(0, tag->name_end));
    bool has_namespace = tag->prefixed;
    for (const auto& attr : tag->attributes) {
        if (!replaced(attr.name)) out.append(doc.substr(attr.begin, attr.end - attr.begin));
        has_namespace = has_namespace || attr.name == "xmlns";
    }
    // librsvg draws only elements of the SVG namespace; a glyph document that leaves it out
    // means it all the same.
    if (!has_namespace) out += R"( xmlns="http://www.w3.org/2000/svg")";
    out += fmt::format(R"( viewBox="{} {} {} {}" width="{}" height="{}" preserveAspectRatio="none")", box[0], box[1],
                       box[2], box[3], width, height);
    out.append(doc.substr(tag->attrs_end));
    return out;
}

}  // namespace quorvane::gpu
