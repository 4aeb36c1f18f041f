/*
 * Walks the keys below a prefix page by page through an ObjectStore's list_keys, applying
 * PageRules to each page. A key outside the prefix ends the walk with an error, as do a repeated
 * token or too many pages without new keys through page_done. The first key listed again on a page
 * is kept in named_again_. any_key_below and naming_key are small helpers for callers of the walk.
 */
#include "zelk_storage/object_store/prefix_walk.hpp"

#include <utility>

#include <fmt/format.h>

#include "zelk_storage/error.hpp"

namespace zelk_storage::object_store {

PrefixWalk::PrefixWalk(std::shared_ptr<ObjectStore> store, Path prefix)
    : store_(std::move(store)), prefix_(std::move(prefix)), rules_(store_->name(), key_prefix_of(prefix_)) {}

Async<std::optional<std::vector<std::string>>> PrefixWalk::next_page() {
  using Page = std::optional<std::vector<std::string>>;
  if (done_) co_return Page();
  named_again_.reset();
  auto page = co_await store_->list_keys(prefix_, rules_.token());
  if (!page) co_return zelk::unexpected(std::move(page).error());
  for (const std::string& key : page->keys) {
    if (auto under = rules_.check_under(key); !under) {
      done_ = true;
      co_return zelk::unexpected(std::move(under).error());
    }
    if (!rules_.saw(key) && !named_again_) named_again_ = key;
  }
  auto more = rules_.page_done(std::move(page->next_token));
  // done_ is set on a failure too, so later calls return an empty optional instead of asking the
  // store again.
  if (!more || !*more) done_ = true;
  if (!more) co_return zelk::unexpected(std::move(more).error());
  co_return Page(std::move(page->keys));
}

void PrefixWalk::restart() {
  rules_.restart();
  done_ = false;
  named_again_.reset();
}

Async<bool> any_key_below(std::shared_ptr<ObjectStore> store, Path prefix) {
  PrefixWalk walk(std::move(store), std::move(prefix));
  while (true) {
    auto page = co_await walk.next_page();
    if (!page) co_return zelk::unexpected(std::move(page).error());
    if (!*page) co_return false;
    // The first page holding any key answers; empty pages are read on until the listing ends.
    if (!(*page)->empty()) co_return true;
  }
}

Error naming_key(Error e, std::string_view action, std::string_view key) {
  // An error whose text already names the key is returned unchanged.
  if (!key.empty() && e.to_string().find(key) != std::string::npos) return e;
  if (e.kind() != ErrorKind::Generic) {
    return Error(e.kind(), fmt::format("cannot {} {}: {}", action, quote_text(key), e.to_string()));
  }
  std::vector<Cause> causes = e.causes();
  causes.front().message = fmt::format("cannot {} {}: {}", action, quote_text(key), causes.front().message);
  return Error::generic(e.store(), std::move(causes));
}

}  // namespace zelk_storage::object_store
