#include "zelk_io/registry.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "zelk_io/native_provider.hpp"
#include "zelk_isolation/siphash.hpp"

namespace zelk_io {

namespace {

constexpr std::array<std::string_view, 8> kNativeSchemes = {
    "file", "relative", "s3", "gs", "abfs", "abfss", "http", "https"};

using TablePtr = std::shared_ptr<const ProviderTable>;

// A table is shared between snapshots and the live slot: it is never changed
// once published, so sharing it is as good as a copy.
using TableSnapshot = zelk_isolation::TypedPayload<TablePtr>;

TablePtr make_default_table() { return std::make_shared<const ProviderTable>(default_table()); }

}  // namespace

ProviderTable default_table() {
  ProviderTable t;
  t.reserve(kNativeSchemes.size());
  for (auto name : kNativeSchemes) t.emplace(std::string(name), NativeEntry{});
  return t;
}

bool is_native_scheme(std::string_view scheme) noexcept {
  return std::find(kNativeSchemes.begin(), kNativeSchemes.end(), scheme) != kNativeSchemes.end();
}

IoRegistry::IoRegistry() : table_(make_default_table()) {}

std::shared_ptr<ObjectProvider> IoRegistry::resolve(std::string_view scheme) const {
  const TablePtr table = table_.load();
  const auto it = table->find(scheme);
  if (it == table->end()) return nullptr;
  if (const auto* provider = std::get_if<std::shared_ptr<ObjectProvider>>(&it->second)) {
    return *provider;
  }
  return native_.load();
}

// Copy on write: `edit` changes a private copy of the table seen, which is
// published only if no other writer published meanwhile; otherwise the edit
// runs again on the newer table. `edit` answers false to publish nothing.
template <class Edit>
void IoRegistry::update(Edit edit) {
  TablePtr current = table_.load();
  for (;;) {
    auto next = std::make_shared<ProviderTable>(*current);
    if (!edit(*next)) return;
    if (table_.compare_exchange(current, TablePtr(std::move(next)))) return;
  }
}

void IoRegistry::register_provider(std::string scheme, std::shared_ptr<ObjectProvider> provider) {
  update([&](ProviderTable& t) {
    t.insert_or_assign(scheme, Entry(provider));
    return true;
  });
}

bool IoRegistry::unregister(std::string_view scheme) {
  const bool native = is_native_scheme(scheme);
  bool changed = false;
  update([&](ProviderTable& t) {
    if (native) {
      t.insert_or_assign(std::string(scheme), Entry(NativeEntry{}));
      changed = true;
      return true;
    }
    const auto it = t.find(scheme);
    changed = it != t.end();
    if (changed) t.erase(it);
    return changed;
  });
  return changed;
}

std::vector<std::string> IoRegistry::schemes() const {
  const TablePtr table = table_.load();
  std::vector<std::string> names;
  names.reserve(table->size());
  for (const auto& [name, entry] : *table) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

void IoRegistry::set_native_storage(
    std::shared_ptr<zelk_storage::registry::StorageRegistry> storage) {
  // The old provider is released here; operations that resolved it hold their
  // own reference and finish on its storage.
  native_.store(std::make_shared<NativeProvider>(std::move(storage)));
}

std::unique_ptr<zelk_isolation::StatePayload> IoRegistry::snapshot() const {
  return std::make_unique<TableSnapshot>(table_.load());
}

zelk::Result<void, zelk_isolation::ProcessStateError> IoRegistry::restore(
    const zelk_isolation::StatePayload& payload) {
  const TablePtr* table = zelk_isolation::payload_as<TablePtr>(payload);
  if (table == nullptr || *table == nullptr) {
    return zelk::unexpected(zelk_isolation::ProcessStateError{
        zelk_isolation::ProcessStateError::Kind::WrongSnapshotType, std::string(kStateName)});
  }
  table_.store(*table);
  return {};
}

std::uint64_t IoRegistry::fingerprint() const {
  const TablePtr table = table_.load();
  std::vector<const ProviderTable::value_type*> rows;
  rows.reserve(table->size());
  for (const auto& row : *table) rows.push_back(&row);
  std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->first < b->first; });

  zelk_isolation::SipHasher13 h;
  for (const auto* row : rows) {
    h.write_str(row->first);
    if (const auto* provider = std::get_if<std::shared_ptr<ObjectProvider>>(&row->second)) {
      h.write_u8(0x01);
      h.write_u64_le(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(provider->get())));
    } else {
      h.write_u8(0x00);
    }
  }
  return h.finish();
}

void IoRegistry::clear() { table_.store(make_default_table()); }

void IoRegistry::lock_for_fork() {
  table_.lock_for_fork();
  native_.lock_for_fork();
}

void IoRegistry::unlock_after_fork() {
  native_.unlock_after_fork();
  table_.unlock_after_fork();
}

// ---- the process's one registry -------------------------------------------

namespace {

struct GlobalCell {
  // Set once and never freed: holders, fork handlers and runtime threads may
  // reach the registry at any time until the process ends.
  std::atomic<const std::shared_ptr<IoRegistry>*> registry{nullptr};
  std::mutex create_mu;  // serialises creation and guards the hook
  std::function<void(IoRegistry&)> hook;
};

GlobalCell& cell() {
  static GlobalCell* c = new GlobalCell();
  return *c;
}

IoRegistry& created() { return **cell().registry.load(std::memory_order_acquire); }

}  // namespace

std::shared_ptr<IoRegistry> global() {
  GlobalCell& c = cell();
  if (const auto* r = c.registry.load(std::memory_order_acquire)) return *r;
  std::lock_guard<std::mutex> lock(c.create_mu);
  if (const auto* r = c.registry.load(std::memory_order_acquire)) return *r;
  auto* r = new std::shared_ptr<IoRegistry>(IoRegistry::create());
  // Published only once attached, so no caller sees built-in schemes resolve
  // to none merely because it came first.
  if (c.hook) c.hook(**r);
  c.registry.store(r, std::memory_order_release);
  ::pthread_atfork([] { created().lock_for_fork(); }, [] { created().unlock_after_fork(); },
                   [] { created().unlock_after_fork(); });
  return *r;
}

std::shared_ptr<IoRegistry> global_if_created() {
  const auto* r = cell().registry.load(std::memory_order_acquire);
  return r != nullptr ? *r : nullptr;
}

void set_global_creation_hook(std::function<void(IoRegistry&)> hook) {
  GlobalCell& c = cell();
  std::lock_guard<std::mutex> lock(c.create_mu);
  c.hook = std::move(hook);
}

zelk_isolation::ProcessStateEntry process_state_entry() {
  return zelk_isolation::ProcessStateEntry{
      IoRegistry::kStateName,
      +[]() -> std::shared_ptr<zelk_isolation::ProcessState> { return global(); }};
}

}  // namespace zelk_io
