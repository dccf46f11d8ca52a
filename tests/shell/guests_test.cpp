// The bundled guests as built into the build tree: the shell module quorvane.wasm and the demo
// card game in mods/cards/, run frame by frame through the application shell's App.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_tools/image_transform.h"
#include "host/guest_host.h"
#include "host/guest_update.h"
#include "host/guest_world.h"
#include "privileged/import_table.h"
#include "shell/app.h"
#include "shell/input_block.h"
#include "shell/key_codes.h"
#include "wasm/module_reader.h"
#include "support/test_support.h"
#include "host/guest_memory_map.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;

fs::path shell_wasm() { return test::build_dir() / "quorvane.wasm"; }
fs::path cards_wasm() { return test::build_dir() / "mods" / "cards" / "build" / "cards.wasm"; }

// The shell and, when asked, the card game, in a fresh mods folder under `dir`; inits have run.
Result<std::unique_ptr<App>> start(const test::TempDir& dir, bool with_cards, bool console_shown) {
    host::AppOptions options;
    options.console_collapsed = !console_shown;
    options.shell_imports = privileged::register_privileged_functions;
    auto core = TRY(host::GuestHost::create(test::read_bytes(shell_wasm()), (dir.path() / "mods").string(),
                                      (dir.path() / "keys" / ".api_key.enc").string(), options));
    if (with_cards) {
        core->host().active_mod_name = "cards";
        TRY(host::load_mod_bytes(*core, "cards", test::read_bytes(cards_wasm())));
    }
    auto app = App::create(std::move(core), AppSettings{});
    // Without a game the games menu shows, and building it closes the console: a test that
    // wants the console shown puts it back as a start with the console shown leaves it.
    if (console_shown && app->menu) {
        app->world().console_slide = 1.0f;
        app->world().console_target = 1.0f;
        app->host().console_state = 0;  // shown at start
    }
    TRY(host::init_all_mods(app->world()));
    return app;
}

// One frame's input and update, as a frame without a window runs it; returns what it drew.
Result<std::vector<gpu::DrawOp>> frame(App& app) {
    app.host().input_block = encode_input_block(input_block_source(app, frame_top_inset(app)));
    return host::update_guest_world(app.world());
}

// Each byte as a typed character, to the console while it is open and to the game otherwise.
void type_text(App& app, std::string_view text) {
    for (char c : text) app.push_typed_entry({static_cast<uint8_t>(c), 0, 0, 0}, 1);
}

struct Grid {
    uint16_t columns = 0, rows = 0, cursor_column = 0, cursor_row = 0;
    std::vector<std::string> lines;  // trailing blanks cut
    std::vector<uint8_t> first_attributes;
};

Grid read_grid(App& app) {
    auto memory = app.world().memory.span();
    Grid grid;
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(memory[at] | memory[at + 1] << 8); };
    grid.columns = u16(host::guest_memory::text_grid_address);
    grid.rows = u16(host::guest_memory::text_grid_address + 2);
    grid.cursor_column = u16(host::guest_memory::text_grid_address + 4);
    grid.cursor_row = u16(host::guest_memory::text_grid_address + 6);
    for (size_t r = 0; r < grid.rows; ++r) {
        std::string line;
        for (size_t c = 0; c < grid.columns; ++c) line.push_back(static_cast<char>(memory[host::guest_memory::text_grid_cells_address + 2 * (r * grid.columns + c)]));
        line.erase(line.find_last_not_of(' ') + 1);
        grid.lines.push_back(line);
        grid.first_attributes.push_back(memory[host::guest_memory::text_grid_cells_address + 2 * r * grid.columns + 1]);
    }
    return grid;
}

std::vector<std::string> texts(const std::vector<gpu::DrawOp>& ops) {
    std::vector<std::string> out;
    for (const auto& op : ops)
        if (auto* t = op.get_if<gpu::draw::Text>()) out.push_back(t->text);
    return out;
}

bool has_text_starting(const std::vector<gpu::DrawOp>& ops, std::string_view prefix) {
    auto all = texts(ops);
    return std::any_of(all.begin(), all.end(), [&](const std::string& t) { return t.starts_with(prefix); });
}

std::optional<std::string> text_starting(const std::vector<gpu::DrawOp>& ops, std::string_view prefix) {
    for (const auto& t : texts(ops))
        if (t.starts_with(prefix)) return t;
    return std::nullopt;
}

constexpr std::string_view greeting = "type /help for the commands; anything else goes to the agent";

bool near(float a, float b) { return std::fabs(a - b) < 1e-3f; }

// The guests give colours as sRGB bytes and draw them linearised.
float linear(int byte) {
    const double c = byte / 255.0;
    return static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}

class Guests : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(shell_wasm()) || !fs::exists(cards_wasm()))
            GTEST_FAIL() << "the guests are not built: build the guests target";
    }
    test::TempDir dir;
};

// The host's fixed areas lie below 64 KiB (the text grid ends at 0xBE88 at its largest), the
// command buffer at 14 MiB, the mods from 16 MiB: the shell's data must sit between 64 KiB and the
// command buffer, its own memory must reach past the command buffer, and the mod's data must
// start at 16 MiB.
TEST_F(Guests, DataOfTheGuestsStaysInItsPartOfTheSharedMemory) {
    constexpr uint64_t shell_data_floor = 0x10000;
    constexpr uint64_t command_buffer = host::guest_memory::command_buffer_address;
    constexpr uint64_t command_buffer_end = command_buffer + 4 + 8192 * 64;
    constexpr uint64_t mods_base = 16u << 20;

    auto shell = TRY_OR_FAIL(wasm::read_module(test::read_bytes(shell_wasm())));
    ASSERT_EQ(shell.memories.size(), 1u);
    EXPECT_FALSE(shell.memories[0].shared);
    EXPECT_GE(shell.memories[0].min * 65536, command_buffer_end);
    EXPECT_FALSE(shell.memories[0].max.has_value()) << "mods grow the shell's memory";
    ASSERT_NE(shell.find_export("memory"), nullptr);
    for (const auto& seg : shell.data) {
        ASSERT_TRUE(seg.offset.has_value());
        EXPECT_GE(*seg.offset, shell_data_floor);
        EXPECT_LE(*seg.offset + seg.size, command_buffer);
    }

    auto cards = TRY_OR_FAIL(wasm::read_module(test::read_bytes(cards_wasm())));
    EXPECT_TRUE(cards.memories.empty());
    EXPECT_EQ(cards.imported_memories, 1u);
    for (const auto& seg : cards.data) {
        ASSERT_TRUE(seg.offset.has_value());
        EXPECT_GE(*seg.offset, mods_base);
    }
    for (const char* name : {"mod_init", "mod_update"}) {
        SCOPED_TRACE(name);
        const auto* e = cards.find_export(name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->func, (wasm::FuncType{}));
    }
}

TEST_F(Guests, ShellWritesItsTextGridWithTheGreetingAndAPrompt) {
    auto app = TRY_OR_FAIL(start(dir, false, true));
    TRY_OR_FAIL(frame(*app));
    Grid grid = read_grid(*app);
    EXPECT_EQ(grid.columns, 96);
    EXPECT_EQ(grid.rows, 38);
    EXPECT_EQ(grid.cursor_column, 2);
    EXPECT_EQ(grid.cursor_row, 37);
    ASSERT_EQ(grid.lines.size(), 38u);
    EXPECT_EQ(grid.lines[0], "Quorvane console");
    EXPECT_EQ(grid.lines[1], greeting);
    EXPECT_EQ(grid.lines[2], "");
    EXPECT_EQ(grid.lines[36], "");
    EXPECT_EQ(grid.lines[37], ">");
    EXPECT_EQ(grid.first_attributes[37], 0x0F);
}

TEST_F(Guests, AKeyFileAtStartIsNamedWithTheWayToUnlockIt) {
    test::write_text(dir.path() / "keys" / ".api_key.enc", "c2FsdA==");
    auto app = TRY_OR_FAIL(start(dir, false, true));
    TRY_OR_FAIL(frame(*app));
    EXPECT_EQ(read_grid(*app).lines[2], "Encrypted keys found: /unlock <password>");
}

TEST_F(Guests, OpenConsoleDrawsATranslucentPanelOverFourFifthsOfTheHeight) {
    auto app = TRY_OR_FAIL(start(dir, false, true));
    auto ops = TRY_OR_FAIL(frame(*app));
    ASSERT_FALSE(ops.empty());
    auto* panel = ops.front().get_if<gpu::draw::Rect>();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->x, 0.0f);
    EXPECT_EQ(panel->y, 0.0f);  // fully open
    EXPECT_EQ(panel->w, 1280.0f);
    EXPECT_EQ(panel->h, 640.0f);
    EXPECT_GT(panel->a, 0.5f);
    EXPECT_LT(panel->a, 1.0f);
    EXPECT_TRUE(has_text_starting(ops, "Quorvane console"));
    // The prompt stands on the last of the 38 rows of 640 / 38.
    bool prompt = false;
    for (const auto& op : ops)
        if (auto* t = op.get_if<gpu::draw::Text>(); t && t->text == "> ")
            prompt = t->y >= 37 * 640.0f / 38 && t->y < 640.0f;
    EXPECT_TRUE(prompt);
}

// Over a running game the host keeps 58 units at the top for its "‹ Games" chip (the top inset at
// 0x0180): the log starts on the first row below them, on the grid and on the screen, and the
// panel is opaque enough that a white frame under it stays dark.
TEST_F(Guests, OverAGameTheLogStartsBelowTheChipsBandOnANearlyOpaquePanel) {
    auto app = TRY_OR_FAIL(start(dir, true, true));
    ASSERT_EQ(frame_top_inset(*app), 58.0f);
    auto ops = TRY_OR_FAIL(frame(*app));
    Grid grid = read_grid(*app);
    // Rows of 640 / 38 = 16.8 units: four of them hold the 58.
    for (size_t r = 0; r < 4; ++r) EXPECT_EQ(grid.lines[r], "") << r;
    EXPECT_EQ(grid.lines[4], "Quorvane console");
    EXPECT_EQ(grid.lines[5], greeting);
    auto title = std::find_if(ops.begin(), ops.end(), [](const gpu::DrawOp& op) {
        auto* t = op.get_if<gpu::draw::Text>();
        return t && t->text == "Quorvane console";
    });
    ASSERT_NE(title, ops.end());
    EXPECT_GE(title->as<gpu::draw::Text>().y, 58.0f);
    auto panel = std::find_if(ops.begin(), ops.end(), [](const gpu::DrawOp& op) {
        auto* rect = op.get_if<gpu::draw::Rect>();
        return rect && rect->y == 0.0f && rect->w == 1280.0f && rect->h == 640.0f;
    });
    ASSERT_NE(panel, ops.end());
    EXPECT_GE(panel->as<gpu::draw::Rect>().a, 0.95f);

    // The log's foot stays on row 35; what scrolls past the band is gone from view.
    for (int i = 0; i < 20; ++i) type_text(*app, "echo line " + std::to_string(i) + "\n");
    for (int i = 0; i < 6; ++i) TRY_OR_FAIL(frame(*app));
    grid = read_grid(*app);
    EXPECT_EQ(grid.lines[35], "line 19");
    EXPECT_EQ(grid.lines[4], "> echo line 4");
    EXPECT_EQ(grid.lines[3], "");
}

TEST_F(Guests, ClosedConsoleDrawsNothingAndLeavesTypedKeysAlone) {
    auto app = TRY_OR_FAIL(start(dir, false, false));
    type_text(*app, "help\n");
    auto ops = TRY_OR_FAIL(frame(*app));
    EXPECT_TRUE(ops.empty());
    Grid grid = read_grid(*app);
    EXPECT_EQ(grid.lines[2], "");
    EXPECT_EQ(grid.lines[37], ">");
}

constexpr const char* git_usage =
    "Usage: /git status|log [n]|diff|commit <message>|show <path>|write <path> <text>";

TEST_F(Guests, TypedCommandsAreEchoedAndAnswered) {
    struct Case {
        std::string typed;
        std::vector<std::string> lines;  // the log lines after the greeting
        std::string prompt;
    };
    const std::vector<Case> cases = {
        {"echo hello there\n", {"> echo hello there", "hello there"}, ">"},
        {"/echo hello\n", {"> /echo hello", "hello"}, ">"},
        {"/frobnicate now\n", {"> /frobnicate now", "unknown command: /frobnicate", "type /help for the commands"}, ">"},
        // Without an agent a message goes nowhere; it is echoed all the same.
        {"make pong faster\n", {"> make pong faster"}, ">"},
        {"help me\n", {"> help me"}, ">"},
        {"abc\bd", {}, "> abd"},
        {"half\x1b" "done", {}, "> done"},
        {"\n", {"> "}, ">"},
        {"caf\xc3\xa9", {}, "> caf?"},  // the grid holds bytes: one '?' per character
        {"caf\xc3\xa9\b\bx", {}, "> cax"},
        {"echo a\n\x01", {"> echo a", "a"}, "> echo a"},  // up recalls the last command
        {"/provider\n", {"> /provider", "Provider: anthropic"}, ">"},
        {"/provider or\n", {"> /provider or", "LLM provider set to: openrouter (model: minimax/minimax-m2.7)"}, ">"},
        {"/model fast\n", {"> /model fast", "Model set to: claude-haiku-4-5-20251001"}, ">"},
        {"/model\n", {"> /model", "Model: auto"}, ">"},
        {"/resume\n", {"> /resume", "Usage: /resume <id>"}, ">"},
        {"/btw\n", {"> /btw", "Usage: /btw <question>"}, ">"},
        {"/show\n", {"> /show", "Usage: /show <path>"}, ">"},
        {"/show ../x.png\n", {"> /show ../x.png", "Cannot show (not a PNG file in this mod): ../x.png"}, ">"},
        {"/assets\n", {"> /assets", "No assets found. Use /import to add some."}, ">"},
        {"/delasset\n", {"> /delasset", "Usage: /delasset <path>"}, ">"},
        {"/delasset main.ts\n", {"> /delasset main.ts", "Could not delete (see the log): main.ts"}, ">"},
        {"/transform cat.png\n", {"> /transform cat.png", "Usage: /transform <in> <op> [json] [out]"}, ">"},
        {"/transform cat.png flip\n", {"> /transform cat.png flip", "Error: File not found: cat.png"}, ">"},
        {"/compile\n", {"> /compile", "Usage: /compile <entry>"}, ">"},
        {"/run  \n", {"> /run", "Usage: /run <entry>"}, ">"},
        {"/load\n", {"> /load", "Usage: /load <path>"}, ">"},
        {"/test\n", {"> /test", "Usage: /test <path> [frames] [keys]"}, ">"},
        {"/test main.wasm many\n", {"> /test main.wasm many", "Usage: /test <path> [frames] [keys]"}, ">"},
        {"/glob\n", {"> /glob", "Usage: /glob <pattern>"}, ">"},
        {"/grep\n", {"> /grep", "Usage: /grep <text> [max]"}, ">"},
        {"/git\n", {"> /git", git_usage}, ">"},
        {"/git push\n", {"> /git push", git_usage}, ">"},
        {"/git log ten\n", {"> /git log ten", "Usage: /git log [n]"}, ">"},
        {"/git commit \n", {"> /git commit", "Usage: /git commit <message>"}, ">"},
        {"/glob nothing*\n", {"> /glob nothing*", "No files matching: nothing*"}, ">"},
        // A last word that is a number is the maximum, not part of the text.
        {"/grep two words 3\n", {"> /grep two words 3", "No matches for: two words"}, ">"},
        {"/grep zq -1\n", {"> /grep zq -1", "No matches for: zq"}, ">"},
        {"/grep zq 1x\n", {"> /grep zq 1x", "No matches for: zq 1x"}, ">"},
        {"/git log\n", {"> /git log", "(no commits yet)"}, ">"},
        {"/git log 5\n", {"> /git log 5", "(no commits yet)"}, ">"},
        {"/mod\n", {"> /mod", "Usage: /mod <name>"}, ">"},
        {"/newmod\n", {"> /newmod", "Usage: /newmod <name>"}, ">"},
        // The run starts in a mod of its own, "default".
        {"/mods\n", {"> /mods", "* default"}, ">"},
        {"/newmod a.b\n", {"> /newmod a.b", "Error: mod name must be [a-zA-Z0-9_-]+"}, ">"},
        {"/mod nope\n", {"> /mod nope", "Error: mod 'nope' does not exist. Use /newmod nope to create it."}, ">"},
        {"/newmod demo\n/newmod road\n/mod demo\n/mods\n",
         {"> /newmod demo", "Created mod 'demo' and switched to it.", "> /newmod road",
          "Created mod 'road' and switched to it.", "> /mod demo", "Active mod: demo", "> /mods", "  default", "* demo", "  road"},
         ">"},
        // A key or a password never shows: masked while typed, echoed hidden, never recalled.
        {"/setkey sk-1 pw", {}, "> /setkey********"},
        {"  unlock pw", {}, ">   unlock***"},
        {"/setkey sk-1\n\x01", {"> /setkey [hidden]", "Usage: /setkey [provider] <key> <password>"}, ">"},
        {"/unlock\n", {"> /unlock [hidden]", "Usage: /unlock <password>"}, ">"},
        {"echo a\n/unlock a b\n\x01", {"> echo a", "a", "> /unlock [hidden]", "Usage: /unlock <password>"}, "> echo a"},
        // Generation: each setting shows with no argument.
        {"/provider-image\n", {"> /provider-image", "Image provider: openai"}, ">"},
        {"/model-image\n", {"> /model-image", "Image model: gpt-image-1"}, ">"},
        {"/provider-sfx\n", {"> /provider-sfx", "SFX provider: elevenlabs"}, ">"},
        {"/model-sfx\n", {"> /model-sfx", "SFX model: eleven_multilingual_v2"}, ">"},
        {"/provider-image or\n/model-image\n",
         {"> /provider-image or", "Image provider set to: openrouter (model: black-forest-labs/flux.2-klein-4b)",
          "> /model-image", "Image model: black-forest-labs/flux.2-klein-4b"},
         ">"},
        {"/model-sfx boom-2\n/model-sfx\n", {"> /model-sfx boom-2", "SFX model set to: boom-2", "> /model-sfx", "SFX model: boom-2"}, ">"},
        {"/provider-sfx local\n", {"> /provider-sfx local", "Unknown SFX provider: local. Use: elevenlabs, openrouter, local"}, ">"},
        {"/imagine\n", {"> /imagine", "Usage: /imagine <name> <prompt>"}, ">"},
        {"/imagine cat\n", {"> /imagine cat", "Usage: /imagine <name> <prompt>"}, ">"},
        {"/imagine-edit assets/images/cat.png\n",
         {"> /imagine-edit assets/images/cat.png", "Usage: /imagine-edit <source> <instruction>"}, ">"},
        {"/sfx boom\n", {"> /sfx boom", "Usage: /sfx <name> <prompt>"}, ">"},
        // The working files of the active mod.
        {"/git show\n", {"> /git show", "Usage: /git show <path>"}, ">"},
        {"/git show nope.txt\n", {"> /git show nope.txt", "Error: file not found: nope.txt"}, ">"},
        {"/git write notes.txt\n", {"> /git write notes.txt", "Usage: /git write <path> <text>"}, ">"},
        {"/git write notes/todo.txt faster  paddles\n/git write notes/todo.txt two balls\n/git show notes/todo.txt\n",
         {"> /git write notes/todo.txt faster  paddles", "Wrote notes/todo.txt (16 bytes)",
          "> /git write notes/todo.txt two balls", "Replaced notes/todo.txt (10 bytes)", "> /git show notes/todo.txt",
          "two balls"},
         ">"},
        {"/git write .git/HEAD x\n", {"> /git write .git/HEAD x", "Error: /git write does not write into .git: .git/HEAD"}, ">"},
        {"/git show ../x.txt\n", {"> /git show ../x.txt", "Error: file not found: ../x.txt"}, ">"},
        {"/help unload\n", {"> /help unload", "/unload: unload every mod and go back to the games menu"}, ">"},
        {"/help /git log\n", {"> /help /git log", "/git log [n]: the last commits (20 unless told)"}, ">"},
        {"/help frobnicate\n", {"> /help frobnicate", "unknown command: /frobnicate", "type /help for the commands"}, ">"},
        {"/unload\n", {"> /unload", "Unloaded all mods."}, ">"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        test::TempDir fresh;
        auto app = TRY_OR_FAIL(start(fresh, false, true));
        type_text(*app, c.typed);
        TRY_OR_FAIL(frame(*app));
        Grid grid = read_grid(*app);
        for (size_t i = 0; i < c.lines.size(); ++i) {
            std::string want = c.lines[i];
            want.erase(want.find_last_not_of(' ') + 1);
            EXPECT_EQ(grid.lines[2 + i], want);
        }
        EXPECT_EQ(grid.lines[2 + c.lines.size()], "");
        EXPECT_EQ(grid.lines[37], c.prompt);
        EXPECT_EQ(grid.cursor_column, c.prompt.size() == 1 ? 2 : c.prompt.size());
    }
}

// The console's /transform reaches the image operations' work bound: a median too wide for its
// image is answered with the refusal in the frame that ran the command, not after the work.
TEST_F(Guests, TransformRefusesAMedianTooWideForItsImage) {
    auto app = TRY_OR_FAIL(start(dir, false, true));
    const host::ImagePlanes big{2048, 2048, 8, {std::vector<uint16_t>(2048 * 2048, 40)}};
    const auto bytes = TRY_OR_FAIL(agent_tools::encode_image_planes(big, agent_tools::ImageFormat::Png));
    const fs::path mod = dir.path() / "mods" / "default";
    fs::create_directories(mod);
    test::write_text(mod / "big.png", std::string(bytes.begin(), bytes.end()));
    type_text(*app, "/transform big.png median {\"radius\": 2048} small.png\n");
    TRY_OR_FAIL(frame(*app));
    Grid grid = read_grid(*app);
    EXPECT_EQ(grid.lines[2], "> /transform big.png median {\"radius\": 2048} small.png");
    EXPECT_TRUE(grid.lines[3].starts_with("Error: median: radius 2048 on 2048x2048 is too much work")) << grid.lines[3];
    EXPECT_FALSE(fs::exists(mod / "small.png"));
}

TEST_F(Guests, ErrorsAreMarkedInTheGridAttributes) {
    auto app = TRY_OR_FAIL(start(dir, false, true));
    type_text(*app, "/nope\n");
    TRY_OR_FAIL(frame(*app));
    Grid grid = read_grid(*app);
    EXPECT_EQ(grid.first_attributes[2], 0x0A);  // the echo
    EXPECT_EQ(grid.first_attributes[3], 0x0C);  // the error
}

TEST_F(Guests, AWorkbenchReplyThatFailsIsMarkedAndOneThatDoesNotIsPlain) {
    auto app = TRY_OR_FAIL(start(dir, false, true));
    type_text(*app, "/newmod a.b\n/newmod ok\n/grep\n");
    TRY_OR_FAIL(frame(*app));
    Grid grid = read_grid(*app);
    ASSERT_EQ(grid.lines[3], "Error: mod name must be [a-zA-Z0-9_-]+");
    EXPECT_EQ(grid.first_attributes[3], 0x0C);
    ASSERT_EQ(grid.lines[5], "Created mod 'ok' and switched to it.");
    EXPECT_EQ(grid.first_attributes[5], 0x07);
    ASSERT_EQ(grid.lines[7], "Usage: /grep <text> [max]");
    EXPECT_EQ(grid.first_attributes[7], 0x0C);
}

// The host's build jobs as the console sees them: a count of running ones and their messages.
TEST_F(Guests, JobMessagesAreLoggedEightAFrameWhileJobsRunAndUntilNoneWaits) {
    auto app = TRY_OR_FAIL(start(dir, false, true));
    TRY_OR_FAIL(frame(*app));
    host::HostState& host = app->host();
    host.busy_jobs->store(1);
    for (int i = 0; i < 11; ++i) host.job_messages->post("message " + std::to_string(i));
    host.job_messages->post("COMPILE FAILED:\nmain.ts(3,1): ERROR TS1005: ';' expected.\n");
    TRY_OR_FAIL(frame(*app));
    Grid grid = read_grid(*app);
    EXPECT_EQ(grid.lines[9], "message 7");
    EXPECT_EQ(grid.lines[10], "");
    EXPECT_EQ(host.job_messages->size(), 4u);

    // The job has ended: what it left is taken all the same, a line of the log per line.
    host.busy_jobs->store(0);
    TRY_OR_FAIL(frame(*app));
    grid = read_grid(*app);
    EXPECT_EQ(grid.lines[12], "message 10");
    EXPECT_EQ(grid.lines[13], "COMPILE FAILED:");
    EXPECT_EQ(grid.first_attributes[13], 0x0C);
    EXPECT_EQ(grid.lines[14], "main.ts(3,1): ERROR TS1005: ';' expected.");
    EXPECT_EQ(grid.lines[15], "");
    EXPECT_EQ(host.job_messages->size(), 0u);
}

// The commands /help shows: the first word of each form after the row's indent, and the second
// word too for the commands under /git.
std::vector<std::string> help_commands(const std::vector<std::string>& rows) {
    std::vector<std::string> names;
    for (const std::string& row : rows) {
        if (!row.starts_with("  /")) continue;
        for (size_t at = row.find(" /"); at != std::string::npos; at = row.find(" /", at + 1)) {
            const size_t end = row.find(' ', at + 2);
            std::string name = row.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
            if (name == "/git" && end != std::string::npos) name += " " + row.substr(end + 1, row.find(' ', end + 1) - end - 1);
            names.push_back(name);
        }
    }
    return names;
}

TEST_F(Guests, HelpListsEveryCommandOnRowsThatFitAndTheReadmeNamesThemAll) {
    auto app = TRY_OR_FAIL(start(dir, false, true));
    type_text(*app, "/clear\n/help\n");
    TRY_OR_FAIL(frame(*app));
    const Grid grid = read_grid(*app);
    ASSERT_EQ(grid.lines[0], "> /help");
    EXPECT_EQ(grid.lines[1], "commands (/help <command> says what one does):");
    // All of it shows at once, even below the games chip's band.
    size_t last = 35;
    while (last > 0 && grid.lines[last].empty()) --last;
    EXPECT_EQ(grid.lines[last], "anything else goes to the agent; the grave accent key opens and closes this console");
    EXPECT_LE(last + 1, 36u - 4u);
    const std::vector<std::string> shown(grid.lines.begin(), grid.lines.begin() + 36);
    const auto names = help_commands(shown);
    for (const std::string_view name :
         {"/help", "/clear", "/echo", "/about", "/unload", "/new", "/cancel", "/sessions", "/resume", "/session",
          "/status", "/model", "/provider", "/btw", "/setkey", "/unlock", "/provider-image", "/model-image", "/imagine",
          "/imagine-edit", "/provider-sfx", "/model-sfx", "/sfx", "/show", "/assets", "/import", "/delasset",
          "/transform", "/mods", "/mod", "/newmod", "/export", "/importmod", "/compile", "/run", "/load", "/test",
          "/glob", "/grep", "/files", "/git status", "/git log", "/git diff", "/git commit", "/git show", "/git write"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
    }
    EXPECT_EQ(names.size(), 46u);
    EXPECT_NE(std::find(shown.begin(), shown.end(), "  /compile <entry>  /run <entry>  /load <path>  /test <path> [frames] [keys]"),
              shown.end());

    // The README's console section names every command /help lists, as `/name`.
    const std::string readme = test::read_text(test::source_dir() / "README.md");
    const size_t section = readme.find("\n### The agent console\n");
    ASSERT_NE(section, std::string::npos);
    const std::string console = readme.substr(section, readme.find("\n#", section + 1) - section);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_NE(console.find("`" + name), std::string::npos);
    }
}

TEST_F(Guests, ClearEmptiesTheLogAndALongLogScrolls) {
    auto app = TRY_OR_FAIL(start(dir, false, true));
    type_text(*app, "/clear\n");
    TRY_OR_FAIL(frame(*app));
    EXPECT_EQ(read_grid(*app).lines[0], "");

    for (int i = 0; i < 30; ++i) type_text(*app, "echo line " + std::to_string(i) + "\n");
    // The key ring holds 190 bytes; a few frames take all of it.
    for (int i = 0; i < 6; ++i) TRY_OR_FAIL(frame(*app));
    Grid grid = read_grid(*app);
    EXPECT_EQ(grid.lines[35], "line 29");
    EXPECT_EQ(grid.lines[34], "> echo line 29");
    EXPECT_EQ(grid.lines[0], "> echo line 12");
}

std::string trimmed_right(std::string text) {
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

std::string repeated(std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Typed keys go through the 190-byte key ring, a ring's worth a frame.
Result<void> type_in_frames(App& app, std::string_view text) {
    type_text(app, text);
    for (size_t i = 0; i <= text.size() / 100 + 1; ++i) TRY(frame(app));
    return {};
}

TEST_F(Guests, ALongLineScrollsOnThePromptRowAndIsEchoedShort) {
    auto app = TRY_OR_FAIL(start(dir, false, true));
    std::string line;
    for (int i = 0; line.size() < 1000; ++i) line += "word" + std::to_string(i) + " ";
    line.resize(1000);
    TRY_OR_FAIL(type_in_frames(*app, "echo " + line));
    Grid grid = read_grid(*app);
    // The row shows the line's tail behind a "<", the cursor after it.
    EXPECT_EQ(grid.lines[37], "> <" + trimmed_right(line.substr(line.size() - 92)));
    EXPECT_EQ(grid.cursor_column, 95);
    TRY_OR_FAIL(type_in_frames(*app, "\n"));
    grid = read_grid(*app);
    const std::string echoed = "> echo " + line;
    EXPECT_EQ(grid.lines[2], trimmed_right(echoed.substr(0, 96)));
    EXPECT_EQ(grid.lines[3], trimmed_right(echoed.substr(96, 96)));
    EXPECT_EQ(grid.lines[4], trimmed_right(echoed.substr(192, 96)));
    EXPECT_EQ(grid.lines[5], "  ? (1005 characters in all)");
    // /echo logs all of it, wrapped.
    EXPECT_EQ(grid.lines[6], trimmed_right(line.substr(0, 96)));
    EXPECT_EQ(grid.lines[16], trimmed_right(line.substr(960)));
    EXPECT_EQ(grid.lines[37], ">");
}

TEST_F(Guests, ALineLongerThanThePromptHoldsSaysSoAndDoesNotRun) {
    auto app = TRY_OR_FAIL(start(dir, false, true));
    TRY_OR_FAIL(type_in_frames(*app, "/clear\n/echo " + std::string(4090, 'x')));
    Grid grid = read_grid(*app);
    EXPECT_EQ(grid.lines[0], "") << "4096 characters fit";
    TRY_OR_FAIL(type_in_frames(*app, "yz"));
    grid = read_grid(*app);
    EXPECT_EQ(grid.lines[0], "Line too long: the prompt holds 4096 characters; the rest was not taken.");
    EXPECT_EQ(grid.first_attributes[0], 0x0C);
    EXPECT_EQ(grid.lines[1], "") << "said once a line";
    EXPECT_EQ(grid.lines[37], "> <" + std::string(92, 'x'));
    // Nothing of it runs: no /echo's text follows the echo and the refusal.
    TRY_OR_FAIL(type_in_frames(*app, "\n"));
    grid = read_grid(*app);
    EXPECT_EQ(grid.lines[1], "> /echo " + std::string(88, 'x'));
    EXPECT_EQ(grid.lines[4], "  ? (4096 characters in all)");
    EXPECT_EQ(grid.lines[5], "Not run: the line was longer than the 4096 characters the prompt holds.");
    EXPECT_EQ(grid.first_attributes[5], 0x0C);
    EXPECT_EQ(grid.lines[6], "");
    // The next line starts empty and runs.
    TRY_OR_FAIL(type_in_frames(*app, "/echo fine\n"));
    EXPECT_EQ(read_grid(*app).lines[7], "fine");
}

TEST_F(Guests, ConsoleSelectionIsTheShownLog) {
    auto app = TRY_OR_FAIL(start(dir, false, true));
    type_text(*app, "echo copied\n");
    TRY_OR_FAIL(frame(*app));
    auto selection = host::take_console_selection(app->world());
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(*selection, "Quorvane console\n" + std::string(greeting) + "\n> echo copied\ncopied");

    test::TempDir closed_dir;
    auto closed = TRY_OR_FAIL(start(closed_dir, false, false));
    TRY_OR_FAIL(frame(*closed));
    EXPECT_FALSE(host::take_console_selection(closed->world()).has_value());
}

// The console over an agent whose cells the test fills as the worker would.
class AgentConsole : public Guests {
protected:
    void SetUp() override {
        Guests::SetUp();
        auto started = start(dir, false, true);
        ASSERT_TRUE(started.ok()) << started.error().to_string();
        app = std::move(started).value();
        app->host().agent = std::make_unique<host::AgentHandle>();
        TRY_OR_FAIL(frame(*app));
    }
    host::AgentHandle& agent() { return *app->host().agent; }
    std::vector<std::string> lines() {
        TRY_OR_FAIL(frame(*app));
        return read_grid(*app).lines;
    }
    // The log rows after the greeting, up to the last that is not blank.
    std::vector<std::string> log() {
        auto all = lines();
        std::vector<std::string> rows(all.begin() + 2, all.begin() + 36);
        while (!rows.empty() && rows.back().empty()) rows.pop_back();
        return rows;
    }
    std::unique_ptr<App> app;
};

TEST_F(AgentConsole, AReplyStreamsIntoTheLogAndWrapsAtNinetySixColumns) {
    agent().output->append("Hel");
    EXPECT_EQ(log(), (std::vector<std::string>{"Hel"}));
    agent().output->append("lo\n" + std::string(100, 'x'));
    agent().output->append("\xe2\x86\x92 done\tnow\r");
    agent().output->finish();
    EXPECT_EQ(log(), (std::vector<std::string>{"Hello", std::string(96, 'x'), "xxxx? done now"}));
    // The next reply starts on a line of its own.
    agent().output->append("again");
    EXPECT_EQ(log().back(), "again");
    auto selection = host::take_console_selection(app->world());
    ASSERT_TRUE(selection.has_value());
    EXPECT_NE(selection->find("xxxx\xe2\x86\x92 done now\nagain"), std::string::npos) << *selection;
}

// The host cuts a reply longer than a result at a character boundary and keeps the rest: the
// character that straddles byte 0x3F00 arrives whole in the second piece, and the reply goes on
// on the same row.
TEST_F(AgentConsole, AReplyCutAtACharacterBoundaryContinuesOnItsRow) {
    constexpr size_t result_cap = 0x3F00;
    std::string reply(result_cap - 1, 'a');
    reply += "\xc3\xa9";  // bytes 0x3EFF and 0x3F00
    reply += repeated("\xe2\x86\x92", 1450);
    reply += "b";
    ASSERT_EQ(reply.size(), 20u * 1024);
    agent().output->append(reply);
    agent().output->finish();
    const auto rows = log();
    // 16,127 a's fill 167 rows and 95 columns of the next; the é ends that row.
    const size_t arrows_rows = 1450 / 96;
    ASSERT_GE(rows.size(), arrows_rows + 2);
    const size_t foot = rows.size() - 1;
    EXPECT_EQ(rows[foot], std::string(1450 % 96, '?') + "b");
    for (size_t i = foot - arrows_rows; i < foot; ++i) EXPECT_EQ(rows[i], std::string(96, '?')) << i;
    EXPECT_EQ(rows[foot - arrows_rows - 1], std::string(95, 'a') + "?");
    EXPECT_EQ(rows[foot - arrows_rows - 2], std::string(96, 'a'));
    EXPECT_EQ(agent().output->poll(), 2);
    // The next reply still starts on a row of its own.
    agent().output->append("next");
    EXPECT_EQ(log().back(), "next");
}

TEST_F(AgentConsole, AnAsideLineLongerThanItsBufferIsLoggedWhole) {
    type_text(*app, "/btw long?\n");
    TRY_OR_FAIL(frame(*app));  // without a key the answer is the refusal, at once
    agent().aside_output->restart();
    agent().aside_output->append(std::string(383, 'q') + "\xe2\x86\x92" + std::string(20, 'r') + "\n");
    agent().aside_output->finish();
    type_text(*app, "/clear\n");
    TRY_OR_FAIL(frame(*app));
    const auto rows = read_grid(*app).lines;
    ASSERT_TRUE(rows[0].starts_with("btw: qqq")) << rows[0];
    std::string joined;
    for (size_t i = 0; i < 36; ++i) joined += rows[i];
    EXPECT_EQ(std::count(joined.begin(), joined.end(), 'q'), 383);
    EXPECT_EQ(std::count(joined.begin(), joined.end(), 'r'), 20);
    EXPECT_EQ(std::count(joined.begin(), joined.end(), '?'), 1) << "the arrow, whole";
}

TEST_F(AgentConsole, TheStatusRowShowsWhatTheAgentDoesWhileItIsBusy) {
    agent().status_text->set("thinking");
    EXPECT_EQ(lines()[36], "");
    agent().busy->store(true);
    EXPECT_EQ(lines()[36], "working: thinking");
    agent().status_text->set("running build_and_test");
    EXPECT_EQ(lines()[36], "working: running build_and_test");
    agent().busy->store(false);
    EXPECT_EQ(lines()[36], "");
}

TEST_F(AgentConsole, AnAsideAnswerIsLoggedLineByLine) {
    type_text(*app, "/btw what is a quad?\n");
    EXPECT_EQ(log(), (std::vector<std::string>{"> /btw what is a quad?", "btw: Error: no API key set. Use /setkey first."}));
}

TEST_F(AgentConsole, ImagesGetACaptionAndBlankRowsAndMoveWithTheLog) {
    const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0};
    // 64 × 32 is 192 pixels tall at 384 wide: past the 10 rows of 640 / 38 an image may take.
    agent().previews->push({png, "wide.png", 64, 32});
    agent().previews->push({png, "", 384, 40});
    auto rows = lines();
    EXPECT_EQ(rows[2], "[image 64?32]");
    for (int i = 3; i <= 12; ++i) EXPECT_EQ(rows[i], "") << i;
    EXPECT_EQ(rows[13], "[image 384?40]");
    for (int i = 14; i < 36; ++i) EXPECT_EQ(rows[i], "") << i;
    ASSERT_EQ(app->host().preview_blits.size(), 2u);
    const auto& first = app->host().preview_blits[0];
    EXPECT_EQ(first.top_row, 3);  // below the two greeting lines and its caption
    EXPECT_EQ(first.max_rows, 10);
    EXPECT_EQ(first.max_cols, 24);
    EXPECT_EQ(app->host().preview_blits[1].top_row, 14);
    EXPECT_EQ(app->host().preview_blits[1].max_rows, 3);  // 40 pixels in rows of 16.8
    EXPECT_EQ(app->host().preview_scroll, 0);

    // 40 more lines make 57: the log shows the last 36, 21 further down.
    for (int i = 0; i < 20; ++i) type_text(*app, "echo " + std::to_string(i) + "\n");
    for (int i = 0; i < 6; ++i) TRY_OR_FAIL(frame(*app));
    EXPECT_EQ(read_grid(*app).lines[35], "19");
    EXPECT_EQ(app->host().preview_scroll, 21);
    EXPECT_EQ(app->host().preview_blits[0].top_row, 3 - 21);
    EXPECT_EQ(app->host().preview_blits[1].top_row, 14 - 21);

    type_text(*app, "/clear\n");
    EXPECT_EQ(lines()[0], "");
    EXPECT_TRUE(app->host().clear_previews);
}

TEST_F(Guests, CardGameDrawsTheTableDeckAndFaceUpCard) {
    auto app = TRY_OR_FAIL(start(dir, true, false));
    auto ops = TRY_OR_FAIL(frame(*app));
    ASSERT_FALSE(ops.empty());
    auto* clear = ops.front().get_if<gpu::draw::Clear>();
    ASSERT_NE(clear, nullptr);
    EXPECT_TRUE(near(clear->r, linear(0x1a)) && near(clear->g, linear(0x57)) && near(clear->b, linear(0x38)));

    // 1280 × 800 with the back chip's 58 units on top: the centre is (640, 429).
    auto rect_at = [&](float x, float y, float r, float g, float b) {
        return std::any_of(ops.begin(), ops.end(), [&](const gpu::DrawOp& op) {
            auto* rect = op.get_if<gpu::draw::Rect>();
            return rect && near(rect->x, x) && near(rect->y, y) && near(rect->w, 170) && near(rect->h, 240) &&
                   near(rect->r, r) && near(rect->g, g) && near(rect->b, b);
        });
    };
    EXPECT_TRUE(rect_at(555, 279, linear(0xf7), linear(0xf5), linear(0xeb))) << "the face-up card";
    EXPECT_TRUE(rect_at(310, 279, linear(0xf2), linear(0xf2), linear(0xf7))) << "the top card of the deck";
    EXPECT_TRUE(has_text_starting(ops, "High or Low"));
    EXPECT_TRUE(has_text_starting(ops, "Streak 0    Best 0"));
    EXPECT_TRUE(has_text_starting(ops, "Higher or lower?"));
}

TEST_F(Guests, CardGameRunsUnderTheOpenConsole) {
    auto app = TRY_OR_FAIL(start(dir, true, true));
    auto ops = TRY_OR_FAIL(frame(*app));
    ASSERT_FALSE(ops.empty());
    EXPECT_TRUE(ops.front().is<gpu::draw::Clear>());
    auto panel = std::find_if(ops.begin(), ops.end(), [](const gpu::DrawOp& op) {
        auto* rect = op.get_if<gpu::draw::Rect>();
        return rect && rect->y == 0.0f && rect->w == 1280.0f && rect->a < 1.0f && rect->a > 0.5f;
    });
    ASSERT_NE(panel, ops.end());
    EXPECT_TRUE(std::any_of(ops.begin(), panel, [](const gpu::DrawOp& op) { return op.is<gpu::draw::LayerBreak>(); }));
}

// Guesses well (higher below a 7, else lower) with the Up and Down keys until a streak starts.
std::optional<std::string> play_until_best(App& app) {
    for (int round = 0; round < 200; ++round) {
        auto ops = frame(app);
        if (!ops.ok()) return std::nullopt;
        if (auto stats = text_starting(*ops, "Streak "); stats && stats->find("Best 0") == std::string::npos)
            return stats;
        // The face-up card's rank is the first card-sized text after the table texts: read it
        // from the 34-unit rank label of the card at x 567.
        std::optional<std::string> rank;
        for (const auto& op : *ops)
            if (auto* t = op.get_if<gpu::draw::Text>(); t && near(t->x, 567) && near(t->size, 34)) rank = t->text;
        if (!rank) return std::nullopt;
        static const std::string low = "A23456";
        const bool higher = rank->size() == 1 && low.find((*rank)[0]) != std::string::npos;
        const uint8_t key = higher ? key_code::arrow_up : key_code::arrow_down;
        app.input.held_keys.track(key, false);
        if (!frame(app).ok()) return std::nullopt;
        app.input.held_keys.track(key, true);
    }
    return std::nullopt;
}

TEST_F(Guests, CardGameKeepsItsBestStreakInStorage) {
    {
        auto app = TRY_OR_FAIL(start(dir, true, false));
        auto stats = play_until_best(*app);
        ASSERT_TRUE(stats.has_value());
        EXPECT_EQ(*stats, "Streak 1    Best 1");
    }
    auto again = TRY_OR_FAIL(start(dir, true, false));
    auto ops = TRY_OR_FAIL(frame(*again));
    EXPECT_TRUE(has_text_starting(ops, "Streak 0    Best 1"));
}

TEST_F(Guests, CardGameIgnoresKeysWhileTheConsoleIsOpen) {
    auto app = TRY_OR_FAIL(start(dir, true, true));
    TRY_OR_FAIL(frame(*app));
    app->input.held_keys.track(key_code::arrow_up, false);
    auto ops = TRY_OR_FAIL(frame(*app));
    EXPECT_TRUE(has_text_starting(ops, "Higher or lower?"));
}

TEST_F(Guests, CardGameButtonsAnswerClicks) {
    auto app = TRY_OR_FAIL(start(dir, true, false));
    TRY_OR_FAIL(frame(*app));
    // The "Lower" button spans x 650..850, y 549..605.
    app->input.pointer_x = 700;
    app->input.pointer_y = 570;
    app->input.mouse_buttons = 1;
    app->input.refresh_buttons_out();
    auto ops = TRY_OR_FAIL(frame(*app));
    auto message = std::find_if(ops.begin(), ops.end(), [](const gpu::DrawOp& op) {
        auto* t = op.get_if<gpu::draw::Text>();
        return t && near(t->y, 629) && near(t->size, 22);
    });
    ASSERT_NE(message, ops.end());
    EXPECT_NE(message->as<gpu::draw::Text>().text, "Higher or lower?");
}

}  // namespace
}  // namespace quorvane::shell
