// Url::parse and to_str run on every URL of every I/O call: they may allocate
// the result texts and nothing else. Counted by replacing the global
// allocation functions for this test binary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "zelk_url/url.hpp"

namespace {
thread_local long g_allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using zelk_url::Scheme;
using zelk_url::Url;

TEST(UrlAllocation, ParseAndRenderAllocateOnlyTheResultTexts) {
  const std::size_t inline_room = std::string().capacity();
  const std::string cases[] = {
      "/a/b/c/d",
      "abcde",
      "s3://bucket/key",
      "s3://bucket/some/longer/key/name.json",
      "s3://b/k?versionId=0123456789abcdef",
      "relative/x/../y",
      "/data/some/longer/path/../x.txt",
      "c:/x/y",
      "c:\\data\\some\\long\\..\\path",
      "  /padded/with/white/space/  ",
      "<DATA>/x",
      "MyProto://host/a",
      "averyveryverylongscheme://host/a",
  };
  for (const auto& in : cases) {
    SCOPED_TRACE("input: \"" + in + "\"");
    long before = g_allocations;
    Url u = Url::parse(in);
    const long parse_allocs = g_allocations - before;
    long want = (u.path().size() > inline_room) + (u.query().size() > inline_room) +
                (u.scheme() == Scheme::Custom && u.scheme().name().size() > inline_room);
    EXPECT_EQ(parse_allocs, want);

    before = g_allocations;
    std::string text = u.to_str();
    const long render_allocs = g_allocations - before;
    EXPECT_EQ(render_allocs, text.size() > inline_room ? 1 : 0) << text;
  }
}

}  // namespace
