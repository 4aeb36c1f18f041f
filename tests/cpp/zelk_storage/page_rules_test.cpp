// The listing page rules, fed page by page as a listing would feed them.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zelk_storage/object_store/page_rules.hpp"

using zelk_storage::object_store::PageRules;

namespace {

constexpr std::size_t kBound = PageRules::kMaxPagesWithoutNews;

struct Page {
  std::vector<std::string> names;
  std::string next_token;
};

struct Outcome {
  std::size_t pages = 0;  // pages fed, the failing one included
  std::string error;      // empty: the listing ended
};

// Feeds the pages that `page` makes (from the token the rules ask with and
// the page's number) until the listing ends or fails; a listing that goes
// past `cap` pages is reported as endless.
Outcome walk(const std::function<Page(const std::string& token, std::size_t n)>& page, std::size_t cap = 100000) {
  PageRules rules("Memory", "d/");
  Outcome out;
  while (out.pages < cap) {
    Page p = page(rules.token(), out.pages++);
    for (const auto& name : p.names) rules.saw(name);
    auto more = rules.page_done(std::move(p.next_token));
    if (!more) {
      out.error = more.error().to_string();
      return out;
    }
    if (!*more) return out;
  }
  out.error = "endless";
  return out;
}

std::string token_of(std::size_t n) { return fmt::format("t{}", n); }

// 10,000 keys in pages of one, an empty page after every 10th key and a run
// of empty pages one short of the bound in the middle.
std::vector<Page> many_pages() {
  std::vector<Page> out;
  auto add = [&](std::vector<std::string> names) { out.push_back(Page{std::move(names), token_of(out.size())}); };
  for (std::size_t k = 0; k < 10000; ++k) {
    add({fmt::format("d/{:05}", k)});
    if (k % 10 == 9) add({});
    if (k == 5000) {
      for (std::size_t i = 0; i + 1 < kBound; ++i) add({});
    }
  }
  out.back().next_token.clear();
  return out;
}

TEST(PageRules, EveryListingEndsAndARealOneEndsWell) {
  struct Case {
    const char* name;
    std::function<Page(const std::string&, std::size_t)> page;
    std::size_t pages;  // where it ends
    const char* error;  // nullptr: no error
  };
  const Case cases[] = {
      {"one page", [](auto&, std::size_t) { return Page{{"d/a", "d/b"}, ""}; }, 1, nullptr},
      {"an empty listing", [](auto&, std::size_t) { return Page{{}, ""}; }, 1, nullptr},
      {"many pages of one key, empty pages between",
       [pages = many_pages()](auto&, std::size_t n) { return pages[n]; }, many_pages().size(), nullptr},
      {"a prefix listed again on the next page",
       [](auto&, std::size_t n) { return Page{{"d/sub/"}, n < 3 ? token_of(n) : ""}; }, 4, nullptr},
      {"the token it was asked with",
       [](const std::string& token, std::size_t n) {
         return Page{{fmt::format("d/{}", n)}, token.empty() ? "t" : token};
       },
       2, "handed back a continuation token it had given before"},
      {"a token of an earlier page",
       [](auto&, std::size_t n) { return Page{{fmt::format("d/{}", n)}, token_of(n % 3)}; }, 4,
       "handed back a continuation token it had given before"},
      {"fresh tokens, empty pages",
       [](auto&, std::size_t n) { return Page{{}, token_of(n)}; }, kBound,
       "went on for 1000 pages in a row without naming anything new"},
      {"fresh tokens, the same keys again",
       [](auto&, std::size_t n) { return Page{{"d/a", "d/b"}, token_of(n)}; }, kBound + 1,
       "without naming anything new"},
      {"fresh tokens, the keys of a few pages over and over",
       [](auto&, std::size_t n) { return Page{{fmt::format("d/{}", n % 5)}, token_of(n)}; }, kBound + 5,
       "without naming anything new"},
      {"fresh tokens, new names outside the prefix",
       [](auto&, std::size_t n) { return Page{{fmt::format("e/{}", n)}, token_of(n)}; }, kBound,
       "without naming anything new"},
  };
  for (const Case& c : cases) {
    Outcome got = walk(c.page);
    EXPECT_EQ(got.pages, c.pages) << c.name << ": " << got.error;
    if (c.error == nullptr) {
      EXPECT_EQ(got.error, "") << c.name;
    } else {
      EXPECT_NE(got.error.find(c.error), std::string::npos) << c.name << ": " << got.error;
      EXPECT_NE(got.error.find("\"d/\""), std::string::npos) << c.name << ": " << got.error;
    }
  }
}

TEST(PageRules, ANameOutsideThePrefixIsNamedInTheFailure) {
  PageRules rules("Memory", "d/");
  EXPECT_TRUE(rules.check_under("d/x").has_value());
  auto outside = rules.check_under("dx");
  ASSERT_FALSE(outside.has_value());
  EXPECT_NE(outside.error().to_string().find("\"dx\", which does not lie under it"), std::string::npos)
      << outside.error().to_string();
  EXPECT_TRUE(PageRules("Memory", "").check_under("anything").has_value());
}

// A service that hands out a fresh 64 KiB token with every empty page: the
// rules hold the token in use and a word for each earlier one, never the
// earlier tokens themselves, and still know an earlier token when it comes
// back.
TEST(PageRules, LargeTokensAreKeptAsWords) {
  const std::string filler(64 * 1024, 'x');
  auto big_token = [&](std::size_t n) { return fmt::format("{}{}", filler, n); };
  constexpr std::size_t kHeld = 256 * 1024;  // far below the 62 MiB of a thousand tokens

  PageRules endless("Memory", "d/");
  std::size_t most = 0;
  std::size_t pages = 0;
  std::string error;
  while (pages < 10 * kBound) {
    auto more = endless.page_done(big_token(pages++));
    most = std::max(most, endless.retained_bytes());
    if (!more) {
      error = more.error().to_string();
      break;
    }
  }
  EXPECT_EQ(pages, kBound);
  EXPECT_NE(error.find("without naming anything new"), std::string::npos) << error;
  EXPECT_LT(most, kHeld);

  PageRules looping("Memory", "d/");
  for (std::size_t n = 0; n < 5; ++n) {
    looping.saw(fmt::format("d/{}", n));
    ASSERT_TRUE(looping.page_done(big_token(n)).value());
  }
  looping.saw("d/5");
  auto again = looping.page_done(big_token(2));
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().to_string().find("handed back a continuation token it had given before"),
            std::string::npos);
  EXPECT_LT(looping.retained_bytes(), kHeld);
}

}  // namespace
