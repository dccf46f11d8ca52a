/*
 * Runs small compiled wasm fixtures through whole service requests and checks the outcome, the
 * response state and what becomes of the guest memory. A fixture is first built into a shared
 * CompiledService, which can then serve many requests, each with a fresh ServiceState that is
 * moved in and handed back in the result. Tests that look at memory reuse or loaded modules pass
 * their own ThreadIsolate, because its counters and spare memory carry over from one request to
 * the next. The rest check build errors, the table of host functions and the naming of temporary
 * directories.
 */
#include "services/service_runtime.h"

#include <gtest/gtest.h>

#include "services/guest_interface.h"
#include "services/service_log.h"
#include "support/test_support.h"
#include "wasm/thread_isolate.h"

namespace quorvane::services {
namespace {

using Kind = ServiceRunOutcome::Kind;

std::vector<uint8_t> fixture_bytes(std::string_view name) {
    return test::read_bytes(test::fixture(fmt::format("services/{}.wasm", name)));
}

std::shared_ptr<const CompiledService> compile_fixture(std::string_view name) {
    return TRY_OR_FAIL(build_service_linker(fixture_bytes(name)));
}

// Gives each request its own log and environment table, so nothing one request records can show up
// in the state of another.
ServiceState request(std::string method = "GET", std::string path = "/") {
    ServiceState state;
    state.request_method = std::move(method);
    state.request_path = std::move(path);
    state.log = std::make_shared<ServiceLog>();
    state.env = std::make_shared<EnvTable>();
    return state;
}

std::string body_text(const ServiceState& state) {
    return {state.response_body.begin(), state.response_body.end()};
}

constexpr std::string_view handler_message = "service module must export 'handle_request' (() -> i32 or ())";
constexpr std::string_view memory_message = "service module must export 'memory'";

TEST(RunServiceRequest, EndsEachWayWithItsOutcome) {
    struct Case {
        std::string_view fixture;
        Kind kind;
        int32_t code;
        std::string_view message;  // Failed: the whole message, or its start when it ends in "…"
        uint16_t status;
    };
    // Code is meaningful only for Completed, and a negative one is still a completed run. The
    // status is read after failures as well: "status_then_trap" keeps the 404 it set before the
    // trap, while a handler that returns nothing turns the default 200 into 204.
    const Case cases[] = {
        {"returns_7", Kind::Completed, 7, "", 200},
        {"returns_minus_1", Kind::Completed, -1, "", 200},
        {"returns_nothing", Kind::Completed, 0, "", 204},
        {"handler_with_param", Kind::Failed, 0, handler_message, 200},
        {"handler_i64", Kind::Failed, 0, handler_message, 200},
        {"handler_global", Kind::Failed, 0, handler_message, 200},
        {"no_memory", Kind::Failed, 0, memory_message, 200},
        {"memory_is_function", Kind::Failed, 0, memory_message, 200},
        {"memory_is_global", Kind::Failed, 0, memory_message, 200},
        {"unknown_import", Kind::Failed, 0, "instantiate: …", 200},
        {"start_loop", Kind::OutOfFuel, 0, "", 200},
        {"handler_loop", Kind::OutOfFuel, 0, "", 200},
        {"status_then_trap", Kind::Failed, 0, "trap: …", 404},
        {"start_reads_request", Kind::Completed, -1, "", 200},
        {"bad_arguments", Kind::Completed, 0, "", 100},
        {"grows_past_cap", Kind::Completed, -1, "", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        auto service = compile_fixture(c.fixture);
        // The second run uses the same compiled service, so an outcome that depended on leftovers
        // of the first, such as fuel already spent, would differ here.
        for (int i = 0; i < 2; ++i) {
            // The fuel is finite so that the two looping fixtures end as OutOfFuel instead of
            // hanging; "start_loop" shows that the limit already covers instantiation, before the
            // handler is called.
            auto run = run_service_request(*service, request(), 10'000'000);
            EXPECT_EQ(run.outcome.kind, c.kind) << run.outcome.message;
            EXPECT_EQ(run.outcome.code, c.code);
            if (c.message.ends_with("…")) {
                // The ellipsis takes several bytes in UTF-8, so its length is measured rather than
                // taken as one. The size check below then demands some detail after the prefix.
                std::string_view start = c.message.substr(0, c.message.size() - std::string_view("…").size());
                EXPECT_TRUE(run.outcome.message.starts_with(start)) << run.outcome.message;
                EXPECT_GT(run.outcome.message.size(), start.size());
            } else {
                EXPECT_EQ(run.outcome.message, c.message);
            }
            EXPECT_EQ(run.state.response_status, c.status);
            // The state outlives the run, so it must not keep hold of the guest memory, which may
            // go on to serve another request.
            EXPECT_FALSE(run.state.memory);
        }
    }
}

TEST(RunServiceRequest, UnknownImportNamesItAtEveryRequest) {
    // Building succeeds although the import is unknown; the failure comes only when a request
    // instantiates the module, so it is the run that has to name the function.
    auto service = compile_fixture("unknown_import");
    auto run = run_service_request(*service, request(), fixture_request_fuel);
    EXPECT_NE(run.outcome.message.find("launch_rockets"), std::string::npos) << run.outcome.message;
}

TEST(RunServiceRequest, AnswersFromAPooledMemory) {
    auto service = compile_fixture("echo_path");
    ASSERT_TRUE(service->memory_import);
    EXPECT_EQ(service->memory_import->initial_pages, 1u);
    EXPECT_EQ(service->memory_import->maximum_pages, max_service_memory_pages);
    // The second path is longer than the first, so a length or body left from the earlier request
    // would show in the comparison.
    for (std::string path : {"/a?x=1", "/longer/path"}) {
        auto run = run_service_request(*service, request("GET", path), fixture_request_fuel);
        ASSERT_EQ(run.outcome.kind, Kind::Completed) << run.outcome.message;
        EXPECT_EQ(run.outcome.code, 0);
        EXPECT_EQ(run.state.response_status, 201);
        EXPECT_EQ(body_text(run.state), path);
    }
}

// A byte and a global one request wrote read 0 in the next, with a pooled or an own memory,
// and a memory the guest grew is not handed on.
TEST(RunServiceRequest, EveryRequestStartsFresh) {
    auto thread = TRY_OR_FAIL(wasm::ThreadIsolate::create());
    // The order matters: "grows_pooled" has to run last, because the check after the loop expects
    // its grown memory to have left no spare behind.
    for (std::string_view name : {"fresh_pooled", "fresh_own", "grows_pooled"}) {
        SCOPED_TRACE(name);
        auto service = compile_fixture(name);
        for (int i = 0; i < 3; ++i) {
            auto run = run_service_request(*thread, *service, request(), fixture_request_fuel);
            ASSERT_EQ(run.outcome.kind, Kind::Completed) << run.outcome.message;
            EXPECT_EQ(run.outcome.code, 0) << "request " << i;
        }
    }
    EXPECT_FALSE(thread->has_spare_memory());  // the last one grew it
    auto pooled = compile_fixture("fresh_pooled");
    // The result is a temporary that is gone at the end of this statement. A request that did not
    // grow its memory leaves it as the spare, in contrast to the check just before.
    static_cast<void>(run_service_request(*thread, *pooled, request(), fixture_request_fuel));
    EXPECT_TRUE(thread->has_spare_memory());
}

// A module that keeps a memory of its own gets it from the worker's pool instead, with its
// limits and its data segments: each request still sees a fresh memory, and the finished
// request's memory serves the next, so nothing waits for a collection.
TEST(RunServiceRequest, AModuleWithItsOwnMemoryAnswersFromThePool) {
    auto thread = TRY_OR_FAIL(wasm::ThreadIsolate::create());
    auto service = compile_fixture("own_data");
    ASSERT_TRUE(service->memory_import);
    // These are the limits the module declares for its own memory, carried over unchanged: one
    // page to start and at most two, not the general service maximum.
    EXPECT_EQ(service->memory_import->initial_pages, 1u);
    EXPECT_EQ(service->memory_import->maximum_pages, 2u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto run = run_service_request(*thread, *service, request(), fixture_request_fuel);
        ASSERT_EQ(run.outcome.kind, Kind::Completed) << run.outcome.message;
        EXPECT_EQ(body_text(run.state), "abc");
        // Checked within the loop because a spare must be back after each request for the next one
        // to take; the zero count of released memories after the loop confirms that none was
        // discarded.
        EXPECT_TRUE(thread->has_spare_memory());
    }
    EXPECT_EQ(thread->released_memories(), 0u);
}

// A memory a request grew serves no other request; it waits for a full collection, which a
// worker makes while idle. A store's release forces one only when far too many have piled up.
TEST(RunServiceRequest, GrownMemoriesWaitForACollection) {
    auto thread = TRY_OR_FAIL(wasm::ThreadIsolate::create());
    for (std::string_view name : {"grows_own", "grows_pooled"}) {
        SCOPED_TRACE(name);
        auto service = compile_fixture(name);
        for (int i = 0; i < 3; ++i) {
            auto run = run_service_request(*thread, *service, request(), fixture_request_fuel);
            ASSERT_EQ(run.outcome.kind, Kind::Completed) << run.outcome.message;
            EXPECT_EQ(run.outcome.code, 0) << "request " << i;
        }
    }
    // Two fixtures with three requests each leave six memories waiting, whether the module
    // declared its memory or imported it. That is too few to force a collection, so the forced
    // count stays at zero.
    EXPECT_EQ(thread->released_memories(), 6u);
    EXPECT_EQ(thread->forced_collections(), 0u);
    // The count is taken before the explicit call, since the engine may have made full collections
    // of its own; only an increase shows that this call made one.
    const uint64_t collections = thread->full_collections();
    thread->collect_released_memories();
    EXPECT_EQ(thread->released_memories(), 0u);
    EXPECT_GT(thread->full_collections(), collections);

    constexpr uint32_t requests = 3'000;
    auto grows = compile_fixture("grows_own");
    // Tracks the peak, not the final count. Were nothing collected during the loop, the 3000
    // requests would leave 3000 memories waiting, so a peak below that, with a nonzero forced
    // count, shows that releases keep the pile bounded.
    uint32_t most_waiting = 0;
    for (uint32_t i = 0; i < requests; ++i) {
        auto run = run_service_request(*thread, *grows, request(), fixture_request_fuel);
        ASSERT_EQ(run.outcome.kind, Kind::Completed) << run.outcome.message;
        most_waiting = std::max(most_waiting, thread->released_memories());
    }
    EXPECT_LT(most_waiting, requests);
    EXPECT_GT(thread->forced_collections(), 0u);
}

TEST(BuildServiceLinker, HoldsMemoriesToTheLimit) {
    for (std::string_view name : {"huge_memory", "huge_import"}) {
        SCOPED_TRACE(name);
        auto built = build_service_linker(fixture_bytes(name));
        ASSERT_FALSE(built.ok());
        // A wasm page is 64 KiB, so 4096 pages are 256 MiB. The imported memory sits one page over
        // the limit at 4097, which pins the boundary, and both ways of declaring a memory give the
        // same error text.
        std::string pages = name == "huge_memory" ? "5000" : "4097";
        EXPECT_EQ(built.error().to_string(),
                  "failed to compile service wasm: memory of " + pages + " pages is over the limit of 4096");
    }
    // Four bytes that are not the wasm magic number, so this fails in compiling rather than in the
    // memory check, yet under the same message prefix.
    auto bad = build_service_linker(std::vector<uint8_t>{'n', 'o', 'p', 'e'});
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().to_string().starts_with("failed to compile service wasm")) << bad.error().to_string();
}

TEST(BuildServiceLinker, DefinesTheTwentyEightFunctionsInOrder) {
    auto names = service_imports();
    ASSERT_EQ(names.size(), 28u);
    EXPECT_EQ(names.front().name, "is_fixture");
    // Positions are checked along with names, so inserting a function in the middle of the table
    // fails here even if the total is adjusted. With 28 rows, "http_fetch" at 25 leaves two more
    // after it, ending with "sql_query" at 27.
    EXPECT_EQ(names[25].name, "http_fetch");
    EXPECT_EQ(names[25].type.params.size(), 11u);
    EXPECT_EQ(names[5].type.to_string(), "() -> (i64)");
    EXPECT_EQ(names.back().name, "sql_query");
    auto service = compile_fixture("returns_7");
    for (const auto& row : names) EXPECT_TRUE(service->linker->is_defined("env", row.name)) << row.name;
    // Memory is not one of the shared definitions: the linker serves many requests, while a memory
    // belongs to one request at a time.
    EXPECT_FALSE(service->linker->is_defined("env", "memory"));
}

// A reloaded service's module is released on the worker's isolate once no request holds it.
TEST(ThreadIsolate, DropsModulesNobodyHolds) {
    auto thread = TRY_OR_FAIL(wasm::ThreadIsolate::create());
    auto first = compile_fixture("returns_7");
    static_cast<void>(run_service_request(*thread, *first, request(), fixture_request_fuel));
    EXPECT_EQ(thread->loaded_modules(), 1u);
    // The same bytes compiled again are a separate service, so the isolate loads a second module
    // instead of reusing the first. This is what a reload looks like to a worker.
    auto second = compile_fixture("returns_7");
    static_cast<void>(run_service_request(*thread, *second, request(), fixture_request_fuel));
    EXPECT_EQ(thread->loaded_modules(), 2u);
    // This test holds the only remaining reference, as both runs are over. Letting go of it brings
    // the count from 2 to 1 without another request being run.
    first.reset();
    EXPECT_EQ(thread->loaded_modules(), 1u);
}

TEST(TempDirName, CountsAcrossTags) {
    auto a = temp_dir_name("quorvane-fixture-kv");
    auto b = temp_dir_name("quorvane-fixture-db");
    EXPECT_EQ(a.parent_path(), std::filesystem::temp_directory_path());
    std::string an = a.filename().string(), bn = b.filename().string();
    // The number is whatever follows the last dash, which works although the tag has dashes of its
    // own.
    auto number = [](const std::string& s) { return std::stoull(s.substr(s.rfind('-') + 1)); };
    EXPECT_TRUE(an.starts_with(fmt::format("quorvane-fixture-kv-{}-", ::getpid()))) << an;
    EXPECT_TRUE(bn.starts_with(fmt::format("quorvane-fixture-db-{}-", ::getpid()))) << bn;
    // Both tags draw on one counter, so the second name is exactly one higher. This holds only
    // while nothing else in the process asks for a name between the two calls.
    EXPECT_EQ(number(bn), number(an) + 1);
}

}  // namespace
}  // namespace quorvane::services
