// The machine's floor for indexing a project tree: exactly the system calls
// an unchanged rescan needs (one listing per directory the layout walks, one
// stat per object file) and those a cold index needs (the same, plus open,
// read and close of each object file and one JSON parse), with nothing else
// around them. bench/indexing.py compares every engine figure with these.
//
//   bench_indexing_floor ROOT [THREADS] [ROUNDS]
//
// prints one JSON line: the best of ROUNDS, in seconds, of the rescan and
// the cold walk on one thread and on THREADS threads (the projects dealt out
// among them), and the number of listings, stats and reads one walk made.
// The tree is bench/indexing.py's layout: ROOT/{project}/runs/{run} and
// ROOT/{project}/datasets/{dataset}/tables/{table}, each with object.zelk.json.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

struct Counts {
  std::uint64_t listings = 0;
  std::uint64_t stats = 0;
  std::uint64_t reads = 0;
  std::uint64_t parsed = 0;
};

// The child directories of `dir` (d_type as the listing gives it; a stat
// only where the file system leaves it unknown).
std::vector<std::string> subdirs(const std::string& dir, Counts& c) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  ++c.listings;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) out.push_back(dir + "/" + name);
  }
  ::closedir(d);
  return out;
}

void object(const std::string& dir, bool cold, Counts& c) {
  const std::string file = dir + "/object.zelk.json";
  struct stat st {};
  ++c.stats;
  if (::stat(file.c_str(), &st) != 0 || !cold) return;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ++c.reads;
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto doc = nlohmann::ordered_json::parse(bytes, nullptr, false);
  if (!doc.is_discarded()) ++c.parsed;
}

void project(const std::string& p, bool cold, Counts& c) {
  for (const auto& ds : subdirs(p + "/datasets", c)) {
    for (const auto& t : subdirs(ds + "/tables", c)) object(t, cold, c);
  }
  for (const auto& r : subdirs(p + "/runs", c)) object(r, cold, c);
}

// One walk of the tree on `threads` threads; its time in seconds.
double walk(const std::string& root, bool cold, unsigned threads, Counts& total) {
  const auto start = std::chrono::steady_clock::now();
  Counts c;
  const auto projects = subdirs(root, c);
  std::atomic<std::size_t> next{0};
  std::vector<Counts> per(threads);
  auto work = [&](unsigned t) {
    for (std::size_t i; (i = next.fetch_add(1)) < projects.size();) project(projects[i], cold, per[t]);
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
  work(0);
  for (auto& th : pool) th.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& p : per) {
    c.listings += p.listings;
    c.stats += p.stats;
    c.reads += p.reads;
    c.parsed += p.parsed;
  }
  total = c;
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::puts("bench_indexing_floor ROOT [THREADS] [ROUNDS]: run by bench/indexing.py on its tree");
    return 0;
  }
  const std::string root = argv[1];
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::max(1, std::atoi(argv[2]))) : 4;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  nlohmann::ordered_json out;
  Counts counts;
  for (const bool cold : {false, true}) {
    for (const unsigned t : {1u, threads}) {
      double best = 1e9;
      for (int r = 0; r < rounds; ++r) best = std::min(best, walk(root, cold, t, counts));
      out[std::string(cold ? "cold_" : "rescan_") + (t == 1 ? "1" : "n")] = best;
    }
  }
  out["threads"] = threads;
  out["listings"] = counts.listings;
  out["stats"] = counts.stats;
  out["reads"] = counts.reads;
  out["parsed"] = counts.parsed;
  std::puts(out.dump().c_str());
  return 0;
}
