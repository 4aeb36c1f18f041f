// Routing, the cloud-client cache, the key functions, the cloud side of the
// operations (on an in-memory store) and the writability cache.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zelk_storage/exec.hpp"
#include "zelk_storage/local_location.hpp"
#include "zelk_storage/registry.hpp"
#include "zelk_storage/support/await_on.hpp"
#include "zelk_storage/support/http_test_server.hpp"

namespace fs = std::filesystem;
using namespace zelk_storage;
using namespace zelk_storage::registry;
using object_store::Error;
using object_store::ErrorKind;
using object_store::Path;
using zelk_url::Url;

namespace {

template <class T>
T run_on(const asio::any_io_executor& executor, asio::awaitable<T> aw) {
  std::promise<T> done;
  auto fut = done.get_future();
  asio::co_spawn(
      executor,
      [aw = std::move(aw), &done]() mutable -> asio::awaitable<void> {
        done.set_value(co_await std::move(aw));
      },
      asio::detached);
  return fut.get();
}

template <class T>
T run(asio::awaitable<T> aw) {
  return run_on(exec::worker_executor(), std::move(aw));
}

// An object store in memory: keys are whole texts, so "d" and "d/x" can
// both exist, as on a real object store.
class MemoryStore final : public object_store::ObjectStore, public object_store::Signer {
 public:
  std::string_view name() const noexcept override { return "Memory"; }

  void add(const std::string& key, std::string content = "x") {
    std::lock_guard g(mu_);
    objects_[key] = Bytes(std::move(content));
  }
  std::set<std::string> keys() const {
    std::lock_guard g(mu_);
    std::set<std::string> out;
    for (auto& [k, v] : objects_) out.insert(k);
    return out;
  }
  std::vector<std::string> removed() const {
    std::lock_guard g(mu_);
    return removed_;
  }
  std::vector<std::string> puts() const {
    std::lock_guard g(mu_);
    return puts_;
  }
  void fail_puts_with(std::optional<Error> e) {
    std::lock_guard g(mu_);
    put_error_ = std::move(e);
  }
  void can_sign(bool yes) { can_sign_ = yes; }

  object_store::Async<Bytes> get(Path location) override {
    std::lock_guard g(mu_);
    auto it = objects_.find(location.as_str());
    if (it == objects_.end()) co_return zelk::unexpected(Error::not_found(location.as_str()));
    co_return it->second;
  }
  object_store::Async<object_store::PutResult> put(Path location, Bytes data) override {
    std::lock_guard g(mu_);
    if (put_error_) co_return zelk::unexpected(*put_error_);
    if (full()) co_return zelk::unexpected(Error::generic("Memory", "store full"));
    objects_[location.as_str()] = std::move(data);
    puts_.push_back(location.as_str());
    co_return object_store::PutResult{};
  }
  object_store::Async<object_store::PutResult> put_if_absent(Path location, Bytes data) override {
    std::lock_guard g(mu_);
    if (objects_.contains(location.as_str())) {
      co_return zelk::unexpected(Error::already_exists(location.as_str()));
    }
    objects_[location.as_str()] = std::move(data);
    puts_.push_back(location.as_str());
    co_return object_store::PutResult{};
  }
  // A key the store holds but its head and listings do not show yet: what
  // an object written by someone else a moment ago looks like.
  void add_unseen(const std::string& key, std::string content) {
    std::lock_guard g(mu_);
    objects_[key] = Bytes(std::move(content));
    unseen_.insert(key);
  }
  void fail_heads_with(std::optional<Error> e) {
    std::lock_guard g(mu_);
    head_error_ = std::move(e);
  }
  object_store::Async<object_store::ObjectMeta> head(Path location) override {
    std::lock_guard g(mu_);
    if (head_error_) co_return zelk::unexpected(*head_error_);
    auto it = objects_.find(location.as_str());
    if (it != objects_.end() && unseen_.contains(it->first)) it = objects_.end();
    if (it == objects_.end()) co_return zelk::unexpected(Error::not_found(location.as_str()));
    co_return meta(it->first, it->second);
  }
  // Pages of `page_size` keys in key order, each continuing after the last
  // key of the one before, as object stores page: objects written meanwhile
  // behind the token show up in later pages.
  void page_size(std::size_t n) { page_size_ = n; }
  object_store::Async<object_store::KeyPage> list_keys(Path prefix, std::string token) override {
    std::lock_guard g(mu_);
    object_store::KeyPage page;
    ++listings_;
    if (scripted_) co_return scripted_(prefix.is_root() ? "" : prefix.as_str() + "/", token);
    // A page that lists nothing yet hands out a token of its own, which
    // continues where the one it was asked with would have.
    if (empty_every_ != 0 && ++calls_ % empty_every_ == 0) {
      page.next_token = token + '\0';
      co_return page;
    }
    const std::string base = prefix.is_root() ? "" : prefix.as_str() + "/";
    const bool again = token.starts_with(kAgain);
    for (auto it = token.empty() || again ? objects_.begin() : objects_.upper_bound(token);
         it != objects_.end(); ++it) {
      if (!it->first.starts_with(base) || unseen_.contains(it->first)) continue;
      if (hide_under_objects_ && under_an_object(it->first)) continue;
      if (page.keys.size() == page_size_) {
        page.next_token = page.keys.back();
        break;
      }
      page.keys.push_back(it->first);
    }
    // What a server or gateway that mishandles listings sends.
    if (!stray_key_.empty()) page.keys.push_back(stray_key_);
    if (repeat_token_ && page.next_token.empty()) page.next_token = token.empty() ? "again" : token;
    // A fresh token on every page that starts the listing over.
    if (endless_ && page.next_token.empty()) page.next_token = std::string(kAgain) + std::to_string(rounds_++);
    co_return page;
  }
  void list_stray_key(std::string key) { stray_key_ = std::move(key); }
  void repeat_token() { repeat_token_ = true; }
  void list_again_and_again() { endless_ = true; }
  void empty_page_every(std::size_t n) { empty_every_ = n; }
  void refuse_remove_of(std::string key) { refused_key_ = std::move(key); }
  // Listings leave out every key under the name of an existing object, as
  // MinIO lists nothing under "d/" while the object "d" exists.
  void hide_keys_under_objects() { hide_under_objects_ = true; }
  // A delete of this key answers success and leaves it in place.
  void keep_after_remove(std::string key) { kept_key_ = std::move(key); }
  // Listings made up page by page from the key prefix and the token asked
  // with, whatever the store holds; every delete of a key answers success.
  using Script = std::function<object_store::KeyPage(const std::string& base, const std::string& token)>;
  void script_listings(Script script) {
    std::lock_guard g(mu_);
    scripted_ = std::move(script);
  }
  std::size_t listings() const {
    std::lock_guard g(mu_);
    return listings_;
  }
  std::size_t remove_calls() const {
    std::lock_guard g(mu_);
    return remove_calls_;
  }

  // Keys as listed, those no Path holds included.
  object_store::Async<Bytes> get_key(std::string key) override {
    std::lock_guard g(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) co_return zelk::unexpected(Error::not_found(key));
    co_return it->second;
  }
  object_store::Async<object_store::PutResult> put_key(std::string key, Bytes data) override {
    std::lock_guard g(mu_);
    objects_[key] = std::move(data);
    puts_.push_back(key);
    co_return object_store::PutResult{};
  }
  object_store::Async<void> remove_key(std::string key) override {
    std::lock_guard g(mu_);
    ++remove_calls_;
    if (scripted_) co_return zelk::Result<void, Error>();
    if (key == refused_key_) co_return zelk::unexpected(Error::permission_denied(key, "refused"));
    if (key == kept_key_) co_return zelk::Result<void, Error>();
    if (objects_.erase(key) == 0) co_return zelk::unexpected(Error::not_found(key));
    removed_.push_back(key);
    co_return zelk::Result<void, Error>();
  }
  object_store::Async<void> copy_key(std::string from, std::string to) override {
    std::lock_guard g(mu_);
    auto it = objects_.find(from);
    if (it == objects_.end()) co_return zelk::unexpected(Error::not_found(from));
    if (full()) co_return zelk::unexpected(Error::generic("Memory", "store full"));
    objects_[to] = it->second;
    co_return zelk::Result<void, Error>();
  }
  object_store::Async<object_store::ListResult> list_with_delimiter(Path prefix) override {
    std::lock_guard g(mu_);
    object_store::ListResult out;
    const std::string base = prefix.is_root() ? "" : prefix.as_str() + "/";
    std::set<std::string> seen;
    for (auto& [k, v] : objects_) {
      if (!k.starts_with(base) || unseen_.contains(k) || !addressable(k)) continue;
      std::string rest = k.substr(base.size());
      auto slash = rest.find('/');
      if (slash == std::string::npos) {
        out.objects.push_back(meta(k, v));
      } else if (seen.insert(rest.substr(0, slash)).second) {
        out.common_prefixes.push_back(*Path::parse(base + rest.substr(0, slash)));
      }
    }
    co_return out;
  }
  object_store::Async<void> remove(Path location) override { return remove_key(location.as_str()); }
  object_store::Async<void> copy(Path from, Path to) override { return copy_key(from.as_str(), to.as_str()); }
  object_store::Async<std::string> signed_url(object_store::Method, Path location,
                                              std::chrono::nanoseconds expires_in) override {
    if (!can_sign_) co_return zelk::unexpected(Error::not_supported("no signing here"));
    co_return "https://signed.example/" + location.as_str() + "?expires=" +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(expires_in).count());
  }

 private:
  // Bounds a copy that would otherwise never end.
  bool full() const { return objects_.size() >= 25000; }

  static constexpr std::string_view kAgain = "\x01again-";

  bool under_an_object(const std::string& k) const {
    for (std::size_t slash = k.find('/'); slash != std::string::npos; slash = k.find('/', slash + 1)) {
      if (objects_.contains(k.substr(0, slash))) return true;
    }
    return false;
  }

  static bool addressable(const std::string& k) {
    auto p = Path::parse(k);
    return p && p->as_str() == k;
  }
  static object_store::ObjectMeta meta(const std::string& k, const Bytes& v) {
    object_store::ObjectMeta m;
    m.location = *Path::parse(k);
    m.size = v.size();
    m.last_modified = object_store::Time(std::chrono::seconds(1700000000));
    m.e_tag = "etag-" + k;
    return m;
  }

  mutable std::mutex mu_;
  std::map<std::string, Bytes> objects_;
  std::vector<std::string> removed_;
  std::vector<std::string> puts_;
  std::optional<Error> put_error_;
  std::optional<Error> head_error_;
  std::set<std::string> unseen_;
  std::string stray_key_;
  std::string refused_key_;
  std::string kept_key_;
  bool hide_under_objects_ = false;
  bool repeat_token_ = false;
  bool endless_ = false;
  std::size_t empty_every_ = 0;
  std::size_t calls_ = 0;
  Script scripted_;
  std::size_t listings_ = 0;
  std::size_t remove_calls_ = 0;
  std::size_t rounds_ = 0;
  std::atomic<bool> can_sign_{true};
  std::atomic<std::size_t> page_size_{std::numeric_limits<std::size_t>::max()};
};

// Buckets on demand, one MemoryStore each, counting builds.
struct FakeCloud {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<MemoryStore>> buckets;
  std::atomic<int> builds{0};
  std::atomic<int> failures_left{0};
  std::set<std::string> public_buckets;
  // While set, a build of the bucket "slow" does not end.
  std::atomic<bool> hold_slow{false};

  std::shared_ptr<MemoryStore> bucket(const std::string& name) {
    std::lock_guard g(mu);
    auto& b = buckets[name];
    if (!b) b = std::make_shared<MemoryStore>();
    return b;
  }

  BucketBuilder builder() {
    return [this](std::string name) -> Async<CloudEntry> {
      ++builds;
      // Give other tasks the chance to arrive while this build is running.
      do {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      } while (name == "slow" && hold_slow);
      if (failures_left.load() > 0) {
        --failures_left;
        co_return zelk::unexpected(StorageError(Error::generic("Memory", "builder refused")));
      }
      auto store = bucket(name);
      CloudEntry e{std::nullopt, store, store};
      if (public_buckets.count(name)) e.public_base_url = "https://" + name + ".public.example";
      co_return e;
    };
  }
  Options options() {
    Options o;
    o.builders = BucketBuilders{builder(), builder(), builder()};
    return o;
  }
};

class Cloud : public ::testing::Test {
 protected:
  void SetUp() override { make_registry(cloud_.options()); }
  void make_registry(Options o) {
    auto made = StorageRegistry::create(std::move(o));
    ASSERT_TRUE(made.has_value());
    reg_ = std::move(made).value();
  }
  std::uint64_t counted(std::string_view scheme, op_stats::OpKind kind) const {
    auto snap = reg_->stats().snapshot();
    auto it = snap.find(std::string(scheme));
    return it == snap.end() ? 0 : it->second[op_stats::op_index(kind)];
  }

  FakeCloud cloud_;
  std::shared_ptr<StorageRegistry> reg_;
};

TEST(RegistryKeys, SplitBucketKeyAndContainerKey) {
  struct Case {
    const char* url;
    const char* bucket;
    const char* key;
    const char* container;
  };
  const Case cases[] = {
      {"s3://data/runs/r1/x.json", "data", "runs/r1/x.json", "s3://data"},
      {"s3://b", "b", "", "s3://b"},
      {"gs://b/k/x", "b", "k/x", "gs://b"},
      {"abfss://c/x", "c", "x", "abfs://c"},
      {"abfs://c/y", "c", "y", "abfs://c"},
      {"/home/u/proj/x.json", nullptr, nullptr, "/home/u/proj"},
      {"//home/u/proj/x.json", nullptr, nullptr, "/home/u/proj"},
      {"/x.json", nullptr, nullptr, "/x.json"},
      {"https://h/a/b?q=1", nullptr, nullptr, "https://h/a"},
  };
  for (const Case& c : cases) {
    Url u = Url::parse(c.url);
    if (c.bucket) {
      auto [b, k] = split_bucket_key(u.path());
      EXPECT_EQ(b, c.bucket) << c.url;
      EXPECT_EQ(k, c.key) << c.url;
    }
    EXPECT_EQ(container_key(u), c.container) << c.url;
  }
  // A relative path is known by the directory it names now.
  const std::string cwd = std::filesystem::current_path().string();
  for (const char* rel : {"x.json", "./x.json", "C:"}) EXPECT_EQ(container_key(Url::parse(rel)), cwd) << rel;
  EXPECT_EQ(container_key(Url::parse("d/x.json")), cwd + "/d");
}

TEST(RegistryKeys, TextsTheStoresWouldReadAsAnotherObjectAreRefused) {
  using zelk_storage::refuse_location_text;
  using namespace std::string_literals;
  for (const std::string text : {"/d/a\0b"s, "rel\0"s, "file:///d/a?x\0"s}) {
    auto refusal = refuse_location_text(text);
    ASSERT_TRUE(refusal) << text;
    EXPECT_EQ(refusal->to_string(), "embedded null byte");
  }
  // A query on a scheme whose stores act on the path alone, whatever case
  // the scheme is written in and whatever the query holds.
  for (const std::string text : {"/d/report?v=2", "file:///d/keep?", "rel?x", "s3://b/data?versionId=3",
                                 "S3://b/p?", "gs://b/raw?x/a.csv", "abfs://c/k?sig=s", "abfss://c/k?x"}) {
    auto refusal = refuse_location_text(text);
    ASSERT_TRUE(refusal) << text;
    EXPECT_TRUE(refusal->is<StorageError::InvalidPath>());
    EXPECT_NE(refusal->to_string().find("\"" + text + "\" carries a query"), std::string::npos)
        << refusal->to_string();
  }
  EXPECT_EQ(refuse_location_text("s3://b/data?versionId=3")->to_string(),
            "s3 location \"s3://b/data?versionId=3\" carries a query (the text after \"?\"), which the store does "
            "not act on: the call would reach s3://b/data instead; name the object without it");
  // Other schemes' URLs carry queries of their own.
  for (const std::string text : {"/d/a", "rel/b", "s3://b/k#f", "https://h/p?q=1", "myproto://b/k?x", "<ALIAS>/k?x"}) {
    EXPECT_FALSE(refuse_location_text(text)) << text;
  }
}

TEST(RegistryKeys, StrictKeysRefuseWhatCannotNameAnObject) {
  struct Case {
    const char* key;
    const char* expected;  // nullptr: accepted, as the same text minus edge slashes
  };
  const Case cases[] = {
      {"a/b.json", nullptr},
      {"/a/b/", nullptr},
      {"", nullptr},
      {"a//b",
       "Encountered object with invalid path: Path \"a//b\" contained empty path segment"},
      {"a/../b",
       "Encountered object with invalid path: Error parsing Path \"a/../b\": Encountered illegal "
       "character sequence \"..\" whilst parsing path segment \"..\""},
      {"a/./b",
       "Encountered object with invalid path: Error parsing Path \"a/./b\": Encountered illegal "
       "character sequence \".\" whilst parsing path segment \".\""},
      {"x\ny",
       "Encountered object with invalid path: Error parsing Path \"x\ny\": Encountered illegal "
       "character sequence \"\\n\" whilst parsing path segment \"x\ny\""},
  };
  for (const Case& c : cases) {
    auto p = object_key(c.key);
    if (!c.expected) {
      ASSERT_TRUE(p.has_value()) << c.key;
      std::string_view k = c.key;
      if (k.starts_with('/')) k.remove_prefix(1);
      if (k.ends_with('/')) k.remove_suffix(1);
      EXPECT_EQ(p->as_str(), k);
      continue;
    }
    ASSERT_FALSE(p.has_value()) << c.key;
    const auto* os = p.error().get_if<StorageError::ObjectStore>();
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(os->error.kind(), ErrorKind::InvalidPath);
    EXPECT_EQ(os->error.to_string(), c.expected);
  }
}

TEST(RegistryKeys, LenientPathsNeverFailAndNeverClimb) {
  EXPECT_EQ(Path::from_lenient("/a//b/").as_str(), "a/b");
  EXPECT_TRUE(Path::from_lenient("/").is_root());
  Path odd = Path::from_lenient("/x/../100%/\x01");
  EXPECT_EQ(odd.as_str(), "x/%2E%2E/100%25/%01");
  EXPECT_EQ(odd.decoded_segments(), (std::vector<std::string>{"x", "..", "100%", "\x01"}));
}

TEST_F(Cloud, OneClientPerBucketBuiltOnceEvenUnderConcurrentFirstUse) {
  std::vector<std::future<bool>> done;
  for (int i = 0; i < 16; ++i) {
    done.push_back(std::async(std::launch::async, [this, i] {
      return run(reg_->resolve(Url::parse("s3://b/k" + std::to_string(i)))).has_value();
    }));
  }
  for (auto& f : done) EXPECT_TRUE(f.get());
  EXPECT_EQ(cloud_.builds.load(), 1);
  auto a = run(reg_->resolve(Url::parse("s3://b/x")));
  auto b = run(reg_->resolve(Url::parse("s3://b/y/z")));
  EXPECT_EQ(a->store, b->store);
  EXPECT_EQ(b->path.as_str(), "y/z");
  EXPECT_TRUE(run(reg_->resolve(Url::parse("s3://b")))->path.is_root());
  EXPECT_EQ(cloud_.builds.load(), 1);

  (void)run(reg_->resolve(Url::parse("abfs://c/x")));
  (void)run(reg_->resolve(Url::parse("abfss://c/x")));
  EXPECT_EQ(cloud_.builds.load(), 3);

  // A bad key fails, but the bucket's client stays cached.
  auto bad = run(reg_->resolve(Url::parse("gs://g/a\x01")));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(cloud_.builds.load(), 4);
  (void)run(reg_->resolve(Url::parse("gs://g/ok")));
  EXPECT_EQ(cloud_.builds.load(), 4);

  (void)run(reg_->resolve(Url::parse("s3://other/x")));
  EXPECT_EQ(run(reg_->clear_cloud_cache_for_scheme(zelk_url::Scheme::S3)), 2u);
  EXPECT_EQ(run(reg_->clear_cloud_cache_for_scheme(zelk_url::Scheme::S3)), 0u);
  EXPECT_EQ(run(reg_->clear_cloud_cache_for_scheme(zelk_url::Scheme::File)), 0u);
  (void)run(reg_->resolve(Url::parse("gs://g/ok")));
  EXPECT_EQ(cloud_.builds.load(), 5 - 0);  // gs stayed cached
  (void)run(reg_->resolve(Url::parse("s3://b/x")));
  EXPECT_EQ(cloud_.builds.load(), 6);
}

TEST_F(Cloud, AFailedBuildIsNotCached) {
  cloud_.failures_left = 1;
  auto first = run(reg_->resolve(Url::parse("s3://b/x")));
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().to_string().find("builder refused"), std::string::npos);
  EXPECT_TRUE(run(reg_->resolve(Url::parse("s3://b/x"))).has_value());
  EXPECT_EQ(cloud_.builds.load(), 2);
  // Schemes without a store never reach the cache.
  EXPECT_EQ(run(reg_->resolve(Url::parse("https://h/x"))).error().to_string(),
            "no adapter registered for scheme: https");
  EXPECT_EQ(cloud_.builds.load(), 2);
}

// A build that takes long holds up only the tasks that want its bucket:
// cached stores of every scheme and builds of other buckets go on.
TEST_F(Cloud, ABuildInProgressHoldsUpNoOtherBucket) {
  ASSERT_TRUE(run(reg_->resolve(Url::parse("gs://g/x"))).has_value());
  ASSERT_TRUE(run(reg_->resolve(Url::parse("abfs://c/x"))).has_value());
  cloud_.hold_slow = true;
  std::vector<std::future<bool>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::async(std::launch::async, [this] {
      return run(reg_->resolve(Url::parse("s3://slow/x"))).has_value();
    }));
  }
  while (cloud_.builds.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (const char* url : {"gs://g/y", "abfs://c/y", "s3://other/x", "gs://new/x"}) {
    SCOPED_TRACE(url);
    auto other = std::async(std::launch::async, [this, url] { return run(reg_->resolve(Url::parse(url))).has_value(); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "waited for another build";
    EXPECT_TRUE(other.get());
  }
  EXPECT_EQ(slow[0].wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  cloud_.hold_slow = false;
  for (auto& f : slow) EXPECT_TRUE(f.get());
  // One build of the slow bucket served all four.
  EXPECT_EQ(cloud_.builds.load(), 5);
  (void)run(reg_->resolve(Url::parse("s3://slow/y")));
  EXPECT_EQ(cloud_.builds.load(), 5);
}

// The task that asks for a bucket first starts its build; its executor may
// then stand still (a blocking call's own driver while its thread runs a
// signal handler). The build runs on the runtime's workers, so the other
// tasks that wait for it get the client all the same, and the starter gets
// it once its executor runs again.
TEST_F(Cloud, ABuildAnswersItsWaitersWhileTheExecutorOfTheTaskThatStartedItStandsStill) {
  (void)exec::current();  // the runtime's workers, where shared work runs
  cloud_.hold_slow = true;
  asio::io_context& still = zelk_storage::testing::process_context();
  auto starter = zelk_storage::testing::start_on(still.get_executor(), reg_->resolve(Url::parse("s3://slow/x")));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (cloud_.builds.load() < 1 && std::chrono::steady_clock::now() < deadline) {
    still.run_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(cloud_.builds.load(), 1);
  auto other = std::async(std::launch::async, [this] { return run(reg_->resolve(Url::parse("s3://slow/y"))).has_value(); });
  cloud_.hold_slow = false;
  ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "waited for the starter's executor";
  EXPECT_TRUE(other.get());
  EXPECT_EQ(starter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  while (starter.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline + std::chrono::seconds(20)) {
    still.run_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(starter.get().has_value());
  EXPECT_EQ(cloud_.builds.load(), 1);
}

// A build that was running when its scheme's entries were cleared answers
// the tasks that asked for it, but its store is not cached: it was made
// from the settings before the clear.
TEST_F(Cloud, ABuildOverlappingAClearIsNotCached) {
  cloud_.hold_slow = true;
  auto slow = std::async(std::launch::async, [this] { return run(reg_->resolve(Url::parse("s3://slow/x"))).has_value(); });
  while (cloud_.builds.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(run(reg_->clear_cloud_cache_for_scheme(zelk_url::Scheme::S3)), 0u);
  cloud_.hold_slow = false;
  EXPECT_TRUE(slow.get());
  (void)run(reg_->resolve(Url::parse("s3://slow/x")));
  EXPECT_EQ(cloud_.builds.load(), 2);
  (void)run(reg_->resolve(Url::parse("s3://slow/x")));
  EXPECT_EQ(cloud_.builds.load(), 2);
}

// A registry made before a fork is used in the child (an I/O object the
// child inherited): a client build the parent had under way never ends
// there, and its caches' locks may have been held by the parent's threads.
// The child starts caches of its own and never waits on the parent's build.
std::atomic<std::uint32_t> g_child_pid{0};
std::uint32_t child_pid() { return g_child_pid.load(); }

TEST_F(Cloud, ABuildUnderWayInTheParentOfAForkIsNotAwaitedByTheChild) {
  const Url cached = Url::parse("s3://b/x");
  ASSERT_TRUE(run(reg_->resolve(cached)).has_value());
  reg_->note_writability(cached, true);
  cloud_.hold_slow = true;
  auto parents = std::async(std::launch::async, [this] { return run(reg_->resolve(Url::parse("s3://slow/x"))).has_value(); });
  while (cloud_.builds.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The "child" runs on the pools at hand rather than build pools of its own
  // (which would outlive the test).
  const auto executor = exec::worker_executor();
  g_child_pid = ::getpid() + 1;
  exec::testing::set_pid_source(&child_pid);
  struct Restore {
    ~Restore() { exec::testing::set_pid_source(nullptr); }
  } restore;
  EXPECT_EQ(reg_->cached_writability(cached), std::nullopt);
  EXPECT_TRUE(reg_->stats().snapshot().empty());
  auto childs = std::async(std::launch::async, [this, &executor] {
    return run_on(executor, reg_->resolve(Url::parse("s3://slow/x"))).has_value();
  });
  // Its own build of the bucket, not a wait on the parent's.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (cloud_.builds.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(cloud_.builds.load(), 3);
  EXPECT_TRUE(run_on(executor, reg_->resolve(cached)).has_value());
  EXPECT_EQ(cloud_.builds.load(), 4);
  cloud_.hold_slow = false;
  EXPECT_TRUE(parents.get());
  EXPECT_TRUE(childs.get());
}

TEST_F(Cloud, DeleteRemovesTheObjectAndEverythingBelowItLast) {
  auto b = cloud_.bucket("b");
  for (const char* k : {"d", "d/x", "d/y/z", "dx"}) b->add(k);
  ASSERT_TRUE(run(reg_->delete_(Url::parse("s3://b/d"))).has_value());
  EXPECT_EQ(b->keys(), std::set<std::string>{"dx"});
  EXPECT_EQ(b->removed().back(), "d");

  auto missing = run(reg_->delete_(Url::parse("s3://b/d")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().get_if<StorageError::ObjectStore>()->error.to_string(),
            "Object at location d not found: no object or prefix matched");
  EXPECT_EQ(b->keys(), std::set<std::string>{"dx"});

  ASSERT_TRUE(run(reg_->delete_(Url::parse("s3://b"))).has_value());
  EXPECT_TRUE(b->keys().empty());
}

TEST_F(Cloud, DeleteListsAgainUntilAServerThatHidesKeysShowsNoneLeft) {
  auto b = cloud_.bucket("b");
  b->hide_keys_under_objects();
  for (const char* k : {"d", "d/x", "d/y", "d/y/z", "dx"}) b->add(k);
  ASSERT_TRUE(run(reg_->delete_(Url::parse("s3://b/d"))).has_value());
  EXPECT_EQ(b->keys(), std::set<std::string>{"dx"});

  // A key still listed after its delete answered success fails the call
  // (naming it) instead of being deleted again and again.
  b->add("p/k");
  b->keep_after_remove("p/k");
  auto r = run(reg_->delete_(Url::parse("s3://b/p")));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("still listed after it was deleted"), std::string::npos) << r.error();
  EXPECT_NE(r.error().to_string().find("p/k"), std::string::npos) << r.error();
}

// Servers whose listings name again keys already deleted, in any pass of
// the delete (before or after the object at its name is gone): the call
// fails naming the key at the first such listing, having deleted each key
// once, instead of deleting the same keys for ever.
TEST_F(Cloud, ADeleteFailsAtAKeyAnyOfItsPassesListsAgain) {
  struct Case {
    const char* url;
    bool object;  // an object at the URL's own key
    std::vector<std::vector<std::string>> listings;  // in turn, then again
    std::size_t removals;                            // of listed keys
  };
  const Case cases[] = {
      {"s3://b/p", false, {{"a"}, {"b"}}, 2},
      {"s3://b", false, {{"a"}, {"b"}}, 2},
      {"s3://b/p", false, {{"a", "b"}, {"c"}, {"b"}}, 3},
      // One page naming a key twice.
      {"s3://b/p", false, {{"a", "a"}}, 0},
      // Listed again only once the object is gone.
      {"s3://b/p", true, {{"a"}, {}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto b = cloud_.bucket(c.object ? "obj" : "b");
    std::string url = c.url;
    if (c.object) {
      url.replace(0, std::string("s3://b").size(), "s3://obj");
      b->add("p");
    }
    std::atomic<std::size_t> turn{0};
    b->script_listings([&](const std::string& base, const std::string&) {
      object_store::KeyPage page;
      // After a while it lists nothing, so that a delete that never fails still ends.
      if (turn >= 40) return page;
      for (const auto& k : c.listings[turn++ % c.listings.size()]) page.keys.push_back(base + k);
      return page;
    });
    const std::size_t removed_before = b->remove_calls();
    auto r = run(reg_->delete_(Url::parse(url)));
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().to_string();
    EXPECT_NE(text.find("still listed after it was deleted"), std::string::npos) << text;
    const std::string again = (std::string_view(url).find("/p") != std::string_view::npos ? "p/" : "") +
                              c.listings[(turn - 1) % c.listings.size()].back();
    EXPECT_NE(text.find(zelk_storage::quote_text(again)), std::string::npos) << text;
    EXPECT_EQ(b->remove_calls() - removed_before, c.removals + (c.object ? 1 : 0)) << text;
    b->script_listings(nullptr);
  }
}

// The passes of one delete are one listing for the page rules: pages that
// bring nothing new count across passes, so a server that names one new key
// per pass amid empty pages ends the call within the bound.
TEST_F(Cloud, TheDeletesPassesTogetherStayWithinThePageBound) {
  auto b = cloud_.bucket("b");
  // Each pass: 600 empty pages, one key never named before, 600 more. The
  // store gives up after 30 passes, so a delete that never fails still ends.
  constexpr int kHalf = 600;
  std::atomic<int> walks{0};
  b->script_listings([&](const std::string& base, const std::string& token) {
    object_store::KeyPage page;
    const int n = token.empty() ? 0 : std::stoi(token);
    const int walk = token.empty() ? ++walks : walks.load();
    if (n == kHalf && walk <= 30) page.keys.push_back(base + "k" + std::to_string(walk));
    if (n < 2 * kHalf) page.next_token = std::to_string(n + 1);
    return page;
  });
  auto r = run(reg_->delete_(Url::parse("s3://b/p")));
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().to_string();
  EXPECT_NE(text.find("pages in a row without naming anything new"), std::string::npos) << text;
  EXPECT_NE(text.find("what is left there is not known"), std::string::npos) << text;
  // The end of the first pass and the start of the second.
  EXPECT_LT(b->listings(), 3u * kHalf) << text;
  b->script_listings(nullptr);
}

TEST_F(Cloud, CopyKeepsEachObjectsPlaceBelowTheSource) {
  struct Case {
    std::vector<std::string> existing;
    const char* from;
    const char* to;
    std::set<std::string> created;
  };
  const std::vector<Case> cases = {
      {{"data", "data/x/y.json"}, "s3://b/data", "s3://b/backup", {"backup", "backup/x/y.json"}},
      {{"a.json"}, "s3://b/a.json", "s3://b/c.json", {"c.json"}},
      {{"dir/x", "dir/sub/y"}, "s3://b/dir", "s3://b/out/", {"out/x", "out/sub/y"}},
      {{"k", "k/a", "kz"}, "s3://b/k", "s3://b/n", {"n", "n/a"}},
      // Into its own subtree: every object there before the copy is copied
      // once, and nothing the copy writes is copied again.
      {{"a", "a/x"}, "s3://b/a", "s3://b/a/z", {"a/z", "a/z/x"}},
      {{"a/x", "a/y/w"}, "s3://b", "s3://b/a/y", {"a/y/a/x", "a/y/a/y/w"}},
  };
  for (const Case& c : cases) {
    auto b = cloud_.bucket("b");
    b->page_size(1);
    for (auto& k : b->keys()) (void)run(b->remove(*Path::parse(k)));
    for (auto& k : c.existing) b->add(k);
    ASSERT_TRUE(run(reg_->copy(Url::parse(c.from), Url::parse(c.to))).has_value()) << c.from;
    std::set<std::string> expected(c.existing.begin(), c.existing.end());
    expected.insert(c.created.begin(), c.created.end());
    EXPECT_EQ(b->keys(), expected) << c.from;
  }
  auto missing = run(reg_->copy(Url::parse("s3://b/missing"), Url::parse("s3://b/x")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());

  // Into another bucket the objects really arrive there.
  cloud_.bucket("b")->add("p/q", "payload");
  ASSERT_TRUE(run(reg_->copy(Url::parse("s3://b/p"), Url::parse("s3://other/r"))).has_value());
  EXPECT_EQ(cloud_.bucket("other")->keys(), std::set<std::string>{"r/q"});
  EXPECT_EQ(counted("s3", op_stats::OpKind::Copy), 8u);
}

// Keys that no Path can hold: a folder marker, an empty segment, a "."
// segment, a control character.
const std::vector<std::string> kOddKeys = {"d/a", "d/sub/", "d//x", "d/./y", "d/\x01" "c"};

TEST_F(Cloud, PrefixOperationsReachEveryListedKey) {
  auto b = cloud_.bucket("b");
  b->page_size(2);
  for (const auto& k : kOddKeys) b->add(k, k);
  b->add("dx");
  b->add("m/sub/");
  // A prefix holding only a marker is there, though listing it shows nothing.
  EXPECT_TRUE(*run(reg_->exists(Url::parse("s3://b/m"))));
  EXPECT_TRUE(run(reg_->stat(Url::parse("s3://b/m")))->is_dir);

  ASSERT_TRUE(run(reg_->copy(Url::parse("s3://b/d"), Url::parse("s3://b/e"))).has_value());
  for (const auto& k : kOddKeys) {
    EXPECT_EQ(run(b->get_key("e" + k.substr(1)))->view(), k) << k;
  }
  ASSERT_TRUE(run(reg_->delete_(Url::parse("s3://b/d"))).has_value());
  EXPECT_FALSE(*run(reg_->exists(Url::parse("s3://b/d"))));
  ASSERT_TRUE(run(reg_->delete_(Url::parse("s3://b/m"))).has_value());
  EXPECT_FALSE(*run(reg_->exists(Url::parse("s3://b/m"))));
  std::set<std::string> left = {"dx"};
  for (const auto& k : kOddKeys) left.insert("e" + k.substr(1));
  EXPECT_EQ(b->keys(), left);

  // Across buckets too, each key to its own place.
  ASSERT_TRUE(run(reg_->copy(Url::parse("s3://b/e"), Url::parse("s3://other/f"))).has_value());
  std::set<std::string> arrived;
  for (const auto& k : kOddKeys) arrived.insert("f" + k.substr(1));
  EXPECT_EQ(cloud_.bucket("other")->keys(), arrived);
}

TEST_F(Cloud, AKeyThatCannotBeDeletedFailsTheDeleteByName) {
  auto b = cloud_.bucket("b");
  for (const auto& k : kOddKeys) b->add(k);
  b->refuse_remove_of("d//x");
  auto r = run(reg_->delete_(Url::parse("s3://b/d")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_permission_denied()) << r.error();
  EXPECT_NE(r.error().to_string().find("d//x"), std::string::npos) << r.error();
  EXPECT_TRUE(b->keys().contains("d//x"));
}

TEST_F(Cloud, ABrokenListingFailsThePrefixOperations) {
  struct Case {
    const char* bucket;
    void (*forge)(MemoryStore&);
    const char* text;
  };
  const Case cases[] = {
      {"stray", [](MemoryStore& m) { m.list_stray_key("elsewhere/k"); }, "does not lie under it"},
      {"looping", [](MemoryStore& m) { m.repeat_token(); }, "continuation token"},
      {"endless", [](MemoryStore& m) { m.list_again_and_again(); }, "without naming anything new"},
      {"endless-empty",
       [](MemoryStore& m) {
         m.list_again_and_again();
         m.empty_page_every(2);
       },
       "without naming anything new"},
  };
  for (const Case& c : cases) {
    const std::string at = std::string("s3://") + c.bucket;
    auto b = cloud_.bucket(c.bucket);
    b->add("d/a");
    b->add("elsewhere/k");
    c.forge(*b);
    auto copied = run(reg_->copy(Url::parse(at + "/d"), Url::parse(at + "/e")));
    ASSERT_FALSE(copied.has_value()) << c.bucket;
    EXPECT_NE(copied.error().to_string().find(c.text), std::string::npos) << copied.error();
    auto deleted = run(reg_->delete_(Url::parse(at + "/d")));
    ASSERT_FALSE(deleted.has_value()) << c.bucket;
    EXPECT_NE(deleted.error().to_string().find(c.text), std::string::npos) << deleted.error();
    auto statted = run(reg_->stat(Url::parse(at + "/q")));
    ASSERT_FALSE(statted.has_value()) << c.bucket;
    if (std::string_view(c.bucket) != "stray") {
      EXPECT_NE(statted.error().to_string().find(c.text), std::string::npos) << statted.error();
    }
    // The listing's failure is no answer: nothing is there.
    EXPECT_FALSE(run(reg_->exists(Url::parse(at + "/q"))).value_or(true)) << c.bucket;
    // The key outside the prefix was never touched, and nothing was copied.
    EXPECT_TRUE(b->keys().contains("elsewhere/k")) << c.bucket;
    EXPECT_FALSE(b->keys().contains("e/a")) << c.bucket;
  }
}

TEST_F(Cloud, AListingOfManyPagesOfOneKeyWithEmptyPagesIsWalkedToItsEnd) {
  auto b = cloud_.bucket("many");
  constexpr int kKeys = 10000;
  for (int i = 0; i < kKeys; ++i) b->add(fmt::format("d/{:05}", i));
  b->page_size(1);
  b->empty_page_every(7);
  ASSERT_TRUE(run(reg_->stat(Url::parse("s3://many/d"))).has_value());
  ASSERT_TRUE(run(reg_->copy(Url::parse("s3://many/d"), Url::parse("s3://many/e"))).has_value());
  EXPECT_TRUE(b->keys().contains(fmt::format("e/{:05}", kKeys - 1)));
  ASSERT_TRUE(run(reg_->delete_(Url::parse("s3://many/d"))).has_value());
  EXPECT_EQ(b->keys().size(), std::size_t{kKeys});
}

TEST_F(Cloud, StatExistsListAndIsDirTreatPrefixesAsDirectories) {
  auto b = cloud_.bucket("b");
  for (const char* k : {"d", "d/x", "d/y/z", "p/only/child"}) b->add(k, "12345");
  auto obj = run(reg_->stat(Url::parse("s3://b/d/x")));
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(obj->name, "x");
  EXPECT_EQ(obj->size, 5u);
  EXPECT_EQ(obj->etag, "etag-d/x");
  EXPECT_FALSE(obj->is_dir);
  auto prefix = run(reg_->stat(Url::parse("s3://b/p")));
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(*prefix, (adapter::DirEntry{"p", "s3://b/p", true, 0, std::nullopt, std::nullopt}));
  auto none = run(reg_->stat(Url::parse("s3://b/none")));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is_not_found());
  EXPECT_TRUE(none.error().to_string().ends_with("no object or non-empty prefix at this location"));

  EXPECT_TRUE(*run(reg_->exists(Url::parse("s3://b/p"))));
  EXPECT_FALSE(*run(reg_->exists(Url::parse("s3://b/none"))));
  EXPECT_TRUE(*run(reg_->is_dir(Url::parse("s3://b/d"))));
  EXPECT_FALSE(*run(reg_->is_dir(Url::parse("s3://b/d/x"))));

  auto listed = run(reg_->list_dir(Url::parse("s3://b/d")));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].path, "s3://b/d/x");
  EXPECT_EQ((*listed)[0].size, 5u);
  EXPECT_EQ((*listed)[1], (adapter::DirEntry{"y", "s3://b/d/y", true, 0, std::nullopt, std::nullopt}));
  EXPECT_TRUE(run(reg_->list_dir(Url::parse("s3://b/d/x")))->empty());
  EXPECT_EQ(*run(reg_->file_size(Url::parse("s3://b/d"))), 5u);
}

TEST_F(Cloud, TouchWritesAnEmptyObjectOnlyWhenNothingIsThere) {
  auto b = cloud_.bucket("b");
  b->add("there", "keep");
  ASSERT_TRUE(run(reg_->touch(Url::parse("s3://b/there"))).has_value());
  ASSERT_TRUE(run(reg_->touch(Url::parse("s3://b/new"))).has_value());
  EXPECT_EQ(b->puts(), std::vector<std::string>{"new"});
  EXPECT_EQ(counted("s3", op_stats::OpKind::Touch), 2u);
  EXPECT_EQ(counted("s3", op_stats::OpKind::Exists), 2u);
  EXPECT_EQ(counted("s3", op_stats::OpKind::Write), 1u);
  EXPECT_EQ(run(b->get(*Path::parse("there")))->view(), "keep");

  // Created by someone else after the existence test: kept, not emptied.
  b->add_unseen("racing", "theirs");
  ASSERT_TRUE(run(reg_->touch(Url::parse("s3://b/racing"))).has_value());
  EXPECT_EQ(run(b->get(*Path::parse("racing")))->view(), "theirs");
}

TEST_F(Cloud, OnlyANotFoundHeadMeansNoObject) {
  auto b = cloud_.bucket("b");
  b->add("k", "v");
  b->add("k/child", "v");
  b->fail_heads_with(Error::permission_denied("k", "denied"));
  for (auto op : {+[](std::shared_ptr<StorageRegistry> r) { return run(r->delete_(Url::parse("s3://b/k"))); },
                  +[](std::shared_ptr<StorageRegistry> r) {
                    return run(r->copy(Url::parse("s3://b/k"), Url::parse("s3://b/n")));
                  }}) {
    auto r = op(reg_);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_permission_denied()) << r.error();
  }
  // Nothing was removed or copied on the strength of a failed head.
  EXPECT_EQ(b->keys(), (std::set<std::string>{"k", "k/child"}));
  EXPECT_TRUE(run(reg_->stat(Url::parse("s3://b/k"))).error().is_permission_denied());
  EXPECT_TRUE(run(reg_->exists(Url::parse("s3://b/k"))).error().is_permission_denied());
}

TEST_F(Cloud, WritabilityProbeWritesBelowTheUrlAndRemovesIt) {
  auto b = cloud_.bucket("b");
  EXPECT_TRUE(run(reg_->is_writable(Url::parse("s3://b/dir"))));
  EXPECT_EQ(b->puts(), std::vector<std::string>{"dir/.zelk-write-test"});
  EXPECT_TRUE(b->keys().empty());
  EXPECT_EQ(counted("s3", op_stats::OpKind::IsWritable), 1u);
  EXPECT_EQ(counted("s3", op_stats::OpKind::Write), 1u);
  EXPECT_EQ(counted("s3", op_stats::OpKind::Delete), 1u);

  cloud_.public_buckets.insert("pub");
  EXPECT_FALSE(run(reg_->is_writable(Url::parse("s3://pub/x"))));
  EXPECT_TRUE(cloud_.bucket("pub")->puts().empty());

  // A query stays below the path: the probe is neither the object the URL
  // names nor anything its removal could take with it.
  auto q = cloud_.bucket("q");
  ASSERT_TRUE(run(reg_->write(Url::parse("s3://q/data"), Bytes(std::string("user")))).has_value());
  ASSERT_TRUE(run(reg_->write(Url::parse("s3://q/data/x"), Bytes(std::string("below")))).has_value());
  make_registry(cloud_.options());  // no record of those writes: the question probes
  EXPECT_TRUE(run(reg_->is_writable(Url::parse("s3://q/data?versionId=3"))));
  EXPECT_EQ(q->puts(), (std::vector<std::string>{"data", "data/x", "data/.zelk-write-test"}));
  EXPECT_EQ(q->keys(), (std::set<std::string>{"data", "data/x"}));
  EXPECT_EQ(run(reg_->read(Url::parse("s3://q/data")))->view(), "user");
}

TEST_F(Cloud, WritesRecordTheContainersWritability) {
  auto b = cloud_.bucket("b");
  ASSERT_TRUE(run(reg_->write(Url::parse("s3://b/x"), Bytes(std::string("1")))).has_value());
  EXPECT_EQ(reg_->cached_writability(Url::parse("s3://b/y")), true);
  EXPECT_TRUE(run(reg_->is_writable(Url::parse("s3://b/other"))));
  EXPECT_EQ(b->puts().size(), 1u);  // answered from the record, no probe

  b->fail_puts_with(Error::generic("Memory", "disk on fire"));
  EXPECT_FALSE(run(reg_->write(Url::parse("s3://b/x"), Bytes())).has_value());
  EXPECT_EQ(reg_->cached_writability(Url::parse("s3://b/y")), true);
  for (auto e : {Error::permission_denied("x"), Error::unauthenticated("x")}) {
    reg_->note_writability(Url::parse("s3://b/x"), true);
    b->fail_puts_with(e);
    EXPECT_FALSE(run(reg_->write_infra(Url::parse("s3://b/x"), Bytes())).has_value());
    EXPECT_EQ(reg_->cached_writability(Url::parse("s3://b/y")), false);
  }
}

TEST_F(Cloud, SignedUrls) {
  auto b = cloud_.bucket("b");
  auto signed_ = run(reg_->signed_url(Url::parse("s3://b/a b.json"), std::chrono::seconds(60)));
  ASSERT_TRUE(signed_.has_value());
  EXPECT_EQ(*signed_, "https://signed.example/a b.json?expires=60");
  b->can_sign(false);
  EXPECT_EQ(*run(reg_->signed_url(Url::parse("s3://b/a"), std::chrono::seconds(60))), std::nullopt);
  cloud_.public_buckets.insert("pub");
  EXPECT_EQ(*run(reg_->signed_url(Url::parse("s3://pub/dir/a b+c~d\xc3\xa9.json"),
                                  std::chrono::seconds(1))),
            "https://pub.public.example/dir/a%20b%2Bc~d%C3%A9.json");
  auto bad = run(reg_->signed_url(Url::parse("gs://b/x\ty"), std::chrono::seconds(1)));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().get_if<StorageError::ObjectStore>()->error.kind(), ErrorKind::InvalidPath);
  cloud_.failures_left = 1;
  EXPECT_FALSE(run(reg_->signed_url(Url::parse("s3://nobuild/x"), std::chrono::seconds(1))).has_value());
  // A bucket root would be a listing URL: refused, public bucket or not.
  b->can_sign(true);
  for (const char* root : {"s3://b", "s3://b/", "s3://pub"}) {
    auto r = run(reg_->signed_url(Url::parse(root), std::chrono::seconds(60)));
    ASSERT_FALSE(r.has_value()) << root;
    EXPECT_EQ(r.error().get_if<StorageError::ObjectStore>()->error.kind(), ErrorKind::InvalidPath);
  }
  EXPECT_EQ(counted("s3", op_stats::OpKind::SignedUrl), 7u);
}

TEST(HttpUrls, AreReadWithTheirQueryAndRefusedForEverythingElse) {
  zelk_storage::testing::HttpTestServer server;
  server.on("/obj", zelk_storage::testing::TestReply::ok("payload"));
  server.on("/gone", zelk_storage::testing::TestReply::with_status(404, "Not Found"));
  auto reg = *StorageRegistry::create();
  auto got = run(reg->read(Url::parse(server.url("/obj?v=1"))));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->view(), "payload");
  EXPECT_EQ(server.received().back().target, "/obj?v=1");
  const Url gone = Url::parse(server.url("/gone"));
  auto missing = run(reg->read(gone));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "HTTP error: HTTP 404 Not Found for " + gone.to_str());
  EXPECT_FALSE(missing.error().is_not_found());
  EXPECT_EQ(reg->stats().snapshot()["http"][op_stats::op_index(op_stats::OpKind::Read)], 2u);
  // Only reads reach the server.
  (void)run(reg->stat(gone));
  (void)run(reg->write(gone, Bytes()));
  EXPECT_EQ(server.request_count(), 2u);
}

// The cache's clock is injected: the boundary is exact.
TEST(Writability, RecordsAnswerForLessThanThreeHundredSeconds) {
  char tmpl[] = "/tmp/zelk-wr-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  Options o;
  o.clock = [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load())); };
  auto reg = *StorageRegistry::create(std::move(o));
  const Url f = Url::parse(root + "/f.txt");
  auto writes = [&] { return reg->stats().snapshot()["file"][op_stats::op_index(op_stats::OpKind::Write)]; };

  EXPECT_TRUE(run(reg->is_writable(f)));
  EXPECT_EQ(writes(), 1u);
  *now = 299;
  EXPECT_TRUE(run(reg->is_writable(f)));
  EXPECT_EQ(reg->cached_writability(f), true);
  EXPECT_EQ(writes(), 1u);
  *now = 300;
  EXPECT_EQ(reg->cached_writability(f), std::nullopt);
  EXPECT_TRUE(run(reg->is_writable(f)));
  EXPECT_EQ(writes(), 2u);
  EXPECT_FALSE(fs::exists(root + "/.zelk-write-test"));
  fs::remove_all(root);
}

TEST(Writability, LocalProbeGoesToTheNearestExistingDirectory) {
  char tmpl[] = "/tmp/zelk-wp-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  fs::create_directories(root + "/data/dir");
  std::ofstream(root + "/data/f.txt") << "x";
  struct Case {
    std::string url;
    std::string probed_container;  // where the probe's write was recorded
  };
  const Case cases[] = {
      {root + "/data/new/sub/file.txt", root + "/data"},
      {root + "/data/f.txt", root + "/data"},
      {root + "/data/dir", root + "/data/dir"},
  };
  for (const Case& c : cases) {
    auto reg = *StorageRegistry::create();
    EXPECT_TRUE(run(reg->is_writable(Url::parse(c.url)))) << c.url;
    EXPECT_EQ(reg->cached_writability(Url::parse(c.probed_container + "/x")), true) << c.url;
    EXPECT_FALSE(fs::exists(c.probed_container + "/.zelk-write-test"));
    EXPECT_FALSE(fs::exists(root + "/data/new"));
  }
  auto reg = *StorageRegistry::create();
  auto cwd = fs::current_path();
  fs::current_path(root);
  // No directory at or above a relative path as written: not writable, and that
  // answer is not kept, since it says nothing of the directory its container key
  // names (for "x", the directory of the call, which is writable).
  for (const char* missing : {"nothing/here.txt", "x"}) {
    EXPECT_FALSE(run(reg->is_writable(Url::parse(missing)))) << missing;
    EXPECT_EQ(reg->cached_writability(Url::parse(missing)), std::nullopt) << missing;
  }
  EXPECT_TRUE(run(reg->is_writable(Url::parse(root + "/y"))));
  fs::current_path(cwd);
  EXPECT_FALSE(run(reg->is_writable(Url::parse("https://h/x"))));
  fs::remove_all(root);
}

}  // namespace
