/*
 * Packs a list of storage calls into a request body, runs the guest service on it and unpacks the
 * reply. Calls collects texts and calls, and body() lays them out as a count, a table of fixed
 * slots and the text bytes. Pointers to texts are worked out before the run, so they hold only if
 * the guest places the body at body_address. run_calls splits the reply into one 32-bit result a
 * call and the output area.
 */
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/service_log.h"
#include "services/service_runtime.h"
#include "test_support.h"

// Runs storage calls through a real service instance (tests/fixtures/services/storage_calls.wat):
// the test lists the calls and their arguments, the guest makes them in order and reports each
// result and its output area.
namespace quorvane::services::test_calls {

// These numbers go into the body as they are, from 0 for KvGet to 7 for SqlQuery, so the order is
// part of the format shared with the guest.
enum Fn : int32_t { KvGet, KvGetLen, KvSet, KvDelete, KvList, KvListLen, SqlExec, SqlQuery };

constexpr int32_t body_address = 8192;
constexpr int32_t out_address = 4096;  // the 4,096 bytes that come back after the results
constexpr int32_t out_bytes = 4096;
constexpr int32_t max_calls = 32;
// Seven 32-bit integers: the function number and up to six arguments.
constexpr int32_t call_bytes = 28;
// 8192 + 4 + 32 * 28 = 9092, the first byte after the call table.
constexpr int32_t data_address = body_address + 4 + max_calls * call_bytes;

struct Text {
    int32_t ptr;
    int32_t len;
};

class Calls {
public:
    // A text placed in guest memory, for a pointer and length argument.
    Text text(std::string_view s) {
        // The address is taken before the bytes are appended: a first text of 3 bytes gets 9092
        // and the next one 9095. No terminator is added.
        Text t{data_address + static_cast<int32_t>(m_data.size()), static_cast<int32_t>(s.size())};
        m_data.append(s);
        return t;
    }
    // Callers must keep to six arguments a call and max_calls calls, since body() writes them into
    // fixed slots.
    Calls& call(Fn fn, std::vector<int32_t> args) {
        m_calls.push_back({fn, std::move(args)});
        return *this;
    }
    std::vector<uint8_t> body() const {
        // The table has its full size however few calls there are, which keeps the texts at
        // data_address; unused arguments read as 0.
        std::vector<uint8_t> out(static_cast<size_t>(data_address - body_address), 0);
        put(out, 0, static_cast<int32_t>(m_calls.size()));
        for (size_t i = 0; i < m_calls.size(); ++i) {
            const size_t at = 4 + i * call_bytes;
            put(out, at, m_calls[i].first);
            for (size_t k = 0; k < m_calls[i].second.size(); ++k) put(out, at + 4 + 4 * k, m_calls[i].second[k]);
        }
        out.insert(out.end(), m_data.begin(), m_data.end());
        return out;
    }
    size_t size() const { return m_calls.size(); }

private:
    static void put(std::vector<uint8_t>& out, size_t at, int32_t v) { std::memcpy(out.data() + at, &v, 4); }
    std::vector<std::pair<Fn, std::vector<int32_t>>> m_calls;
    std::string m_data;
};

struct Outcome {
    std::vector<int32_t> results;
    std::string out;  // the output area
    ServiceState state;
};

inline std::shared_ptr<const CompiledService> storage_service() {
    auto bytes = test::read_bytes(test::fixture("services/storage_calls.wasm"));
    return TRY_OR_FAIL(build_service_linker(bytes));
}

inline ServiceState fresh_state() {
    ServiceState state;
    state.request_method = "POST";
    state.request_path = "/";
    state.log = std::make_shared<ServiceLog>();
    state.env = std::make_shared<EnvTable>();
    return state;
}

inline Outcome run_calls(const CompiledService& service, const Calls& calls, ServiceState state) {
    state.request_body = calls.body();
    auto run = run_service_request(service, std::move(state), fixture_request_fuel);
    // The state is moved out first and the body is then read from its new place; run.outcome is
    // untouched by the move.
    Outcome outcome{{}, {}, std::move(run.state)};
    EXPECT_EQ(run.outcome.kind, ServiceRunOutcome::Kind::Completed) << run.outcome.message;
    const auto& body = outcome.state.response_body;
    // Three calls must give 3 * 4 + 4096 = 4108 bytes. Any other size returns with no results,
    // because the copies below would read past the end.
    if (body.size() != calls.size() * 4 + out_bytes) {
        ADD_FAILURE() << "reply of " << body.size() << " bytes";
        return outcome;
    }
    for (size_t i = 0; i < calls.size(); ++i) {
        int32_t v;
        std::memcpy(&v, body.data() + 4 * i, 4);
        outcome.results.push_back(v);
    }
    outcome.out.assign(body.begin() + static_cast<std::ptrdiff_t>(calls.size() * 4), body.end());
    return outcome;
}

// The output area's bytes at out_address + offset.
inline std::string out_at(const Outcome& o, int32_t offset, size_t n) { return o.out.substr(static_cast<size_t>(offset), n); }

inline std::vector<std::string> log_lines(const ServiceState& state) {
    return state.log ? state.log->last(ServiceLog::max_lines) : std::vector<std::string>{};
}

}  // namespace quorvane::services::test_calls
