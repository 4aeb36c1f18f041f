/*
 * Decides whether an object's type name counts as a table type. A fixed set of log and indexing
 * type names never counts. Two names are first rewritten by map_type_name, and the result counts
 * if it was registered at runtime or contains "Table". Registered names live in one process-wide
 * set behind a shared mutex: lookups take it shared and registrations take it exclusively. The
 * fork hooks hold that mutex across fork(), so no registration is half-done when the process is
 * copied.
 */
#include "zelk_indexing/filter.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "zelk_common/fork_held.hpp"

namespace zelk_indexing::filter {

namespace {
struct TableTypeRegistry {
  std::shared_mutex mu;
  std::optional<std::set<std::string, std::less<>>> names;
};
// Lives for the whole process; never part of process state or the fork reset
// (the fork handlers hold its lock across fork()).
TableTypeRegistry& types() {
  // The registry is allocated on the heap and never deleted, so it stays usable during static
  // destruction.
  static TableTypeRegistry* r = new TableTypeRegistry();
  return *r;
}
}  // namespace

std::string_view map_type_name(std::string_view type_name) noexcept {
  if (type_name == "PaCMAPTable") return "PacmapTable";
  if (type_name == "UMAPTable") return "UmapTable";
  return type_name;
}

bool is_table_type(std::string_view type_name) {
  if (type_name == "LogTable" || type_name == "IndexingTable" || type_name == "RunIndexingTable" ||
      type_name == "TableIndexingTable" || type_name == "ConfigIndexingTable") {
    return false;
  }
  const std::string_view mapped = map_type_name(type_name);
  // A registered name wins before the substring test, so a type without "Table" in its name can
  // still be a table, e.g. "Foo" once registered.
  if (is_registered_table_type(mapped)) return true;
  return mapped.find("Table") != std::string_view::npos;
}

void register_table_type(std::string_view type_name) {
  auto& r = types();
  std::unique_lock lock(r.mu);
  // The set exists only after the first registration; until then every lookup reports false.
  if (!r.names) r.names.emplace();
  r.names->emplace(type_name);
}

bool is_registered_table_type(std::string_view type_name) {
  auto& r = types();
  std::shared_lock lock(r.mu);
  return r.names && r.names->find(type_name) != r.names->end();
}

void lock_for_fork() { types().mu.lock(); }

void unlock_after_fork(bool in_child) { zelk::release_after_fork(types().mu, in_child); }

}  // namespace zelk_indexing::filter
