// Azure Blob storage through its REST API: one container per store.
//
// Blob names travel percent-encoded per segment; listings page with markers;
// a copy is Copy Blob, waited on until its status is final; a conditional
// create is a Put Blob with "If-None-Match: *". Signed URLs are service SAS
// URLs and need the account key.
#pragma once

#include <memory>
#include <string>

#include "zelk_storage/object_store/azure_credentials.hpp"
#include "zelk_storage/object_store/signer.hpp"
#include "zelk_storage/object_store/store.hpp"

namespace zelk_storage::object_store::azure {

// The largest blob one Put Blob may carry (5000 MiB).
inline constexpr std::uint64_t kMaxSinglePut = 5000ull * 1024 * 1024;

struct Options {
  std::string account;    // may be empty when the endpoint and credential need none
  std::string container;
  // "https://{account}.blob.core.windows.net" or an override; no trailing "/".
  std::string endpoint;
  std::shared_ptr<Credential> credential;
  // How long a pending server-side copy is waited for before it is reported.
  std::chrono::seconds copy_wait{300};
};

// 3 to 63 characters of a-z, 0-9 and "-", starting and ending with a letter
// or digit, no "--".
bool valid_container_name(std::string_view name);
// 3 to 24 characters of a-z and 0-9.
bool valid_account_name(std::string_view name);

// Options from the environment: AZURE_STORAGE_CONNECTION_STRING (AccountName,
// AccountKey, SharedAccessSignature, BlobEndpoint, DefaultEndpointsProtocol,
// EndpointSuffix), then AZURE_STORAGE_ACCOUNT_NAME, AZURE_STORAGE_ACCOUNT_KEY,
// AZURE_STORAGE_SAS_TOKEN, AZURE_STORAGE_BLOB_ENDPOINT (plain http only with
// AZURE_STORAGE_ALLOW_HTTP), then the bearer sources. No request is made.
zelk::Result<Options, Error> options_from_env(std::string container);

// One page of a listing of this store (see ListPage).
zelk::Result<ListPage, Error> parse_list_page(const Bytes& body, bool raw);

class AzureStore final : public ObjectStore, public Signer {
 public:
  explicit AzureStore(Options options);

  std::string_view name() const noexcept override { return "MicrosoftAzure"; }

  Async<Bytes> get(Path location) override;
  Async<Bytes> get_into(Path location, ReadBufferFn into) override;
  Async<std::optional<Bytes>> get_at_most(Path location, std::size_t max_bytes) override;
  Async<PutResult> put(Path location, Bytes data) override;
  // Creates the blob only when nothing is at `location` (already-exists error otherwise).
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

}  // namespace zelk_storage::object_store::azure
