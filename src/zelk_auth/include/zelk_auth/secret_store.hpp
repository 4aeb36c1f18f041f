// The API-key files in the user's configuration directory: where they are,
// in which order they are read, and how a key is written (atomically, owner
// only, never through a planted link).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelk_common/result.hpp"

namespace zelk_auth::secret_store {

struct NoConfigDir {};
struct IoFailure {
  std::filesystem::path path;
  std::string source;  // the operating system's text
};

class SecretStoreError {
 public:
  SecretStoreError() = default;
  SecretStoreError(NoConfigDir v) : v_(v) {}
  SecretStoreError(IoFailure v) : v_(std::move(v)) {}
  bool is_no_config_dir() const { return std::holds_alternative<NoConfigDir>(v_); }
  const IoFailure* io() const { return std::get_if<IoFailure>(&v_); }
  // "platform exposes no user config directory — cannot resolve default
  // secret-store path" or "secret file I/O failed for {path}: {source}".
  std::string to_string() const;

 private:
  std::variant<NoConfigDir, IoFailure> v_;
};

template <class T>
using StoreResult = zelk::Result<T, SecretStoreError>;

using Path = std::filesystem::path;

StoreResult<Path> default_config_dir();
StoreResult<Path> default_api_key_path();
Path env_api_key_path_in(const Path& dir);
std::vector<Path> api_key_read_candidates_in(const Path& dir);
StoreResult<std::vector<Path>> api_key_read_candidates();
StoreResult<Path> api_key_write_path();
StoreResult<bool> api_key_file_exists();

// The key (surrounding white space removed), nullopt when the file does not
// exist. Anything but a regular file of at most 64 KiB (links followed) is
// an Io failure, found without waiting on it.
StoreResult<std::optional<std::string>> read_secret(const Path& path);
StoreResult<std::optional<std::string>> read_api_key_from_default_file();

// Replaces `path` atomically, unless it is something other than a regular
// file or a link to one (Io failure, nothing written).
StoreResult<void> write_secret(const Path& path, std::string_view bytes);
StoreResult<void> write_api_key_to_default_file(std::string_view key);

// For the fork handlers: the lock of the files already warned about, held
// across fork().
void lock_for_fork();
void unlock_after_fork(bool in_child);

}  // namespace zelk_auth::secret_store
