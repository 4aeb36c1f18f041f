// The credential chain without a network: shared-file parsing, command
// splitting, credential JSON, which source the chain picks, and the cache.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <future>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "zelk_storage/object_store/aws_chain.hpp"
#include "zelk_storage/object_store/aws_profile.hpp"
#include "zelk_storage/support/await_on.hpp"
#include "zelk_storage/support/aws_home.hpp"

namespace zelk_storage::object_store::aws {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(AwsProfileFileTest, SectionsCommentsAndContinuations) {
  // '#' after whitespace starts a comment but ';' inside a value does not; Role_Arn is found as
  // role_arn; only [default], [profile NAME] and [sso-session NAME] name sections, so the bare
  // [dev] here is ignored; extra spaces inside brackets are trimmed; indented lines under an empty
  // "s3 =" and after "note" join with '\n'; a nameless [profile] and an unclosed header are
  // dropped with their keys.
  const char* config = R"([default]
region = us-west-2   # trailing comment
output=json;not a comment

[profile dev]
Role_Arn = arn:aws:iam::1:role/r
source_profile=base
  ; a comment line inside a section
[dev]
region = ignored-bare-section
[profile  spaced ]   ; comment after a section
region=eu-west-1
[sso-session corp]
sso_start_url = https://corp.example/start
sso_region = us-east-2
[profile multi]
s3 =
  max_concurrent_requests = 10
  addressing_style = path
note = first
  second   # cut
[profile]
region = nameless
[profile broken
region = never
)";
  // In the credentials file section names are taken literally, so [profile dev] is a profile
  // called "profile dev", and a '#' right after a character stays in the value, as in secret#kept.
  const char* creds = R"(
# comment
[base]
aws_access_key_id = AKIDBASE
aws_secret_access_key = secret#kept
[profile dev]
region = literal-name-in-credentials
[dev]
region = from-credentials
)";
  // Both files merge into one set, config first; where both give the same key for one profile, the
  // credentials file's value wins.
  ProfileSet set;
  parse_profile_file(config, ProfileFileKind::Config, set);
  parse_profile_file(creds, ProfileFileKind::Credentials, set);

  struct Case {
    const char* profile;
    const char* key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"default", "region", "us-west-2"},
      {"default", "output", "json;not a comment"},
      {"dev", "role_arn", "arn:aws:iam::1:role/r"},
      {"dev", "source_profile", "base"},
      {"dev", "region", "from-credentials"},  // the credentials file wins
      {"spaced", "region", "eu-west-1"},
      {"multi", "s3", "max_concurrent_requests = 10\naddressing_style = path"},
      {"multi", "note", "first\nsecond"},
      {"base", "aws_secret_access_key", "secret#kept"},
      {"profile dev", "region", "literal-name-in-credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + "." + c.key);
    const Properties* p = set.profile(c.profile);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(property(*p, c.key), c.value);
  }
  // Neither the nameless [profile] nor the unclosed [profile broken yields a profile.
  EXPECT_EQ(set.profile("profile"), nullptr);
  EXPECT_EQ(set.profile("broken"), nullptr);
  ASSERT_NE(set.sso_session("corp"), nullptr);
  EXPECT_EQ(property(*set.sso_session("corp"), "sso_region"), "us-east-2");
  // "[dev]" in the config file names no profile: its region never showed up.
  EXPECT_NE(property(*set.profile("dev"), "region"), "ignored-bare-section");
}

// A [profile default] section replaces the bare [default] as a whole: its region wins and
// only_bare from the bare section is not merged in.
TEST(AwsProfileFileTest, PrefixedDefaultWinsOverBareDefault) {
  ProfileSet set;
  parse_profile_file("[default]\nregion=a\nonly_bare=x\n[profile default]\nregion=b\n", ProfileFileKind::Config, set);
  EXPECT_EQ(property(*set.profile("default"), "region"), "b");
  EXPECT_EQ(property(*set.profile("default"), "only_bare"), std::nullopt);
}

TEST(AwsCommandSplitTest, SplitsAsAPosixShellQuotes) {
  struct Case {
    const char* command;
    std::optional<std::vector<std::string>> words;
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {"aws-vault exec dev --json", V{"aws-vault", "exec", "dev", "--json"}},
      {"  a\t b  ", V{"a", "b"}},
      {"'/opt/my tools/get' --x", V{"/opt/my tools/get", "--x"}},
      {R"(say "a \"q\" \\ \n b")", V{"say", R"(a "q" \ \n b)"}},
      {R"(a\ b c\"d)", V{"a b", "c\"d"}},
      {"x'y'\"z\"w", V{"xyzw"}},
      {"''", V{""}},
      {"a;b|c $HOME `x` #y", V{"a;b|c", "$HOME", "`x`", "#y"}},
      {"'unclosed", std::nullopt},
      {"\"unclosed", std::nullopt},
      {"trailing\\", std::nullopt},
      {"", V{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(split_command(c.command), c.words);
  }
}

TEST(AwsCredentialJsonTest, ProcessOutput) {
  // Expiration is optional and is parsed as an RFC 3339 time.
  auto ok = parse_process_output(
      R"({"Version": 1, "AccessKeyId": "AKID", "SecretAccessKey": "SECRET", "SessionToken": "TOK",
          "Expiration": "2030-01-02T03:04:05Z"})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->credential.key_id, "AKID");
  EXPECT_EQ(ok->credential.secret_key, "SECRET");
  EXPECT_EQ(ok->credential.token, "TOK");
  EXPECT_EQ(ok->expiry, parse_timestamp("2030-01-02T03:04:05Z"));

  // Without SessionToken and Expiration the credentials are long-lived: no token and no expiry.
  auto long_lived = parse_process_output(R"({"Version": 1, "AccessKeyId": "A", "SecretAccessKey": "S"})");
  ASSERT_TRUE(long_lived);
  EXPECT_FALSE(long_lived->credential.token);
  EXPECT_FALSE(long_lived->expiry);

  // Rejected: a missing Version, Version 2, Version as a string, a missing key id or secret, an
  // unparsable Expiration, text that is not JSON and a JSON array; no message may contain the
  // secret or the raw output.
  const char* bad[] = {
      R"({"AccessKeyId": "A", "SecretAccessKey": "SECRETVALUE"})",
      R"({"Version": 2, "AccessKeyId": "A", "SecretAccessKey": "SECRETVALUE"})",
      R"({"Version": "1", "AccessKeyId": "A", "SecretAccessKey": "SECRETVALUE"})",
      R"({"Version": 1, "SecretAccessKey": "SECRETVALUE"})",
      R"({"Version": 1, "AccessKeyId": "A"})",
      R"({"Version": 1, "AccessKeyId": "A", "SecretAccessKey": "SECRETVALUE", "Expiration": "soon"})",
      "SECRETVALUE not json",
      "[1]",
  };
  for (const char* out : bad) {
    SCOPED_TRACE(out);
    auto r = parse_process_output(out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find("SECRETVALUE"), std::string::npos);
  }
}

TEST(AwsCredentialJsonTest, MetadataAnswer) {
  // The offset is applied and the fraction kept: 03:04:05.5+01:00 is 02:04:05.500Z.
  auto ok = parse_metadata_credentials(
      R"({"Code": "Success", "AccessKeyId": "A", "SecretAccessKey": "S", "Token": "T",
          "Expiration": "2030-01-02T03:04:05.5+01:00"})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->credential.token, "T");
  EXPECT_EQ(ok->expiry, parse_timestamp("2030-01-02T02:04:05.500Z"));
  // Any Code other than Success is a failure even with keys present.
  EXPECT_FALSE(parse_metadata_credentials(R"({"Code": "Failure", "AccessKeyId": "A", "SecretAccessKey": "S"})"));
}

TEST(AwsTimestampTest, ParsesRfc3339) {
  using namespace std::chrono;
  // 2030-01-02T03:04:05Z, built from calendar days plus 3 h 4 min 5 s, is the reference for every
  // case.
  const Time epoch_2030 = Time(sys_days(year{2030} / 1 / 2).time_since_epoch() + 3h + 4min + 5s);
  struct Case {
    const char* text;
    std::optional<Time> at;
  };
  // T and Z may be lower case; fractions keep nanoseconds and drop further digits, so .1234567891
  // gives 123456789 ns; offsets are subtracted, so 05:34:05+02:30 and 2030-01-01T23:04:05-04:00
  // both equal 03:04:05Z. A missing zone, February 30, an empty fraction, trailing text and an
  // empty string fail.
  const Case cases[] = {
      {"2030-01-02T03:04:05Z", epoch_2030},
      {"2030-01-02t03:04:05z", epoch_2030},
      {"2030-01-02T03:04:05.123456789Z", epoch_2030 + 123456789ns},
      {"2030-01-02T03:04:05.1234567891Z", epoch_2030 + 123456789ns},
      {"2030-01-02T05:34:05+02:30", epoch_2030},
      {"2030-01-01T23:04:05-04:00", epoch_2030},
      {"2030-01-02T03:04:05", std::nullopt},
      {"2030-02-30T03:04:05Z", std::nullopt},
      {"2030-01-02T03:04:05.Z", std::nullopt},
      {"2030-01-02T03:04:05Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_timestamp(c.text), c.at);
  }
}

// --- Which source the chain picks -------------------------------------

class ChainOrderTest : public testing::AwsHomeTest {
 protected:
  // Fixes the clock at 1,900,000,000 s after the epoch so planning does not depend on the real
  // time.
  ChainSettings settings() const {
    ChainSettings s = AwsHomeTest::settings();
    s.now = [] { return Time(std::chrono::seconds(1'900'000'000)); };
    return s;
  }

  // Reports the source plan_chain chose without loading anything, or "none" when the chain has no
  // source.
  std::string picked() const {
    auto plan = plan_chain(settings());
    return plan.source ? plan.source->describe() : "none";
  }

};

TEST_F(ChainOrderTest, FirstConfiguredSourceServes) {
  write(".aws/config",
        "[default]\nregion = eu-north-1\n"
        "[profile role]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = default\n"
        "[profile proc]\ncredential_process = /bin/true\n"
        "[profile sso]\nsso_session = corp\nsso_account_id = 1\nsso_role_name = r\n"
        "[sso-session corp]\nsso_start_url = https://x/start\nsso_region = us-east-1\n"
        "[profile web]\nrole_arn = arn:aws:iam::1:role/w\nweb_identity_token_file = /tmp/t\n"
        "[profile empty]\nregion = ap-south-1\n");
  // The credentials file gives default static keys, which serve whenever no earlier source applies
  // and AWS_PROFILE is unset.
  write(".aws/credentials", "[default]\naws_access_key_id = A\naws_secret_access_key = S\n");

  struct Case {
    std::map<std::string, std::string> env;
    const char* picked;
  };
  // Environment keys come first, then the selected profile, then web identity from the
  // environment, container credentials and instance metadata. A named profile that does not exist
  // is still chosen, so its error shows on load rather than the chain moving on. TRUE switches
  // metadata off just as true does, and the last case points the credentials file nowhere, so
  // default has no keys and nothing serves.
  const Case cases[] = {
      {{{"AWS_ACCESS_KEY_ID", "E"}, {"AWS_SECRET_ACCESS_KEY", "ES"}}, "environment"},
      // An id without a secret is not the environment source.
      {{{"AWS_ACCESS_KEY_ID", "E"}}, "profile default: static keys"},
      {{}, "profile default: static keys"},
      {{{"AWS_PROFILE", "role"}}, "profile role: assume role arn:aws:iam::1:role/r"},
      {{{"AWS_PROFILE", "proc"}}, "profile proc: credential_process"},
      {{{"AWS_PROFILE", "sso"}}, "profile sso: sso"},
      {{{"AWS_PROFILE", "web"}}, "profile web: web identity"},
      {{{"AWS_PROFILE", "nope"}}, "profile nope"},
      // A profile without credentials lets the chain go on.
      {{{"AWS_PROFILE", "empty"}, {"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"}, {"AWS_ROLE_ARN", "arn:r"}},
       "web identity from the environment"},
      {{{"AWS_PROFILE", "empty"}, {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:1/c"}},
       "container credentials"},
      {{{"AWS_PROFILE", "empty"}}, "instance metadata"},
      {{{"AWS_PROFILE", "empty"}, {"AWS_EC2_METADATA_DISABLED", "TRUE"}}, "none"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"}, {"AWS_EC2_METADATA_DISABLED", "true"}}, "none"},
  };
  for (const auto& c : cases) {
    // Each case's variables are put back afterwards so none leaks into the next.
    auto saved = vars;
    for (const auto& [k, v] : c.env) vars[k] = v;
    SCOPED_TRACE(c.picked);
    EXPECT_EQ(picked(), c.picked);
    vars = saved;
  }
}

TEST_F(ChainOrderTest, RegionComesFromTheSelectedProfile) {
  // The region comes from default, or from the profile AWS_PROFILE names, even while the
  // environment source serves the credentials.
  write(".aws/config", "[default]\nregion = eu-north-1\n[profile x]\nregion = ap-south-1\n");
  vars["AWS_ACCESS_KEY_ID"] = "E";
  vars["AWS_SECRET_ACCESS_KEY"] = "S";
  EXPECT_EQ(plan_chain(settings()).region, "eu-north-1");
  vars["AWS_PROFILE"] = "x";
  EXPECT_EQ(plan_chain(settings()).region, "ap-south-1");
  // The files' locations follow the environment.
  write("elsewhere", "[profile x]\nregion = sa-east-1\n");
  vars["AWS_CONFIG_FILE"] = (home / "elsewhere").string();
  EXPECT_EQ(plan_chain(settings()).region, "sa-east-1");
  // "~" in AWS_CONFIG_FILE expands to the test's home and reaches the same file.
  vars["AWS_CONFIG_FILE"] = "~/elsewhere";
  EXPECT_EQ(plan_chain(settings()).region, "sa-east-1");
}

TEST_F(ChainOrderTest, ProfileConfigurationErrorsSurfaceWhenLoaded) {
  // Each profile here is chosen by the plan and fails only when its source loads: a source_profile
  // cycle, role_arn without a source, an mfa_serial, a key id without secret, a missing source
  // profile, an unknown credential_source, a missing sso-session and an absent profile. The keys
  // profile's secret must appear in none of the errors.
  write(".aws/config",
        "[profile cycle-a]\nrole_arn = arn:a\nsource_profile = cycle-b\n"
        "[profile cycle-b]\nrole_arn = arn:b\nsource_profile = cycle-a\n"
        "[profile no-source]\nrole_arn = arn:a\n"
        "[profile mfa]\nrole_arn = arn:a\nsource_profile = keys\nmfa_serial = arn:mfa\n"
        "[profile half]\naws_access_key_id = A\n"
        "[profile dangling]\nrole_arn = arn:a\nsource_profile = missing\n"
        "[profile bad-cs]\nrole_arn = arn:a\ncredential_source = Somewhere\n"
        "[profile sso-missing]\nsso_session = nope\nsso_account_id = 1\nsso_role_name = r\n"
        "[profile keys]\naws_access_key_id = A\naws_secret_access_key = TOPSECRET\n");
  asio::thread_pool pool(2);
  const char* cases[][2] = {
      {"cycle-a", "cycle"},
      {"no-source", "role_arn needs"},
      {"mfa", "mfa_serial"},
      {"half", "together"},
      {"dangling", "no such profile"},
      {"bad-cs", "unknown credential_source"},
      {"sso-missing", "no sso-session nope"},
      {"nope", "not in the shared config files"},
  };
  for (auto [profile, expected] : cases) {
    SCOPED_TRACE(profile);
    vars["AWS_PROFILE"] = profile;
    auto plan = plan_chain(settings());
    // Even a broken profile gives the plan a source; the failure surfaces only through load.
    ASSERT_TRUE(plan.source);
    auto r = testing::await_on(pool.get_executor(), plan.source->load());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(expected), std::string::npos) << r.error().to_string();
    EXPECT_EQ(r.error().to_string().find("TOPSECRET"), std::string::npos);
  }
}

TEST(AwsContainerUrlTest, OnlyHttpsOrLoopbackForFullUri) {
  struct Case {
    const char* relative;
    const char* full;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"/v2/credentials/abc", nullptr, "http://169.254.170.2/v2/credentials/abc"},
      {"/rel", "https://ignored.example/", "http://169.254.170.2/rel"},
      {"no-slash", nullptr, std::nullopt},
      {nullptr, "https://creds.example/get", "https://creds.example/get"},
      {nullptr, "http://127.0.0.1:8080/c", "http://127.0.0.1:8080/c"},
      {nullptr, "http://127.10.0.3/c", "http://127.10.0.3/c"},
      {nullptr, "http://[::1]:80/c", "http://[::1]:80/c"},
      {nullptr, "HTTP://localhost/c", "HTTP://localhost/c"},
      {nullptr, "http://169.254.170.23/v1/credentials", "http://169.254.170.23/v1/credentials"},
      {nullptr, "http://creds.example/c", std::nullopt},
      {nullptr, "http://127.0.0.1.evil.example/c", std::nullopt},
      {nullptr, "http://127.0.0.1@evil.example/c", std::nullopt},
      {nullptr, "http://0x7f.0.0.1/c", std::nullopt},
      {nullptr, "http://127.0.0.08/c", std::nullopt},
      {nullptr, "http://127.000.000.001/c", std::nullopt},
      {nullptr, "http://169.254.170.02/c", std::nullopt},
      {nullptr, "ftp://127.0.0.1/c", std::nullopt},
      {nullptr, "127.0.0.1/c", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.relative ? c.relative : "-") + " " + (c.full ? c.full : "-"));
    // Each case's settings read only the two container variables; every other name is unset.
    ChainSettings s;
    s.env = [&](const std::string& name) -> std::optional<std::string> {
      if (name == "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI" && c.relative) return c.relative;
      if (name == "AWS_CONTAINER_CREDENTIALS_FULL_URI" && c.full) return c.full;
      return std::nullopt;
    };
    auto r = container_url(s);
    EXPECT_EQ(r ? std::optional<std::string>(*r) : std::nullopt, c.url);
  }
}

TEST(AwsStsEndpointTest, OverrideElseRegionalHost) {
  std::optional<std::string> override_url;
  ChainSettings s;
  s.env = [&](const std::string& name) -> std::optional<std::string> {
    return name == "AWS_ENDPOINT_URL_STS" ? override_url : std::nullopt;
  };
  // The regional host is built from the region, with the .com.cn suffix for a cn- region; a region
  // that is not a plain name, such as "evil.example/x", falls back to the global host instead of
  // reaching into the URL.
  EXPECT_EQ(sts_endpoint(s, "eu-west-1"), "https://sts.eu-west-1.amazonaws.com");
  EXPECT_EQ(sts_endpoint(s, "cn-north-1"), "https://sts.cn-north-1.amazonaws.com.cn");
  EXPECT_EQ(sts_endpoint(s, "evil.example/x"), "https://sts.amazonaws.com");
  // An override wins over the region and loses its trailing slash.
  override_url = "http://127.0.0.1:5000/";
  EXPECT_EQ(sts_endpoint(s, "eu-west-1"), "http://127.0.0.1:5000");
}

// --- The cache ----------------------------------------------------------

// Answers scripted results, one per load, after an optional pause.
class ScriptedSource final : public CredentialSource {
 public:
  std::string describe() const override { return "scripted"; }
  // Counts every call on entry, before the pause, so `loads` includes a load still sleeping;
  // answers are taken front first under the mutex, and running out of them is an error.
  Async<ChainCredentials> load() override {
    ++loads;
    if (pause.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, pause);
      co_await t.async_wait(asio::use_awaitable);
    }
    std::lock_guard lock(mu);
    if (answers.empty()) co_return zelk::unexpected(chain_error("out of answers"));
    auto a = answers.front();
    answers.erase(answers.begin());
    co_return a;
  }
  // Guards `answers`, which concurrent loads take from.
  std::mutex mu;
  std::vector<zelk::Result<ChainCredentials, Error>> answers;
  std::atomic<int> loads{0};
  // Zero skips the timer, so a load answers at once.
  std::chrono::milliseconds pause{0};
};

// A source whose loads run until the test lets them end.
class HeldSource final : public CredentialSource {
 public:
  std::string describe() const override { return "held"; }
  // The first load returns at once; each later one polls on a 5 ms timer while `held` is true,
  // which keeps a refresh in flight until the test clears it. The key id tells the first load from
  // later ones, and expiry is read only at the end, so a test sets what the refresh brings before
  // letting it finish.
  Async<ChainCredentials> load() override {
    const int n = ++loads;
    while (n > 1 && held) {
      asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return creds(n == 1 ? "first" : "second", expiry.load());
  }
  static ChainCredentials creds(std::string id, std::optional<Time> expiry) {
    return ChainCredentials{AwsCredential{std::move(id), "s", "t"}, expiry};
  }
  std::atomic<int> loads{0};
  // Cleared to let held loads finish; set again to hold the next one.
  std::atomic<bool> held{true};
  std::atomic<Time> expiry;
};

// Credentials with key id `id`, fixed secret and token, and the given expiry; nullopt means they
// never expire.
ChainCredentials creds(std::string id, std::optional<Time> expiry) {
  return ChainCredentials{AwsCredential{std::move(id), "s", "t"}, expiry};
}

class CachingProviderTest : public ::testing::Test {
 protected:
  // The provider reads the clock through `now`, so a test moves time just by storing to it.
  std::shared_ptr<CachingProvider> make() {
    return std::make_shared<CachingProvider>(source, [this] { return now.load(); });
  }
  zelk::Result<ChainCredentials, Error> get(const std::shared_ptr<CachingProvider>& p) {
    return testing::await_on(pool.get_executor(), p->provide_credentials());
  }
  std::string id_of(const std::shared_ptr<CachingProvider>& p) {
    auto r = get(p);
    // Folds an error into "error: " plus its text so a single EXPECT_EQ checks either outcome.
    return r ? r->credential.key_id : "error: " + r.error().to_string();
  }

  // The process's: a refresh on the runtime's workers may still be handing
  // its answer to it when a test ends.
  asio::thread_pool& pool = testing::process_pool();
  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
  // Starts at 1,000,000 s; the tests work in offsets from it.
  std::atomic<Time> now{Time(std::chrono::seconds(1'000'000))};
};

TEST_F(CachingProviderTest, RefreshesAheadOfExpiry) {
  const Time t0 = now.load();
  // Expiring at t0+1h, first is served until 54 min; at 55 min, five minutes ahead of expiry, a
  // refresh brings second (t0+2h). At t0+2h second is due and static replaces it; credentials with
  // no expiry are never refreshed, so at t0+1000h loads stays at 3.
  source->answers = {creds("first", t0 + 1h), creds("second", t0 + 2h), creds("static", std::nullopt)};
  auto p = make();
  EXPECT_EQ(id_of(p), "first");
  now = t0 + 54min;
  EXPECT_EQ(id_of(p), "first");
  EXPECT_EQ(source->loads, 1);
  now = t0 + 55min;  // five minutes before the expiry
  EXPECT_EQ(id_of(p), "second");
  EXPECT_EQ(source->loads, 2);
  now = t0 + 2h;
  EXPECT_EQ(id_of(p), "static");
  now = t0 + 1000h;
  EXPECT_EQ(id_of(p), "static");  // credentials without expiry stay
  EXPECT_EQ(source->loads, 3);
}

TEST_F(CachingProviderTest, ShortLivedCredentialsAreKeptForHalfTheirLife) {
  const Time t0 = now.load();
  // Four minutes is less than the five-minute margin, so short is due after half its life: at
  // t0+1min it still serves, at t0+2min a refresh brings next.
  source->answers = {creds("short", t0 + 4min), creds("next", t0 + 1h)};
  auto p = make();
  EXPECT_EQ(id_of(p), "short");
  now = t0 + 1min;
  EXPECT_EQ(id_of(p), "short");
  now = t0 + 2min;
  EXPECT_EQ(id_of(p), "next");
}

TEST_F(CachingProviderTest, FailedRefreshKeepsValidCredentialsThenFails) {
  const Time t0 = now.load();
  // At 58 min the refresh fails but first is still valid and served. At 1 h first has expired, the
  // refresh fails again and its error is returned; with nothing valid held, the very next call
  // tries again at once and gets back.
  source->answers = {creds("first", t0 + 1h), zelk::unexpected(chain_error("sts down")),
                     zelk::unexpected(chain_error("sts still down")), creds("back", t0 + 3h)};
  auto p = make();
  EXPECT_EQ(id_of(p), "first");
  now = t0 + 58min;
  EXPECT_EQ(id_of(p), "first");  // refresh failed, still valid
  now = t0 + 1h;
  EXPECT_EQ(id_of(p), "error: sts still down");
  EXPECT_EQ(id_of(p), "back");
}

TEST_F(CachingProviderTest, ConcurrentCallersShareOneRefresh) {
  // The 100 ms pause keeps the first load running while all 16 calls arrive, so they find it and
  // wait on it; one load in total proves they shared it.
  source->pause = 100ms;
  source->answers = {creds("one", std::nullopt)};
  auto p = make();
  std::vector<std::future<zelk::Result<ChainCredentials, Error>>> calls;
  for (int i = 0; i < 16; ++i) calls.push_back(testing::start_on(pool.get_executor(), p->provide_credentials()));
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->credential.key_id, "one");
  }
  EXPECT_EQ(source->loads, 1);
}

TEST_F(CachingProviderTest, CallersWaitingOnAFailedRefreshShareItsError) {
  source->pause = 100ms;
  // All eight waiters get the same "denied" from the one load; the failure is not kept, so the
  // next call loads again.
  source->answers = {zelk::unexpected(chain_error("denied")), creds("later", std::nullopt)};
  auto p = make();
  std::vector<std::future<zelk::Result<ChainCredentials, Error>>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(testing::start_on(pool.get_executor(), p->provide_credentials()));
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "denied");
  }
  EXPECT_EQ(source->loads, 1);
  EXPECT_EQ(id_of(p), "later");  // a new call tries again
}

// A refresh that answers credentials expired already (a negative or zero
// life) or no later than the held ones is a failed refresh: the held ones
// serve while they are valid, and the next refresh waits 20 s instead of
// coming with every request.
TEST_F(CachingProviderTest, ARefreshAnsweringExpiredCredentialsKeepsTheHeldOnes) {
  const Time t0 = now.load();
  // Four minutes before held expires at t0+1h: past the five-minute margin, still valid.
  const Time due = t0 + 56min;
  // The stale expiries: 30 s before the refresh time (negative life), exactly at it (zero life), a
  // day before t0, and the same time as held.
  const std::pair<const char*, Time> answers[] = {
      {"negative", due - 30s}, {"zero", due}, {"far past", t0 - 24h}, {"no later than held", t0 + 1h}};
  for (const auto& [name, expiry] : answers) {
    SCOPED_TRACE(name);
    now = t0;
    source->answers = {creds("held", t0 + 1h), creds("stale", expiry), creds("stale", expiry),
                       creds("next", t0 + 2h)};
    // Reset per case so the counts below are this case's loads only.
    source->loads = 0;
    auto p = make();
    EXPECT_EQ(id_of(p), "held");
    now = due;
    // The first call's refresh is answered stale; the other three within 20 s do not load again,
    // so only two loads.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(id_of(p), "held") << i;
    EXPECT_EQ(source->loads, 2);
    // 21 s after that failed refresh, just past the 20 s wait: one more load, again stale.
    now = due + 21s;
    EXPECT_EQ(id_of(p), "held");
    EXPECT_EQ(source->loads, 3);
    // Another 21 s on, the fourth answer arrives and replaces held.
    now = due + 42s;
    EXPECT_EQ(id_of(p), "next");
    // Held credentials past their expiry are never answered: the refresh
    // that brings expired ones fails the call.
    now = t0 + 3h;
    // next expired at t0+2h, and the refresh brings credentials already expired, so the call
    // fails.
    source->answers = {creds("stale", t0 + 3h - 1s)};
    auto r = get(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("expired"), std::string::npos) << r.error().to_string();
  }
}

// While one task refreshes credentials that are due but still valid, the
// other requests are answered with them at once instead of waiting.
TEST_F(CachingProviderTest, RequestsDuringASlowRefreshTakeTheValidCredentials) {
  const Time t0 = now.load();
  auto held = std::make_shared<HeldSource>();
  held->expiry = t0 + 1h;
  auto p = std::make_shared<CachingProvider>(held, [this] { return now.load(); });
  // The first load is never held, so the initial call returns at once.
  EXPECT_EQ(get(p)->credential.key_id, "first");
  held->expiry = t0 + 2h;  // what the refresh brings
  now = t0 + 56min;  // due for refresh, valid for four more minutes
  // Started on the pool, this call finds the credentials due and begins the refresh.
  auto refresh = testing::start_on(pool.get_executor(), p->provide_credentials());
  while (held->loads.load() < 2) std::this_thread::sleep_for(1ms);
  std::vector<std::future<zelk::Result<ChainCredentials, Error>>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(testing::start_on(pool.get_executor(), p->provide_credentials()));
  for (auto& f : calls) {
    // A bounded wait: the calls must complete while the refresh is still held.
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "a request waited for the refresh";
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->credential.key_id, "first");
  }
  // The refresh is still in flight, so the answers above came from the held credentials.
  EXPECT_EQ(refresh.wait_for(0s), std::future_status::timeout);
  held->held = false;
  EXPECT_EQ(refresh.get()->credential.key_id, "second");
  EXPECT_EQ(held->loads, 2);
  // Once they have expired, requests wait for the refresh instead.
  held->held = true;
  held->expiry = t0 + 3h;
  now = t0 + 2h;
  std::vector<std::future<zelk::Result<ChainCredentials, Error>>> late;
  for (int i = 0; i < 4; ++i) late.push_back(testing::start_on(pool.get_executor(), p->provide_credentials()));
  while (held->loads.load() < 3) std::this_thread::sleep_for(1ms);
  // Still pending after 50 ms while the load is held, proving the calls wait.
  EXPECT_EQ(late[0].wait_for(50ms), std::future_status::timeout);
  held->held = false;
  for (auto& f : late) EXPECT_EQ(f.get()->credential.key_id, "second");
  // One load for all four calls; it answers "second" again because every load after the first
  // does, now expiring at t0+3h.
  EXPECT_EQ(held->loads, 3);
}

// The task that finds the credentials due starts their refresh; its
// executor may then stand still (a blocking call's own driver while its
// thread runs a signal handler). The refresh runs on the runtime's workers,
// so the tasks that wait for it get its answer all the same, and the starter
// gets it once its executor runs again.
TEST_F(CachingProviderTest, ARefreshAnswersItsWaitersWhileTheExecutorOfTheTaskThatStartedItStandsStill) {
  (void)exec::current();  // the runtime's workers, where shared work runs
  // 100 ms keeps the load running while the other callers arrive.
  source->pause = 100ms;
  source->answers = {creds("one", std::nullopt)};
  auto p = make();
  // An io_context no thread runs, except where the test drives it with run_for.
  asio::io_context& still = testing::process_context();
  // The starter's coroutine makes progress only while `still` is driven.
  auto starter = testing::start_on(still.get_executor(), p->provide_credentials());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (source->loads.load() < 1 && std::chrono::steady_clock::now() < deadline) still.run_for(1ms);
  ASSERT_EQ(source->loads.load(), 1);
  std::vector<std::future<zelk::Result<ChainCredentials, Error>>> others;
  for (int i = 0; i < 4; ++i) others.push_back(testing::start_on(pool.get_executor(), p->provide_credentials()));
  for (auto& f : others) {
    // These callers finish while `still` stands, so the refresh's answer does not pass through the
    // starter's executor.
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "waited for the starter's executor";
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->credential.key_id, "one");
  }
  // The starter cannot finish until `still` runs again.
  EXPECT_EQ(starter.wait_for(0s), std::future_status::timeout);
  while (starter.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    still.run_for(1ms);
  }
  EXPECT_EQ(starter.get()->credential.key_id, "one");
  // One load served the starter and all four others.
  EXPECT_EQ(source->loads, 1);
}

// --- credential_process ---------------------------------------------------

// The limit holds from the command's start to its exit, whatever it does
// with its output.
TEST(AwsProcessSourceTest, TheLimitRunsToTheCommandsExit) {
  asio::thread_pool pool(2);
  // The first three commands close stdout, or stdout and stderr, or neither, and sleep 30 s; each
  // must fail at the 1 s limit, so closing the output does not end the wait. The last prints valid
  // JSON, closes stdout and exits after 0.2 s, within the limit, so credentials come back.
  const struct {
    const char* command;
    const char* error;  // empty: credentials
  } cases[] = {
      {R"(sh -c 'exec >&-; sleep 30')", "did not finish within 1 s"},
      {R"(sh -c 'exec >&- 2>&-; exec sleep 30')", "did not finish within 1 s"},
      {R"(sh -c 'sleep 30')", "did not finish within 1 s"},
      {R"(sh -c "echo '{\"Version\":1,\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"S\"}'; exec >&-; sleep 0.2")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The 1 s limit covers the command's whole run.
    auto source = process_source("process", ChainSettings::system(), c.command, 1s);
    const auto start = std::chrono::steady_clock::now();
    auto got = testing::start_on(pool.get_executor(), source->load());
    // 15 s is far above the 1 s limit, so a load that ignored it fails here instead of hanging.
    ASSERT_EQ(got.wait_for(15s), std::future_status::ready);
    auto r = got.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    // An empty error text marks the case that should succeed.
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->credential.key_id, "A");
    }
  }
}

// A credential_process that prints credentials that have expired already
// on a refresh: the held ones go on serving, and the command is not run
// again for each request.
TEST(AwsProcessSourceTest, ARefreshPrintingExpiredCredentialsKeepsTheHeldOnes) {
  // The process's: a refresh on the runtime's workers may still be handing
  // its answer to it when the test ends.
  asio::thread_pool& pool = testing::process_pool();
  // One directory per process id, so test processes running side by side do not share the runs
  // file.
  const fs::path dir = fs::temp_directory_path() / ("zelk-process-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // 2030-01-01T00:00:00Z; the script's HELD credentials expire an hour later.
  const Time t0 = std::chrono::sys_days(std::chrono::year(2030) / 1 / 1);
  // Against now = t0+56min (00:56:00): 30 s before now, exactly now, and months before.
  for (const char* expired : {"2030-01-01T00:55:30Z", "2030-01-01T00:56:00Z", "2029-06-01T00:00:00Z"}) {
    SCOPED_TRACE(expired);
    const fs::path runs = dir / "runs";
    // Removed so each case's run count starts from zero.
    fs::remove(runs);
    // The script appends a line to `runs` each time it runs; the first run prints HELD, every
    // later run prints STALE with the case's expiry.
    std::ofstream(dir / "creds.sh")
        << "echo run >> '" << runs.string() << "'\n"
        << "if [ \"$(wc -l < '" << runs.string() << "')\" -eq 1 ]; then\n"
        << "  echo '{\"Version\":1,\"AccessKeyId\":\"HELD\",\"SecretAccessKey\":\"S\","
           "\"Expiration\":\"2030-01-01T01:00:00Z\"}'\n"
        << "else\n"
        << "  echo '{\"Version\":1,\"AccessKeyId\":\"STALE\",\"SecretAccessKey\":\"S\","
           "\"Expiration\":\""
        << expired << "\"}'\nfi\n";
    std::atomic<Time> now{t0};
    auto provider = std::make_shared<CachingProvider>(
        process_source("process", ChainSettings::system(), "sh " + (dir / "creds.sh").string()),
        [&now] { return now.load(); });
    auto key = [&] {
      auto r = testing::await_on(pool.get_executor(), provider->provide_credentials());
      return r ? r->credential.key_id : "error: " + r.error().to_string();
    };
    auto count_runs = [&] {
      std::ifstream in(runs);
      return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    };
    EXPECT_EQ(key(), "HELD");
    now = t0 + 56min;  // due for refresh, valid for four more minutes
    for (int i = 0; i < 4; ++i) EXPECT_EQ(key(), "HELD") << i;
    // Two runs: the first load and one refresh; the other three calls within the 20 s wait do not
    // run the command again.
    EXPECT_EQ(count_runs(), 2);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zelk_storage::object_store::aws
