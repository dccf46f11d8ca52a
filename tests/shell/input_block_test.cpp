/*
 * Pins down the addresses at which input values land in guest memory, and the neighbouring bytes
 * that must stay as they were. The layout tests point an InputBlockSource at an InputState, call
 * write_input_block on a pre-filled vector and compare literal addresses. Other tests cover
 * memories too short for the whole block, a writer that refuses, and the bounds rule of
 * write_guest_bytes. The XR block is encoded apart from guest memory, so its offsets count from
 * its own start.
 */
#include "shell/input_block.h"

#include <cstring>
#include <limits>
#include <vector>

#include "support/test_support.h"

namespace quorvane::shell {
namespace {

// Differs from zero, so a byte written as zero can be told from one that was left alone.
constexpr uint8_t untouched = 0xAA;

// Copies the bytes instead of casting the pointer, since an address need not suit a float's
// alignment. Nothing checks the range: address + 4 must not pass the end of memory.
float f32_at(const std::vector<uint8_t>& memory, size_t address) {
    float value;
    std::memcpy(&value, memory.data() + address, 4);
    return value;
}
uint32_t u32_at(const std::vector<uint8_t>& memory, size_t address) {
    uint32_t value;
    std::memcpy(&value, memory.data() + address, 4);
    return value;
}
// Compares the half-open range [begin, end); an empty range gives true, and end must not exceed
// memory.size().
bool all_equal(const std::vector<uint8_t>& memory, size_t begin, size_t end, uint8_t value) {
    for (size_t i = begin; i < end; ++i)
        if (memory[i] != value) return false;
    return true;
}

// Slots 0 and 9 are active and slot 3 has ended, so the active count is 2 although three slots
// carry positions.
InputState sample_input() {
    InputState input;
    input.pointer_x = 640.5f;
    input.pointer_y = -3.0f;
    track_held_key(input, key_code::arrow_up, false);      // bit 0
    track_held_key(input, key_code::shift_left, false);    // bit 11
    track_held_key(input, key_code::numpad_enter, false);  // bit 64
    track_held_key(input, 50, false);                      // Alt: bit 255
    input.wheel = 2.5f;
    input.buttons_out = 5;
    input.touch_seen = true;
    input.takeover = true;
    input.touch_slots[0] = {7, 11.0f, 12.0f, SlotPhase::Held, true, false};
    input.touch_slots[3] = {8, 31.0f, 32.0f, SlotPhase::Ended, false, false};
    input.touch_slots[9] = {9, 91.0f, 92.0f, SlotPhase::Began, true, false};
    return input;
}

TEST(WriteInputBlock, ByteLayout) {
    const InputState input = sample_input();
    InputBlockSource source;
    source.input = &input;
    source.console_fraction = 0.25f;
    source.safe_area = {4.0f, 5.0f, 6.0f, 7.0f};
    source.top_inset = 58.0f;
    std::vector<uint8_t> memory(0x2000, untouched);
    ASSERT_TRUE(write_input_block(memory, source));

    struct F32 { size_t address; float value; };
    // Slots are 12 bytes apart from 0x0104: slot 3 starts at 0x0104 + 36 = 0x0128 and slot 9 at
    // 0x0104 + 108 = 0x0170. The 62 at 0x0180 is the safe area's 4 plus the top inset of 58.
    const F32 floats[] = {{0x0000, 640.5f}, {0x0004, -3.0f}, {0x0028, 2.5f},  {0x002C, 0.25f},
                          {0x0104, 11.0f},  {0x0108, 12.0f}, {0x0128, 31.0f}, {0x012C, 32.0f},
                          {0x0170, 91.0f},  {0x0174, 92.0f}, {0x0180, 62.0f}, {0x0184, 5.0f},
                          {0x0188, 6.0f},   {0x018C, 7.0f}};
    for (const auto& f : floats) {
        SCOPED_TRACE(f.address);
        EXPECT_EQ(f32_at(memory, f.address), f.value);
    }
    struct Byte { size_t address; uint8_t value; };
    // Key bit b sits in byte 0x0008 + b / 8 under the mask 1 << (b % 8): bit 11 gives 0x08 at
    // 0x0009, bit 255 gives 0x80 at 0x0027. A slot's phase follows its two floats, at offset 8.
    const Byte bytes[] = {{0x0008, 0x01}, {0x0009, 0x08}, {0x0010, 0x01}, {0x0027, 0x80}, {0x000A, 0},
                          {0x0030, 5},    {0x0100, 2},    {0x0101, 1},    {0x0102, 1},    {0x0103, 0},
                          {0x010C, 2},    {0x010D, 0},    {0x010F, 0},    {0x0110, 0},    {0x0130, 3},
                          {0x0178, 1},    {0x017B, 0},    {0x017C, untouched}};
    for (const auto& b : bytes) {
        SCOPED_TRACE(b.address);
        EXPECT_EQ(memory[b.address], b.value);
    }
    // The console state bytes and the key ring belong to other writers.
    EXPECT_TRUE(all_equal(memory, 0x0031, 0x0100, untouched));
    EXPECT_TRUE(all_equal(memory, 0x0190, 0x1000, untouched));
    EXPECT_TRUE(all_equal(memory, 0x1000, 0x1100, 0));  // no XR session
    EXPECT_TRUE(all_equal(memory, 0x1100, 0x2000, untouched));
}

TEST(WriteInputBlock, NoTouchEverLeavesTheTouchAreaZero) {
    const InputState input;
    InputBlockSource source;
    source.input = &input;
    std::vector<uint8_t> memory(0x2000, untouched);
    ASSERT_TRUE(write_input_block(memory, source));
    // The zeros must be written, not skipped, or a reused memory would keep its old touches. The
    // range stops at 0x017C because the last slot ends there.
    EXPECT_TRUE(all_equal(memory, 0x0100, 0x017C, 0));
    EXPECT_TRUE(all_equal(memory, 0x0180, 0x0190, 0));
}

TEST(WriteInputBlock, SmallMemories) {
    struct Case { size_t size; bool pointer; bool touches; bool insets; };
    // A section that does not fit is left out whole: 0x31 bytes just hold the pointer section with
    // the buttons at 0x30, 0x17C adds the touches, 0x190 the insets, and 0x10FF is one byte short
    // of the XR block. The return value reports the pointer section, so true does not mean that
    // everything fitted.
    const Case cases[] = {{0, false, false, false},       {0x30, false, false, false},
                          {0x31, true, false, false},     {0x17B, true, false, false},
                          {0x17C, true, true, false},     {0x190, true, true, true},
                          {0x10FF, true, true, true}};
    const InputState input = sample_input();
    InputBlockSource source;
    source.input = &input;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<uint8_t> memory(c.size, untouched);
        EXPECT_EQ(write_input_block(memory, source), c.pointer);
        if (c.size == 0) continue;
        if (!c.pointer) {
            EXPECT_TRUE(all_equal(memory, 0, c.size, untouched));
            continue;
        }
        EXPECT_EQ(memory[0x30], 5);
        if (c.size > 0x100) {
            EXPECT_EQ(memory[0x100], c.touches ? 2 : untouched);
        }
        if (c.size > 0x180) {
            EXPECT_EQ(memory[0x180], c.insets ? 0 : untouched);
        }
        if (c.size > 0x1000) {
            EXPECT_TRUE(all_equal(memory, 0x1000, c.size, untouched));
        }
    }
}

TEST(WriteInputBlock, StopsAfterARefusedPointerWrite) {
    std::vector<uint32_t> addresses;
    const InputState input;
    InputBlockSource source;
    source.input = &input;
    const GuestWriter refuse_all = [&](uint32_t address, std::span<const uint8_t>) {
        addresses.push_back(address);
        return false;
    };
    EXPECT_FALSE(write_input_block(refuse_all, source));
    // A single recorded address means that the first refusal ends the write.
    EXPECT_EQ(addresses, std::vector<uint32_t>{0x0000});
}

TEST(WriteGuestBytes, RangesCannotWrap) {
    std::vector<uint8_t> memory(16, 0);
    const uint8_t four[4] = {1, 2, 3, 4};
    struct Case { uint32_t address; size_t length; bool ok; };
    // 13 + 4 = 17 passes the 16 bytes, while an empty write is allowed at 16 but not at 17. In 32
    // bits the last case would wrap to 3 and look in range.
    const Case cases[] = {{0, 4, true},  {12, 4, true}, {13, 4, false}, {16, 0, true},
                          {17, 0, false}, {std::numeric_limits<uint32_t>::max(), 4, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(write_guest_bytes(memory, c.address, std::span<const uint8_t>(four, c.length)), c.ok);
    }
}

TEST(EncodeXrBlock, ZeroWithoutASessionEvenWithARoom) {
    XrRoomPlacement room;
    room.seat = {1, 2, 3, 4};
    const auto block = encode_xr_block(std::nullopt, room);
    for (uint8_t b : block) EXPECT_EQ(b, 0);
}

TEST(EncodeXrBlock, SessionLayout) {
    XrSessionSnapshot session;
    session.head_position = {1, 2, 3};
    session.head_orientation = {0, 0, 0, 1};
    XrControllerPose right;
    right.position = {4, 5, 6};
    right.orientation = {0.5f, 0.5f, 0.5f, 0.5f};
    right.trigger = 0.75f;
    right.grip = 0.25f;
    right.buttons = 0x13;
    right.thumbstick = {-1, 1};
    session.controllers[1] = right;
    session.screen = XrScreenQuad{{7, 8, 9}, {1, 0, 0}, {0, -1, 0}, 1280, 800};
    session.floating_screen = true;
    XrRoomPlacement room{{10, 11, 12, 13}, 1.5f, 0.7f, {20, 21, 22, 23}};
    const auto block = encode_xr_block(session, room);
    const std::vector<uint8_t> m(block.begin(), block.end());

    // Bit 0 is the session itself; the other three come from what the bare session below lacks.
    EXPECT_EQ(u32_at(m, 0x00), 1u | 4u | 0x100u | 0x200u);
    struct F32 { size_t offset; float value; };
    // A controller takes 0x40 bytes from 0x20 on, so controller 1 starts at 0x60 and its
    // orientation at 0x60 + 12 = 0x6C.
    const F32 floats[] = {{0x04, 1},    {0x0C, 3},     {0x1C, 1},    {0x60, 4},    {0x68, 6},    {0x6C, 0.5f},
                          {0x78, 0.5f}, {0x7C, 0.75f}, {0x80, 0.25f}, {0x88, -1},  {0x8C, 1},    {0xA0, 7},
                          {0xAC, 1},    {0xBC, -1},    {0xC4, 1280}, {0xC8, 800},  {0xD0, 10},   {0xDC, 13},
                          {0xE0, 1.5f}, {0xE4, 0.7f},  {0xE8, 20},   {0xF4, 23}};
    for (const auto& f : floats) {
        SCOPED_TRACE(f.offset);
        EXPECT_EQ(f32_at(m, f.offset), f.value);
    }
    EXPECT_EQ(u32_at(m, 0x84), 0x13u);
    EXPECT_TRUE(all_equal(m, 0x20, 0x60, 0));  // controller 0 inactive
    EXPECT_TRUE(all_equal(m, 0x90, 0xA0, 0));
    EXPECT_TRUE(all_equal(m, 0xCC, 0xD0, 0));
    EXPECT_TRUE(all_equal(m, 0xF8, 0x100, 0));
}

TEST(EncodeXrBlock, BareSessionSetsOnlyBitZero) {
    const auto block = encode_xr_block(XrSessionSnapshot{}, std::nullopt);
    const std::vector<uint8_t> m(block.begin(), block.end());
    EXPECT_EQ(u32_at(m, 0x00), 1u);
    EXPECT_TRUE(all_equal(m, 0x04, 0x100, 0));
}

}  // namespace
}  // namespace quorvane::shell
