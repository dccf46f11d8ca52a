#include "agent/sessions.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/bytes.h"
#include "core/log.h"
#include "core/log_escape.h"
#include "core/private_file.h"
#include "core/read_file.h"
#include "core/utf8.h"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view log_target = "runtime::llm";
constexpr std::string_view session_extension = ".json";
// "<id>.claim" marks an id taken by a running agent before its first save: created exclusively,
// so two agents started in the same second (two copies on one mods folder) never share a file.
constexpr std::string_view claim_extension = ".claim";
// Ids tried past the clock's before giving up the claim; each taken one moves to the next.
constexpr int max_claim_tries = 10000;
// Names from a session file or the shell go into log lines cut to this.
constexpr size_t max_logged_name_bytes = 200;
// An error about a session file (the file system's, the parser's) is cut to this in the log and
// in the reply: a damaged file must not make either as long as itself.
constexpr size_t max_quoted_error_bytes = 300;

std::string quoted_error(std::string_view text) {
    return core::loggable_text(text, max_quoted_error_bytes, core::CutMark::Ellipsis);
}

// Reading and parsing apart: resume answers each in its own words.
enum class SessionReadStep { Read, Parse };
struct SessionReadError {
    SessionReadStep step;
    Error error;
};

Result<json, SessionReadError> read_session(const fs::path& file) {
    // Not UTF-8 is a read failure, as for any text file: the record is text throughout.
    auto text = core::read_utf8_file(file, max_session_file_bytes);
    if (!text) return SessionReadError{SessionReadStep::Read, text.error()};
    auto parsed = parse_session_text(*text);
    // A file whose parsed form would be too big is refused for its size, as a file too long is.
    if (!parsed && parsed.error().kind() == ErrorKind::InvalidInput)
        return SessionReadError{SessionReadStep::Read, parsed.error()};
    if (!parsed) return SessionReadError{SessionReadStep::Parse, parsed.error()};
    return std::move(parsed).value();
}

uint64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

std::optional<uint64_t> decimal(std::string_view text) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

bool valid_session_id(std::string_view id) {
    return !id.empty() && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           id.find("..") == std::string_view::npos;
}

struct Listed {
    std::string id;
    fs::file_time_type modified;
    size_t messages = 0;
};

}  // namespace

void save_session(const AgentState& state, const fs::path& sessions_dir, const core::SaveFault& fault) {
    auto fail = [&](std::string_view why) {
        log::warn(log_target, "saving session {} failed: {}", state.session_id, why);
    };
    if (sessions_dir.empty()) return fail("the sessions folder was refused at start");
    const std::string text = session_file_text(state.session_id, state.history, state.held_keys());
    // The turn keeps the record within what resume reads; a file past it would never read back.
    if (text.size() > max_session_file_bytes)
        return fail(fmt::format("its text is {} bytes, past the {} a session file may hold; the last saved one stays",
                                text.size(), max_session_file_bytes));
    auto saved = core::save_private_atomic(sessions_dir, state.session_id + std::string(session_extension),
                                           core::text_bytes(text), fault);
    if (!saved) return fail(saved.error().to_string());
    // The file marks the id as taken from now on.
    release_session_claim(sessions_dir, state.session_id);
}

std::string list_sessions(const fs::path& sessions_dir) {
    constexpr std::string_view none = "No saved sessions.";
    std::error_code ec;
    if (sessions_dir.empty()) return std::string(none);
    fs::directory_iterator entries(sessions_dir, ec);
    if (ec) return std::string(none);

    std::vector<Listed> listed;
    // What fails for one entry (its metadata, its read, its parse) costs that entry its time or
    // its count, never the rest of the listing. Only a failing read of the folder itself ends
    // it, with what was listed so far: no later entry can be reached past it.
    for (auto it = entries; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path file = it->path();
        if (file.extension() != session_extension) continue;
        Listed entry;
        entry.id = core::sanitize_utf8(file.stem().native());
        std::error_code time_ec;
        entry.modified = fs::last_write_time(file, time_ec);
        if (time_ec) entry.modified = fs::file_time_type::min();  // listed as the oldest
        // Counted as the file streams by: a long session is never built in memory to be counted.
        Result<size_t> messages = count_session_messages(file);
        if (!messages) {
            log::warn(log_target, "session file {} unreadable: {}", core::loggable_text(file.string(), max_logged_name_bytes),
                      quoted_error(messages.error().to_string()));
        } else {
            entry.messages = *messages;
        }
        listed.push_back(std::move(entry));
    }
    if (listed.empty()) return std::string(none);
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Listed& a, const Listed& b) { return a.modified > b.modified; });
    std::string text = "Sessions (newest first):\n";
    for (const auto& entry : listed) text += fmt::format("  {} ({} messages)\n", entry.id, entry.messages);
    return text;
}

std::string resume_session(AgentState& state, const fs::path& sessions_dir, std::string_view id) {
    if (!valid_session_id(id)) return fmt::format("Invalid session id: {}", id);
    const fs::path file = sessions_dir / (std::string(id) + std::string(session_extension));
    std::error_code ec;
    const fs::file_status status = fs::status(file, ec);
    if (sessions_dir.empty() || ec || status.type() == fs::file_type::not_found)
        return fmt::format("Session not found: {}", id);

    auto session = read_session(file);
    if (!session) {
        const SessionReadError& failed = session.error();
        if (failed.step == SessionReadStep::Read)
            return fmt::format("Failed to read session: {}", quoted_error(failed.error.message()));
        return fmt::format("Failed to parse session: {}", quoted_error(failed.error.message()));
    }
    json& parsed = *session;
    if (session_messages(parsed) == nullptr) return "Session file has no messages";

    // Moved, not copied: the record is the largest thing the agent holds.
    json& messages = parsed["messages"];
    state.history.assign(std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
    state.session_id = std::string(id);
    state.cli_session_id.reset();

    if (std::optional<ActiveTarget> target = session_target(parsed)) {
        if (is_plain_target_name(target->name)) {
            state.active_target = std::move(*target);
        } else {
            log::warn(log_target, "session {} names the target '{}', which is not one plain folder name; keeping {}",
                      core::loggable_text(id, max_logged_name_bytes),
                      core::loggable_text(target->name, max_logged_name_bytes),
                      active_target_to_string(state.active_target));
        }
    }
    return fmt::format("Resumed session {} ({} messages)", id, state.history.size());
}

std::string session_summary(const AgentState& state) {
    return fmt::format("Session: {}\nMessages: {}\n", state.session_id, state.history.size());
}

std::string new_session_id(const fs::path& sessions_dir, std::string_view previous) {
    uint64_t id = unix_seconds_now();
    if (auto last = decimal(previous); last && id <= *last) id = *last + 1;
    std::error_code ec;
    auto saved = [&](uint64_t candidate) {
        return fs::exists(fs::symlink_status(sessions_dir / fmt::format("{}{}", candidate, session_extension), ec));
    };
    if (sessions_dir.empty()) {
        return std::to_string(id);
    }
    for (int tries = 0; tries < max_claim_tries; ++tries, ++id) {
        const std::string claim = fmt::format("{}{}", id, claim_extension);
        const int fd = ::open((sessions_dir / claim).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;  // another agent holds it
            log::warn(log_target, "claiming session id {} failed: {}", id, errno_text(errno));
            break;
        }
        ::close(fd);
        // Checked after the claim: a saver writes its file before it drops its claim, so an id
        // whose claim was free is either saved by now or ours.
        if (!saved(id)) return std::to_string(id);
        std::error_code removed;
        fs::remove(sessions_dir / claim, removed);
    }
    // Unclaimed, as before claims: the file check alone.
    while (saved(id)) ++id;
    return std::to_string(id);
}

void release_session_claim(const fs::path& sessions_dir, std::string_view id) {
    if (sessions_dir.empty() || !valid_session_id(id)) return;
    std::error_code ec;
    fs::remove(sessions_dir / (std::string(id) + std::string(claim_extension)), ec);
}

}  // namespace quorvane::agent
