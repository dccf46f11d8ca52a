#include "host/env_ts.h"

#include <regex>
#include <set>

#include "host/env_imports.h"
#include "support/test_support.h"

namespace quorvane::host {
namespace {

std::vector<std::string> declared(std::string_view text) {
    std::vector<std::string> names;
    std::regex decl(R"re(@external\("env", "(\w+)"\)\nexport declare function (\w+)\()re");
    std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), decl); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[1], (*it)[2]);
        names.push_back((*it)[1]);
    }
    return names;
}

TEST(ModsEnvTs, DeclaresTheTableLessTheHostOnlyRowsPlusFontLoad) {
    auto names = declared(mods_env_ts());
    EXPECT_EQ(names.size(), 72u);
    std::set<std::string> expected;
    const std::set<std::string> left_out = {"seed", "host_quit", "keyboard_credential_store", "compute_texture_create",
                                            "font_set_palette", "font_svg_recolor", "http_status", "http_body_len",
                                            "http_read_body", "http_free", "prefers_dark_mode", "texture_load_url"};
    for (const auto& row : env_import_table())
        if (!left_out.contains(row.name)) expected.insert(row.name);
    expected.insert("font_load");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
}

TEST(ModsEnvTs, HeaderSectionsAndEnding) {
    std::string_view text = mods_env_ts();
    EXPECT_TRUE(text.starts_with("// Host function declarations for Quorvane mods.\n// Auto-generated — do not edit.\n"));
    EXPECT_TRUE(text.ends_with("}\n\n"));
    size_t at = 0;
    for (std::string_view section :
         {"Mods as libraries", "Required imports", "Framework lifecycle", "Resources", "Performance", "Fonts", "Shaders",
          "Storage (key-value persistence)", "Platform", "Outbound HTTP (async-handle)",
          "Outbound WebSocket (async-handle)", "Input helpers", "Key state polling", "Safe area",
          "Command buffer helpers"}) {
        SCOPED_TRACE(section);
        size_t found = text.find("// ─── " + std::string(section) + " ─", at);
        ASSERT_NE(found, std::string_view::npos);
        at = found;
    }
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
}

TEST(ServicesEnvTs, DeclaresTheTwentyEightServiceFunctions) {
    auto names = declared(services_env_ts());
    EXPECT_EQ(names.size(), 28u);
    EXPECT_EQ(names.front(), "abort");
    EXPECT_TRUE(services_env_ts().starts_with("// Host function declarations for Quorvane services.\n"));
    EXPECT_TRUE(services_env_ts().ends_with("}\n"));
    EXPECT_FALSE(services_env_ts().ends_with("}\n\n"));
}

TEST(TsconfigJson, ExactText) {
    EXPECT_EQ(tsconfig_json(), "{\n  \"extends\": \"assemblyscript/std/assembly.json\",\n  \"include\": [\"**/*.ts\"]\n}\n");
    EXPECT_EQ(tsconfig_json().size(), 78u);
}

}  // namespace
}  // namespace quorvane::host
