#pragma once
#include <string>

#include "core/result.h"

namespace quorvane::core {

// The exit status of a process whose `main` returned an error.
constexpr int error_exit_status = 1;

// The text printed for an error that ended `main`: "Error: " and the outermost message, then,
// when there are causes, a blank line, "Caused by:" and one cause per line, outermost first.
// Ends with a line feed.
std::string error_report(const Error&);

// Writes `error_report` to stderr and returns `error_exit_status`, for `return report_error(e);`.
int report_error(const Error&);

}  // namespace quorvane::core
