/*
 * Tests that NativeProvider hands each call to the StorageRegistry it was built with. The fixture
 * makes a fresh registry for every test, wraps it in a provider, and builds URLs inside a
 * temporary directory. `count` reads the registry's operation counters kept under the "file" key.
 * Each test drives the provider's awaitables to completion with `run`. It then checks the disk,
 * the returned values, or the registry's counters and cached writability against what a direct
 * registry call produces.
 */
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zelk_io/native_provider.hpp"
#include "zelk_storage/default_signal.hpp"
#include "zelk_storage/registry.hpp"

namespace {

namespace fs = std::filesystem;
using zelk_io::NativeProvider;
using zelk_io::test::run;
using zelk_storage::Bytes;
using zelk_storage::OpKind;
using zelk_storage::registry::StorageRegistry;
using zelk_url::Url;

// gtest builds a new fixture for each test, so every test gets its own TempDir and registry:
// counters start at zero and paths never collide.
class NativeProviderTest : public ::testing::Test {
 protected:
  // A fatal assertion here ends the test before its body runs, so no test body sees a null
  // `storage`.
  void SetUp() override {
    auto created = StorageRegistry::create();
    ASSERT_TRUE(created.has_value()) << created.error();
    storage = std::move(created).value();
    provider = std::make_shared<NativeProvider>(storage);
  }
  // Joins the temporary directory and a relative path, e.g. "<tmp>/a/x.txt". Expectations compare
  // against `to_str` of the same URL rather than a fixed text.
  Url at(const std::string& rel) const { return Url::parse(dir.str() + "/" + rel); }
  // Returns 0 while the snapshot has no "file" entry yet, i.e. before any counted file operation.
  // Otherwise it indexes the per-operation array by the OpKind's numeric value.
  std::uint64_t count(OpKind op) const {
    auto snap = storage->stats().snapshot();
    auto it = snap.find("file");
    return it == snap.end() ? 0 : it->second[static_cast<std::size_t>(op)];
  }

  zelk_io::test::TempDir dir;
  std::shared_ptr<StorageRegistry> storage;
  std::shared_ptr<NativeProvider> provider;
};

// Each slot runs the storage operation of the same name on the provider's
// registry: its effect shows on disk and its count in that registry.
TEST_F(NativeProviderTest, EachOperationReachesItsStorageOperation) {
  // Nothing else creates the directory "a", so this write must create the missing parent before
  // `is_dir` checks it.
  auto w = run(provider->write(at("a/x.txt"), Bytes(std::string("hello"))));
  ASSERT_TRUE(w.has_value()) << w.error();
  // The write answers with the text of the URL it wrote, and exactly one Write is counted.
  EXPECT_EQ(*w, at("a/x.txt").to_str());
  EXPECT_EQ(count(OpKind::Write), 1u);

  auto r = run(provider->read(at("a/x.txt")));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->view(), "hello");

  EXPECT_TRUE(run(provider->exists(at("a/x.txt"))).value());
  EXPECT_FALSE(run(provider->exists(at("a/nope"))).value());
  // Five bytes, from "hello".
  EXPECT_EQ(run(provider->file_size(at("a/x.txt"))).value(), 5u);
  auto st = run(provider->stat(at("a/x.txt")));
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(st->name, "x.txt");
  EXPECT_EQ(st->size, 5u);
  EXPECT_TRUE(run(provider->is_dir(at("a"))).value());

  // The result is checked on disk directly, not through the provider.
  ASSERT_TRUE(run(provider->make_dirs(at("b/c"), false)).has_value());
  EXPECT_TRUE(fs::is_directory(dir.path() / "b" / "c"));
  ASSERT_TRUE(run(provider->copy(at("a/x.txt"), at("b/y.txt"))).has_value());
  ASSERT_TRUE(run(provider->touch(at("b/t"))).has_value());
  // The test does not rely on listing order, so names are sorted before comparing. The listing
  // holds the made directory c, the touched t and the copied y.txt.
  auto listed = run(provider->list_dir(at("b")));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"c", "t", "y.txt"}));

  ASSERT_TRUE(run(provider->delete_(at("b/y.txt"))).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "b" / "y.txt"));
  EXPECT_TRUE(run(provider->is_writable(at("a/x.txt"))).value());

  // These are lower bounds, not exact counts. Exists needs 2 because of the two direct exists
  // calls above.
  struct Expect {
    OpKind op;
    std::uint64_t at_least;
  } expects[] = {
      {OpKind::Read, 1},   {OpKind::Exists, 2},  {OpKind::Stat, 2},   {OpKind::IsDir, 1},
      {OpKind::MakeDirs, 1}, {OpKind::Copy, 1},  {OpKind::Touch, 1},  {OpKind::ListDir, 1},
      {OpKind::Delete, 1}, {OpKind::IsWritable, 1},
  };
  for (const auto& e : expects) {
    // On failure, the operation's numeric value is printed to show which count fell short.
    EXPECT_GE(count(e.op), e.at_least) << static_cast<int>(e.op);
  }
}

// A failed read through the provider yields the same error as the registry's own read. A URL whose
// scheme has no adapter fails with that fact named. signed_url on a local path succeeds with no
// URL rather than failing.
TEST_F(NativeProviderTest, ErrorsPassThroughUnchanged) {
  auto missing = run(provider->read(at("missing")));
  ASSERT_FALSE(missing.has_value());
  auto direct = run(storage->read(at("missing")));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(missing.error(), direct.error());
  EXPECT_TRUE(missing.error().is_not_found());

  auto https = run(provider->write(Url::parse("https://host/x"), Bytes(std::string("x"))));
  ASSERT_FALSE(https.has_value());
  EXPECT_EQ(https.error().to_string(), "no adapter registered for scheme: https");

  auto signed_file = run(provider->signed_url(at("a"), std::chrono::seconds(60)));
  ASSERT_TRUE(signed_file.has_value()) << signed_file.error();
  EXPECT_EQ(*signed_file, std::nullopt);
}

// A second, independent registry gets the same one-byte write directly. Equal snapshots show the
// provider adds no counted operations of its own, and both record their file as writable.
TEST_F(NativeProviderTest, WriteCountsAndRecordsLikeDirectWrite) {
  auto other = StorageRegistry::create().value();
  ASSERT_TRUE(run(provider->write(at("p.txt"), Bytes(std::string("1")))).has_value());
  ASSERT_TRUE(run(other->write(at("q.txt"), Bytes(std::string("1")))).has_value());
  EXPECT_EQ(storage->stats().snapshot(), other->stats().snapshot());
  EXPECT_EQ(storage->cached_writability(at("p.txt")), other->cached_writability(at("q.txt")));
  EXPECT_EQ(storage->cached_writability(at("p.txt")), std::optional<bool>(true));
}

// Before any marker exists, the token passes `is_fresh_token` and costs one Stat. `mark_changed`
// creates index.zelk.json under the root without counting a Write. After that, the token changes
// form.
TEST_F(NativeProviderTest, ChangeTokenAndMarkerUseTheMarkerUnderTheRoot) {
  const Url root = at("scope");
  auto t1 = run(provider->change_token(root));
  ASSERT_TRUE(t1.has_value()) << t1.error();
  EXPECT_TRUE(zelk_storage::default_signal::is_fresh_token(*t1));
  EXPECT_EQ(count(OpKind::Stat), 1u);  // the token reads one stat

  ASSERT_TRUE(run(provider->mark_changed(root)).has_value());
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "scope" / "index.zelk.json"));
  EXPECT_EQ(count(OpKind::Write), 0u);  // a local marker is not a counted write

  auto t2 = run(provider->change_token(root));
  ASSERT_TRUE(t2.has_value()) << t2.error();
  // An rfind starting at position 0 that returns 0 is a prefix test: the token must start with
  // "mtime:".
  EXPECT_EQ(t2->rfind("mtime:", 0), 0u) << *t2;
  // With the marker unchanged, a repeated call yields the same token.
  EXPECT_EQ(run(provider->change_token(root)).value(), *t2);
}

}  // namespace
