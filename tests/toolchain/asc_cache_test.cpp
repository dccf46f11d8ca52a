/*
 * Checks the digests a build cache compares: hash_sources over a project folder and
 * hash_build_state over a build's script and compiler. The fixture lays out two sibling mods in a
 * temporary folder, one as the project and one as a library it may read. Table-driven tests then
 * lay both out afresh, or the project alone where nothing touches the library, apply a case's
 * setup and compare digests. A budget with a stop flag, a deadline and a byte count goes into the
 * hashing, and running out of it has to show as an empty optional.
 */
#include "toolchain/asc_cache.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "support/test_support.h"

namespace quorvane::toolchain {
namespace {

namespace fs = std::filesystem;

// The helpers are public because the case tables hold lambdas that call them through a reference
// to this base class; protected access would be refused there, even inside a TEST_F body.
class AscCacheTest : public ::testing::Test {
public:
    // Canonical, as the build gives its folders.
    fs::path top() const { return fs::canonical(m_dir.path()); }
    // Project and library are siblings under mods, which is what makes the relative links `../lib`
    // and `../lib/index.ts` in the cases lead from one into the other.
    fs::path project() const { return top() / "mods" / "game"; }
    fs::path library() const { return top() / "mods" / "lib"; }
    void write(const fs::path& file, std::string_view text) const { test::write_text(file, text); }
    // ASSERT_EQ only leaves this function, so a caller that must not go on has to ask
    // HasFatalFailure itself.
    void fifo(const fs::path& file) const { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file; }
    std::vector<fs::path> read_folders() const { return {project(), library()}; }
    // The budget comes by value, so each call starts with the full amount the caller named and two
    // calls can be compared.
    std::optional<std::string> digest(HashBudget budget = {}) const {
        return hash_sources(project(), read_folders(), budget);
    }

    void SetUp() override {
        write(project() / "main.ts", "export function mod_update(): void {}\n");
        write(library() / "index.ts", "export const a = 1;\n");
    }

private:
    test::TempDir m_dir;
};

// A FIFO, a device or a link counts as what it is and where it leads, without being opened: a
// change the compiler could see changes the digest, one out of its reach does not.
TEST_F(AscCacheTest, WhatASourceIsDecidesHowItCounts) {
    using Step = std::function<void(const AscCacheTest&)>;
    struct Case {
        std::string_view what;
        Step make;
        Step change;
        bool changes_digest;
    };
    const Case cases[] = {
        {"a FIFO becoming a file", [](auto& t) { t.fifo(t.project() / "pipe.ts"); },
         [](auto& t) {
             fs::remove(t.project() / "pipe.ts");
             t.write(t.project() / "pipe.ts", "");
         },
         true},
        {"a link to /dev/zero led elsewhere", [](auto& t) { fs::create_symlink("/dev/zero", t.project() / "zero.ts"); },
         [](auto& t) {
             // Source and target are both character devices, so the kind of file stays the same
             // and only the place the link leads to tells the two states apart.
             fs::remove(t.project() / "zero.ts");
             fs::create_symlink("/dev/null", t.project() / "zero.ts");
         },
         true},
        {"a link to a FIFO in a library mod",
         [](auto& t) {
             t.fifo(t.library() / "pipe.ts");
             fs::create_symlink(t.library() / "pipe.ts", t.project() / "pipe.ts");
         },
         [](auto& t) {
             // The link in the project stays as it was; what changes is the thing at its end, from
             // a FIFO to a regular file.
             fs::remove(t.library() / "pipe.ts");
             t.write(t.library() / "pipe.ts", "export const p = 1;\n");
         },
         true},
        {"a linked library source edited", [](auto& t) { fs::create_symlink("../lib/index.ts", t.project() / "lib.ts"); },
         [](auto& t) { t.write(t.library() / "index.ts", "export const a = 2;\n"); }, true},
        {"a linked library folder's source edited", [](auto& t) { fs::create_symlink("../lib", t.project() / "shared"); },
         [](auto& t) { t.write(t.library() / "index.ts", "export const a = 2;\n"); }, true},
        {"a source added beside links back into the project",
         [](auto& t) {
             fs::create_directories(t.project() / "assembly");
             // These links form loops: `again` is the project itself, `assembly/up` leads back to
             // it and `root` holds the whole file system. The walk has to end in spite of them and
             // still notice extra.ts in the real folder.
             fs::create_symlink(".", t.project() / "again");
             fs::create_symlink("..", t.project() / "assembly" / "up");
             fs::create_symlink("/", t.project() / "root");
         },
         [](auto& t) { t.write(t.project() / "assembly" / "extra.ts", "export const x = 1;\n"); }, true},
        {"a source edited behind a link out of the read folders",
         [](auto& t) {
             // This file lies beside mods, in neither read folder, so its bytes may change without
             // the digest moving.
             t.write(t.top() / "outside.ts", "export const o = 1;\n");
             fs::create_symlink(t.top() / "outside.ts", t.project() / "far.ts");
         },
         [](auto& t) { t.write(t.top() / "outside.ts", "export const o = 2;\n"); }, false},
        {"a source added behind a folder link out of the read folders",
         [](auto& t) {
             fs::create_directories(t.top() / "elsewhere");
             fs::create_symlink(t.top() / "elsewhere", t.project() / "elsewhere");
         },
         [](auto& t) { t.write(t.top() / "elsewhere" / "more.ts", "export const m = 1;\n"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases alter both mods, so both are removed before SetUp, which gtest has already run
        // once, writes them again.
        fs::remove_all(project());
        fs::remove_all(library());
        SetUp();
        c.make(*this);
        if (HasFatalFailure()) return;
        const auto before = digest();
        ASSERT_TRUE(before.has_value());
        // An unchanged tree must hash alike twice. Without this check a digest that varied by
        // itself would pass every case that expects a change.
        EXPECT_EQ(digest(), before);
        c.change(*this);
        const auto after = digest();
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(*after != *before, c.changes_digest);
    }
}

// Past a bound, or with its budget spent, the hashing gives no digest rather than a partial one.
TEST_F(AscCacheTest, PastABoundThereIsNoDigest) {
    // Declared before the table because the first case's budget keeps its address. It is already
    // true, so the hashing meets the stop from its start.
    std::atomic<bool> stop{true};
    struct Case {
        std::string_view what;
        std::function<void(const AscCacheTest&)> make;
        HashBudget budget;
    };
    // Each case breaks one bound alone. For the byte budget, main.ts has 38 bytes against the 10
    // allowed.
    const Case cases[] = {
        {"the build is stopped", [](auto&) {}, {.stop = &stop}},
        {"its deadline has passed", [](auto&) {}, {.deadline = std::chrono::steady_clock::now()}},
        {"its bytes are spent", [](auto&) {}, {.bytes_left = 10}},
        {"a source is too large",
         [](auto& t) {
             // One byte over the bound; resize_file sets the length without the test writing that
             // many bytes.
             t.write(t.project() / "big.ts", "");
             fs::resize_file(t.project() / "big.ts", max_hashed_file_bytes + 1);
         },
         {}},
        {"a source is a link to nothing", [](auto& t) { fs::create_symlink("missing.ts", t.project() / "broken.ts"); }, {}},
        {"the folders are too deep",
         [](auto& t) {
             fs::path deep = t.project();
             for (int i = 0; i < 70; ++i) deep /= "d";
             t.write(deep / "deep.ts", "");
         },
         {}},
        {"there are too many sources",
         [](auto& t) {
             // SetUp's main.ts is already one source, so these max_hashed_sources files take the
             // project to one more than the bound.
             for (size_t i = 0; i < max_hashed_sources; ++i) std::ofstream(t.project() / ("s" + std::to_string(i) + ".ts"));
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(project());
        SetUp();
        // The fresh project has a digest under the default budget, so the nullopt below comes from
        // the case's own file or budget.
        ASSERT_TRUE(digest().has_value());
        c.make(*this);
        EXPECT_EQ(digest(c.budget), std::nullopt);
    }
}

// The build script and the compiler are read only when they are regular files: a FIFO in the
// place of package.json gives no digest, at once.
TEST_F(AscCacheTest, ABuildScriptThatIsNoFileGivesNoDigest) {
    write(project() / "compiler", "asc 1\n");
    fifo(project() / "package.json");
    BuildInputs inputs{.args = {"main.ts"}, .package_json = project() / "package.json",
                       .compiler = project() / "compiler", .read_folders = read_folders()};
    HashBudget budget;
    EXPECT_EQ(hash_build_state(project(), inputs, budget), std::nullopt);
    // With the FIFO out of the inputs the same project does give a digest, which pins the refusal
    // above on package.json.
    inputs.package_json.reset();
    EXPECT_NE(hash_build_state(project(), inputs, budget), std::nullopt);
}

}  // namespace
}  // namespace quorvane::toolchain
