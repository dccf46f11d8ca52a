#include "host/env_ts.h"

#include <cassert>
#include <string>

#include "host/guest_interface.h"

namespace quorvane::host {

namespace {

// The texts of env.ts around the host's declarations, written as the TypeScript they are in
// host/env_ts/*.ts and compiled in as string literals by the build. A line that is exactly
// `declarations_marker` stands for the declarations of the section whose rule line comes before
// it; before the first rule, for the functions of no section.
constexpr std::string_view mods_template =
#include "host/env_ts/mods.inc"
    ;
constexpr std::string_view services_template =
#include "host/env_ts/services.inc"
    ;

constexpr std::string_view declarations_marker = "// @declarations";
// A section's rule: the prefix, its title, a space, then box-drawing characters to the width.
constexpr std::string_view rule_prefix = "// ─── ";
constexpr std::string_view rule_fill = "─";

constexpr std::string_view tsconfig_text =
    "{\n"
    "  \"extends\": \"assemblyscript/std/assembly.json\",\n"
    "  \"include\": [\"**/*.ts\"]\n"
    "}\n";
static_assert(tsconfig_text.size() == 78);

std::string header(std::string_view what) {
    return "// Host function declarations for Quorvane " + std::string(what) +
           ".\n"
           "// Auto-generated — do not edit.\n";
}

std::string_view rule_title(std::string_view line) {
    line.remove_prefix(rule_prefix.size());
    while (line.ends_with(rule_fill)) line.remove_suffix(rule_fill.size());
    if (line.ends_with(' ')) line.remove_suffix(1);
    return line;
}

std::string render(GuestText text, std::string_view what, std::string_view body) {
    std::string out = header(what);
    const auto& functions = guest_functions(text);
    std::string_view section;
    [[maybe_unused]] size_t declared = 0;
    while (!body.empty()) {
        const size_t end = body.find('\n');
        const std::string_view line = body.substr(0, end == std::string_view::npos ? body.size() : end + 1);
        body.remove_prefix(line.size());
        const std::string_view content = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
        if (content.starts_with(rule_prefix)) section = rule_title(content);
        if (content != declarations_marker) {
            out += line;
            continue;
        }
        for (const auto& f : functions)
            if (f.section == section) {
                out += render_declaration(f);
                ++declared;
            }
    }
    // Every function of the interface table has its section's marker in the text, once.
    assert(declared == functions.size());
    return out;
}

}  // namespace

std::string_view mods_env_ts() {
    static const std::string text = render(GuestText::Mods, "mods", mods_template);
    return text;
}

std::string_view services_env_ts() {
    static const std::string text = render(GuestText::Services, "services", services_template);
    return text;
}

std::string_view tsconfig_json() { return tsconfig_text; }

}  // namespace quorvane::host
