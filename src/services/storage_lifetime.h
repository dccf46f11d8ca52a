#pragma once

namespace quorvane::services {

// Whether a service store outlives its last holder. A fixture run's stores are Ephemeral: their
// scratch folder goes when they are released. A registered service's stores are Kept.
enum class StorageLifetime { Kept, Ephemeral };

}  // namespace quorvane::services
