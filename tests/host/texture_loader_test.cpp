/*
 * Exercises the texture loading path: worker threads read and decode image files, and finished
 * pixels wait until the caller takes them under a per-frame budget. The first tests cover the pure
 * parts, namely parsing the budget from the environment, counting how many results fit, and
 * choosing a worker count. The pool tests then submit jobs, wait for idle or for a number of
 * results, and take them. Two limits meet there: the upload budget decides how much one take
 * returns, while the decoded-byte budget holds workers back until earlier results are taken.
 */
#include "host/texture_loader.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "host/image_decode.h"

#include "core/log.h"
#include "support/jpeg_maker.h"
#include "support/test_support.h"

namespace quorvane::host {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ParseBudgetValue, AcceptsOnlyPlainUnsignedDecimals) {
    struct Case {
        std::string_view text;
        std::optional<uint64_t> value;
    };
    // One leading plus is accepted, but spaces, a minus, an exponent or a lone sign reject the
    // whole text. The last two rows sit on either side of the 64-bit limit: 2^64 - 1 parses, and
    // 2^64 is refused instead of wrapping to 0.
    const Case cases[] = {{"4194304", 4194304},
                          {"+4194304", 4194304},
                          {" 4194304", std::nullopt},
                          {"4194304 ", std::nullopt},
                          {"-5", std::nullopt},
                          {"1e6", std::nullopt},
                          {"0", 0},
                          {"+", std::nullopt},
                          {"", std::nullopt},
                          {"++1", std::nullopt},
                          {"18446744073709551615", 18446744073709551615ull},
                          {"18446744073709551616", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_budget_value(c.text), c.value);
    }
}

TEST(ReadTextureUploadBudget, FallsBackToTheDefaultsOnUnsetZeroOrMalformed) {
    struct Case {
        const char* bytes;   // nullptr: unset
        const char* swaps;
        uint64_t bytes_per_frame, swaps_per_frame;
    };
    const uint64_t unlimited = TextureUploadBudget::unlimited, fallback = TextureUploadBudget::default_bytes_per_frame;
    // Zero parses as a number but counts as no setting here: bytes fall back to the default and
    // swaps to unlimited. Malformed and overflowing text does the same.
    const Case cases[] = {{nullptr, nullptr, fallback, unlimited}, {"4194304", "1", 4194304, 1},
                          {"0", "0", fallback, unlimited},          {"-5", "x", fallback, unlimited},
                          {"+1000", "+3", 1000, 3},                 {"18446744073709551616", " 2", fallback, unlimited}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.bytes ? c.bytes : "unset", c.swaps ? c.swaps : "unset"));
        // The environment outlives a row, so a null entry has to remove the variable or an earlier
        // value would show through.
        if (c.bytes) setenv("QUORVANE_TEX_BYTES_PER_FRAME", c.bytes, 1); else unsetenv("QUORVANE_TEX_BYTES_PER_FRAME");
        if (c.swaps) setenv("QUORVANE_TEX_SWAPS_PER_FRAME", c.swaps, 1); else unsetenv("QUORVANE_TEX_SWAPS_PER_FRAME");
        TextureUploadBudget budget = read_texture_upload_budget();
        EXPECT_EQ(budget.bytes_per_frame, c.bytes_per_frame);
        EXPECT_EQ(budget.swaps_per_frame, c.swaps_per_frame);
    }
    unsetenv("QUORVANE_TEX_BYTES_PER_FRAME");
    unsetenv("QUORVANE_TEX_SWAPS_PER_FRAME");
}

TEST(TextureUploadBudget, ProcessWideValueIsReadOnce) {
    // The first call must come before setenv, or 77 itself could become the cached value. The same
    // address and a value other than 77 show that the variable is not read again.
    const TextureUploadBudget& first = texture_upload_budget();
    setenv("QUORVANE_TEX_BYTES_PER_FRAME", "77", 1);
    EXPECT_EQ(&texture_upload_budget(), &first);
    EXPECT_NE(texture_upload_budget().bytes_per_frame, 77u);
    unsetenv("QUORVANE_TEX_BYTES_PER_FRAME");
}

std::vector<TextureResult> results_of(std::initializer_list<size_t> sizes) {
    std::vector<TextureResult> out;
    uint32_t handle = 257;
    // The handle is advanced before use, so the first result gets 513 and the next 769. Width and
    // height stay 1 whatever the size, so a count based on dimensions instead of the pixel
    // vector's length would fail the cases below.
    for (size_t size : sizes) out.push_back({handle += 256, 1, 1, std::vector<uint8_t>(size)});
    return out;
}

TEST(BudgetedResultCount, TakesTheFirstAlwaysThenWhatFits) {
    const uint64_t mib = 1 << 20;
    struct Case {
        const char* name;
        std::vector<TextureResult> queue;
        TextureUploadBudget budget;
        size_t taken;
    };
    // Results are taken from the front until the next one would break a limit. With 10 then 4000
    // under 1000, the sum 4010 is too much and one is taken; with 4000 first, it goes alone even
    // though it exceeds the budget, since otherwise it would block the queue forever. An empty
    // budget means the defaults, which hold two 1 MiB results but not three.
    const Case cases[] = {
        {"empty", {}, {}, 0},
        {"4000 then 10 under 1000", results_of({4000, 10}), {1000, TextureUploadBudget::unlimited}, 1},
        {"10 then 4000 under 1000", results_of({10, 4000}), {1000, TextureUploadBudget::unlimited}, 1},
        {"two 1 MiB fill the default", results_of({mib, mib, mib, mib}), {}, 2},
        {"16 MiB goes alone", results_of({16 * mib, 10}), {}, 1},
        {"count limit", results_of({1, 1, 1}), {1000, 1}, 1},
        {"count limit 2", results_of({1, 1, 1}), {1000, 2}, 2},
        {"saturating sum", results_of({1, 1}), {TextureUploadBudget::unlimited, TextureUploadBudget::unlimited}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(budgeted_result_count(c.queue, c.budget), c.taken);
    }
}

TEST(TextureLoaderCount, IsOneFewerThanProcessorsWithinTwoToFour) {
    // The count is processors minus one, clamped to 2 through 4: 4 gives 3, and 16 gives 15, cut
    // to 4. For 0 the answer must be 2; an unsigned 0 - 1 would wrap and clamp to 4.
    const std::pair<unsigned, unsigned> cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 3}, {5, 4}, {16, 4}};
    for (auto [processors, workers] : cases) {
        SCOPED_TRACE(processors);
        EXPECT_EQ(texture_loader_count(processors), workers);
    }
}

class LoaderPoolTest : public ::testing::Test {
protected:
    TextureJob job_for(std::string_view fixture, uint32_t handle) {
        // The job holds the path to read, the name used in log messages and the handle its result
        // will carry.
        return {test::fixture_source(std::string("textures/") + std::string(fixture)), std::string(fixture), handle};
    }
    test::TempDir m_dir;
};

TEST_F(LoaderPoolTest, DecodesJobsAndTakesResultsUnderTheBudget) {
    // A single worker makes the results arrive in the order of submission, which the handle checks
    // below rely on.
    auto pool = TextureLoaderPool::start(1);
    ASSERT_EQ(pool->worker_count(), 1u);
    ASSERT_OK(pool->submit(job_for("rgba8.png", 257)));        // 16 bytes
    ASSERT_OK(pool->submit(job_for("gradient.png", 513)));     // 64 bytes
    ASSERT_OK(pool->submit(job_for("progressive.jpg", 769)));  // 1024 bytes
    ASSERT_TRUE(pool->wait_idle(10s));
    // Pending counts unfinished jobs only; decoded results that nobody has taken are counted
    // separately.
    EXPECT_EQ(pool->pending(), 0u);
    EXPECT_EQ(pool->results_waiting(), 3u);
    // 16 + 64 = 80 bytes fit in 100, and adding 1024 would not, so two come back. The next call
    // returns the 1024-byte image alone, over budget, because the first result is always taken.
    auto first = pool->take_results({100, TextureUploadBudget::unlimited});
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].handle, 257u);
    EXPECT_EQ(first[0].width, 2u);
    EXPECT_EQ(first[1].handle, 513u);
    auto second = pool->take_results({100, TextureUploadBudget::unlimited});
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].pixels.size(), 16u * 16 * 4);
    EXPECT_EQ(pool->results_waiting(), 0u);
}

TEST_F(LoaderPoolTest, FailedReadsAndDecodesAreLoggedAndUncounted) {
    test::LogCapture capture;
    std::ofstream(m_dir.path() / "bad.png", std::ios::binary).write("\xff\x0a", 2);
    auto pool = TextureLoaderPool::start(2);
    // The path and the logged name differ on purpose: the messages checked below must show the
    // second one.
    ASSERT_OK(pool->submit({m_dir.path() / "missing.png", "assets/missing.png", 257}));
    ASSERT_OK(pool->submit({m_dir.path() / "bad.png", "assets/bad.png", 513}));
    fs::create_directory(m_dir.path() / "folder.png");
    // Opening a FIFO for reading normally blocks until a writer appears, so a worker that simply
    // opened it would hang and wait_idle would time out. It has to be turned down as not a regular
    // file.
    ASSERT_EQ(mkfifo((m_dir.path() / "pipe.png").c_str(), 0600), 0);
    ASSERT_OK(pool->submit({m_dir.path() / "folder.png", "assets/folder.png", 769}));
    ASSERT_OK(pool->submit({m_dir.path() / "pipe.png", "assets/pipe.png", 1025}));
    // A failed job still counts as finished, or the pool would never become idle; it just leaves
    // no result.
    ASSERT_TRUE(pool->wait_idle(10s));
    EXPECT_EQ(pool->results_waiting(), 0u);
    EXPECT_GT(capture.count("texture_load_file: assets/missing.png: No such file or directory"), 0u);
    EXPECT_GT(capture.count("texture_load_file: image decode failed: assets/bad.png"), 0u);
    EXPECT_GT(capture.count("texture_load_file: assets/folder.png: not a regular file"), 0u);
    EXPECT_GT(capture.count("texture_load_file: assets/pipe.png: not a regular file"), 0u);
}

TEST_F(LoaderPoolTest, SubmitFailsWithoutWorkersAndRestoresTheCount) {
    auto pool = TextureLoaderPool::start(0);
    auto sent = pool->submit(job_for("rgba8.png", 257));
    ASSERT_FALSE(sent.ok());
    // A failed submit must take back its pending count, or a later wait for idle would wait on a
    // job that no worker holds.
    EXPECT_EQ(pool->pending(), 0u);
}

void write_file(const fs::path& file, const std::vector<uint8_t>& bytes) {
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // job can read it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// 35 bytes declaring a 16384 x 16384 screen around one 1 x 1 frame.
std::vector<uint8_t> gif_screen_bomb() {
    return {'G', 'I', 'F', '8', '9', 'a', 0x00, 0x40, 0x00, 0x40, 0x80, 0, 0, 0, 0, 0, 255, 255, 255, 0x2c, 0, 0,
            0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0, 0x3b};
}

// A flat grey JPEG: a few hundred kilobytes that decode to width x height x 4 bytes.
std::vector<uint8_t> flat_jpeg(uint32_t width, uint32_t height) {
    return test::grey_jpeg(width, height, 0, [](uint32_t, uint32_t) { return uint8_t(128); });
}

// At four bytes a pixel, a 16384 x 16384 screen is 1 GiB, and four workers could ask for that at
// the same time. The declared size must therefore be refused before the canvas is allocated, which
// the peak memory check confirms.
TEST_F(LoaderPoolTest, TwelveGifBombsFailWithTheLimitAndAllocateNothing) {
    test::LogCapture capture;
    // The peak is reset before the pool starts so that memory used by earlier tests does not
    // count.
    ASSERT_TRUE(test::reset_peak_resident());
    auto pool = TextureLoaderPool::start(4);
    for (uint32_t i = 0; i < 12; ++i) {
        const fs::path file = m_dir.path() / fmt::format("bomb{}.gif", i);
        write_file(file, gif_screen_bomb());
        ASSERT_OK(pool->submit({file, file.filename().string(), 257 + 256 * i}));
    }
    ASSERT_TRUE(pool->wait_idle(30s));
    EXPECT_EQ(pool->results_waiting(), 0u);
    EXPECT_EQ(capture.count("texture_load_file: image decode failed: bomb"), 12u);
    // If the peak cannot be read, the fallback is the largest value, so the check fails instead of
    // passing unmeasured.
    EXPECT_LT(test::peak_resident_bytes().value_or(UINT64_MAX), 512ull << 20);
}

TEST_F(LoaderPoolTest, HoldsDecodedBytesWithinTheBudget) {
    // Each decodes to 96 MiB: two fit the budget, a third must wait for one to be taken.
    constexpr uint32_t width = 8192, height = 3072;
    const fs::path file = m_dir.path() / "big.jpg";
    write_file(file, flat_jpeg(width, height));
    auto pool = TextureLoaderPool::start(3);
    for (uint32_t i = 0; i < 3; ++i) ASSERT_OK(pool->submit({file, "big.jpg", 257 + 256 * i}));
    // Polls for up to 3000 x 10 ms, about 30 seconds, and returns the real count, so a timeout
    // shows up in the caller's assertion.
    auto waiting = [&](size_t n) {
        for (int i = 0; i < 3000 && pool->results_waiting() < n; ++i) std::this_thread::sleep_for(10ms);
        return pool->results_waiting();
    };
    ASSERT_EQ(waiting(2), 2u);
    // The third job is stuck behind the budget, not decoding, however long it is given.
    EXPECT_FALSE(pool->wait_idle(200ms));
    EXPECT_EQ(pool->results_waiting(), 2u);
    // Results that are decoded but not yet taken still hold their bytes: 2 x 8192 x 3072 x 4 is
    // 192 MiB.
    EXPECT_EQ(pool->decoded_bytes_in_flight(), 2ull * width * height * 4);
    // A budget of one byte hands over exactly one result, as the first is always taken. That
    // releases 96 MiB and lets the third job decode, so this must come before the wait for idle.
    auto first = pool->take_results({1, TextureUploadBudget::unlimited});
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(pool->wait_idle(30s));
    EXPECT_EQ(pool->results_waiting(), 2u);
    EXPECT_LE(pool->decoded_bytes_in_flight(), max_decoded_bytes_in_flight);
    EXPECT_EQ(pool->take_results({TextureUploadBudget::unlimited, TextureUploadBudget::unlimited}).size(), 2u);
    EXPECT_EQ(pool->decoded_bytes_in_flight(), 0u);
}

// The threads of this process whose name starts with `prefix` (Linux keeps 15 bytes of a name).
size_t threads_named(std::string_view prefix) {
    size_t count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name;
        // A thread that ends during the walk leaves its file unreadable; the name then stays empty
        // and is not counted.
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name.starts_with(prefix)) ++count;
    }
    return count;
}

TEST_F(LoaderPoolTest, ShutsDownWithJobsStillQueued) {
    // Two 96 MiB results fill the decoded budget; the next two big jobs wait on it in the
    // workers, and the small ones stay queued behind them.
    constexpr uint32_t width = 8192, height = 3072;
    const fs::path big = m_dir.path() / "big.jpg";
    write_file(big, flat_jpeg(width, height));
    // This budget is shared by the process, so the test compares with the amount held beforehand
    // instead of with zero.
    const uint64_t held_before = core::texture_budget().held();
    test::LogCapture capture;
    auto pool = TextureLoaderPool::start(2);
    // Each worker names itself once it runs.
    ASSERT_TRUE(test::wait_until([] { return threads_named("quorvane-textur") == 2; }, "two named workers"));
    for (uint32_t i = 0; i < 4; ++i) ASSERT_OK(pool->submit({big, "big.jpg", 257 + 256 * i}));
    for (uint32_t i = 4; i < 200; ++i) ASSERT_OK(pool->submit(job_for("baseline.jpg", 257 + 256 * i)));
    // Both results must be in before the pool is destroyed, so that the budget is full and the
    // remaining big jobs cannot decode.
    ASSERT_TRUE(test::wait_until([&] { return pool->results_waiting() == 2; }, "the first two results"));

    // Destruction has to wake workers that wait for budget, since no one will take the results
    // that would free it; otherwise this line would never return.
    pool.reset();
    // The two that ran are the only decodes; the two waiting gave up and the queued ones were
    // dropped unrun. Their bytes went back with the pool, and no worker is left.
    EXPECT_EQ(capture.matching("texture_load_file(native): decoded").size(), 2u);
    // Jobs are picked up in order, so the two decodes belong to the first two handles, 257 and 257
    // + 256 = 513. A job given up at shutdown must not be logged as a decode failure.
    EXPECT_EQ(capture.count("decoded big.jpg (8192x3072) -> handle 257"), 1u);
    EXPECT_EQ(capture.count("decoded big.jpg (8192x3072) -> handle 513"), 1u);
    EXPECT_EQ(capture.count("image decode failed"), 0u);
    EXPECT_EQ(core::texture_budget().held(), held_before);
    EXPECT_EQ(threads_named("quorvane-textur"), 0u);
}

}  // namespace
}  // namespace quorvane::host
