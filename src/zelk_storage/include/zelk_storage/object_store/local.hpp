// The local file-system store, rooted at a directory ("/" in production):
// an object path names the file root/<decoded segments>.
//
// Its file work runs on the blocking pool of the current process
// (exec::run_blocking); the coroutines resume on the worker executor.
// Listings skip what is not a regular file or a directory (links are not
// followed while listing); a put creates missing parent directories and
// replaces the file through a temporary file and a rename, so a reader never
// sees half an object.
#pragma once

#include <memory>
#include <string>

#include "zelk_storage/object_store/signer.hpp"
#include "zelk_storage/object_store/store.hpp"

namespace zelk_storage::object_store {

class LocalStore final : public ObjectStore, public Signer {
 public:
  // Rooted at "/".
  LocalStore();
  // Rooted at `root` (an absolute directory path; tests use a temporary one).
  explicit LocalStore(std::string root);

  std::string_view name() const noexcept override { return "LocalFileSystem"; }

  // The file-system path of an object path (root, "/", decoded segments).
  // Refuses a segment that decodes to "." or "..".
  zelk::Result<std::string, Error> path_to_filesystem(const Path& location) const;

  Async<Bytes> get(Path location) override;
  Async<PutResult> put(Path location, Bytes data) override;
  Async<ObjectMeta> head(Path location) override;
  Async<KeyPage> list_keys(Path prefix, std::string token) override;
  Async<ListResult> list_with_delimiter(Path prefix) override;
  Async<void> remove(Path location) override;
  // Copies the file's content and permission bits. The same file on both
  // sides (same device and inode) is left untouched.
  Async<void> copy(Path from, Path to) override;

  // The local store cannot presign: always the not-supported error.
  Async<std::string> signed_url(Method method, Path location,
                                std::chrono::nanoseconds expires_in) override;

 private:
  std::string root_;  // no trailing "/" (empty for the file-system root)
};

namespace testing {
// Called by the descriptor-relative tree walks (recursive delete, tree copy)
// right before they open the child directory `name` of the directory open at
// `dirfd`, and by a directory listing right before it reads the metadata of
// the child `name` it was handed: lets a test swap or remove the child at the
// worst moment. nullptr (the default) calls nothing.
using WalkHook = void (*)(int dirfd, const char* name);
void set_walk_hook(WalkHook hook);
}  // namespace testing

}  // namespace zelk_storage::object_store
