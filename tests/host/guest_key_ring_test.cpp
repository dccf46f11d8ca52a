/*
 * Checks how queued typing is moved into a byte ring in guest memory: text is split into one queue
 * entry per character, and each sync copies as many whole entries as fit and leaves the rest
 * queued. The ring has 190 slots but holds at most 189 bytes, because equal write and read indices
 * mean empty.
 */
#include "host/guest_key_ring.h"

#include <vector>

#include "core/log.h"
#include "support/test_support.h"

namespace quorvane::host {
namespace {

// Guest memory with the write index at 0x40, the read index at 0x41 and the slots from 0x42 to
// 0xFF.
struct Ring {
    std::vector<uint8_t> memory = std::vector<uint8_t>(1024, 0);
    void set(uint8_t write, uint8_t read) {
        memory[0x40] = write;
        memory[0x41] = read;
    }
    uint8_t write() const { return memory[0x40]; }
    uint8_t read() const { return memory[0x41]; }
    uint8_t data(size_t i) const { return memory[0x42 + i]; }
};

std::deque<TypedChar> chars(std::string_view text) {
    std::deque<TypedChar> q;
    queue_typed_text(q, text);
    return q;
}

// Free space is (read - write - 1) modulo 190: for write 6 and read 5 that is -2, so 188.
TEST(SyncGuestKeyRing, FreeSpaceTable) {
    struct Case { uint8_t write, read; uint32_t free; };
    const Case cases[] = {{0, 0, 189}, {189, 1, 1}, {189, 0, 0}, {5, 6, 0}, {6, 5, 188}, {100, 100, 189}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.write) << "/" << int(c.read));
        EXPECT_EQ(key_ring_free(c.write, c.read), c.free);
    }
}

TEST(SyncGuestKeyRing, WrapsAtTheEnd) {
    Ring r;
    r.set(189, 1);
    auto q = chars("a");
    sync_guest_key_ring(r.memory, q);
    // The byte lands in slot 189, the last, and the write index wraps to 0, one behind the read
    // index, so the ring is now full.
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(r.data(189), 'a');
    EXPECT_EQ(r.write(), 0);
    EXPECT_EQ(r.read(), 1);
    EXPECT_EQ(key_ring_free(r.write(), r.read()), 0u);
}

TEST(SyncGuestKeyRing, FullRingKeepsTheQueue) {
    Ring r;
    r.set(5, 6);
    auto q = chars("xy");
    sync_guest_key_ring(r.memory, q);
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(r.write(), 5);
    EXPECT_EQ(r.read(), 6);
}

TEST(SyncGuestKeyRing, BuffersAtMost189Bytes) {
    Ring r;
    auto q = chars(std::string(190, 'k'));
    sync_guest_key_ring(r.memory, q);
    EXPECT_EQ(q.size(), 1u);  // 189 buffered, the 190th waits
    EXPECT_EQ(r.write(), 189);
    // Moving the read index to 1 frees one slot, so the next sync places the waiting byte in slot
    // 189.
    r.memory[0x41] = 1;  // the guest read one byte
    sync_guest_key_ring(r.memory, q);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(r.write(), 0);
}

TEST(SyncGuestKeyRing, NeverSplitsACharacter) {
    Ring r;
    r.set(0, 4);  // three bytes free
    auto q = chars("\U0001F600a");
    sync_guest_key_ring(r.memory, q);
    // The emoji needs four bytes. The "a" would fit, but it must not overtake the character ahead
    // of it, so both wait.
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(r.write(), 0);
}

TEST(SyncGuestKeyRing, ResetsAnInvalidHeader) {
    Ring r;
    r.set(200, 3);
    test::LogCapture capture;
    auto q = chars("é");
    sync_guest_key_ring(r.memory, q);
    const auto warnings = capture.messages({.level = log::Level::Warn});
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "reset invalid guest key-ring header: write=200, read=3");
    // Index 200 is outside 0 to 189, so both indices restart at 0 before the two bytes of é are
    // written.
    EXPECT_EQ(r.read(), 0);
    EXPECT_EQ(r.write(), 2);
    EXPECT_EQ(r.data(0), 0xC3);
    EXPECT_EQ(r.data(1), 0xA9);
}

TEST(SyncGuestKeyRing, SmallMemoryIsLeftAlone) {
    // The last slot is at 0xFF, so the ring needs 256 bytes, one more than this.
    std::vector<uint8_t> memory(255, 0);
    auto q = chars("a");
    sync_guest_key_ring(memory, q);
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(memory[0x40], 0);
}

TEST(QueueTypedText, OneEntryPerCharacter) {
    auto q = chars("hé€\U0001F600\xFF");
    ASSERT_EQ(q.size(), 5u);
    EXPECT_EQ(q[0].len, 1);
    EXPECT_EQ(q[1].len, 2);
    EXPECT_EQ(q[2].len, 3);
    EXPECT_EQ(q[3].len, 4);
    EXPECT_EQ(q[4].len, 3);  // an invalid byte arrives as U+FFFD
}

}  // namespace
}  // namespace quorvane::host
