/*
 * Tests expand_alias_path: the "$." anchor step against a config file's directory, "~" and $VAR
 * expansion, the home fallbacks, backslash URLs, and the warning for "~user". fake_env supplies
 * variables and a user home from fixed values, so most cases never read the process environment.
 * run_cases compares each path and anchor pair with the expected text. FieldSink is installed once
 * as the log subscriber, and take drains what it caught between checks.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelk_aliases/expand.hpp"
#include "zelk_log/log.hpp"

namespace {

using zelk_aliases::ExpandEnv;
using zelk_aliases::expand_alias_path;

// Keeps the events of this binary with their fields.
class FieldSink : public zelk_log::Subscriber {
 public:
  // Owned copies, so each event outlives the on_event call that reported it.
  struct Seen {
    std::string target;
    zelk_log::Level level;
    std::string message;
    std::vector<zelk_log::Field> fields;
  };
  void on_event(const zelk_log::Event& e) override {
    // Events may be reported from any thread, so both on_event and take lock mu_.
    std::lock_guard lock(mu_);
    seen_.push_back({std::string(e.target), e.level, e.message, e.fields});
  }
  std::vector<Seen> take() {
    std::lock_guard lock(mu_);
    // Leaves the list empty, so the next take sees only events logged after this one.
    return std::exchange(seen_, {});
  }
  static FieldSink& get() {
    // The static initialiser installs the subscriber on first use only; the shared_ptr keeps it
    // alive for the rest of the program.
    static auto sink = [] {
      auto s = std::make_shared<FieldSink>();
      zelk_log::set_subscriber(s);
      return s;
    }();
    return *sink;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// The first function resolves variables from the map, giving nullopt for a missing name. The
// second supplies the user home, which HomeVariants shows is used only when HOME is unset.
ExpandEnv fake_env(std::map<std::string, std::string> vars,
                   std::optional<std::string> user_home = "/db/home") {
  return ExpandEnv{
      [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
      },
      [user_home] { return user_home; }};
}

struct Case {
  const char* path;
  std::optional<const char*> anchor;
  const char* expected;
};

void run_cases(const ExpandEnv& env, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    std::optional<std::string_view> anchor;
    // The view refers to a string literal in the case table, so it stays valid through the call.
    if (c.anchor) anchor = *c.anchor;
    EXPECT_EQ(expand_alias_path(c.path, anchor, env), c.expected)
        << "path=" << c.path << " anchor=" << (c.anchor ? *c.anchor : "<none>");
  }
}

const std::nullopt_t none = std::nullopt;

TEST(ExpandAliasPath, AnchorStep) {
  auto env = fake_env({{"HOME", "/home/u"}});
  run_cases(env, {
      {"$./data", "/p/q/c.yaml", "/p/q/data"},
      {"$.data", "/p/q/c.yaml", "/p/q/data"},
      {"$.", "/p/q/c.yaml", "/p/q"},
      {"$./", "/p/q/c.yaml", "/p/q/"},
      {"$..", "/p/q/c.yaml", "/p"},
      {"$../x/./y/../z", "/p/q/c.yaml", "/p/x/z"},
      {"$.//x", "/p/q/c.yaml", "/p/q/x"},
      {"$./x", "/p/", "/p/x"},
      {"$.\\x\\y", "C:\\cfg\\c.yaml", "C:/cfg/x/y"},
      {"$./x", "~/cfg/c.yaml", "/home/u/cfg/x"},
      // Object-store anchors: the bucket can be climbed out of.
      {"$./x", "s3://bucket/dir/c.yaml", "s3://bucket/dir/x"},
      {"$../../x", "s3://bucket/c.yaml", "s3://x"},
      // Without a directory in the anchor the rest is taken as written.
      {"$./x", none, "x"},
      {"$.", none, "."},
      {"$./x/../y", none, "x/../y"},
      {"$./", none, "."},
      {"$.//x", none, "/x"},
      {"$./x", "c.yaml", "x"},
      // A relative anchor has no root to keep.
      {"$../../x", "a/c.yaml", "x"},
  });
}

// Climbing with ".." never removes the root of a local anchor.
TEST(ExpandAliasPath, ClimbingStopsAtTheRoot) {
  auto env = fake_env({});
  run_cases(env, {
      {"$./../../../x", "/p/c.yaml", "/x"},
      {"$./../../x", "/p/c.yaml", "/x"},
      {"$.", "/c.yaml", "/"},
      {"$./", "/c.yaml", "/"},
      {"$./x", "/c.yaml", "/x"},
      {"$...", "/c.yaml", "/"},
      {"$.", "C:/c.yaml", "C:/"},
      {"$./../../x", "C:\\p\\c.yaml", "C:/x"},
      {"$./../../x", "//srv/share/c.yaml", "//x"},
      {"$./../x", "file:///p/c.yaml", "file:///x"},
  });
}

TEST(ExpandAliasPath, UserAndEnvironmentSteps) {
  auto env = fake_env({{"HOME", "/home/u"}, {"X", "a\\b"}, {"Y", "$HOME"}, {"B", "s3://b"},
                       {"HOME_X", "/hx"}, {"EMPTY", ""}});
  // Variables inside a URL are not spliced in. Unknown names and unclosed "${" are kept literally.
  // Expansion is a single pass, so $Y stays "$HOME". $HOME_X takes the longest name, "$$HOME"
  // keeps its first "$", a backslash in a value becomes "/", and an empty value leaves "/x".
  run_cases(env, {
      {"s3://b/$HOME/~", none, "s3://b/$HOME/~"},
      {"C:\\data\\x", none, "C:/data/x"},
      {"", none, ""},
      {"~", none, "/home/u"},
      {"~/x", none, "/home/u/x"},
      {"$HOME/x", none, "/home/u/x"},
      {"${HOME}/x", none, "/home/u/x"},
      {"$NOPE/x", none, "$NOPE/x"},
      {"${NOPE}/x", none, "${NOPE}/x"},
      {"${HOME", none, "${HOME"},
      {"${NOPE}/${HOME}/${Q", none, "${NOPE}//home/u/${Q"},
      {"${HOME${HOME}", none, "${HOME${HOME}"},
      {"$/x", none, "$/x"},
      {"$", none, "$"},
      {"${}", none, "${}"},
      {"$$HOME", none, "$/home/u"},
      {"a$HOME.b", none, "a/home/u.b"},
      {"$HOME_X", none, "/hx"},
      {"$EMPTY/x", none, "/x"},
      {"$X/c", none, "a/b/c"},
      {"$Y", none, "$HOME"},
      {"$B/x", none, "s3://b/x"},
      {"~/$HOME", none, "/home/u//home/u"},
  });
}

TEST(ExpandAliasPath, HomeVariants) {
  // A trailing slash on HOME is dropped except for the root. An empty HOME gives "" for "~" and
  // "/x" for "~/x". An unset HOME falls back to the user home, and with neither set "~" is kept.
  struct HomeCase {
    std::optional<std::string> home;
    std::optional<std::string> user_db;
    const char* tilde;
    const char* tilde_x;
  } cases[] = {
      {"/home/u/", "/db", "/home/u", "/home/u/x"},
      {"/", "/db", "/", "/x"},
      {"", "/db", "", "/x"},
      {std::nullopt, "/db/u", "/db/u", "/db/u/x"},
      {std::nullopt, std::nullopt, "~", "~/x"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.home) vars["HOME"] = *c.home;
    auto env = fake_env(vars, c.user_db);
    EXPECT_EQ(expand_alias_path("~", std::nullopt, env), c.tilde) << c.home.value_or("<unset>");
    EXPECT_EQ(expand_alias_path("~/x", std::nullopt, env), c.tilde_x) << c.home.value_or("<unset>");
  }
}

// A URL written with backslashes is still a URL: no variable is spliced in.
TEST(ExpandAliasPath, BackslashUrlsAreNotExpanded) {
  // As an anchor, the same backslash form is read as a URL with "/" separators.
  auto env = fake_env({{"VAR", "secret"}, {"HOME", "/home/u"}});
  run_cases(env, {
      {"https:\\\\host\\$VAR", none, "https:\\\\host\\$VAR"},
      {"s3:\\\\b\\${VAR}", none, "s3:\\\\b\\${VAR}"},
      {"$./x", "s3:\\\\bucket\\c.yaml", "s3://bucket/x"},
  });
}

TEST(ExpandAliasPath, TildeWithUserNameIsKeptAndWarnedOnce) {
  // The filter lets "zelk" targets log at Trace until the initial filter is restored at the end,
  // and the first take discards events from earlier tests.
  auto& sink = FieldSink::get();
  zelk_log::set_filter(zelk_log::Filter({{"zelk", zelk_log::Level::Trace}}));
  sink.take();
  auto env = fake_env({{"HOME", "/home/u"}, {"VAR", "secret"}});
  // "~\\x" still has its backslash converted but is not expanded, and "~bob/$VAR" still expands
  // its variable while keeping "~bob".
  const std::pair<const char*, const char*> cases[] = {
      {"~bob/x", "~bob/x"},
      {"~\\x", "~/x"},
      {"~bob/$VAR", "~bob/secret"},
  };
  for (auto [in, out] : cases) {
    EXPECT_EQ(expand_alias_path(in, std::nullopt, env), out);
    auto seen = sink.take();
    // Exactly one warning is logged for each such call.
    ASSERT_EQ(seen.size(), 1u) << in;
    EXPECT_EQ(seen[0].target, "zelk.native.aliases");
    EXPECT_EQ(seen[0].level, zelk_log::Level::Warn);
    EXPECT_EQ(seen[0].message,
              "only a bare `~` expands to the home directory; keeping the path literal");
    ASSERT_EQ(seen[0].fields.size(), 1u);
    EXPECT_EQ(seen[0].fields[0].name, "path");
    // The text as written: an expanded value never reaches the log.
    EXPECT_EQ(std::get<std::string>(seen[0].fields[0].value), in);
  }
  // A bare "~" followed by a separator expands without any warning.
  EXPECT_EQ(expand_alias_path("~/x", std::nullopt, env), "/home/u/x");
  EXPECT_TRUE(sink.take().empty());
  zelk_log::set_filter(zelk_log::Filter::initial());
}

TEST(ExpandAliasPath, ProcessEnvironmentIsRead) {
  // Only this test touches the real environment, before any thread starts.
  ::setenv("ZELK_EXPAND_TEST_VAR", "/from/env", 1);
  EXPECT_EQ(expand_alias_path("$ZELK_EXPAND_TEST_VAR/x"), "/from/env/x");
  ::unsetenv("ZELK_EXPAND_TEST_VAR");
  // Once the variable is unset, the braced form is kept as written.
  EXPECT_EQ(expand_alias_path("${ZELK_EXPAND_TEST_VAR}/x"), "${ZELK_EXPAND_TEST_VAR}/x");
}

}  // namespace
