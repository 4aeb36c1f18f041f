// zelk_url::redact_credentials, which every exception text and log record
// passes on its way to Python, over a corpus of such texts, in ns per call.
// Baseline: copying the text, which the redaction does anyway.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_url/redact.hpp"

namespace {

struct Corpus {
  const char* name;
  std::vector<std::string_view> texts;
};

const Corpus kCorpora[] = {
    {"no URL",
     {"zelk-native logging bridge not installed", "unknown level \"loud\" for target \"zelk.native.x\"",
      "read_binary() missing required argument 'url' (pos 1)",
      "file read_binary failed: I/O error: No such file or directory (os error 2)"}},
    {"URL, no secret",
     {"s3 read_binary failed: Object at location s3://bucket/projects/p1/datasets/d1/tables/t/object.zelk.json "
      "not found",
      "creating object store for s3://my-bucket",
      "failed to list directory url=gs://bucket/key/with/depth error=HTTP 404 Not Found for "
      "http://127.0.0.1:4443/storage/v1/b/bucket/o?prefix=key%2Fwith%2Fdepth%2F&delimiter=%2F",
      "scan cycle completed without reading its whole scope source=fs-project:/data/projects missed=1 "
      "urls=[{\"url\":\"/data/projects/p1\",\"reason\":\"PermissionDenied\"}]"}},
    {"with secret",
     {"https read_binary failed: HTTP error: HTTP 403 Forbidden for https://b.s3.amazonaws.com/k?X-Amz-Algorithm="
      "AWS4-HMAC-SHA256&X-Amz-Credential=AKIA%2F20240101&X-Amz-Date=20240101T000000Z&X-Amz-Signature=0123abcd",
      "s3 read_binary failed: object store error: Generic S3 error: invalid bucket name \"KEY:SECRET@bucket\"",
      "failed to seed signal marker url=abfs://acct:SECRET@cont/p error=invalid container name",
      "scope url names a reserved marker file (not a scope directory): memx://u:pw@h/index.zelk.json?sig=x"}},
};

template <class F>
double ns_per_call(const std::vector<std::string_view>& texts, F&& f, std::size_t rounds) {
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t r = 0; r < rounds; ++r)
    for (std::string_view text : texts) f(text);
  auto dt = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  return dt / static_cast<double>(rounds * texts.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rounds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500000;
  volatile std::size_t sink = 0;
  auto copy = [&](std::string_view t) { sink = sink + std::string(t).size(); };
  auto redact = [&](std::string_view t) { sink = sink + zelk_url::redact_credentials(t).size(); };
  std::printf("%zu rounds\n", rounds);
  for (const Corpus& c : kCorpora) {
    ns_per_call(c.texts, redact, rounds / 10 + 1);  // warm-up
    const double base = ns_per_call(c.texts, copy, rounds);
    const double ours = ns_per_call(c.texts, redact, rounds);
    std::printf("%-15s copy %7.1f ns  redact_credentials %7.1f ns  (+%.1f ns)\n", c.name, base, ours, ours - base);
  }
  return sink == 0;
}
