/*
 * Tests read_untrusted_file, which returns a path's bytes only when the path resolves, through any
 * links, to a regular file no larger than a byte cap, and otherwise returns an error whose kind
 * says why. The fixture creates a fresh temporary directory for each test and removes it
 * afterwards. The tests build links, a fifo and oversized files in that directory, then check the
 * bytes read, the error kind and errno, and the mode of the file a link points to.
 */
#include "zelk_common/untrusted_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
using zelk::UntrustedReadError;

class UntrustedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zelk-untrusted-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX inside the buffer, so tmpl must be writable; once the
    // call returns non-null, tmpl holds the path of the directory it created.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& body) {
    auto p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }
  fs::path dir_;
};

TEST_F(UntrustedFileTest, ReadsRegularFilesAndLinksToThemUpToTheCap) {
  auto p = write("a", "hello");
  fs::create_symlink(p, dir_ / "link");
  for (auto path : {p, (dir_ / "link").string()}) {
    // The cap is inclusive: 5 bytes of "hello" pass a cap of 5, while the TooLarge case below
    // shows that 6 bytes fail it.
    auto r = zelk::read_untrusted_file(path, 5);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(*r, "hello");
  }
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  unsigned mode = 0;
  ASSERT_TRUE(zelk::read_untrusted_file((dir_ / "link").string(), 5, &mode));
  EXPECT_EQ(mode, 0640u);  // the file's, not the link's
  // A cap of zero still admits a file of zero bytes.
  auto empty = zelk::read_untrusted_file(write("empty", ""), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST_F(UntrustedFileTest, RefusesWhatIsNotASmallRegularFile) {
  auto fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero");
  struct Case {
    std::string path;
    std::size_t cap;
    UntrustedReadError::Kind kind;
  } cases[] = {
      {fifo, 1 << 20, UntrustedReadError::Kind::NotRegular},  // must not block
      {(dir_ / "zero").string(), 1 << 20, UntrustedReadError::Kind::NotRegular},
      {dir_.string(), 1 << 20, UntrustedReadError::Kind::NotRegular},
      {write("big", std::string(6, 'x')), 5, UntrustedReadError::Kind::TooLarge},
      {(dir_ / "missing").string(), 5, UntrustedReadError::Kind::Os},
  };
  for (const auto& c : cases) {
    auto r = zelk::read_untrusted_file(c.path, c.cap);
    ASSERT_FALSE(r) << c.path;
    // Comparing the kinds as ints lets gtest print a mismatch as plain numbers.
    EXPECT_EQ(static_cast<int>(r.error().kind), static_cast<int>(c.kind)) << c.path;
  }
  auto missing = zelk::read_untrusted_file((dir_ / "missing").string(), 5);
  EXPECT_EQ(missing.error().err, ENOENT);
  // describe takes the error and the cap; the error's second field is the errno, zero here because
  // a size refusal has none.
  EXPECT_EQ(zelk::describe({UntrustedReadError::Kind::TooLarge, 0}, 5), "larger than 5 bytes");
}
