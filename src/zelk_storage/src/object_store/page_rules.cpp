/*
 * Guards paged listings against token loops and against pages that stop naming anything new.
 * PageRules holds the key prefix of one listing, the continuation token in use, hashes of every
 * token handed back and of every name seen, and a count of pages in a row that named nothing new.
 * A caller feeds each listed name to saw or check_under, then calls page_done with the next token
 * to learn whether to fetch another page. list_delimited drives this loop for delimited listings.
 */
#include "zelk_storage/object_store/page_rules.hpp"

#include <functional>
#include <utility>

#include <fmt/format.h>

#include "zelk_storage/error.hpp"

namespace zelk_storage::object_store {

// The root yields "" so every name lies under it; "a/b" yields "a/b/", which "a/bc" does not start
// with.
std::string key_prefix_of(const Path& prefix) { return prefix.is_root() ? std::string() : prefix.as_str() + "/"; }

PageRules::PageRules(std::string_view store, std::string key_prefix)
    : store_(store), key_prefix_(std::move(key_prefix)) {}

zelk::Result<void, Error> PageRules::check_under(std::string_view name) const {
  if (name.starts_with(key_prefix_)) return {};
  return zelk::unexpected(Error::generic(
      store_, fmt::format("the listing of {} named {}, which does not lie under it; nothing was done with it",
                          quote_text(key_prefix_), quote_text(name))));
}

bool PageRules::saw(std::string_view name) {
  if (!name.starts_with(key_prefix_)) return false;
  // Names are remembered by hash only, and a name seen before counts as nothing new.
  if (!seen_.insert(std::hash<std::string_view>{}(name)).second) return false;
  news_ = true;
  return true;
}

void PageRules::restart() {
  // restart keeps seen_ and the no-news count, so names seen before a restart still count as old
  // afterwards.
  token_.clear();
  tokens_used_.clear();
}

zelk::Result<bool, Error> PageRules::page_done(std::string next_token) {
  pages_without_news_ = news_ ? 0 : pages_without_news_ + 1;
  news_ = false;
  // The last page, with no token, ends the listing before either check below, so it never fails
  // them.
  if (next_token.empty()) return false;
  // A token equal to the current one or to any earlier one would make the listing go round
  // forever.
  if (next_token == token_ || !tokens_used_.insert(std::hash<std::string_view>{}(next_token)).second) {
    return zelk::unexpected(Error::generic(
        store_, fmt::format("the listing of {} handed back a continuation token it had given before",
                            quote_text(key_prefix_))));
  }
  if (pages_without_news_ >= kMaxPagesWithoutNews) {
    return zelk::unexpected(Error::generic(
        store_, fmt::format("the listing of {} went on for {} pages in a row without naming anything new",
                            quote_text(key_prefix_), pages_without_news_)));
  }
  token_ = std::move(next_token);
  return true;
}

std::size_t PageRules::retained_bytes() const noexcept {
  // With 8-byte pointers, 10 entries in 13 buckets are counted as 10 * 16 + 13 * 8 = 264 bytes.
  auto set_bytes = [](const std::unordered_set<std::size_t>& set) {
    // A node holds the word and the link to the next node; the buckets a link each.
    return set.size() * 2 * sizeof(void*) + set.bucket_count() * sizeof(void*);
  };
  return store_.capacity() + key_prefix_.capacity() + token_.capacity() + set_bytes(tokens_used_) +
         set_bytes(seen_);
}

Async<ListResult> list_delimited(std::string store, Path prefix, DelimitedPage page) {
  ListResult out;
  PageRules rules(store, key_prefix_of(prefix));
  while (true) {
    // The first page is asked for with an empty token.
    auto listed = co_await page(rules.token());
    if (!listed) co_return zelk::unexpected(std::move(listed).error());
    // The answer of saw is not needed here; it only feeds the progress count that page_done
    // checks.
    for (const auto& name : listed->names) rules.saw(name);
    for (auto& m : listed->objects) out.objects.push_back(std::move(m));
    for (auto& p : listed->prefixes) out.common_prefixes.push_back(std::move(p));
    auto more = rules.page_done(std::move(listed->next));
    if (!more) co_return zelk::unexpected(std::move(more).error());
    if (!*more) co_return out;
  }
}

}  // namespace zelk_storage::object_store
