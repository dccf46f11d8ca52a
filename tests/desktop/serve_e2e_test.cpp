/*
 * Runs the executable's `serve` command as a child process and judges it from outside: by its exit
 * code, its stderr text, its HTTP replies and its figures in /proc. A test first fills a folder
 * with wasm modules and a quorvane.toml, and only then starts the child. Where the service should
 * come up, start_serve waits for the ready line and reads the port from stderr, since the configs
 * ask for port 0 and the real number is known only then. Requests go to that port over loopback,
 * and a signal followed by a wait ends the run. Where the start should fail, the child is run to
 * its end and its messages are compared.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "desktop/exe_folder.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only a ceiling: wait_for_stderr returns as soon as the text is there, so a generous value costs
// time only when a start hangs.
constexpr auto start_limit = std::chrono::seconds(60);

// The executable beside a services folder holding copies of the bundled services' builds.
class ServeFolder : public test::ExeFolder {
public:
    void add_service(const std::string& name) {
        // The source path repeats the layout of the folder being built: "notes" comes from
        // services/notes/build/notes.wasm under the build directory.
        add_service_module(name, test::build_dir() / "services" / name / "build" / (name + ".wasm"));
    }
    // Service `name` running the module `wasm`.
    void add_service_module(const std::string& name, const fs::path& wasm) {
        // The copy is named after the service, not after its source, so serve_path_or_loop.wasm
        // added as "spin" lands in services/spin/build/spin.wasm.
        fs::path build = path() / "services" / name / "build";
        fs::create_directories(build);
        // A failed ASSERT returns from this helper only, which is why it has to be void; the
        // calling test goes on to its next line.
        ASSERT_TRUE(fs::exists(wasm)) << wasm << " is missing: build the guests target";
        // Without overwrite_existing, copy_file reports an error when the target is already there.
        fs::copy_file(wasm, build / (name + ".wasm"), fs::copy_options::overwrite_existing);
    }
    void config(std::string_view text) { test::write_text(path() / "quorvane.toml", text); }
};

// A running `quorvane serve …` and the port its first service reported.
struct Served {
    core::Subprocess child;
    // Stays 0 when serve never got ready or named no port, so tests check for non-zero before they
    // send anything.
    uint16_t port = 0;
};

// Waits until stderr holds `fragment`; the whole stderr then.
std::optional<std::string> wait_for_stderr(core::Subprocess& child, std::string_view fragment,
                                           std::chrono::milliseconds limit = start_limit) {
    // The steady clock keeps the deadline in place when the system's time is changed.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::string err = child.stderr_text();
        // Searched before the exit check, so text already captured counts even if the child has
        // ended since.
        if (err.find(fragment) != std::string::npos) return err;
        // An ended child will not become ready, so waiting out the limit would only delay the
        // failure.
        if (child.try_wait()) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// Returns a value, so it can't use ASSERT: a start that fails is recorded by EXPECT and comes back
// with port 0, the child still in hand for its stderr.
Served start_serve(const ServeFolder& folder, std::vector<std::string> args) {
    Served served{TRY_OR_FAIL(core::Subprocess::start(folder.command(std::move(args)), core::StdinMode::Null))};
    // The fragment begins after the count, so it matches however many services came up.
    auto err = wait_for_stderr(served.child, " service(s) running. Send SIGINT/SIGTERM to stop.");
    EXPECT_TRUE(err) << served.child.stderr_text();
    if (!err) return served;
    // The match refers into the text of `err`, which therefore has to outlive the reading of the
    // group.
    std::smatch match;
    if (std::regex_search(*err, match, std::regex("started service '[^']*' on port ([0-9]+)")))
        served.port = static_cast<uint16_t>(std::stoi(match[1]));
    return served;
}

// curl exits with 0 on a 4xx or 5xx reply too, so callers that care about the status print it with
// -w. curl gives up after 20 s, before the 30 s limit on the run, so a slow reply shows up as
// curl's own error.
core::Output curl(std::vector<std::string> args) {
    core::Command command;
    command.program = "curl";
    command.args = {"-sS", "--max-time", "20"};
    command.args.insert(command.args.end(), args.begin(), args.end());
    core::RunOptions options;
    options.time_limit = 30s;
    return TRY_OR_FAIL(core::Subprocess::run(command, options));
}

std::string url(uint16_t port, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

TEST(Serve, NotesRoundTripsAndOneSignalDrainsToStatusZero) {
    ServeFolder folder;
    folder.add_service("notes");
    folder.config("[services.notes]\nport = 0\n");
    Served served = start_serve(folder, {"serve", "notes"});
    ASSERT_NE(served.port, 0) << served.child.stderr_text();

    // -w puts the status on a line of its own after the body, so what follows the last newline is
    // the code alone, whatever the body holds.
    core::Output posted = curl({"-w", "\n%{http_code}", "-X", "POST", "--data-binary", R"({"text":"buy milk"})",
                                url(served.port, "/notes")});
    EXPECT_EQ(posted.out.substr(posted.out.rfind('\n') + 1), "201") << posted.out << posted.err;
    core::Output listed = curl({"-w", "\n%{http_code}", url(served.port, "/notes")});
    EXPECT_NE(listed.out.find("buy milk"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.substr(listed.out.rfind('\n') + 1), "200");
    core::Output head = curl({"-I", url(served.port, "/notes")});
    EXPECT_NE(head.out.find("Content-Length: "), std::string::npos) << head.out;
    // The connection still goes to loopback and only the Host header differs. The body is thrown
    // away, leaving just the code on stdout.
    core::Output foreign = curl({"-w", "%{http_code}", "-o", "/dev/null", "-H", "Host: evil.example", url(served.port, "/notes")});
    EXPECT_EQ(foreign.out, "421");

    ASSERT_EQ(::kill(served.child.pid(), SIGINT), 0);
    auto status = TRY_OR_FAIL(served.child.wait(60s));
    // Read after the exit, since the lines checked below are written during shutdown.
    std::string err = served.child.stderr_text();
    EXPECT_EQ(status.code, 0) << err;
    EXPECT_NE(err.find("signal received: starting graceful shutdown"), std::string::npos) << err;
    EXPECT_NE(err.find("stopped service 'notes'"), std::string::npos) << err;
    EXPECT_NE(err.find("all services stopped, exiting"), std::string::npos) << err;
    EXPECT_NE(err.find("rejecting Host evil.example: 421"), std::string::npos) << err;
    // What was stored is in the service's own database.
    EXPECT_TRUE(fs::exists(folder.path() / "services" / "notes" / "data" / "notes.sqlite"));
}

// The CPU time process `pid` has used so far (all its threads), in clock ticks; -1 when unread.
long cpu_ticks(int pid) {
    // With an empty text rfind gives npos, and npos + 1 wraps to 0, so substr stays valid, the
    // loop reads nothing and the result is -1.
    std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold spaces: the fields are counted from its closing parenthesis.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field;
    long utime = -1, stime = -1;
    // The first field after the parenthesis is number 3, the process state; 14 and 15 are the user
    // and system time.
    for (int i = 3; fields >> field && i <= 15; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

TEST(Serve, TwoSignalsExitWith130) {
    // A request that spins keeps the first signal's drain waiting for its worker, so the second
    // signal is sure to come while the service drains: an idle one may be done before it.
    ServeFolder folder;
    folder.add_service_module("spin", test::fixture("services/serve_path_or_loop.wasm"));
    // The huge fuel and the 600 s time-out keep the looping request from being ended before the
    // second signal. The same 600 shows up in the drain line awaited below.
    folder.config("[services.spin]\nport = 0\nworkers = 1\nrequest_fuel = 1000000000000000\nrequest_timeout_secs = 600\n");
    Served served = start_serve(folder, {"serve", "spin"});
    ASSERT_NE(served.port, 0);
    // Taken once serve is ready, so the work of starting up doesn't count towards the 30 ticks
    // awaited below.
    const long idle_ticks = cpu_ticks(served.child.pid());
    // A baseline of -1 would put the threshold at 29 ticks in all, which starting up alone might
    // reach.
    ASSERT_GE(idle_ticks, 0);
    // A bare socket, since no reply is expected: send returns while the request is still spinning,
    // where a curl run would block the test.
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(served.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /loop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    // Running, not just queued: a stopping service drops a job no worker has taken yet.
    ASSERT_TRUE(test::wait_until([&] { return cpu_ticks(served.child.pid()) >= idle_ticks + 30; },
                                 "the worker spinning on the request"));
    ASSERT_EQ(::kill(served.child.pid(), SIGINT), 0);
    // Two signals sent at once may reach the process as one; the second follows the drain's line.
    ASSERT_TRUE(wait_for_stderr(served.child, "draining (timeout 600s, in-flight 1)")) << served.child.stderr_text();
    ASSERT_EQ(::kill(served.child.pid(), SIGINT), 0);
    auto status = TRY_OR_FAIL(served.child.wait(60s));
    // 130 is 128 plus 2, the number of SIGINT, as shells report a process ended by that signal.
    EXPECT_EQ(status.code, 130) << served.child.stderr_text();
    EXPECT_NE(served.child.stderr_text().find("second signal received: forcing exit"), std::string::npos);
    ::close(client);
}

TEST(Serve, WrkSeesOnlySuccessfulReplies) {
    ServeFolder folder;
    folder.add_service("notes");
    folder.config("[services.notes]\nport = 0\n");
    Served served = start_serve(folder, {"serve", "notes"});
    ASSERT_NE(served.port, 0);
    // Stores one note first, so the list fetched under load isn't empty.
    curl({"-X", "POST", "--data-binary", R"({"text":"load"})", url(served.port, "/notes")});
    core::Command wrk;
    wrk.program = "wrk";
    // Four threads share 64 connections for three seconds.
    wrk.args = {"-t4", "-c64", "-d3s", url(served.port, "/notes")};
    core::RunOptions options;
    options.time_limit = 60s;
    core::Output out = TRY_OR_FAIL(core::Subprocess::run(wrk, options));
    EXPECT_TRUE(out.status.success()) << out.err;
    // Shows that wrk did print its report. It mentions failed statuses and socket errors only when
    // there were some, so the two absences below mean nothing without this line.
    EXPECT_NE(out.out.find("Requests/sec:"), std::string::npos) << out.out;
    EXPECT_EQ(out.out.find("Non-2xx"), std::string::npos) << out.out;
    EXPECT_EQ(out.out.find("Socket errors"), std::string::npos) << out.out;
    ::kill(served.child.pid(), SIGTERM);
    EXPECT_EQ(TRY_OR_FAIL(served.child.wait(60s)).code, 0);
}

TEST(Serve, RefusalsThatEndTheRun) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string config;
        // Fragments that must each appear somewhere in stderr; their order isn't checked.
        std::vector<std::string> err;
    };
    const Case cases[] = {
        {"no such service", {"serve", "nosuch"}, "", {"failed to start 'nosuch': no service dir at ", "Error: no services started successfully\n"}},
        {"a name that leaves the folder", {"serve", "../notes"}, "",
         {"failed to start '../notes': invalid service name '../notes'", "Error: no services started successfully\n"}},
        {"no name and no autorun", {"serve"}, "[services.notes]\nport = 0\n",
         {"Error: no services to run. Add `[services.<name>]` with `autorun = true` to quorvane.toml, or pass "
          "`quorvane serve <name>`.\n"}},
    };
    // One folder serves all the cases, with notes built in it, so the last case is refused for its
    // missing autorun and not for a missing module.
    ServeFolder folder;
    folder.add_service("notes");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the config of the case before; removing a file that isn't there is no error.
        fs::remove(folder.path() / "quorvane.toml");
        if (!c.config.empty()) folder.config(c.config);
        core::Output out = folder.run(c.args, std::nullopt);
        EXPECT_EQ(out.status.code, 1) << out.err;
        for (const auto& fragment : c.err) EXPECT_NE(out.err.find(fragment), std::string::npos) << out.err;
    }
    EXPECT_TRUE(fs::is_directory(folder.path() / "services"));
}

TEST(Serve, AutorunStartsWhatItCanAndNamesTheRest) {
    ServeFolder folder;
    folder.add_service("notes");
    // A service folder without a build: the folder is found, but reading its module fails.
    fs::create_directories(folder.path() / "services" / "unbuilt");
    folder.config(
        "[services.notes]\nport = 0\nautorun = true\n[services.unbuilt]\nport = 0\nautorun = true\n"
        "[services.manual]\nport = 0\n");
    // One service failing doesn't end the run: the ready line still comes, and the port is that of
    // notes, the only one started.
    Served served = start_serve(folder, {"serve"});
    ASSERT_NE(served.port, 0);
    std::string err = served.child.stderr_text();
    EXPECT_NE(err.find("1 service(s) running. Send SIGINT/SIGTERM to stop."), std::string::npos) << err;
    const std::string wasm = (folder.path() / "services" / "unbuilt" / "build" / "unbuilt.wasm").string();
    // The failure takes two lines, first the step with the module's path, then the system's
    // reason.
    EXPECT_NE(err.find("failed to start 'unbuilt': reading " + wasm + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("failed to start 'unbuilt': caused by: No such file or directory"), std::string::npos) << err;
    // A section without autorun isn't even tried, so its name shows up nowhere, though it has no
    // folder either.
    EXPECT_EQ(err.find("'manual'"), std::string::npos) << err;
    ::kill(served.child.pid(), SIGTERM);
    EXPECT_EQ(TRY_OR_FAIL(served.child.wait(60s)).code, 0);
}

// The listener is opened close-on-exec, so the started executable doesn't inherit it and the test
// stays the only process holding the port.
TEST(Serve, APortInUseNamesTheReason) {
    // The test's own listener holds the port.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 from the zeroed struct, so the system picks a free one; getsockname then
    // writes the chosen number back into `address`.
    ASSERT_EQ(::bind(held, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t port = ntohs(address.sin_port);

    ServeFolder folder;
    folder.add_service("notes");
    folder.config("[services.notes]\nport = " + std::to_string(port) + "\n");
    // Runs to its end while `held` is still open; closing the listener earlier would free the port
    // and let serve start.
    core::Output out = folder.run({"serve", "notes"}, std::nullopt);
    ::close(held);
    EXPECT_EQ(out.status.code, 1) << out.err;
    EXPECT_NE(out.err.find("failed to start 'notes': binding 127.0.0.1:" + std::to_string(port) +
                           " for service 'notes'\n"),
              std::string::npos)
        << out.err;
    // The process in the way is named, here the test itself.
    EXPECT_NE(out.err.find("failed to start 'notes': caused by: Address already in use (os error 98); held by process " +
                           std::to_string(::getpid()) + " ("),
              std::string::npos)
        << out.err;
}

// A service that logs 16 MiB lines and writes bodies of 250 MiB, request after request: serve
// keeps a bounded log and refuses bodies past the limit, stays small and answers the next request.
TEST(Serve, AServiceThatFloodsItsLogAndItsBodiesKeepsServeSmall) {
    ServeFolder folder;
    const fs::path build = folder.path() / "services" / "floods" / "build";
    fs::create_directories(build);
    fs::copy_file(test::fixture("desktop/service_floods.wasm"), build / "floods.wasm");
    // One worker: each request has the service's memory to itself. The generous time-out is a
    // safety net for a loaded machine, not a bound the test relies on.
    folder.config("[services.floods]\nport = 0\nworkers = 1\nrequest_timeout_secs = 300\n");
    Served served = start_serve(folder, {"serve", "floods"});
    ASSERT_NE(served.port, 0) << served.child.stderr_text();
    // Does not use curl() above, whose 20 s and 30 s limits are too short here: curl gets the
    // service's own 300 s, and the run 20 s more.
    auto get = [&](std::string_view path) {
        core::Command command;
        command.program = "curl";
        command.args = {"-sS", "--max-time", "300", "-w", "\n%{http_code}", url(served.port, path)};
        core::RunOptions options;
        options.time_limit = 320s;
        return TRY_OR_FAIL(core::Subprocess::run(command, options)).out;
    };
    // Each path comes twice, so the second request meets whatever the first one left behind.
    for (std::string_view path : {"/log", "/body", "/log", "/body"}) {
        SCOPED_TRACE(path);
        // The reply is the path itself with status 200, so "/body" gives "/body\n200": a refused
        // write doesn't fail the request.
        EXPECT_EQ(get(path), std::string(path) + "\n200");
    }
    EXPECT_EQ(get("/"), "ok\n200");
    // Read before the signal below, while the process is still there to be measured.
    const std::optional<uint64_t> peak = test::peak_resident_bytes(served.child.pid());
    ASSERT_TRUE(peak);
    std::printf("serve's peak resident: %llu MiB\n", static_cast<unsigned long long>(*peak >> 20));
    // A log that kept the buffers of the lines it cut would hold a gigabyte.
    EXPECT_LT(*peak, uint64_t{512} << 20);
    const std::string err = served.child.stderr_text();
    // One line per request that wrote too much.
    size_t refusals = 0;
    // 262144000 is 250 MiB and 67108864 is 64 MiB. The first search demands these figures in full,
    // the later ones only the start of the line; stepping on by one keeps a line from being
    // counted twice.
    for (size_t at = err.find("[res_body_write] refused 262144000 bytes: the body holds 0 and may hold at most 67108864");
         at != std::string::npos; at = err.find("[res_body_write] refused", at + 1))
        ++refusals;
    // One for each of the two /body requests.
    EXPECT_EQ(refusals, 2u) << err;
    ::kill(served.child.pid(), SIGTERM);
    // After all the flooding a single SIGTERM still ends in an orderly exit.
    EXPECT_EQ(TRY_OR_FAIL(served.child.wait(60s)).code, 0);
}

}  // namespace
}  // namespace quorvane
