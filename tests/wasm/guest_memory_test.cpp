/*
 * Pins down how host code reads and writes guest linear memory through 32-bit pointers. The early
 * cases run over plain byte vectors wrapped in spans and need no engine; the last two build a real
 * store, to reach the top of a 4 GiB memory and to choose between a caller's own memory and the
 * shared one. One range rule recurs: a range may end exactly at the memory's size, pointers count
 * as unsigned, and a refusal shows as an empty string, nullopt, false or a placeholder, depending
 * on the reader.
 */
#include "wasm/guest_memory.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "support/test_support.h"

namespace quorvane::wasm {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<uint8_t> fixture_bytes(std::string_view name) {
    std::ifstream in(test::fixture(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The byte at index i is 'a' + i % 26, so expected text tells its position: in 64 bytes, index 60
// gives 60 % 26 = 8, which is 'i', and the last four bytes read "ijkl".
Bytes memory_of(size_t size) {
    Bytes m(size, 0);
    for (size_t i = 0; i < size; ++i) m[i] = static_cast<uint8_t>('a' + i % 26);
    return m;
}

TEST(ReadGuestStr, AppliesTheRangeRule) {
    Bytes mem = memory_of(64);
    struct Case {
        int32_t ptr, len;
        std::string want;
    };
    // A refused range and an empty one both give "", so this table cannot tell them apart; the one
    // for `read_guest_bytes` can. INT32_MAX with length 1 would overflow a signed 32-bit sum.
    const Case cases[] = {
        {0, 3, "abc"},          {60, 4, "ijkl"},  // ends exactly at the end of memory
        {61, 4, ""},            {64, 0, ""},      // zero length at the end
        {-1, 2, ""},            {0, -1, ""},      {INT32_MAX, 1, ""},
        {65, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.ptr, c.len));
        EXPECT_EQ(read_guest_str(std::span<const uint8_t>(mem), c.ptr, c.len), c.want);
    }
    EXPECT_EQ(read_guest_str(std::nullopt, 0, 3), "");
}

TEST(ReadGuestBytes, TakesTheLengthAsUnsigned) {
    Bytes mem = memory_of(64);
    struct Case {
        int32_t ptr, len;
        std::optional<Bytes> want;
    };
    // An empty vector means the range fits, nullopt that it does not: 64 with length 0 sits on the
    // end and fits, 65 is one past it. A length of -1 becomes 4294967295, far beyond 64 bytes.
    const Case cases[] = {
        {0, 2, Bytes{'a', 'b'}}, {62, 2, Bytes{'k', 'l'}}, {63, 2, std::nullopt}, {64, 0, Bytes{}},
        {-4, 1, std::nullopt},   {0, -1, std::nullopt},    {65, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.ptr, c.len));
        EXPECT_EQ(read_guest_bytes(std::span<const uint8_t>(mem), c.ptr, c.len), c.want);
    }
    EXPECT_EQ(read_guest_bytes(std::nullopt, 0, 0), std::nullopt);
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
    struct Case {
        Bytes in;
        std::string want;
    };
    // EF BF BD is U+FFFD. A cut-off but valid prefix such as E2 82 gives one replacement, while ED
    // A0 80 gives three, because A0 may not follow ED and so no two of the bytes belong together.
    // The literal is split before "A" because \xBDA would be read as a single hex escape.
    const Case cases[] = {
        {{0xFF, 'A'}, "\xEF\xBF\xBD" "A"},
        {{'h', 0xC3, 0xA9}, "h\xC3\xA9"},
        {{0xE2, 0x82}, "\xEF\xBF\xBD"},                   // truncated sequence: one replacement
        {{0xE2, 0x82, 'x'}, "\xEF\xBF\xBD" "x"},
        {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
        {{0xC0, 0xAF}, "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong
        {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
        {{0xF4, 0x90, 0x80, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(utf8_lossy(c.in), c.want);
    }
}

TEST(GuestView, FitsOnlyRangesInsideTheMemory) {
    Bytes mem = memory_of(64);
    const GuestView view{std::span<uint8_t>(mem)};
    struct Case {
        uint64_t address, len;
        bool fits;
    };
    // UINT64_MAX + 2 wraps to 1, so a check that simply adds address and length would accept it. 1
    // << 32 would turn into address 0 if it were cut to 32 bits.
    const Case cases[] = {{0, 64, true},  {64, 0, true},          {63, 1, true},           {63, 2, false},
                          {65, 0, false}, {0, UINT64_MAX, false}, {UINT64_MAX, 2, false},  {UINT64_MAX, 0, false},
                          {uint64_t{1} << 32, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.address, c.len));
        EXPECT_EQ(view.fits(c.address, c.len), c.fits);
        EXPECT_EQ(view.bytes_at(c.address, c.len).has_value(), c.fits);
    }
    EXPECT_FALSE(GuestView().fits(0, 0));   // no memory: not even an empty range
}

TEST(GuestView, WritesRecordsWholeInsideWritableMemoryOnly) {
    Bytes mem(16, 0);
    const GuestView view{std::span<uint8_t>(mem)};
    struct Pair {
        uint32_t a;
        float b;
    };
    // A Pair takes 8 bytes, so at address 8 it ends exactly at byte 16; at 9 it would need 17.
    EXPECT_TRUE(view.write_record(8, Pair{0x04030201, 1.0f}));
    EXPECT_EQ((Bytes(mem.begin() + 8, mem.begin() + 12)), (Bytes{1, 2, 3, 4}));   // little-endian, as the guest reads it
    auto back = view.read_record<Pair>(8);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->a, 0x04030201u);
    EXPECT_EQ(back->b, 1.0f);

    const Bytes before = mem;
    EXPECT_FALSE(view.write_record(9, Pair{}));   // would pass the end: nothing is written
    EXPECT_FALSE(view.read_record<Pair>(9).has_value());
    // A span of const bytes gives a view that still reads but refuses writes and writable ranges,
    // even where the range itself fits.
    const GuestView read_only{std::span<const uint8_t>(mem)};
    EXPECT_FALSE(read_only.write_record(0, Pair{}));
    EXPECT_FALSE(read_only.writable_range(0, 4).has_value());
    EXPECT_EQ(read_only.read_text(8, 1), "\x01");
    EXPECT_EQ(mem, before);
    EXPECT_FALSE(view.writable_range(-1, 4).has_value());
    EXPECT_FALSE(view.writable_range(0, -1).has_value());
}

// An AssemblyScript string at `ptr`: the byte length word, then the UTF-16LE units.
void put_as_string(Bytes& mem, uint32_t ptr, const std::vector<uint16_t>& units, uint32_t byte_len) {
    // The length word sits just below `ptr`, so `ptr` must be at least 4 and the caller must leave
    // room for the units. `byte_len` is stored as given, apart from the number of units, so that a
    // test can state a length that does not match the text.
    std::memcpy(mem.data() + ptr - 4, &byte_len, 4);
    for (size_t i = 0; i < units.size(); ++i) {
        mem[ptr + 2 * i] = static_cast<uint8_t>(units[i]);
        mem[ptr + 2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
    }
}

TEST(ReadAsString, DecodesUtf16AndGivesPlaceholders) {
    Bytes mem(256, 0);
    put_as_string(mem, 16, {'o', 'k', 0xE9}, 6);
    put_as_string(mem, 40, {'a', 'b', 'c'}, 5);             // odd length: the fifth byte is ignored
    put_as_string(mem, 60, {'x', 0xD83D}, 4);               // lone high surrogate at the end
    put_as_string(mem, 80, {0xD83D, 0xDE00}, 4);            // a pair
    put_as_string(mem, 100, {0xDE00, 'y'}, 4);              // lone low surrogate
    put_as_string(mem, 252, {}, 100);                        // the text runs past the end
    struct Case {
        int32_t ptr;
        std::string want;
    };
    // Pointer 4 is null although its length word at 0 to 3 fits and is zero. 252 + 100 = 352
    // passes the 256-byte end, and the length word for 257 would need byte 256, one too many. The
    // pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. Placeholders print the
    // pointer as signed.
    const Case cases[] = {
        {16, "ok\xC3\xA9"},
        {40, "ab"},
        {60, "x\xEF\xBF\xBD"},
        {80, "\xF0\x9F\x98\x80"},
        {100, "\xEF\xBF\xBDy"},
        {0, "<null:0>"},
        {4, "<null:4>"},
        {-8, "<oob:-8>"},  // 4 GiB - 8: pointers are unsigned
        {INT32_MIN, fmt::format("<oob:{}>", INT32_MIN)},
        {5, ""},  // length word of zero at 1..5
        {252, "<oob:252>"},
        {257, "<oob:257>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ptr);
        EXPECT_EQ(read_as_string(std::span<const uint8_t>(mem), c.ptr), c.want);
    }
    EXPECT_EQ(read_as_string(std::nullopt, 16), "<nomem:16>");
}

TEST(ReadAsString, AcceptsALengthWordThatEndsTheMemory) {
    Bytes mem(64, 0);
    uint32_t zero = 0;
    std::memcpy(mem.data() + 60, &zero, 4);
    EXPECT_EQ(read_as_string(std::span<const uint8_t>(mem), 64), "");
    // Two bytes make one UTF-16 unit: the length word still fits at 60 to 63, but the text would
    // end at 66.
    uint32_t one = 2;
    std::memcpy(mem.data() + 60, &one, 4);
    EXPECT_EQ(read_as_string(std::span<const uint8_t>(mem), 64), "<oob:64>");
}

// Pointers above 2 GiB are i32 values below zero; they address the top half of a 4 GiB memory.
TEST(GuestView, ReachesTheLastBytesOfAFourGibMemory) {
    auto engine = TRY_OR_FAIL(make_engine(FuelMetering::Off));
    auto store = TRY_OR_FAIL(Store::create(engine));
    Memory memory = TRY_OR_FAIL(store->create_memory(max_memory_pages));
    const GuestView view(memory);
    ASSERT_EQ(view.size(), uint64_t{1} << 32);
    // Cast to int32_t this is -16, the form in which the readers below take it.
    const uint32_t top = 0xFFFFFFF0u;  // 4 GiB - 16
    const Bytes marker = {'e', 'n', 'd', ' ', 'o', 'f', ' ', 'f', 'o', 'u', 'r', ' ', 'G', 'i', 'B', '!'};
    ASSERT_TRUE(view.write_bytes(top, marker));
    auto read = view.range(int32_t(top), 16);
    ASSERT_TRUE(read);
    EXPECT_EQ(Bytes(read->begin(), read->end()), marker);
    EXPECT_EQ(view.read_bytes(int32_t(top), 16), marker);
    EXPECT_EQ(view.read_text(int32_t(top), 3), "end");
    EXPECT_TRUE(view.writable_range(int32_t(top), 16));
    // One byte further leaves the memory.
    EXPECT_FALSE(view.range(int32_t(top), 17));
    // 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so the end has to be computed in a wider type to be
    // refused.
    EXPECT_FALSE(view.range(-1, 2));
}

// The readers over a live store: the calling instance's memory, or the shared one.
TEST(CallerMemory, PrefersTheCallersOwnMemoryAndFallsBackOnTheShared) {
    auto engine = TRY_OR_FAIL(make_engine(FuelMetering::Off));
    // The host function captures this by reference, so it is declared before the linker and
    // outlives it.
    std::string seen;
    Linker linker(engine);
    ASSERT_OK(linker.func_wrap("env", "read", [&](Caller& c, int32_t ptr, int32_t len) {
        seen = read_guest_str(c, ptr, len);
    }));
    struct Case {
        std::string fixture;
        bool with_shared;
        std::string want;
    };
    const Case cases[] = {
        {"engine_text_own", true, "own memory"},
        {"engine_text_global", true, "the shared"},
        {"engine_text_atomic", true, "the shared"},
        {"engine_text_global", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        // A new store for each row keeps the shared memory of one row from reaching the last,
        // which expects none.
        auto store = TRY_OR_FAIL(Store::create(engine));
        if (c.with_shared) {
            auto shared = TRY_OR_FAIL(store->create_memory(1));
            std::memcpy(shared.data() + 100, "the shared", 10);
            store->set_shared_memory(shared);
        }
        auto module = TRY_OR_FAIL(module_from_bytes(engine, fixture_bytes("wasm/" + c.fixture + ".wasm"), c.fixture));
        auto instance = TRY_OR_FAIL(linker.instantiate(*store, *module));
        // If the guest never calls `read`, this value stays and matches no row, not even the one
        // that expects an empty string.
        seen = "unset";
        TRY_OR_FAIL(TRY_OR_FAIL(instance.get_typed_func<void()>("run")).call());
        EXPECT_EQ(seen, c.want);
    }
}

}  // namespace
}  // namespace quorvane::wasm
