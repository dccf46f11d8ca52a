#pragma once
// Builds a shell App over a WAT shell fixture in a temporary folder, for the shell's tests.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/console_typing.h"
#include "host/guest_host.h"
#include "host/host_state.h"
#include "shell/app.h"
#include "support/test_support.h"

namespace quorvane::shell::test_app {

inline std::vector<uint8_t> fixture_bytes(std::string_view relative) {
    std::ifstream in(test::fixture(relative), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `shell_fixture` is a fixture path such as "shell/frame_shell.wasm". The shell's init has not
// run; call host::init_all_mods(app->world()) when a test needs it.
inline Result<std::unique_ptr<App>> make_app(const test::TempDir& dir, std::string_view shell_fixture = "shell/frame_shell.wasm",
                                             AppSettings settings = {}, host::AppOptions options = {}) {
    auto bytes = fixture_bytes(shell_fixture);
    auto core = TRY(host::GuestHost::create(bytes, (dir.path() / "mods").string(),
                                      (dir.path() / "keys" / ".anthropic_key.enc").string(), options));
    return App::create(std::move(core), std::move(settings));
}

// An event loop that only records whether the App asked it to stop.
class RecordingLoop final : public EventLoop {
public:
    void exit() override { m_exiting = true; }
    bool exiting() const override { return m_exiting; }

private:
    bool m_exiting = false;
};

// Installs the module `fixture` as the game `name` under the mods folder, where opening the
// game by name finds it.
inline void install_game(const test::TempDir& dir, const std::string& name,
                         std::string_view fixture = "shell/console_game.wasm") {
    const std::filesystem::path folder = dir.path() / "mods" / name / "build";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(test::fixture(fixture), folder / (name + ".wasm"),
                               std::filesystem::copy_options::overwrite_existing);
}

inline uint8_t guest_byte(App& app, uint64_t address) {
    auto memory = app.world().memory.span();
    return address < memory.size() ? memory[address] : 0;
}

// What the shell reads next from its own key ring: the bytes the host keeps in the ring and
// those still waiting for room. None of them is in the shared memory between shell updates.
inline std::string console_typed_bytes(App& app) {
    auto& typing = app.host().console_typing;
    const host::KeyRing& ring = typing.shell_ring();
    std::string bytes;
    for (uint32_t i = ring[1]; i != ring[0]; i = (i + 1) % host::key_ring_data_bytes) {
        bytes.push_back(static_cast<char>(ring[2 + i]));
    }
    for (const host::TypedChar& c : typing.shell_queue()) {
        bytes.append(reinterpret_cast<const char*>(c.bytes.data()), c.len);
    }
    return bytes;
}

// What the game reads next as typed text: its ring's unread bytes in the shared memory, then
// what still waits for room.
inline std::string game_typed_bytes(App& app) {
    std::string out;
    const uint8_t write = guest_byte(app, host::key_ring_addr);
    const uint8_t read = guest_byte(app, host::key_ring_addr + 1);
    for (uint8_t i = read; i != write; i = static_cast<uint8_t>((i + 1) % host::key_ring_data_bytes))
        out.push_back(static_cast<char>(guest_byte(app, host::key_ring_addr + 2 + i)));
    for (const auto& c : app.world().typed_chars) out.append(reinterpret_cast<const char*>(c.bytes.data()), c.len);
    return out;
}

inline void poke(App& app, uint64_t address, uint8_t value) { host::write_guest_memory(app.world(), address, {&value, 1}); }

}  // namespace quorvane::shell::test_app
