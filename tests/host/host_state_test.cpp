/*
 * Checks what a host start leaves on disk and in memory: the chosen mod, the files written for it,
 * the storage folder, the clock and the first handles of the resource tables. The tests build a
 * mods folder in a temporary directory, run HostState::create on it and compare the state with the
 * files. Since create reads the clock setting from the process environment, each of these tests
 * pins that variable first. The storage, key path and certificate rules are tested by passing
 * their inputs directly.
 */
#include "host/host_state.h"

#include <cstdlib>
#include <set>

#include "host/env_ts.h"
#include "host/mods_folder.h"
#include "support/test_support.h"

namespace quorvane::host {
namespace {
namespace fs = std::filesystem;

// Sets an environment variable for one scope and restores what was there.
class ScopedEnv {
public:
    // No value means that the variable is unset for the scope. The old value is copied before the
    // change, because the pointer from getenv may not survive setenv. The name is kept as a bare
    // pointer and must outlive the object; the tests pass literals. The environment belongs to the
    // whole process, so tests using this must not run in parallel threads.
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    // A variable that was not set before is removed again and not left behind as an empty one.
    ~ScopedEnv() {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// Lists relative paths, not contents, so comparing two results shows files that were added,
// removed or moved but not ones rewritten in place. A missing root gives an empty set, where the
// iterator would throw.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
    return out;
}

constexpr std::string_view expected_tsconfig =
    "{\n  \"extends\": \"assemblyscript/std/assembly.json\",\n  \"include\": [\"**/*.ts\"]\n}\n";

TEST(HostStateCreate, FirstStartCreatesTheDefaultMod) {
    // A clock setting left in the environment could pin the clock or stop the start, so it is
    // cleared before create.
    ScopedEnv clock("QUORVANE_VIRTUAL_CLOCK", std::nullopt);
    test::TempDir dir;
    fs::path mods = dir.path() / "mods";
    auto state = TRY_OR_FAIL(HostState::create(mods, "keys/.anthropic_key.enc", std::nullopt));
    EXPECT_EQ(state->active_mod_name, "default");
    EXPECT_EQ(test::read_text(mods / ".active"), "default");
    EXPECT_EQ(test::read_text(mods / "default" / "env.ts"), mods_env_ts());
    EXPECT_EQ(test::read_text(mods / "default" / "tsconfig.json"), expected_tsconfig);
    // Pins the length of the text as well, so an edit to the expected string has to change this
    // number too.
    EXPECT_EQ(expected_tsconfig.size(), 78u);
    EXPECT_EQ(state->storage_root, mods / "storage");
    // The start works out the storage path but does not create the folder.
    EXPECT_FALSE(fs::exists(state->storage_root));
    EXPECT_EQ(state->mods_root, mods.string());
}

TEST(HostStateCreate, ActiveFileChoosesAnExistingFolderOrFallsBack) {
    ScopedEnv clock("QUORVANE_VIRTUAL_CLOCK", std::nullopt);
    struct Case {
        std::optional<std::string> active;
        std::string_view chosen;
    };
    // 'gone' names no folder, so the choice falls back to the first by name, which is 'a' although
    // 'b' was created earlier. Blanks and the newline around 'b' are trimmed. '.hidden' does
    // exist, but a dot folder is not accepted as a mod.
    const Case cases[] = {{std::nullopt, "a"}, {"gone", "a"}, {"  b\n", "b"}, {"", "a"}, {".hidden", "a"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.active.value_or("<none>"));
        test::TempDir dir;
        fs::path mods = dir.path() / "mods";
        fs::create_directories(mods / "b");
        fs::create_directories(mods / "a");
        fs::create_directories(mods / ".hidden");
        if (c.active) test::write_text(mods / ".active", *c.active);
        auto state = TRY_OR_FAIL(HostState::create(mods, "k", std::nullopt));
        EXPECT_EQ(state->active_mod_name, c.chosen);
        // The choice is written back, so after a fallback the file names the folder really in use.
        EXPECT_EQ(test::read_text(mods / ".active"), c.chosen);
        EXPECT_TRUE(fs::exists(mods / std::string(c.chosen) / "env.ts"));
    }
}

TEST(HostStateCreate, LooseFilesMoveIntoDefaultAndDotFilesStay) {
    ScopedEnv clock("QUORVANE_VIRTUAL_CLOCK", std::nullopt);
    test::TempDir dir;
    fs::path mods = dir.path() / "mods";
    // 'zeta' is the one folder at the start. That 'default' is chosen in the end shows that the
    // loose files are moved before the active mod is picked.
    fs::create_directories(mods / "zeta");
    test::write_text(mods / "main.ts", "export function mod_init(): void {}");
    test::write_text(mods / ".gitignore", "build/");
    auto state = TRY_OR_FAIL(HostState::create(mods, "k", std::nullopt));
    EXPECT_FALSE(fs::exists(mods / "main.ts"));
    EXPECT_EQ(test::read_text(mods / "default" / "main.ts"), "export function mod_init(): void {}");
    EXPECT_TRUE(fs::exists(mods / ".gitignore"));
    EXPECT_EQ(state->active_mod_name, "default");  // "default" now sorts before "zeta"
}

TEST(HostStateCreate, KeepsAnExistingTsconfigAndRewritesEnvTs) {
    ScopedEnv clock("QUORVANE_VIRTUAL_CLOCK", std::nullopt);
    test::TempDir dir;
    fs::path mods = dir.path() / "mods";
    fs::create_directories(mods / "default");
    // The two files are treated differently: a tsconfig that exists belongs to the user and is
    // kept, while env.ts is written anew at each start, so edits to it are lost.
    test::write_text(mods / "default" / "tsconfig.json", "{\"mine\": true}");
    test::write_text(mods / "default" / "env.ts", "// hand edited");
    TRY_OR_FAIL(HostState::create(mods, "k", std::nullopt));
    EXPECT_EQ(test::read_text(mods / "default" / "tsconfig.json"), "{\"mine\": true}");
    EXPECT_EQ(test::read_text(mods / "default" / "env.ts"), mods_env_ts());
}

TEST(HostStateCreate, StandaloneRunWritesNothingInTheModsFolder) {
    ScopedEnv clock("QUORVANE_VIRTUAL_CLOCK", std::nullopt);
    test::TempDir dir;
    fs::path mods = dir.path() / "mods";
    fs::create_directories(mods / "game");
    test::write_text(mods / "loose.txt", "x");
    // Taken from the parent of the mods folder, so that a data folder created beside it would show
    // up too.
    auto before = tree(dir.path());
    // An app id makes this a standalone run. It still picks 'game' by name, but writes no .active
    // file and leaves the loose file where it is.
    auto state = TRY_OR_FAIL(HostState::create(mods, "k", std::string("pellwick")));
    EXPECT_EQ(state->active_mod_name, "game");
    EXPECT_EQ(tree(dir.path()), before);

    test::TempDir empty;
    // Without a mods folder the name falls back to 'default', and the folder is not created for
    // it.
    auto none = TRY_OR_FAIL(HostState::create(empty.path() / "absent", "k", std::string("pellwick")));
    EXPECT_EQ(none->active_mod_name, "default");
    EXPECT_FALSE(fs::exists(empty.path() / "absent"));
}

TEST(ResolveStorageRoot, StandaloneDataDirThenAppDataThenBesideTheMods) {
    struct Case {
        std::optional<std::string> app_id, data_dir, app_data;
        fs::path expected;
    };
    // Without an app id the other two settings are ignored and storage lies inside the mods
    // folder. With one, the data directory wins over the app data directory, a blank one counts as
    // not set, and the last resort is a data folder beside the mods.
    const Case cases[] = {
        {std::nullopt, "/d", "/a", "/m/mods/storage"},
        {"g", "/d", "/a", "/d/g"},
        {"g", "   ", "/a", "/a/g"},
        {"g", std::nullopt, std::nullopt, "/m/data/g"},
        {"g", "", std::nullopt, "/m/data/g"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.string());
        // Both settings are optional strings, so swapping them would still compile; the second
        // case is the one that would catch it.
        EXPECT_EQ(resolve_storage_root("/m/mods", c.app_id, {c.data_dir, c.app_data}), c.expected);
    }
    // A bare 'mods' has no parent path, so the result has to start from the current directory.
    EXPECT_EQ(resolve_storage_root("mods", std::string("g"), {}), fs::path("./data/g"));
}

TEST(HostStateCreate, VirtualClockPinsOrStopsTheStart) {
    struct Case {
        std::optional<std::string> value;
        bool ok, pinned;
        int64_t step, epoch;
    };
    // The value is a step and a start time with a colon between them, so ' 1000:1500000 ' gives
    // step 1000 and time 1500000 once trimmed. 'off' in either spelling and a blank value leave
    // the clock unpinned, while text that cannot be read stops the start.
    const Case cases[] = {
        {std::nullopt, true, false, 0, 0}, {"off", true, false, 0, 0},   {"Off", true, false, 0, 0},
        {"   ", true, false, 0, 0},        {" 1000:1500000 ", true, true, 1000, 1500000},
        {"abc", false, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        ScopedEnv clock("QUORVANE_VIRTUAL_CLOCK", c.value);
        test::TempDir dir;
        auto state = HostState::create(dir.path() / "mods", "k", std::nullopt);
        ASSERT_EQ(state.ok(), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(state.error().to_string().starts_with("QUORVANE_VIRTUAL_CLOCK='abc': "))
                << state.error().to_string();
            // Makes sure that a reason follows the prefix, without fixing its wording.
            EXPECT_GT(state.error().to_string().size(), std::string_view("QUORVANE_VIRTUAL_CLOCK='abc': ").size());
            continue;
        }
        EXPECT_EQ((*state)->clock_pinned, c.pinned);
        EXPECT_EQ((*state)->clock_step_us, c.step);
        EXPECT_EQ((*state)->virtual_time_us, c.epoch);
    }
}

TEST(HostStateCreate, StartValuesOfTablesFontsAndWindow) {
    ScopedEnv clock("QUORVANE_VIRTUAL_CLOCK", std::nullopt);
    test::TempDir dir;
    auto state = TRY_OR_FAIL(HostState::create(dir.path() / "mods", "/keys/.anthropic_key.enc", std::nullopt));
    // Each handle is a slot number shifted up by eight bits with 1 in the low byte: 257 is (1 <<
    // 8) | 1 and 1537 is (6 << 8) | 1.
    EXPECT_EQ(state->builtin_fonts, (std::array<uint32_t, 6>{257, 513, 769, 1025, 1281, 1537}));
    EXPECT_EQ(state->default_font, 257u);
    EXPECT_EQ(state->glyph_atlas.pixels.size(), 1'048'576u);
    // Render targets, compute textures and compute shaders number their slots from 10001, 20001
    // and 30001, so their first handles differ from each other and from the first shader's, which
    // starts at 1.
    EXPECT_EQ(state->render_targets.insert({1, 1}), (10001u << 8) | 1u);
    EXPECT_EQ(state->compute_textures.insert({}), (20001u << 8) | 1u);
    EXPECT_EQ(state->compute_shaders.insert(""), (30001u << 8) | 1u);
    EXPECT_EQ(state->shaders.insert(""), (1u << 8) | 1u);
    // One sixtieth of a second, 1,000,000 / 60, rounded to whole microseconds.
    EXPECT_EQ(state->frame_delta_us, 16'667u);
    EXPECT_EQ(state->window_width, 1280u);
    EXPECT_EQ(state->window_height, 800u);
    EXPECT_EQ(state->anthropic_key_path, "/keys/.anthropic_key.enc");
    // Only the Anthropic path was passed in; the other key files are placed in the same folder.
    EXPECT_EQ(state->openai_key_path, "/keys/.openai_key.enc");
    EXPECT_EQ(state->gemini_key_path, "/keys/.gemini_key.enc");
    EXPECT_EQ(state->audio, nullptr);
    EXPECT_EQ(state->agent, nullptr);
    EXPECT_FALSE(state->initialised);
    EXPECT_TRUE(state->overlay_visible);
}

TEST(KeyFilePaths, SitBesideTheAnthropicFile) {
    // A bare file name has no folder part, so the paths derived from it start with './'.
    auto bare = key_file_paths(".anthropic_key.enc");
    EXPECT_EQ(bare.elevenlabs, "./.elevenlabs_key.enc");
    EXPECT_EQ(bare.openrouter, "./.openrouter_key.enc");
}

TEST(HttpClientSetup, ChecksTheCertificateFile) {
    test::TempDir dir;
    test::write_text(dir.path() / "empty.pem", "");
    // Has the right marker lines around a body that does not decode, so it gets past the check for
    // no certificates and fails in the parsing.
    test::write_text(dir.path() / "junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    struct Case {
        std::optional<std::string> file;
        std::optional<std::string_view> error_start;
    };
    // An unset variable is no error. A directory is refused with the message about size and kind,
    // not as an unreadable file. Where the expected text ends in a colon, the cause follows it and
    // is not compared.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {dir.path().string(), "SSL_CERT_FILE must be a certificate file no larger than 8 MiB"},
        {(dir.path() / "missing.pem").string(), "SSL_CERT_FILE cannot be read: "},
        {"", "SSL_CERT_FILE cannot be read: "},
        {(dir.path() / "empty.pem").string(), "SSL_CERT_FILE contains no certificates"},
        {(dir.path() / "junk.pem").string(), "SSL_CERT_FILE is not a valid PEM certificate bundle: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.value_or("<unset>"));
        auto setup = http_client_setup(c.file);
        // A bad certificate file does not make the call itself fail: the setup comes back with its
        // error filled in and the 30 second timeout still set.
        EXPECT_EQ(setup.timeout, std::chrono::seconds(30));
        ASSERT_EQ(setup.error.has_value(), c.error_start.has_value()) << setup.error.value_or("");
        if (c.error_start) {
            EXPECT_TRUE(setup.error->starts_with(*c.error_start)) << *setup.error;
        }
    }
}

}  // namespace
}  // namespace quorvane::host
