// Replays kept fuzz inputs through the harnesses compiled into this binary:
//   zelk_fuzz_replay NAME PATH...   (a PATH may be a file or a directory of files)
// A sanitizer report or crash fails the run; an input that returns normally passes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace zelk_fuzz {
namespace {
std::map<std::string, Target>& targets() {
  static std::map<std::string, Target> t;
  return t;
}
}  // namespace

bool register_target(const char* name, Target target) {
  targets().emplace(name, target);
  return true;
}
}  // namespace zelk_fuzz

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  auto& all = zelk_fuzz::targets();
  if (argc < 2 || !all.count(argv[1])) {
    std::fprintf(stderr, "usage: %s NAME PATH...\nharnesses:", argv[0]);
    for (auto& [name, _] : all) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  auto target = all.at(argv[1]);
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    fs::path p(argv[i]);
    if (fs::is_directory(p)) {
      for (auto& e : fs::recursive_directory_iterator(p))
        if (e.is_regular_file()) inputs.push_back(e.path());
    } else if (fs::exists(p)) {
      inputs.push_back(p);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  for (auto& p : inputs) {
    std::ifstream in(p, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%s: %zu inputs replayed\n", argv[1], inputs.size());
  return 0;
}
