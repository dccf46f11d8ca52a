#include "host/texture_loader.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core/log.h"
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
    const Case cases[] = {{nullptr, nullptr, fallback, unlimited}, {"4194304", "1", 4194304, 1},
                          {"0", "0", fallback, unlimited},          {"-5", "x", fallback, unlimited},
                          {"+1000", "+3", 1000, 3},                 {"18446744073709551616", " 2", fallback, unlimited}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.bytes ? c.bytes : "unset", c.swaps ? c.swaps : "unset"));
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
    const TextureUploadBudget& first = texture_upload_budget();
    setenv("QUORVANE_TEX_BYTES_PER_FRAME", "77", 1);
    EXPECT_EQ(&texture_upload_budget(), &first);
    EXPECT_NE(texture_upload_budget().bytes_per_frame, 77u);
    unsetenv("QUORVANE_TEX_BYTES_PER_FRAME");
}

std::vector<TextureResult> results_of(std::initializer_list<size_t> sizes) {
    std::vector<TextureResult> out;
    uint32_t handle = 257;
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
    const std::pair<unsigned, unsigned> cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 3}, {5, 4}, {16, 4}};
    for (auto [processors, workers] : cases) {
        SCOPED_TRACE(processors);
        EXPECT_EQ(texture_loader_count(processors), workers);
    }
}

class LoaderPoolTest : public ::testing::Test {
protected:
    TextureJob job_for(std::string_view fixture, uint32_t handle) {
        return {test::fixture_source(std::string("textures/") + std::string(fixture)), std::string(fixture), handle};
    }
    test::TempDir m_dir;
};

TEST_F(LoaderPoolTest, DecodesJobsAndTakesResultsUnderTheBudget) {
    auto pool = TextureLoaderPool::start(1);
    ASSERT_EQ(pool->worker_count(), 1u);
    ASSERT_OK(pool->submit(job_for("rgba8.png", 257)));        // 16 bytes
    ASSERT_OK(pool->submit(job_for("gradient.png", 513)));     // 64 bytes
    ASSERT_OK(pool->submit(job_for("progressive.jpg", 769)));  // 1024 bytes
    ASSERT_TRUE(pool->wait_idle(10s));
    EXPECT_EQ(pool->pending(), 0u);
    EXPECT_EQ(pool->results_waiting(), 3u);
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
    ASSERT_OK(pool->submit({m_dir.path() / "missing.png", "assets/missing.png", 257}));
    ASSERT_OK(pool->submit({m_dir.path() / "bad.png", "assets/bad.png", 513}));
    fs::create_directory(m_dir.path() / "folder.png");
    ASSERT_EQ(mkfifo((m_dir.path() / "pipe.png").c_str(), 0600), 0);
    ASSERT_OK(pool->submit({m_dir.path() / "folder.png", "assets/folder.png", 769}));
    ASSERT_OK(pool->submit({m_dir.path() / "pipe.png", "assets/pipe.png", 1025}));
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
    EXPECT_EQ(pool->pending(), 0u);
}

TEST_F(LoaderPoolTest, ShutsDownWithJobsStillQueued) {
    auto pool = TextureLoaderPool::start(2);
    for (uint32_t i = 0; i < 200; ++i) ASSERT_OK(pool->submit(job_for("baseline.jpg", 257 + 256 * i)));
    pool.reset();   // joins: the workers finish their current jobs and stop
    SUCCEED();
}

}  // namespace
}  // namespace quorvane::host
