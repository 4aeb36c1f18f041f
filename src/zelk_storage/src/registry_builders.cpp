#include "zelk_storage/registry.hpp"

namespace zelk_storage::registry {

// No cloud store is compiled in yet: every cloud scheme reports its absence.
BucketBuilders default_bucket_builders() { return BucketBuilders{}; }

}  // namespace zelk_storage::registry
