#pragma once
#include <cstddef>
#include <string_view>

// Shared by the .cpp files of this folder only: the pieces of the engine that the store needs.
namespace v8 {
class Isolate;
class CompiledWasmModule;
}  // namespace v8

namespace quorvane::wasm {
class Module;
namespace detail {

// A new isolate on the initialised engine. The caller disposes it, before any V8 teardown.
// `max_young_generation_bytes` 0 leaves V8's own limit.
v8::Isolate* new_isolate(size_t max_young_generation_bytes = 0);
const v8::CompiledWasmModule& compiled_module(const Module&);
// The export that replaces the start section of a metered module.
extern const std::string_view deferred_start_export;

}  // namespace detail
}  // namespace quorvane::wasm
