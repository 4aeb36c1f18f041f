#include "zelk_storage/object_store/azure.hpp"
#include "zelk_storage/object_store/gcs.hpp"
#include "zelk_storage/registry.hpp"
#include "zelk_storage/s3_builder.hpp"

namespace zelk_storage::registry {

namespace {

// The builders make no request: they read the environment and answer at once.
template <class Store, class OptionsResult>
Async<CloudEntry> entry_of(OptionsResult options) {
  if (!options) co_return zelk::unexpected(StorageError(std::move(options).error()));
  auto store = std::make_shared<Store>(std::move(options).value());
  co_return CloudEntry{std::nullopt, store, store};
}

}  // namespace

Async<CloudEntry> build_gcs_boxed(std::string bucket) {
  return entry_of<object_store::gcs::GcsStore>(object_store::gcs::options_from_env(std::move(bucket)));
}

Async<CloudEntry> build_abfs_boxed(std::string bucket) {
  return entry_of<object_store::azure::AzureStore>(object_store::azure::options_from_env(std::move(bucket)));
}

// The cloud stores compiled into this build, one builder per scheme family.
BucketBuilders default_bucket_builders() {
  BucketBuilders b;
  b.s3 = build_s3_boxed;
  b.gcs = &build_gcs_boxed;
  b.abfs = &build_abfs_boxed;
  return b;
}

}  // namespace zelk_storage::registry
