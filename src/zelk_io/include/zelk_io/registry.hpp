// IoRegistry: the table from scheme name to the provider that serves it.
//
// The table is immutable once published. Readers take the current table (a
// pointer copy) and work on it; writers copy it, change the copy and publish
// it with a compare-and-swap, retrying when another writer won, so concurrent
// registrations never lose one another and no reader ever waits for a table
// to be built. A replaced table (or native provider) lives on for as long as
// a reader still holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "zelk_io/provider.hpp"
#include "zelk_io/shared_slot.hpp"
#include "zelk_isolation/process_state.hpp"

namespace zelk_storage::registry {
class StorageRegistry;
}

namespace zelk_io {

// Table entry: serve the scheme with the native provider attached at the time
// of the call.
struct NativeEntry {
  friend bool operator==(NativeEntry, NativeEntry) noexcept { return true; }
};
// Table entry, in this order: Native, or a registered provider.
using Entry = std::variant<NativeEntry, std::shared_ptr<ObjectProvider>>;

struct SchemeHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Scheme names compare byte for byte: "S3" is not "s3".
using ProviderTable = std::unordered_map<std::string, Entry, SchemeHash, std::equal_to<>>;

// The eight built-in names, each Native: file, relative, s3, gs, abfs, abfss,
// http, https.
ProviderTable default_table();

// True exactly for the eight built-in names, byte for byte.
bool is_native_scheme(std::string_view scheme) noexcept;

class IoRegistry final : public zelk_isolation::ProcessState {
 public:
  static constexpr std::string_view kStateName = "zelk_io::IoRegistry";

  // The default table and an empty native slot.
  IoRegistry();
  static std::shared_ptr<IoRegistry> create() { return std::make_shared<IoRegistry>(); }

  // A registered provider wins; a Native entry answers the attached native
  // provider, or none before one is attached; an absent name answers none.
  // Two pointer loads, one lookup, one reference-count increment.
  std::shared_ptr<ObjectProvider> resolve(std::string_view scheme) const;
  bool has_scheme(std::string_view scheme) const { return resolve(scheme) != nullptr; }

  // Binds the scheme to the provider, replacing any entry.
  void register_provider(std::string scheme, std::shared_ptr<ObjectProvider> provider);
  // A built-in name goes back to Native and answers true; any other name is
  // removed and answers whether it was there.
  bool unregister(std::string_view scheme);
  // Every name of the table, ascending byte order.
  std::vector<std::string> schemes() const;

  // Makes a new NativeProvider over `storage` the native provider. An
  // operation that resolved the previous one completes on its old storage.
  void set_native_storage(std::shared_ptr<zelk_storage::registry::StorageRegistry> storage);
  // The attached native provider, or null.
  std::shared_ptr<ObjectProvider> native() const { return native_.load(); }

  // The current table (a shared, immutable snapshot).
  std::shared_ptr<const ProviderTable> table() const { return table_.load(); }

  // Taken by the forking thread around fork() (see global()).
  void lock_for_fork();
  void unlock_after_fork();

  // ---- process-state holder --------------------------------------------
  // The table only; the native slot is never snapshotted, restored or
  // cleared, so built-in schemes keep their attached provider.
  std::string_view state_name() const override { return kStateName; }
  std::unique_ptr<zelk_isolation::StatePayload> snapshot() const override;
  zelk::Result<void, zelk_isolation::ProcessStateError> restore(
      const zelk_isolation::StatePayload& payload) override;
  // SipHash-1-3 (zero keys) over, per name in ascending byte order: the name,
  // 0xFF, then 0x00 for Native or 0x01 and the provider's address as 8
  // little-endian bytes.
  std::uint64_t fingerprint() const override;
  // The default table.
  void clear() override;

 private:
  template <class Edit>
  void update(Edit edit);

  SharedSlot<const ProviderTable> table_;
  SharedSlot<ObjectProvider> native_;
};

// ---- the process's one registry -----------------------------------------

// The process-wide registry, created on first call and never destroyed. When
// a creation hook is installed it runs once, on the creating thread, before
// any caller sees the registry (the runtime uses it to attach its current
// storage). The hook must not call global(). Its locks are held across fork()
// so a child never inherits one taken by a thread it does not have.
std::shared_ptr<IoRegistry> global();
// The process-wide registry if it exists; never creates it (the runtime's
// rebuild only looks whether there is one to re-point).
std::shared_ptr<IoRegistry> global_if_created();
void set_global_creation_hook(std::function<void(IoRegistry&)> hook);

// The process-state entry of the global registry, for the ordered holder
// list.
zelk_isolation::ProcessStateEntry process_state_entry();

}  // namespace zelk_io
