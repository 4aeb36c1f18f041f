// Url::parse + to_str over a mixed corpus of location texts, in ns per call.
// bench/url_parse_py.py times Python's posixpath.normpath on the same texts.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_url/prefix_index.hpp"
#include "zelk_url/url.hpp"

namespace {

// Keep in step with CORPUS in bench/url_parse_py.py.
const std::vector<std::string_view> kCorpus = {
    "/Users/me/projects/demo/datasets/train/tables/t1/object.zelk.json",
    "/tmp/x/../y/./z/",
    "//server/share/dir/file.txt",
    "runs/run-0042/metrics/../object.zelk.json",
    "./a/b/c",
    "../../shared/config.zelk.yaml",
    "C:\\Users\\me\\data\\..\\runs\\r1",
    "c:/x/y/",
    "<DATA>/projects/p1/runs/../datasets/d1",
    "<HOME>/cfg/config.zelk.yaml",
    "s3://my-bucket/projects/p1/datasets/d1/tables/t/object.zelk.json",
    "s3://bucket/a//b/./c/",
    "gs://bucket/key/with/depth/index.zelk.json",
    "abfss://container/path/to/blob",
    "https://example.test:8443/api/v1/objects?id=42&sig=abc%2Fdef&expires=1700000000",
    "http://host/a/b/../c?x=1",
};

template <class F>
double ns_per_call(F&& f, std::size_t rounds) {
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t r = 0; r < rounds; ++r)
    for (std::string_view text : kCorpus) f(text);
  auto dt = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  return dt / static_cast<double>(rounds * kCorpus.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rounds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  volatile std::size_t sink = 0;
  auto parse_render = [&](std::string_view t) { sink = sink + zelk_url::Url::parse(t).to_str().size(); };
  auto normpath = [&](std::string_view t) { sink = sink + zelk_url::posix_normpath(t).size(); };
  auto prefix_key = [&](std::string_view t) { sink = sink + zelk_url::PrefixKey(t).str().size(); };
  ns_per_call(parse_render, rounds / 10 + 1);  // warm-up
  std::printf("corpus: %zu texts, %zu rounds\n", kCorpus.size(), rounds);
  std::printf("Url::parse + to_str : %7.1f ns/call\n", ns_per_call(parse_render, rounds));
  std::printf("posix_normpath      : %7.1f ns/call\n", ns_per_call(normpath, rounds));
  std::printf("PrefixKey(text)     : %7.1f ns/call\n", ns_per_call(prefix_key, rounds));
  return sink == 0;
}
