#include "host/env_ts.h"

#include <regex>
#include <set>

#include "core/subprocess.h"
#include "core/utf8.h"
#include "host/env_imports.h"
#include "host/guest_interface.h"
#include "support/test_support.h"

namespace quorvane::host {
namespace {

struct Declaration {
    std::string name;
    wasm::FuncType type;
};

// Every `@external("env", …)` declaration of a text, its parameter list read across line breaks.
std::vector<Declaration> declared(std::string_view text) {
    std::vector<Declaration> out;
    std::regex decl(R"re(@external\("env", "(\w+)"\)\nexport declare function (\w+)\(([^)]*)\): (\w+);)re");
    std::regex param(R"re((\w+): (\w+))re");
    auto type_of = [](const std::string& t) {
        if (t == "i64") return wasm::ValType::I64;
        if (t == "f32") return wasm::ValType::F32;
        if (t == "f64") return wasm::ValType::F64;
        EXPECT_EQ(t, "i32");
        return wasm::ValType::I32;
    };
    std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), decl); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[1], (*it)[2]);
        Declaration d{(*it)[1], {}};
        std::string params = (*it)[3];
        for (auto p = std::sregex_iterator(params.begin(), params.end(), param); p != std::sregex_iterator(); ++p)
            d.type.params.push_back(type_of((*p)[2]));
        if ((*it)[4] != "void") d.type.results.push_back(type_of((*it)[4]));
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<std::string> names_of(const std::vector<Declaration>& decls) {
    std::vector<std::string> names;
    for (const auto& d : decls) names.push_back(d.name);
    return names;
}

TEST(ModsEnvTs, DeclaresTheHostTableLessItsHostOnlyRows) {
    auto names = names_of(declared(mods_env_ts()));
    EXPECT_EQ(names.size(), 74u);
    std::set<std::string> expected;
    const std::set<std::string> left_out = {"seed", "host_quit", "keyboard_credential_store", "compute_texture_create",
                                            "font_set_palette", "font_svg_recolor", "http_status", "http_body_len",
                                            "http_read_body", "http_free", "prefers_dark_mode", "texture_load_url"};
    for (const auto& row : env_import_table())
        if (!left_out.contains(row.name)) expected.insert(row.name);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
}

// A mod compiled against env.ts must link against the game host: each declaration names a row of
// the host's table and has exactly its signature.
TEST(ModsEnvTs, EveryDeclarationHasItsHostRowsSignature) {
    for (const auto& d : declared(mods_env_ts())) {
        SCOPED_TRACE(d.name);
        const EnvImportRow* row = nullptr;
        for (const auto& r : env_import_table())
            if (r.name == d.name) row = &r;
        ASSERT_NE(row, nullptr) << "declared for mods, but the game host defines no such function";
        EXPECT_EQ(d.type, row->type) << d.type.to_string() << " declared, " << row->type.to_string() << " linked";
    }
}

// The text is rendered from the interface table: what it declares is the table, in its order.
TEST(EnvTs, DeclaresTheInterfaceTableInOrder) {
    struct Case {
        std::string_view text;
        GuestText which;
    };
    for (const Case& c : {Case{mods_env_ts(), GuestText::Mods}, Case{services_env_ts(), GuestText::Services}}) {
        auto decls = declared(c.text);
        const auto& table = guest_functions(c.which);
        ASSERT_EQ(decls.size(), table.size());
        for (size_t i = 0; i < table.size(); ++i) {
            SCOPED_TRACE(table[i].name);
            EXPECT_EQ(decls[i].name, table[i].name);
            EXPECT_EQ(decls[i].type.params.size(), table[i].params.size());
        }
    }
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

// The section rules are written out in the texts' sources: each is as wide as the others, and
// no declarations marker is left in what a mod receives.
TEST(EnvTs, RulesAreOneWidthAndNoMarkerIsLeft) {
    for (std::string_view text : {mods_env_ts(), services_env_ts()}) {
        size_t rules = 0;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string_view::npos) end = text.size();
            const std::string_view line = text.substr(at, end - at);
            at = end + 1;
            if (!line.starts_with("// ─── ")) continue;
            SCOPED_TRACE(line);
            EXPECT_EQ(core::utf8_char_count(line), 98u);
            ++rules;
        }
        EXPECT_GE(rules, 8u);
        EXPECT_EQ(text.find("@declarations"), std::string_view::npos);
    }
}

TEST(ServicesEnvTs, DeclaresTheTwentyEightServiceFunctions) {
    auto names = names_of(declared(services_env_ts()));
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

// The helpers are guest code: the AssemblyScript compiler must accept them as written, each
// one called at least once so none is skipped as dead code.
TEST(EnvTexts, CompileWithTheAssemblyScriptCompiler) {
    std::filesystem::path asc = test::source_dir() / "node_modules" / ".bin" / "asc";
    if (!std::filesystem::exists(asc)) GTEST_SKIP() << "asc is not installed";
    struct Case {
        std::string_view env;
        std::string_view main;
    };
    const Case cases[] = {
        {mods_env_ts(),
         "import * as e from \"./env\";\n"
         "export function mod_update(): void {\n"
         "  e.beginFrame(); e.drawClear(0, 0, 0); e.drawRect(1, 2, 3, 4, 1, 1, 1); e.drawText(\"h\\u00e9\", 1, 2);\n"
         "  e.drawTextIn(1, \"x\", 1, 2); e.measureTextIn(0, \"abc\", 12); e.pushRotation(1, 2, 0.5); e.popTransform();\n"
         "  e.layerBreak(); e.drawSprite(1, 0, 0, 1, 1); e.drawSpriteRot(1, 0, 0, 1, 1, 0.2);\n"
         "  e.drawSpriteUV(1, 0, 0, 1, 1, 0, 0, 1, 1); e.drawSpriteUVGain(e.loadTexture(\"a.png\"), 0, 0, 1, 1, 0, 0, 1, 1);\n"
         "  e.drawCircle(1, 1, 1); e.drawLine(0, 0, 1, 1); e.setCamera(); e.pushTransform(1, 0, 0, 1, 0, 0);\n"
         "  const s = e.storageRead(\"k\"); if (s != null) e.storageWrite(\"k\", s); e.storageDelete(\"k\");\n"
         "  e.prefetchAsset(\"b.png\"); e.readTextCodepoint(); e.isKeyJustPressed(e.KEY_UP); e.isKeyDown(3);\n"
         "  e.isKeyJustReleased(4); e.updateKeyState(); e.isConsoleVisible(); e.safeW(); e.safeH(); e.safeX(); e.safeY();\n"
         "  e.safeAreaBottom(); e.safeAreaRight(); e.getMouseX(); e.getMouseY(); e.localDateTime();\n"
         "  e.textureWidth(1); e.textureHeight(1); e.frame_submit(e.getBuffer(), e.getBufferLen());\n"
         "}\n"},
        {services_env_ts(),
         "import * as e from \"./env\";\n"
         "export function handle_request(): i32 {\n"
         "  const m = e.getMethod() + e.getPath() + e.getBodyString() + e.getHeader(\"a\") + e.kvGet(\"k\");\n"
         "  if (e.hasHeader(\"x\") && e.kvHas(\"k\") && e.envHas(\"E\")) e.kvSet(\"k\", m + e.envGet(\"E\"));\n"
         "  e.kvDelete(\"k\"); e.logInfo(e.kvListJson(\"\") + e.sqlQueryJson(\"select 1\"));\n"
         "  const r = e.httpFetch(\"GET\", \"http://127.0.0.1/\"); e.logError(r.body); e.sqlExec(\"select 1\");\n"
         "  e.setStatus(200); e.writeJson(\"{}\"); e.writeBody(\"\"); e.setHeader(\"a\", \"b\");\n"
         "  return 0;\n"
         "}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.substr(0, 60));
        test::TempDir dir;
        test::write_text(dir.path() / "env.ts", c.env);
        test::write_text(dir.path() / "main.ts", c.main);
        core::Command cmd{.program = asc.string(), .args = {"main.ts", "-o", "main.wasm", "--runtime", "stub"},
                          .cwd = dir.path()};
        auto out = TRY_OR_FAIL(core::Subprocess::run(cmd, {.time_limit = std::chrono::minutes(3)}));
        EXPECT_TRUE(out.status.success()) << out.status.to_string() << "\n" << out.err << out.out;
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "main.wasm"));
    }
}

}  // namespace
}  // namespace quorvane::host
