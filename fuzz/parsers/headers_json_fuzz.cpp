#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_check.h"
#include "host/guest_headers.h"

using namespace quorvane;

// Any bytes as the headers a guest passes to a fetch or a WebSocket: one header per string
// member, in ascending order of the names, whatever the text's own order and spelling.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const host::HttpHeaders pairs = host::parse_headers_json(text);
    for (size_t i = 1; i < pairs.size(); ++i)
        FUZZ_REQUIRE(pairs[i - 1].first < pairs[i].first, "the names ascend, each once");
    // Written out again, the headers read back alike: the result depends on the members alone.
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, value] : pairs) object[name] = value;
    FUZZ_REQUIRE(host::parse_headers_json(object.dump()) == pairs, "the headers read back as written");
    return 0;
}
