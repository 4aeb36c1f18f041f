/*
 * Keeps the indexer's table rows and run rows, each set under its own shared mutex, and folds
 * discovery batches into them. Configuration files go to a shared configuration set, and objects
 * of unregistered types go to the shared skip record. A row is written only when no removal of its
 * URL came after the object's read began. apply_removals erases rows, logs the removal, then
 * queues notices for the other enrolled sources whose cover predicate matches; a source sees these
 * through take_forgotten only between enroll and leave. Each store sits in a process-wide list, so
 * the fork handlers can lock every store's mutexes in one fixed order.
 */
#include "zelk_indexing/store.hpp"

#include <mutex>

#include "log_fields.hpp"
#include "zelk_common/fork_held.hpp"
#include "zelk_indexing/filter.hpp"

namespace zelk_indexing {

using detail::field;
using zelk_log::Level;

namespace {

// Every index store alive in the process, for the fork handlers. Leaked: a
// forked child or an exiting process may still reach it.
struct LiveStores {
  std::mutex mu;
  std::vector<IndexStore*> list;
};
LiveStores& live_stores() {
  static auto* live = new LiveStores();
  return *live;
}

// Where an object of an unregistered type is remembered: the file itself for
// configuration files, the metadata file below a table or run directory.
std::string skip_url_for(const std::string& url) {
  // Configuration files keep their own URL; anything else names a metadata file below it, e.g.
  // "p/t//" becomes "p/t/object.zelk.json", because trailing slashes are stripped first.
  if (url.ends_with(".zelk.json") || url.ends_with(".zelk.yaml")) return url;
  std::string_view base = url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/object.zelk.json";
}

bool inside_runs(const std::string& url) {
  std::vector<std::string_view> pieces;
  std::string_view rest = url;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto piece = rest.substr(0, slash);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return pieces.size() > 2 && pieces[pieces.size() - 3] == "runs";
}

// False, and nothing written, when a removal of the row's URL came after
// the read it was made from began.
template <class Row>
bool upsert(std::shared_mutex& mu, RowSet<Row>& rows, Row row, const RemovalLog& removals, std::uint64_t epoch) {
  // The removal check and the write share one exclusive lock. apply_removals logs its removal
  // while holding both row locks, so either this check sees that removal or the removal erases
  // this row afterwards.
  std::unique_lock lock(mu);
  if (removals.removed_since(row.url(), epoch)) return false;
  if (auto it = rows.find(row.url()); it != rows.end()) {
    // An existing row for the URL is replaced in place rather than duplicated.
    it->row = std::move(row);
  } else {
    rows.insert(RowSlot<Row>{std::move(row)});
  }
  return true;
}

// The caller must already hold the set's lock exclusively.
template <class Row>
bool erase(RowSet<Row>& rows, std::string_view url) {
  if (auto it = rows.find(url); it != rows.end()) {
    rows.erase(it);
    return true;
  }
  return false;
}

bool has(const std::vector<ObjectType>& types, ObjectType t) {
  for (auto x : types) {
    if (x == t) return true;
  }
  return false;
}

}  // namespace

// Answers positions in two lists. declined holds unregistered types, which are recorded as skips,
// and configs still settling. stale holds rows refused because of a later removal. An object with
// no string type is skipped and appears in neither list, and neither does a type whose ObjectType
// was not asked for.
IndexStore::Applied IndexStore::apply_batch(DiscoveryBatch& batch, const std::vector<ObjectType>& object_types,
                                            std::uint64_t source_index, const skips::SharedSkips& skips) {
  Applied applied;
  auto& declined = applied.declined;
  for (std::size_t pos = 0; pos < batch.objects.size(); ++pos) {
    auto& object = batch.objects[pos];
    const Json& doc = object.value;
    // A text object's type comes from document_type; a JSON object's type is taken only from a
    // string "type" member of an object.
    const bool as_text = !object.text.empty();
    std::optional<std::string> raw_type;
    if (as_text) {
      raw_type = document_type(object.text);
    } else if (auto it = doc.find("type"); doc.is_object() && it != doc.end() && it->is_string()) {
      raw_type = it->get<std::string>();
    }
    if (!raw_type) continue;
    const std::string type_name(filter::map_type_name(*raw_type));
    const bool table_type = filter::is_table_type(type_name);
    // Every type other than a table type, Run or ConfigFile is declined and remembered as a skip
    // under skip_url_for's URL.
    if (!table_type && type_name != "Run" && type_name != "ConfigFile") {
      declined.push_back(pos);
      const std::string skip_url = skip_url_for(object.url);
      // Kept with what the read's stat saw, so that a changed file is read
      // again; not kept when a clear on request came after the read began.
      std::optional<skips::FileStamp> file;
      // A stamp is kept only when the read carried an mtime or a size.
      if (object.mtime || object.size) file = file_stamp(object.mtime, object.size);
      bool was_active = false;
      {
        std::unique_lock lock(skips->mu);
        // Leaving here logs nothing, but pos is already in declined.
        if (object.clears && skips->skips.cleared_since(*object.clears, false, skip_url)) continue;
        was_active = skips->skips.record_leaf(skip_url, skips::SkipReason::unregistered_type(type_name), std::move(file));
      }
      // Logs only when the skip was not already active, so repeated scans stay quiet. The first
      // skip of a type process-wide is a Warn; later skips of that type are Debug.
      if (!was_active) {
        if (skips::warned_types::record_and_check(type_name)) {
          detail::emit(detail::kTarget, Level::Warn, "indexer skipping URL: unregistered type",
                       {field("url", skip_url), field("type_name", type_name)});
        } else {
          detail::emit(detail::kTarget, Level::Debug,
                       "indexer skipping URL: unregistered type (warn already emitted for this type)",
                       {field("url", skip_url), field("type_name", type_name)});
        }
      }
      continue;
    }
    if (table_type && has(object_types, ObjectType::Table)) {
      // A table nested below a runs directory is not indexed as a table.
      if (inside_runs(object.url)) {
        detail::emit(detail::kTarget, Level::Debug, "skipping table inside runs/", {field("url", object.url)});
        continue;
      }
      // The document's type is a string here, as each row requires.
      TableRow row = as_text ? TableRow(object.url, object.text, source_index)
                             : TableRow(object.url, document_text(doc), source_index);
      // A refused row goes to stale, and the rest of this object's handling is skipped.
      if (!upsert(tables_mu_, tables_, std::move(row), *removals_, object.read_epoch)) {
        applied.stale.push_back(pos);
        continue;
      }
      detail::emit(detail::kTarget, Level::Debug, "indexed table", {field("url", object.url), field("object_type", type_name)});
    }
    if (type_name == "Run" && has(object_types, ObjectType::Run)) {
      auto row = as_text ? RunRow::from_text(object.url, object.text, source_index)
                         : RunRow::from_json(object.url, doc, source_index);
      if (!upsert(runs_mu_, runs_, std::move(row), *removals_, object.read_epoch)) {
        applied.stale.push_back(pos);
        continue;
      }
      detail::emit(detail::kTarget, Level::Debug, "indexed run", {field("url", object.url)});
    }
    if (type_name == "ConfigFile" && has(object_types, ObjectType::ConfigFile)) {
      // Text is parsed here, while a JSON object is used as is; a record with no "config" member
      // is ignored.
      const Json parsed = as_text ? parse_document(object.text) : Json();
      const Json& record = as_text ? parsed : doc;
      if (auto cfg = record.find("config"); cfg != record.end()) {
        detail::emit(detail::kTarget, Level::Debug, "indexed config", {field("url", object.url)});
        // Held back until it settles: the next scan must read it again.
        if (configs_->observe_read(object.url, *cfg, source_index) == config_set::Taken::Settling) {
          declined.push_back(pos);
        }
      }
    }
  }
  // Bumped once for every batch, even one that changed nothing.
  counter_.fetch_add(1, std::memory_order_acq_rel);
  return applied;
}

// Answers the URLs that had a table or run row. Every URL is logged as removed, present or not, so
// an in-flight read that began earlier is refused by upsert.
std::vector<std::string> IndexStore::apply_removals(const std::vector<std::string>& urls,
                                                    std::optional<std::uint64_t> by) {
  std::vector<std::string> erased;
  if (urls.empty()) return erased;
  {
    // Tables before runs: the same order as lock_all_for_fork and len.
    std::unique_lock tables(tables_mu_);
    std::unique_lock runs(runs_mu_);
    for (const auto& u : urls) {
      const bool table = erase(tables_, u);
      // The runs erase is evaluated first and table was computed before it, so both sets are
      // always erased.
      if (erase(runs_, u) || table) erased.push_back(u);
    }
    removals_->removed(urls);
    counter_.fetch_add(1, std::memory_order_acq_rel);
  }
  // Without the removing source, no notices are sent.
  if (!by) return erased;
  std::vector<std::pair<std::uint64_t, std::string>> notices;
  {
    std::lock_guard lock(enrolled_mu_);
    for (const auto& [source, covers] : enrolled_) {
      // The removing source gets no notice of its own removal. E.g. sources 1 and 2 are enrolled,
      // by is 1, and 2 covers u: only (2, u) is queued.
      if (source == *by) continue;
      for (const auto& u : urls) {
        if (covers(u)) notices.emplace_back(source, u);
      }
    }
  }
  // Posted after enrolled_mu_ is released.
  forgotten_.post(notices);
  return erased;
}

void IndexStore::enroll(std::uint64_t source, std::function<bool(std::string_view)> covers,
                        std::function<void()> wake) {
  {
    std::lock_guard lock(enrolled_mu_);
    // Enrolling a source again replaces its cover predicate.
    enrolled_.insert_or_assign(source, std::move(covers));
  }
  // wake is copied here because it is moved into the configuration set next.
  forgotten_.open(source, wake);
  configs_->open_notices(source, std::move(wake));
}

void IndexStore::leave(std::uint64_t source) {
  {
    std::lock_guard lock(enrolled_mu_);
    enrolled_.erase(source);
  }
  forgotten_.close(source);
  configs_->close_notices(source);
}

// Removal notices come first, then the configuration set's notices.
std::vector<std::string> IndexStore::take_forgotten(std::uint64_t source) {
  auto out = forgotten_.take(source);
  auto configs = configs_->take_notices(source);
  out.insert(out.end(), std::make_move_iterator(configs.begin()), std::make_move_iterator(configs.end()));
  return out;
}

IndexStore::IndexStore(std::shared_ptr<config_set::ConfigSet> configs) : configs_(std::move(configs)) {
  LiveStores& live = live_stores();
  std::lock_guard lock(live.mu);
  // Kept in the list until the destructor removes it.
  live.list.push_back(this);
}

IndexStore::~IndexStore() {
  // While a fork's handlers hold the list, this waits, so the store they
  // hold stays whole.
  LiveStores& live = live_stores();
  std::lock_guard lock(live.mu);
  std::erase(live.list, this);
}

void IndexStore::lock_all_for_fork() {
  // Code order: tables before runs (len() takes a configuration set's lock
  // under both, so these come before the sets' locks); the drain list alone.
  LiveStores& live = live_stores();
  // live.mu stays locked until unlock_all_after_fork, and within each store the order is tables,
  // runs, then the removed-URL list.
  live.mu.lock();
  for (IndexStore* store : live.list) {
    store->tables_mu_.lock();
    store->runs_mu_.lock();
    store->removed_mu_.lock();
  }
}

void IndexStore::unlock_all_after_fork(bool in_child) {
  LiveStores& live = live_stores();
  // Released in exact reverse of the locking order.
  for (auto it = live.list.rbegin(); it != live.list.rend(); ++it) {
    zelk::release_after_fork((*it)->removed_mu_, in_child);
    zelk::release_after_fork((*it)->runs_mu_, in_child);
    zelk::release_after_fork((*it)->tables_mu_, in_child);
  }
  zelk::release_after_fork(live.mu, in_child);
}

// Keeps removed URLs in order of latest removal, with removed_at_ mapping each URL to its list
// node so a repeat is found without a scan. Past kRemovedUrlsKept entries the oldest is dropped.
// The warning is emitted only by the call that first sets removed_dropped_.
void IndexStore::set_removed_urls(const std::vector<std::string>& urls) {
  if (urls.empty()) return;
  bool first_drop = false;
  {
    std::lock_guard lock(removed_mu_);
    for (const auto& url : urls) {
      if (auto it = removed_at_.find(url); it != removed_at_.end()) {
        // Removed again: it moves to the back, the place of its latest removal.
        removed_.splice(removed_.end(), removed_, it->second);
        continue;
      }
      removed_.push_back(url);
      // If the map insert throws, the list entry is popped so the list and map stay in step.
      try {
        removed_at_.emplace(removed_.back(), std::prev(removed_.end()));
      } catch (...) {
        removed_.pop_back();
        throw;
      }
      if (removed_.size() > kRemovedUrlsKept) {
        removed_at_.erase(removed_.front());
        removed_.pop_front();
        first_drop = first_drop || !std::exchange(removed_dropped_, true);
      }
    }
  }
  if (first_drop) {
    detail::emit(detail::kTarget, Level::Warn,
                 "the removed-URL list is full; the oldest removed URLs are dropped until get_removed_urls() reads "
                 "the list",
                 {field("kept", static_cast<std::uint64_t>(kRemovedUrlsKept))});
  }
}

// Answers the URLs oldest removal first and leaves both the list and the map empty.
std::vector<std::string> IndexStore::take_removed_urls() {
  std::lock_guard lock(removed_mu_);
  std::vector<std::string> out;
  out.reserve(removed_.size());
  // The map's keys view the list's texts: it goes before they move.
  removed_at_.clear();
  for (auto& url : removed_) out.push_back(std::move(url));
  removed_.clear();
  return out;
}

// Each lock is released before the next is taken, so both are never held at once. A table row wins
// over a run row, and an unknown URL answers an empty RowData.
RowData IndexStore::row(const std::string& url) const {
  {
    std::shared_lock lock(tables_mu_);
    if (auto it = tables_.find(std::string_view(url)); it != tables_.end()) return it->row;
  }
  std::shared_lock lock(runs_mu_);
  if (auto it = runs_.find(std::string_view(url)); it != runs_.end()) return it->row;
  return {};
}

// Rows first; only a URL with no row is looked up in the configuration set.
std::optional<Json> IndexStore::get_by_url(const std::string& url) const {
  if (auto found = row(url)) return parse_document(found.document());
  return configs_->get(url);
}

std::vector<TableRow> IndexStore::list_tables() const {
  std::shared_lock lock(tables_mu_);
  std::vector<TableRow> out;
  out.reserve(tables_.size());
  for (const auto& slot : tables_) out.push_back(slot.row);
  return out;
}

std::vector<RunRow> IndexStore::list_runs() const {
  std::shared_lock lock(runs_mu_);
  std::vector<RunRow> out;
  out.reserve(runs_.size());
  for (const auto& slot : runs_) out.push_back(slot.row);
  return out;
}

// pick runs under a shared lock on the set being scanned, so it must not write to this store.
// Table URLs come before run URLs in the answer.
std::vector<std::string> IndexStore::rows_where(const std::function<bool(std::string_view, ObjectType)>& pick) const {
  std::vector<std::string> out;
  {
    std::shared_lock lock(tables_mu_);
    for (const auto& slot : tables_) {
      if (pick(slot.row.url(), ObjectType::Table)) out.emplace_back(slot.row.url());
    }
  }
  std::shared_lock lock(runs_mu_);
  for (const auto& slot : runs_) {
    if (pick(slot.row.url(), ObjectType::Run)) out.emplace_back(slot.row.url());
  }
  return out;
}

// A URL in both sets reports Table.
std::optional<ObjectType> IndexStore::kind_at(const std::string& url) const {
  {
    std::shared_lock lock(tables_mu_);
    if (tables_.count(std::string_view(url))) return ObjectType::Table;
  }
  std::shared_lock lock(runs_mu_);
  if (runs_.count(std::string_view(url))) return ObjectType::Run;
  return std::nullopt;
}

// Counts tables, runs and configuration rows, with both row locks held in the fork order.
std::size_t IndexStore::len() const {
  std::shared_lock tables(tables_mu_);
  std::shared_lock runs(runs_mu_);
  return tables_.size() + runs_.size() + configs_->row_count();
}

}  // namespace zelk_indexing
