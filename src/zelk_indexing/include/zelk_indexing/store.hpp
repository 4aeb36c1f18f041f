// The in-memory index of one engine: tables and runs its sources found, the
// configuration set configuration files are observed into, the drain list of
// URLs that successful scans removed, and a mutation counter.
//
// Lock order: tables before runs. The skip store's lock and the
// configuration set's are only taken with no store lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelk_indexing/config_set.hpp"
#include "zelk_indexing/row.hpp"
#include "zelk_indexing/skips.hpp"
#include "zelk_indexing/source.hpp"

namespace zelk_indexing {

class IndexStore {
 public:
  explicit IndexStore(std::shared_ptr<config_set::ConfigSet> configs) : configs_(std::move(configs)) {}
  static std::shared_ptr<IndexStore> with_configs(std::shared_ptr<config_set::ConfigSet> configs) {
    return std::make_shared<IndexStore>(std::move(configs));
  }

  // Answers the positions of the objects declined for an unregistered type.
  // The documents of indexed objects move into their rows.
  std::vector<std::size_t> apply_batch(DiscoveryBatch& batch, const std::vector<ObjectType>& object_types,
                   std::uint64_t source_index, const skips::SharedSkips& skips);
  void apply_removals(const std::vector<std::string>& urls);
  void set_removed_urls(const std::vector<std::string>& urls);
  std::vector<std::string> take_removed_urls();

  std::optional<Json> get_by_url(const std::string& url) const;
  // Rows are shared, so a listing copies pointers, not documents.
  std::vector<std::shared_ptr<const TableRow>> list_tables() const;
  std::vector<std::shared_ptr<const RunRow>> list_runs() const;
  std::vector<config_set::ConfigRow> list_configs() const { return configs_->rows(); }
  std::size_t len() const;
  std::uint64_t counter() const { return counter_.load(std::memory_order_acquire); }
  const std::shared_ptr<config_set::ConfigSet>& configs() const { return configs_; }

 private:
  std::shared_ptr<config_set::ConfigSet> configs_;
  mutable std::shared_mutex tables_mu_;
  std::unordered_map<std::string, std::shared_ptr<const TableRow>> tables_;
  mutable std::shared_mutex runs_mu_;
  std::unordered_map<std::string, std::shared_ptr<const RunRow>> runs_;
  std::atomic<std::uint64_t> counter_{0};
  std::mutex removed_mu_;
  std::vector<std::string> removed_;
};

}  // namespace zelk_indexing
