#include "services/service_runtime.h"

#include <gtest/gtest.h>

#include "services/service_log.h"
#include "support/test_support.h"

namespace quorvane::services {
namespace {

std::shared_ptr<const CompiledService> compile_fixture(std::string_view name) {
    auto bytes = test::read_bytes(test::fixture(fmt::format("services/{}.wasm", name)));
    return TRY_OR_FAIL(build_service_linker(bytes));
}

ServiceState request(std::string method, std::string path) {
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

TEST(RunServiceRequest, AnswersFromAPooledMemory) {
    auto service = compile_fixture("echo_path");
    for (std::string path : {"/a?x=1", "/longer/path"}) {
        auto run = run_service_request(*service, request("GET", path), fixture_request_fuel);
        ASSERT_EQ(run.outcome.kind, ServiceRunOutcome::Kind::Completed) << run.outcome.message;
        EXPECT_EQ(run.outcome.code, 0);
        EXPECT_EQ(run.state.response_status, 201);
        EXPECT_EQ(body_text(run.state), path);
        EXPECT_FALSE(run.state.memory);
    }
}

}  // namespace
}  // namespace quorvane::services
