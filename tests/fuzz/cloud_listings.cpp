// Listing pages of the GCS JSON API and the Azure Blob service, parsed both
// ways: as a directory listing and as the raw keys of a prefix walk.
#include "fuzz_target.hpp"
#include "zelk_storage/bytes.hpp"
#include "zelk_storage/object_store/azure.hpp"
#include "zelk_storage/object_store/gcs.hpp"

ZELK_FUZZ_TARGET(cloud_listings) {
  namespace os = zelk_storage::object_store;
  const auto body = zelk_storage::Bytes::copy_of(zelk_fuzz::as_text(data, size));
  for (bool raw : {false, true}) {
    (void)os::gcs::parse_list_page(body, raw);
    (void)os::azure::parse_list_page(body, raw);
  }
  return 0;
}
