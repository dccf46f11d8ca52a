#include "toolchain/asc_daemon.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "core/log.h"
#include "core/log_escape.h"
#include "core/utf8.h"

namespace quorvane::toolchain {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view log_target = "runtime::compiler";
// How much of a bad reply line an error quotes.
constexpr size_t max_quoted_reply_bytes = 200;
constexpr const char* passed_environment[] = {"PATH", "HOME", "LANG", "LC_ALL", "TMPDIR"};

struct DaemonSlot {
    std::timed_mutex mutex;  // guards the members below; held for a whole request and reply
    std::optional<core::Subprocess> daemon;
    fs::path path;           // the program `daemon` runs
    uint64_t next_id = 1;
};

// Lives until the program ends; its destructor kills and reaps the daemon.
DaemonSlot& daemon_slot() {
    static DaemonSlot slot;
    return slot;
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(); }

Error interrupted() { return Error("the compile was stopped"); }

// How long one wait may last before the stop flag is looked at again.
std::chrono::milliseconds wait_slice(std::chrono::milliseconds left, const std::atomic<bool>* stop) {
    return stop ? std::min(left, core::stop_check_interval_ms) : left;
}

std::string quote_reply(std::string_view line) {
    return core::loggable_text(line, max_quoted_reply_bytes, core::CutMark::Ellipsis);
}

std::vector<CompilerInput> read_inputs(const nlohmann::json& reply) {
    std::vector<CompilerInput> inputs;
    const auto listed = reply.find("inputs");
    if (listed == reply.end() || !listed->is_array()) return inputs;
    for (const auto& entry : *listed) {
        if (!entry.is_object()) continue;
        const auto path = entry.find("path");
        const auto sha = entry.find("sha256");
        if (path == entry.end() || !path->is_string()) continue;
        CompilerInput input{path->get<std::string>(), std::nullopt};
        if (sha != entry.end() && sha->is_string()) input.sha256 = sha->get<std::string>();
        inputs.push_back(std::move(input));
    }
    return inputs;
}

// Ends the slot's daemon: killed with its group and reaped by the destructor.
void drop_locked(DaemonSlot& slot) { slot.daemon.reset(); }

// Sends one request and waits for its reply. A daemon that closed its pipes is NotFound; the
// caller drops the daemon after any error.
Result<CompileOutput> exchange_locked(DaemonSlot& slot, uint64_t id, const std::string& line,
                                      Clock::time_point deadline, std::chrono::milliseconds time_limit,
                                      const std::atomic<bool>* stop) {
    // A request is one short line, and a daemon left with one unanswered is killed, so the pipe
    // always has room for it: this write never waits long enough to need the stop flag.
    if (auto written = slot.daemon->write_stdin(line, left_until(deadline)); !written.ok()) {
        if (slot.daemon->try_wait()) return Error(ErrorKind::NotFound, "daemon closed stdout (crashed?)");
        return Error(written.error().message());
    }
    for (;;) {
        auto next = slot.daemon->read_line(wait_slice(left_until(deadline), stop));
        if (!next.ok()) return Error(ErrorKind::NotFound, "daemon closed stdout (crashed?)");
        if (!*next && stopped(stop)) return interrupted();
        if (!*next && Clock::now() < deadline) continue;
        if (!*next)
            return Error::of(ErrorKind::TimedOut, "asc-daemon gave no reply within {} s and was stopped",
                             std::chrono::duration_cast<std::chrono::seconds>(time_limit).count());
        const std::string& text = **next;
        const auto reply = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        // What follows in the pipe may be the rest of this reply; only a fresh daemon is safe.
        if (reply.is_discarded()) return Error::msg("daemon sent invalid JSON: {}", quote_reply(text));
        // A reply to an earlier request that gave up waiting: skip it.
        const auto reply_id = reply.is_object() ? reply.find("id") : reply.end();
        if (!reply.is_object() || reply_id == reply.end() || !reply_id->is_number_unsigned() ||
            reply_id->get<uint64_t>() != id)
            continue;
        CompileOutput output;
        const auto ok = reply.find("ok");
        output.ok = ok != reply.end() && ok->is_boolean() && ok->get<bool>();
        if (const auto out = reply.find("stdout"); out != reply.end() && out->is_string()) output.out = out->get<std::string>();
        if (const auto err = reply.find("stderr"); err != reply.end() && err->is_string()) output.err = err->get<std::string>();
        output.inputs = read_inputs(reply);
        return output;
    }
}

}  // namespace

void confine_compiler_environment(core::Command& command) {
    command.env_base = core::EnvBase::Empty;
    for (const char* name : passed_environment) {
        if (const char* value = std::getenv(name)) command.set_env(name, value);
    }
}

Result<std::optional<CompileOutput>> run_asc_daemon(const fs::path& asc, const std::vector<std::string>& args,
                                                    const fs::path& cwd, std::chrono::milliseconds time_limit,
                                                    const std::vector<fs::path>& read_folders,
                                                    const std::atomic<bool>* stop) {
    if (!asc.has_parent_path()) return std::optional<CompileOutput>();
    const fs::path daemon_path = asc.parent_path() / "asc-daemon";
    std::error_code ec;
    if (!fs::exists(daemon_path, ec)) return std::optional<CompileOutput>();

    const auto deadline = Clock::now() + time_limit;
    DaemonSlot& slot = daemon_slot();
    std::unique_lock lock(slot.mutex, std::defer_lock);
    while (!lock.try_lock_for(wait_slice(left_until(deadline), stop))) {
        if (stopped(stop)) return interrupted();
        if (Clock::now() < deadline) continue;
        log::debug(log_target, "asc-daemon busy for {} ms, compiling in a child process", time_limit.count());
        return std::optional<CompileOutput>();
    }
    if (stopped(stop)) return interrupted();

    if (slot.daemon && (slot.path != daemon_path || slot.daemon->try_wait())) drop_locked(slot);
    const uint64_t id = slot.next_id++;
    nlohmann::json read = nlohmann::json::array();
    for (const fs::path& folder : read_folders) read.push_back(core::sanitize_utf8(folder.string()));
    const nlohmann::json request = {
        {"id", id}, {"args", args}, {"cwd", core::sanitize_utf8(cwd.string())}, {"read", std::move(read)}};
    const std::string line = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // A daemon that ends after a reply can look alive at the test above; one that turns out
    // closed is replaced once.
    for (int attempt = 0;; ++attempt) {
        const bool fresh = !slot.daemon;
        if (fresh) {
            log::info(log_target, "spawning asc-daemon: {}", daemon_path.string());
            core::Command command{.program = daemon_path.string()};
            confine_compiler_environment(command);
            auto started = core::Subprocess::start(command, core::StdinMode::Pipe);
            if (!started.ok()) {
                log::warn(log_target,
                          "asc-daemon spawn failed, falling back to subprocess: failed to spawn asc-daemon: {}",
                          started.error().message());
                return std::optional<CompileOutput>();
            }
            slot.daemon.emplace(std::move(started).value());
            slot.path = daemon_path;
        }
        auto exchanged = exchange_locked(slot, id, line, deadline, time_limit, stop);
        if (exchanged.ok()) return std::optional<CompileOutput>(std::move(exchanged).value());
        drop_locked(slot);
        if (exchanged.error().kind() == ErrorKind::NotFound && !fresh && attempt == 0) continue;
        return std::move(exchanged).error();
    }
}

}  // namespace quorvane::toolchain
