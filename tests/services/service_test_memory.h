#pragma once
// A service request's state over a real guest memory, for calling host bodies directly.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "services/service_log.h"
#include "services/service_runtime.h"
#include "support/test_support.h"
#include "wasm/store.h"

namespace quorvane::services::test_memory {

class GuestState {
public:
    explicit GuestState(uint64_t pages = 1) {
        m_engine = TRY_OR_FAIL(wasm::make_engine(wasm::FuelMetering::On));
        m_store = TRY_OR_FAIL(wasm::Store::create(m_engine));
        state.memory = TRY_OR_FAIL(m_store->create_memory(pages));
        state.log = std::make_shared<ServiceLog>();
        state.env = std::make_shared<EnvTable>();
    }
    // Puts bytes at `at` and gives their address.
    int32_t put(int32_t at, std::string_view bytes) {
        std::memcpy(state.memory->data() + at, bytes.data(), bytes.size());
        return at;
    }
    std::string read(int32_t at, size_t n) const { return {reinterpret_cast<const char*>(state.memory->data()) + at, n}; }
    std::vector<std::string> lines() const { return state.log->last(ServiceLog::max_lines); }

    ServiceState state;

private:
    std::shared_ptr<wasm::Engine> m_engine;
    std::unique_ptr<wasm::Store> m_store;
};

}  // namespace quorvane::services::test_memory
