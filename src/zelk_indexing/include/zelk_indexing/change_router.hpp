// Which sources own a changed URL: built afresh from the source list for each
// notification and thrown away afterwards.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "zelk_indexing/source.hpp"
#include "zelk_url/prefix_index.hpp"
#include "zelk_url/url.hpp"

namespace zelk_indexing {

class ChangeRouter {
 public:
  explicit ChangeRouter(std::vector<std::shared_ptr<ObjectSource>> sources);
  // Positions of the owning sources of the place `at`: rooted ones by their
  // root's location, longest root first; then the rootless ones that claim
  // its URL text.
  std::vector<std::size_t> route(const zelk_url::Url& at) const;

 private:
  std::vector<std::shared_ptr<ObjectSource>> sources_;
  zelk_url::PrefixIndex<std::vector<std::size_t>> rooted_;
  std::vector<std::size_t> rootless_;
};

}  // namespace zelk_indexing
