#pragma once
// The executable run headless with tests/fixtures/privileged/probe_shell.wat as its shell: a test
// names privileged functions and their arguments, the probe calls them in one frame and stores
// what they answered. The run's console stays at hand for frames and other commands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/subprocess.h"
#include "desktop/console_session.h"
#include "desktop/exe_folder.h"
#include "test_support.h"

namespace quorvane::test {

// One argument: a number is one i32, a text two (pointer and length into the request).
using ProbeArg = std::variant<int32_t, std::string>;

struct ProbeCall {
    std::string row;  // "llm.send"
    std::vector<ProbeArg> args;
};

struct ProbeAnswer {
    bool known = false;  // false: the probe has no row of that name
    int64_t value = 0;   // the result, an i32 sign-extended, 0 for none
    std::string text;    // what a text result word pointed at

    // A text result word: 0x4100 in the high half.
    bool is_text() const { return (static_cast<uint64_t>(value) >> 32) == 0x4100; }
};

class PrivilegedProbe {
public:
    struct Options {
        bool with_game = false;      // a quiet game, "quiet", installed to be opened
        bool with_compiler = false;  // the real compiler beside the executable, for mod builds
        std::vector<std::pair<std::string, std::string>> env;
        // Assembled fixtures put in the mods folder before the run starts: {fixture, path below mods/}.
        std::vector<std::pair<std::string, std::string>> mod_files;
    };

    PrivilegedProbe() : PrivilegedProbe(Options{}) {}
    explicit PrivilegedProbe(Options options) {
        m_folder.add_shell("privileged/probe_shell.wasm");
        std::filesystem::create_directories(storage());
        std::vector<std::pair<std::string, std::string>> env = std::move(options.env);
        if (options.with_game) m_folder.add_quiet_game();
        if (options.with_compiler) m_folder.add_compiler();
        for (const auto& [fixture_name, path] : options.mod_files) {
            const std::filesystem::path target = mods() / path;
            std::filesystem::create_directories(target.parent_path());
            std::filesystem::copy_file(fixture(fixture_name), target, std::filesystem::copy_options::overwrite_existing);
        }
        // The agent must start without keys of the caller's own.
        for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "OPENROUTER_API_KEY"})
            env.emplace_back(name, "");
        m_session.emplace(m_folder, std::move(env));
        // The run answers its first command once its start-up frame is done.
        EXPECT_EQ(say("tick 1"), "[ok] tick 1 frames");
    }

    const ExeFolder& folder() const { return m_folder; }
    std::filesystem::path mods() const { return m_folder.path() / "mods"; }
    std::filesystem::path storage() const { return mods() / "storage"; }
    std::string log_text() const { return m_session->log_text(); }
    std::string stderr_text() const { return m_session->stderr_text(); }

    // One console line and its reply.
    std::string say(const std::string& line) { return m_session->command(line); }

    // The calls, in order within one frame; one answer each (fewer, with a failure, when the
    // probe stored none within the limit).
    std::vector<ProbeAnswer> call_all(const std::vector<ProbeCall>& calls) {
        const uint32_t seq = ++m_sequence;
        write_request(seq, calls);
        std::optional<std::vector<ProbeAnswer>> answers;
        wait_until(
            [&] {
                answers = read_answers(seq);
                return answers.has_value() || say("tick 1").empty();
            },
            "the probe's answers to request " + std::to_string(seq), console_reply_limit);
        if (!answers) {
            ADD_FAILURE() << "no answers stored for request " << seq << " (" << calls.size() << " calls)";
            return {};
        }
        EXPECT_EQ(answers->size(), calls.size()) << "answers to request " << seq;
        return std::move(*answers);
    }

    ProbeAnswer call(std::string row, std::vector<ProbeArg> args = {}) {
        auto answers = call_all({{std::move(row), std::move(args)}});
        return answers.empty() ? ProbeAnswer{} : answers.front();
    }
    int64_t value(std::string row, std::vector<ProbeArg> args = {}) {
        return call(std::move(row), std::move(args)).value;
    }
    std::string text(std::string row, std::vector<ProbeArg> args = {}) {
        const std::string name = row;
        ProbeAnswer answer = call(std::move(row), std::move(args));
        EXPECT_TRUE(answer.is_text()) << name << " answered " << answer.value;
        return answer.text;
    }

    // Everything the conversation's output gives until it is finished and empty: llm.poll and
    // llm.result once a frame, as a console does.
    std::string reply(std::string_view poll = "llm.poll", std::string_view result = "llm.result") {
        std::string text;
        wait_until(
            [&] {
                auto answers = call_all({{std::string(poll), {}}, {std::string(result), {}}});
                if (answers.size() != 2) return true;
                text += answers[1].text;
                return answers[0].value == 2 && answers[1].text.empty();
            },
            "the end of the reply (so far: " + text + ")", console_reply_limit);
        return text;
    }

    std::optional<core::ExitStatus> quit(std::chrono::milliseconds limit = console_exit_limit) {
        return m_session->quit(limit);
    }

private:
    static constexpr uint32_t request_base = 0x40000;

    static void put_word(std::string& out, uint32_t word) {
        char bytes[4];
        std::memcpy(bytes, &word, 4);
        out.append(bytes, 4);
    }
    static void pad(std::string& out) {
        while (out.size() % 4) out.push_back('\0');
    }

    // Records first, texts after them: a text's pointer is its place in the request once the
    // probe has read it to request_base.
    void write_request(uint32_t seq, const std::vector<ProbeCall>& calls) {
        size_t records = 8;
        for (const auto& call : calls) {
            records += 4 + ((call.row.size() + 3) & ~size_t{3}) + 4;
            for (const auto& arg : call.args) records += std::holds_alternative<int32_t>(arg) ? 4 : 8;
        }
        std::string out, texts;
        put_word(out, seq);
        put_word(out, static_cast<uint32_t>(calls.size()));
        for (const auto& call : calls) {
            put_word(out, static_cast<uint32_t>(call.row.size()));
            out += call.row;
            pad(out);
            uint32_t words = 0;
            for (const auto& arg : call.args) words += std::holds_alternative<int32_t>(arg) ? 1 : 2;
            put_word(out, words);
            for (const auto& arg : call.args) {
                if (const auto* number = std::get_if<int32_t>(&arg)) {
                    put_word(out, static_cast<uint32_t>(*number));
                    continue;
                }
                const std::string& text = std::get<std::string>(arg);
                put_word(out, static_cast<uint32_t>(request_base + records + texts.size()));
                put_word(out, static_cast<uint32_t>(text.size()));
                texts += text;
            }
        }
        out += texts;
        // Whole or not at all: the probe may read the entry at any frame.
        const auto staged = storage() / "probe.call.staged";
        write_text(staged, out);
        std::filesystem::rename(staged, storage() / "probe.call");
    }

    std::optional<std::vector<ProbeAnswer>> read_answers(uint32_t seq) const {
        const auto file = storage() / "probe.result";
        if (!std::filesystem::exists(file)) return std::nullopt;
        const std::string bytes = read_text(file);
        auto word = [&](size_t at) {
            uint32_t v = 0;
            if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
            return v;
        };
        if (bytes.size() < 8 || word(0) != seq) return std::nullopt;
        std::vector<ProbeAnswer> answers;
        size_t at = 8;
        for (uint32_t i = 0; i < word(4) && at + 16 <= bytes.size(); ++i) {
            ProbeAnswer answer;
            answer.known = word(at) == 0;
            std::memcpy(&answer.value, bytes.data() + at + 4, 8);
            const uint32_t length = word(at + 12);
            answer.text = bytes.substr(at + 16, length);
            at += 16 + ((length + 3) & ~uint32_t{3});
            answers.push_back(std::move(answer));
        }
        return answers;
    }

    ExeFolder m_folder;
    std::optional<ConsoleSession> m_session;
    uint32_t m_sequence = 0;
};

}  // namespace quorvane::test
