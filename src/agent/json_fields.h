#pragma once
#include "core/json_member.h"

// The agent reads model replies, tool arguments and resumed records through core's member
// readers, by their short names.
namespace quorvane::agent {

using core::find_member;
using core::string_member;
using core::text_member;

}  // namespace quorvane::agent
