// Google Cloud Storage through its JSON API: one bucket per store.
//
// Object names travel percent-encoded in the path (a "/" of the name as
// %2F); listings page with `maxResults` and page tokens; copies are rewrites,
// repeated with the rewrite token until the service says done; a conditional
// create is an upload with `ifGenerationMatch=0`. Signed URLs are V4
// (GOOG4-RSA-SHA256), signed with the service-account key when there is one,
// else by the IAM credentials service (signBlob) in the name of the
// credentials' service account.
#pragma once

#include <memory>
#include <string>

#include "zelk_storage/object_store/gcs_credentials.hpp"
#include "zelk_storage/object_store/signer.hpp"
#include "zelk_storage/object_store/store.hpp"

namespace zelk_storage::object_store::gcs {

struct Options {
  std::string bucket;
  // "https://storage.googleapis.com", or an emulator's base; no trailing "/".
  std::string base_url;
  std::shared_ptr<Credentials> credentials;
  // The IAM credentials service that signs URLs for keyless credentials.
  std::string iam_base_url = "https://iamcredentials.googleapis.com";
};

// Checks a bucket name before it goes into a request: 3 to 222 characters
// of a-z, 0-9, "-", "_" and ".", starting and ending with a letter or digit,
// dot-separated parts of at most 63.
bool valid_bucket_name(std::string_view name);

// Options from the environment: `STORAGE_EMULATOR_HOST` sets the base URL
// and makes every request anonymous (a service-account key named by
// `GOOGLE_APPLICATION_CREDENTIALS` still signs URLs); otherwise the file
// named by `GOOGLE_APPLICATION_CREDENTIALS`, else the application-default
// credentials file of the cloud SDK, else the metadata server at
// `GCE_METADATA_HOST` (default 169.254.169.254). No request is made.
zelk::Result<Options, Error> options_from_env(std::string bucket);

// A V4 signed URL before its signature: the URL up to "&X-Goog-Signature="
// and the text to sign, for `email`'s key.
struct V4Unsigned {
  std::string url;
  std::string string_to_sign;
};
zelk::Result<V4Unsigned, Error> v4_unsigned(std::string_view email, std::string_view base_url,
                                            std::string_view bucket, std::string_view object_name,
                                            std::string_view method, std::chrono::seconds expires_in, Time now);

// The V4 signed URL of `method` on `key` (decoded object name).
zelk::Result<std::string, Error> presign_v4(const ServiceAccountKey& key, std::string_view base_url,
                                            std::string_view bucket, std::string_view object_name,
                                            std::string_view method, std::chrono::seconds expires_in,
                                            Time now);

// One page of a listing of this store (see ListPage).
zelk::Result<ListPage, Error> parse_list_page(const Bytes& body, bool raw);

class GcsStore final : public ObjectStore, public Signer {
 public:
  explicit GcsStore(Options options);

  std::string_view name() const noexcept override { return "GCS"; }

  Async<Bytes> get(Path location) override;
  Async<Bytes> get_into(Path location, ReadBufferFn into) override;
  Async<std::optional<Bytes>> get_at_most(Path location, std::size_t max_bytes) override;
  Async<PutResult> put(Path location, Bytes data) override;
  // Creates the object only when nothing is at `location` (already-exists error otherwise).
  Async<PutResult> put_if_absent(Path location, Bytes data) override;
  Async<ObjectMeta> head(Path location) override;
  Async<KeyPage> list_keys(Path prefix, std::string token) override;
  Async<ListResult> list_with_delimiter(Path prefix) override;
  // Succeeds when nothing is at `location`.
  Async<void> remove(Path location) override;
  Async<void> copy(Path from, Path to) override;
  Async<Bytes> get_key(std::string key) override;
  Async<PutResult> put_key(std::string key, Bytes data) override;
  Async<void> remove_key(std::string key) override;
  Async<void> copy_key(std::string from, std::string to) override;

  Async<std::string> signed_url(Method method, Path location,
                                std::chrono::nanoseconds expires_in) override;

  struct Shared;

 private:
  std::shared_ptr<const Shared> shared_;
};

}  // namespace zelk_storage::object_store::gcs
