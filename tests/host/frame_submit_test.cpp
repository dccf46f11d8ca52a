/*
 * Checks how a guest's command buffer becomes the host's draw list, and how the performance text
 * is copied out and read. A submit is range-checked, decoded, counted and then applied: the new
 * records replace the old ones, except that old blocks drawn into render targets that are still
 * live stay in front. The tests build draw lists, guest memories and a liveness callback by hand,
 * then compare the whole resulting state. Refused submits must leave that state as it was.
 */
#include "host/frame_submit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include "core/log.h"
#include "host/command_buffer.h"
#include "support/test_support.h"

namespace quorvane::host {
namespace {

// The low byte is 1 and the other number sits above it: R1 is 10001 × 256 + 1 = 2,560,257. The two
// targets differ, so nested blocks can be live or freed separately.
constexpr uint32_t R1 = (10001u << 8) | 1;
constexpr uint32_t R2 = (10002u << 8) | 1;

gpu::DrawOp begin(uint32_t target) { return gpu::draw::BeginRenderTarget{.render_target = target}; }
gpu::DrawOp end() { return gpu::draw::EndRenderTarget{}; }
gpu::DrawOp blend(uint8_t mode) { return gpu::draw::SetBlendMode{.mode = mode}; }
gpu::DrawOp sprite(float x) { return gpu::draw::Sprite{.texture = 257, .x = x}; }
gpu::DrawOp rect(float x) { return gpu::draw::Rect{.x = x}; }
gpu::DrawOp clear() { return gpu::draw::Clear{.a = 1}; }
gpu::DrawOp text(std::string s) { return gpu::draw::Text{.text = std::move(s)}; }

// The set is moved into the lambda, so the callback owns its data and stays valid after the
// argument is gone.
RenderTargetLive live_set(std::set<uint32_t> live) {
    return [live = std::move(live)](uint32_t h) { return live.count(h) != 0; };
}

// Each case gives the list left by the last submit, the targets still live, and the new records.
// What is carried comes first and the new records follow. Records outside a block are dropped, and
// one inside belongs to the innermost open block: with R1 live and R2 freed, begin(R1) begin(R2)
// sprite(1) end sprite(2) end keeps only begin(R1) sprite(2) end.
TEST(ApplyFrameSubmit, CarryRule) {
    struct Case {
        const char* name;
        std::vector<gpu::DrawOp> old_list;
        std::set<uint32_t> live;
        std::vector<gpu::DrawOp> decoded;
        std::vector<gpu::DrawOp> expected;
    };
    // Blend mode is state that runs on from record to record. A mode set before a carried block is
    // therefore emitted again ahead of it, and blend(0) follows the block so that the new records
    // don't inherit mode 1. Where the block itself returns to 0, no reset is added.
    const Case cases[] = {
        {"first submit moves the new list in", {}, {}, {clear(), sprite(1)}, {clear(), sprite(1)}},
        {"later submit replaces the on-screen records", {clear(), sprite(1)}, {}, {rect(2)}, {rect(2)}},
        {"live block is kept", {begin(R1), sprite(1), end(), clear()}, {R1}, {rect(2)},
         {begin(R1), sprite(1), end(), rect(2)}},
        {"freed block is dropped", {begin(R1), sprite(1), end(), clear()}, {}, {rect(2)}, {rect(2)}},
        {"empty submit keeps live blocks", {begin(R1), sprite(1), end(), clear()}, {R1}, {},
         {begin(R1), sprite(1), end()}},
        {"blend before a live block is re-emitted and reset", {blend(1), begin(R1), sprite(1), end()}, {R1},
         {rect(2)}, {blend(1), begin(R1), sprite(1), end(), blend(0), rect(2)}},
        {"blend without a block adds nothing", {blend(2), sprite(1)}, {}, {rect(2)}, {rect(2)}},
        {"blend changes inside a block", {begin(R1), blend(3), sprite(1), blend(0), sprite(2), end()}, {R1},
         {rect(3)}, {begin(R1), blend(3), sprite(1), blend(0), sprite(2), end(), rect(3)}},
        {"open block gets its end", {begin(R1), sprite(1)}, {R1}, {rect(2)},
         {begin(R1), sprite(1), end(), rect(2)}},
        {"open freed block gets no end", {begin(R1), sprite(1)}, {}, {rect(2)}, {rect(2)}},
        {"unmatched end is dropped", {end(), sprite(1)}, {R1}, {rect(2)}, {rect(2)}},
        {"freed block inside a live one",
         {begin(R1), begin(R2), sprite(1), end(), sprite(2), end()}, {R1}, {rect(3)},
         {begin(R1), sprite(2), end(), rect(3)}},
        {"live block inside a freed one",
         {begin(R1), sprite(1), begin(R2), sprite(2), end(), end()}, {R2}, {rect(3)},
         {begin(R2), sprite(2), end(), rect(3)}},
        {"nested open blocks, inner freed", {begin(R1), begin(R2), sprite(1)}, {R1}, {rect(2)},
         {begin(R1), end(), rect(2)}},
        {"nested open blocks, both live", {begin(R1), sprite(1), begin(R2), sprite(2)}, {R1, R2}, {rect(3)},
         {begin(R1), sprite(1), begin(R2), sprite(2), end(), end(), rect(3)}},
        {"carried text keeps its string", {begin(R1), text("hello"), end()}, {R1}, {},
         {begin(R1), text("hello"), end()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDrawState state;
        // The table is const and is compared against afterwards, so the state and the submit each
        // get their own copy.
        state.draw_list = clone_draw_list(c.old_list);
        apply_frame_submit(state, clone_draw_list(c.decoded), live_set(c.live));
        EXPECT_EQ(state.draw_list, c.expected);
    }
}

TEST(ApplyFrameSubmit, CarriedBlocksBoundedAt65536) {
    // With begin and end added, 65,534 sprites make 65,536 records, which fit, and 65,535 make
    // 65,537, one too many.
    struct Case { size_t sprites; bool carried; };
    // A block of begin + sprites + end: 65,536 records in all is the largest carried block.
    const Case cases[] = {{max_carried_ops - 2, true}, {max_carried_ops - 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sprites);
        FrameDrawState state;
        state.draw_list.push_back(begin(R1));
        for (size_t i = 0; i < c.sprites; ++i) state.draw_list.push_back(sprite(1));
        state.draw_list.push_back(end());
        // The capture has to exist before the submit, or the warning would be missed.
        test::LogCapture log;
        size_t carried = apply_frame_submit(state, {rect(2)}, live_set({R1}));
        const auto lines = log.messages({.target = "runtime::framework"});
        if (c.carried) {
            EXPECT_EQ(carried, c.sprites + 2);
            // The carried sprites, their begin and end, and the one new rect: sprites + 3.
            EXPECT_EQ(state.draw_list.size(), c.sprites + 3);
            EXPECT_TRUE(lines.empty());
        } else {
            // Past the bound nothing is carried, not even a shortened block, and the new frame
            // still goes in.
            EXPECT_EQ(carried, 0u);
            EXPECT_EQ(state.draw_list, std::vector<gpu::DrawOp>{rect(2)});
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], "frame_submit: dropping 65537 undrawn offscreen ops");
        }
    }
}

TEST(ApplyFrameSubmit, RepeatedSubmitsWithoutRenderAccumulateThenDrop) {
    // A frame loop that steps without rendering: each submit adds one live block of 1,002
    // records, until the carried part passes the bound and is dropped whole.
    std::vector<gpu::DrawOp> frame = {begin(R1)};
    for (int i = 0; i < 1000; ++i) frame.push_back(sprite(float(i)));
    frame.push_back(end());
    frame.push_back(clear());
    FrameDrawState state;
    auto live = live_set({R1});
    size_t submits = 0;
    // The first submit has nothing to carry and leaves exactly one frame, the same size as after a
    // drop, so submits == 1 keeps the loop from stopping there. After submit n the list holds n
    // blocks and one clear: 1,002n + 1 records. The 66th submit still carries 65 blocks, 65,130
    // records, within the bound of 65,536. The limit of 1,000 submits ends the loop if no drop
    // ever comes.
    do {
        apply_frame_submit(state, clone_draw_list(frame), live);
        ++submits;
        // The bound applies to the carried part alone, so the list may exceed it by one new frame.
        ASSERT_LE(state.draw_list.size(), max_carried_ops + frame.size());
    } while ((submits == 1 || state.draw_list.size() > frame.size()) && submits < 1000);
    // The 67th submit finds 66 blocks (66,132 records) to carry.
    EXPECT_EQ(submits, 67u);
    EXPECT_EQ(state.draw_list, frame);
}

// Builds a four-byte header followed by one zero-filled record of OP_RECORD_SIZE bytes for each
// opcode. The opcode goes in the record's first byte, which after the resize is at size -
// OP_RECORD_SIZE.
std::vector<uint8_t> buffer_of(std::initializer_list<uint8_t> opcodes) {
    std::vector<uint8_t> b = {0x56, 0x51, 0x01, 0x00};
    for (uint8_t op : opcodes) {
        b.resize(b.size() + OP_RECORD_SIZE, 0);
        b[b.size() - OP_RECORD_SIZE] = op;
    }
    return b;
}

// A guest memory with the buffer at a non-zero address.
struct GuestMemory {
    // The 0xEE bytes before and after the buffer are neither zeros nor a valid header, so a read
    // at the wrong offset gives a different result instead of passing by luck.
    explicit GuestMemory(const std::vector<uint8_t>& buffer, size_t at = 256) : ptr(int32_t(at)) {
        bytes.resize(at + buffer.size() + 64, 0xEE);
        std::memcpy(bytes.data() + at, buffer.data(), buffer.size());
        len = int32_t(buffer.size());
    }
    // The span points into bytes, so it is valid only while this object lives and bytes isn't
    // resized.
    std::span<const uint8_t> view() const { return bytes; }
    std::vector<uint8_t> bytes;
    int32_t ptr;
    int32_t len;
};

TEST(SubmitGuestFrame, CountsOpsAndKeepsThePeak) {
    FrameDrawState state;
    // Counts three: decoding stops at OP_END, and the clear behind it is neither counted nor
    // drawn.
    GuestMemory three(buffer_of({OP_CLEAR, OP_DRAW_RECT, OP_DRAW_RECT, OP_END, OP_CLEAR}));
    // Counts one: the 0x05 record adds nothing to the count or to the list.
    GuestMemory one(buffer_of({OP_LAYER_BREAK, 0x05}));
    auto live = live_set({});
    submit_guest_frame(state, three.view(), three.ptr, three.len, live);
    submit_guest_frame(state, one.view(), one.ptr, one.len, live);
    // Both submits fall in the same frame, so their counts add up: 3 + 1 = 4. The list doesn't add
    // up; the second submit has replaced the first one's records.
    EXPECT_EQ(state.ops_this_frame, 4u);
    EXPECT_EQ(state.ops_peak, 4u);
    EXPECT_EQ(state.draw_list, std::vector<gpu::DrawOp>{gpu::draw::LayerBreak{}});
    state.ops_this_frame = 0;  // a new frame
    submit_guest_frame(state, one.view(), one.ptr, one.len, live);
    EXPECT_EQ(state.ops_this_frame, 1u);
    EXPECT_EQ(state.ops_peak, 4u);
}

TEST(CountOps, Saturates) {
    constexpr uint32_t max = std::numeric_limits<uint32_t>::max();
    struct Case { uint32_t before; uint64_t n; uint32_t after; };
    // Adding 1 to max - 1 reaches the limit exactly, and adding 5 would wrap round to 3. 2^40 is a
    // multiple of 2^32, so cutting it to 32 bits before adding would leave the count at 1.
    const Case cases[] = {{0, 0, 0}, {10, 5, 15}, {max - 1, 1, max}, {max - 1, 5, max}, {max, 1, max},
                          {1, uint64_t(1) << 40, max}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        FrameDrawState state;
        state.ops_this_frame = c.before;
        count_ops(state, c.n);
        EXPECT_EQ(state.ops_this_frame, c.after);
        EXPECT_EQ(state.ops_peak, c.after);
    }
}

// A bad range is ignored without a log line, while a readable range with a bad buffer logs one
// decode error.
TEST(SubmitGuestFrame, BadRangesAndBuffersChangeNothing) {
    GuestMemory good(buffer_of({OP_CLEAR}));
    GuestMemory bad_magic({0x00, 0x00, 0x01, 0x00, OP_CLEAR});
    struct Case {
        const char* name;
        const GuestMemory* mem;
        bool has_memory;
        int32_t ptr, len;
        const char* error;  // the logged decode error, if any
    };
    // The huge range ends at 4,294,967,294, which doesn't fit in int32_t, yet it must be refused
    // like the others. The pointer past the memory is refused even with a length of 0.
    const Case cases[] = {
        {"negative pointer", &good, true, -1, good.len, nullptr},
        {"negative length", &good, true, good.ptr, -4, nullptr},
        {"range past the memory", &good, true, good.ptr, int32_t(good.bytes.size()), nullptr},
        {"pointer past the memory", &good, true, int32_t(good.bytes.size() + 1), 0, nullptr},
        {"huge range", &good, true, 0x7FFFFFFF, 0x7FFFFFFF, nullptr},
        {"no guest memory", &good, false, good.ptr, good.len, nullptr},
        {"wrong magic", &bad_magic, true, bad_magic.ptr, bad_magic.len,
         "frame_submit decode error: bad cmdbuf magic: 0x0"},
        {"too short", &good, true, good.ptr, 3, "frame_submit decode error: command buffer too short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDrawState state;
        state.draw_list = {begin(R1), sprite(1), end(), clear()};
        // Non-zero starting counts show up both a reset to zero and an increase.
        state.ops_this_frame = 7;
        state.ops_peak = 9;
        test::LogCapture log;
        std::optional<std::span<const uint8_t>> memory;
        if (c.has_memory) memory = c.mem->view();
        // No target is live here, so a submit that got as far as being applied would drop the R1
        // block and change the list.
        submit_guest_frame(state, memory, c.ptr, c.len, live_set({}));
        const auto lines = log.messages({.target = "runtime::wasm_imports"});
        EXPECT_EQ(state.draw_list, (std::vector<gpu::DrawOp>{begin(R1), sprite(1), end(), clear()}));
        EXPECT_EQ(state.ops_this_frame, 7u);
        EXPECT_EQ(state.ops_peak, 9u);
        if (c.error) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.error);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(CloneDrawList, CopiesOwnedDataDeeply) {
    std::vector<gpu::DrawOp> original = {
        text("score 10"),
        gpu::draw::Mesh{.textured = true, .texture = 5, .vertices = {{1, 2, 3, 4, 5, 6, 7, 8}}, .indices = {0, 1, 2}},
        rect(3),
    };
    // The copy must first equal the original. Changing its string, a vertex and the index list
    // must then leave the original alone, which fails if the two share any of that storage.
    auto copy = clone_draw_list(original);
    ASSERT_EQ(copy, original);
    copy[0].as<gpu::draw::Text>().text = "changed";
    copy[1].as<gpu::draw::Mesh>().vertices[0].x = 99;
    copy[1].as<gpu::draw::Mesh>().indices.push_back(7);
    EXPECT_EQ(original[0].as<gpu::draw::Text>().text, "score 10");
    EXPECT_EQ(original[1].as<gpu::draw::Mesh>().vertices[0].x, 1);
    EXPECT_EQ(original[1].as<gpu::draw::Mesh>().indices.size(), 3u);
    EXPECT_NE(copy[1].as<gpu::draw::Mesh>().vertices.data(), original[1].as<gpu::draw::Mesh>().vertices.data());
}

TEST(PerfStats, CopiesAtMostTheCapacity) {
    const std::string perf = "work:8.3ms gpu:2.0ms";
    struct Case {
        const char* name;
        int32_t ptr, cap;
        size_t memory;
        int32_t result;
        std::string copied;  // what lands at ptr
    };
    // The result is the smaller of the text's 20 bytes and the capacity, with a negative capacity
    // counted as 0. It doesn't depend on whether the copy took place: pointer 60 with capacity 10
    // runs past 64 bytes, so nothing is written, and 10 is still returned.
    const int32_t len = int32_t(perf.size());
    const Case cases[] = {
        {"capacity 0", 8, 0, 64, 0, ""},
        {"capacity larger than the text", 8, 100, 64, len, perf},
        {"cut at a byte count", 8, 4, 64, 4, "work"},
        {"pointer above 2 GiB, past the memory", -1, 10, 64, 10, ""},
        {"negative capacity", 8, -1, 64, 0, ""},
        {"range past the memory", 60, 10, 64, 10, ""},
        {"no memory", 8, 10, 0, 10, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> memory(c.memory, 0);
        std::optional<std::span<uint8_t>> view;
        if (c.memory) view = std::span<uint8_t>(memory);
        EXPECT_EQ(perf_stats(perf, view, c.ptr, c.cap), c.result);
        if (c.memory) {
            // A negative pointer is looked up from 0, so that case checks that the whole memory is
            // still zero.
            std::string at(memory.begin() + std::min<size_t>(c.ptr < 0 ? 0 : c.ptr, c.memory), memory.end());
            EXPECT_EQ(at.substr(0, c.copied.size()), c.copied);
            EXPECT_TRUE(std::all_of(at.begin() + c.copied.size(), at.end(), [](char ch) { return ch == 0; }));
        }
    }
}

TEST(PerfStats, CutsInsideACharacter) {
    std::vector<uint8_t> memory(16, 0);
    // The text starts with a two-byte UTF-8 character, and the cut counts bytes: a capacity of 1
    // copies 0xC3 without its second byte.
    EXPECT_EQ(perf_stats("\xC3\xA9t\xC3\xA9", std::span<uint8_t>(memory), 0, 1), 1);
    EXPECT_EQ(memory[0], 0xC3);
    EXPECT_EQ(memory[1], 0);
}

TEST(PerfBudget, ParsesTheWorkFigure) {
    struct Case { const char* text; float expected; };
    // The figure is the number between "work:" and "ms" divided by 16.667, so 8.3 gives about
    // 0.498. The label may stand anywhere in the text. A space before the number or the unit, a
    // missing unit or no number gives 0, while signs and exponents are read and a negative result
    // isn't clamped.
    const Case cases[] = {
        {"work:8.3ms fps:60", 8.3f / 16.667f},
        {"work:16.667ms", 1.0f},
        {"frame 3 work:4ms gpu:1ms", 4.0f / 16.667f},
        {"work:0ms", 0.0f},
        {"work: 8.3ms", 0.0f},
        {"work:8.3 ms", 0.0f},
        {"work:ms", 0.0f},
        {"work:abcms", 0.0f},
        {"work:8.3", 0.0f},
        {"gpu:8.3ms", 0.0f},
        {"", 0.0f},
        {"work:+2ms", 2.0f / 16.667f},
        {"work:-2ms", -2.0f / 16.667f},
        {"work:1e1ms", 10.0f / 16.667f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FLOAT_EQ(perf_budget(c.text), c.expected);
    }
}

}  // namespace
}  // namespace quorvane::host
