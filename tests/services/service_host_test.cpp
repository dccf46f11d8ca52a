/*
 * Drives ServiceHost from registration to shutdown with small wasm fixtures and real connections
 * on loopback. A test registers a module, starts it to learn its port, sends raw requests to that
 * port, and then compares the replies with the service's status and log. The order matters to the
 * host too: a name must be registered before it can start, and a running or draining service must
 * be stopped before it starts again. Failures inside a guest are expected to end as replies and
 * log lines while the service goes on running.
 */
#include "services/service_host.h"

#include <nlohmann/json.hpp>

#include <thread>

#include "core/subprocess.h"
#include "services/raw_http.h"
#include "services/transport.h"
#include "support/test_support.h"

namespace quorvane::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::http_exchange;

std::vector<uint8_t> module(std::string_view fixture) { return test::read_bytes(test::fixture(fixture)); }

// Port 0 lets the system choose a free port, so tests do not collide; the real one comes back from
// start. The small fuel makes a looping guest end quickly, long before the 10 s timeout.
ServiceOptions quick_options(uint32_t workers = 1) {
    ServiceOptions options;
    options.port = 0;
    options.workers = workers;
    options.request_timeout_secs = 10;
    options.request_fuel = 2'000'000;
    return options;
}

// Asks for no particular connection handling, yet http_exchange reads until the server closes, so
// these tests count on the host closing after its reply.
std::string get(uint16_t port, std::string_view path) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

bool has_line(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// For lines whose end varies, such as a time or an error text. rfind with position 0 tests the
// start of the line only.
bool has_line_starting(const std::vector<std::string>& lines, std::string_view prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

class ServiceHostTest : public ::testing::Test {
protected:
    // Registers and starts `fixture` as `name`; the bound port.
    uint16_t serve(std::string_view name, std::string_view fixture, ServiceOptions options = quick_options()) {
        EXPECT_OK(m_host.register_service(name, module(fixture), std::move(options)));
        return TRY_OR_FAIL(m_host.start(name));
    }
    std::vector<std::string> logs(std::string_view name) { return m_host.logs(name, 1000); }

    // Must stay ahead of m_host: members are destroyed in reverse order, so the host stops its
    // services before the folder object goes.
    test::TempDir m_dir;
    ServiceHost m_host{m_dir.path() / "services"};
};

TEST_F(ServiceHostTest, StartsOnAnEphemeralPortAndServes) {
    ServiceOptions options = quick_options(4);
    uint16_t port = serve("echo", "services/echo_path.wasm", options);
    EXPECT_NE(port, 0);
    auto status = m_host.status("echo");
    ASSERT_TRUE(status && std::holds_alternative<ServiceRunning>(*status));
    EXPECT_EQ(std::get<ServiceRunning>(*status).port, port);
    // The listening line is the first one in the log, and its worker count comes from the options.
    EXPECT_EQ(logs("echo").front(), fmt::format("listening on 127.0.0.1:{} (4 workers)", port));
    // The fixture answers 201 with the path it was given, query included, so other tests use that
    // 201 as a sign that this code ran.
    auto reply = http_exchange(port, get(port, "/items?id=3"));
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "/items?id=3");
    EXPECT_TRUE(fs::is_directory(m_dir.path() / "services" / "echo" / "data"));
    EXPECT_OK(m_host.stop("echo"));
    EXPECT_EQ(m_host.status("echo"), ServiceStatus(ServiceStopped{}));
    // A stopped service must also give up its listener, so a new connection is refused.
    EXPECT_FALSE(test::RawClient(port).connected());
}

TEST_F(ServiceHostTest, RegistrationRefusals) {
    EXPECT_OK(m_host.register_service("echo", module("services/echo_path.wasm"), quick_options()));
    struct Case { std::string name; std::vector<uint8_t> wasm; std::string message; };
    // The first case pairs a taken name with bytes that are not wasm: the answer is about the
    // name, so the name is checked before anything is compiled. The second has a good module,
    // which leaves the name as its only fault.
    const Case cases[] = {
        {"echo", {1, 2, 3}, "service 'echo' already registered"},
        {"../x", module("services/echo_path.wasm"), "invalid service name '../x'"},
        {"bad", {1, 2, 3}, "compiling service 'bad'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = m_host.register_service(c.name, c.wasm, quick_options());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.message);
    }
    // The refused registrations leave no trace in the names.
    EXPECT_EQ(m_host.names(), std::vector<std::string>{"echo"});
    EXPECT_FALSE(fs::exists(m_dir.path() / "services" / ".." / "x"));
}

// An unknown name is an error for start, stop and hot_reload, but only an empty answer for status
// and logs. Stopping a registered service that is not running succeeds however often it is
// repeated.
TEST_F(ServiceHostTest, AbsentNamesAndRepeatedCalls) {
    EXPECT_EQ(m_host.start("nosuch").error().message(), "no service named 'nosuch'");
    EXPECT_EQ(m_host.stop("nosuch").error().message(), "no service named 'nosuch'");
    EXPECT_EQ(m_host.hot_reload("nosuch", module("services/echo_path.wasm")).error().message(),
              "no service named 'nosuch'");
    EXPECT_FALSE(m_host.status("nosuch"));
    EXPECT_TRUE(m_host.logs("nosuch", 5).empty());

    EXPECT_OK(m_host.register_service("idle", module("services/echo_path.wasm"), quick_options()));
    EXPECT_OK(m_host.stop("idle"));
    EXPECT_OK(m_host.stop("idle"));
    EXPECT_EQ(m_host.status("idle"), ServiceStatus(ServiceStopped{}));

    uint16_t port = TRY_OR_FAIL(m_host.start("idle"));
    // The refused second start must not disturb the running service, which the next request shows
    // by getting its 201.
    EXPECT_EQ(m_host.start("idle").error().message(), "service 'idle' is running or still draining; stop it before starting");
    EXPECT_EQ(http_exchange(port, get(port, "/still")).status, 201);

    // A stopped service is forgotten once; an unknown name is not there to forget.
    EXPECT_OK(m_host.stop("idle"));
    EXPECT_TRUE(m_host.unregister("idle"));
    EXPECT_FALSE(m_host.status("idle"));
    EXPECT_TRUE(m_host.names().empty());
    EXPECT_FALSE(m_host.unregister("idle"));
    EXPECT_FALSE(m_host.unregister("nosuch"));
    // Once forgotten, the name is free to be registered again.
    EXPECT_OK(m_host.register_service("idle", module("services/echo_path.wasm"), quick_options()));
}

TEST_F(ServiceHostTest, ABusyPortLeavesTheServiceStopped) {
    // Holds the port for the whole test; if this listener were dropped early, the start below
    // could succeed.
    Listener taken = TRY_OR_FAIL(bind_loopback_listener(0));
    ServiceOptions options = quick_options();
    options.port = taken.port;
    EXPECT_OK(m_host.register_service("busy", module("services/echo_path.wasm"), options));
    auto started = m_host.start("busy");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), fmt::format("binding 127.0.0.1:{} for service 'busy'", taken.port));
    // message() gives only the outer description; the system's reason appears in to_string().
    EXPECT_NE(started.error().to_string().find("Address already in use"), std::string::npos);
    // A failed bind counts as not started, so the status is stopped and not crashed.
    EXPECT_EQ(m_host.status("busy"), ServiceStatus(ServiceStopped{}));
    EXPECT_OK(m_host.stop("busy"));
}

TEST_F(ServiceHostTest, HotReloadSwapsTheCodeAndKeepsItOnACompileError) {
    EXPECT_OK(m_host.register_service("swap", module("services/returns_7.wasm"), quick_options()));
    // Reloading works before the first start as well. The module registered first would force a
    // 500, so the 201 below can come only from the new one.
    EXPECT_OK(m_host.hot_reload("swap", module("services/echo_path.wasm")));
    EXPECT_TRUE(has_line_starting(logs("swap"), "hot-reloaded at 20"));
    uint16_t port = TRY_OR_FAIL(m_host.start("swap"));
    EXPECT_EQ(http_exchange(port, get(port, "/new")).status, 201);
    // These bytes begin with the wasm magic number but break off inside the version field, so
    // compiling fails. The running service keeps the earlier module and answers on the same port
    // without a restart.
    auto bad = m_host.hot_reload("swap", std::vector<uint8_t>{0, 'a', 's', 'm', 9});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "compiling new wasm for 'swap'");
    EXPECT_EQ(http_exchange(port, get(port, "/old")).body, "/old");
}

TEST_F(ServiceHostTest, ReplyHeadersFollowTheRules) {
    uint16_t port = serve("headers", "services/serve_headers.wasm");
    auto reply = http_exchange(port, get(port, "/"));
    EXPECT_EQ(reply.status, 200);
    // Counted because header() would return the first match and hide a second content type.
    // Repeats of other names are kept, as x-twice shows.
    EXPECT_EQ(reply.count("content-type"), 1u);
    EXPECT_EQ(reply.header("content-type"), "text/html");
    EXPECT_FALSE(reply.header("transfer-encoding"));
    EXPECT_EQ(reply.header("content-length"), "10");
    EXPECT_EQ(reply.body, "0123456789");
    EXPECT_EQ(reply.count("x-twice"), 2u);
}

TEST_F(ServiceHostTest, AReplyThatCannotBeSentBecomesTheTransports500) {
    uint16_t port = serve("split", "services/serve_header_newline.wasm");
    auto reply = http_exchange(port, get(port, "/"));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "internal error");
    // The body is the same as for a guest that returns nonzero, but that reply has a text/plain
    // content type and this one has none.
    EXPECT_FALSE(reply.header("content-type"));
    EXPECT_TRUE(has_line_starting(logs("split"), "respond err: "));
}

TEST_F(ServiceHostTest, ANonzeroResultForces500) {
    uint16_t port = serve("seven", "services/returns_7.wasm");
    auto reply = http_exchange(port, get(port, "/"));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "internal error");
    // The guest's result replaces whatever reply it prepared: any value but 0 is reported as a
    // plain 500, and the log keeps the number.
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=UTF-8");
    EXPECT_TRUE(has_line(logs("seven"), "guest returned nonzero (7): forcing 500"));
}

// With a single worker, each later request is answered only if that worker outlived the one before
// it. The loop spends its 2,000,000 units of fuel and gives 504, the trap gives 500, and both
// carry a JSON body where the nonzero result has plain text.
TEST_F(ServiceHostTest, OneWorkerLivesThroughAFuelLoopAndATrap) {
    uint16_t port = serve("mixed", "services/serve_path_or_loop.wasm", quick_options(1));
    auto loop = http_exchange(port, get(port, "/loop"));
    EXPECT_EQ(loop.status, 504);
    EXPECT_EQ(loop.body, R"({"error":"timeout","reason":"out of fuel"})");
    EXPECT_EQ(loop.body.size(), 42u);
    EXPECT_EQ(loop.header("content-type"), "application/json");
    auto trap = http_exchange(port, get(port, "/trap"));
    EXPECT_EQ(trap.status, 500);
    EXPECT_EQ(trap.header("content-type"), "application/json");
    auto fine = http_exchange(port, get(port, "/fine"));
    EXPECT_EQ(fine.status, 200);
    EXPECT_EQ(fine.body, "/fine");
    auto lines = logs("mixed");
    EXPECT_TRUE(has_line(lines, "fuel exhausted: returning 504"));
    EXPECT_TRUE(has_line_starting(lines, "trap: "));
    // Still the first and only worker.
    EXPECT_EQ(std::get<ServiceRunning>(*m_host.status("mixed")).port, port);
}

TEST_F(ServiceHostTest, ATrapReplyNamesTheGuestsErrorLine) {
    uint16_t port = serve("trapper", "services/serve_log_then_trap.wasm");
    auto reply = http_exchange(port, get(port, "/"));
    EXPECT_EQ(reply.status, 500);
    // The last argument turns off exceptions, so a body that is not JSON yields a discarded value
    // and the check below can print it.
    auto body = nlohmann::json::parse(reply.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << reply.body;
    EXPECT_EQ(body["error"], "trap");
    // The guest's message contains quotes, so this also shows that they are escaped in the reply
    // and come back intact.
    EXPECT_EQ(body["context"], "[ERROR] database \"down\"");
    EXPECT_TRUE(has_line(logs("trapper"), "[ERROR] database \"down\""));
}

TEST_F(ServiceHostTest, RightAfterStartTheContextIsTheListeningLine) {
    uint16_t port = serve("early", "services/status_then_trap.wasm");
    auto reply = http_exchange(port, get(port, "/"));
    auto body = nlohmann::json::parse(reply.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << reply.body;
    // The context comes from the service's log, not only from lines the guest wrote. The wording
    // keeps "workers" even for one.
    EXPECT_EQ(body["context"], fmt::format("listening on 127.0.0.1:{} (1 workers)", port));
}

// Registration and start both succeed here: the module fails only when a request instantiates it,
// and that error text contains the control character. Python's json.tool rejects raw control
// characters inside strings, so it serves as a second opinion on the escaping.
TEST_F(ServiceHostTest, ATrapBodyWithAControlCharacterIsValidJson) {
    uint16_t port = serve("odd", "services/serve_control_import.wasm");
    auto reply = http_exchange(port, get(port, "/"));
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(reply.body.find("\\u0001"), std::string::npos) << reply.body;
    core::Command check;
    check.program = test::system_python();
    check.args = {"-m", "json.tool"};
    core::RunOptions options;
    options.input = reply.body;
    options.time_limit = 20s;
    auto out = TRY_OR_FAIL(core::Subprocess::run(check, options));
    EXPECT_TRUE(out.status.success()) << out.err;
    // json.tool prints a space after each colon, which is why the text looked for has one.
    EXPECT_NE(out.out.find("\"reason\": \"instantiate: "), std::string::npos) << out.out;
}

TEST_F(ServiceHostTest, AnIdleConnectionIsClosedAfterOneSecondWithTimeoutZero) {
    ServiceOptions options = quick_options();
    // Zero means neither no wait nor an endless one. The client sends nothing, and the check is
    // that the server closes within the 20 s that read_all allows by default.
    options.request_timeout_secs = 0;
    uint16_t port = serve("idle", "services/echo_path.wasm", options);
    test::RawClient client(port);
    EXPECT_EQ(client.read_all(), "");
    EXPECT_FALSE(client.timed_out());
    // The client can see the close before the line is in the log, so the line is waited for.
    EXPECT_TRUE(test::wait_until([&] { return has_line(logs("idle"), "transport deadline: connection closed"); },
                                 "the transport's deadline line"));
}

TEST_F(ServiceHostTest, AStoreThatCannotBeOpenedLeavesTheServiceRegistered) {
    fs::create_directories(m_dir.path() / "services" / "nokv");
    // A plain file takes the place of the data folder, so neither store can be opened. It has to
    // be there before register_service, because that is where the stores are opened and the two
    // failures logged.
    test::write_text(m_dir.path() / "services" / "nokv" / "data", "a file where the folder should be");
    EXPECT_OK(m_host.register_service("nokv", module("services/echo_path.wasm"), quick_options()));
    auto lines = logs("nokv");
    EXPECT_TRUE(has_line_starting(lines, "[register] KV unavailable for 'nokv': ")) << lines.size();
    EXPECT_TRUE(has_line_starting(lines, "[register] DB unavailable for 'nokv': "));
    // A missing store is no reason to refuse the service: it starts and answers requests that need
    // no storage.
    uint16_t port = TRY_OR_FAIL(m_host.start("nokv"));
    EXPECT_EQ(http_exchange(port, get(port, "/ok")).status, 201);
}

// Fuel for a loop request that runs at least `seconds` on this machine: measured at the fastest
// of three runs, so a load that eases later only makes the request run longer.
uint64_t fuel_for(double seconds) {
    test::TempDir dir;
    ServiceHost host(dir.path());
    ServiceOptions options = quick_options();
    options.request_fuel = 200'000'000;
    EXPECT_OK(host.register_service("probe", module("services/handler_loop.wasm"), options));
    uint16_t port = TRY_OR_FAIL(host.start("probe"));
    EXPECT_EQ(http_exchange(port, get(port, "/")).status, 504);  // the first run also compiles
    double fastest = 0;
    for (int run = 0; run < 3; ++run) {
        auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(http_exchange(port, get(port, "/")).status, 504);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        fastest = run == 0 ? took : std::min(fastest, took);
    }
    // Scales the probe's fuel by time: if 200,000,000 units took 0.5 s at best, 3 s needs
    // 200,000,000 * 3 / 0.5 = 1,200,000,000. The floor of 0.001 s keeps a tiny measurement from
    // dividing by zero.
    return static_cast<uint64_t>(200'000'000 * seconds / std::max(fastest, 0.001));
}

TEST_F(ServiceHostTest, AStopPastItsDeadlineLeavesTheServiceDrainingUntilAnotherStop) {
    ServiceOptions options = quick_options();
    options.request_timeout_secs = 0;  // drain for 1 s
    // Three seconds of looping against a drain of one: the request must still be running when the
    // first stop gives up.
    options.request_fuel = fuel_for(3.0);
    uint16_t port = serve("slow", "services/handler_loop.wasm", options);
    test::RawClient client(port);
    client.send(get(port, "/"));
    // Without this wait, stop could run before a worker has the request, find nothing to drain and
    // succeed at once.
    ASSERT_TRUE(test::wait_until([&] { return m_host.requests_in_flight("slow") == 1u; },
                                 "a worker taking the request"));
    auto first = m_host.stop("slow");
    ASSERT_FALSE(first.ok()) << "fuel " << options.request_fuel;
    EXPECT_EQ(first.error().message(), "service 'slow' still draining after 1s; call stop again to join");
    const ServiceStatus deadline_status = ServiceCrashed{"stop deadline reached; workers still draining"};
    EXPECT_EQ(m_host.status("slow"), deadline_status);
    EXPECT_EQ(m_host.start("slow").error().message(), "service 'slow' is running or still draining; stop it before starting");
    EXPECT_EQ(client.read_all(), "");  // the transport closed it without a reply
    Result<void> again = m_host.stop("slow");
    // Each further stop may run out of time too, so it is repeated until the looping guest has
    // used up its fuel and the workers can be joined, 31 attempts at most.
    for (int i = 0; i < 30 && !again.ok(); ++i) again = m_host.stop("slow");
    EXPECT_OK(again);
    // Joining the workers does not clear the crashed status; the service shows it until the next
    // start, which is allowed again from here.
    EXPECT_EQ(m_host.status("slow"), deadline_status);
    EXPECT_TRUE(has_line_starting(logs("slow"), "drain timeout: 1 request(s) still in-flight"));
    TRY_OR_FAIL(m_host.start("slow"));
    EXPECT_TRUE(std::holds_alternative<ServiceRunning>(*m_host.status("slow")));
}

// Uses its own host instead of the fixture's, since the host has to be destroyed while the test is
// still running. No stop is called: leaving the inner block alone must close the port.
TEST(ServiceHost, DroppingTheHostStopsItsServices) {
    test::TempDir dir;
    uint16_t port = 0;
    {
        ServiceHost host(dir.path());
        EXPECT_OK(host.register_service("a", module("services/echo_path.wasm"), quick_options()));
        port = TRY_OR_FAIL(host.start("a"));
        EXPECT_EQ(http_exchange(port, get(port, "/")).status, 201);
    }
    EXPECT_FALSE(test::RawClient(port).connected());
}

}  // namespace
}  // namespace quorvane::services
