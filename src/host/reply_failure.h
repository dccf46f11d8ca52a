#pragma once
#include <array>
#include <string_view>

// How a reply meant for the user says that something failed: it opens with one of these words.
// The privileged functions answer "Error: …" (or "Usage: /command <form>" when a required text is
// empty), a provider word they do not know "Unknown … provider: …", the repository functions
// their operation's name ("git status: …"), and the build jobs post "COMPILE FAILED:" and
// "LOAD FAILED:"; a test report that stopped begins "ERROR after …". The shell module shows such
// a reply in its error colour. Its copy of the list is written from this one when the guests are
// built (tools/write_failure_ts.cpp), so the host and the console never judge a reply apart.
namespace quorvane::host {

inline constexpr std::array<std::string_view, 11> failure_openings = {
    "Error",       "ERROR",       "Usage: ",    "Unknown ",    "COMPILE FAILED", "LOAD FAILED",
    "git status: ", "git log: ",  "git diff: ", "git commit: ", "list_files: ",
};

constexpr bool reads_as_failure(std::string_view reply) {
    for (std::string_view opening : failure_openings)
        if (reply.starts_with(opening)) return true;
    return false;
}

}  // namespace quorvane::host
