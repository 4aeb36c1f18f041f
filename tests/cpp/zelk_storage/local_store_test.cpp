// The local file-system object store, rooted at a temporary directory.
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "zelk_storage/exec.hpp"
#include "zelk_storage/object_store/local.hpp"

namespace fs = std::filesystem;
using namespace zelk_storage;
using namespace zelk_storage::object_store;

namespace {

// The awaitable is moved into the lambda so it lives as long as the spawned coroutine. `done` is
// captured by reference; that holds because `fut.get()` keeps this frame alive until `set_value`
// runs.
template <class T>
T run(asio::awaitable<T> aw) {
  std::promise<T> done;
  auto fut = done.get_future();
  asio::co_spawn(
      exec::worker_executor(),
      [aw = std::move(aw), &done]() mutable -> asio::awaitable<void> {
        done.set_value(co_await std::move(aw));
      },
      asio::detached);
  return fut.get();
}

// `parse`'s result is dereferenced unchecked, so `P` takes only texts that are known to parse.
Path P(std::string_view s) { return *Path::parse(s); }

TEST(LocalStore, ObjectsMapToFilesBelowTheRoot) {
  char tmpl[] = "/tmp/zelk-store-XXXXXX";
  // `mkdtemp` rewrites the `XXXXXX` in place, so afterwards `tmpl` holds the name of the directory
  // it created.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  auto store = std::make_shared<LocalStore>(root + "/");

  ASSERT_TRUE(run(store->put(P("a/b/c.txt"), Bytes(std::string("hello")))).has_value());
  ASSERT_TRUE(run(store->put(P("a/top"), Bytes(std::string("t")))).has_value());
  EXPECT_EQ(run(store->get(P("a/b/c.txt")))->view(), "hello");
  // Checks that the put leaves no side file behind: `c.txt` is the only entry under `a/b`.
  for (auto& e : fs::directory_iterator(root + "/a/b")) {
    EXPECT_EQ(e.path().filename(), "c.txt");  // no temporary file left behind
  }

  auto head = run(store->head(P("a/b/c.txt")));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->size, 5u);
  EXPECT_EQ(head->location.as_str(), "a/b/c.txt");
  EXPECT_TRUE(head->e_tag.has_value());
  // `a/b` exists only as a directory, so `head` reports NotFound.
  EXPECT_EQ(run(store->head(P("a/b"))).error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(run(store->get(P("nope"))).error().kind(), ErrorKind::NotFound);

  // The listing at `a` splits into the object `a/top` and the common prefix `a/b` for the
  // subdirectory. A missing prefix gives an empty listing, not an error.
  auto level = run(store->list_with_delimiter(P("a")));
  ASSERT_TRUE(level.has_value());
  ASSERT_EQ(level->objects.size(), 1u);
  EXPECT_EQ(level->objects[0].location.as_str(), "a/top");
  ASSERT_EQ(level->common_prefixes.size(), 1u);
  EXPECT_EQ(level->common_prefixes[0].as_str(), "a/b");
  EXPECT_TRUE(run(store->list_with_delimiter(P("missing")))->objects.empty());

  // Listing from the root with an empty token returns both keys in one page, so `next_token` comes
  // back empty.
  auto all = run(store->list_keys(Path(), ""));
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->next_token.empty());
  EXPECT_EQ(std::set<std::string>(all->keys.begin(), all->keys.end()),
            (std::set<std::string>{"a/b/c.txt", "a/top"}));

  ASSERT_TRUE(run(store->copy(P("a/top"), P("z/copied"))).has_value());
  EXPECT_EQ(run(store->get(P("z/copied")))->view(), "t");
  ASSERT_TRUE(run(store->remove(P("z/copied"))).has_value());
  // A second remove of the same key fails with NotFound.
  EXPECT_EQ(run(store->remove(P("z/copied"))).error().kind(), ErrorKind::NotFound);

  // Lenient paths keep odd names inside the root.
  auto odd = Path::from_lenient("/../x%y");
  ASSERT_EQ(store->path_to_filesystem(Path::from_lenient("x%y")).value(), root + "/x%y");
  // `path_to_filesystem` refuses the lenient form of `/../x%y` with InvalidPath instead of mapping
  // it to a file.
  EXPECT_EQ(store->path_to_filesystem(odd).error().kind(), ErrorKind::InvalidPath);
  EXPECT_EQ(run(store->signed_url(Method::Get, P("a/top"), std::chrono::seconds(1))).error().kind(),
            ErrorKind::NotSupported);
  fs::remove_all(root);
}

}  // namespace
