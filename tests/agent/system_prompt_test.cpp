/*
 * Builds prompts against temporary mod folders and compares them with a recorded text or with the
 * parts that must stand in them. The folder on disk decides the context section, so each prompt
 * test lays out its own tree first. The last test covers the placeholder filling on its own,
 * without any files.
 */
#include "agent/system_prompt.h"

#include "agent/tool_catalog.h"
#include "support/test_support.h"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;

// The recorded prompt names the default tracker; a build may name another.
std::string recorded(std::string_view fixture) {
    std::string text = test::read_text(test::fixture_source(fixture));
    constexpr std::string_view recorded_url = "https://quorvane.invalid/issues";
    // The search resumes one past the last match: with the default tracker the replacement equals
    // the text searched for, and starting at the same place would find it forever.
    for (size_t at = text.find(recorded_url); at != std::string::npos; at = text.find(recorded_url, at + 1))
        text.replace(at, recorded_url.size(), issue_tracker_url);
    return text;
}

// The fixture mod "pong": three sources, an image, four levels of folders, what the tree leaves
// out, and a link that leads out of the mod.
fs::path make_pong(const fs::path& mods) {
    const fs::path pong = mods / "pong";
    // The files are empty because the prompt shows names, not contents. The two sources under
    // levels lie at different depths, so the recorded tree also pins how deep the listing goes.
    for (const char* file : {"main.ts", "B.ts", "a.ts", "assets/images/a.png", "levels/one/two/three/deep.ts",
                             "levels/one/two/near.ts", "build/pong.wasm", "node_modules/asc/index.js", ".git/HEAD"})
        test::write_text(pong / file, "");
    test::write_text(mods / "elsewhere" / "secret.ts", "");
    // The link's target is a sibling of the mod, so following it would bring a file from outside
    // into the tree.
    fs::create_directory_symlink(mods / "elsewhere", pong / "linked");
    return pong;
}

TEST(SystemPrompt, EqualsTheRecordedPromptForPong) {
    test::TempDir dir;
    const fs::path mods = dir.path() / "mods";
    make_pong(mods);
    // The same builder serves the recorded comparison and the checks below, which say which part
    // is wrong when the whole text differs.
    const std::string prompt = build_system_prompt({TargetKind::Mod, "pong"}, mods);
    EXPECT_EQ(prompt, recorded("agent/prompt_pong.txt"));
    // The catalog stands in the preamble with a blank line after it, and both mod names are filled.
    EXPECT_NE(prompt.find(render_tool_catalog(build_tool_catalog()) + "\nThese are the ONLY tools available to you.\n"),
              std::string::npos);
    EXPECT_NE(prompt.find("You are scoped to mod **pong**."), std::string::npos);
    EXPECT_NE(prompt.find("`mods/pong/src/board.ts`"), std::string::npos);
    // An opening "{{" left in the text would mean a placeholder that no value was given for.
    EXPECT_EQ(prompt.find("{{"), std::string::npos);
    EXPECT_NE(prompt.find("report issues at " + std::string(issue_tracker_url) + "\n"), std::string::npos);
}

TEST(SystemPrompt, TheContextFollowsTheFolder) {
    test::TempDir dir;
    const fs::path mods = dir.path() / "mods";
    const ActiveTarget target{TargetKind::Mod, "pong"};
    // Nothing has been created under the temporary folder yet, so the target's folder is missing
    // and the prompt has to end with its fixed text.
    const std::string without = build_system_prompt(target, mods);
    EXPECT_EQ(without.find("# Active mod context"), std::string::npos);
    EXPECT_TRUE(without.ends_with("REMIND the user to press ~ to hide the console.\n")) << without.substr(without.size() - 200);
    EXPECT_EQ(active_mod_context(target, mods), "");

    // The folder now exists but holds just a build folder and a dotfile. Both are left out of the
    // tree, which gives the "(empty)" form and no entry file, not a missing section.
    fs::create_directories(mods / "pong" / "build");
    test::write_text(mods / "pong" / ".gitignore", "");
    EXPECT_EQ(active_mod_context(target, mods),
              "\n\n# Active mod context\nMod: pong\nEntry file: (none found) (pass this as entry_file to "
              "compile_mod/build_and_test)\nFile tree:\n  (empty)");
    EXPECT_TRUE(build_system_prompt(target, mods).ends_with("File tree:\n  (empty)"));

    // A service's folder lies beside the mods folder, in "services".
    test::write_text(dir.path() / "services" / "notes" / "assembly" / "main.ts", "");
    // The same mods path is passed for a service; the target's kind alone moves the lookup to the
    // sibling folder.
    EXPECT_EQ(active_mod_context({TargetKind::Service, "notes"}, mods),
              "\n\n# Active mod context\nMod: notes\nEntry file: assembly/main.ts (pass this as entry_file to "
              "compile_mod/build_and_test)\nFile tree:\n  assembly/\n    main.ts");
}

TEST(SystemPrompt, TheHttpPromptEndsWithTheDesktopNote) {
    test::TempDir dir;
    const fs::path mods = dir.path() / "mods";
    make_pong(mods);
    const ActiveTarget target{TargetKind::Mod, "pong"};
    const std::string prompt = agent_system_prompt(target, mods);
    EXPECT_TRUE(prompt.starts_with("You are a Quorvane agent."));
    // Joining the context and the heading into one needle proves that the note follows the context
    // directly.
    const std::string context = active_mod_context(target, mods) + "\n\n# Desktop-specific tools\n";
    EXPECT_NE(prompt.find(context), std::string::npos);
    EXPECT_TRUE(prompt.ends_with("- File paths are relative, NO leading slash, NO `..`\n"));
    EXPECT_EQ(prompt.find("<tool_call"), std::string::npos);
    // The difference is the length from the note's heading to the end of the prompt, which keeps
    // the note under a kilobyte.
    EXPECT_LT(prompt.size() - prompt.find("\n\n# Desktop-specific tools\n"), 1024u);
}

TEST(FillTemplate, ReplacesPairByPair) {
    using Pair = std::pair<std::string_view, std::string_view>;
    struct Case {
        std::string_view text;
        std::vector<Pair> pairs;
        std::string filled;
    };
    // Pairs are applied in order over the text as it then stands. In the third case "{{a}}"
    // becomes "{{b}}", which the second pair turns into "y". A value that contains its own
    // placeholder is not expanded again, a name without a pair stays as it is, and extra braces
    // around a placeholder survive.
    const Case cases[] = {
        {"{{a}} and {{a}}", {{"a", "x"}}, "x and x"},
        {"{{a}}", {{"a", "{{a}}"}}, "{{a}}"},
        {"{{a}}", {{"a", "{{b}}"}, {"b", "y"}}, "y"},
        {"{{b}} {{a}}", {{"a", "1"}}, "{{b}} 1"},
        {"{{{a}}}", {{"a", "1"}}, "{1}"},
        {"", {{"a", "1"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fill_template(c.text, c.pairs), c.filled);
    }
}

}  // namespace
}  // namespace quorvane::agent
