/*
 * Exercises the file-saving functions on real temporary folders: save_atomic and save_atomic_at
 * replace a value through a staging file, while save_new_file takes the first free name from a
 * candidate function. Many tests pass a hook that the save calls with a SaveStep and a path; by
 * returning an error or changing the folder there, a test fails one step or wins a race at an
 * exact point. Afterwards the tests look at the target's content, and often at its permission bits
 * and the sorted folder listing, where a leftover staging file shows up as an extra name.
 */
#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace quorvane::core {
namespace {

namespace fs = std::filesystem;

// The span borrows the text's storage, so the string behind it must outlive the save. No
// terminator is counted: an empty literal gives zero bytes.
std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The mask drops the file type and keeps the permission, set-id and sticky bits, so a regular
// file's 0100640 comes back as 0640. With the struct zeroed first, a failed stat yields 0 instead
// of stale memory.
mode_t mode_of(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st.st_mode & 07777;
}

// Every name in the folder; a staging file left behind shows up here.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // directory_iterator promises no order, so the names are sorted before callers compare them
    // with fixed lists. The order is by byte: "cat.png" comes before "cat_2.png" because '.' is
    // lower than '_'.
    std::sort(names.begin(), names.end());
    return names;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// temporary folder and may compare the whole listing.
class SaveAtomicTest : public ::testing::Test {
protected:
    fs::path file(std::string_view name) const { return m_dir.path() / name; }
    test::TempDir m_dir;
};

TEST_F(SaveAtomicTest, CreatesAndReplacesTheFile) {
    auto target = file("slot1");
    ASSERT_OK(save_atomic(target, as_bytes("first value")));
    EXPECT_EQ(test::read_text(target), "first value");
    ASSERT_OK(save_atomic(target, as_bytes("second")));
    EXPECT_EQ(test::read_text(target), "second");
    // An empty value is still a value: the target must remain as a regular file of length 0,
    // neither removed nor left holding "second".
    ASSERT_OK(save_atomic(target, as_bytes("")));
    EXPECT_TRUE(fs::is_regular_file(target));
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_EQ(names_in(m_dir.path()), std::vector<std::string>{"slot1"});
}

TEST_F(SaveAtomicTest, CreatesMissingParentFolders) {
    // Neither "saves" nor "saves/deep" exists yet, so two folder levels have to be made before
    // anything can be staged beside the target.
    auto target = file("saves/deep/slot");
    ASSERT_OK(save_atomic(target, as_bytes("abc")));
    EXPECT_EQ(test::read_text(target), "abc");
}

TEST_F(SaveAtomicTest, WritesLargeValuesWhole) {
    // The length is 3145745 bytes, 17 past a round 3 MiB, so a tail that fits no even block must
    // arrive too. The single 'x' in the run of 'q' makes data shifted around that spot compare
    // unequal.
    std::string big(3 * 1024 * 1024 + 17, 'q');
    big[12345] = 'x';
    auto target = file("big");
    ASSERT_OK(save_atomic(target, as_bytes(big)));
    EXPECT_EQ(test::read_text(target), big);
}

TEST_F(SaveAtomicTest, KeepsThePermissionBitsOfAnExistingTarget) {
    // 0444 belongs here because replacing a file by rename needs write permission on the folder,
    // not on the file itself.
    for (mode_t mode : {mode_t{0640}, mode_t{0600}, mode_t{0444}, mode_t{0755}}) {
        SCOPED_TRACE(mode);
        auto target = file("kept");
        // The previous round may have left a read-only file, which write_text could not open for
        // writing without root, so each round starts from a new one. The chmod comes after the
        // write because the umask affects the mode a file is created with.
        fs::remove(target);
        test::write_text(target, "old");
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        ASSERT_OK(save_atomic(target, as_bytes("new")));
        EXPECT_EQ(test::read_text(target), "new");
        EXPECT_EQ(mode_of(target), mode);
    }
}

TEST_F(SaveAtomicTest, StagesBesideTheTargetUnderAProcessUniqueName) {
    auto target = file("entry.json");
    std::vector<fs::path> staged;
    // Reserve is reported once for each name tried, so two entries after two saves mean that both
    // got their first name. The other steps pass through untouched.
    auto record = [&](SaveStep step, const fs::path& staging) -> Result<void> {
        if (step == SaveStep::Reserve) staged.push_back(staging);
        return ok();
    };
    ASSERT_OK(save_atomic(target, as_bytes("a"), record));
    ASSERT_OK(save_atomic(target, as_bytes("b"), record));
    ASSERT_EQ(staged.size(), 2u);
    // With process id 4242 and counter 7 the name is ".qvtmp.4242.7". The id keeps processes
    // running at the same time apart, and the captured counter does the same for saves within one
    // process.
    const std::regex pattern("\\.qvtmp\\." + std::to_string(::getpid()) + "\\.([0-9]+)");
    std::vector<uint64_t> counters;
    for (const auto& staging : staged) {
        SCOPED_TRACE(staging.string());
        EXPECT_EQ(staging.parent_path(), m_dir.path());
        std::smatch match;
        std::string name = staging.filename().string();
        ASSERT_TRUE(std::regex_match(name, match, pattern));
        counters.push_back(std::stoull(match[1].str()));
    }
    // The counter must rise from save to save; if it restarted, two saves in this process could
    // pick the same staging name.
    EXPECT_GT(counters[1], counters[0]);
    EXPECT_EQ(names_in(m_dir.path()), std::vector<std::string>{"entry.json"});
}

TEST_F(SaveAtomicTest, WritesAndReplacesNamesUpToTheFileSystemsLongest) {
    // The staging name does not grow with the target's: 255 bytes is the most an entry takes.
    for (size_t length : {size_t{200}, size_t{241}, size_t{250}, size_t{255}}) {
        SCOPED_TRACE(length);
        const std::string name(length, 'n');
        ASSERT_OK(save_atomic(file(name), as_bytes("first")));
        // The second save goes through the replacing path, which must cope with the same name
        // length as the creating one.
        ASSERT_OK(save_atomic(file(name), as_bytes("second")));
        EXPECT_EQ(test::read_text(file(name)), "second");
        EXPECT_EQ(names_in(m_dir.path()), std::vector<std::string>{name});
        // Without this the next round's listing would hold two names and the comparison with a
        // single one would fail.
        fs::remove(file(name));
    }
}

TEST_F(SaveAtomicTest, AFailedStepLeavesTheOldValueAndNoStagingFile) {
    struct Case { SaveStep step; const char* name; };
    const Case cases[] = {{SaveStep::Reserve, "reserve"},
                          {SaveStep::Permissions, "permissions"},
                          {SaveStep::Write, "write"},
                          {SaveStep::Sync, "sync"},
                          {SaveStep::Rename, "rename"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = file("value");
        // The old content and mode are set again in every round, so a round does not depend on
        // what the one before it left.
        test::write_text(target, "old value");
        ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
        // Only the step of this case fails. For Write the error reads "injected write failure",
        // and the check below looks for "injected write" inside the full text, which leaves room
        // for context added around it.
        auto inject = [&](SaveStep step, const fs::path&) -> Result<void> {
            if (step == c.step) return Error::msg("injected {} failure", c.name);
            return ok();
        };
        auto saved = save_atomic(target, as_bytes("new value"), inject);
        ASSERT_FALSE(saved.ok());
        EXPECT_NE(saved.error().to_string().find(std::string("injected ") + c.name), std::string::npos)
            << saved.error().to_string();
        EXPECT_EQ(test::read_text(target), "old value");
        // The old mode has to survive along with the old bytes, so a failing save must not touch
        // the target's permissions before the rename.
        EXPECT_EQ(mode_of(target), 0640u);
        EXPECT_EQ(names_in(m_dir.path()), std::vector<std::string>{"value"});
    }
}

TEST_F(SaveAtomicTest, AWriteFailingMidwayLeavesNothingBehind) {
    // More than one write call's worth, failed after the first piece is on disk.
    std::string big(3 * 1024 * 1024, 'n');
    auto target = file("midway");
    test::write_text(target, "old");
    int writes = 0;
    bool staging_had_data = false;
    auto inject = [&](SaveStep step, const fs::path& staging) -> Result<void> {
        if (step != SaveStep::Write) return ok();
        // The hook runs ahead of each write call, so at the second call the first piece is already
        // in the staging file and its size is above zero. If everything went out in one write, the
        // count would stop at 1, the save would succeed and the assertion below would fail.
        if (++writes == 2) {
            staging_had_data = fs::file_size(staging) > 0;
            return Error::msg("disk full");
        }
        return ok();
    };
    auto saved = save_atomic(target, as_bytes(big), inject);
    ASSERT_FALSE(saved.ok());
    EXPECT_TRUE(staging_had_data);
    EXPECT_EQ(test::read_text(target), "old");
    EXPECT_EQ(names_in(m_dir.path()), std::vector<std::string>{"midway"});
}

TEST_F(SaveAtomicTest, AFailedFirstSaveLeavesNoEntry) {
    auto target = file("fresh");
    // Rename is the latest step the hook can fail, when the staging file is complete. As no target
    // existed before, the folder must end up empty, which shows that the full staging file was
    // removed.
    auto inject = [](SaveStep step, const fs::path&) -> Result<void> {
        if (step == SaveStep::Rename) return Error::msg("injected");
        return ok();
    };
    EXPECT_FALSE(save_atomic(target, as_bytes("x"), inject).ok());
    EXPECT_TRUE(names_in(m_dir.path()).empty());
}

// 0: the save failed with "Permission denied"; 1: it succeeded; 2: it failed otherwise.
int save_expecting_denial(const fs::path& target) {
    // The result doubles as the exit status of the forked child in the next test, hence a small
    // int instead of an assertion. The child keeps 3 for its own failure to drop root.
    auto saved = save_atomic(target, as_bytes("new"));
    if (saved.ok()) return 1;
    return saved.error().to_string().find("Permission denied") != std::string::npos ? 0 : 2;
}

TEST_F(SaveAtomicTest, AFolderWeCannotWriteFailsCleanly) {
    auto folder = file("locked");
    fs::create_directory(folder);
    auto target = folder / "entry";
    test::write_text(target, "old");
    // The child without root has to pass through this folder to reach the locked one. If others
    // could not search it, the denial would come from here and not from the folder under test.
    ASSERT_EQ(::chmod(m_dir.path().c_str(), 0755), 0);
    // 0555 leaves listing and lookup allowed but forbids new entries, so the existing target can
    // still be read while creating a staging file is denied.
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    int outcome = 0;
    if (::geteuid() != 0) {
        outcome = save_expecting_denial(target);
    } else {
        // Root writes into read-only folders, so the save runs in a child that gave up root.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group goes first, because a process that has given up its user id may no longer
            // change its group. _exit ends the child without running destructors or exit handlers,
            // so it does not delete the temporary folder that the parent still uses.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            ::_exit(save_expecting_denial(target));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit status, and WEXITSTATUS would then return a
        // meaningless number.
        ASSERT_TRUE(WIFEXITED(status));
        outcome = WEXITSTATUS(status);
    }
    ::chmod(folder.c_str(), 0755);
    // The folder's write permission is already restored at this point, ahead of the checks, so
    // that the temporary folder can be emptied even without root.
    EXPECT_EQ(outcome, 0) << "1: the save succeeded, 2: another error, 3: could not drop root";
    EXPECT_EQ(test::read_text(target), "old");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"entry"});
}

TEST_F(SaveAtomicTest, NeverFollowsAPlantedStagingName) {
    auto victim = file("victim");
    test::write_text(victim, "precious");
    auto target = file("entry");
    test::write_text(target, "old");
    int planted = 0;
    // The first two names chosen are taken by a symlink and by a stale staging file.
    auto plant = [&](SaveStep step, const fs::path& staging) -> Result<void> {
        // The hook learns the staging path before the save creates it and can occupy it first.
        // Attempt one meets the symlink, attempt two the regular file, and attempt three finds its
        // name free, which makes 3 calls.
        if (step != SaveStep::Reserve) return ok();
        if (planted == 0) fs::create_symlink(victim, staging);
        if (planted == 1) test::write_text(staging, "left by a crash");
        ++planted;
        return ok();
    };
    ASSERT_OK(save_atomic(target, as_bytes("new"), plant));
    EXPECT_EQ(planted, 3);
    EXPECT_EQ(test::read_text(target), "new");
    EXPECT_EQ(test::read_text(victim), "precious");
    // symlink_status looks at the entry itself, so this would fail if a link had taken the
    // victim's place. The four names counted below are victim, entry, the symlink and the stale
    // file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(victim)));
    // What others put there is theirs: neither planted name is removed or written.
    EXPECT_EQ(names_in(m_dir.path()).size(), 4u);
}

TEST_F(SaveAtomicTest, GivesUpAfterSixteenTakenNames) {
    auto victim = file("victim");
    test::write_text(victim, "precious");
    auto target = file("entry");
    test::write_text(target, "old");
    int attempts = 0;
    auto plant = [&](SaveStep step, const fs::path& staging) -> Result<void> {
        if (step == SaveStep::Reserve) {
            ++attempts;
            // Every name offered is taken at once, so no attempt can succeed. create_symlink
            // throws if the path exists, so a staging name offered twice would break the test as
            // well.
            fs::create_symlink(victim, staging);
        }
        return ok();
    };
    auto saved = save_atomic(target, as_bytes("new"), plant);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(), "could not reserve save staging file");
    // The retry loop has to be bounded: in a folder where each name is taken, the save must end
    // with an error after this many tries instead of running on.
    EXPECT_EQ(attempts, max_save_staging_attempts);
    EXPECT_EQ(test::read_text(target), "old");
    EXPECT_EQ(test::read_text(victim), "precious");
}

TEST_F(SaveAtomicTest, RefusesPathsThatNameNoFile) {
    fs::create_directory(file("folder"));
    struct Case { fs::path path; std::string_view message; };
    // In std::filesystem "folder/" has an empty filename, so it is refused for its form alone.
    // "folder" does end in a name and is refused because a folder stands there.
    const Case cases[] = {{"/", "save path has no parent"},
                          {"", "save path has no parent"},
                          {file("folder"), "save destination is not a file"},
                          {file("folder/.."), "save path has no filename"},
                          {file("folder/"), "save path has no filename"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto saved = save_atomic(c.path, as_bytes("x"));
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().message(), c.message);
    }
    EXPECT_TRUE(fs::is_directory(file("folder")));
    // An empty folder shows that no refused path got as far as leaving a staging file inside it.
    EXPECT_TRUE(fs::is_empty(file("folder")));
}

TEST_F(SaveAtomicTest, AFileInThePathIsAnError) {
    test::write_text(file("plain"), "not a folder");
    // The parent is a regular file, so it can neither hold the entry nor be created as a folder.
    // The save must report that and not replace the file to make room.
    auto saved = save_atomic(file("plain/entry"), as_bytes("x"));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(test::read_text(file("plain")), "not a folder");
}

TEST_F(SaveAtomicTest, AFixedStagingNameIsCreatedAfreshAndAFailureTellsItsStep) {
    const int dir = ::open(m_dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    // Each call stages under the same fixed name instead of a numbered one. The descriptor stays
    // open across all the saves and is closed by the test at the end. The second argument may be
    // null when the caller does not need to know which step failed.
    auto save = [&](std::string_view text, SaveFailure* why) {
        return save_atomic_at(dir, "store.json", as_bytes(text), Flush::Yes, m_dir.path(), {}, SaveMode::Private,
                              {"store.json.tmp", why});
    };
    // What a crash left under the name goes; a link there is replaced, never written through.
    test::write_text(file("store.json.tmp"), "half");
    ASSERT_OK(save("one", nullptr));
    test::write_text(file("victim"), "keep");
    // The first save renamed its staging file onto store.json, so the name is free again for the
    // link.
    fs::create_symlink(file("victim"), file("store.json.tmp"));
    ASSERT_OK(save("two", nullptr));
    EXPECT_EQ(test::read_text(file("store.json")), "two");
    EXPECT_EQ(test::read_text(file("victim")), "keep");
    EXPECT_EQ(names_in(m_dir.path()), (std::vector<std::string>{"store.json", "victim"}));
    EXPECT_EQ(mode_of(file("store.json")), 0600u);

    // A folder under the staging name is not cleared away as a file or link is. Creating the
    // staging file then runs into it, so the failure is reported at Reserve with EEXIST, and the
    // stored value stays "two".
    fs::create_directory(file("store.json.tmp"));
    SaveFailure why;
    auto refused = save("three", &why);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(why.step, SaveStep::Reserve);
    EXPECT_EQ(why.err, EEXIST);
    EXPECT_EQ(test::read_text(file("store.json")), "two");

    // A staging name equal to the target must be refused: clearing what stands under the staging
    // name would otherwise delete the very value being replaced.
    auto same = save_atomic_at(dir, "store.json", as_bytes("x"), Flush::No, m_dir.path(), {}, SaveMode::Private,
                               {"store.json", nullptr});
    EXPECT_FALSE(same.ok());
    ::close(dir);
}

TEST(NumberedNames, NumbersTheStemFromTwo) {
    struct Case { std::string_view name; int n; std::optional<std::string> candidate; };
    // Index 0 is the name itself and index n puts n + 1 before the last dot, so index 1 of
    // "my.cat.png" is "my.cat_2.png". A leading dot starts no extension, which gives ".png_2".
    // With a limit of 9999 the last valid index is 9998; 9999 and negative indexes give no name.
    const Case cases[] = {{"cat.png", 0, "cat.png"},       {"cat.png", 1, "cat_2.png"},
                          {"cat.png", 2, "cat_3.png"},     {"my.cat.png", 1, "my.cat_2.png"},
                          {"noext", 1, "noext_2"},         {".png", 1, ".png_2"},
                          {"a.", 1, "a_2."},               {"cat.png", 9998, "cat_9999.png"},
                          {"cat.png", 9999, std::nullopt}, {"cat.png", -1, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.name, c.n));
        EXPECT_EQ(numbered_names(c.name, 9999)(c.n), c.candidate);
    }
}

class SaveNewFileTest : public ::testing::Test {
protected:
    fs::path file(std::string_view name) const { return m_dir.path() / name; }
    test::TempDir m_dir;
};

TEST_F(SaveNewFileTest, TakesTheFirstNameNothingHolds) {
    // What stands in the folder before the save, and the name the new file must get.
    enum class Entry { File, Folder, DanglingLink, LinkToFile };
    // The pairs in present are created before the save, and expected is the name that the save
    // must return.
    struct Case { std::string_view name; std::vector<std::pair<std::string, Entry>> present; std::string expected; };
    const Case cases[] = {
        {"cat.png", {}, "cat.png"},
        {"cat.png", {{"cat.png", Entry::File}}, "cat_2.png"},
        {"cat.png", {{"cat.png", Entry::File}, {"cat_2.png", Entry::File}}, "cat_3.png"},
        {"cat.png", {{"cat.png", Entry::Folder}}, "cat_2.png"},
        {"cat.png", {{"cat.png", Entry::DanglingLink}}, "cat_2.png"},
        {"cat.png", {{"cat.png", Entry::LinkToFile}}, "cat_2.png"},
        {"my.cat.png", {{"my.cat.png", Entry::File}}, "my.cat_2.png"},
        {"noext", {{"noext", Entry::File}}, "noext_2"},
    };
    // Both ways of moving without replacing must give the same results, so the whole table runs
    // once for each.
    for (NoReplaceMove move : {NoReplaceMove::Rename, NoReplaceMove::Link}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} {} entries, link={}", c.name, c.present.size(), move == NoReplaceMove::Link));
            test::TempDir dir;
            test::write_text(dir.path() / "victim", "precious");
            for (const auto& [name, entry] : c.present) {
                const fs::path at = dir.path() / name;
                if (entry == Entry::File) test::write_text(at, "old " + name);
                if (entry == Entry::Folder) fs::create_directory(at);
                // The link's target is never created. A check that follows links would call this
                // name free, yet the entry exists and must count as taken.
                if (entry == Entry::DanglingLink) fs::create_symlink(dir.path() / "missing", at);
                // If the save wrote through this link, the victim would lose its "precious"
                // content, which is checked below.
                if (entry == Entry::LinkToFile) fs::create_symlink(dir.path() / "victim", at);
            }
            auto saved = save_new_file(dir.path(), numbered_names(c.name, 9999), as_bytes("new bytes"), {}, move);
            ASSERT_OK(saved);
            EXPECT_EQ(*saved, c.expected);
            EXPECT_EQ(test::read_text(dir.path() / c.expected), "new bytes");
            EXPECT_EQ(test::read_text(dir.path() / "victim"), "precious");
            for (const auto& [name, entry] : c.present)
                if (entry == Entry::File) {
                    EXPECT_EQ(test::read_text(dir.path() / name), "old " + name);
                }
            // The 2 stands for the victim and the new file. With cat.png and cat_2.png present,
            // the folder must hold 4 entries.
            EXPECT_EQ(names_in(dir.path()).size(), c.present.size() + 2) << "a staging file was left";
        }
    }
}

TEST_F(SaveNewFileTest, ANameTakenBeforeTheMoveGoesToTheNextOne) {
    test::write_text(file("cat.png"), "first");
    for (NoReplaceMove move : {NoReplaceMove::Rename, NoReplaceMove::Link}) {
        SCOPED_TRACE(move == NoReplaceMove::Link ? "link" : "rename");
        // The first round leaves both files behind. fs::remove just returns false for a missing
        // path, so the first pass needs no special case.
        fs::remove(file("cat_2.png"));
        fs::remove(file("cat_3.png"));
        bool planted = false;
        // Someone else writes cat_2.png after the folder was looked at, just before our move.
        auto plant = [&](SaveStep step, const fs::path&) -> Result<void> {
            // cat.png is taken from the start, so the save is about to move to cat_2.png when this
            // file appears. The move must fail rather than replace it, and the save then goes on
            // to cat_3.png. The step is reported as Rename in link mode too.
            if (step == SaveStep::Rename && !planted) {
                test::write_text(file("cat_2.png"), "theirs");
                planted = true;
            }
            return ok();
        };
        auto saved = save_new_file(m_dir.path(), numbered_names("cat.png", 9999), as_bytes("ours"), plant, move);
        ASSERT_OK(saved);
        EXPECT_EQ(*saved, "cat_3.png");
        EXPECT_EQ(test::read_text(file("cat_2.png")), "theirs");
        EXPECT_EQ(test::read_text(file("cat_3.png")), "ours");
        EXPECT_EQ(names_in(m_dir.path()), (std::vector<std::string>{"cat.png", "cat_2.png", "cat_3.png"}));
    }
}

TEST_F(SaveNewFileTest, SavesRacingForOneNameEachGetTheirOwn) {
    constexpr int savers = 8;
    // The vector has its full size before a thread starts and each thread writes only its own
    // element, so no lock is needed.
    std::vector<std::string> got(savers);
    std::vector<std::thread> threads;
    for (int i = 0; i < savers; ++i) {
        // i is captured by value because the loop changes it while earlier threads are still
        // running; a reference would let them mix up their letters and slots.
        threads.emplace_back([&, i] {
            std::string bytes(100'000, static_cast<char>('a' + i));
            auto saved = save_new_file(m_dir.path(), numbered_names("cat.png", 9999), as_bytes(bytes));
            got[i] = saved.ok() ? *saved : "failed: " + saved.error().to_string();
        });
    }
    // All threads must be joined before got and the folder are read, since the joins are what make
    // their writes visible here.
    for (auto& t : threads) t.join();
    std::vector<std::string> expected{"cat.png"};
    for (int n = 2; n <= savers; ++n) expected.push_back(fmt::format("cat_{}.png", n));
    // names_in returns names in byte order. With ten or more savers "cat_10.png" would come before
    // "cat_2.png", so counting order alone would not be enough.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(m_dir.path()), expected);
    // Each saver wrote 100000 copies of its own letter, 'a' to 'h', so a file that was overwritten
    // or mixed by another saver cannot match.
    for (int i = 0; i < savers; ++i)
        EXPECT_EQ(test::read_text(file(got[i])), std::string(100'000, static_cast<char>('a' + i))) << got[i];
}

TEST_F(SaveNewFileTest, RunningOutOfNamesWritesNothing) {
    for (auto name : {"a.txt", "a_2.txt", "a_3.txt"}) test::write_text(file(name), name);
    // A limit of 3 allows the indexes 0 to 2, which are exactly the three names present. Index 3
    // gives no name and ends the search.
    auto saved = save_new_file(m_dir.path(), numbered_names("a.txt", 3), as_bytes("x"));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(saved.error().message(), fmt::format("no free name for a.txt in {}", m_dir.path().string()));
    EXPECT_EQ(names_in(m_dir.path()), (std::vector<std::string>{"a.txt", "a_2.txt", "a_3.txt"}));
}

TEST_F(SaveNewFileTest, AFailedStepLeavesNothingBehind) {
    test::write_text(file("cat.png"), "old");
    for (SaveStep step : {SaveStep::Reserve, SaveStep::Write, SaveStep::Sync, SaveStep::Rename}) {
        SCOPED_TRACE(static_cast<int>(step));
        // An error from the hook at Rename must end the save. It must not be taken for an occupied
        // name, which would send the save on to the next candidate.
        auto inject = [&](SaveStep at, const fs::path&) -> Result<void> {
            if (at == step) return Error::msg("injected");
            return ok();
        };
        auto saved = save_new_file(m_dir.path(), numbered_names("cat.png", 9999), as_bytes("new"), inject);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().message(), "injected");
        EXPECT_EQ(names_in(m_dir.path()), std::vector<std::string>{"cat.png"});
        EXPECT_EQ(test::read_text(file("cat.png")), "old");
    }
}

TEST_F(SaveNewFileTest, RefusesNamesThatAreNotOneEntry) {
    fs::create_directory(file("sub"));
    // The last name needs its explicit length: built from the pointer alone, the view would stop
    // at the zero byte and become the acceptable name "a".
    const std::string_view names[] = {"", ".", "..", "sub/x.png", std::string_view("a\0b", 3)};
    for (std::string_view name : names) {
        SCOPED_TRACE(std::string(name));
        auto saved = save_new_file(m_dir.path(), numbered_names(name, 9999), as_bytes("x"));
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().kind(), ErrorKind::InvalidInput);
    }
    // A later candidate that leaves the folder ends the save too.
    test::write_text(file("cat.png"), "old");
    // cat.png is taken, so the save asks for index 1 and gets a path out of the folder. Names
    // therefore have to be checked for each candidate, not just for the first.
    auto escaping = [](int n) -> std::optional<std::string> { return n == 0 ? "cat.png" : "../cat.png"; };
    auto saved = save_new_file(m_dir.path(), escaping, as_bytes("x"));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(names_in(m_dir.path()), (std::vector<std::string>{"cat.png", "sub"}));
    EXPECT_TRUE(fs::is_empty(file("sub")));
    EXPECT_FALSE(fs::exists(m_dir.path().parent_path() / "cat.png"));
}

TEST_F(SaveNewFileTest, AMissingFolderIsAnError) {
    // Unlike save_atomic, which creates missing parents, save_new_file expects its folder to exist
    // and must not create it.
    auto saved = save_new_file(file("missing"), numbered_names("cat.png", 9999), as_bytes("x"));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind(), ErrorKind::NotFound);
    EXPECT_FALSE(fs::exists(file("missing")));
}

TEST(IsSaveStagingName, KnowsTheNamesSavesStageUnder) {
    struct Case { std::string_view name; bool staging; };
    // Two shapes count: ".qvtmp." followed by two dot-separated numbers, and a dot, a stem,
    // ".tmp." and two numbers. Neither number may be empty, nor may the stem, so ".tmp.1.2" is no
    // match. 18446744073709551615 is the largest 64-bit counter.
    const Case cases[] = {{".qvtmp.123.4", true},       {".qvtmp.1.18446744073709551615", true},
                          {".qvtmp.1.", false},         {".qvtmp..4", false},   {".qvtmp.x.4", false},
                          {".qvtmp.4", false},          {"qvtmp.1.2", false},
                          {".main.ts.tmp.123.4", true}, {".a.tmp.1.0", true},    {"main.ts", false},
                          {".main.ts", false},           {".tmp.1.2", false},    {".a.tmp.1.", false},
                          {".a.tmp..2", false},          {".a.tmpx.1.2", false}, {"a.tmp.1.2", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(is_save_staging_name(c.name), c.staging);
    }
}

TEST(StagingNameOwner, ReadsThePidBeforeTheCounter) {
    struct Case { std::string_view name; std::optional<int> pid; };
    // The process id is the number before the last one, whatever the stem is, so ".import.9.1"
    // gives 9. Zero is rejected, and so is 99999999999, which does not fit a 32-bit int.
    const Case cases[] = {{".qvtmp.123.4", 123},   {".main.ts.tmp.77.0", 77}, {".import.9.1", 9},
                          {".qvtmp.0.4", std::nullopt}, {".qvtmp.4", std::nullopt}, {".qvtmp.x.4", std::nullopt},
                          {".qvtmp.99999999999.1", std::nullopt}, {"main.ts", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(staging_name_owner(c.name), c.pid);
    }
}

}  // namespace
}  // namespace quorvane::core
