// Which sources own a changed URL: built afresh from the source list for each
// notification and thrown away afterwards.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "zelk_indexing/source.hpp"
#include "zelk_url/prefix_index.hpp"

namespace zelk_indexing {

class ChangeRouter {
 public:
  explicit ChangeRouter(std::vector<std::shared_ptr<ObjectSource>> sources);
  // Positions of the owning sources: rooted ones by their root, longest root
  // first; then the rootless ones that claim the URL.
  std::vector<std::size_t> route(std::string_view url) const;

 private:
  std::vector<std::shared_ptr<ObjectSource>> sources_;
  zelk_url::PrefixIndex<std::vector<std::size_t>> rooted_;
  std::vector<std::size_t> rootless_;
};

}  // namespace zelk_indexing
