// The object-store client interface: one abstract store that the storage
// registry reaches every object through. One implementation per file
// (`local` here; the cloud stores add theirs beside it).
//
// Every operation is a coroutine on the worker executor of the current
// process (zelk_storage::exec). A store is shared by pointer between any
// number of tasks; implementations keep no per-call state in the object.
// A coroutine that uses the store keeps its own shared_ptr to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "zelk_common/result.hpp"
#include "zelk_storage/bytes.hpp"
#include "zelk_storage/object_store/error.hpp"
#include "zelk_storage/object_store/path.hpp"

namespace zelk_storage::object_store {

// Wall-clock time with nanosecond resolution.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// A calendar time as Time: a time outside Time's range of about 1678 to 2262
// (a far "never expires" date, a forged listing) saturates at its end instead
// of overflowing.
inline Time saturating_time(std::chrono::sys_seconds at, std::chrono::nanoseconds fraction) {
  using namespace std::chrono;
  constexpr auto kMax = duration_cast<seconds>(Time::duration::max()) - seconds(1);
  constexpr auto kMin = duration_cast<seconds>(Time::duration::min()) + seconds(1);
  const auto s = at.time_since_epoch();
  if (s >= kMax) return Time::max();
  if (s <= kMin) return Time::min();
  return Time(duration_cast<nanoseconds>(s) + fraction);
}

struct ObjectMeta {
  Path location;
  Time last_modified{};
  std::uint64_t size = 0;
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

// One page of a cloud listing, as the stores' page parsers give it. `raw`
// parsing puts every listed name in `keys` as it came (a walk over keys);
// otherwise the addressable objects and prefixes are parsed and the rest
// skipped with a warning, and `names` holds every name listed, skipped or
// not, as it came (what the page rules count).
struct ListPage {
  std::vector<ObjectMeta> objects;
  std::vector<Path> prefixes;
  std::vector<std::string> keys;
  std::vector<std::string> names;
  std::string next;
};

// A delimited listing: the objects directly under a prefix and the common
// prefixes one level further down, each in the order the store gives them.
struct ListResult {
  std::vector<Path> common_prefixes;
  std::vector<ObjectMeta> objects;
};

// One page of a recursive listing: each key exactly as the store listed it,
// also those that no Path can hold (a folder marker "d/sub/", "d//x",
// "d/./y", control characters), so that a prefix operation reaches every
// object. `next_token` empty: the last page.
struct KeyPage {
  std::vector<std::string> keys;
  std::string next_token;
};

struct PutResult {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

template <class T>
using Async = asio::awaitable<zelk::Result<T, Error>>;

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // The store's name as errors carry it ("LocalFileSystem", "S3", ...).
  virtual std::string_view name() const noexcept = 0;

  // The whole object in one buffer. Missing object: the not-found error.
  virtual Async<Bytes> get(Path location) = 0;

  // The same, received straight into the buffer that `into` makes for the
  // object's size when the store learns the size before the content
  // (ReadBufferFn); a store that does not ignores `into`.
  virtual Async<Bytes> get_into(Path location, ReadBufferFn into);

  // The whole object when it holds at most `max_bytes`; nullopt when it is
  // larger, found out before its body is taken in where the store can.
  virtual Async<std::optional<Bytes>> get_at_most(Path location, std::size_t max_bytes);

  // Stores the whole buffer at `location`, replacing any object there.
  virtual Async<PutResult> put(Path location, Bytes data) = 0;

  // Stores the buffer at `location` only when no object is there yet, in one
  // request the store decides atomically. An object already there: the
  // already-exists error, and it stays as it was. A store that cannot
  // create conditionally answers not-supported.
  virtual Async<PutResult> put_if_absent(Path location, Bytes data);

  // Metadata of the object at `location`. Missing object: not-found.
  virtual Async<ObjectMeta> head(Path location) = 0;

  // One page of the keys of every object strictly below `prefix` (whole
  // segments: the prefix "a/b" lists "a/b/x", "a/b/c/y" and "a/b/", never
  // "a/bc" nor "a/b" itself); the root prefix lists everything. Pass the
  // previous page's `next_token` to continue; the empty token starts at the
  // beginning. The store checks nothing of what the service listed: the
  // prefix walk (prefix_walk.hpp) does.
  virtual Async<KeyPage> list_keys(Path prefix, std::string token) = 0;

  // Objects directly below `prefix` and the common prefixes one level down.
  // A prefix with nothing below it gives an empty result, not an error.
  virtual Async<ListResult> list_with_delimiter(Path prefix) = 0;

  // Removes the object at `location`.
  virtual Async<void> remove(Path location) = 0;

  // Copies one object inside this store, replacing the destination.
  virtual Async<void> copy(Path from, Path to) = 0;

  // The same operations on a key as `list_keys` gives it, which a Path may
  // not be able to hold. A store whose keys are always paths takes the keys
  // that parse strictly back to themselves and refuses the rest as invalid.
  virtual Async<Bytes> get_key(std::string key);
  virtual Async<PutResult> put_key(std::string key, Bytes data);
  virtual Async<void> remove_key(std::string key);
  virtual Async<void> copy_key(std::string from, std::string to);
};

}  // namespace zelk_storage::object_store
