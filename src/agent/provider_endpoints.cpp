#include "agent/provider_endpoints.h"

namespace quorvane::agent {

ProviderEndpoints ProviderEndpoints::built_in() {
    return {
#include "agent/provider_origins.inc"
    };
}

}  // namespace quorvane::agent
