// The rules that every paged listing of every store follows, whoever asks
// for the pages: the prefix walk (delete, copy, the stat and exists of a
// prefix) and each store's delimited listing (list_dir, is_dir and through
// them the indexer's scans).
//
// What the service sends is not trusted to end. A page that hands back a
// continuation token already used in this listing would loop for ever, and
// so would a service that hands out a fresh token on every page while
// listing nothing (empty pages, or the same names again): a run of pages
// that name no key or prefix not already seen fails the listing. Real
// services do send the odd empty page (a stretch of deleted or hidden
// entries), so the bound is far above any run they send, yet a listing
// that brings nothing ends after a second or so of loopback requests.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "zelk_common/result.hpp"
#include "zelk_storage/object_store/error.hpp"
#include "zelk_storage/object_store/path.hpp"
#include "zelk_storage/object_store/store.hpp"

namespace zelk_storage::object_store {

// What every name listed under `prefix` begins with: "{prefix}/", or
// nothing for the root.
std::string key_prefix_of(const Path& prefix);

class PageRules {
 public:
  // Consecutive pages without anything new that fail a listing.
  static constexpr std::size_t kMaxPagesWithoutNews = 1000;

  // `store`: the name the errors carry; `key_prefix`: what every name
  // listed begins with ("{prefix}/", or nothing for the root).
  PageRules(std::string_view store, std::string key_prefix);

  const std::string& key_prefix() const noexcept { return key_prefix_; }

  // The token to ask the next page with; empty for the first.
  const std::string& token() const noexcept { return token_; }

  // Whether `name` lies under the key prefix; the failure names it.
  zelk::Result<void, Error> check_under(std::string_view name) const;

  // One key or prefix that the current page lists, as the service wrote it.
  // Only a name under the key prefix can be news. True when it is: a name
  // under the key prefix that no page of this listing named before.
  bool saw(std::string_view name);

  // Starts the listing again from its first page, as one listing with what
  // came before (a delete that lists its prefix again after each pass): the
  // names seen stay seen, and a run of pages without news goes on where it
  // stood; only the tokens start afresh, since a new walk may be handed the
  // tokens of an earlier one.
  void restart();

  // Ends the current page, which handed out `next_token` (empty: the last
  // page). True: ask for another page with token(). Fails when the token
  // was used before in this listing, or when too many pages in a row
  // brought nothing new.
  zelk::Result<bool, Error> page_done(std::string next_token);

  // The bytes the rules hold beyond the object itself: the current token
  // whole, a word for every name and token seen before.
  std::size_t retained_bytes() const noexcept;

 private:
  std::string store_;
  std::string key_prefix_;
  std::string token_;
  // A word per name and per token instead of their text: a delete walks
  // prefixes of any size, and a service may hand out tokens of any size on
  // pages without end. Two names that share a hash can only make a page
  // look like it brought nothing new, and it takes every name of a thousand
  // pages in a row to fail a listing; two tokens that share one end a
  // listing as a loop, at odds of one in 2^64 per pair.
  std::unordered_set<std::size_t> tokens_used_;
  std::unordered_set<std::size_t> seen_;
  bool news_ = false;
  std::size_t pages_without_news_ = 0;
};

// The delimited listing of `prefix` (list_dir, is_dir): `page` asks the
// service for the page that the token given to it starts (empty: the first),
// parsed (ListPage, not raw); the pages follow the rules above, and the
// objects and prefixes of every page are collected in the order given.
using DelimitedPage = std::function<Async<ListPage>(std::string token)>;
Async<ListResult> list_delimited(std::string store, Path prefix, DelimitedPage page);

}  // namespace zelk_storage::object_store
