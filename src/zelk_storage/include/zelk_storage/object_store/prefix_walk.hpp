// The one walk behind every prefix operation of the object stores: delete,
// copy, and the stat and exists of a prefix.
//
// It works from the keys exactly as the store lists them, never from paths
// or URLs rebuilt from them, so a folder marker "d/sub/", "d//x", "d/./y"
// and keys with control characters are reached like any other key (listing
// a directory may skip them; removing or copying one may not). What the
// service sends is not trusted: a listed key that does not lie under the
// requested prefix (a server or gateway that mishandles the prefix) fails
// the walk before anything is done with that page; its pages follow the
// listing rules of page_rules.hpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_storage/object_store/page_rules.hpp"
#include "zelk_storage/object_store/store.hpp"

namespace zelk_storage::object_store {

class PrefixWalk {
 public:
  PrefixWalk(std::shared_ptr<ObjectStore> store, Path prefix);

  // What every key below the prefix begins with: "{prefix}/", or nothing
  // for the root.
  const std::string& key_prefix() const noexcept { return rules_.key_prefix(); }

  // The checked keys of the next page (a page may hold none); nullopt once
  // the last page has been given. The walker must outlive the call.
  Async<std::optional<std::vector<std::string>>> next_page();

  // The first key of the page last given that an earlier page of this walk
  // (or of the walks before a restart) named already; nullopt when none did.
  const std::optional<std::string>& named_again() const noexcept { return named_again_; }

  // Walks the prefix again from its first page, as one listing with the
  // walks before (PageRules::restart): keys they named count as named.
  void restart();

  // `key` (a key of this walk) with the key prefix removed: the part a copy
  // keeps under its destination. A marker at the prefix itself gives "".
  std::string_view relative(std::string_view key) const noexcept {
    return key.substr(rules_.key_prefix().size());
  }

 private:
  std::shared_ptr<ObjectStore> store_;
  Path prefix_;
  PageRules rules_;
  bool done_ = false;
  std::optional<std::string> named_again_;
};

// Whether anything lies below `prefix`: pages are read until one holds a key.
Async<bool> any_key_below(std::shared_ptr<ObjectStore> store, Path prefix);

// `e`, the failure of `action` ("delete", "copy") on `key`, made to name the
// key when its text does not already; the kind and the cause chain stay.
Error naming_key(Error e, std::string_view action, std::string_view key);

}  // namespace zelk_storage::object_store
