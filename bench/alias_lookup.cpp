// AliasRegistry::expand_aliases and get at 1,000 and 50,000 aliases, in ns
// per call. The table is filled as configuration files fill it: files of five
// aliases each, one tier, every file also naming two tokens that many files
// share. The aim is a cost at 50,000 within twice the cost at 1,000.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "zelk_aliases/registry.hpp"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

void fill(zelk_aliases::AliasRegistry& r, std::size_t aliases) {
  for (std::size_t file = 0; file * 5 < aliases; ++file) {
    const std::string source = "/data/projects/p" + std::to_string(file) + "/config.zelk.yaml";
    Pairs pairs;
    for (int k = 0; k < 3; ++k) {
      pairs.emplace_back("F" + std::to_string(file) + "_" + std::to_string(k),
                         "/data/projects/p" + std::to_string(file) + "/d" + std::to_string(k));
    }
    pairs.emplace_back("SHARED", "/data/projects/p" + std::to_string(file) + "/shared");
    pairs.emplace_back("COMMON" + std::to_string(file % 10), "s3://bucket/common/" + std::to_string(file));
    (void)r.replace_source_aliases(30, source, pairs);
  }
}

struct Figures {
  double expand = 0;
  double get = 0;
};

// `spread` distinct inputs over the whole table, made up front so that only
// the lookups are timed. A few of them is what a program touches; many
// measure the memory the table spans more than the lookup itself.
Figures measure(const zelk_aliases::AliasRegistry& r, std::size_t aliases, std::size_t spread,
                std::size_t calls) {
  const std::size_t files = aliases / 5;
  std::vector<std::string> urls, tokens;
  for (std::size_t i = 0; i < 4096; ++i) {
    const std::size_t file = ((i % spread) * 7919) % files;
    const std::string name = i % 8 == 0 ? "SHARED" : "F" + std::to_string(file) + "_" + std::to_string(i % 3);
    tokens.push_back(name);
    urls.push_back("<" + name + ">/runs/r" + std::to_string(i) + "/object.zelk.json");
  }
  volatile std::size_t sink = 0;
  auto time = [&](auto&& f) {
    for (std::size_t i = 0; i < calls / 10; ++i) f(i & 4095);  // warm-up
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < calls; ++i) f(i & 4095);
    auto dt = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    return dt / static_cast<double>(calls);
  };
  Figures out;
  out.expand = time([&](std::size_t i) { sink = sink + r.expand_aliases(urls[i])->size(); });
  out.get = time([&](std::size_t i) { sink = sink + r.get(tokens[i])->size(); });
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t calls = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  zelk_aliases::AliasRegistry small_table, large_table;
  fill(small_table, 1000);
  fill(large_table, 50000);
  std::printf("alias lookups, %zu calls each\n", calls);
  std::printf("%-30s %12s %12s %8s\n", "", "1,000", "50,000", "ratio");
  bool flat = true;
  for (std::size_t spread : {16, 512}) {
    const Figures small = measure(small_table, 1000, spread, calls);
    const Figures large = measure(large_table, 50000, spread, calls);
    const std::string label = " (" + std::to_string(spread) + " tokens)";
    std::printf("%-30s %9.1f ns %9.1f ns %7.2fx\n", ("expand_aliases" + label).c_str(), small.expand,
                large.expand, large.expand / small.expand);
    std::printf("%-30s %9.1f ns %9.1f ns %7.2fx\n", ("get" + label).c_str(), small.get, large.get,
                large.get / small.get);
    flat = flat && large.expand <= 2 * small.expand && large.get <= 2 * small.get;
  }
  std::printf("aim (50,000 within 2x of 1,000): %s\n", flat ? "met" : "NOT met");
  return 0;
}
