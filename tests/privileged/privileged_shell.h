#pragma once
// A shell module made for the privileged functions' tests: it imports all 70 rows and exports
// each one again under "module.name", so a test calls any row with any arguments, on a memory of
// the chosen kind, with or without an agent whose commands the test reads off the channel.
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/command_channel.h"
#include "host/host_state.h"
#include "privileged/import_table.h"
#include "support/test_support.h"
#include "wasm/instance.h"
#include "wasm/linker.h"
#include "wasm/store.h"

namespace quorvane::privileged::testing_shell {

enum class ShellMemory { None, Shared, ZeroPages, OnePage };

inline std::string wat_type(const PrivilegedRow& row) {
    std::string params;
    for (uint32_t i = 0; i < row.params; ++i) params += " i32";
    std::string out = row.params ? "(param" + params + ")" : "";
    if (row.result == ResultKind::Value) out += " (result i32)";
    if (row.result == ResultKind::Text || row.result == ResultKind::Value64) out += " (result i64)";
    return out;
}

inline std::string shell_wat(ShellMemory memory) {
    std::string wat = "(module\n";
    const auto& table = privileged_import_table();
    for (size_t i = 0; i < table.size(); ++i)
        wat += fmt::format("  (import \"{}\" \"{}\" (func $r{} {}))\n", table[i].module, table[i].name, i,
                           wat_type(table[i]));
    switch (memory) {
    case ShellMemory::None: break;
    case ShellMemory::Shared: wat += "  (memory (export \"memory\") 1 1 shared)\n"; break;
    case ShellMemory::ZeroPages: wat += "  (memory (export \"memory\") 0)\n"; break;
    case ShellMemory::OnePage: wat += "  (memory (export \"memory\") 1)\n"; break;
    }
    // Like the real shell, each export runs on after the row returns: a call the row let run past
    // the guest-call limit stops here.
    wat += "  (func $after (loop))\n";
    for (size_t i = 0; i < table.size(); ++i) {
        std::string args;
        for (uint32_t p = 0; p < table[i].params; ++p) args += fmt::format(" (local.get {})", p);
        wat += fmt::format("  (func (export \"{}.{}\") {} (call $r{}{}) (call $after))\n", table[i].module,
                           table[i].name, wat_type(table[i]), i, args);
    }
    return wat + ")\n";
}

// Assembled by the wat2wasm the build itself uses.
inline std::vector<uint8_t> assemble(const std::string& wat, const test::TempDir& dir) {
    const auto source = dir.path() / "shell.wat";
    const auto binary = dir.path() / "shell.wasm";
    test::write_text(source, wat);
    const std::string command = "wat2wasm --enable-all '" + source.string() + "' -o '" + binary.string() + "'";
    if (std::system(command.c_str()) != 0) return {};
    return test::read_bytes(binary);
}

class PrivilegedShell {
public:
    enum class Agent { Absent, Present };

    explicit PrivilegedShell(ShellMemory memory = ShellMemory::OnePage, Agent agent = Agent::Present) {
        start(assemble(shell_wat(memory), m_dir), "k", agent);
    }
    // An assembled shell fixture instead, whose exports follow the same "module.name" rule, with
    // the Anthropic key file at `key_file` inside dir() (its folder made).
    PrivilegedShell(std::string_view fixture, const std::filesystem::path& key_file, Agent agent = Agent::Present) {
        std::filesystem::create_directories((m_dir.path() / key_file).parent_path());
        start(test::read_bytes(test::fixture(fixture)), (m_dir.path() / key_file).string(), agent);
    }

    host::HostState& host() { return *m_host; }
    wasm::Store& store() { return *m_store; }
    host::AgentHandle& agent() { return *m_host->agent; }
    const std::filesystem::path& dir() const { return m_dir.path(); }
    std::optional<wasm::Memory> memory() const {
        auto item = m_instance->get_export("memory");
        return item ? item->memory() : std::nullopt;
    }

    // The row's result (none for a row without one), or the trap's text.
    Result<std::vector<wasm::Val>> call(std::string_view module, std::string_view name, std::vector<int32_t> args = {}) {
        auto func = TRY(m_instance->get_func(fmt::format("{}.{}", module, name)));
        std::vector<wasm::Val> vals(args.begin(), args.end());
        return func.call(vals);
    }
    // A row called for its effect; a trap fails the test.
    void run(std::string_view module, std::string_view name, std::vector<int32_t> args = {}) {
        auto result = call(module, name, std::move(args));
        if (!result) ADD_FAILURE() << module << "." << name << " trapped: " << result.error().to_string();
    }
    int64_t word(std::string_view module, std::string_view name, std::vector<int32_t> args = {}) {
        auto result = call(module, name, std::move(args));
        if (!result || result.value().size() != 1) throw std::runtime_error(fmt::format("{}.{} gave no result", module, name));
        const auto& v = result.value()[0];
        return std::holds_alternative<int64_t>(v) ? std::get<int64_t>(v) : std::get<int32_t>(v);
    }
    // A text written into guest memory for an argument: (ptr, len) at `at`.
    std::vector<int32_t> put(std::string_view text, uint32_t at = 0x100) {
        auto m = memory();
        std::memcpy(m->data() + at, text.data(), text.size());
        return {static_cast<int32_t>(at), static_cast<int32_t>(text.size())};
    }
    // The text a text row returned.
    std::string text(std::string_view module, std::string_view name, std::vector<int32_t> args = {}) {
        const auto w = static_cast<uint64_t>(word(module, name, std::move(args)));
        if (w == 0) return "<nothing written>";
        return std::string(reinterpret_cast<const char*>(memory()->data() + (w >> 32)), w & 0xFFFFFFFFu);
    }
    // Every command sent since the last look, in order.
    std::vector<agent::AgentCommand> commands() {
        if (!m_channel) return {};
        m_channel->close();
        std::vector<agent::AgentCommand> out;
        while (auto next = m_channel->receive()) out.push_back(std::move(*next));
        reopen_channel();
        return out;
    }

private:
    void start(const std::vector<uint8_t>& bytes, const std::string& key_file, Agent agent) {
        m_engine = TRY_OR_FAIL(wasm::make_engine(wasm::FuelMetering::Off));
        m_store = TRY_OR_FAIL(wasm::Store::create(m_engine));
        m_host = TRY_OR_FAIL(host::HostState::create((m_dir.path() / "mods").string(), key_file, std::nullopt));
        if (agent == Agent::Present) {
            m_host->agent = std::make_unique<host::AgentHandle>();
            reopen_channel();
        }
        m_store->set_data(m_host.get());
        wasm::Linker linker(m_engine);
        auto defined = register_privileged_functions(linker);
        if (!defined) throw std::runtime_error(defined.error().to_string());
        if (bytes.empty()) throw std::runtime_error("no shell module to run");
        auto module = TRY_OR_FAIL(wasm::module_from_bytes(m_engine, bytes));
        m_instance = TRY_OR_FAIL(linker.instantiate(*m_store, *module));
    }
    void reopen_channel() {
        m_channel = std::make_shared<agent::CommandChannel>();
        m_host->agent->link = std::make_unique<agent::CommandLink>(m_channel);
    }

    test::TempDir m_dir;
    std::shared_ptr<wasm::Engine> m_engine;
    std::unique_ptr<wasm::Store> m_store;
    std::unique_ptr<host::HostState> m_host;
    std::shared_ptr<agent::CommandChannel> m_channel;
    std::optional<wasm::Instance> m_instance;
};

}  // namespace quorvane::privileged::testing_shell
