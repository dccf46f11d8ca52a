#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "wasm/module_reader.h"

// The process-wide WebAssembly engine and compiled modules. Any thread may create engines and
// compile modules; a Module is immutable once built and shared freely between threads.
namespace quorvane::wasm {

enum class FuelMetering { Off, On };

// When a module's start function runs. `DuringInstantiation`: inside instantiation, before the
// instance's exports exist, so its host calls see no exported memory. `AfterInstantiation`: the
// store calls it just after, as an ordinary guest call: its host calls see the instance's exports,
// and the store's call limit and interrupt handle cover it. Metering engines always defer it, so
// that it draws on the store's fuel.
enum class StartCall { DuringInstantiation, AfterInstantiation };

// How functions are compiled. `Optimized` compiles every function with the optimising compiler
// before the first call (flat frame times from the first frame); `Tiered` starts on the baseline
// compiler and optimises hot functions in the background.
enum class Tiering { Optimized, Tiered };

// Chooses the tiering of the whole process. Only before the first engine exists; afterwards it
// fails, since the setting cannot change once the engine is running.
Result<void> set_process_tiering(Tiering);
Tiering process_tiering();

class Engine {
public:
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Modules compiled on a metering engine carry a fuel counter, and stores on it have a budget.
    bool meters_fuel() const { return m_fuel == FuelMetering::On; }
    bool defers_start() const { return meters_fuel() || m_start == StartCall::AfterInstantiation; }

private:
    friend Result<std::shared_ptr<Engine>> make_engine(FuelMetering, StartCall);
    Engine(FuelMetering fuel, StartCall start) : m_fuel(fuel), m_start(start) {}
    FuelMetering m_fuel;
    StartCall m_start;
};

// The engine for services, and for the game store when guest fuel is on: fuel metering and the
// optimising compiler. With `FuelMetering::Off` it is the plain engine of the game store.
Result<std::shared_ptr<Engine>> make_engine(FuelMetering fuel = FuelMetering::On,
                                            StartCall start = StartCall::DuringInstantiation);

class Module : public std::enable_shared_from_this<Module> {
public:
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Signatures of the module as its author wrote it: the fuel counter is not listed.
    const ModuleInfo& info() const { return m_info; }
    std::span<const Import> imports() const { return m_info.imports; }
    std::span<const Export> exports() const { return m_info.exports; }
    const std::shared_ptr<Engine>& engine() const { return m_engine; }
    bool metered() const { return m_metered; }
    // The module's start function is called by the store after instantiation (its engine
    // defers start functions).
    bool deferred_start() const { return m_deferred_start; }

    struct Impl;
    const Impl& impl() const { return *m_impl; }

private:
    friend Result<std::shared_ptr<Module>> module_from_bytes(const std::shared_ptr<Engine>&,
                                                             std::span<const uint8_t>, std::string_view);
    Module() = default;
    std::shared_ptr<Engine> m_engine;
    ModuleInfo m_info;
    bool m_metered = false;
    bool m_deferred_start = false;
    std::unique_ptr<Impl> m_impl;
};

// Compiles a binary module (text format is not accepted). Errors carry the compiler's message
// under "failed to compile {what}".
Result<std::shared_ptr<Module>> module_from_bytes(const std::shared_ptr<Engine>& engine,
                                                  std::span<const uint8_t> bytes,
                                                  std::string_view what = "module");

// Upper bound on a module's size, checked before anything is parsed or copied.
constexpr uint64_t max_module_bytes = 256ull * 1024 * 1024;

}  // namespace quorvane::wasm
