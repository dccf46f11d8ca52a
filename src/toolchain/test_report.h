#pragma once
#include <string>

#include "toolchain/mod_test.h"

// The plain text a headless mod test ends in: whether the run finished, how much the mod logged
// and drew, and the final frame's old-style draw calls. It is all the shell learns of a test.
namespace quorvane::toolchain {

std::string format_test_report(const TestRunResult& result);

// A coordinate as the report prints it: no decimals, halves to even, "-0" for a negative value
// that rounds to zero, "inf", "-inf" and "NaN" for the rest.
std::string format_report_coordinate(float value);

}  // namespace quorvane::toolchain
