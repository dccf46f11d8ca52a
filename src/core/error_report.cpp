#include "core/error_report.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace quorvane::core {
namespace {

// Every line of a cause gets the prefix width: the first line carries the prefix itself, the
// following lines blanks, so a multi-line cause stays readable as one block.
void append_indented(std::string& out, std::string_view first_prefix, std::string_view text) {
    const std::string rest_prefix(first_prefix.size(), ' ');
    size_t start = 0;
    bool first = true;
    while (true) {
        size_t end = text.find('\n', start);
        out += first ? first_prefix : std::string_view(rest_prefix);
        out += text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        out += '\n';
        if (end == std::string_view::npos) break;
        start = end + 1;
        first = false;
    }
}

}  // namespace

std::string error_report(const Error& error) {
    const auto chain = error.chain();
    std::string out = "Error: " + chain.front() + "\n";
    if (chain.size() == 1) return out;
    out += "\nCaused by:\n";
    if (chain.size() == 2) {
        append_indented(out, "    ", chain[1]);
        return out;
    }
    for (size_t i = 1; i < chain.size(); ++i) append_indented(out, fmt::format("{:>5}: ", i - 1), chain[i]);
    return out;
}

int report_error(const Error& error) {
    const std::string text = error_report(error);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // stderr is gone; the exit status still tells the story
        done += static_cast<size_t>(n);
    }
    return error_exit_status;
}

}  // namespace quorvane::core
