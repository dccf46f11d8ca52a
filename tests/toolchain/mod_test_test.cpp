/*
 * Runs compiled wasm fixtures through run_mod_test and checks frames run, logged values, draw
 * records and error text. Failure shows at two levels: bytes that do not compile fail the returned
 * Result, while a mod that starts and then breaks gives a good Result whose error field holds the
 * reason. The tests therefore unwrap the Result first and look at error second. Later tests cover
 * the time limit, a run nested in another store's host call, and the bounds of the draw encoder.
 */
#include "toolchain/mod_test.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/thread.h"
#include "support/test_support.h"
#include "wasm/engine.h"
#include "wasm/instance.h"
#include "wasm/linker.h"
#include "wasm/store.h"

namespace quorvane::toolchain {
namespace {

std::vector<uint8_t> fixture(std::string_view name) {
    return test::read_bytes(test::fixture(fmt::format("toolchain/{}.wasm", name)));
}

// Joins copies of block end to end; {7} taken 5 times gives the log of a mod that logs 7 once in
// each of 5 frames. Zero times gives an empty list.
std::vector<int32_t> repeated(std::vector<int32_t> block, size_t times) {
    std::vector<int32_t> out;
    for (size_t i = 0; i < times; ++i) out.insert(out.end(), block.begin(), block.end());
    return out;
}

TEST(RunModTest, RunsFramesAsEachCaseSays) {
    struct Case {
        std::string_view what;
        std::string_view module;
        uint32_t frames;
        std::string_view keys;
        std::string_view error_prefix;  // empty: the run finishes
        uint32_t frames_run;
        // Unset skips the log check, whereas an empty vector demands that nothing was logged.
        std::optional<std::vector<int32_t>> logged;
        // Both counts are what is left after the run, not totals over it: 600 frames of mod_frames
        // still give 1 and 1.
        size_t legacy;
        size_t ops;
    };
    // The start function and mod_init log 1 and 2, then each frame logs 3, so a run capped at 600
    // frames logs 602 values.
    std::vector<int32_t> six_hundred = {1, 2};
    for (int i = 0; i < 600; ++i) six_hundred.push_back(3);
    // In the key cases each frame logs three values and takes at most one character. With "ab"
    // over 5 frames, frame 0 logs 1, 0, 'a', frame 1 logs 2, 0, 'b', and the remaining three
    // repeat that triple because no keys are left. Frames count from 0, so a trap at frame 7
    // leaves 7 finished frames, 0 to 6. A count of -1 arrives as the largest uint32_t and meets
    // the same cap as 100,000.
    const Case cases[] = {
        {"0 frames run the start function and mod_init only", "mod_frames", 0, "", "", 0, std::vector{1, 2}, 0, 1},
        {"100,000 frames run 600", "mod_frames", 100'000, "", "", 600, six_hundred, 1, 1},
        {"a negative count runs 600", "mod_frames", std::numeric_limits<uint32_t>::max(), "", "", 600, six_hundred, 1, 1},
        {"keys ab over 5 frames", "mod_keys_plain", 5, "ab", "", 5,
         std::vector<int32_t>{1, 0, 'a', 2, 0, 'b', 2, 0, 'b', 2, 0, 'b', 2, 0, 'b'}, 0, 0},
        {"only the first 4 of 10 characters in 4 frames", "mod_keys_plain", 4, "abcdefghij", "", 4,
         std::vector<int32_t>{1, 0, 'a', 2, 0, 'b', 3, 0, 'c', 4, 0, 'd'}, 0, 0},
        {"a 4-byte character meets 3 free bytes", "mod_keys_nearly_full", 2, "\xF0\x9F\x98\x80" "b", "", 2,
         std::vector<int32_t>{186, 0, 0, 187, 0, 'b'}, 0, 0},
        {"ring indices 200 and 3 are reset", "mod_keys_bad_indices", 1, "a", "", 1, std::vector<int32_t>{1, 0, 'a'}, 0, 0},
        {"only mod_update", "mod_update_only", 5, "", "", 5, repeated({7}, 5), 0, 0},
        {"only mod_init", "mod_init_only", 5, "", "", 5, std::vector{5}, 0, 0},
        {"mod_update with a parameter and no mod_init", "mod_update_takes_param", 5, "",
         "mod has no mod_init or mod_update", 0, std::vector<int32_t>{}, 0, 0},
        {"a trap at frame 7 of 10", "mod_traps_at_frame_7", 10, "", "mod_update at frame 7: ", 7,
         std::vector{0, 1, 2, 3, 4, 5, 6}, 0, 7},
        {"600 rectangles give 512 records", "mod_draws_600_rects", 1, "", "", 1, std::vector<int32_t>{}, 512, 0},
        {"importing url_param", "mod_imports_url_param", 5, "", "instantiate failed: ", 0, std::vector<int32_t>{}, 0,
         0},
        {"a memory import of 272 pages", "mod_big_memory", 2, "", "", 2, std::vector{0, 0}, 0, 0},
        {"a mod with a memory of its own", "mod_own_memory", 1, "a", "", 1, std::vector{1}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = TRY_OR_FAIL(run_mod_test(fixture(c.module), c.frames, c.keys));
        if (c.error_prefix.empty()) {
            // The streamed value is evaluated only when the check fails, so an empty error is not
            // dereferenced here.
            EXPECT_FALSE(r.error) << *r.error;
        } else {
            // Must be an ASSERT, since the lines below dereference the error.
            ASSERT_TRUE(r.error);
            EXPECT_TRUE(r.error->starts_with(c.error_prefix)) << *r.error;
            // A prefix ending in ": " introduces a reason whose wording is left open, but some
            // text has to follow it.
            if (c.error_prefix.ends_with(": ")) {
                EXPECT_GT(r.error->size(), c.error_prefix.size());
            }
        }
        EXPECT_EQ(r.frames_run, c.frames_run);
        if (c.logged) {
            EXPECT_EQ(r.log_values, *c.logged);
        }
        EXPECT_EQ(r.legacy_cmds.size(), c.legacy);
        EXPECT_EQ(r.frame_ops.size(), c.ops);
    }
}

// Of 5 frames the last is frame 4, and x is 4. Records kept from earlier frames would push the
// count above 1. The floats are small whole numbers, so exact comparison holds.
TEST(RunModTest, ReadsBackOnlyTheLastFramesRecords) {
    auto r = TRY_OR_FAIL(run_mod_test(fixture("mod_frames"), 5, ""));
    ASSERT_EQ(r.legacy_cmds.size(), 1u);
    const LegacyDrawCmd& cmd = r.legacy_cmds[0];
    EXPECT_EQ(cmd.kind, 1u);
    EXPECT_EQ(cmd.x, 4.0f);
    EXPECT_EQ(cmd.y, 2.0f);
    EXPECT_EQ(cmd.w, 3.0f);
    EXPECT_EQ(cmd.h, 4.0f);
    EXPECT_EQ(cmd.colour, 0xFF0000FFu);
    EXPECT_EQ(cmd.sprite, 0u);
}

// The bytes lack the wasm magic number, so compilation fails before any guest code exists and the
// Result itself carries the error.
TEST(RunModTest, BytesThatAreNoModuleAreASetUpError) {
    const std::vector<uint8_t> junk = {'n', 'o', 't', ' ', 'w', 'a', 's', 'm'};
    auto r = run_mod_test(junk, 5, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to compile mod wasm");
}

// The run sits on the game's frame thread: a start function, mod_init or mod_update that never
// returns must end the run, and the next run must be unaffected.
TEST(RunModTest, EndlessGuestCodeEndsAtTheTimeLimit) {
    struct Case {
        std::string_view module;
        std::string_view error;
        std::vector<int32_t> logged;
    };
    // The error names the stage that was cut off, and the log shows that values written before the
    // loop (4 or 9) survive the stop.
    const Case cases[] = {
        {"mod_start_loops", "instantiate failed: test stopped after 0.3 s", {}},
        {"mod_init_loops", "mod_init: test stopped after 0.3 s", {4}},
        {"mod_update_loops", "mod_update at frame 0: test stopped after 0.3 s", {9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        auto r = TRY_OR_FAIL(run_mod_test(fixture(c.module), 5, "", {.time_limit = std::chrono::milliseconds(300)}));
        ASSERT_TRUE(r.error);
        EXPECT_EQ(*r.error, c.error);
        EXPECT_EQ(r.frames_run, 0u);
        EXPECT_EQ(r.log_values, c.logged);

        // An ordinary mod run straight afterwards must complete its 3 frames, which a stop request
        // left over from the cut-off run would prevent.
        auto next = TRY_OR_FAIL(run_mod_test(fixture("mod_update_only"), 3, ""));
        EXPECT_FALSE(next.error);
        EXPECT_EQ(next.frames_run, 3u);
    }
}

// build.test runs inside a host call of the game's store, on the same thread: a mod recursing
// without end there must end in the nested store's stack-overflow trap, not take the process.
// The game's store may live on the main thread or on a thread of our own, with its smaller stack.
void run_recursing_mod_inside_a_host_call() {
    auto engine = TRY_OR_FAIL(wasm::make_engine(wasm::FuelMetering::Off));
    auto store = TRY_OR_FAIL(wasm::Store::create(engine));
    wasm::Linker linker(engine);
    // Stays empty if the guest never calls run_test, which tells that case apart from a nested run
    // that failed.
    std::optional<Result<TestRunResult>> inner;
    const auto recursing = fixture("mod_update_recurses");
    // The lambda holds references to inner and recursing, so both must outlive every call into the
    // instance.
    ASSERT_OK(linker.func_wrap("env", "run_test", [&](wasm::Caller&) { inner = run_mod_test(recursing, 3, ""); }));
    auto module = TRY_OR_FAIL(wasm::module_from_bytes(engine, fixture("host_runs_test"), "outer"));
    auto instance = TRY_OR_FAIL(linker.instantiate(*store, *module));
    auto go = TRY_OR_FAIL(instance.get_typed_func<void()>("go"));
    // Success here shows that the nested trap stopped at run_mod_test and did not unwind into the
    // outer guest.
    ASSERT_OK(go.call());
    ASSERT_TRUE(inner);
    auto r = TRY_OR_FAIL(std::move(*inner));
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->starts_with("mod_update at frame 0: ")) << *r.error;
    // The prefix alone would also match a run stopped by the time limit; this text pins the cause
    // to the stack.
    EXPECT_NE(r.error->find("Maximum call stack size exceeded"), std::string::npos) << *r.error;
    // The outer store still works.
    ASSERT_OK(go.call());
}

TEST(RunModTest, EndlessRecursionInsideAnotherStoresHostCallIsAnError) {
    run_recursing_mod_inside_a_host_call();
    // The join keeps the thread's checks inside this test. A failed ASSERT in the helper returns
    // only from the helper, so the thread still ends normally.
    auto thread = TRY_OR_FAIL(core::spawn_thread("mod-test-nested", [] { run_recursing_mod_inside_a_host_call(); }));
    thread.join();
}

TEST(RunModTest, TheDemoGameRunsFiveFramesAndDraws) {
    // Read from the build folder, not the fixtures, so the cards mod has to be built before this
    // test runs.
    auto cards = test::read_bytes(test::build_dir() / "mods/cards/build/cards.wasm");
    auto r = TRY_OR_FAIL(run_mod_test(cards, 5, ""));
    EXPECT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.frames_run, 5u);
    EXPECT_GT(r.frame_ops.size(), 0u);
}

// Mods built against the declaration file: the encoder holds 8,192 records and never writes a
// record over text it stored at the buffer's tail.
TEST(RunModTest, TheDeclarationFilesEncoderKeepsItsBounds) {
    // With 0 frames only the start function and mod_init run, so all the records come from there.
    auto many = TRY_OR_FAIL(run_mod_test(fixture("as/many_rects"), 0, ""));
    EXPECT_FALSE(many.error) << *many.error;
    EXPECT_EQ(many.frame_ops.size(), 8192u);
    EXPECT_EQ(many.log_values, std::vector<int32_t>{524'292});

    auto text = TRY_OR_FAIL(run_mod_test(fixture("as/text_then_rects"), 0, ""));
    EXPECT_FALSE(text.error) << *text.error;
    ASSERT_FALSE(text.frame_ops.empty());
    // Stored text takes room from the same buffer, so fewer than 8,192 records fit.
    EXPECT_LT(text.frame_ops.size(), 8192u);
    const auto* drawn = text.frame_ops[0].get_if<gpu::draw::Text>();
    ASSERT_NE(drawn, nullptr);
    EXPECT_EQ(drawn->text, "kept intact");
    // Record 0 is the text, so the rectangles start at 1. Stopping at the first mismatch reports
    // where the damage begins.
    for (size_t i = 1; i < text.frame_ops.size(); ++i) ASSERT_TRUE(text.frame_ops[i].is<gpu::draw::Rect>()) << i;
}

}  // namespace
}  // namespace quorvane::toolchain
