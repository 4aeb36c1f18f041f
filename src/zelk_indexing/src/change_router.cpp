/*
 * Sends a changed URL to the positions of the sources it concerns. Sources with a root location
 * are filed under that root's prefix key once, at construction. Every other source is asked, one
 * by one, whether it owns the URL.
 */
#include "zelk_indexing/change_router.hpp"

#include <algorithm>

#include "log_fields.hpp"

namespace zelk_indexing {

ChangeRouter::ChangeRouter(std::vector<std::shared_ptr<ObjectSource>> sources) : sources_(std::move(sources)) {
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    if (auto root = sources_[i]->root_location()) {
      rooted_.entry(zelk_url::PrefixKey(*root)).push_back(i);
    } else {
      rootless_.push_back(i);
    }
  }
}

std::vector<std::size_t> ChangeRouter::route(const zelk_url::Url& at) const {
  std::vector<std::size_t> out;
  for (const auto& [key, positions] : rooted_.all_covering_entries(zelk_url::PrefixKey(at))) {
    for (auto p : positions) {
      // Rooted positions come first, in covering-entry order, and a position is added once however
      // many covering entries list it; rootless positions follow in construction order.
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
  }
  const std::string url = at.to_str();
  for (auto p : rootless_) {
    if (sources_[p]->owns_url(url)) out.push_back(p);
  }
  // An empty result is only logged at debug level; the caller gets the empty list and nothing else
  // happens.
  if (out.empty()) {
    detail::emit(detail::kSignalTarget, zelk_log::Level::Debug, "no source owns URL, notification dropped",
                 {detail::field("url", url)});
  }
  return out;
}

}  // namespace zelk_indexing
