/*
 * Runs the logger through its observable ends: the filter's answers, captured stderr, the log file
 * and registered sinks. The logger's state is shared by the whole process, so the fixture resets
 * it after each of its tests, and a test that needs a file starts the logger again with a
 * temporary folder as HOME. Records pass the filter first and then go to the outputs, unless the
 * guest line bound drops them or a hold on the logging thread keeps them back.
 */
#include "core/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace quorvane::log {
namespace {

namespace fs = std::filesystem;

// The feeds are dropped and an unfinished last line still counts; empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Collects the messages that pass the filter, for as long as it lives.
class Captured {
public:
    // Registers itself while still being constructed. That works because the mutex and the list
    // are declared before m_id and so already exist when the sink can first be called. The record
    // is formatted into a string of its own, so nothing of it is needed afterwards.
    Captured() : m_id(add_sink([this](const Record& r) {
                     std::lock_guard lock(m_mutex);
                     m_messages.push_back(fmt::format("{} {} {}", level_name(r.level), r.target, r.message));
                 })) {}
    // The sink holds a pointer to this object, so it has to be gone before the members are.
    ~Captured() { remove_sink(m_id); }
    std::vector<std::string> messages() {
        // Returns a copy made under the lock, so a test can inspect it while other threads still
        // log.
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
    // Must stay the last member: its initialiser registers the sink, which uses the two above.
    int m_id;
};

// Each test starts from and returns to the default set-up: filter "info", no file, stderr on.
class LogTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Runs even when an assertion ended the test early, and before m_dir is destroyed, so the
        // logger has left the temporary file by then.
        init(Settings{});
        set_stderr_enabled(true);
    }
    // Runs the set-up with HOME in the temp dir; returns what it printed on stderr.
    std::string init_quietly(Settings settings, std::optional<fs::path>* path = nullptr) {
        // The capture has to surround the start itself, because "Logging to" and any warnings are
        // printed during it.
        testing::internal::CaptureStderr();
        auto result = init(settings);
        if (path) *path = result;
        return testing::internal::GetCapturedStderr();
    }
    test::TempDir m_dir;
};

TEST_F(LogTest, FilterForms) {
    struct Probe {
        Level level;
        std::string_view target;
        bool passes;
    };
    struct Case {
        std::string_view filter;
        std::vector<Probe> probes;
        std::string_view warning;  // expected on stderr, empty for none
    };
    // The longest matching target decides, not the most permissive: with
    // "info,runtime=debug,runtime::audio=error" a debug record of runtime::gpu passes through
    // "runtime", while a warning of runtime::audio is refused. A bare level sets the default for
    // other targets, a bare target lets everything of its own through, and an empty filter leaves
    // errors only. A malformed directive is dropped alone, so in "info,a=b=c" the "info" still
    // applies to "a".
    const Case cases[] = {
        {"info",
         {{Level::Info, "quorvane", true}, {Level::Debug, "quorvane", false}, {Level::Error, "runtime::gpu", true}},
         ""},
        {"runtime::gpu=trace",
         {{Level::Trace, "runtime::gpu", true}, {Level::Trace, "runtime::gpu::text", true},
          {Level::Error, "quorvane", false}},
         ""},
        {"debug", {{Level::Debug, "anything", true}, {Level::Trace, "anything", false}}, ""},
        {"DeBuG", {{Level::Debug, "anything", true}}, ""},
        {"warn,quorvane=info",
         {{Level::Info, "quorvane", true}, {Level::Info, "quorvane::serve", true}, {Level::Debug, "quorvane", false},
          {Level::Info, "runtime::audio", false}, {Level::Warn, "runtime::audio", true}},
         ""},
        {"info,runtime=debug,runtime::audio=error",
         {{Level::Debug, "runtime::gpu", true}, {Level::Warn, "runtime::audio", false},
          {Level::Error, "runtime::audio", true}, {Level::Debug, "quorvane", false}},
         ""},
        {"quorvane", {{Level::Trace, "quorvane::serve", true}, {Level::Error, "runtime::gpu", false}}, ""},
        {"off", {{Level::Error, "quorvane", false}}, ""},
        {"trace,runtime::gpu=OFF", {{Level::Error, "runtime::gpu", false}, {Level::Trace, "runtime::audio", true}}, ""},
        {" info , quorvane = debug ,", {{Level::Debug, "quorvane", true}, {Level::Debug, "x", false}}, ""},
        {"info,quorvane=loud",
         {{Level::Info, "quorvane", true}, {Level::Debug, "quorvane", false}},
         "warning: invalid log directive 'loud', ignoring it\n"},
        {"info,a=b=c", {{Level::Info, "a", true}}, "warning: invalid log directive 'a=b=c', ignoring it\n"},
        {"", {{Level::Error, "quorvane", true}, {Level::Warn, "quorvane", false}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        testing::internal::CaptureStderr();
        set_filter(c.filter);
        // Compares the whole output, so a valid filter must also stay silent.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        for (const auto& p : c.probes) {
            SCOPED_TRACE(fmt::format("{} {}", level_name(p.level), p.target));
            EXPECT_EQ(enabled(p.level, p.target), p.passes);
        }
    }
}

TEST_F(LogTest, MessageRegexFiltersWrittenRecords) {
    set_stderr_enabled(false);
    // The part after the slash is a regex searched for anywhere in the message. It comes on top of
    // the level: the debug record below contains "grew" and is still dropped.
    set_filter("info/gr[eo]w");
    Captured captured;
    info("quorvane", "the tree grew");
    info("quorvane", "the tree shrank");
    info("quorvane", "they grow");
    debug("quorvane", "the debug tree grew");
    EXPECT_EQ(captured.messages(), (std::vector<std::string>{"INFO quorvane the tree grew", "INFO quorvane they grow"}));
}

TEST_F(LogTest, BadRegexIsReportedAndIgnored) {
    testing::internal::CaptureStderr();
    set_filter("debug/(unclosed");
    const std::string err = testing::internal::GetCapturedStderr();
    // Only the two ends are compared, because the text between them is the reason given for the
    // failure.
    EXPECT_TRUE(err.starts_with("warning: invalid regex filter '(unclosed'")) << err;
    EXPECT_TRUE(err.ends_with(", ignoring it\n")) << err;

    set_stderr_enabled(false);
    Captured captured;
    // The level before the slash survives the bad regex, so a debug record still gets through.
    debug("quorvane", "no regex applies");
    EXPECT_EQ(captured.messages(), std::vector<std::string>{"DEBUG quorvane no regex applies"});
}

TEST(LogLine, HasTheFileFormat) {
    // The level is followed by exactly one blank, so shorter names such as INFO are not padded to
    // the width of ERROR.
    const std::regex form(R"(^\[[0-9]+ (ERROR|WARN|INFO|DEBUG|TRACE) [^\]]+\] )");
    for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        const std::string line = log_line({level, "runtime::gpu", "adapter ready"}, std::chrono::system_clock::now());
        SCOPED_TRACE(line);
        EXPECT_TRUE(std::regex_search(line, form));
        EXPECT_TRUE(line.ends_with("] adapter ready\n"));
    }
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    EXPECT_EQ(log_line({Level::Warn, "quorvane", "hi"}, at), "[1700000000 WARN quorvane] hi\n");
    // A time before the epoch has no count of seconds to print, and a "?" takes its place.
    const auto before_1970 = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
    EXPECT_EQ(log_line({Level::Info, "quorvane", "old"}, before_1970), "[? INFO quorvane] old\n");
}

TEST_F(LogTest, LogFilePlacement) {
    const std::string local = (m_dir.path() / "local").string();
    const std::string home = (m_dir.path() / "home").string();
    struct Case {
        std::string_view name;
        Settings settings;
        std::optional<fs::path> expected;
    };
    // The last two settings are LOCALAPPDATA and HOME. Without a non-empty HOME there is no file
    // at all, even when LOCALAPPDATA is set; with one, a non-empty LOCALAPPDATA takes precedence
    // as the folder. An empty string counts as unset for both.
    const Case cases[] = {
        {"only LOCALAPPDATA", {std::nullopt, std::nullopt, local, std::nullopt}, std::nullopt},
        {"both", {std::nullopt, std::nullopt, local, home}, fs::path(local) / "quorvane/logs/quorvane.log"},
        {"only HOME", {std::nullopt, std::nullopt, std::nullopt, home}, fs::path(home) / "quorvane/logs/quorvane.log"},
        {"empty LOCALAPPDATA", {std::nullopt, std::nullopt, "", home}, fs::path(home) / "quorvane/logs/quorvane.log"},
        {"empty HOME", {std::nullopt, std::nullopt, local, ""}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears both candidate folders, so a file left by an earlier case cannot satisfy this
        // one.
        fs::remove_all(local);
        fs::remove_all(home);
        std::optional<fs::path> path;
        const std::string err = init_quietly(c.settings, &path);
        EXPECT_EQ(path, c.expected);
        EXPECT_EQ(log_path(), c.expected);
        if (c.expected) {
            EXPECT_TRUE(fs::is_regular_file(*c.expected));
            EXPECT_NE(err.find("INFO quorvane] Logging to " + c.expected->string()), std::string::npos) << err;
            EXPECT_NE(test::read_text(*c.expected).find("Logging to"), std::string::npos);
        } else {
            // With no place for a file the start is silent and creates no folder either.
            EXPECT_EQ(err, "");
            EXPECT_FALSE(fs::exists(local + "/quorvane"));
        }
    }
}

TEST_F(LogTest, SecondStartEmptiesTheFileAndKeepsItPrivate) {
    const Settings settings{std::nullopt, std::nullopt, std::nullopt, m_dir.path().string()};
    std::optional<fs::path> path;
    init_quietly(settings, &path);
    ASSERT_TRUE(path);
    set_stderr_enabled(false);
    info("quorvane", "from the first start");
    EXPECT_NE(test::read_text(*path).find("from the first start"), std::string::npos);

    ::chmod(path->c_str(), 0644);
    // The mode was loosened to 0644 just before, so the 0600 checked below must come from this
    // start and not from the file's creation.
    init_quietly(settings, &path);
    const std::string text = test::read_text(*path);
    EXPECT_EQ(text.find("from the first start"), std::string::npos) << text;
    EXPECT_EQ(lines_of(text).size(), 1u) << text;  // only "Logging to …"

    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A start while another instance still writes the log (it holds the file's lock) appends
// instead of emptying that instance's lines; once the file is free, the next start empties it.
TEST_F(LogTest, AStartWhileAnotherInstanceWritesTheLogAppends) {
    const Settings settings{std::nullopt, std::nullopt, std::nullopt, m_dir.path().string()};
    const fs::path file = m_dir.path() / "quorvane" / "logs" / "quorvane.log";
    fs::create_directories(file.parent_path());
    test::write_text(file, "a line of the running instance\n");
    // A flock belongs to the open file description, not to the process, so this separate open
    // conflicts with the logger's own and can stand in for a second instance.
    const int other = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    std::optional<fs::path> path;
    init_quietly(settings, &path);
    ASSERT_EQ(path, file);
    std::string text = test::read_text(file);
    // A match at position 0 means the other instance's line still begins the file.
    EXPECT_EQ(text.rfind("a line of the running instance\n", 0), 0u) << text;
    EXPECT_EQ(lines_of(text).size(), 2u) << text;  // and this start's "Logging to …"

    ::close(other);
    // Closing the descriptor released the lock, so this start finds the file free and empties it.
    init_quietly(settings, &path);
    text = test::read_text(file);
    EXPECT_EQ(text.find("running instance"), std::string::npos) << text;
    EXPECT_EQ(lines_of(text).size(), 1u) << text;
}

// What a guest's calls log is held to a burst and then a few lines a second of each kind, and the
// next one that is written says how many were held back; lines logged outside a guest's call all
// go through.
TEST_F(LogTest, GuestCausedLinesAreHeldToAFewASecondOfEachKind) {
    set_stderr_enabled(false);
    Captured captured;
    // Counts the captured messages that contain the given text; each comparison adds 0 or 1.
    auto count = [&](std::string_view part) {
        size_t n = 0;
        for (const auto& m : captured.messages()) n += m.find(part) != std::string::npos;
        return n;
    };
    {
        // The bound applies while this object lives, and the block ends it before the unbounded
        // lines further down.
        GuestCause guest;
        // Three kinds are interleaved, and each must get its own burst. The changing number does
        // not make a new kind: all the "[wasm]" lines draw on one allowance.
        for (int i = 0; i < 1000; ++i) {
            info("runtime::host", "[wasm] {}", i);
            warn("runtime::host", "texture {} has no pixels", i);
            write(Level::Info, "guest", "a line the guest wrote whole");
        }
    }
    // The burst, and what refilled while a thousand were asked for (well under a second's worth).
    for (std::string_view kind : {"[wasm] ", "has no pixels", "a line the guest wrote whole"}) {
        SCOPED_TRACE(kind);
        EXPECT_GE(count(kind), static_cast<size_t>(guest_line_burst));
        // One second's refill is the slack for the time the loop itself takes.
        EXPECT_LE(count(kind), static_cast<size_t>(guest_line_burst + guest_lines_per_second));
    }
    // The guest's allowance for this text is used up by now, yet all hundred must be written,
    // since no GuestCause is alive.
    for (int i = 0; i < 100; ++i) info("runtime::host", "[wasm] {}", i);
    EXPECT_GE(count("[wasm] "), 100u + guest_line_burst);

    // Once the bucket refills, the next one tells what was held back.
    test::wait_until(
        [&] {
            // Polls with a new guest line each time, because the refill depends on real time and
            // the count of held lines comes only with a line that is written.
            GuestCause guest;
            info("runtime::host", "[wasm] {}", -1);
            return count("more like it held back)") > 0;
        },
        "a line that counts those held back");
}

// A game maker following a game's own lines lifts the bound; a value that is no number of lines
// is reported and the bound stays.
TEST_F(LogTest, TheGuestLineRateIsASetting) {
    set_stderr_enabled(false);
    struct Case {
        std::string value;
        size_t written;
        bool warned;
    };
    // A rate of 50 gives a burst of 4 × 50 = 200 lines, 0 removes the bound so all 1000 pass, and
    // "many" falls back to the default burst with a warning.
    const Case cases[] = {{"0", 1000, false}, {"50", 200, false}, {"many", guest_line_burst, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Settings settings;
        settings.guest_lines = c.value;
        // The rate is read during the start, so each case starts the logger afresh.
        const std::string err = init_quietly(settings);
        EXPECT_EQ(err.find("QUORVANE_GUEST_LOG_LINES") != std::string::npos, c.warned) << err;
        Captured captured;
        GuestCause guest;
        for (int i = 0; i < 1000; ++i) info("runtime::host", "[wasm] {} of {}", i, c.value);
        // The burst is four seconds of the rate; a few more refill while the thousand are asked for.
        EXPECT_GE(captured.messages().size(), c.written);
        // The 30 extra lines allow for refill during the loop. With no bound the count has to be
        // exactly 1000, so no slack is given.
        EXPECT_LE(captured.messages().size(), c.written + (c.value == "0" ? 0 : 30));
    }
}

// At its cap the file moves aside whole and a new one begins, saying where the earlier lines are.
TEST_F(LogTest, TheFileIsCutAtItsCapAndTheLinesBeforeKeptBesideIt) {
    const Settings settings{std::nullopt, std::nullopt, std::nullopt, m_dir.path().string()};
    std::optional<fs::path> path;
    init_quietly(settings, &path);
    ASSERT_TRUE(path);
    set_stderr_enabled(false);
    const std::string filler(1000, 'x');
    // The filler alone makes a line longer than 1000 bytes, so this many must pass the cap:
    // 16777216 / 1000 + 10 is 16787 lines, over 16787000 bytes. That is far below twice the cap,
    // so the file moves aside just once and no earlier part is replaced.
    const uint64_t lines = max_log_file_bytes / 1000 + 10;
    for (uint64_t i = 0; i < lines; ++i) info("quorvane", "line {} {}", i, filler);
    info("quorvane", "the last line");
    const fs::path previous = path->string() + ".1";
    ASSERT_TRUE(fs::exists(previous));
    EXPECT_LE(fs::file_size(*path), max_log_file_bytes);
    EXPECT_LE(fs::file_size(previous), max_log_file_bytes);
    const std::string now = test::read_text(*path);
    EXPECT_NE(now.find("the log file reached 16777216 bytes; the lines before are in quorvane.log.1"),
              std::string::npos);
    EXPECT_NE(now.find("the last line"), std::string::npos);
    const std::string before = test::read_text(previous);
    EXPECT_NE(before.find("Logging to "), std::string::npos);
    EXPECT_NE(before.find("line 0 x"), std::string::npos);
    // Every line is in one of the two, whole.
    EXPECT_EQ(lines_of(before).size() + lines_of(now).size(), lines + 3);
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // The file begun at the cap must be as private as the one made at the start.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, DebugIsDroppedByDefaultFromFileAndStderr) {
    std::optional<fs::path> path;
    init_quietly({std::nullopt, std::nullopt, std::nullopt, m_dir.path().string()}, &path);
    ASSERT_TRUE(path);
    // Capturing begins after the start, so its "Logging to" line is not part of what is checked.
    testing::internal::CaptureStderr();
    debug("quorvane", "hidden detail");
    info("quorvane", "visible news");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("hidden detail"), std::string::npos);
    EXPECT_NE(err.find("visible news"), std::string::npos);
    const std::string text = test::read_text(*path);
    EXPECT_EQ(text.find("hidden detail"), std::string::npos);
    EXPECT_NE(text.find("] visible news\n"), std::string::npos);
}

TEST_F(LogTest, StyleDecidesColoursOnStderrButNeverInTheFile) {
    // The captured stderr is a file, not a terminal, so only "always" colours it.
    struct Case {
        std::optional<std::string> style;
        bool coloured;
    };
    // An unknown style is treated like "auto", which gives plain text here.
    const Case cases[] = {{std::nullopt, false}, {"auto", false}, {"never", false}, {"always", true}, {"odd", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.style.value_or("unset"));
        std::optional<fs::path> path;
        init_quietly({std::nullopt, c.style, std::nullopt, m_dir.path().string()}, &path);
        ASSERT_TRUE(path);
        testing::internal::CaptureStderr();
        warn("runtime::audio", "output device lost");
        const std::string err = testing::internal::GetCapturedStderr();
        // Only the level word is coloured: the escape before WARN switches to yellow and the one
        // after it resets. The plain form searched for next needs a blank on both sides of WARN,
        // so one line cannot match both.
        EXPECT_EQ(err.find("\x1b[33mWARN\x1b[0m runtime::audio] output device lost\n") != std::string::npos, c.coloured)
            << err;
        EXPECT_EQ(err.find(" WARN runtime::audio] output device lost\n") != std::string::npos, !c.coloured) << err;
        EXPECT_EQ(test::read_text(*path).find('\x1b'), std::string::npos);
    }
}

TEST_F(LogTest, UnopenableFileWarnsOnStderrOnly) {
    // A symlink at the log path is not followed: another file must never be truncated.
    const fs::path logs = m_dir.path() / "quorvane" / "logs";
    fs::create_directories(logs);
    // Gives the link's target known contents, so that any write through the link would show.
    test::write_text(m_dir.path() / "precious.txt", "keep me");
    fs::create_symlink(m_dir.path() / "precious.txt", logs / "quorvane.log");

    std::optional<fs::path> path;
    const std::string err = init_quietly({std::nullopt, std::nullopt, std::nullopt, m_dir.path().string()}, &path);
    // The start's result and log_path must agree that no file is in use; the warning then has
    // stderr as its only outlet.
    EXPECT_FALSE(path);
    EXPECT_FALSE(log_path());
    EXPECT_NE(err.find("WARN quorvane] Could not open " + (logs / "quorvane.log").string() + " for logging: "),
              std::string::npos)
        << err;
    EXPECT_EQ(test::read_text(m_dir.path() / "precious.txt"), "keep me");
}

TEST_F(LogTest, ConcurrentWritersGiveWholeLines) {
    std::optional<fs::path> path;
    init_quietly({std::nullopt, std::nullopt, std::nullopt, m_dir.path().string()}, &path);
    ASSERT_TRUE(path);
    set_stderr_enabled(false);
    constexpr int lines_per_thread = 1000;
    auto writer = [](char tag) {
        // A long run of a single letter makes interleaved writes visible: any piece of the other
        // thread's line breaks the pattern below.
        const std::string payload(200, tag);
        for (int i = 0; i < lines_per_thread; ++i) info("runtime::test", "{} {}", i, payload);
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();

    const std::regex whole(R"(^\[[0-9]+ INFO runtime::test\] [0-9]+ (a{200}|b{200})$)");
    const auto lines = lines_of(test::read_text(*path));
    // One "Logging to" line plus 2 × 1000 written ones. The loop below starts at index 1 because
    // that first line does not fit the pattern.
    ASSERT_EQ(lines.size(), 1u + 2 * lines_per_thread);
    int a_lines = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        ASSERT_TRUE(std::regex_match(lines[i], whole)) << lines[i];
        a_lines += lines[i].back() == 'a';
    }
    // Together with the total, this shows that neither thread lost a line.
    EXPECT_EQ(a_lines, lines_per_thread);
}

TEST_F(LogTest, SinksSeeWhatPassesTheFilterUntilRemoved) {
    set_stderr_enabled(false);
    set_filter("info");
    std::vector<std::string> seen;
    // The message is copied into the list, which must outlive the sink because it is captured by
    // reference.
    const int id = add_sink([&](const Record& r) { seen.emplace_back(r.message); });
    info("quorvane", "one");
    debug("quorvane", "filtered");
    remove_sink(id);
    info("quorvane", "two");
    EXPECT_EQ(seen, std::vector<std::string>{"one"});
    remove_sink(id);  // unknown ids are ignored
}

TEST_F(LogTest, SinkMayLogAndRemoveItself) {
    set_stderr_enabled(false);
    set_filter("info");
    int calls = 0;
    // Declared ahead of the sink and captured by reference: the id is known only once add_sink
    // returns, and the sink reads it when the first record arrives.
    int id = 0;
    id = add_sink([&](const Record&) {
        ++calls;
        info("quorvane", "logged from a sink");  // reaches the file and stderr, not the sinks
        remove_sink(id);
    });
    // Registered after the sink that removes itself, so the checks below also show that a removal
    // during delivery does not make the next sink miss the record. The nested line is absent from
    // its list; if sinks received it, the first sink would call itself again.
    Captured later;
    info("quorvane", "first");
    info("quorvane", "second");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(later.messages(), (std::vector<std::string>{"INFO quorvane first", "INFO quorvane second"}));
}

TEST_F(LogTest, SinksFromManyThreads) {
    set_stderr_enabled(false);
    set_filter("info");
    Captured captured;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 250; ++i) info("quorvane", "t{} {}", t, i);
        });
    }
    for (auto& t : threads) t.join();
    // 4 threads × 250 lines: no record may be lost or delivered twice.
    EXPECT_EQ(captured.messages().size(), 1000u);
}

TEST_F(LogTest, HeldRecordsWaitForTheirTurnAndKeepTheirOrder) {
    set_stderr_enabled(false);
    set_filter("info");
    Captured captured;
    std::vector<HeldRecord> held;
    // The hold is made on the worker because it applies to the thread that creates it. The records
    // are taken out before it ends, and the join makes them available to the main thread.
    std::thread worker([&] {
        HoldRecords hold;
        info("runtime::gpu", "adapter");
        // The filter applies while holding too, so this record never joins the held ones.
        debug("runtime::gpu", "filtered");
        warn("runtime::gpu", "device");
        held = hold.take();
    });
    worker.join();
    info("quorvane", "main goes on");
    EXPECT_EQ(captured.messages(), std::vector<std::string>{"INFO quorvane main goes on"})
        << "a held record reached a sink before it was written";
    // Replays the records in the order they were logged, but after the line the main thread wrote
    // meanwhile.
    write_held(held);
    info("runtime::gpu", "after the hold");
    EXPECT_EQ(captured.messages(),
              (std::vector<std::string>{"INFO quorvane main goes on", "INFO runtime::gpu adapter",
                                        "WARN runtime::gpu device", "INFO runtime::gpu after the hold"}));
}

TEST_F(LogTest, ADroppedHoldWritesNothingAndOtherThreadsAreNotHeld) {
    set_stderr_enabled(false);
    set_filter("info");
    Captured captured;
    {
        HoldRecords hold;
        info("quorvane", "dropped");
        std::thread other([] { info("quorvane", "other thread"); });
        // Joining here fixes the order: the other thread's line is delivered before "after" is
        // logged.
        other.join();
        {
            // While it lives, the inner hold receives this thread's records instead of the outer
            // one. Its record goes with it, and the outer hold then resumes, which is why two
            // records are kept and not three.
            HoldRecords inner;
            info("quorvane", "inner");
        }
        info("quorvane", "outer again");
        // Taking the records does not write them. They are never passed to write_held, so no sink
        // sees them.
        const auto kept = hold.take();
        ASSERT_EQ(kept.size(), 2u);
        EXPECT_EQ(kept[0].message, "dropped");
        EXPECT_EQ(kept[1].message, "outer again");
    }
    info("quorvane", "after");
    EXPECT_EQ(captured.messages(), (std::vector<std::string>{"INFO quorvane other thread", "INFO quorvane after"}));
}

}  // namespace
}  // namespace quorvane::log
