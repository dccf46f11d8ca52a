#pragma once
// The headless console of an ExeFolder's executable driven line by line, for tests that look at
// the running process between replies (its memory in /proc) or watch its log file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/subprocess.h"
#include "desktop/exe_folder.h"
#include "test_support.h"

namespace quorvane::test {

// Safety nets only: each names what was pending when it ran out.
inline constexpr auto console_reply_limit = std::chrono::seconds(120);
inline constexpr auto console_exit_limit = std::chrono::seconds(60);

class ConsoleSession {
public:
    ConsoleSession(const ExeFolder& folder, std::vector<std::pair<std::string, std::string>> env) : m_folder(folder) {
        core::Command command = folder.command({"--headless"});
        for (auto& [name, value] : env) command.set_env(name, value);
        auto child = core::Subprocess::start(command);
        EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().to_string());
        if (child.ok()) m_child.emplace(std::move(child).value());
    }

    bool running() const { return m_child.has_value(); }
    int pid() const { return m_child ? m_child->pid() : 0; }

    // The console's one-line reply to `line`; empty, with a failure saying what was asked, when
    // none came within the limit.
    std::string command(const std::string& line, std::chrono::milliseconds limit = console_reply_limit) {
        if (!m_child) return {};
        if (auto sent = m_child->write_stdin(line + "\n", std::chrono::seconds(10)); !sent.ok()) {
            ADD_FAILURE() << "could not send '" << line << "': " << sent.error().to_string();
            return {};
        }
        auto reply = m_child->read_line(limit);
        if (!reply.ok() || !*reply) {
            ADD_FAILURE() << "no reply to '" << line << "' within " << limit.count() << " ms\n" << m_child->stderr_text();
            return {};
        }
        return **reply;
    }

    // The text grid as `show` gives it: one text per row, the characters between its bars.
    std::vector<std::string> show() {
        const std::string header = command("show");
        unsigned columns = 0, rows = 0;
        if (std::sscanf(header.c_str(), "[ok] [text %ux%u", &columns, &rows) != 2) {
            ADD_FAILURE() << "show answered '" << header << "'";
            return {};
        }
        std::vector<std::string> grid;
        // The rows, then the blank line that ends the reply.
        for (unsigned r = 0; r <= rows; ++r) {
            auto line = m_child->read_line(console_reply_limit);
            if (!line.ok() || !*line) {
                ADD_FAILURE() << "show's row " << r << " of " << rows << " did not come";
                return {};
            }
            if (r == rows) break;
            const std::string& text = **line;
            const size_t open = text.find('|');
            const size_t close = text.rfind('|');
            grid.push_back(open != std::string::npos && close > open ? text.substr(open + 1, close - open - 1) : text);
        }
        return grid;
    }

    // Sends `q` and waits for the end; the exit status, or a failure naming what was pending.
    std::optional<core::ExitStatus> quit(std::chrono::milliseconds limit = console_exit_limit) {
        if (!m_child) return std::nullopt;
        EXPECT_EQ(command("q"), "[ok] bye");
        auto status = m_child->wait(limit);
        if (!status.ok()) {
            ADD_FAILURE() << "the process did not end within " << limit.count() << " ms of 'q': "
                          << status.error().to_string();
            return std::nullopt;
        }
        return *status;
    }

    std::string log_text() const { return read_text(m_folder.home() / "quorvane" / "logs" / "quorvane.log"); }
    // What the process wrote to stderr so far.
    std::string stderr_text() const { return m_child ? m_child->stderr_text() : std::string(); }

    // Sends `step` (a console line) until the log holds `fragment` `count` times; false, with a
    // failure naming the fragment, when it does not within the limit.
    bool step_until_logged(const std::string& step, std::string_view fragment, size_t count = 1,
                           std::chrono::milliseconds limit = console_reply_limit) {
        bool stepped = true;
        const bool logged = wait_until(
            [&] { return occurrences(log_text(), fragment) >= count || !(stepped = !command(step).empty()); },
            fmt::format("'{}' {} times in the log", fragment, count), limit);
        if (!logged || !stepped) ADD_FAILURE() << log_text();
        return logged && stepped;
    }

    // Sends "settle-assets" until the textures the game asked for are all in: the command gives up
    // after a fixed time of its own, which one big decode and upload on a loaded machine can
    // outlast, and the frame that uploads such a texture can outlast a usual reply's limit. True
    // on its "[ok]" reply; false, with a failure naming the last reply, otherwise.
    bool settle_assets(std::chrono::milliseconds limit = console_reply_limit * 4) {
        std::string reply;
        const bool settled = wait_until(
            [&] {
                reply = command("settle-assets", limit);
                return !reply.starts_with("[err] settle-assets timed out after ");
            },
            "settle-assets", limit);
        if (settled && reply.starts_with("[ok] settle-assets ")) return true;
        ADD_FAILURE() << "settle-assets answered '" << reply << "'";
        return false;
    }

    static size_t occurrences(std::string_view text, std::string_view part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
        return n;
    }

private:
    const ExeFolder& m_folder;
    std::optional<core::Subprocess> m_child;
};

}  // namespace quorvane::test
