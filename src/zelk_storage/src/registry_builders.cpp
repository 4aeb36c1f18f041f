#include "zelk_storage/registry.hpp"
#include "zelk_storage/s3_builder.hpp"

namespace zelk_storage::registry {

// The cloud stores compiled into this build, one builder per scheme family;
// a family left empty reports that it has no store in this build.
BucketBuilders default_bucket_builders() {
  BucketBuilders b;
  b.s3 = build_s3_boxed;
  return b;
}

}  // namespace zelk_storage::registry
