/*
 * Exposes the process-wide strict-sync flag as a piece of process state that the isolation layer
 * can snapshot, restore, fingerprint and clear. StrictSyncHolder keeps no value of its own: each
 * of its methods reads or writes `strict_sync_context()` directly.
 * `strict_sync_process_state_entry` pairs the state's name with a factory that hands out one
 * shared holder.
 */
#include "zelk_isolation/siphash.hpp"
#include "zelk_native_core/guards.hpp"

namespace zelk_native_core {

namespace {

class StrictSyncHolder final : public zelk_isolation::ProcessState {
 public:
  std::string_view state_name() const override { return "zelk_native::strict_sync_context"; }
  std::unique_ptr<zelk_isolation::StatePayload> snapshot() const override {
    return std::make_unique<zelk_isolation::TypedPayload<bool>>(strict_sync_context()->enabled());
  }
  zelk::Result<void, zelk_isolation::ProcessStateError> restore(
      const zelk_isolation::StatePayload& payload) override {
    // A payload of any type other than bool gives null here, which becomes the WrongSnapshotType
    // error.
    const bool* enabled = zelk_isolation::payload_as<bool>(payload);
    if (!enabled) {
      return zelk::unexpected(zelk_isolation::ProcessStateError{
          zelk_isolation::ProcessStateError::Kind::WrongSnapshotType, std::string(state_name())});
    }
    strict_sync_context()->set(*enabled);
    return {};
  }
  std::uint64_t fingerprint() const override {
    zelk_isolation::SipHasher13 h;
    h.write_u8(strict_sync_context()->enabled() ? 1 : 0);
    return h.finish();
  }
  void clear() override { strict_sync_context()->set(false); }
};

std::shared_ptr<zelk_isolation::ProcessState> strict_sync_holder() {
  // Allocated once and never deleted, so every call returns the same holder and it is never
  // destroyed at process exit.
  static auto* holder = new std::shared_ptr<zelk_isolation::ProcessState>(std::make_shared<StrictSyncHolder>());
  return *holder;
}

}  // namespace

zelk_isolation::ProcessStateEntry strict_sync_process_state_entry() {
  return {"zelk_native::strict_sync_context", &strict_sync_holder};
}

}  // namespace zelk_native_core
