#pragma once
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
v8::Isolate* new_isolate();
const v8::CompiledWasmModule& compiled_module(const Module&);
// The export that replaces the start section of a metered module.
extern const std::string_view deferred_start_export;

}  // namespace detail
}  // namespace quorvane::wasm
