/*
 * Takes textures through whole frames with real image files: a load hands out a handle at once,
 * loader threads decode, and a flush on the calling thread installs what has arrived. Nothing
 * decoded is visible before a flush, so a test that expects a result waits for the loaders to go
 * idle first. The fixture builds a temporary mods tree and a table with "game" as its active mod.
 * The later tests go through the functions that read guest memory, then measure the process-wide
 * byte budget, which a texture keeps using until its freed record is destroyed.
 */
#include "host/texture_table.h"

#include <cstdlib>
#include <mutex>

#include "core/log.h"
#include "core/memory_budget.h"
#include "support/test_support.h"

namespace quorvane::host {
namespace {

using test::LogCapture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects the messages written while it lives (any thread).
class TextureTableTest : public ::testing::Test {
protected:
    // Two tests switch profiling on themselves and count its log lines. Clearing the variable
    // first keeps a value inherited from the shell out of the other tests.
    void SetUp() override {
        unsetenv("QUORVANE_PROFILE_ASSETS");
        // Some tests write a file or a symlink straight into these folders without creating them,
        // so both must exist before the test body runs.
        fs::create_directories(m_mods / "game" / "assets");
        fs::create_directories(m_mods / "assets");
    }
    // The path is relative to the mods root, so "game/assets/x.png" lands in the active mod and
    // "assets/x.png" beside it. Overwriting is allowed because one test replaces a file that is
    // already loaded.
    void add_file(const fs::path& relative, std::string_view fixture) {
        fs::create_directories((m_mods / relative).parent_path());
        fs::copy_file(test::fixture_source(std::string("textures/") + std::string(fixture)), m_mods / relative,
                      fs::copy_options::overwrite_existing);
    }
    // With two workers the decodes may finish in either order. A test that depends on the order of
    // arrival passes 1.
    TextureTable make_table(unsigned workers = 2) {
        TextureTable table(m_mods, TextureLoaderPool::start(workers));
        table.set_active_mod("game");
        return table;
    }
    // Waits for the loaders, then installs everything they decoded.
    static std::vector<uint32_t> settle(TextureTable& table) {
        // The wait must come before the flush, which takes only results that have already arrived.
        // It is an EXPECT because gtest's ASSERT macros need a function that returns void.
        EXPECT_TRUE(table.loaders()->wait_idle(10s));
        return table.flush_async(TextureUploadBudget{});
    }

    test::TempDir m_dir;
    // Must stay below m_dir: members are initialised in the order they are declared, and this one
    // reads m_dir.path().
    fs::path m_mods = m_dir.path() / "mods";
};

TEST_F(TextureTableTest, PlaceholderUntilTheFlushAppliesTheDecode) {
    add_file("assets/a.png", "gradient.png");
    TextureTable table = make_table();
    uint32_t handle = table.load_file("assets/a.png");
    // Pins the first handle a fresh table gives out, so a change in the numbering shows up here.
    ASSERT_EQ(handle, 257u);
    EXPECT_EQ(table.info(handle), (std::pair{1u, 1u}));
    // The placeholder is a single pixel of four zero bytes, so a texture can be read before its
    // file has been decoded.
    EXPECT_EQ(table.get(handle)->pixels, std::vector<uint8_t>(4, 0));
    // Holds however fast the loaders are: a load counts as pending until a flush has applied it,
    // not just until it is decoded.
    EXPECT_GT(table.pending(), 0u);
    EXPECT_EQ(settle(table), std::vector<uint32_t>{handle});
    EXPECT_EQ(table.info(handle), (std::pair{4u, 4u}));
    EXPECT_EQ(table.pending(), 0u);
    EXPECT_EQ(table.swapped_last_flush(), 1u);
    EXPECT_EQ(table.flush_async(TextureUploadBudget{}).size(), 0u);
    EXPECT_EQ(table.swapped_last_flush(), 0u);   // the last flush's count, not a running total
}

TEST_F(TextureTableTest, FrameChangesHoldTheInstalledAndTheFreedWithTheirPixels) {
    add_file("assets/a.png", "gradient.png");
    add_file("assets/b.png", "rgba8.png");
    TextureTable table = make_table();
    const uint32_t decoded = table.load_file("assets/a.png");
    const uint32_t freed = table.load_file("assets/b.png");
    ASSERT_TRUE(table.loaders()->wait_idle(10s));
    // Both decodes are installed by this call, which leaves the next record to show only the free
    // and the reload below.
    EXPECT_EQ(table.take_frame_changes(TextureUploadBudget{}).replaced.size(), 2u);

    table.free(freed);
    const uint32_t reloaded = table.load_file("assets/a.png");   // one more reference, no decode
    EXPECT_EQ(reloaded, decoded);
    const gpu::TextureChanges changes = table.take_frame_changes(TextureUploadBudget{});
    // The reload found the texture in place and added a reference, so the renderer has nothing to
    // upload again.
    EXPECT_TRUE(changes.replaced.empty());
    ASSERT_EQ(changes.freed.size(), 1u);
    EXPECT_EQ(changes.freed[0].handle, freed);
    EXPECT_EQ(changes.freed[0].width, 2u);
    // 2 x 2 pixels of 4 bytes make 16, so the record carries the decoded image and not the 4-byte
    // placeholder.
    EXPECT_EQ(changes.freed[0].pixels.size(), 2u * 2u * 4u);
    // One record per frame: nothing is handed over twice.
    EXPECT_TRUE(table.take_freed_handles().empty());
    EXPECT_TRUE(table.take_frame_changes(TextureUploadBudget{}).freed.empty());
}

TEST_F(TextureTableTest, SameFileSharesOneHandleUntilTheLastFree) {
    add_file("assets/a.png", "rgba8.png");
    LogCapture logs;
    TextureTable table = make_table();
    uint32_t first = table.load_file("assets/a.png");
    uint32_t second = table.load_file("assets/./a.png");   // another spelling of the same file
    uint32_t third = table.load_file("game/../assets/a.png");   // refused: ".." may not appear
    EXPECT_NE(first, 0u);
    EXPECT_EQ(second, first);
    EXPECT_EQ(third, 0u);
    // Two loads succeeded and each counts once. The refused third path adds no reference.
    EXPECT_EQ(table.file_references(first), 2u);
    settle(table);
    // The two spellings led to a single decode, not merely to equal handles.
    EXPECT_EQ(logs.count("texture_load_file(native): decoded assets/a.png (2x2)"), 1u) << logs.all();

    // Takes the count from 2 to 1, so the texture must stay readable and no freed handle may be
    // reported. The second free takes it to 0.
    table.free(first);
    EXPECT_NE(table.get(first), nullptr);
    EXPECT_TRUE(table.take_freed_handles().empty());
    table.free(first);
    EXPECT_EQ(table.get(first), nullptr);
    EXPECT_EQ(table.take_freed_handles(), std::vector<uint32_t>{first});
    // Taking the handles did not use up the records: the freed texture itself is still there to be
    // collected, once.
    auto freed = table.take_freed_textures();
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].slot.width, 2u);

    // A new load after the last free is a new texture with its own decode.
    uint32_t again = table.load_file("assets/a.png");
    EXPECT_NE(again, 0u);
    // The old number is not handed out again here, so a guest still holding it cannot reach the
    // new texture by mistake.
    EXPECT_NE(again, first);
    settle(table);
    // The text leaves out the size, so it matches the line of the first decode as well as that of
    // the new one.
    EXPECT_EQ(logs.count("texture_load_file(native): decoded assets/a.png"), 2u);
}

TEST_F(TextureTableTest, ResolvesUnderTheModsRootFirstThenTheActiveMod) {
    add_file("game/assets/only_mod.png", "gradient.png");   // 4x4
    add_file("game/assets/both.png", "gradient.png");
    add_file("assets/both.png", "rgba8.png");              // 2x2, wins
    TextureTable table = make_table();
    uint32_t only_mod = table.load_file("assets/only_mod.png");
    uint32_t both = table.load_file("assets/both.png");
    settle(table);
    // The size tells which file was opened: 4x4 is the gradient in the active mod, 2x2 the copy
    // under the mods root.
    EXPECT_EQ(table.info(only_mod), (std::pair{4u, 4u}));
    EXPECT_EQ(table.info(both), (std::pair{2u, 2u}));
}

TEST_F(TextureTableTest, MissingFileNamesTheFirstCandidate) {
    LogCapture logs;
    TextureTable table = make_table();
    EXPECT_EQ(table.load_file("assets/none.png"), 0u);
    // The message names the path under the mods root, although the active mod is a place to look
    // as well.
    std::string expected = fmt::format("texture_load_file: not found: assets/none.png (tried {})",
                                       (m_mods / "assets/none.png").string());
    EXPECT_EQ(logs.count(expected), 1u) << logs.all();
    EXPECT_EQ(table.load_file(""), 0u);
    // A load that returns 0 must leave no pending work behind, or a game waiting for zero would
    // wait for a texture it has no handle to.
    EXPECT_EQ(table.pending(), 0u);
}

TEST_F(TextureTableTest, RefusesPathsThatLeaveTheModsFolder) {
    add_file("assets/a.png", "rgba8.png");
    fs::create_directories(m_dir.path() / "outside");
    // A real image sits outside the mods folder, so a path that leads to it cannot return 0 merely
    // because the file is missing or undecodable.
    fs::copy_file(test::fixture_source("textures/rgba8.png"), m_dir.path() / "outside" / "secret.png");
    // Neither link has ".." in its path, so looking at the text of a path is not enough: the place
    // it resolves to has to be checked too.
    fs::create_directory_symlink(m_dir.path() / "outside", m_mods / "link");
    fs::create_symlink(m_dir.path() / "outside" / "secret.png", m_mods / "game" / "leak.png");
    TextureTable table = make_table();
    // Covers parent steps at the start and in the middle, absolute paths, backslashes, a drive
    // letter and the links. "leak.png" is found through the active mod, "game/leak.png" through
    // the mods root.
    const char* paths[] = {"../outside/secret.png", "assets/../../outside/secret.png", "/etc/passwd",
                           "\\etc\\passwd", "C:/x.png", "assets\\..\\..\\x.png", "link/secret.png",
                           "leak.png", "game/leak.png"};
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(table.load_file(path), 0u);
    }
    EXPECT_EQ(table.pending(), 0u);
}

TEST_F(TextureTableTest, UndecodableFileKeepsItsPlaceholder) {
    test::write_text(m_mods / "assets" / "bad.png", std::string("\xff\x0a", 2));
    LogCapture logs;
    TextureTable table = make_table();
    uint32_t handle = table.load_file("assets/bad.png");
    // The handle is given out before the decode is tried, so a bad file cannot be reported through
    // the return value.
    ASSERT_NE(handle, 0u);
    // A failed decode is not returned as installed, yet the flush still settles it: pending drops
    // to 0 below.
    EXPECT_TRUE(settle(table).empty());
    EXPECT_EQ(logs.count("texture_load_file: image decode failed: assets/bad.png"), 1u) << logs.all();
    EXPECT_EQ(table.info(handle), (std::pair{1u, 1u}));
    EXPECT_EQ(table.pending(), 0u);
    // The failed load keeps its one reference, just as a successful one does.
    EXPECT_EQ(table.file_references(handle), 1u);
}

TEST_F(TextureTableTest, SetFilterSelectsNearestOnlyForModeOne) {
    TextureTable table = make_table();
    EXPECT_EQ(table.load({}), 0u);   // no bytes, no texture
    auto bytes = test::read_text(test::fixture_source("textures/rgba8.png"));
    uint32_t handle = table.load(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_NE(handle, 0u);
    struct Case {
        int32_t mode;
        bool nearest;
    };
    // Mode 1 comes a second time so that 0 is seen to switch nearest off, and not just to leave it
    // off after mode 2.
    for (Case c : {Case{1, true}, Case{2, false}, Case{1, true}, Case{0, false}, Case{-1, false}}) {
        SCOPED_TRACE(c.mode);
        table.set_filter(handle, c.mode);
        EXPECT_EQ(table.get(handle)->nearest, c.nearest);
    }
    table.set_filter(handle + 1, 1);   // a stale handle is ignored
    EXPECT_EQ(table.file_references(handle), 0u);   // texture_load is never cached
}

TEST_F(TextureTableTest, OneSwapPerFrameSpreadsResultsInArrivalOrder) {
    for (const char* name : {"a.png", "b.png", "c.png"}) add_file(fs::path("assets") / name, "rgba8.png");
    setenv("QUORVANE_TEX_SWAPS_PER_FRAME", "1", 1);
    // The budget is a plain value read once here, so the variable can be cleared straight away
    // without affecting the flushes below.
    TextureUploadBudget budget = read_texture_upload_budget();
    unsetenv("QUORVANE_TEX_SWAPS_PER_FRAME");
    EXPECT_EQ(budget.swaps_per_frame, 1u);

    TextureTable table = make_table(1);   // one worker: arrival order is request order
    std::vector<uint32_t> handles = {table.load_file("assets/a.png"), table.load_file("assets/b.png"),
                                     table.load_file("assets/c.png")};
    // All three results are waiting before the first flush, so only the budget can hold the second
    // and third back.
    ASSERT_TRUE(table.loaders()->wait_idle(10s));
    for (uint32_t expected : handles) {
        EXPECT_EQ(table.flush_async(budget), std::vector<uint32_t>{expected});
        EXPECT_EQ(table.swapped_last_flush(), 1u);
    }
    EXPECT_TRUE(table.flush_async(budget).empty());
}

TEST_F(TextureTableTest, ResultOfAFreedHandleIsDroppedAtTheFlush) {
    add_file("assets/a.png", "rgba8.png");
    setenv("QUORVANE_PROFILE_ASSETS", "1", 1);
    LogCapture logs;
    TextureTable table = make_table();
    uint32_t handle = table.load_file("assets/a.png");
    // The decode must be finished before the free. That leaves a result waiting whose handle no
    // longer exists.
    ASSERT_TRUE(table.loaders()->wait_idle(10s));
    table.free(handle);
    EXPECT_TRUE(table.flush_async(TextureUploadBudget{}).empty());
    EXPECT_EQ(table.swapped_last_flush(), 0u);
    // The profile line counts the result the flush took, 2 x 2 x 4 = 16 bytes, even though it was
    // dropped. swapped_last_flush counts only what was installed, hence 0 above.
    EXPECT_EQ(logs.count("asset_profile flush swapped=1 bytes=16 flush_ms="), 1u) << logs.all();
    unsetenv("QUORVANE_PROFILE_ASSETS");
}

TEST_F(TextureTableTest, ReleaseFreesPixelsOfLiveHandlesOnly) {
    add_file("assets/a.png", "rgba8.png");
    setenv("QUORVANE_PROFILE_ASSETS", "1", 1);
    LogCapture logs;
    TextureTable table = make_table();
    uint32_t handle = table.load_file("assets/a.png");
    settle(table);
    // Zero and an unknown handle come before the live one, so stopping at the first bad entry
    // would leave its pixels in place.
    const uint32_t handles[] = {0, handle + 1, handle};
    table.release_uploaded_pixels(handles);
    EXPECT_TRUE(table.get(handle)->pixels.empty());
    EXPECT_EQ(table.info(handle), (std::pair{2u, 2u}));   // the size stays
    // textures=3 is the length of the list passed in, while the 16 bytes all come from the one
    // live texture.
    EXPECT_EQ(logs.count("asset_profile release_pixels textures=3 bytes=16"), 1u) << logs.all();
    table.release_uploaded_pixels(handles);   // nothing left to free: no line
    EXPECT_EQ(logs.count("asset_profile release_pixels"), 1u);
    unsetenv("QUORVANE_PROFILE_ASSETS");
}

TEST_F(TextureTableTest, PendingNeverReadsZeroWhileAResultIsInFlight) {
    constexpr int files = 120;
    for (int i = 0; i < files; ++i) add_file(fmt::format("assets/t{}.png", i), i % 2 ? "rgba8.png" : "gradient.png");
    TextureTable table = make_table(4);
    std::vector<uint32_t> handles;
    for (int i = 0; i < files; ++i) handles.push_back(table.load_file(fmt::format("assets/t{}.png", i)));
    size_t applied = 0;
    // One swap a frame against four workers keeps a queue of finished results for many frames, and
    // so gives the count many chances to slip.
    TextureUploadBudget one_per_frame{TextureUploadBudget::default_bytes_per_frame, 1};
    // Without a deadline a lost result would keep the loop running for ever. With it, the count
    // after the loop fails instead.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (applied < size_t(files) && std::chrono::steady_clock::now() < deadline) {
        // Inside the loop at least one texture is still to be applied, so zero would tell a game
        // that loading is done too early, for instance while a result passes from a loader to the
        // flush.
        ASSERT_GT(textures_pending(table), 0) << "after " << applied << " textures";
        applied += table.flush_async(one_per_frame).size();
    }
    EXPECT_EQ(applied, size_t(files));
    EXPECT_EQ(textures_pending(table), 0);
}

// ---- the host functions over guest memory ----

TEST_F(TextureTableTest, HostFunctionsCheckGuestRanges) {
    TextureTable table = make_table();
    auto png = test::read_text(test::fixture_source("textures/rgba8.png"));
    // The filler is neither zero nor image data, so written zeros can be told from bytes that were
    // left alone.
    std::vector<uint8_t> memory(4096, 0xee);
    std::memcpy(memory.data() + 100, png.data(), png.size());
    const int32_t size = int32_t(png.size());
    struct Case {
        int32_t ptr, len;
        bool ok;
    };
    // The last range, 4088 + 8 = 4096, ends exactly at the end of memory. It fails because its
    // filler bytes are no image, not because of its bounds.
    for (Case c : {Case{100, size, true}, Case{-1, size, false}, Case{100, -5, false}, Case{4000, size, false},
                   Case{int32_t(4096 - 8), 8, false}}) {
        SCOPED_TRACE(fmt::format("{} {}", c.ptr, c.len));
        EXPECT_EQ(texture_load(table, memory, c.ptr, c.len) != 0, c.ok);
    }
    int32_t handle = texture_load(table, memory, 100, size);
    texture_info(table, memory, handle, 8);
    // The width and then the height are written as 32-bit little-endian numbers, 8 bytes in all.
    EXPECT_EQ(std::vector<uint8_t>(memory.begin() + 8, memory.begin() + 16),
              (std::vector<uint8_t>{2, 0, 0, 0, 2, 0, 0, 0}));
    texture_info(table, memory, handle + 7, 8);   // unknown handle: zeros
    EXPECT_EQ(std::vector<uint8_t>(memory.begin() + 8, memory.begin() + 16), std::vector<uint8_t>(8, 0));
    std::vector<uint8_t> before = memory;
    // 4090 + 8 = 4098 passes the 4096 bytes. The six bytes that would fit must stay untouched as
    // well, which the comparison of the whole memory shows.
    texture_info(table, memory, handle, 4090);   // does not fit: nothing written
    texture_info(table, memory, handle, -4);
    EXPECT_EQ(memory, before);
    EXPECT_EQ(textures_pending(table), 0);   // synchronous loads never count
    texture_free(table, handle);
    texture_free(table, handle);   // twice is harmless
    EXPECT_EQ(table.take_freed_handles(), std::vector<uint32_t>{uint32_t(handle)});
}

TEST_F(TextureTableTest, LongGuestPathsGetADiagnosticLine) {
    TextureTable table = make_table();
    LogCapture logs;
    // 40 and 41 sit on either side of the length at which the extra line starts. Each text uses
    // its own letter so that the counts cannot mix.
    std::string forty(40, 'a'), forty_one(41, 'b'), long_path(120, 'c');
    std::vector<uint8_t> memory(256, 0);
    for (const std::string* text : {&forty, &forty_one, &long_path}) {
        std::memcpy(memory.data(), text->data(), text->size());
        EXPECT_EQ(texture_load_file(table, memory, 0, int32_t(text->size())), 0);
    }
    EXPECT_EQ(logs.count("texture_load_file: raw ptr=0 len=40"), 0u);
    EXPECT_EQ(logs.count("texture_load_file: raw ptr=0 len=41 path_empty=false path=" + forty_one), 1u)
        << logs.all();
    // The line gives the true length, 120, but cuts the path after 80 characters.
    EXPECT_EQ(logs.count("len=120 path_empty=false path=" + std::string(80, 'c')), 1u);
    EXPECT_EQ(logs.count(std::string(81, 'c')), 1u);   // only the not-found line carries it whole
    // A range outside memory reads as the empty path.
    EXPECT_EQ(texture_load_file(table, memory, 200, 100), 0);
    // 200 + 100 = 300 passes the 256 bytes of memory. The line still shows the length the guest
    // asked for.
    EXPECT_EQ(logs.count("len=100 path_empty=true path="), 1u);
}

TEST_F(TextureTableTest, AFileChangedOnDiskLoadsAfresh) {
    add_file("assets/a.png", "gradient.png");
    TextureTable table = make_table();
    const uint32_t first = table.load_file("assets/a.png");
    settle(table);
    EXPECT_EQ(table.load_file("assets/a.png"), first) << "unchanged: one texture, one more reference";
    add_file("assets/a.png", "rgba8.png");
    const uint32_t second = table.load_file("assets/a.png");
    // Sharing depends on the file's state as well as its path: once it is replaced, the same path
    // gives a new handle.
    EXPECT_NE(second, first);
    settle(table);
    EXPECT_EQ(table.info(second), (std::pair{2u, 2u}));
    // The earlier handle keeps the image it was loaded with, so a changed file never alters a
    // texture under its holder.
    EXPECT_EQ(table.info(first), (std::pair{4u, 4u}));
}

// The texture budget is process-wide; each test runs in a process of its own, and measures what
// it changes.
class TextureBudgetTest : public TextureTableTest {
protected:
    static uint64_t held() { return core::texture_budget().held(); }
    // Leaves `room` bytes of the budget free while the result lives.
    static core::ByteReservation leave_room(uint64_t room) {
        // The numbers are unsigned, so room must not exceed what is still free or the subtraction
        // wraps round.
        auto taken = core::texture_budget().reserve(core::texture_budget().limit() - held() - room);
        EXPECT_TRUE(taken);
        // After a failure an empty reservation is returned, so the test goes on and reports its
        // own checks.
        return taken ? std::move(*taken) : core::ByteReservation();
    }
};

TEST_F(TextureBudgetTest, ATextureCountsItsCopiesUntilItsFreedRecordGoes) {
    // 4x4 with mips: level bytes 64 + 16 + 4 = 84, held three times while uploading.
    EXPECT_EQ(texture_footprint_bytes(4, 4), 3 * 84u);
    // With false all levels count, 64 + 16 + 4 = 84. With true only the base level does, 4 x 4 x 4
    // = 64.
    EXPECT_EQ(texture_gpu_bytes(4, 4, false), 84u);
    EXPECT_EQ(texture_gpu_bytes(4, 4, true), 64u);
    // Fourteen levels from 8192 down to 1 add up to 4 x (4^14 - 1) / 3 = 357913940 bytes.
    EXPECT_EQ(texture_footprint_bytes(8192, 8192), 3 * 357913940ull);
    add_file("assets/a.png", "gradient.png");
    TextureTable table = make_table();
    const uint64_t before = held();
    // The loader may already have decoded it here, so the placeholder's share is not checked.
    const uint32_t handle = table.load_file("assets/a.png");
    settle(table);
    // Once installed, the texture counts 3 x 84 = 252 bytes, and the placeholder's share is gone.
    EXPECT_EQ(held() - before, texture_footprint_bytes(4, 4));
    const uint32_t uploaded[] = {handle};
    table.release_uploaded_pixels(uploaded);
    EXPECT_EQ(held() - before, 84u) << "the GPU copy alone once the CPU copy went";
    table.free(handle);
    {
        // The freed record owns the remaining bytes. This block ends its life, and only then does
        // the budget get them back.
        gpu::TextureChanges changes = table.take_frame_changes(TextureUploadBudget{});
        ASSERT_EQ(changes.freed.size(), 1u);
        EXPECT_EQ(held() - before, 84u) << "the frame that freed it may still draw it";
    }
    // The table is still alive here, so the bytes came back with the record and not through the
    // table's destructor.
    EXPECT_EQ(held(), before);
}

TEST_F(TextureBudgetTest, LoadsPastTheBudgetKeepTheirPlaceholdersWithOneWarningAFrame) {
    add_file("assets/one.png", "gradient.png");
    add_file("assets/two.png", "gradient.png");
    const std::vector<uint8_t> png = test::read_bytes(m_mods / "assets" / "one.png");
    TextureTable table = make_table(1);  // one loader: the files decode in the order asked
    // Leaves 252 + 10 = 262 bytes, enough for one 4x4 texture but not for two. The reservation has
    // to stay in a variable, since its bytes return as soon as it is destroyed.
    core::ByteReservation rest = leave_room(texture_footprint_bytes(4, 4) + 10);
    test::LogCapture logs;
    const uint32_t one = table.load_file("assets/one.png");
    const uint32_t two = table.load_file("assets/two.png");
    ASSERT_NE(two, one) << "two paths, two textures";
    EXPECT_EQ(settle(table), std::vector<uint32_t>{one});
    EXPECT_EQ(table.info(one), (std::pair{4u, 4u}));
    EXPECT_EQ(table.info(two), (std::pair{1u, 1u})) << "refused: it stays a placeholder";
    EXPECT_EQ(table.pending(), 0u);
    // A frame's refusals are one line, said at its flush.
    EXPECT_EQ(table.load(png), 0u);
    EXPECT_EQ(table.load(png), 0u);
    table.flush_async(TextureUploadBudget{});
    // The second flush has no new refusals and must add no line. That leaves two warnings: one
    // from the flush in settle and one from the flush above.
    table.flush_async(TextureUploadBudget{});
    const auto warnings = logs.messages({.level = log::Level::Warn});
    ASSERT_EQ(warnings.size(), 2u) << logs.all();
    EXPECT_TRUE(warnings[0].starts_with("texture_load_file: assets/two.png (4x4) refused: decoded textures hold "))
        << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with(fmt::format("more would pass the limit of {}", core::texture_budget().limit())))
        << warnings[0];
    EXPECT_TRUE(warnings[1].starts_with("texture_load (4x4) refused: decoded textures hold ")) << warnings[1];
    // Two loads were refused since the previous flush: the first is spelled out and the other
    // appears only in the count.
    EXPECT_TRUE(warnings[1].ends_with(" (and 1 more refused since the last frame)")) << warnings[1];

    // Room made, a game that frees the refused texture and asks again gets it.
    table.free(one);
    table.free(two);
    // Freed records still count against the budget. Dropping the returned changes at once destroys
    // them, which makes the room the reload needs.
    table.take_frame_changes(TextureUploadBudget{});
    const uint32_t again = table.load_file("assets/two.png");
    settle(table);
    EXPECT_EQ(table.info(again), (std::pair{4u, 4u}));
}

}  // namespace
}  // namespace quorvane::host
