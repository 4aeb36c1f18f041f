/*
 * Tests the registry that maps URL schemes to providers. Eight built-in schemes answer one native
 * provider once storage is attached, registrations override or add schemes, and unregistering an
 * overridden built-in falls back to native. Other cases cover concurrent writers keeping every
 * registration, clear and snapshot/restore bringing the table back to known content, and a content
 * fingerprint that ignores the native slot but counts provider addresses. Further cases check that
 * swapping storage leaves already resolved providers on the old one, and cover the lazily created
 * global registry, including its use in a forked child while parent threads keep reading it.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zelk_io/native_provider.hpp"
#include "zelk_io/registry.hpp"
#include "zelk_storage/registry.hpp"

namespace {

using zelk_io::IoRegistry;
using zelk_io::NativeProvider;
using zelk_io::ObjectProvider;
using zelk_io::test::StubProvider;

// Kept in byte order, the same order schemes() returns for a fresh registry.
const std::vector<std::string> kBuiltins = {"abfs", "abfss", "file", "gs",
                                            "http", "https", "relative", "s3"};

std::shared_ptr<zelk_storage::registry::StorageRegistry> new_storage() {
  auto storage = zelk_storage::registry::StorageRegistry::create();
  // A failed create is recorded as a test failure before value() is taken.
  EXPECT_TRUE(storage.has_value());
  return std::move(storage).value();
}

bool is_native(const std::shared_ptr<ObjectProvider>& p) {
  // True only for a non-null provider whose concrete type is NativeProvider.
  return p != nullptr && p->as_any().is<NativeProvider>();
}

TEST(IoRegistry, BuiltinsResolveOnlyOnceStorageIsAttached) {
  IoRegistry reg;
  EXPECT_EQ(reg.schemes(), kBuiltins);
  for (const auto& name : kBuiltins) {
    // Before set_native_storage the built-ins are listed, yet each resolves to null and has_scheme
    // reports false.
    EXPECT_EQ(reg.resolve(name), nullptr) << name;
    EXPECT_FALSE(reg.has_scheme(name)) << name;
  }

  reg.set_native_storage(new_storage());
  struct Case {
    const char* scheme;
    bool native;
  } cases[] = {
      {"file", true}, {"relative", true}, {"s3", true},  {"gs", true},     {"abfs", true},
      {"abfss", true}, {"http", true},    {"https", true}, {"api", false},  {"alias", false},
      {"S3", false},  {"mem", false},     {"", false},
  };
  // Lookup is by exact bytes: S3 and the empty string fail, and names never registered, such as
  // mem, stay null.
  for (const auto& c : cases) {
    EXPECT_EQ(is_native(reg.resolve(c.scheme)), c.native) << c.scheme;
    EXPECT_EQ(reg.has_scheme(c.scheme), c.native) << c.scheme;
  }
  // Every native scheme answers the same attached provider.
  EXPECT_EQ(reg.resolve("file"), reg.resolve("s3"));
}

TEST(IoRegistry, IsNativeSchemeIsExactBytes) {
  for (const auto& name : kBuiltins) EXPECT_TRUE(zelk_io::is_native_scheme(name)) << name;
  for (const char* name : {"S3", "File", "api", "alias", "mem", "", "s3 "}) {
    EXPECT_FALSE(zelk_io::is_native_scheme(name)) << name;
  }
}

TEST(IoRegistry, RegistrationOverridesBuiltinAndUnregisterRestoresNative) {
  IoRegistry reg;
  reg.set_native_storage(new_storage());
  auto p = std::make_shared<StubProvider>();

  reg.register_provider("s3", p);
  EXPECT_EQ(reg.resolve("s3"), p);
  EXPECT_TRUE(is_native(reg.resolve("gs")));
  EXPECT_EQ(reg.schemes(), kBuiltins);

  // This removes the override. The built-in itself never leaves, so a repeat unregister still
  // reports true and resolves to native.
  EXPECT_TRUE(reg.unregister("s3"));
  EXPECT_TRUE(is_native(reg.resolve("s3")));
  EXPECT_TRUE(reg.unregister("s3"));  // a built-in always answers true
  EXPECT_TRUE(is_native(reg.resolve("s3")));
}

TEST(IoRegistry, CustomSchemeComesAndGoes) {
  IoRegistry reg;
  auto p = std::make_shared<StubProvider>();
  auto q = std::make_shared<StubProvider>("q");

  reg.register_provider("mem", p);
  EXPECT_EQ(reg.resolve("mem"), p);
  EXPECT_TRUE(reg.has_scheme("mem"));  // no native storage needed
  EXPECT_EQ(reg.resolve("MEM"), nullptr);
  reg.register_provider("mem", q);  // replaces silently
  EXPECT_EQ(reg.resolve("mem"), q);
  EXPECT_NE(std::find(reg.schemes().begin(), reg.schemes().end(), "mem"), reg.schemes().end());

  EXPECT_TRUE(reg.unregister("mem"));
  EXPECT_EQ(reg.resolve("mem"), nullptr);
  EXPECT_EQ(reg.schemes(), kBuiltins);
  // The result is false once the custom scheme is gone, and for names never registered.
  EXPECT_FALSE(reg.unregister("mem"));
  EXPECT_FALSE(reg.unregister("never"));
  EXPECT_EQ(reg.schemes(), kBuiltins);
}

// Writers publish whole tables by compare-and-swap: with many threads churning
// their own schemes at once, no registration may be lost to another's update.
TEST(IoRegistry, ConcurrentRegistrationsAreAllKept) {
  IoRegistry reg;
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::shared_ptr<StubProvider>> providers;
  for (int i = 0; i < kThreads; ++i) providers.push_back(std::make_shared<StubProvider>());

  std::atomic<bool> go{false};
  std::atomic<int> lookups_ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string mine = "custom" + std::to_string(i);
      // Each thread owns one custom scheme, pairs of threads contend on shared0 or shared1, and
      // all of them contend on s3. A lost update would show up as a failed lookup of mine or a
      // missing final entry.
      const std::string shared = "shared" + std::to_string(i % 2);
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        reg.register_provider(mine, providers[i]);
        if (reg.resolve(mine) == providers[i]) lookups_ok.fetch_add(1);
        reg.register_provider(shared, providers[i]);
        EXPECT_TRUE(reg.unregister(mine));
        reg.register_provider("s3", providers[i]);
        reg.unregister("s3");
      }
      reg.register_provider(mine, providers[i]);
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();

  // While a thread held its scheme, no other writer could take it away.
  EXPECT_EQ(lookups_ok.load(), kThreads * kRounds);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(reg.resolve("custom" + std::to_string(i)), providers[i]) << i;
  }
  EXPECT_TRUE(reg.has_scheme("shared0"));
  EXPECT_TRUE(reg.has_scheme("shared1"));
  // Eight built-ins, eight custom schemes and the two shared names. s3 ends as a native entry
  // because each thread's last s3 step unregistered it.
  EXPECT_EQ(reg.schemes().size(), kBuiltins.size() + kThreads + 2);
  EXPECT_TRUE(std::holds_alternative<zelk_io::NativeEntry>(reg.table()->at("s3")));
}

TEST(IoRegistry, ClearKeepsBuiltinsAndNativeProvider) {
  IoRegistry reg;
  reg.set_native_storage(new_storage());
  const auto native = reg.native();
  // The fingerprint of a table holding only built-ins is the baseline clear must return to.
  const std::uint64_t empty = reg.fingerprint();

  reg.register_provider("mem", std::make_shared<StubProvider>());
  reg.register_provider("s3", std::make_shared<StubProvider>());
  EXPECT_NE(reg.fingerprint(), empty);

  reg.clear();
  EXPECT_EQ(reg.schemes(), kBuiltins);
  EXPECT_EQ(reg.resolve("mem"), nullptr);
  // The s3 override is gone, so s3 resolves to the native provider captured before the
  // registrations.
  EXPECT_EQ(reg.resolve("s3"), native);
  EXPECT_EQ(reg.fingerprint(), empty);
  reg.clear();
  EXPECT_EQ(reg.fingerprint(), empty);
}

TEST(IoRegistry, SnapshotRestoresTableRepeatedly) {
  IoRegistry reg;
  reg.set_native_storage(new_storage());
  auto kept = std::make_shared<StubProvider>("kept");
  reg.register_provider("keep", kept);
  // The snapshot fixes the table at this point, and restore can apply it more than once.
  const auto snap = reg.snapshot();
  const std::uint64_t at_snapshot = reg.fingerprint();

  reg.register_provider("later", std::make_shared<StubProvider>());
  reg.register_provider("s3", std::make_shared<StubProvider>());
  reg.unregister("keep");
  auto before_restore_native = reg.native();

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(reg.restore(*snap).has_value());
    EXPECT_EQ(reg.fingerprint(), at_snapshot);
    EXPECT_EQ(reg.resolve("keep"), kept);  // shared, not duplicated
    EXPECT_EQ(reg.resolve("later"), nullptr);
    EXPECT_TRUE(is_native(reg.resolve("s3")));
    // restore replaces the scheme table but leaves the native slot as it was just before the
    // restore.
    EXPECT_EQ(reg.native(), before_restore_native);  // the native slot is not touched
    // Registering later again gives the second restore something to undo.
    reg.register_provider("later", std::make_shared<StubProvider>());
  }
}

TEST(IoRegistry, RestoreRefusesForeignPayload) {
  IoRegistry reg;
  reg.register_provider("mem", std::make_shared<StubProvider>());
  const std::uint64_t before = reg.fingerprint();
  zelk_isolation::TypedPayload<int> foreign(7);
  // A payload of another type is refused with an error, and the fingerprint shows the table
  // unchanged.
  auto r = reg.restore(foreign);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "ProcessState::restore received a snapshot of the wrong type");
  EXPECT_EQ(reg.fingerprint(), before);
}

TEST(IoRegistry, FingerprintFollowsTableContent) {
  IoRegistry a, b;
  EXPECT_EQ(a.state_name(), "zelk_io::IoRegistry");
  // SipHash-1-3, zero keys, over "abfs" 0xFF 0x00 "abfss" 0xFF 0x00 ... "s3"
  // 0xFF 0x00: the value CPython 3.13 gives for hash() of those bytes with
  // PYTHONHASHSEED=0.
  EXPECT_EQ(a.fingerprint(), 7884377712728518428ULL);
  EXPECT_EQ(a.fingerprint(), b.fingerprint());

  // Attaching storage changes nothing: the native slot is not fingerprinted.
  a.set_native_storage(new_storage());
  EXPECT_EQ(a.fingerprint(), b.fingerprint());

  // Two provider objects for the same adapter still differ: the address counts.
  std::vector<std::uint64_t> seen = {a.fingerprint()};
  // keep holds each stub, so its address cannot be reused while the fingerprints are compared.
  std::vector<std::shared_ptr<StubProvider>> keep;
  for (int i = 0; i < 2; ++i) {
    keep.push_back(std::make_shared<StubProvider>("same"));
    a.register_provider("mem", keep.back());
    seen.push_back(a.fingerprint());
  }
  std::sort(seen.begin(), seen.end());
  // Sorted and deduplicated, the three fingerprints must all differ: the baseline plus one for
  // each new provider object under mem.
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

// A replaced native provider keeps serving the operation that resolved it,
// on its own storage, while new resolutions reach the new storage.
TEST(IoRegistry, NativeStorageSwapLeavesResolvedProviderOnOldStorage) {
  zelk_io::test::TempDir dir;
  const auto url = zelk_url::Url::parse(dir.str() + "/x.txt");
  IoRegistry reg;
  auto first = new_storage();
  reg.set_native_storage(first);
  // held is resolved before the swap and keeps the first storage alive.
  auto held = reg.resolve("file");

  auto second = new_storage();
  reg.set_native_storage(second);
  first.reset();  // only `held` keeps the first storage alive now

  auto w = zelk_io::test::run(held->write(url, zelk_storage::Bytes(std::string("old"))));
  ASSERT_TRUE(w.has_value()) << w.error();
  auto* old_native = held->as_any().get<NativeProvider>();
  ASSERT_NE(old_native, nullptr);
  // The write is counted in the first storage's file statistics, while the second storage's stats
  // below remain empty.
  EXPECT_EQ(old_native->storage()->stats().snapshot().at("file")[1], 1u);

  auto fresh = reg.resolve("file");
  EXPECT_NE(fresh, held);
  EXPECT_EQ(fresh->as_any().get<NativeProvider>()->storage(), second);
  EXPECT_TRUE(second->stats().snapshot().empty());
}

TEST(IoRegistry, AsAnyTellsImplementationsApart) {
  IoRegistry reg;
  reg.set_native_storage(new_storage());
  auto stub = std::make_shared<StubProvider>();
  EXPECT_TRUE(reg.resolve("file")->as_any().is<NativeProvider>());
  EXPECT_FALSE(stub->as_any().is<NativeProvider>());
  EXPECT_EQ(stub->as_any().get<StubProvider>(), stub.get());
  EXPECT_EQ(stub->as_any().get<NativeProvider>(), nullptr);
}

TEST(IoRegistry, GlobalIsCreatedOnceAndHolderEntryReturnsIt) {
  // The global is created once per process, so the test runs only if nothing created it first.
  if (zelk_io::global_if_created()) GTEST_SKIP() << "the global registry already exists";
  int hook_runs = 0;
  zelk_io::set_global_creation_hook([&](IoRegistry& r) {
    ++hook_runs;
    // The hook runs during creation, before the registry is published, so global_if_created still
    // returns null inside it.
    EXPECT_EQ(zelk_io::global_if_created(), nullptr);  // not visible before it is attached
    r.set_native_storage(new_storage());
  });
  EXPECT_EQ(zelk_io::process_state_entry().state_name, "zelk_io::IoRegistry");
  auto g = zelk_io::global();
  zelk_io::set_global_creation_hook(nullptr);
  EXPECT_EQ(hook_runs, 1);
  EXPECT_TRUE(is_native(g->resolve("file")));
  EXPECT_EQ(zelk_io::global(), g);
  EXPECT_EQ(zelk_io::global_if_created(), g);
  // The entry's factory returns the existing global rather than building a new registry.
  EXPECT_EQ(zelk_io::process_state_entry().factory().get(), g.get());
}

}  // namespace

namespace {

// Readers hold the table's lock for a pointer copy at a time. With readers
// hammering it, a fork almost always lands while one holds it; the child must
// still resolve and register (a child that hangs is ended by its alarm and
// counts as a failure).
TEST(IoRegistryFork, ChildUsesGlobalRegistryWhileParentThreadsResolve) {
  auto g = zelk_io::global();
  auto probe = std::make_shared<StubProvider>("probe");
  g->register_provider("forkprobe", probe);

  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        // Aborting the whole process turns a missed lookup in any reader into a test failure that
        // cannot go unnoticed.
        if (g->resolve("forkprobe") == nullptr) std::abort();
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(10);
      auto reg = zelk_io::global();
      const bool ok = reg->resolve("forkprobe") != nullptr;
      reg->register_provider("child", std::make_shared<StubProvider>());
      ::_exit(ok && reg->has_scheme("child") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << i;
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_TRUE(g->unregister("forkprobe"));
  // The child's registration never reaches the parent, since the child ran in its own address
  // space.
  EXPECT_FALSE(g->has_scheme("child"));
}

}  // namespace
