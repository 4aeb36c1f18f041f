// posix_normpath against Python's posixpath.normpath on a generated batch of
// paths. Python runs once, as a subprocess, over the whole batch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "zelk_url/normalize.hpp"

namespace {

// Empty text never counts. X_OK asks whether this process may execute the file.
bool is_executable(const std::string& p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0; }

// ZELK_TEST_PYTHON, then the project's virtual environment, then python3 on
// PATH.
std::optional<std::string> find_python() {
  // A set but non-executable ZELK_TEST_PYTHON falls through to the next choice instead of failing.
  if (const char* env = std::getenv("ZELK_TEST_PYTHON"); env && is_executable(env)) return std::string(env);
#ifdef ZELK_VENV_PYTHON
  // Compiled in only when the build defines ZELK_VENV_PYTHON as a path.
  if (is_executable(ZELK_VENV_PYTHON)) return std::string(ZELK_VENV_PYTHON);
#endif
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
      // An empty PATH entry means the current directory: PATH "/usr/bin::/bin" tries
      // "/usr/bin/python3", "./python3", then "/bin/python3".
      std::string candidate = (dir.empty() ? "." : dir) + "/python3";
      if (is_executable(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

// Wraps s in single quotes for the shell that std::system runs, closing and reopening around each
// embedded quote ("it's" becomes 'it'\''s'). The script and the paths thus arrive as single,
// unchanged arguments.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> generate_paths() {
  const std::vector<std::string> pieces = {"", ".", "..", "a", "/", "//", "///", "b c", "\xC3\xA9t\xC3\xA9", "..."};
  std::vector<std::string> out;
  // Every concatenation of up to four pieces: covers runs of slashes, dots
  // glued to names ("a..", ".a"), and leading "//" against "///".
  std::vector<std::string> level = {""};
  // With ten pieces the levels hold 10, 100, 1000 and 10000 strings, 11110 in all. Repeats from
  // the empty piece are kept.
  for (int depth = 0; depth < 4; ++depth) {
    std::vector<std::string> next;
    for (const auto& prefix : level)
      for (const auto& p : pieces) next.push_back(prefix + p);
    out.insert(out.end(), next.begin(), next.end());
    level = std::move(next);
  }
  // Longer paths of whole components, from a fixed seed.
  std::mt19937 rng(20261214);
  const std::vector<std::string> comps = {"", ".", "..", "a", "b", "b c", "\xE6\x97\xA5\xE6\x9C\xAC", ".x", "x."};
  for (int i = 0; i < 4000; ++i) {
    std::string path;
    std::uint32_t r = rng();
    // A quarter of the paths start with one to three slashes. With r = 8, r % 4 is 0 and 1 + (8 >>
    // 2) % 3 gives 3 slashes.
    if (r % 4 == 0) path = std::string(1 + (r >> 2) % 3, '/');
    int n = 1 + static_cast<int>(rng() % 10);
    for (int k = 0; k < n; ++k) {
      // One separator in eight is "//", so inner runs must collapse.
      if (k) path += std::string(1 + (rng() % 8 == 0), '/');
      path += comps[rng() % comps.size()];
    }
    if (rng() % 5 == 0) path += '/';
    out.push_back(std::move(path));
  }
  return out;
}

TEST(PosixNormpath, MatchesPythonPosixpath) {
  auto python = find_python();
  if (!python) GTEST_SKIP() << "no Python interpreter (set ZELK_TEST_PYTHON)";

  const std::vector<std::string> paths = generate_paths();
  char in_name[] = "/tmp/zelk-normpath-in-XXXXXX";
  int fd = ::mkstemp(in_name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string in_path = in_name, out_path = in_path + ".out";
  {
    std::ofstream in(in_path, std::ios::binary);
    // No piece holds a newline, so line i of Python's output answers paths[i].
    for (const auto& p : paths) in << p << '\n';
  }
  // newline='' stops newline translation on both sides. The [:-1] drops the empty element after
  // the final '\n'.
  const std::string script =
      "import posixpath, sys\n"
      "src = open(sys.argv[1], encoding='utf-8', newline='').read().split('\\n')[:-1]\n"
      "open(sys.argv[2], 'w', encoding='utf-8', newline='').write("
      "''.join(posixpath.normpath(p) + '\\n' for p in src))\n";
  const std::string cmd = shell_quote(*python) + " -c " + shell_quote(script) + " " + shell_quote(in_path) + " " +
                          shell_quote(out_path);
  int rc = std::system(cmd.c_str());
  std::ifstream out(out_path, std::ios::binary);
  std::vector<std::string> expected;
  for (std::string line; std::getline(out, line);) expected.push_back(line);
  // Both files are removed before any assertion can end the test.
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  ASSERT_EQ(rc, 0) << cmd;
  ASSERT_EQ(expected.size(), paths.size());

  int failures = 0;
  // Reporting stops after 20 mismatches, and the rest of the batch is then not compared.
  for (std::size_t i = 0; i < paths.size() && failures < 20; ++i) {
    std::string got = zelk_url::posix_normpath(paths[i]);
    if (got != expected[i]) {
      ++failures;
      ADD_FAILURE() << "posix_normpath(\"" << paths[i] << "\") = \"" << got << "\", Python: \"" << expected[i] << "\"";
    }
  }
}

}  // namespace
