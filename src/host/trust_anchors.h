#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::host {

// The root certificates built into the executable (PEM), the only ones wss trusts.
std::string_view builtin_trust_anchor_bundle();
// Each certificate of the bundle as its own PEM text.
std::vector<std::string> builtin_trust_anchors();

}  // namespace quorvane::host
