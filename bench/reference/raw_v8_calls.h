#pragma once
// Bare V8 doing the calls the wasm layer wraps, written as a minimal embedder would: the cost
// the layer's own host and export calls are measured against.
#include <cstdint>
#include <memory>
#include <span>

#include "core/result.h"

namespace quorvane::bench::reference {

// One isolate and context holding one instance of a module that imports
// `env.nop: (i32, i32) -> i32` and exports `call_host: (i32) -> i32` (calls nop n times) and
// `ident: (i32) -> i32`. V8 allows one initialisation per process, so this runs on the
// platform the wasm layer set up: create an engine (wasm::make_engine) first.
class RawV8Calls {
public:
    static Result<std::unique_ptr<RawV8Calls>> create(std::span<const uint8_t> module_bytes);
    ~RawV8Calls();
    RawV8Calls(const RawV8Calls&) = delete;
    RawV8Calls& operator=(const RawV8Calls&) = delete;

    // One call of call_host(n): n calls from wasm into the C++ nop. Returns the guest's result.
    Result<int32_t> call_host(int32_t n);
    // n calls of ident from a C++ loop, each in its own handle scope. Returns the sum.
    Result<int64_t> call_export(int32_t n);

    struct Impl;

private:
    RawV8Calls();
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quorvane::bench::reference
