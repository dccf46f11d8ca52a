#include "host/guest_headers.h"

#include <nlohmann/json.hpp>

namespace quorvane::host {

HttpHeaders parse_headers_json(std::string_view text) {
    HttpHeaders pairs;
    if (text.empty()) return pairs;
    auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return pairs;
    // The object keeps its members sorted by name, which is the order the headers go out in.
    for (const auto& [name, value] : doc.items())
        if (value.is_string()) pairs.emplace_back(name, value.get<std::string>());
    return pairs;
}

}  // namespace quorvane::host
