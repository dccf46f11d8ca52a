/*
 * Checks that ObjectStore writes and reads git's loose objects as git does, inside a temporary
 * folder. Objects go in through write_object and write_tree, or as bytes planted by hand where the
 * store would not produce them, and come back through read_object, read_tree and read_commit. A
 * commit names a tree, a tree names blobs and further trees, and an id's 40 hex digits also give
 * the object's path. Errors are mostly compared by exact text, so rewording one in the store
 * breaks these tests.
 */
#include "toolchain/object_store.h"

#include <zlib.h>

#include "support/test_support.h"
#include "toolchain/tree_bomb.h"

namespace quorvane::toolchain {
namespace {
namespace fs = std::filesystem;

std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
std::string as_text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::string compressed(std::string_view raw) {
    // compressBound gives the largest size the output can need. compress then sets size to the
    // bytes it used, and the resize drops the tail so that the file ends with the zlib stream.
    uLongf size = compressBound(raw.size());
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
    out.resize(size);
    return out;
}

class ObjectStoreTest : public ::testing::Test {
protected:
    // Plants a loose object file with exactly these (uncompressed) bytes under a made-up id.
    std::string plant(std::string_view raw, std::string id = std::string(40, 'a')) {
        // The first two digits name the folder and the other 38 the file. The bytes do not hash to
        // the id, so a successful read also shows that the store does not compare the two.
        test::write_text(m_dir.path() / "mod" / ".git" / "objects" / id.substr(0, 2) / id.substr(2), compressed(raw));
        return id;
    }
    // Members are built from top to bottom: m_fs needs the path of m_dir, and m_store needs m_fs.
    test::TempDir m_dir;
    ModFs m_fs{m_dir.path()};
    ObjectStore m_store{m_fs, "mod"};
};

TEST_F(ObjectStoreTest, GivesGitsIds) {
    EXPECT_EQ(TRY_OR_FAIL(m_store.write_object("blob", {})), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
    EXPECT_EQ(TRY_OR_FAIL(m_store.write_object("blob", as_bytes("abc\n"))), "8baef1b4abc478178b004d62031cf7fe6db6f903");
    EXPECT_EQ(TRY_OR_FAIL(m_store.write_tree(TreeNode{})), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
    EXPECT_TRUE(fs::is_regular_file(m_dir.path() / "mod/.git/objects/8b/aef1b4abc478178b004d62031cf7fe6db6f903"));
    EXPECT_EQ(as_text(TRY_OR_FAIL(m_store.read_object("blob", "8baef1b4abc478178b004d62031cf7fe6db6f903"))), "abc\n");
}

TEST_F(ObjectStoreTest, NeverRewritesAnObjectFile) {
    const std::string id = TRY_OR_FAIL(m_store.write_object("blob", as_bytes("abc\n")));
    const fs::path file = m_dir.path() / "mod" / ".git" / "objects" / id.substr(0, 2) / id.substr(2);
    // Damaging the file makes a rewrite visible. The second write must return the same id and
    // leave these bytes alone, because a file already at that path counts as the object.
    test::write_text(file, "damaged");
    EXPECT_EQ(TRY_OR_FAIL(m_store.write_object("blob", as_bytes("abc\n"))), id);
    EXPECT_EQ(test::read_text(file), "damaged");
}

TEST_F(ObjectStoreTest, IgnoresTheLengthInTheHeader) {
    // The explicit 11 keeps the NUL and what follows it: seven header bytes, the NUL, three of
    // content. The header claims 99, yet the read returns the three that are there.
    const std::string id = plant(std::string("blob 99\0abc", 11));
    EXPECT_EQ(as_text(TRY_OR_FAIL(m_store.read_object("blob", id))), "abc");
}

TEST_F(ObjectStoreTest, TellsWhatIsWrongWithADamagedObject) {
    const std::string sha(20, 'x');
    struct Case {
        std::string_view name;
        std::string file;   // compressed unless `raw`
        bool raw;
        std::string_view type;
        std::string_view message;
    };
    // Rows go from the outside in: inflate, then the header, then tree entries. Tree literals are
    // split after the NUL because a digit right behind \0 would join the escape, and \040 is a
    // space. The last row carries a full 20-byte id, so the name is what fails.
    const Case cases[] = {
        {"not zlib", "plain text", true, "blob", "inflate: incorrect header check"},
        {"cut short", compressed("blob 3\0abc").substr(0, 6), true, "blob", "inflate: unexpected end of stream"},
        {"no NUL", "blob 3abc", false, "blob", "no NUL"},
        {"no space", std::string("blob3\0abc", 9), false, "blob", "bad header"},
        {"wrong type", std::string("blob 3\0abc", 10), false, "tree", "expected tree, got blob"},
        {"header not UTF-8", std::string("bl\xff 3\0abc", 10), false, "blob", "invalid utf-8 sequence at byte 2"},
        {"tree without space", std::string("tree 5\0" "40000", 12), false, "tree", "tree: no space"},
        {"tree space last", std::string("tree 7\0" "100644 ", 14), false, "tree", "tree: no NUL"},
        {"tree without NUL", std::string("tree 9\0" "100644 ab", 15), false, "tree", "tree: no NUL"},
        {"tree short sha", std::string("tree 12\0" "100644 a\0xyz", 20), false, "tree", "tree: short sha"},
        {"tree name not UTF-8", std::string("tree 30\0" "100644 \xff\0", 17) + sha, false, "tree",
         "invalid utf-8 sequence at byte 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        const std::string id(40, 'b');
        test::write_text(m_dir.path() / "mod/.git/objects/bb" / id.substr(2), c.raw ? c.file : compressed(c.file));
        // Starts as success, so a reader that accepts the bytes fails the assertion below. Moving
        // just the error lets two result types share the checks.
        Result<void> outcome = ok();
        if (c.type == "tree") {
            auto tree = m_store.read_tree(id, "");
            if (!tree.ok()) outcome = std::move(tree).error();
        } else {
            auto object = m_store.read_object(c.type, id);
            if (!object.ok()) outcome = std::move(object).error();
        }
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().kind(), ErrorKind::InvalidData);
        EXPECT_EQ(outcome.error().to_string(), c.message);
    }
    auto missing = m_store.read_object("blob", std::string(40, 'c'));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(missing.error().to_string(), fmt::format("object {} not found", std::string(40, 'c')));
    // Once git has packed the history, the answer says why the object is not read.
    test::write_text(m_dir.path() / "mod/.git/objects/pack/pack-1.pack", "PACK");
    missing = m_store.read_object("blob", std::string(40, 'c'));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(missing.error().to_string(),
              fmt::format("object {} not found: git has packed the history (git gc, git repack); the system reads "
                          "loose objects only",
                          std::string(40, 'c')));
    for (std::string_view bad : {"c", "../../../../etc/passwd", "zz"}) {
        auto refused = m_store.read_object("blob", bad);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().to_string(), fmt::format("bad object id: {}", bad));
    }
}

TEST_F(ObjectStoreTest, SortsTreesAsGitDoesAndReadsThemBack) {
    const std::string blob = TRY_OR_FAIL(m_store.write_object("blob", as_bytes("x")));
    TreeNode root;
    // Git orders a folder as if its name ended in a slash. The bytes '-' (0x2D), '.' (0x2E), '/'
    // (0x2F) and '0' (0x30) rise in that order, so folder a belongs between a.b and a0, where a
    // plain sort would put it first.
    root.files = {{"a0", blob}, {"a-b", blob}, {"a.b", blob}};
    root.dirs["a"].files = {{"inner", blob}};
    const std::string tree = TRY_OR_FAIL(m_store.write_tree(root));
    const std::string data = as_text(TRY_OR_FAIL(m_store.read_object("tree", tree)));
    std::vector<std::string> names;
    for (size_t pos = 0; pos < data.size();) {
        const size_t space = data.find(' ', pos);
        const size_t nul = data.find('\0', space);
        names.push_back(data.substr(space + 1, nul - space - 1));
        // Skips the NUL and the 20 raw id bytes by count, since an id byte may itself equal a
        // space or NUL.
        pos = nul + 21;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a-b", "a.b", "a", "a0"}));
    const auto files = TRY_OR_FAIL(m_store.read_tree(tree, ""));
    EXPECT_EQ(files, (std::map<std::string, std::string>{{"a-b", blob}, {"a.b", blob}, {"a/inner", blob}, {"a0", blob}}));
}

TEST_F(ObjectStoreTest, ReadsOtherModesAsFiles) {
    const std::string blob = TRY_OR_FAIL(m_store.write_object("blob", as_bytes("x")));
    std::string raw_id(20, '\0');
    for (size_t i = 0; i < 20; ++i) raw_id[i] = static_cast<char>(std::stoi(blob.substr(2 * i, 2), nullptr, 16));
    std::string data;
    // write_object stores the bytes as they come, which allows these modes and an unsorted order.
    // Even 160000, which in git names a commit of another repository, must read as a file.
    for (std::string_view entry : {"100755 run", "120000 link", "160000 sub"}) data += std::string(entry) + '\0' + raw_id;
    const std::string tree = TRY_OR_FAIL(m_store.write_object("tree", as_bytes(data)));
    const auto files = TRY_OR_FAIL(m_store.read_tree(tree, "pre"));
    EXPECT_EQ(files, (std::map<std::string, std::string>{{"pre/link", blob}, {"pre/run", blob}, {"pre/sub", blob}}));
}

TEST_F(ObjectStoreTest, RefusesATreeNestedTooDeep) {
    TreeNode root;
    TreeNode* node = &root;
    for (int i = 0; i < 300; ++i) node = &node->dirs["d"];
    node->files = {{"leaf", TRY_OR_FAIL(m_store.write_object("blob", {}))}};
    auto written = m_store.write_tree(root);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().to_string(), "tree nested deeper than 256 levels");

    // A foreign tree of 300 levels, built bottom up.
    std::string id = TRY_OR_FAIL(m_store.write_tree(TreeNode{}));
    // A parent's bytes contain its child's id, so the deepest tree is written first and id ends as
    // the top one. write_object handles one tree at a time and so meets no depth limit.
    for (int i = 0; i < 300; ++i) {
        std::string raw(20, '\0');
        for (size_t b = 0; b < 20; ++b) raw[b] = static_cast<char>(std::stoi(id.substr(2 * b, 2), nullptr, 16));
        id = TRY_OR_FAIL(m_store.write_object("tree", as_bytes(std::string("40000 d") + '\0' + raw)));
    }
    auto read = m_store.read_tree(id, "");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(read.error().to_string(), "tree nested deeper than 256 levels");
}

TEST_F(ObjectStoreTest, RefusesATreeThatNamesTooMuch) {
    struct Case {
        std::string name;
        int levels;
        size_t name_bytes;
        std::string error;
    };
    // Each row must meet its own limit first. A path of 21 one-byte names and 20 slashes has 41
    // bytes, so a million of them stay below 64 MiB (67,108,864 bytes). At 250 bytes a name, 64
    // MiB is used up after about 268,000 names, well before a million.
    const Case cases[] = {
        {"many paths", 21, 1, "tree names more than 1000000 files and folders"},
        {"long paths", 18, 250, "tree's paths take more than 64 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = "bomb" + std::to_string(c.levels);
        const std::string commit = test::write_tree_bomb(m_fs, prefix, c.levels, c.name_bytes);
        ObjectStore store(m_fs, prefix);
        const ParsedCommit parsed = TRY_OR_FAIL(store.read_commit(commit));
        auto read = store.read_tree(parsed.tree, "");
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().kind(), ErrorKind::InvalidData);
        EXPECT_EQ(read.error().to_string(), c.error);
    }
}

TEST_F(ObjectStoreTest, ReadsCommitsWithEitherLineEnd) {
    const std::string tree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
    const std::string parent(40, '1');
    const std::string lf = "tree " + tree + "\nparent " + parent +
                           "\nauthor agent <agent@quorvane.invalid> -42 +0000\ncommitter x\n\nword\n\nword\n";
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (const std::string& text : {lf, crlf}) {
        const std::string id = TRY_OR_FAIL(m_store.write_object("commit", as_bytes(text)));
        const ParsedCommit commit = TRY_OR_FAIL(m_store.read_commit(id));
        EXPECT_EQ(commit.tree, tree);
        EXPECT_EQ(commit.parent, parent);
        EXPECT_EQ(commit.author, "agent <agent@quorvane.invalid>");
        EXPECT_EQ(commit.time, -42);
        EXPECT_EQ(commit.message, "word\n\nword");
    }
    // With no tree, no blank line, a time that is not a number and two parents, the read still
    // succeeds and leaves empty or zero values.
    const std::string odd = TRY_OR_FAIL(m_store.write_object("commit", as_bytes("author x +zz +0000\nparent a\nparent b")));
    const ParsedCommit parsed = TRY_OR_FAIL(m_store.read_commit(odd));
    EXPECT_EQ(parsed.time, 0);
    EXPECT_EQ(parsed.parent, "a") << "the first parent is the branch's own line";
    EXPECT_EQ(parsed.message, "");
    EXPECT_EQ(parsed.tree, "");

    // A message and an author in Latin-1, as git writes them from a terminal of that encoding.
    const std::string latin1 = TRY_OR_FAIL(m_store.write_object(
        "commit", as_bytes("tree " + tree + "\nauthor Ren\xE9 <r@example.invalid> 7 +0000\n\ncaf\xE9 cr\xE8me\n")));
    const ParsedCommit read = TRY_OR_FAIL(m_store.read_commit(latin1));
    // 0xE9 and 0xE8 would open three-byte UTF-8 sequences, but a space or letter follows, so each
    // becomes one U+FFFD and the next character stays. A tree's file name in bad UTF-8 is an error
    // instead.
    EXPECT_EQ(read.message, "caf\uFFFD cr\uFFFDme");
    EXPECT_EQ(read.author, "Ren\uFFFD <r@example.invalid>");
    EXPECT_EQ(read.time, 7);
}

}  // namespace
}  // namespace quorvane::toolchain
