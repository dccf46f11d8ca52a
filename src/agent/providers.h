#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/provider_table.h"

// The agent's shared vocabulary: the backends it can talk to (their table), what a typed model
// name means, which coding-agent programs are installed, and what it is working on.
namespace quorvane::agent {

// A typed model name: nothing for automatic routing ("auto", empty), the id an alias stands for
// ("opus", "fast", …), else the trimmed text with its case kept.
std::optional<std::string> resolve_model_alias(std::string_view text);

// Where detect_cli looks when a program does not answer on PATH.
inline const std::filesystem::path default_cli_folders[] = {"/usr/local/bin", "/opt/homebrew/bin"};
// A "--version" still running after this counts as failed; it is killed with what it started.
// Generous: a heavy program takes seconds to start up, more on a busy machine.
constexpr int cli_detect_limit_ms = 30'000;

// A program to look for, and the one argument it answers to.
struct CliProbe {
    constexpr CliProbe(std::string_view name, std::string_view argument = "--version")
        : name(name), argument(argument) {}
    std::string_view name;
    std::string_view argument;
};

// How to run the coding-agent program `probe.name`: the name itself when "name --version" (or
// its other argument) exits 0 through PATH within `limit` (its streams all on the null device),
// else the first of `folders`/name that exists, else nothing. Starts a process: call it on the
// agent's worker or a thread of its own, never on the frame thread.
std::optional<std::string> detect_cli(CliProbe probe,
                                      std::span<const std::filesystem::path> folders = default_cli_folders,
                                      std::chrono::milliseconds limit = std::chrono::milliseconds(cli_detect_limit_ms));
// detect_cli for each of `probes`, side by side under one limit; the answers in the order of
// `probes`. Once `stop` is set the probes still running are killed and count as failed.
std::vector<std::optional<std::string>> detect_clis(std::span<const CliProbe> probes,
                                                    std::span<const std::filesystem::path> folders,
                                                    std::chrono::milliseconds limit,
                                                    const std::atomic<bool>* stop = nullptr);

enum class TargetKind { Mod, Service };

// What the agent edits, builds and tests: a mod or a local service, by folder name.
struct ActiveTarget {
    TargetKind kind = TargetKind::Mod;
    std::string name = "default";
    bool operator==(const ActiveTarget&) const = default;
};

// The saved form: "mod:" or "service:" (exactly) and the rest; anything else names a mod.
ActiveTarget parse_active_target(std::string_view text);
// "mod:<name>" or "service:<name>".
std::string active_target_to_string(const ActiveTarget&);
// A name the agent may work on: one folder entry, not empty, "." or "..", without "/", "\" or
// NUL. Anything else would lead its tools out of the mods or services folder.
bool is_plain_target_name(std::string_view name);

}  // namespace quorvane::agent
