// Credential texts of the cloud stores: GCS credential files and the Azure
// connection string (with the delegation-key answer that signing reads).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fuzz_target.hpp"
#include "zelk_storage/bytes.hpp"
#include "zelk_storage/object_store/azure.hpp"
#include "zelk_storage/object_store/azure_credentials.hpp"
#include "zelk_storage/object_store/gcs_credentials.hpp"

namespace {

// One file, made by mkstemp on first use and kept for the process's life, takes every input in
// turn.
const std::string& scratch_file() {
  static const std::string path = [] {
    std::string p = "/tmp/zelk-fuzz-credentials-XXXXXX";
    int fd = ::mkstemp(p.data());
    ::close(fd);
    return p;
  }();
  return path;
}

void write_all(const std::string& path, std::string_view bytes) {
  // O_TRUNC drops the previous input's bytes, so a shorter input is never read with the tail of a
  // longer one still in the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  for (std::size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    // A failed or zero-byte write ends the loop, because looping on a write that returns 0 would
    // never advance off.
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

ZELK_FUZZ_TARGET(cloud_credentials) {
  namespace os = zelk_storage::object_store;
  // The static initialiser runs once, before the first input, so the listed variables are absent
  // for every run and the connection string set below is the Azure credential that
  // options_from_env gets.
  static const bool isolated = [] {
    // Only the connection string speaks; nothing may point at a real endpoint.
    for (const char* v : {"AZURE_STORAGE_ACCOUNT_NAME", "AZURE_STORAGE_ACCOUNT_KEY", "AZURE_STORAGE_SAS_TOKEN",
                          "AZURE_STORAGE_BLOB_ENDPOINT", "AZURE_CLIENT_ID", "AZURE_TENANT_ID",
                          "AZURE_CLIENT_SECRET", "AZURE_FEDERATED_TOKEN_FILE", "IDENTITY_ENDPOINT", "MSI_ENDPOINT"})
      ::unsetenv(v);
    ::setenv("AZURE_STORAGE_ALLOW_HTTP", "true", 1);
    return true;
  }();
  (void)isolated;
  const auto text = zelk_fuzz::as_text(data, size);
  auto [a, b] = zelk_fuzz::split2(text);

  // The GCS reader takes the whole input, NUL included, while the Azure calls take the two sides
  // of the first NUL: the connection string before it and the delegation-key answer after it.
  write_all(scratch_file(), text);
  (void)os::gcs::from_json_file(scratch_file());

  ::setenv("AZURE_STORAGE_CONNECTION_STRING", std::string(a).c_str(), 1);
  (void)os::azure::options_from_env("fuzz-container");
  (void)os::azure::parse_user_delegation_key(zelk_storage::Bytes::copy_of(b));
  return 0;
}
