#pragma once
#include <string_view>

// The one header check of the system, for what the HTTP client sends and what services answer
// (is_valid_header in http_client.h is both checks with the client's value rule).
namespace quorvane::host {

// An HTTP token: letters, digits and !#$%&'*+-.^_`|~, at least one.
bool is_valid_header_name(std::string_view name);

// A value holds no control byte but tab: anything else would reach the wire as given and could
// add headers of its own. Bytes past 0x7E: the client passes them on (a caller's header may be
// Latin-1 or UTF-8, which servers take as opaque octets); the service transport refuses them,
// the stricter rule, so what it sends is plain ASCII to every client that reads it.
enum class HeaderValueBytes { Octets, Ascii };
bool is_valid_header_value(std::string_view value, HeaderValueBytes = HeaderValueBytes::Octets);

}  // namespace quorvane::host
