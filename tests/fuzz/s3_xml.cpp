// S3 listing pages, error bodies and copy answers.
#include "fuzz_target.hpp"
#include "zelk_storage/bytes.hpp"
#include "zelk_storage/object_store/s3_xml.hpp"

ZELK_FUZZ_TARGET(s3_xml) {
  namespace s3 = zelk_storage::object_store::s3;
  const auto body = zelk_storage::Bytes::copy_of(zelk_fuzz::as_text(data, size));
  (void)s3::parse_list_page(body);
  (void)s3::error_detail(body);
  (void)s3::copy_failure(body);
  return 0;
}
