#include "privileged/asset_functions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent_tools/asset_list.h"
#include "host/font_functions.h"
#include "privileged_shell.h"
#include "support/fake_zenity.h"
#include "support/test_support.h"

namespace quorvane::privileged {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_shell::PrivilegedShell;
using testing_shell::ShellMemory;

std::string bytes_of(const fs::path& file) { return test::read_text(file); }

// A real WAV file: 16-bit mono PCM at 8 kHz, `samples` of silence.
std::string wav_file(uint32_t samples) {
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const uint32_t data = samples * 2;
    return "RIFF" + u32(36 + data) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) + u32(8000) + u32(16000) + u16(2) +
           u16(16) + "data" + u32(data) + std::string(data, '\0');
}

std::string one_byte_off(std::string bytes, size_t at) {
    bytes[at] = char(bytes[at] ^ 0x01);
    return bytes;
}

fs::path node_font(std::string_view relative) { return test::source_dir() / "node_modules" / relative; }

class ImportAssetFileTest : public ::testing::Test {
protected:
    fs::path mod() const { return m_dir.path() / "mods" / "demo"; }
    fs::path picked(std::string_view name, std::string_view bytes) const {
        const fs::path file = m_dir.path() / "picked" / name;
        test::write_text(file, bytes);
        return file;
    }
    std::vector<std::string> names_in(std::string_view kind) const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(mod() / "assets" / kind, ec))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    test::TempDir m_dir;
};

TEST_F(ImportAssetFileTest, ChecksTheContentOfEachKindWhateverTheName) {
    const std::string png = bytes_of(test::fixture_source("textures/gradient.png"));
    const std::string otf = bytes_of(node_font("source-code-pro/OTF/SourceCodePro-Regular.otf"));
    const std::string ttf = bytes_of(node_font("@expo-google-fonts/bungee/400Regular/Bungee_400Regular.ttf"));
    const std::string ogg = bytes_of(test::fixture_source("audio/tone_mono_44100.ogg"));
    const std::string wav = wav_file(100);
    struct Case {
        std::string name;
        std::string bytes;
        std::string kind;
        std::optional<std::string> result;
    };
    const Case cases[] = {
        {"gradient.png", png, "images", "assets/images/gradient.png"},
        {"photo.jpg", bytes_of(test::fixture_source("textures/baseline.jpg")), "images", "assets/images/photo.jpg"},
        {"anim.gif", bytes_of(test::fixture_source("textures/anim.gif")), "images", "assets/images/anim.gif"},
        {"sky.jxl", bytes_of(test::fixture_source("desktop/sky_square.jxl")), "images", "assets/images/sky.jxl"},
        {"tiny.bmp", "BM" + std::string(60, '\0'), "images", "assets/images/tiny.bmp"},
        {"off.png", one_byte_off(png, 3), "images", std::nullopt},
        {"note.png", "just some text\n", "images", std::nullopt},
        {"empty.png", "", "images", std::nullopt},
        {"code.otf", otf, "fonts", "assets/fonts/code.otf"},
        {"bungee.ttf", ttf, "fonts", "assets/fonts/bungee.ttf"},
        {"set.ttc", "ttcf" + std::string(40, '\0'), "fonts", "assets/fonts/set.ttc"},
        {"web.ttf", "wOFF" + std::string(40, '\0'), "fonts", std::nullopt},
        {"web2.ttf", "wOF2" + std::string(40, '\0'), "fonts", std::nullopt},
        {"off.otf", one_byte_off(otf, 0), "fonts", std::nullopt},
        {"note.ttf", "just some text\n", "fonts", std::nullopt},
        {"x.bin", wav, "sounds", "assets/sounds/x.bin"},
        {"tone.ogg", ogg, "sounds", "assets/sounds/tone.ogg"},
        {"tone.mp3", bytes_of(test::fixture_source("audio/tone_44100.mp3")), "sounds", "assets/sounds/tone.mp3"},
        {"tagged.mp3", bytes_of(test::fixture_source("audio/tone_id3v2.mp3")), "sounds", "assets/sounds/tagged.mp3"},
        {"cut.mp3", "junk" + bytes_of(test::fixture_source("audio/tone_44100.mp3")), "sounds", "assets/sounds/cut.mp3"},
        {"clip.wav", "fLaC" + std::string(40, '\0'), "sounds", std::nullopt},
        {"off.wav", one_byte_off(wav, 9), "sounds", std::nullopt},
        {"off.ogg", one_byte_off(ogg, 0), "sounds", std::nullopt},
        {"image.wav", png, "sounds", std::nullopt},
        {"note.wav", "just some text\n", "sounds", std::nullopt},
    };
    test::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(import_asset_file(mod(), picked(c.name, c.bytes), c.kind), c.result);
        if (c.result) {
            EXPECT_EQ(bytes_of(mod() / *c.result), c.bytes);
        } else {
            EXPECT_FALSE(fs::exists(mod() / "assets" / c.kind / c.name));
        }
    }
    EXPECT_EQ(log.count("does not begin like any of the"), 12u) << log.all();
}

TEST_F(ImportAssetFileTest, SanitisesTheNameAndNumbersTakenOnes) {
    const std::string png = bytes_of(test::fixture_source("textures/gradient.png"));
    // 241 bytes of stem, so that the picked file's own name still fits in 255.
    const std::string long_stem = "a" + [] {
        std::string s;
        for (int i = 0; i < 120; ++i) s += "\u00e9";
        return s;
    }();
    std::string cut_stem = "a";
    for (int i = 0; i < 99; ++i) cut_stem += "\u00e9";
    struct Case {
        std::string name;
        std::string saved;
    };
    const Case cases[] = {
        {"\x01" "a:b.png", "_a_b.png"},     {"back\\slash.png", "back_slash.png"}, {".hidden.png", "_hidden.png"},
        {"tab\there.png", "tab_here.png"},  {"del\x7f.png", "del_.png"},          {"c1\u0085.png", "c1_.png"},
        {long_stem + ".png", cut_stem + ".png"},
        {"cat.png", "cat.png"},             {"cat.png", "cat_2.png"},             {"cat.png", "cat_3.png"},
        {"noext", "noext"},                 {"noext", "noext_2"},                 {"my.cat.png", "my.cat.png"},
        {"my.cat.png", "my.cat_2.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(import_asset_file(mod(), picked(c.name, png), "images"), "assets/images/" + c.saved);
        EXPECT_EQ(bytes_of(mod() / "assets/images" / c.saved), png);
    }
}

TEST_F(ImportAssetFileTest, AFifoOrAFileOverTheCapIsRefusedAtOnce) {
    const fs::path fifo = m_dir.path() / "picked" / "pipe.png";
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(import_asset_file(mod(), fifo, "images"), std::nullopt);

    // One byte past 64 MiB, as a sparse file that starts like a font.
    const fs::path big = picked("huge.ttf", std::string("\0\1\0\0", 4));
    fs::resize_file(big, host::max_font_file_bytes + 1);
    EXPECT_EQ(import_asset_file(mod(), big, "fonts"), std::nullopt);
    fs::create_directories(m_dir.path() / "picked" / "folder.png");
    EXPECT_EQ(import_asset_file(mod(), m_dir.path() / "picked" / "folder.png", "images"), std::nullopt);
    EXPECT_TRUE(names_in("images").empty());
    EXPECT_TRUE(names_in("fonts").empty());
}

TEST_F(ImportAssetFileTest, ANameTakenBetweenTheCheckAndTheMoveGoesToTheNextOne) {
    const std::string png = bytes_of(test::fixture_source("textures/gradient.png"));
    test::write_text(mod() / "assets/images/cat.png", "first");
    bool planted = false;
    auto plant = [&](core::SaveStep step, const fs::path&) -> Result<void> {
        if (step == core::SaveStep::Rename && !planted) {
            test::write_text(mod() / "assets/images/cat_2.png", "someone else's");
            planted = true;
        }
        return ok();
    };
    EXPECT_EQ(import_asset_file(mod(), picked("cat.png", png), "images", plant), "assets/images/cat_3.png");
    EXPECT_EQ(test::read_text(mod() / "assets/images/cat_2.png"), "someone else's");
    EXPECT_EQ(names_in("images"), (std::vector<std::string>{"cat.png", "cat_2.png", "cat_3.png"}));

    // A failed write leaves neither the file nor a staging file.
    auto fail = [](core::SaveStep step, const fs::path&) -> Result<void> {
        if (step == core::SaveStep::Write) return Error::msg("disk full");
        return ok();
    };
    EXPECT_EQ(import_asset_file(mod(), picked("dog.png", png), "images", fail), std::nullopt);
    EXPECT_EQ(names_in("images"), (std::vector<std::string>{"cat.png", "cat_2.png", "cat_3.png"}));
}

TEST_F(ImportAssetFileTest, AnAssetsLinkOutOfTheModTakesNothing) {
    const fs::path outside = m_dir.path() / "outside";
    fs::create_directories(outside / "images");
    fs::create_directories(mod());
    fs::create_directory_symlink(outside, mod() / "assets");
    const std::string png = bytes_of(test::fixture_source("textures/gradient.png"));
    EXPECT_EQ(import_asset_file(mod(), picked("cat.png", png), "images"), std::nullopt);
    EXPECT_TRUE(fs::is_empty(outside / "images"));
}

// The shell's own calls, with the dialog answered by the fake zenity.
class AssetFunctionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_zenity.install(m_env);
        m_env.unset("WAYLAND_DISPLAY");
        m_shell.host().active_mod_name = "demo";
    }
    fs::path mod() const { return m_shell.dir() / "mods" / "demo"; }
    fs::path picked(std::string_view name, std::string_view bytes) const {
        const fs::path file = m_shell.dir() / "picked" / name;
        test::write_text(file, bytes);
        return file;
    }
    std::string import(std::string_view category) { return m_shell.text("assets", "import", m_shell.put(category)); }
    int64_t remove(std::string_view path) { return m_shell.word("assets", "delete", m_shell.put(path)); }

    test::ScopedEnv m_env;
    test::FakeZenity m_zenity;
    PrivilegedShell m_shell;
};

const std::string nothing = "<nothing written>";

TEST_F(AssetFunctionsTest, TheCategoryChoosesTheDialogAndTheFolder) {
    const std::string png = bytes_of(test::fixture_source("textures/gradient.png"));
    const std::string all_filters[] = {"--file-filter=Images | *.png *.PNG *.jxl *.JXL *.jpg *.JPG *.jpeg *.JPEG *.bmp "
                                       "*.BMP *.gif *.GIF",
                                       "--file-filter=Fonts | *.ttf *.TTF *.otf *.OTF",
                                       "--file-filter=Sounds | *.wav *.WAV *.mp3 *.MP3 *.ogg *.OGG"};
    struct Case {
        std::string category;
        std::optional<fs::path> pick;  // none: the dialog is cancelled
        std::string result;
        std::vector<std::string> argv;  // empty: no dialog at all
    };
    const Case cases[] = {
        {"", picked("Cat.PNG", png), "assets/images/Cat.PNG",
         {"--file-selection", "--title=Import Asset", all_filters[0], all_filters[1], all_filters[2]}},
        {"all", picked("png", png), "assets/images/png",
         {"--file-selection", "--title=Import Asset", all_filters[0], all_filters[1], all_filters[2]}},
        {"all", picked("readme.txt", png), nothing,
         {"--file-selection", "--title=Import Asset", all_filters[0], all_filters[1], all_filters[2]}},
        {"sounds", picked("x.bin", wav_file(10)), "assets/sounds/x.bin",
         {"--file-selection", "--title=Import sounds",
          "--file-filter=sounds | *.wav *.WAV *.mp3 *.MP3 *.ogg *.OGG"}},
        {"audio", std::nullopt, nothing,
         {"--file-selection", "--title=Import sounds",
          "--file-filter=sounds | *.wav *.WAV *.mp3 *.MP3 *.ogg *.OGG"}},
        {"font", picked("nope.ttf", png), nothing,
         {"--file-selection", "--title=Import fonts",
          "--file-filter=fonts | *.ttf *.TTF *.otf *.OTF"}},
        {"image", picked("dot.png", png), "assets/images/dot.png",
         {"--file-selection", "--title=Import images",
          "--file-filter=images | *.png *.PNG *.jxl *.JXL *.jpg *.JPG *.jpeg *.JPEG *.bmp *.BMP *.gif *.GIF"}},
        {"Images", picked("dot.png", png), nothing, {}},
        {"video", picked("dot.png", png), nothing, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.category);
        m_zenity.pick({c.pick});
        EXPECT_EQ(import(c.category), c.result);
        const auto calls = m_zenity.calls();
        if (c.argv.empty()) {
            EXPECT_TRUE(calls.empty());
        } else {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0], c.argv);
        }
    }
    const std::string size = agent_tools::asset_size_text(png.size());
    EXPECT_EQ(m_shell.text("assets", "list", m_shell.put("")),
              fmt::format("assets/images/Cat.PNG {0}\nassets/images/dot.png {0}\nassets/images/png {0}\n"
                          "assets/sounds/x.bin 64B",
                          size));
}

TEST_F(AssetFunctionsTest, WithoutADisplayTheImportGivesNothingAndSaysWhy) {
    test::ScopedEnv env;
    env.unset("DISPLAY");
    test::LogCapture log;
    EXPECT_EQ(import(""), nothing);
    EXPECT_EQ(log.count("assets.import: no file dialog: neither DISPLAY nor WAYLAND_DISPLAY is set"), 1u) << log.all();
    EXPECT_TRUE(m_zenity.calls().empty());
}

TEST_F(AssetFunctionsTest, WithNoActiveModTheAssetsGoIntoTheModsFolder) {
    m_shell.host().active_mod_name.clear();
    m_zenity.pick({picked("dot.png", bytes_of(test::fixture_source("textures/gradient.png")))});
    EXPECT_EQ(import("images"), "assets/images/dot.png");
    EXPECT_TRUE(fs::is_regular_file(m_shell.dir() / "mods/assets/images/dot.png"));
}

TEST_F(AssetFunctionsTest, DeleteTakesOnlyFilesBelowAssets) {
    test::write_text(mod() / "assets/images/a.png", "a");
    test::write_text(mod() / "keep.txt", "k");
    test::write_text(mod() / "assets/images/target.png", "t");
    fs::create_symlink(mod() / "assets/images/target.png", mod() / "assets/images/link.png");
    struct Case {
        std::string path;
        int64_t result;
        std::string logged;  // the error line, empty for none
    };
    const Case cases[] = {
        {"assets/images/a.png", 0, ""},
        {"assets/images/a.png", -1, "asset_delete: not a file: assets/images/a.png"},
        {"images/a.png", -1, "asset_delete: path must be under assets/"},
        {"Assets/images/a.png", -1, "asset_delete: path must be under assets/"},
        {"assets", -1, "asset_delete: path must be under assets/"},
        {"assets/../keep.txt", -1, "asset_delete: '..' not allowed in paths: assets/../keep.txt"},
        {"assets/images", -1, "asset_delete: not a file: assets/images"},
        {"assets/images/link.png", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        test::LogCapture log;
        EXPECT_EQ(remove(c.path), c.result);
        const auto errors = log.messages({.level = log::Level::Error, .target = "runtime::wasm_privileged"});
        if (c.logged.empty()) {
            EXPECT_TRUE(errors.empty()) << log.all();
        } else {
            EXPECT_EQ(errors, std::vector<std::string>{c.logged});
        }
    }
    EXPECT_FALSE(fs::exists(mod() / "assets/images/a.png"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(mod() / "assets/images/link.png")));
    EXPECT_EQ(test::read_text(mod() / "assets/images/target.png"), "t");
    EXPECT_EQ(test::read_text(mod() / "keep.txt"), "k");

    // A range past the memory: -1 at once unless it is empty, which reads as the empty path.
    test::LogCapture log;
    EXPECT_EQ(m_shell.word("assets", "delete", {65536, 4}), -1);
    EXPECT_EQ(m_shell.word("assets", "delete", {-1, 4}), -1);
    EXPECT_TRUE(log.all().empty()) << log.all();
    EXPECT_EQ(m_shell.word("assets", "delete", {70000, 0}), -1);
    EXPECT_EQ(log.count("asset_delete: path must be under assets/"), 1u);
}

TEST(AssetFunctions, WithoutAMemoryNothingHappens) {
    PrivilegedShell shell(ShellMemory::None);
    EXPECT_EQ(shell.word("assets", "import", {0, 0}), 0);
    EXPECT_EQ(shell.word("assets", "list", {0, 0}), 0);
    EXPECT_EQ(shell.word("assets", "delete", {0, 0}), -1);
}

}  // namespace
}  // namespace quorvane::privileged
