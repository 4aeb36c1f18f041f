// Local file operations of the storage registry on temporary trees.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "support/stop_points.hpp"
#include "zelk_log/log.hpp"
#include "zelk_log/memory_sink.hpp"
#include "zelk_storage/exec.hpp"
#include "zelk_storage/object_store/local.hpp"
#include "zelk_storage/registry.hpp"
#include "zelk_storage/scopes.hpp"

namespace fs = std::filesystem;
using zelk_storage::Bytes;
using zelk_storage::IoErrorKind;
using zelk_storage::StorageError;
using zelk_storage::op_stats::OpKind;
using zelk_storage::registry::StorageRegistry;
using zelk_url::Url;

namespace {

// Runs a storage coroutine on the worker pool and waits for it.
template <class T>
T run(asio::awaitable<T> aw) {
  std::promise<T> done;
  auto fut = done.get_future();
  asio::co_spawn(
      zelk_storage::exec::worker_executor(),
      [aw = std::move(aw), &done]() mutable -> asio::awaitable<void> {
        done.set_value(co_await std::move(aw));
      },
      asio::detached);
  return fut.get();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

Bytes bytes(std::string s) { return Bytes(std::move(s)); }

class LocalOps : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelk-local-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    auto made = StorageRegistry::create();
    ASSERT_TRUE(made.has_value()) << made.error();
    reg_ = std::move(made).value();
  }
  void TearDown() override {
    zelk_storage::object_store::testing::set_walk_hook(nullptr);
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto& e : fs::directory_iterator(root_, ec)) {
      if (e.is_directory(ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
  }
  Url url(std::string_view rel) const { return Url::parse((root_ / rel).string()); }
  std::uint64_t counted(std::string_view scheme, OpKind kind) const {
    auto snap = reg_->stats().snapshot();
    auto it = snap.find(std::string(scheme));
    return it == snap.end() ? 0 : it->second[zelk_storage::op_stats::op_index(kind)];
  }

  fs::path root_;
  std::shared_ptr<StorageRegistry> reg_;
};

// Changes the working directory for one test.
class Chdir {
 public:
  explicit Chdir(const fs::path& to) : prev_(fs::current_path()) { fs::current_path(to); }
  ~Chdir() { fs::current_path(prev_); }

 private:
  fs::path prev_;
};

TEST_F(LocalOps, WriteReadRoundTripCreatesParentsAndReplacesWholeContent) {
  auto written = run(reg_->write(url("a/b/c.txt"), bytes("hello world")));
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, (root_ / "a/b/c.txt").string());
  ASSERT_TRUE(run(reg_->write(url("a/b/c.txt"), bytes("hi"))).has_value());
  auto read = run(reg_->read(url("a/b/c.txt")));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->view(), "hi");

  // Larger than one read of the size hint, and empty.
  std::string big(300000, 'x');
  big[12345] = 'y';
  ASSERT_TRUE(run(reg_->write(url("big"), bytes(big))).has_value());
  EXPECT_EQ(run(reg_->read(url("big")))->view(), big);
  ASSERT_TRUE(run(reg_->write(url("empty"), Bytes())).has_value());
  EXPECT_TRUE(run(reg_->read(url("empty")))->empty());
}

// A reader that fills a buffer made for the size it found must not trust that
// size: the hook below changes the file between the size lookup and the read.
struct ForeignBuffer {
  static inline std::string path;
  static inline std::string change;  // "", "grow", "shrink" or "decline"
  static inline int made = 0;
  static zelk_storage::ReadBuffer make(std::size_t size) {
    if (change == "decline") return {};
    if (change == "grow") std::ofstream(path, std::ios::binary | std::ios::app) << "tail";
    if (change == "shrink") fs::resize_file(path, size / 2);
    ++made;
    auto owner = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[size]);
    return {owner.get(), owner};
  }
};

TEST_F(LocalOps, ReadIntoABufferMadeForTheFileSizeKeepsWhatTheFileHolds) {
  std::string content(100000, 'a');
  content[77777] = 'b';
  for (std::string change : {"", "grow", "shrink", "decline"}) {
    SCOPED_TRACE(change);
    spit(root_ / "f", content);
    ForeignBuffer::path = (root_ / "f").string();
    ForeignBuffer::change = change;
    ForeignBuffer::made = 0;
    auto read = run(reg_->read(url("f"), &ForeignBuffer::make));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->view(), slurp(root_ / "f"));
    EXPECT_EQ(ForeignBuffer::made, change == "decline" ? 0 : 1);
  }
  // Empty files and directories never ask for a buffer.
  spit(root_ / "empty", "");
  ForeignBuffer::change = "";
  ForeignBuffer::made = 0;
  EXPECT_TRUE(run(reg_->read(url("empty"), &ForeignBuffer::make))->empty());
  EXPECT_FALSE(run(reg_->read(url(""), &ForeignBuffer::make)).has_value());
  EXPECT_EQ(ForeignBuffer::made, 0);
}

TEST_F(LocalOps, RelativeUrlsResolveAgainstTheWorkingDirectory) {
  Chdir cd(root_);
  auto written = run(reg_->write(Url::parse("c.txt"), bytes("x")));
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, "./c.txt");
  EXPECT_EQ(slurp(root_ / "c.txt"), "x");

  spit(root_ / "data/x.json", "{}");
  auto st = run(reg_->stat(Url::parse("data/x.json")));
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(st->path, "./data/x.json");
  EXPECT_EQ(st->name, "x.json");

  auto listed = run(reg_->list_dir(Url::parse("data")));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].path, "data/x.json");
  EXPECT_EQ(counted("relative", OpKind::ListDir), 1u);
}

TEST_F(LocalOps, ARelativeUrlFixedToADirectoryActsThereAndShowsAsWritten) {
  spit(root_ / "a/out.txt", "a");
  spit(root_ / "a/d/in.txt", "in");
  // The working directory holds the same names, and more.
  spit(root_ / "b/out.txt", "b");
  spit(root_ / "b/d/in.txt", "b");
  fs::create_directories(root_ / "b/missing");
  const std::string a = (root_ / "a").string();
  auto at = [&](std::string_view text) { return Url::parse(text).anchored(a); };
  Chdir cd(root_ / "b");

  auto written = run(reg_->write(at("c.txt"), bytes("x")));
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, "./c.txt");
  EXPECT_EQ(slurp(root_ / "a/c.txt"), "x");
  EXPECT_EQ(counted("relative", OpKind::Write), 1u);
  // Recorded for the directory it was written in.
  EXPECT_EQ(reg_->cached_writability(url("a/other")), std::optional<bool>(true));
  EXPECT_EQ(reg_->cached_writability(url("b/other")), std::nullopt);

  EXPECT_EQ(run(reg_->read(at("out.txt")))->view(), "a");
  EXPECT_EQ(reg_->read_now(at("out.txt"), nullptr)->value().view(), "a");
  auto st = run(reg_->stat(at("d/in.txt")));
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(st->path, "./d/in.txt");
  EXPECT_EQ(st->name, "in.txt");
  auto listed = run(reg_->list_dir(at("d")));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].path, "d/in.txt");
  EXPECT_EQ(*run(reg_->file_size(at("d/in.txt"))), 2u);

  // The probe's search walks the path as written: a first component missing
  // where the URL leads ends it, whatever the working directory holds.
  EXPECT_FALSE(run(reg_->is_writable(at("missing/x"))));
  EXPECT_EQ(counted("relative", OpKind::Write), 1u);
  EXPECT_TRUE(run(reg_->is_writable(at("d/x"))));
  EXPECT_EQ(counted("relative", OpKind::Write), 2u);
  EXPECT_EQ(counted("relative", OpKind::Delete), 1u);
  EXPECT_FALSE(fs::exists(root_ / "a/d/.zelk-write-test"));

  // Two spellings of one place are two schemes: read whole, then written; a
  // directory source is refused once its read failed, as a directory.
  auto dir_copy = run(reg_->copy(url("a/d"), at("copied")));
  ASSERT_FALSE(dir_copy.has_value());
  EXPECT_EQ(dir_copy.error().to_string(),
            "I/O error: refused to copy the directory " + (root_ / "a/d").string() +
                " to ./copied: a directory is copied only within its own scheme");
  ASSERT_TRUE(dir_copy.error().is<StorageError::Io>());
  EXPECT_EQ(dir_copy.error().get_if<StorageError::Io>()->error.kind, IoErrorKind::IsADirectory);
  EXPECT_EQ(counted("file", OpKind::Read), 1u);
  EXPECT_FALSE(fs::exists(root_ / "a/copied"));
  ASSERT_TRUE(run(reg_->copy(at("out.txt"), at("cp.txt"))).has_value());
  EXPECT_EQ(slurp(root_ / "a/cp.txt"), "a");

  // A step spelled relatively is no tree to remove, wherever it leads.
  auto step = run(reg_->delete_(at(".")));
  ASSERT_FALSE(step.has_value());
  EXPECT_NE(step.error().to_string().find("refusing to remove the whole tree at ."), std::string::npos)
      << step.error();
  ASSERT_TRUE(run(reg_->delete_(at("cp.txt"))).has_value());
  EXPECT_FALSE(fs::exists(root_ / "a/cp.txt"));
  EXPECT_EQ(slurp(root_ / "b/out.txt"), "b");
  EXPECT_FALSE(fs::exists(root_ / "b/c.txt"));
}

TEST_F(LocalOps, ReadErrorsKeepTheirKind) {
  fs::create_directories(root_ / "dir");
  auto missing = run(reg_->read(url("nope")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
  auto dir = run(reg_->read(url("dir")));
  ASSERT_FALSE(dir.has_value());
  ASSERT_TRUE(dir.error().is<StorageError::Io>());
  EXPECT_EQ(dir.error().get_if<StorageError::Io>()->error.kind, IoErrorKind::IsADirectory);
}

TEST_F(LocalOps, StatDescribesFilesDirectoriesAndLinks) {
  spit(root_ / "f.txt", "12345");
  fs::create_directories(root_ / "d");
  fs::create_directory_symlink(root_ / "d", root_ / "ld");

  auto f = run(reg_->stat(url("f.txt")));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->name, "f.txt");
  EXPECT_EQ(f->path, (root_ / "f.txt").string());
  EXPECT_FALSE(f->is_dir);
  EXPECT_EQ(f->size, 5u);
  EXPECT_TRUE(f->mtime.has_value());
  EXPECT_FALSE(f->etag.has_value());

  auto ld = run(reg_->stat(url("ld")));
  ASSERT_TRUE(ld.has_value());
  EXPECT_EQ(ld->name, "ld");
  EXPECT_TRUE(ld->is_dir);
  EXPECT_EQ(ld->size, 0u);

  auto top = run(reg_->stat(Url::parse("file:///")));
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->name, "");
  EXPECT_TRUE(top->is_dir);

  EXPECT_TRUE(run(reg_->stat(url("missing"))).error().is_not_found());
  EXPECT_TRUE(*run(reg_->exists(url("ld"))));
  EXPECT_FALSE(*run(reg_->exists(url("missing"))));
  EXPECT_EQ(*run(reg_->file_size(url("f.txt"))), 5u);
  EXPECT_TRUE(run(reg_->file_size(url("missing"))).error().is_not_found());
}

TEST_F(LocalOps, ListDirReportsEveryEntryWithoutFollowingLinks) {
  spit(root_ / "d/.hidden", "h");
  spit(root_ / "d/a.txt", "abc");
  fs::create_directories(root_ / "d/sub");
  fs::create_directory_symlink(root_ / "d/sub", root_ / "d/link");

  auto listed = run(reg_->list_dir(url("d")));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::map<std::string, zelk_storage::adapter::DirEntry> by_name;
  for (auto& e : *listed) by_name[e.name] = e;
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name["a.txt"].path, (root_ / "d/a.txt").string());
  EXPECT_EQ(by_name["a.txt"].size, 3u);
  EXPECT_TRUE(by_name["sub"].is_dir);
  EXPECT_EQ(by_name["sub"].size, 0u);
  EXPECT_FALSE(by_name["link"].is_dir);
  EXPECT_EQ(by_name["link"].size, (root_ / "d/sub").string().size());
  EXPECT_TRUE(*run(reg_->is_dir(url("d/link"))));
  EXPECT_TRUE(by_name.count(".hidden"));

  EXPECT_FALSE(run(reg_->list_dir(url("d/a.txt"))).has_value());
  EXPECT_TRUE(run(reg_->list_dir(url("missing"))).error().is_not_found());
}

// An entry removed between readdir and its metadata read (a temporary file
// or directory of a busy neighbour) is left out; the listing of what remains
// still succeeds, as only a missing directory may fail as not-found.
TEST_F(LocalOps, ListDirSkipsAnEntryRemovedWhileListed) {
  static fs::path doomed;
  for (const char* name : {"tmp-dir", "tmp-file"}) {
    spit(root_ / "d/keep-1", "x");
    fs::create_directories(root_ / "d/keep-2");
    doomed = root_ / "d" / name;
    if (std::string_view(name) == "tmp-dir") {
      fs::create_directories(doomed);
    } else {
      spit(doomed, "y");
    }
    zelk_storage::object_store::testing::set_walk_hook([](int, const char* n) {
      if (doomed.filename() == n) fs::remove(doomed);
    });
    auto listed = run(reg_->list_dir(url("d")));
    zelk_storage::object_store::testing::set_walk_hook(nullptr);
    ASSERT_TRUE(listed.has_value()) << name << ": " << listed.error();
    std::set<std::string> names;
    for (auto& e : *listed) names.insert(e.name);
    EXPECT_EQ(names, (std::set<std::string>{"keep-1", "keep-2"})) << name;
  }
}

TEST_F(LocalOps, ListDirSkipsNamesThatWouldAddressAnotherLocation) {
  zelk_log::MemorySink& sink = zelk_log::MemorySink::install();
  zelk_log::set_filter(zelk_log::Filter({{"zelk", zelk_log::Level::Trace}}));
  sink.take();
  const char* bad[] = {"a\\b", "q?x=1", "trail ", "\xff\xfe"};
  const char* good[] = {"plain", " lead", "<A>", "c:x", "caf\xc3\xa9", "sp ace"};
  for (const char* n : bad) spit(root_ / "d" / n, "x");
  for (const char* n : good) spit(root_ / "d" / n, "x");
  spit(root_ / "a/b", "the file a\\b must never be confused with");

  auto listed = run(reg_->list_dir(url("d")));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::set<std::string> names;
  for (auto& e : *listed) {
    names.insert(e.name);
    // Every listed path parses back to the same location.
    EXPECT_EQ(Url::parse(e.path).path(), e.path) << e.name;
  }
  EXPECT_EQ(names, std::set<std::string>(std::begin(good), std::end(good)));
  std::size_t warnings = 0;
  for (auto& r : sink.take()) {
    if (r.level == zelk_log::Level::Warn && r.target == "zelk.native.storage.registry") ++warnings;
  }
  EXPECT_EQ(warnings, std::size(bad));
}

// Files that someone else controls: a FIFO or a device never blocks or
// floods the reader, a file past the cap is not read, and each refusal is
// told apart from a failure to reach the file.
TEST_F(LocalOps, ReadUntrustedRefusesWhatIsNotASmallRegularFile) {
  spit(root_ / "ok", "12345");
  spit(root_ / "big", std::string(64, 'x'));
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root_ / "zero");
  fs::create_symlink(root_ / "ok", root_ / "link-to-ok");
  fs::create_directories(root_ / "dir");
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool refused;
  } cases[] = {
      {"ok", "12345", false},   {"link-to-ok", "12345", false}, {"big", std::nullopt, true},
      {"fifo", std::nullopt, true}, {"zero", std::nullopt, true}, {"dir", std::nullopt, true},
      {"missing", std::nullopt, false},
  };
  const auto reads_before = counted("file", OpKind::Read);
  for (const auto& c : cases) {
    auto r = run(reg_->read_untrusted(url(c.name), 32));
    if (c.content) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->data()), r->size()), *c.content);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().is_refused_content(), c.refused) << c.name << ": " << r.error();
    EXPECT_EQ(r.error().is_not_found(), std::string_view(c.name) == "missing") << c.name;
  }
  EXPECT_EQ(counted("file", OpKind::Read) - reads_before, std::size(cases));
}

TEST_F(LocalOps, MakeDirsAndTouch) {
  ASSERT_TRUE(run(reg_->make_dirs(url("x/y/z"), false)).has_value());
  EXPECT_TRUE(fs::is_directory(root_ / "x/y/z"));
  spit(root_ / "file", "keep");
  for (const char* existing : {"x/y/z", "file"}) {
    EXPECT_TRUE(run(reg_->make_dirs(url(existing), true)).has_value());
    auto again = run(reg_->make_dirs(url(existing), false));
    ASSERT_FALSE(again.has_value());
    const auto& io = again.error().get_if<StorageError::Io>()->error;
    EXPECT_EQ(io.kind, IoErrorKind::AlreadyExists);
    EXPECT_EQ(io.message, "directory already exists: " + (root_ / existing).string());
  }
  EXPECT_TRUE(run(reg_->make_dirs(Url::parse("s3://b/new"), false)).has_value());

  ASSERT_TRUE(run(reg_->touch(url("t/u/new"))).has_value());
  EXPECT_TRUE(fs::is_regular_file(root_ / "t/u/new"));
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "file").c_str(), old, 0), 0);
  ASSERT_TRUE(run(reg_->touch(url("file"))).has_value());
  struct stat st;
  ASSERT_EQ(::stat((root_ / "file").c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000);
  EXPECT_EQ(st.st_atim.tv_sec, 1000);
  EXPECT_EQ(slurp(root_ / "file"), "keep");
  EXPECT_FALSE(run(reg_->touch(url("x"))).has_value());  // a directory
}

TEST_F(LocalOps, DeleteRemovesFilesTreesAndLinksButNeverTheirTargets) {
  spit(root_ / "f", "x");
  spit(root_ / "tree/a/b/c", "x");
  spit(root_ / "outside/keep", "x");
  fs::create_directory_symlink(root_ / "outside", root_ / "tree/a/escape");
  fs::create_directory_symlink(root_ / "outside", root_ / "dirlink");
  fs::create_symlink(root_ / "gone", root_ / "dangling");

  for (const char* p : {"f", "tree", "dirlink", "dangling"}) {
    auto r = run(reg_->delete_(url(p)));
    EXPECT_TRUE(r.has_value()) << p << ": " << r.error();
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / p))) << p;
  }
  EXPECT_TRUE(fs::exists(root_ / "outside/keep"));
  auto missing = run(reg_->delete_(url("f")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST_F(LocalOps, RecursiveDeleteOfRootsAndStepsIsRefused) {
  spit(root_ / "work/inner/f", "x");
  Chdir cd(root_ / "work/inner");
  for (const char* p : {".", ".."}) {
    auto r = run(reg_->delete_(Url::parse(p)));
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().get_if<StorageError::Io>()->error.kind, IoErrorKind::InvalidInput);
  }
  EXPECT_TRUE(fs::exists(root_ / "work/inner/f"));
}

// The walks re-check each directory as they open it; a directory swapped for
// a link between reading its type and opening it is never followed.
TEST_F(LocalOps, TreeWalksDoNotFollowADirectorySwappedForALink) {
  static fs::path swap_dir;
  static fs::path swap_target;
  swap_dir = root_ / "tree/a";
  swap_target = root_ / "outside";
  zelk_storage::object_store::testing::set_walk_hook([](int, const char* name) {
    if (std::string_view(name) != "a" || fs::is_symlink(swap_dir)) return;
    fs::rename(swap_dir, swap_target.parent_path() / "a-moved");
    fs::create_directory_symlink(swap_target, swap_dir);
  });

  spit(root_ / "outside/keep", "secret");
  spit(root_ / "tree/a/f", "x");
  auto copied = run(reg_->copy(url("tree"), url("copy")));
  ASSERT_TRUE(copied.has_value()) << copied.error();
  EXPECT_FALSE(fs::exists(root_ / "copy/a/keep"));

  fs::remove(swap_dir);
  fs::rename(root_ / "a-moved", swap_dir);
  auto deleted = run(reg_->delete_(url("tree")));
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_FALSE(fs::exists(root_ / "tree"));
  EXPECT_EQ(slurp(root_ / "outside/keep"), "secret");
}

TEST_F(LocalOps, CopyTreeFileAndOntoExistingDestination) {
  spit(root_ / "src/top.txt", "top");
  spit(root_ / "src/nested/deep.txt", "deep");
  ::chmod((root_ / "src/top.txt").c_str(), 0640);
  fs::create_symlink(root_ / "src/top.txt", root_ / "src/link");
  spit(root_ / "dst/top.txt", "old old old");
  spit(root_ / "dst/other", "stays");

  ASSERT_TRUE(run(reg_->copy(url("src"), url("dst"))).has_value());
  EXPECT_EQ(slurp(root_ / "dst/top.txt"), "top");
  EXPECT_EQ(slurp(root_ / "dst/nested/deep.txt"), "deep");
  EXPECT_EQ(slurp(root_ / "dst/other"), "stays");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "dst/link")));
  EXPECT_EQ(fs::status(root_ / "dst/top.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  ASSERT_TRUE(run(reg_->copy(url("src/top.txt"), url("single/made/t.txt"))).has_value());
  EXPECT_EQ(slurp(root_ / "single/made/t.txt"), "top");
  auto missing = run(reg_->copy(url("nope"), url("x")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<StorageError::ObjectStore>());
  EXPECT_TRUE(missing.error().is_not_found());
}

// Long local work told to stop (a signal handler raised on the calling
// thread) ends between steps with an interrupted I/O error: a delete keeps
// what it has not reached, a copy has copied whole files only, a file
// replaced in pieces keeps its old content, with no temporary file left, and
// a read or a listing ends part-way.
TEST_F(LocalOps, LongWorkToldToStopEndsBetweenStepsWithNothingTorn) {
  constexpr int kFiles = 40;
  auto make_tree = [&](const fs::path& top) {
    for (int i = 0; i < kFiles; ++i) spit(top / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i)), std::to_string(i));
  };
  auto files_in = [](const fs::path& top) {
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(top, ec)) {
      if (e.is_regular_file()) out.emplace_back(e.path().filename().string(), slurp(e.path()));
    }
    return out;
  };
  auto whole = [](const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, body] : files) {
      if (name != "f" + body) return false;
    }
    return true;
  };
  auto interrupted = [](const auto& r) {
    const auto* io = r.has_value() ? nullptr : r.error().template get_if<StorageError::Io>();
    return io != nullptr && io->error.kind == IoErrorKind::Interrupted;
  };
  const std::string big(2 * zelk::kIoPiece + 1, 'n');
  spit(root_ / "big", big);
  spit(root_ / "target", "old");
  make_tree(root_ / "tree");

  {
    zelk::testing::StopAfter stop(10);
    auto r = run(reg_->delete_(url("tree")));
    EXPECT_TRUE(interrupted(r)) << (r ? "done" : r.error().to_string());
    const auto left = files_in(root_ / "tree");
    EXPECT_GT(left.size(), 0u);
    EXPECT_LT(left.size(), static_cast<std::size_t>(kFiles));
    EXPECT_TRUE(whole(left));
  }
  fs::remove_all(root_ / "tree");
  make_tree(root_ / "tree");
  {
    zelk::testing::StopAfter stop(10);
    auto r = run(reg_->copy(url("tree"), url("copy")));
    EXPECT_TRUE(interrupted(r)) << (r ? "done" : r.error().to_string());
    const auto copied = files_in(root_ / "copy");
    EXPECT_GT(copied.size(), 0u);
    EXPECT_LT(copied.size(), static_cast<std::size_t>(kFiles));
    EXPECT_TRUE(whole(copied));
  }
  {
    // One file's copy is the local store's, which carries the cut copy in
    // its own error.
    zelk::testing::StopAfter stop(2);
    auto r = run(reg_->copy(url("big"), url("target")));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("nterrupted"), std::string::npos) << r.error().to_string();
  }
  {
    zelk::testing::StopAfter stop(2);
    EXPECT_TRUE(interrupted(run(reg_->write(url("target"), bytes(big)))));
  }
  {
    zelk::testing::StopAfter stop(2);
    EXPECT_TRUE(interrupted(run(reg_->read(url("big")))));
  }
  {
    zelk::testing::StopAfter stop(3);
    EXPECT_TRUE(interrupted(run(reg_->list_dir(url("tree/d0")))));
  }
  EXPECT_EQ(slurp(root_ / "target"), "old");
  EXPECT_EQ(files_in(root_ / "tree").size(), static_cast<std::size_t>(kFiles));
  for (auto& e : fs::recursive_directory_iterator(root_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  }
}

TEST_F(LocalOps, CopyOntoItselfOrIntoItsOwnSubtreeEnds) {
  spit(root_ / "f", "precious");
  fs::create_hard_link(root_ / "f", root_ / "hard");
  ASSERT_TRUE(run(reg_->copy(url("f"), url("f"))).has_value());
  ASSERT_TRUE(run(reg_->copy(url("f"), url("hard"))).has_value());
  EXPECT_EQ(slurp(root_ / "f"), "precious");

  spit(root_ / "s/x/file", "1");
  ASSERT_TRUE(run(reg_->copy(url("s"), url("s/x/inner"))).has_value());
  EXPECT_EQ(slurp(root_ / "s/x/inner/x/file"), "1");
  EXPECT_FALSE(fs::exists(root_ / "s/x/inner/x/inner"));
  ASSERT_TRUE(run(reg_->copy(url("s"), url("s"))).has_value());
  EXPECT_EQ(slurp(root_ / "s/x/file"), "1");
}

TEST_F(LocalOps, EveryOperationCountsOnceUnderItsScheme) {
  spit(root_ / "f", "x");
  Chdir cd(root_);
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* scheme;
    std::vector<OpKind> kinds;
  };
  const Url f = url("f");
  const Url https = Url::parse("https://h/x");
  std::vector<Case> cases = {
      {"read", [&] { (void)run(reg_->read(f)); }, "file", {OpKind::Read}},
      {"stat", [&] { (void)run(reg_->stat(f)); }, "file", {OpKind::Stat}},
      {"file_size", [&] { (void)run(reg_->file_size(f)); }, "file", {OpKind::Stat}},
      {"exists", [&] { (void)run(reg_->exists(f)); }, "file", {OpKind::Exists}},
      {"is_dir", [&] { (void)run(reg_->is_dir(f)); }, "file", {OpKind::IsDir}},
      {"list_dir", [&] { (void)run(reg_->list_dir(f)); }, "file", {OpKind::ListDir}},
      {"touch", [&] { (void)run(reg_->touch(f)); }, "file", {OpKind::Touch}},
      {"make_dirs", [&] { (void)run(reg_->make_dirs(f, true)); }, "file", {OpKind::MakeDirs}},
      {"write_infra", [&] { (void)run(reg_->write_infra(url("g"), Bytes())); }, "file",
       {OpKind::Write}},
      {"delete", [&] { (void)run(reg_->delete_(url("g"))); }, "file", {OpKind::Delete}},
      {"copy across schemes", [&] { (void)run(reg_->copy(f, Url::parse("h"))); }, "file",
       {OpKind::Copy, OpKind::Read}},
      {"signed_url", [&] { (void)run(reg_->signed_url(f, std::chrono::seconds(1))); }, "file",
       {OpKind::SignedUrl}},
      {"https stat refused", [&] { (void)run(reg_->stat(https)); }, "https", {OpKind::Stat}},
      {"https write refused", [&] { (void)run(reg_->write(https, Bytes())); }, "https",
       {OpKind::Write}},
  };
  for (auto& c : cases) {
    auto before = reg_->stats().snapshot();
    c.call();
    auto after = reg_->stats().snapshot();
    for (std::size_t k = 0; k < zelk_storage::op_stats::kOpKindCount; ++k) {
      bool expected = std::find_if(c.kinds.begin(), c.kinds.end(), [&](OpKind x) {
                        return zelk_storage::op_stats::op_index(x) == k;
                      }) != c.kinds.end();
      auto b = before.count(c.scheme) ? before[c.scheme][k] : 0;
      EXPECT_EQ(after[c.scheme][k] - b, expected ? 1u : 0u)
          << c.what << " / " << zelk_storage::op_stats::op_name(OpKind(k));
    }
  }
  // The cross-scheme copy wrote under the destination's scheme.
  EXPECT_EQ(counted("relative", OpKind::Write), 1u);
  EXPECT_EQ(slurp(root_ / "h"), "x");
}

TEST_F(LocalOps, SchemesWithoutAStoreAnswerAsTheyShould) {
  struct Case {
    const char* url;
    const char* text;
  };
  const Case refused[] = {
      {"https://h/x", "no adapter registered for scheme: https"},
      {"http://h/x", "no adapter registered for scheme: http"},
      {"api://x/y", "no adapter registered for scheme: api"},
      {"<DATA>/x", "no adapter registered for scheme: alias; alias not registered: <DATA>"},
      {"MyProto://x/y", "no adapter registered for scheme: myproto"},
  };
  for (const Case& c : refused) {
    Url u = Url::parse(c.url);
    EXPECT_EQ(run(reg_->stat(u)).error().to_string(), c.text) << c.url;
    EXPECT_EQ(run(reg_->exists(u)).error().to_string(), c.text) << c.url;
    EXPECT_EQ(run(reg_->delete_(u)).error().to_string(), c.text) << c.url;
    EXPECT_EQ(run(reg_->list_dir(u)).error().to_string(), c.text) << c.url;
    EXPECT_EQ(run(reg_->touch(u)).error().to_string(), c.text) << c.url;
    EXPECT_EQ(run(reg_->copy(u, u)).error().to_string(), c.text) << c.url;
    EXPECT_FALSE(*run(reg_->is_dir(u))) << c.url;
    EXPECT_TRUE(run(reg_->make_dirs(u, false)).has_value()) << c.url;
    EXPECT_FALSE(run(reg_->is_writable(u))) << c.url;
  }
  // A build without cloud stores names their absence.
  zelk_storage::registry::Options bare;
  bare.builders = zelk_storage::registry::BucketBuilders{};
  auto no_stores = StorageRegistry::create(std::move(bare));
  ASSERT_TRUE(no_stores.has_value());
  for (const char* cloud : {"s3://b/k", "gs://b/k", "abfs://c/k", "abfss://c/k"}) {
    Url u = Url::parse(cloud);
    auto r = run((*no_stores)->read(u));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("no object store for scheme " +
                                         std::string(u.scheme().name()) +
                                         " is available in this build"),
              std::string::npos)
        << r.error();
    EXPECT_FALSE(run((*no_stores)->signed_url(u, std::chrono::seconds(5))).has_value());
    EXPECT_FALSE(run((*no_stores)->is_writable(u)));
  }
  EXPECT_FALSE(run(reg_->signed_url(url("x"), std::chrono::seconds(5)))->has_value());
}

TEST_F(LocalOps, TheProbeWritesNothingIntoAStaticDirectoryAboveACarveOut) {
  namespace scopes = zelk_storage::scopes;
  spit(root_ / "frozen/in.txt", "in");
  const auto frozen = zelk_storage::ScopeUrl::parse((root_ / "frozen").string()).value();
  const auto open = zelk_storage::ScopeUrl::parse((root_ / "frozen/open").string()).value();
  scopes::register_scope(frozen, true, zelk_config::precedence_from_u32(8), "local-ops");
  scopes::register_scope(open, false, zelk_config::precedence_from_u32(8), "local-ops");
  // The scopes are process-wide: they go however the test ends.
  struct Unregister {
    const zelk_storage::ScopeUrl &frozen, &open;
    ~Unregister() {
      zelk_storage::scopes::unregister(frozen);
      zelk_storage::scopes::unregister(open);
    }
  } unregister{frozen, open};
  const timespec past[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "frozen").c_str(), past, 0), 0);
  // The carve-out does not exist: the nearest directory is the static one,
  // which the kernel says this process may write.
  EXPECT_TRUE(run(reg_->is_writable(url("frozen/open/new/x"))));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "frozen").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
  EXPECT_EQ(counted("file", OpKind::Write), 0u);
  EXPECT_EQ(counted("file", OpKind::Delete), 0u);
  // Outside any scope the probe writes and removes its object as before.
  EXPECT_TRUE(run(reg_->is_writable(url("elsewhere/x"))));
  EXPECT_EQ(counted("file", OpKind::Write), 1u);
  EXPECT_EQ(counted("file", OpKind::Delete), 1u);
}

// Permission failures need a process that permissions apply to. As root the
// test runs again as nobody in a fresh process of this binary. A forked copy
// of this one would not do: it inherits whatever lock another thread (the
// HTTP client's transfer thread, started with the registry) held at the fork,
// the sanitizer allocator's among them, and hangs on its first allocation.
// So between fork and exec the child makes only async-signal-safe calls.
TEST_F(LocalOps, PermissionDeniedIsReportedAndRecordedAsNotWritable) {
  if (::geteuid() == 0) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter.data(), nullptr};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
      ::execve(self, argv, environ);
      ::_exit(101);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run as nobody failed (100: cannot drop privileges, 101: cannot start)";
    return;
  }
  fs::permissions(root_, fs::perms::all);
  fs::create_directories(root_ / "locked/inner");
  spit(root_ / "locked/inner/f", "x");
  fs::create_directories(root_ / "ro");
  fs::permissions(root_ / "locked", fs::perms::none);
  fs::permissions(root_ / "ro", fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::others_read | fs::perms::others_exec);

  EXPECT_FALSE(*run(reg_->exists(url("locked/inner/f"))));
  auto st = run(reg_->stat(url("locked/inner/f")));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is_permission_denied()) << st.error();
  auto w = run(reg_->write(url("ro/x"), Bytes(std::string("x"))));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().is_permission_denied()) << w.error();
  EXPECT_EQ(reg_->cached_writability(url("ro/y")), std::optional<bool>(false));
  EXPECT_FALSE(run(reg_->is_writable(url("ro/y"))));
}

}  // namespace
