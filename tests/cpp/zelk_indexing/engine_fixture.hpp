// Pieces for driving the scheduler from C++: a provider over an in-memory
// tree with injected faults, a source whose scan a test scripts, and a
// scheduler wired to them on the worker pool.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../zelk_io/test_support.hpp"
#include "zelk_aliases/registry.hpp"
#include "zelk_indexing/config_set.hpp"
#include "zelk_indexing/scheduler.hpp"
#include "zelk_indexing/store.hpp"
#include "zelk_io/registry.hpp"
#include "zelk_storage/default_signal.hpp"
#include "zelk_storage/exec.hpp"
#include "zelk_storage/registry.hpp"
#include "zelk_url/normalize.hpp"

namespace engine_test {

using zelk_indexing::ObjectType;
using zelk_indexing::ScanCtx;
using zelk_indexing::ScanFailure;
using zelk_io::Async;
using zelk_io::Bytes;
using zelk_io::DirEntry;
using zelk_io::StorageError;
using zelk_io::Url;

// Serves "fk://tree/..." from maps: directories by URL text to their
// entries, files by URL text to their content. `faults[{op, url}]` is the
// error of that call; `token` answers change_token (it may throw).
class MemoryProvider final : public zelk_io::ObjectProvider {
 public:
  void add_file(const std::string& url, std::string content) {
    std::lock_guard lock(mu_);
    const bool listed = files_.count(url) != 0;
    files_[url] = std::move(content);
    const auto slash = url.rfind('/');
    const std::string dir = url.substr(0, slash);
    const std::string name = url.substr(slash + 1);
    if (!listed) dirs_[dir].push_back(DirEntry{name, url, false, 0, std::nullopt, std::nullopt});
    add_dir_locked(dir);
  }
  // Takes out the file or directory at `url` and everything below it.
  void remove(const std::string& url) {
    std::lock_guard lock(mu_);
    const auto below = [&](const std::string& u) { return u == url || u.starts_with(url + "/"); };
    std::erase_if(files_, [&](const auto& kv) { return below(kv.first); });
    std::erase_if(dirs_, [&](const auto& kv) { return below(kv.first); });
    const auto slash = url.rfind('/');
    // Only the direct parent's listing loses the entry; ancestors keep their listings even when
    // this leaves them empty.
    if (auto it = dirs_.find(url.substr(0, slash)); it != dirs_.end()) {
      std::erase_if(it->second, [&](const DirEntry& e) { return e.name == url.substr(slash + 1); });
    }
  }
  // Holds one fault per (op, url) pair, and a later call replaces the error. The op must be one of
  // the strings answer is called with, "read", "list" or "stat", and the URL must be in the same
  // text that Url::to_str yields.
  void fail(const std::string& op, const std::string& url, StorageError error) {
    std::lock_guard lock(mu_);
    faults_.insert_or_assign({op, url}, std::move(error));
  }
  // Erasing a pair that has no fault does nothing.
  void heal(const std::string& op, const std::string& url) {
    std::lock_guard lock(mu_);
    faults_.erase({op, url});
  }
  // Called on every change_token without taking mu_. By default each call yields a fresh token; a
  // test can return a constant instead so the root reads as unchanged.
  std::function<std::string()> token = [] { return zelk_storage::default_signal::fresh_token(); };

  // The fault check and the lookup run together under mu_ inside answer. A file that is not there
  // becomes a NotFound I/O error, and each read gets its own copy of the content.
  Async<Bytes> read(const Url& url) override {
    auto out = answer<Bytes>("read", url, [&](const std::string& u) -> zelk::Result<Bytes, StorageError> {
      auto it = files_.find(u);
      if (it == files_.end()) return zelk::unexpected(missing(u));
      return Bytes(std::string(it->second));
    });
    co_return out;
  }
  // Returns a copy of the listing, with entries in the order they were first added.
  Async<std::vector<DirEntry>> list_dir(const Url& url) override {
    auto out = answer<std::vector<DirEntry>>("list", url, [&](const std::string& u) -> zelk::Result<std::vector<DirEntry>, StorageError> {
      auto it = dirs_.find(u);
      if (it == dirs_.end()) return zelk::unexpected(missing(u));
      return it->second;
    });
    co_return out;
  }
  Async<DirEntry> stat(const Url& url) override {
    auto out = answer<DirEntry>("stat", url, [&](const std::string& u) -> zelk::Result<DirEntry, StorageError> {
      // Files are checked before directories, and the size is always reported as 0.
      if (files_.count(u)) return DirEntry{std::string(url.name()), u, false, 0, std::nullopt, std::nullopt};
      if (dirs_.count(u)) return DirEntry{std::string(url.name()), u, true, 0, std::nullopt, std::nullopt};
      return zelk::unexpected(missing(u));
    });
    co_return out;
  }
  // Faults are not consulted here, so an exception thrown by token leaves this coroutine
  // unhandled.
  Async<std::string> change_token(const Url&) override { co_return token(); }

  // Every mutating call fails with AdapterNotImplemented, is_writable answers false, and
  // signed_url gives none, so the tree changes only through this class's own helpers.
  Async<std::string> write(const Url&, Bytes) override { co_return refuse(); }
  Async<bool> exists(const Url&) override { co_return refuse(); }
  Async<void> delete_(const Url&) override { co_return refuse(); }
  Async<std::uint64_t> file_size(const Url&) override { co_return refuse(); }
  Async<bool> is_dir(const Url&) override { co_return refuse(); }
  Async<void> make_dirs(const Url&, bool) override { co_return refuse(); }
  Async<void> copy(const Url&, const Url&) override { co_return refuse(); }
  Async<void> touch(const Url&) override { co_return refuse(); }
  Async<bool> is_writable(const Url&) override { co_return false; }
  Async<std::optional<std::string>> signed_url(const Url&, std::chrono::nanoseconds) override {
    co_return std::nullopt;
  }
  Async<void> mark_changed(const Url&) override { co_return refuse(); }
  zelk_io::AnyProvider as_any() noexcept override { return zelk_io::AnyProvider(typeid(MemoryProvider), this); }

 private:
  static StorageError missing(const std::string& u) { return StorageError::io(zelk_storage::IoErrorKind::NotFound, u); }
  static zelk::Unexpected<StorageError> refuse() {
    return zelk::unexpected(StorageError(StorageError::AdapterNotImplemented{"memory", "op"}));
  }
  void add_dir_locked(const std::string& dir) {
    const auto slash = dir.rfind('/');
    if (slash == std::string::npos || dir.substr(0, slash).ends_with(":/")) {
      dirs_[dir];
      return;
    }
    const std::string parent = dir.substr(0, slash);
    auto& siblings = dirs_[parent];
    const std::string name = dir.substr(slash + 1);
    bool listed = false;
    // The linear scan over siblings keeps a directory from being listed twice when several files
    // are added under it.
    for (const auto& e : siblings) listed = listed || e.name == name;
    if (!listed) siblings.push_back(DirEntry{name, dir, true, 0, std::nullopt, std::nullopt});
    dirs_[dir];
    add_dir_locked(parent);
  }
  // Holds mu_ for both the fault lookup and the found callback, so a test thread's add, remove or
  // fail cannot interleave with a lookup. An injected fault takes precedence over the map
  // contents.
  template <class T, class F>
  zelk::Result<T, StorageError> answer(const char* op, const Url& url, F found) {
    std::lock_guard lock(mu_);
    const std::string u = url.to_str();
    if (auto it = faults_.find({op, u}); it != faults_.end()) return zelk::unexpected(it->second);
    return found(u);
  }

  // Guards files_, dirs_ and faults_, but not token.
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::vector<DirEntry>> dirs_;
  std::map<std::pair<std::string, std::string>, StorageError> faults_;
};

// A source whose scan is a test's function (by default: nothing, success).
class ScriptedSource final : public zelk_indexing::ObjectSource {
 public:
  using Scan = std::function<asio::awaitable<zelk::Result<void, ScanFailure>>(ScanCtx)>;
  // Without a root the source owns exactly the URL `owned`.
  ScriptedSource(std::string name, std::optional<std::string> root, std::string owned = {})
      : name_(std::move(name)), root_(std::move(root)), owned_(std::move(owned)) {}

  const std::string& name() const override { return name_; }
  std::vector<ObjectType> object_types() const override {
    // exchange(false) makes the throw one-shot: only the first call after a test sets the flag
    // throws, and later calls return Table and Run.
    if (throw_in_object_types.exchange(false)) throw std::runtime_error("object types unavailable");
    return {ObjectType::Table, ObjectType::Run};
  }
  zelk_indexing::RefreshStrategy refresh_strategy() const override {
    return zelk_indexing::RefreshStrategy::poll(std::chrono::hours(1));
  }
  asio::awaitable<zelk::Result<void, ScanFailure>> scan(ScanCtx ctx,
                                                        std::shared_ptr<const zelk_indexing::KnownMap>) const override {
    // Counts every scan, including the ones the script handles. The KnownMap argument is ignored.
    ++scans;
    if (script) return script(std::move(ctx));
    return succeed();
  }
  bool owns_url(std::string_view url) const override {
    // With a root, ownership is a prefix match on the root; without one, only an exact match with
    // owned_, which defaults to empty.
    return root_ ? zelk_url::is_prefix_match(*root_, url) : url == owned_;
  }
  std::optional<std::string> root_url() const override { return root_; }
  std::optional<std::string> config_scope() const override { return std::nullopt; }

  Scan script;
  mutable std::atomic<bool> throw_in_object_types{false};
  mutable std::atomic<int> scans{0};

 private:
  static asio::awaitable<zelk::Result<void, ScanFailure>> succeed() { co_return zelk::Result<void, ScanFailure>(); }
  std::string name_;
  std::optional<std::string> root_;
  std::string owned_;
};

// Drives an awaitable without a value on the worker pool and waits for it.
inline void run_void(asio::awaitable<void> op) {
  // Wraps the void awaitable in one that yields true so it can be driven by zelk_io::test::run;
  // the value is discarded.
  zelk_io::test::run([](asio::awaitable<void> op) -> asio::awaitable<bool> {
    co_await std::move(op);
    co_return true;
  }(std::move(op)));
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    storage = zelk_storage::registry::StorageRegistry::create().value();
    io->set_native_storage(storage);
    io->register_provider("fk", provider);
    store = zelk_indexing::IndexStore::with_configs(
        std::make_shared<zelk_indexing::config_set::ConfigSet>(std::make_shared<zelk_aliases::AliasRegistry>()));
    scheduler = std::make_shared<zelk_indexing::Scheduler>(store, storage, io);
  }
  // Blocks until the scheduler's shutdown awaitable has finished on the pool.
  void TearDown() override { run_void(scheduler->shutdown()); }

  std::uint64_t add(std::shared_ptr<zelk_indexing::ObjectSource> source) {
    // Every source in these tests runs on the shared worker executor; the returned id is what the
    // status and gate helpers take.
    return scheduler->add_source(std::move(source), zelk_storage::exec::worker_executor());
  }
  // Waits on a condition of the sources' state (a generous bound only turns
  // a hang into a failure).
  template <class Pred>
  bool eventually(Pred pred) const {
    // Polls every 5 ms for up to 20 s. pred is checked once more after the deadline, so a
    // condition met during the last sleep still counts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }
  // Uses at, so a position beyond the listed sources throws instead of reading past the end.
  nlohmann::ordered_json status(std::size_t position = 0) const { return scheduler->source_status().at(position); }
  // True once the source has finished at least one cycle and its last completed generation has
  // reached the requested one. For example, generation 3 is served when last_completed_generation
  // is 3 or 4.
  bool served(std::uint64_t generation, std::size_t position = 0) const {
    const auto s = status(position);
    return s["completed_cycles"].get<std::uint64_t>() >= 1 &&
           s["last_completed_generation"].get<std::uint64_t>() >= generation;
  }

  std::shared_ptr<zelk_storage::registry::StorageRegistry> storage;
  std::shared_ptr<zelk_io::IoRegistry> io = std::make_shared<zelk_io::IoRegistry>();
  std::shared_ptr<MemoryProvider> provider = std::make_shared<MemoryProvider>();
  std::shared_ptr<zelk_indexing::IndexStore> store;
  std::shared_ptr<zelk_indexing::Scheduler> scheduler;
};

}  // namespace engine_test
