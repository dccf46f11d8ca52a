/*
 * Checks how physical key codes turn into bits of the held-key set. One table pins the bit that
 * key_bit gives a code, another the code that an SDL scancode maps to, and the last test feeds
 * codes through HeldKeys::track and reads the result back with bit_set. Codes without a bit of
 * their own, such as 0 and 200, fall to bit 255, so several keys can share a bit.
 */
#include "shell/key_codes.h"

#include <SDL2/SDL_scancode.h>

#include "support/test_support.h"

namespace quorvane::shell {
namespace {

// Bit 11 is read from byte 1, position 3, and bit 255 from byte 31, position 7, so bits() must
// hold at least 32 bytes.
bool bit_set(const HeldKeys& keys, int bit) { return (keys.bits()[bit / 8] >> (bit % 8)) & 1; }

TEST(KeyBit, TableRows) {
    struct Case { uint8_t code; uint8_t bit; };
    const Case cases[] = {{82, 0}, {79, 1}, {80, 2}, {81, 3}, {41, 4}, {19, 5}, {37, 6}, {22, 7}, {62, 8},
                          {57, 9}, {114, 10}, {60, 11}, {61, 11}, {55, 12}, {56, 12}, {63, 13}, {23, 14},
                          {38, 28}, {44, 33}, {5, 34}, {14, 43}, {20, 44}, {21, 45}, {58, 46}, {59, 46},
                          {52, 47}, {72, 48}, {92, 49}, {86, 50}, {88, 51}, {90, 52}, {75, 53}, {73, 54},
                          {76, 55}, {45, 56}, {113, 57}, {84, 58}, {85, 59}, {87, 60}, {89, 61}, {91, 62},
                          {93, 63}, {101, 64}, {50, 255}, {0, 255}, {200, 255}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(key_bit(c.code), c.bit);
    }
}

TEST(KeyCodeFromSdlScancode, MapsThePhysicalKeys) {
    struct Case { int scancode; std::optional<uint8_t> code; };
    const Case cases[] = {{SDL_SCANCODE_A, 19}, {SDL_SCANCODE_Z, 44}, {SDL_SCANCODE_0, 5}, {SDL_SCANCODE_1, 6},
                          {SDL_SCANCODE_9, 14}, {SDL_SCANCODE_RETURN, 57}, {SDL_SCANCODE_ESCAPE, 114},
                          {SDL_SCANCODE_LSHIFT, 60}, {SDL_SCANCODE_RSHIFT, 61}, {SDL_SCANCODE_UP, 82},
                          {SDL_SCANCODE_DOWN, 79}, {SDL_SCANCODE_KP_0, 84}, {SDL_SCANCODE_KP_9, 93},
                          {SDL_SCANCODE_KP_ENTER, 101}, {SDL_SCANCODE_KP_MINUS, 113}, {SDL_SCANCODE_LALT, 50},
                          {SDL_SCANCODE_SPACE, 62}, {SDL_SCANCODE_DELETE, 72}, {SDL_SCANCODE_UNKNOWN, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scancode);
        EXPECT_EQ(key_code_from_sdl_scancode(c.scancode), c.code);
    }
}

// The second argument of track is true for a release. Both shifts map to bit 11, so releasing one
// must leave the bit set until the other is up too.
TEST(HeldKeys, SharedBitsStayWhileEitherKeyIsHeld) {
    HeldKeys keys;
    keys.track(key_code::shift_left, false);
    keys.track(key_code::shift_right, false);
    keys.track(key_code::shift_left, true);
    EXPECT_TRUE(bit_set(keys, 11));
    keys.track(key_code::shift_right, true);
    EXPECT_FALSE(bit_set(keys, 11));

    keys.track(50, false);  // Alt has no bit of its own
    EXPECT_TRUE(bit_set(keys, 255));
    keys.track(51, false);
    keys.track(50, true);
    EXPECT_TRUE(bit_set(keys, 255));
    keys.track(51, true);
    EXPECT_FALSE(bit_set(keys, 255));
}

}  // namespace
}  // namespace quorvane::shell
