// The API-key write against what may appear at the key's path while it runs.
#include "zelk_auth/secret_store.hpp"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

// Runs once in the next fsync of this process: the write's fsync comes after
// its checks and before its rename, the window this test aims at.
std::function<void()> g_during_fsync;

}  // namespace

// This binary's fsync stands in front of the C library's.
extern "C" int fsync(int fd) {
  static auto* real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  if (auto hook = std::exchange(g_during_fsync, nullptr)) hook();
  return real(fd);
}

namespace zelk_auth::secret_store {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zelk-key-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(SecretStoreWriteTest, WhatAppearsAtThePathDuringTheWriteIsCheckedAgain) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& key, const fs::path& dir)> plant;
    bool replaced;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& key, const fs::path&) { ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0); }, false},
      {"link to a fifo",
       [](const fs::path& key, const fs::path& dir) {
         ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
         fs::create_symlink(dir / "fifo", key);
       },
       false},
      {"link to a device", [](const fs::path& key, const fs::path&) { fs::create_symlink("/dev/null", key); }, false},
      {"regular file", [](const fs::path& key, const fs::path&) { std::ofstream(key) << "old"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path key = dir.path() / "api_key";
    g_during_fsync = [&] { c.plant(key, dir.path()); };
    auto written = write_secret(Path(key.string()), "secret-key");
    EXPECT_FALSE(g_during_fsync);  // the write did fsync
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    if (c.replaced) {
      ASSERT_TRUE(written.has_value()) << written.error().to_string();
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(key)));
      EXPECT_EQ(entries, 1u);
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_NE(written.error().to_string().find("not a regular file"), std::string::npos)
          << written.error().to_string();
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(key)));
      // The planted entries stay; no temporary file is left beside them.
      EXPECT_EQ(entries, fs::exists(dir.path() / "fifo") ? 2u : 1u);
    }
  }
}

}  // namespace
}  // namespace zelk_auth::secret_store
