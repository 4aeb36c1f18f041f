#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "zelk_url/normalize.hpp"
#include "zelk_url/url.hpp"

namespace {

using zelk_url::PathType;
using zelk_url::Scheme;
using zelk_url::Url;
using zelk_url::UrlError;

struct ParseCase {
  std::string in;
  Scheme scheme;
  std::string path, query, text;
};

TEST(UrlParse, ClassifiesNormalisesAndRenders) {
  const ParseCase cases[] = {
      {"", Scheme::Relative, "", "", ""},
      {"   ", Scheme::Relative, ".", "", "."},
      // local POSIX and network shares
      {"  /a/b/ ", Scheme::File, "/a/b", "", "/a/b"},
      {"/..", Scheme::File, "/", "", "/"},
      {"/../a", Scheme::File, "/a", "", "/a"},
      {"///a", Scheme::File, "/a", "", "/a"},
      {"//server/share/x", Scheme::File, "//server/share/x", "", "//server/share/x"},
      {"//server/../..", Scheme::File, "//", "", "//"},
      {"\\\\server\\share", Scheme::File, "//server/share", "", "//server/share"},
      {"\\x", Scheme::File, "/x", "", "/x"},
      // relative
      {"a/b/../c/./d/", Scheme::Relative, "a/c/d", "", "./a/c/d"},
      {"./x", Scheme::Relative, "x", "", "./x"},
      {"../x", Scheme::Relative, "../x", "", "../x"},
      {".hidden/x", Scheme::Relative, ".hidden/x", "", ".hidden/x"},
      {".", Scheme::Relative, ".", "", "."},
      {"a/../..", Scheme::Relative, "..", "", ".."},
      {"ab:c", Scheme::Relative, "ab:c", "", "./ab:c"},
      {"mailto:x", Scheme::Relative, "mailto:x", "", "./mailto:x"},
      {"dir name/\xC3\xA9t\xC3\xA9", Scheme::Relative, "dir name/\xC3\xA9t\xC3\xA9", "", "./dir name/\xC3\xA9t\xC3\xA9"},
      // Windows drives
      {"C:\\Users\\me", Scheme::File, "C:/Users/me", "", "C:/Users/me"},
      {"c:/x/", Scheme::File, "C:/x", "", "C:/x"},
      {"/c:/x", Scheme::File, "C:/x", "", "C:/x"},
      {"file:///c:/x", Scheme::File, "C:/x", "", "C:/x"},
      {"c:", Scheme::File, "C:", "", "C:"},
      {"C:\\", Scheme::File, "C:", "", "C:"},
      {"a:b", Scheme::File, "A:b", "", "A:b"},
      {"c:/../d:", Scheme::File, "d:", "", "d:"},  // the drive is upper-cased before ".." removes it
      {"c:\\x\\..\\y", Scheme::File, "C:/y", "", "C:/y"},
      {"/c:/x/./", Scheme::File, "C:/x", "", "C:/x"},
      // object stores and HTTP
      {"s3://bucket/a//b/./c/", Scheme::S3, "bucket/a/b/c", "", "s3://bucket/a/b/c"},
      {"S3://Bucket/Key", Scheme::S3, "Bucket/Key", "", "s3://Bucket/Key"},
      {"s3://", Scheme::S3, ".", "", "s3://."},
      {"s3://bucket/../../x", Scheme::S3, "../x", "", "s3://../x"},
      {"s3:///b/k", Scheme::S3, "/b/k", "", "s3:///b/k"},
      {"http://host/../x", Scheme::Http, "x", "", "http://x"},
      {"gs://b/k", Scheme::Gs, "b/k", "", "gs://b/k"},
      {"abfs://c/k", Scheme::Abfs, "c/k", "", "abfs://c/k"},
      {"abfss://c/k", Scheme::Abfss, "c/k", "", "abfss://c/k"},
      {"api://x/y", Scheme::Api, "x/y", "", "api://x/y"},
      {"HTTPS://h/p", Scheme::Https, "h/p", "", "https://h/p"},
      // queries, fragments, percent signs
      {"http://host:8080/a?x=1&y=2", Scheme::Http, "host:8080/a", "x=1&y=2", "http://host:8080/a?x=1&y=2"},
      {"https://h/p?", Scheme::Https, "h/p", "", "https://h/p"},
      {"a?b?c", Scheme::Relative, "a", "b?c", "./a?b?c"},
      {"s3://b/p/?v=../x//", Scheme::S3, "b/p", "v=../x//", "s3://b/p?v=../x//"},
      {"http://h/p#f", Scheme::Http, "h/p#f", "", "http://h/p#f"},
      {"s3://b/x%20y", Scheme::S3, "b/x%20y", "", "s3://b/x%20y"},
      // alias tokens
      {"<DATA>/runs/../x", Scheme::Alias, "<DATA>/x", "", "<DATA>/x"},
      {"<D_2>", Scheme::Alias, "<D_2>", "", "<D_2>"},
      {"<data>/x", Scheme::Relative, "<data>/x", "", "./<data>/x"},
      {"<2D>/x", Scheme::Relative, "<2D>/x", "", "./<2D>/x"},
      {"<>/x", Scheme::Relative, "<>/x", "", "./<>/x"},
      // custom and explicit schemes
      {"myproto://Host/A", Scheme::custom("myproto"), "Host/A", "", "myproto://Host/A"},
      {"MyProto://Host/A", Scheme::custom("myproto"), "Host/A", "", "myproto://Host/A"},
      {"://x", Scheme::Relative, "x", "", "./x"},
      {"relative://a/b", Scheme::Relative, "a/b", "", "./a/b"},
      {"alias://<A>/x", Scheme::Alias, "<A>/x", "", "<A>/x"},
      {"file://rel/x", Scheme::File, "rel/x", "", "rel/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: \"" + c.in + "\"");
    Url u = Url::parse(c.in);
    EXPECT_EQ(u.scheme(), c.scheme) << u.scheme();
    EXPECT_EQ(u.path(), c.path);
    EXPECT_EQ(u.query(), c.query);
    EXPECT_EQ(u.to_str(), c.text);
    EXPECT_EQ(fmt::format("{}", u), c.text);
    // The canonical text is stable: rendering what it parses to gives itself,
    // except for a File path that reads back as relative ("file://rel/x") and
    // a drive letter that only surfaced after ".." ("c:/../d:").
    if (c.in != "file://rel/x" && c.in != "c:/../d:") {
      EXPECT_EQ(Url::parse(c.text).to_str(), c.text);
    }
  }
}

// Texts longer than any scratch room take the same rules.
TEST(UrlParse, LongTexts) {
  std::string in = "c:\\", want = "C:/";
  for (int i = 0; i < 600; ++i) in += "a\\";
  in += "..\\b";
  for (int i = 0; i < 599; ++i) want += "a/";
  want += "b";
  EXPECT_EQ(Url::parse(in).to_str(), want);
  EXPECT_EQ(Url::parse(" s3://b/" + std::string(4000, 'k') + "/./x/ ").to_str(),
            "s3://b/" + std::string(4000, 'k') + "/x");
}

// "file://localhost/x" is the absolute path "/x" whatever the case of the
// host; any other host text stays the relative path it always was.
TEST(UrlParse, FileLocalhostIsTheAbsolutePathAfterTheHost) {
  const ParseCase cases[] = {
      {"file://localhost/tmp/x.txt", Scheme::File, "/tmp/x.txt", "", "/tmp/x.txt"},
      {"file://LOCALHOST/tmp/x.txt", Scheme::File, "/tmp/x.txt", "", "/tmp/x.txt"},
      {"FILE://LocalHost/tmp/../x", Scheme::File, "/x", "", "/x"},
      {"file://localhost/", Scheme::File, "/", "", "/"},
      {"file://localhost//srv/share", Scheme::File, "//srv/share", "", "//srv/share"},
      {"file://localhost/c:/x", Scheme::File, "C:/x", "", "C:/x"},
      {"file://localhost/a?v=1", Scheme::File, "/a", "v=1", "/a?v=1"},
      {" file://localhost\\a\\b ", Scheme::File, "/a/b", "", "/a/b"},
      // Not the localhost host: the text after "file://" as it stands.
      {"file://localhost", Scheme::File, "localhost", "", "localhost"},
      {"file://localhostx/a", Scheme::File, "localhostx/a", "", "localhostx/a"},
      {"file://local/a", Scheme::File, "local/a", "", "local/a"},
      {"file://host/localhost/a", Scheme::File, "host/localhost/a", "", "host/localhost/a"},
      {"file://localhost?/a", Scheme::File, "localhost", "/a", "localhost?/a"},
      {"s3://localhost/a", Scheme::S3, "localhost/a", "", "s3://localhost/a"},
      {"localhost/a", Scheme::Relative, "localhost/a", "", "./localhost/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: \"" + c.in + "\"");
    Url u = Url::parse(c.in);
    EXPECT_EQ(u.scheme(), c.scheme) << u.scheme();
    EXPECT_EQ(u.path(), c.path);
    EXPECT_EQ(u.query(), c.query);
    EXPECT_EQ(u.to_str(), c.text);
    // Prefix keys read the text the same way.
    std::string key = c.text;
    while (!key.empty() && key.back() == '/') key.pop_back();
    EXPECT_EQ(zelk_url::canonical_prefix(c.in), key);
  }
  EXPECT_EQ(Url::parse("file://localhost/tmp/x.txt"), Url::parse("/tmp/x.txt"));
  EXPECT_FALSE(Url::parse("file://localhost/tmp/x.txt").is_cwd_relative());
}

TEST(UrlParse, FileUrlOfRelativePathReadsBackAsRelative) {
  Url back = Url::parse(Url::parse("file://rel/x").to_str());
  EXPECT_EQ(back.scheme(), Scheme::Relative);
  EXPECT_EQ(back.path(), "rel/x");
}

TEST(UrlParse, EqualityComparesSchemePathAndQuery) {
  EXPECT_EQ(Url::parse("s3://b/x/"), Url::parse("S3://b/x"));
  EXPECT_EQ(Url::parse("a"), Url::parse("./a"));
  EXPECT_EQ(Url::parse("C:\\x\\..\\y"), Url::parse("/c:/y"));
  EXPECT_NE(Url::parse("s3://b/x"), Url::parse("s3://b/x?v=1"));
  EXPECT_NE(Url::parse("s3://b/x"), Url::parse("gs://b/x"));
  EXPECT_NE(Url::parse("a://x"), Url::parse("b://x"));  // custom names differ
  EXPECT_NE(Url::parse("/a"), Url::parse("a"));
}

TEST(UrlAnchor, AFixedRelativePathKeepsItsTextAndCarriesItsDirectory) {
  const Url rel = Url::parse("d/x.txt");
  const Url at = rel.anchored("/work/a");
  EXPECT_EQ(at.anchor(), "/work/a");
  EXPECT_EQ(at.to_str(), "./d/x.txt");
  EXPECT_EQ(at.scheme(), Scheme::Relative);
  EXPECT_EQ(at.path(), "d/x.txt");
  EXPECT_TRUE(rel.anchor().empty());
  // Fixed to another directory, or to none, it names another location.
  EXPECT_NE(at, rel);
  EXPECT_NE(at, rel.anchored("/work/b"));
  EXPECT_EQ(at, rel.anchored("/work/a"));
  EXPECT_EQ(at.anchored(""), rel);
  // What is reached from it stays fixed to the same directory.
  const Url reached[] = {at.parent(), at.parent().parent().parent(), (at / "y").value(),
                         at.join(Url::parse("../z")).value()};
  for (const Url& u : reached) EXPECT_EQ(u.anchor(), "/work/a") << u;
  EXPECT_EQ(reached[0].to_str(), "./d");
  EXPECT_EQ(reached[1].to_str(), "..");
  // So does every path the file system takes against the working directory:
  // "file://" with a relative path and the drive-letter forms.
  for (const char* text : {"file://d/x.txt", "FILE://d/x.txt", "C:/x", "c:x", "C:\\x", "/C:/x", "file:///c:/x"}) {
    const Url u = Url::parse(text);
    EXPECT_TRUE(u.is_cwd_relative()) << text;
    const Url fixed = u.anchored("/work/a");
    EXPECT_EQ(fixed.anchor(), "/work/a") << text;
    EXPECT_EQ(fixed.to_str(), u.to_str()) << text;
    EXPECT_EQ(fixed.scheme(), Scheme::File) << text;
  }
  // No other path takes one.
  for (const char* text : {"/abs/x", "//srv/x", "s3://b/k", "<A>/x", "http://h/p"}) {
    const Url u = Url::parse(text);
    EXPECT_EQ(u.anchored("/work/a"), u) << text;
    EXPECT_TRUE(u.anchored("/work/a").anchor().empty()) << text;
  }
}

TEST(UrlFromPath, DecodesLossilyAndTurnsBackslashes) {
  Url u = Url::from_path(std::string_view("dir\\sub\\f.txt"));
  EXPECT_EQ(u.scheme(), Scheme::Relative);
  EXPECT_EQ(u.path(), "dir/sub/f.txt");
  Url bad = Url::from_path(std::string_view("/d/f\xFF.txt"));
  EXPECT_EQ(bad.scheme(), Scheme::File);
  EXPECT_EQ(bad.path(), "/d/f\xEF\xBF\xBD.txt");
  EXPECT_EQ(Url::from_path(std::filesystem::path("/tmp/x/../y")).to_str(), "/tmp/y");
  EXPECT_EQ(Url::from_path("rel\\x").to_str(), "./rel/x");
  EXPECT_EQ(Url::from_path(std::string("/a/b/")).to_str(), "/a/b");
}

TEST(Classification, GetScheme) {
  const std::pair<std::string, Scheme> cases[] = {
      {"file://x", Scheme::File},  {"s3://b", Scheme::S3},        {"S3://b", Scheme::S3},
      {"a", Scheme::Relative},     {"", Scheme::Relative},        {"/", Scheme::File},
      {"c:", Scheme::File},        {"\\x", Scheme::Relative},     {"<A>/x", Scheme::Alias},
      {"\\\\x", Scheme::File},     {"ab:c", Scheme::Relative},    {"x://y", Scheme::custom("x")},
      {"://x", Scheme::custom("")}, {"a/b://c", Scheme::custom("a/b")}, {"http://h", Scheme::Http},
      {"abfss://c", Scheme::Abfss}, {"abfs://c", Scheme::Abfs},   {"<A>://x", Scheme::Alias},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(zelk_url::get_scheme(in), want) << "input: " << in;
}

TEST(Classification, RelativeAndPathType) {
  const std::pair<std::string, bool> rel[] = {
      {"", true}, {"a", true}, {"<A>/x", true}, {"\\x", true}, {"ab:c", true},
      {"/a", false}, {"c:x", false}, {"s3://b", false}, {"\\\\x", false}, {"a://b", false},
  };
  for (const auto& [in, want] : rel) EXPECT_EQ(zelk_url::is_relative_url(in), want) << "input: " << in;

  const std::pair<std::string, PathType> types[] = {
      {"//x", PathType::Unc},        {"\\\\x", PathType::Unc},      {"c:", PathType::Windows},
      {"C:/x", PathType::Windows},   {"/c:", PathType::Windows},    {"/x", PathType::Posix},
      {"ca:/x", PathType::Posix},    {"", PathType::Posix},         {"/", PathType::Posix},
      {"c", PathType::Posix},        {"1:", PathType::Posix},
  };
  for (const auto& [in, want] : types) EXPECT_EQ(zelk_url::get_path_type(in), want) << "input: " << in;
}

TEST(Classification, SplitUrlAndSchemeNames) {
  EXPECT_EQ(zelk_url::split_url("s3://b/k://x"), std::make_pair(std::string_view("s3"), std::string_view("b/k://x")));
  EXPECT_EQ(zelk_url::split_url("/a/b"), std::make_pair(std::string_view(), std::string_view("/a/b")));
  EXPECT_EQ(zelk_url::split_url("://"), std::make_pair(std::string_view(), std::string_view()));

  EXPECT_EQ(Scheme::from_scheme_str("HTTPS"), Scheme::Https);
  EXPECT_EQ(Scheme::from_scheme_str("Relative"), Scheme::Relative);
  EXPECT_EQ(Scheme::from_scheme_str(""), Scheme::custom(""));
  EXPECT_EQ(Scheme::from_scheme_str("S3X"), Scheme::custom("s3x"));
  EXPECT_EQ(Scheme::from_scheme_str("LongCustomName"), Scheme::custom("longcustomname"));
  EXPECT_EQ(Scheme::from_scheme_str("\xC3\x89X"), Scheme::custom("\xC3\x89x"));  // only ASCII folds
  EXPECT_EQ(fmt::format("{}", Scheme::custom("x-y")), "x-y");
  EXPECT_EQ(fmt::format("{}", Scheme(Scheme::Abfss)), "abfss");
  EXPECT_NE(Scheme::custom("a"), Scheme::custom("b"));
  EXPECT_NE(Scheme::custom("s3"), Scheme(Scheme::S3));
}

TEST(UrlJoin, ResolvesRelativeAndAliasRightSides) {
  struct Case {
    std::string base, rhs, want;
  };
  const Case cases[] = {
      {"s3://b/a", "c/../d", "s3://b/a/d"},
      {"s3://b/a", "../../..", "s3://.."},
      {"s3://b/a", ".", "s3://b/a"},
      {"s3://b/a", "", "s3://b/a"},
      {"", "x/y", "./x/y"},
      {".", "x", "./x"},
      {"..", "x", "../x"},
      {"/", "x", "/x"},
      {"//", "x", "//x"},
      {"/a", "<B>/x", "/a/<B>/x"},
      {"<A>/p", "q", "<A>/p/q"},
      {"C:", "x", "C:/x"},
      {"s3://b/a?v=1", "x", "s3://b/a/x?v=1"},
      {"s3://b/a", "x?w=2", "s3://b/a/x?w=2"},
      {"s3://b/a?v=1", "x?w=2", "s3://b/a/x?v=1"},
      {"relative://a", "relative:////b", "./a/b"},
      {"/", "relative:///x", "/x"},
  };
  for (const auto& c : cases) {
    auto r = Url::parse(c.base).join(Url::parse(c.rhs));
    ASSERT_TRUE(r.has_value()) << c.base << " + " << c.rhs;
    EXPECT_EQ(r->to_str(), c.want) << c.base << " + " << c.rhs;
    EXPECT_EQ(r->scheme(), Url::parse(c.base).scheme());
  }
}

TEST(UrlJoin, AbsoluteRightSideIsAnErrorValue) {
  const Url base = Url::parse("s3://b/a");
  for (const char* rhs : {"/x", "s3://c", "c:x", "//srv/x", "a://b", "http://h", "file://x"}) {
    auto joined = base.join(Url::parse(rhs));
    ASSERT_FALSE(joined.has_value()) << rhs;
    EXPECT_EQ(joined.error(), UrlError::JoinAbsolute);
    auto divided = base / rhs;
    ASSERT_FALSE(divided.has_value()) << rhs;
    EXPECT_EQ(divided.error(), UrlError::JoinAbsolute);
  }
  EXPECT_EQ(fmt::format("{}", UrlError::JoinAbsolute), "JoinAbsolute");
}

TEST(UrlJoin, DivisionBuildsChildren) {
  EXPECT_EQ((Url::parse("s3://b/p") / "index.zelk.json")->to_str(), "s3://b/p/index.zelk.json");
  EXPECT_EQ((Url::parse("/data") / "my file.txt")->to_str(), "/data/my file.txt");
  EXPECT_EQ((Url::parse("/data") / "..")->to_str(), "/");
}

TEST(UrlNavigation, Parent) {
  const std::pair<std::string, std::string> cases[] = {
      {"s3://b/x", "s3://b"},   {"s3://b", "s3://."},  {"s3://.", "s3://.."}, {"s3://..", "s3://../.."},
      {"a", "."},               {".", ".."},           {"..", "../.."},       {"../a", ".."},
      {"/a", "/"},              {"/", "/"},            {"//srv", "//"},       {"//", "//"},
      {"//srv/s/x", "//srv/s"}, {"C:/x", "C:"},        {"C:", "."},           {"", ""},
      {"<A>/x", "<A>"},         {"http://h/p?q=1", "http://h?q=1"},
  };
  for (const auto& [in, want] : cases) {
    Url u = Url::parse(in);
    Url p = u.parent();
    EXPECT_EQ(p.to_str(), want) << "parent of " << in;
    EXPECT_EQ(p.scheme(), u.scheme()) << "parent of " << in;
    // Same as the general rule: the join with "..".
    EXPECT_EQ(p, u.path().empty() ? u : u.join(Url::parse("..")).value()) << "parent of " << in;
  }
}

TEST(UrlNavigation, NameAndParts) {
  struct Case {
    std::string in, name;
    std::vector<std::string_view> parts;
  };
  const Case cases[] = {
      {"s3://b/x/y.json", "y.json", {"b", "x", "y.json"}},
      {"s3://b", "b", {"b"}},
      {"/", "", {}},
      {"", "", {}},
      {"//server/s", "s", {"server", "s"}},
      {".", ".", {"."}},
      {"../../a", "a", {"..", "..", "a"}},
      {"/a/b?q=x/y", "b", {"a", "b"}},
  };
  for (const auto& c : cases) {
    Url u = Url::parse(c.in);
    EXPECT_EQ(u.name(), c.name) << c.in;
    EXPECT_EQ(u.parts(), c.parts) << c.in;
  }
}

TEST(PrefixText, CanonicalPrefixAndPrefixMatch) {
  const std::pair<std::string, std::string> canon[] = {
      {"s3://b/x/", "s3://b/x"}, {"/", ""}, {"//", ""}, {" ./a/ ", "./a"}, {"s3://b?x=/", "s3://b?x="},
      {"S3://b//x", "s3://b/x"}, {"C:\\", "C:"}, {"", ""},
  };
  for (const auto& [in, want] : canon) EXPECT_EQ(zelk_url::canonical_prefix(in), want) << "input: " << in;

  struct Match {
    std::string prefix, candidate;
    bool want;
  };
  const Match matches[] = {
      {"s3://b", "s3://b/x", true}, {"s3://b", "s3://b", true},  {"s3://b", "s3://bx", false},
      {"", "/x", true},             {"", "", true},              {"", "x", false},
      {"s3://b/", "s3://b/x", false}, {"s3://b/x", "s3://b", false}, {"S3://b", "s3://b/x", false},
  };
  for (const auto& m : matches)
    EXPECT_EQ(zelk_url::is_prefix_match(m.prefix, m.candidate), m.want) << m.prefix << " vs " << m.candidate;
}

}  // namespace
