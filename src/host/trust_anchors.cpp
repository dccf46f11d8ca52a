/*
 * Serves the PEM certificates compiled into the program, as one text or split into single ones.
 */
#include "host/trust_anchors.h"

namespace quorvane::host {

namespace {

constexpr std::string_view bundle =
#include "host/trust_anchor_bundle.inc"
    ;

}  // namespace

std::string_view builtin_trust_anchor_bundle() { return bundle; }

std::vector<std::string> builtin_trust_anchors() {
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    std::vector<std::string> certs;
    size_t at = 0;
    // Text outside the markers is skipped; a BEGIN without an END stops the scan and keeps the
    // certificates already found.
    while ((at = bundle.find(begin, at)) != std::string_view::npos) {
        size_t stop = bundle.find(end, at);
        if (stop == std::string_view::npos) break;
        stop += end.size();
        certs.emplace_back(bundle.substr(at, stop - at));
        certs.back() += "\n";
        at = stop;
    }
    return certs;
}

}  // namespace quorvane::host
