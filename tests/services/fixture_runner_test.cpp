/*
 * Runs request and golden file pairs against a service compiled to wasm and checks the verdicts. A
 * test writes the files to a temporary service folder, passes the folder and the module's bytes to
 * run_fixtures, then compares the results or the report made from them. Trouble with one fixture
 * ends up in that fixture's result, while an unreadable folder or a module that does not compile
 * fails the whole run. Other tests check that fixtures share no storage and leave none behind.
 */
#include "services/fixture_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.h"

namespace quorvane::services {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> target_module() { return test::read_bytes(test::fixture("services/fixture_target.wasm")); }

// The scratch folders of this process's fixture runs.
std::vector<fs::path> leftover_scratch() {
    std::vector<fs::path> found;
    // The process id keeps out folders of test processes running at the same time. The dash after
    // it matters: without it, id 12 would also match the folders of id 123.
    const std::string kv = fmt::format("quorvane-fixture-kv-{}-", ::getpid());
    const std::string db = fmt::format("quorvane-fixture-db-{}-", ::getpid());
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(kv) || name.starts_with(db)) found.push_back(entry.path());
    }
    return found;
}

class FixtureRunnerTest : public ::testing::Test {
protected:
    // Without a golden text that file is not written. The folder is created here, so a test that
    // adds nothing has no fixtures folder.
    void add(std::string_view name, std::string_view request, std::optional<std::string_view> golden) {
        fs::create_directories(fixtures());
        test::write_text(fixtures() / fmt::format("{}.request.json", name), request);
        if (golden) test::write_text(fixtures() / fmt::format("{}.golden.json", name), *golden);
    }
    // An error of the whole run fails the test here, so tests that expect such an error call
    // run_fixtures themselves.
    std::vector<FixtureResult> run() { return TRY_OR_FAIL(run_fixtures(m_dir.path(), target_module())); }
    fs::path fixtures() const { return m_dir.path() / "fixtures"; }
    test::TempDir m_dir;
};

TEST_F(FixtureRunnerTest, ReportsPassesAndFailuresInFourLines) {
    add("health", R"({"path": "/health"})", R"({"status": 200, "body": "ok"})");
    // An empty golden still expects something: the status defaults to 200, so the 404 fails.
    add("users", R"({"path": "/users"})", R"({})");
    EXPECT_EQ(format_fixture_report(run()),
              "1/2 fixtures passed\n"
              "  [PASS] health\n"
              "  [FAIL] users\n"
              "        status: expected 200, got 404\n");
}

TEST_F(FixtureRunnerTest, NoFixturesFolderMeansNoFixtures) {
    const auto results = run();
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(format_fixture_report(results), "(no fixtures found in fixtures/)");
}

TEST_F(FixtureRunnerTest, AFileInPlaceOfTheFolderStopsTheRun) {
    // The path exists but cannot be listed, which is an error, unlike a missing folder.
    test::write_text(fixtures(), "not a folder");
    auto results = run_fixtures(m_dir.path(), target_module());
    ASSERT_FALSE(results.ok());
    EXPECT_EQ(results.error().message(), "reading " + fixtures().string());
}

TEST_F(FixtureRunnerTest, AModuleThatDoesNotCompileStopsTheRun) {
    // The bytes begin like a wasm module but break off right after, so compiling fails before any
    // fixture is looked for.
    const std::vector<uint8_t> junk = {0, 'a', 's', 'm', 9, 9};
    auto results = run_fixtures(m_dir.path(), junk);
    ASSERT_FALSE(results.ok());
    EXPECT_EQ(results.error().message(), "compiling service wasm");
}

TEST_F(FixtureRunnerTest, EachFixtureFailsOnItsOwn) {
    add("alpha", R"({"path": "/health"})", R"({"body": "ok"})");
    add("Zeta", R"({"path": "/health"})", R"({})");
    add("no_golden", R"({"path": "/health"})", std::nullopt);
    add("bad_request", "{nope", R"({})");
    add("bad_golden", R"({"path": "/health"})", "[1,");
    add("loop", R"({"path": "/loop"})", R"({})");
    add("trap", R"({"path": "/trap"})", R"({})");
    add("nonzero", R"({"path": "/nonzero"})", R"({})");
    // A golden without a request is not a fixture, so eight results are expected.
    test::write_text(fixtures() / "orphan.golden.json", "{}");
    const auto results = run();
    std::vector<std::string> names;
    for (const auto& r : results) names.push_back(r.name);
    // Names are sorted by byte value, not in the order they were added, which puts the capital Z
    // before all the small letters.
    EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "bad_golden", "bad_request", "loop", "no_golden",
                                               "nonzero", "trap"}));
    ASSERT_EQ(results.size(), 8u);
    EXPECT_TRUE(results[0].passed);
    EXPECT_TRUE(results[1].passed);
    EXPECT_EQ(results[2].failure, "failed to read golden: golden JSON");
    EXPECT_EQ(results[3].failure, "failed to read request: request JSON");
    // The endless request is ended by its fuel limit, and the fixtures after it still run.
    EXPECT_EQ(results[4].failure, "out of fuel");
    EXPECT_EQ(results[5].failure, "failed to read golden: No such file or directory");
    EXPECT_EQ(results[6].failure, "guest returned nonzero (3)");
    EXPECT_TRUE(results[7].failure.starts_with("trap: ")) << results[7].failure;
    for (const auto& r : results) EXPECT_EQ(r.passed, r.failure.empty()) << r.name;
}

TEST_F(FixtureRunnerTest, ShowsBodyDifferencesInDebugForm) {
    add("mismatch", R"({"path": "/mismatch"})",
        R"({"status": 201, "body": "tab here", "body_contains": ["tab", 7, "\u0301 \u0001", "gone", ""]})");
    const auto results = run();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].failure,
              "status: expected 201, got 200\n"
              "body mismatch:\n"
              "  expected: \"tab here\"\n"
              "  actual:   \"tab\\there e\\u{301} \\u{1}\"\n"
              "body missing fragment: \"gone\"\n");
    // The report indents each failure line by eight more spaces, so the two body lines end up at
    // ten.
    EXPECT_EQ(format_fixture_report(results),
              "0/1 fixtures passed\n"
              "  [FAIL] mismatch\n"
              "        status: expected 201, got 200\n"
              "        body mismatch:\n"
              "          expected: \"tab here\"\n"
              "          actual:   \"tab\\there e\\u{301} \\u{1}\"\n"
              "        body missing fragment: \"gone\"\n");
}

TEST_F(FixtureRunnerTest, BuildsTheRequestFromItsFile) {
    // The echo answers method, path, the x-a header and the body, one per line. The two spellings
    // name one header, and "up" is the value that arrives. The object body is sent as compact JSON
    // with sorted keys, so "a" comes before "b".
    add("echo", R"({"method": "PUT", "path": "/echo?q=1", "headers": {"x-a": "low", "X-A": "up", "y": 5},
                    "body": {"b": [1, 2], "a": "x"}})",
        R"({"body": "PUT\n/echo?q=1\nup\n{\"a\":\"x\",\"b\":[1,2]}"})");
    // A missing method becomes GET, and a bare number as body arrives as an empty one.
    add("echo_defaults", R"({"path": "/echo", "body": 5})", R"({"body": "GET\n/echo\n\n"})");
    add("not_an_object", R"(["/health"])", R"({"status": 500})");
    // The expected status is cut to 16 bits: 65736 - 65536 = 200. The next two values are not
    // taken as a status, so the default of 200 applies.
    add("status_wraps", R"({"path": "/health"})", R"({"status": 65736})");
    add("status_negative", R"({"path": "/health"})", R"({"status": -1})");
    add("status_fraction", R"({"path": "/health"})", R"({"status": 200.5})");
    add("is_fixture", R"({"path": "/fixture"})", R"({"status": 201})");
    for (const auto& r : run()) EXPECT_TRUE(r.passed) << r.name << ": " << r.failure;
}

TEST_F(FixtureRunnerTest, FixturesDoNotShareStorage) {
    // Taken before the run, so that only folders left by this run make a difference. Each path is
    // requested twice, and the second fixture would meet the first one's data if they shared a
    // store.
    const auto before = leftover_scratch();
    add("kv_first", R"({"path": "/kv"})", R"({})");
    add("kv_second", R"({"path": "/kv"})", R"({})");
    add("sql_first", R"({"path": "/sql"})", R"({})");
    add("sql_second", R"({"path": "/sql"})", R"({})");
    for (const auto& r : run()) EXPECT_TRUE(r.passed) << r.name << ": " << r.failure;
    EXPECT_EQ(leftover_scratch(), before);
    EXPECT_FALSE(fs::exists(m_dir.path() / "data"));
}

TEST(NotesFixtures, AllPass) {
    const fs::path notes = test::build_dir() / "services" / "notes";
    auto results = TRY_OR_FAIL(run_fixtures(notes, test::read_bytes(notes / "build" / "notes.wasm")));
    // A missing fixtures folder gives an empty result, which would pass the loop below unnoticed,
    // so the count is checked too.
    EXPECT_EQ(results.size(), 5u);
    for (const auto& r : results) EXPECT_TRUE(r.passed) << r.name << ": " << r.failure;
    EXPECT_FALSE(fs::exists(notes / "data"));
}

}  // namespace
}  // namespace quorvane::services
