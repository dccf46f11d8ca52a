// The update footer of the games menu as a user sees it: a copied executable (a folder down, so
// its copy can stage beside it) run headless against the fake update server, screenshots read
// back at the button: Download, the progress bar while a slow package arrives, Apply once it is
// staged, and the button moved by the safe area.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "core/subprocess.h"
#include "desktop/exe_folder.h"
#include "host/image_decode.h"
#include "test_support.h"
#include "update/fake_update_server.h"
#include "update/update_packages.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Ints and not bytes, so that a failing corner check prints its channels as numbers and not as
// characters.
struct Rgb {
    int r = 0, g = 0, b = 0;
};
// Blue has to lead red by more than 60 and green by more than 30, so a white label pixel, with its
// channels about equal, never counts as blue.
bool is_blue(Rgb c) { return c.b > c.r + 60 && c.b > c.g + 30; }
bool is_white(Rgb c) { return c.r > 200 && c.g > 200 && c.b > 200; }

// A decoded screenshot, read as rows of four bytes a pixel with the alpha left out. `at` checks no
// bounds, so callers keep x and y inside the image. At 1280 wide, (1072, 748) starts at byte (748
// × 1280 + 1072) × 4 = 3834048.
struct Shot {
    host::DecodedImage image;
    Rgb at(uint32_t x, uint32_t y) const {
        const size_t i = (size_t(y) * image.width + x) * 4;
        return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]};
    }
    // The white label's columns inside the area at (x, y), 190 × 30.
    std::optional<std::pair<uint32_t, uint32_t>> label_columns(uint32_t x, uint32_t y) const {
        // Stays empty when the area has no white pixel; otherwise both columns are inclusive.
        std::optional<std::pair<uint32_t, uint32_t>> span;
        for (uint32_t px = x; px < x + 190; ++px)
            for (uint32_t py = y; py < y + 30; ++py)
                if (is_white(at(px, py))) {
                    if (!span) span = {px, px};
                    span->first = std::min(span->first, px);
                    span->second = std::max(span->second, px);
                }
        return span;
    }
};

// Each test gets its own app folder, home, cache and server folder. `start` launches the copy,
// `say` exchanges one command for one reply line, and the two `ticks_until_` helpers advance
// frames until the notice file or the screen shows what is wanted.
class UpdatePanelRun : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_app);
        fs::create_directories(home());
        fs::copy_file(test::build_dir() / "quorvane", m_app / "quorvane");
        fs::copy_file(test::build_dir() / "libwebgpu_wrapper.so", m_app / "libwebgpu_wrapper.so");
        fs::copy_file(test::fixture("desktop/headless_shell.wasm"), m_app / "quorvane.wasm");
        // Version code 1 lies below the manifest's 120, so the server has something newer to
        // offer.
        test::write_text(m_app / "quorvane.toml", "app_id = \"quorvane\"\nversion_name = \"1.0.0\"\nversion_code = 1\n");
        // Over 512 KiB, so half of it moves the progress at least once.
        m_package = test::zip_of({{"Quorvane/quorvane", test::bytes_of("#!/bin/sh\n"), 0100755},
                                  {"Quorvane/data.bin", test::noise(1'500'000), 0100644}});
        // The hash and the size in the manifest are taken from these same bytes; change the
        // package only before both are written.
        test::write_bytes(m_server.folder() / "slow-pkg.zip", m_package);
        test::write_text(m_server.folder() / "manifest.json",
                         "{\"version_name\": \"1.2.0\", \"version_code\": 120, \"downloads\": [{\"platform\": \"linux\", "
                         "\"url\": \"@BASE@slow-pkg.zip\", \"sha256\": \"" + test::sha256_hex(m_package) +
                             "\", \"bytes\": " + std::to_string(m_package.size()) + "}]}\n");
    }
    fs::path home() const { return m_root.path() / "home"; }
    fs::path notice_file() const { return m_app / "data" / "quorvane" / "quorvane.update"; }
    // A missing file reads as "(none)", which begins with no prefix the test waits for, so polling
    // goes on until the file appears.
    std::string notice() const { return fs::exists(notice_file()) ? test::read_text(notice_file()) : "(none)"; }

    void start() {
        core::Command c = test::exe_command(m_app / "quorvane", m_app, home(), {"--headless", "--no-autoload"});
        // Settings inherited from the caller could switch the update check off or move the data
        // away from where `notice_file` looks.
        for (const char* name : {"QUORVANE_NO_UPDATE_CHECK", "TOVANDRY_VUVUD_NO_UPDATE_CHECK", "APPDATA",
                                 "QUORVANE_STANDALONE_DATA_DIR"})
            c.remove_env(name);
        // The server holds the package's second half back until the test lets it go.
        c.set_env("QUORVANE_UPDATE_HOST", m_server.origin());
        // The fake server's certificate comes from its own authority, which the child has to be
        // told about.
        c.set_env("SSL_CERT_FILE", m_server.ca().string());
        c.set_env("XDG_CACHE_HOME", (m_root.path() / "cache").string());
        m_run.emplace(TRY_OR_FAIL(core::Subprocess::start(c)));
    }
    // Sends one command and reads one line. A read error and the end of the output both give "(no
    // reply)", so a comparison fails with readable text. Send commands through here: a reply left
    // unread would be taken for the answer to the next one.
    std::string say(const std::string& line) {
        EXPECT_OK(m_run->write_stdin(line + "\n", 10s));
        auto reply = m_run->read_line(60s);
        return reply.ok() && *reply ? **reply : std::string("(no reply)");
    }
    Shot shot() {
        // The counter gives each shot a new file name, so an older picture is never read back.
        const std::string name = "shot" + std::to_string(++m_shots) + ".png";
        EXPECT_EQ(say("screenshot " + name).rfind("[ok] screenshot saved to " + name, 0), 0u);
        return Shot{TRY_OR_FAIL(host::decode_image_rgba(test::read_bytes(m_app / name)))};
    }
    // The notice is read after each batch of 30 frames. An unexpected reply ends the wait at once;
    // only running out of time adds a failure here, so callers still have to assert the result.
    bool ticks_until_notice(std::string_view prefix) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            if (say("tick 30") != "[ok] tick 30 frames") return false;
            if (notice().rfind(prefix, 0) == 0) return true;
        }
        ADD_FAILURE() << "the notice never began " << prefix << "; it is " << notice();
        return false;
    }
    // A shot whose pixels pass `wanted`, ticking between shots (bounded).
    template <typename Wanted>
    std::optional<Shot> ticks_until_shot(std::string_view what, Wanted wanted) {
        // The first shot comes before any tick; 60 rounds of 10 frames are the limit.
        for (int attempt = 0; attempt < 60; ++attempt) {
            Shot s = shot();
            if (wanted(s)) return s;
            EXPECT_EQ(say("tick 10"), "[ok] tick 10 frames");
        }
        ADD_FAILURE() << "no screenshot showed " << what;
        return std::nullopt;
    }
    void expect_button_at(const Shot& s, uint32_t x, uint32_t y) {
        // Samples one pixel in from each corner of the 190 × 30 button, whose last column is x +
        // 189 and last row y + 29. The white label in the middle doesn't reach these points.
        for (auto [px, py] : {std::pair{x + 1, y + 1}, {x + 188, y + 1}, {x + 1, y + 28}, {x + 188, y + 28}}) {
            SCOPED_TRACE(std::to_string(px) + "," + std::to_string(py));
            const Rgb c = s.at(px, py);
            EXPECT_TRUE(is_blue(c)) << c.r << " " << c.g << " " << c.b;
        }
    }

    // The order of these members matters: `m_app` is built from `m_root` and `m_server` from
    // `m_server_dir`. Destruction runs backwards, so the child process goes before the server and
    // the folders it uses.
    test::TempDir m_root;
    fs::path m_app = m_root.path() / "app";
    test::TempDir m_server_dir;
    test::FakeUpdateServer m_server{m_server_dir.path()};
    std::vector<uint8_t> m_package;
    std::optional<core::Subprocess> m_run;
    int m_shots = 0;
};

TEST_F(UpdatePanelRun, TheButtonTheBarAndTheSafeArea) {
    start();
    ASSERT_EQ(say("tick 1"), "[ok] tick 1 frames");
    ASSERT_TRUE(ticks_until_notice("available|1.2.0|")) << m_run->stderr_text();
    // 1280 × 800: the area at x = 1280 − 18 − 190, y = 800 − 52.
    const uint32_t x = 1072, y = 748;
    const Shot offered = shot();
    expect_button_at(offered, x, y);
    const auto download = offered.label_columns(x, y);
    ASSERT_TRUE(download) << "a white label on the button";
    // The columns are inclusive, hence the + 1: a label over 1130 to 1203 has its centre at (1130
    // + 1203 + 1) / 2 = 1167, which is x + 95, the middle of the button.
    EXPECT_NEAR((double(download->first) + double(download->second) + 1) / 2, x + 95.0, 1.0);

    // The button's centre: 1072 + 95 and 748 + 15.
    ASSERT_EQ(say("click 1167 763"), "[ok] click 1167.0 763.0");
    // The server has to have begun sending before a partly filled bar can be expected.
    ASSERT_TRUE(m_server.wait_for_line("slow: sent "));
    // Part of the bar filled: blue at its left end, the dark back at its right.
    const auto partly = ticks_until_shot("a partly filled bar", [&](const Shot& s) {
        return is_blue(s.at(x + 2, y + 2)) && !is_blue(s.at(x + 187, y + 2));
    });
    ASSERT_TRUE(partly);

    // The file's presence is the signal, so it can be empty; until it exists the download can't
    // finish and the bar stays partly filled.
    test::write_text(m_server.folder() / "slow-pkg.zip.go", "");
    ASSERT_TRUE(ticks_until_notice("staged|1.2.0|")) << m_run->stderr_text();
    ASSERT_EQ(say("tick 2"), "[ok] tick 2 frames");
    const Shot staged = shot();
    expect_button_at(staged, x, y);
    const auto apply = staged.label_columns(x, y);
    ASSERT_TRUE(apply);
    // The text itself isn't read; a narrower white span is the sign that the label changed.
    EXPECT_LT(apply->second - apply->first, download->second - download->first) << "\"Apply\" is the narrower label";

    ASSERT_EQ(say("safe-area 0 40 20 30").rfind("[ok]", 0), 0u);
    ASSERT_EQ(say("tick 2"), "[ok] tick 2 frames");
    const Shot moved = shot();
    // The button's right edge goes from 1262 to 1240, 40 short of the 1280 screen, and its bottom
    // edge from 778 to 758, 20 higher.
    expect_button_at(moved, x - 22, y - 20);
    // The old corner (1260, 776) lies outside the moved button, which ends at column 1239 and row
    // 757.
    EXPECT_FALSE(is_blue(moved.at(x + 188, y + 28))) << "the old place is left";

    EXPECT_EQ(say("q"), "[ok] bye");
    auto status = m_run->wait(30s);
    ASSERT_OK(status);
    EXPECT_EQ(status->code, 0) << m_run->stderr_text();
}

}  // namespace
}  // namespace quorvane
