#pragma once
#include <string_view>

#include "host/http_client.h"  // HttpHeaders

namespace quorvane::host {

// The headers a guest passes as JSON text: one header per member of the top-level object whose
// value is a string, in ascending byte order of the names. Members of other types are skipped;
// empty text, text that does not parse and a top level that is no object give none, silently.
HttpHeaders parse_headers_json(std::string_view text);

}  // namespace quorvane::host
