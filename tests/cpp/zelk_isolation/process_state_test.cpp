/*
 * Tests the process-wide registry of ProcessState holders: registration, fingerprinting, snapshot,
 * restore and clear over every registered holder. Two list holders live as function-local
 * singletons, so each SetUp can register the same factories again. A repeated name is ignored. A
 * snapshot pairs state names with typed payloads. restore_all matches the pairs to holders by
 * name, skips unknown names and leaves holders without a pair untouched. It also reports a payload
 * of the wrong type while still restoring the other holders.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "zelk_isolation/process_state.hpp"
#include "zelk_isolation/siphash.hpp"

namespace {

using zelk_isolation::ProcessState;
using zelk_isolation::ProcessStateError;
using zelk_isolation::StatePayload;

// A holder over a list of texts, standing in for a registry.
class ListHolder : public ProcessState {
 public:
  explicit ListHolder(std::string name) : name_(std::move(name)) {}
  // This name is the key the snapshot pairs carry, and it goes into errors this holder reports.
  std::string_view state_name() const override { return name_; }
  // Copies the list under the lock into a payload typed as a vector of strings. `restore` accepts
  // only that payload type.
  std::unique_ptr<StatePayload> snapshot() const override {
    std::lock_guard lock(mu_);
    return std::make_unique<zelk_isolation::TypedPayload<std::vector<std::string>>>(items_);
  }
  // A payload of another type is refused before the lock is taken, so the items stay as they were.
  // For example, CountHolder's int payload gives WrongSnapshotType carrying this holder's name.
  zelk::Result<void, ProcessStateError> restore(const StatePayload& p) override {
    auto* items = zelk_isolation::payload_as<std::vector<std::string>>(p);
    if (!items) return zelk::unexpected(ProcessStateError{ProcessStateError::Kind::WrongSnapshotType, name_});
    std::lock_guard lock(mu_);
    items_ = *items;
    return {};
  }
  // Hashes the length first, then each text through `write_str`, so the result depends on both the
  // count and the content. The tests compare these values before and after a restore.
  std::uint64_t fingerprint() const override {
    std::lock_guard lock(mu_);
    zelk_isolation::SipHasher13 h;
    h.write_len(items_.size());
    for (const auto& s : items_) h.write_str(s);
    return h.finish();
  }
  void clear() override {
    std::lock_guard lock(mu_);
    items_.clear();
  }
  void add(std::string s) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(s));
  }
  std::vector<std::string> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::string name_;
  // Mutable so the const members `snapshot`, `fingerprint` and `items` can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> items_;
};

// A holder whose payload type differs from ListHolder's.
class CountHolder : public ProcessState {
 public:
  // Never registered: the tests use it only to produce an int payload under another holder's name.
  std::string_view state_name() const override { return "test::count"; }
  std::unique_ptr<StatePayload> snapshot() const override {
    return std::make_unique<zelk_isolation::TypedPayload<int>>(count);
  }
  zelk::Result<void, ProcessStateError> restore(const StatePayload& p) override {
    auto* v = zelk_isolation::payload_as<int>(p);
    if (!v) return zelk::unexpected(ProcessStateError{ProcessStateError::Kind::WrongSnapshotType, "test::count"});
    count = *v;
    return {};
  }
  // The fingerprint is simply the count.
  std::uint64_t fingerprint() const override { return static_cast<std::uint64_t>(count); }
  void clear() override { count = 0; }
  int count = 0;
};

// A function-local static is built on first call and returned from then on. The registry and the
// tests therefore share one holder across all tests in the process.
std::shared_ptr<ListHolder> alpha() {
  static auto h = std::make_shared<ListHolder>("test::alpha");
  return h;
}
std::shared_ptr<ListHolder> beta() {
  static auto h = std::make_shared<ListHolder>("test::beta");
  return h;
}
// Each factory returns the singleton, so whenever the registry calls it, it gets the very holder
// the test inspects.
std::shared_ptr<ProcessState> alpha_factory() { return alpha(); }
std::shared_ptr<ProcessState> beta_factory() { return beta(); }

// Registration is process-wide and permanent, so every test registers the
// same two holders (a repeat is ignored) and resets their content.
class ProcessStateRegistry : public ::testing::Test {
 protected:
  // The third registration reuses alpha's name with beta's factory, and must not replace alpha.
  // `clear_all` wipes content left by an earlier test, since the holders outlive each test.
  void SetUp() override {
    zelk_isolation::register_holder({"test::alpha", &alpha_factory});
    zelk_isolation::register_holder({"test::beta", &beta_factory});
    zelk_isolation::register_holder({"test::alpha", &beta_factory});  // duplicate name: ignored
    zelk_isolation::clear_all();
  }
};

// Despite three registrations per SetUp across many tests, exactly two holders are listed, alpha
// before beta. `fingerprint_all` names them in the same order.
TEST_F(ProcessStateRegistry, HoldersAreListedOnceInRegistrationOrder) {
  auto states = zelk_isolation::registered_states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0]->state_name(), "test::alpha");
  EXPECT_EQ(states[1]->state_name(), "test::beta");
  auto fps = zelk_isolation::fingerprint_all();
  ASSERT_EQ(fps.size(), 2u);
  EXPECT_EQ(fps[0].first, "test::alpha");
  EXPECT_EQ(fps[1].first, "test::beta");
}

// The snapshot is restored twice, so it must still be usable after a restore. Each round alters
// both holders, adding to alpha and clearing beta, so the fingerprints differ before the restore
// and match after it.
TEST_F(ProcessStateRegistry, SnapshotRestoresByNameAndCanBeRestoredTwice) {
  alpha()->add("a1");
  beta()->add("b1");
  auto snap = zelk_isolation::snapshot_all();
  auto fp_at_snapshot = zelk_isolation::fingerprint_all();

  for (int round = 0; round < 2; ++round) {
    alpha()->add("leak");
    beta()->clear();
    EXPECT_NE(zelk_isolation::fingerprint_all(), fp_at_snapshot);
    ASSERT_TRUE(zelk_isolation::restore_all(snap).has_value());
    EXPECT_EQ(alpha()->items(), std::vector<std::string>{"a1"});
    EXPECT_EQ(beta()->items(), std::vector<std::string>{"b1"});
    EXPECT_EQ(zelk_isolation::fingerprint_all(), fp_at_snapshot);
  }
}

// The snapshot has no pair for alpha, which keeps "keep". Its pair for "test::nobody" matches no
// holder and must cause no error.
TEST_F(ProcessStateRegistry, MissingPairsLeaveHoldersAloneAndUnknownNamesAreIgnored) {
  alpha()->add("keep");
  zelk_isolation::ProcessStateSnapshot snap;
  snap.emplace_back("test::nobody",
                    std::make_unique<zelk_isolation::TypedPayload<std::vector<std::string>>>(
                        std::vector<std::string>{"x"}));
  snap.emplace_back("test::beta",
                    std::make_unique<zelk_isolation::TypedPayload<std::vector<std::string>>>(
                        std::vector<std::string>{"b"}));
  ASSERT_TRUE(zelk_isolation::restore_all(snap).has_value());
  EXPECT_EQ(alpha()->items(), std::vector<std::string>{"keep"});
  EXPECT_EQ(beta()->items(), std::vector<std::string>{"b"});
}

TEST_F(ProcessStateRegistry, WrongPayloadTypeIsRefusedWithoutTouchingContent) {
  alpha()->add("keep");
  zelk_isolation::ProcessStateSnapshot snap;
  // The temporary CountHolder ends here, but its int payload lives on, owned by the snapshot.
  snap.emplace_back("test::alpha", CountHolder().snapshot());
  snap.emplace_back("test::beta",
                    std::make_unique<zelk_isolation::TypedPayload<std::vector<std::string>>>(
                        std::vector<std::string>{"b"}));
  // restore_all reports the failing holder's name and a message for the error kind.
  auto r = zelk_isolation::restore_all(snap);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().state_name, "test::alpha");
  EXPECT_EQ(r.error().message(), "ProcessState::restore received a snapshot of the wrong type");
  EXPECT_EQ(alpha()->items(), std::vector<std::string>{"keep"});
  // The refusal of one holder does not stop the others.
  EXPECT_EQ(beta()->items(), std::vector<std::string>{"b"});
}

// A second `clear_all` on already-empty holders must leave every fingerprint exactly as after the
// first.
TEST_F(ProcessStateRegistry, ClearEmptiesEveryHolderAndIsStable) {
  alpha()->add("a");
  beta()->add("b");
  zelk_isolation::clear_all();
  auto once = zelk_isolation::fingerprint_all();
  EXPECT_TRUE(alpha()->items().empty());
  EXPECT_TRUE(beta()->items().empty());
  zelk_isolation::clear_all();
  EXPECT_EQ(zelk_isolation::fingerprint_all(), once);
}

}  // namespace
