// The credential chain's network and process sources against local servers:
// fake instance metadata, container, SSO portal and web identity STS
// endpoints written here, and moto's STS (ZELK_MOTO_* from
// scripts/servers/moto.sh) for AssumeRole.
//
// With moto up, every source serves session credentials that moto minted,
// and each answer is proven by a signed GetCallerIdentity that moto accepts.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "zelk_storage/object_store/aws_chain.hpp"
#include "zelk_storage/object_store/aws_sigv4.hpp"
#include "zelk_storage/support/await_on.hpp"
#include "zelk_storage/support/aws_home.hpp"
#include "zelk_storage/support/http_test_server.hpp"

namespace zelk_storage::object_store::aws {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::TestReply;
namespace fs = std::filesystem;

// Treats an unset variable and one set to the empty string alike, so a blank ZELK_MOTO_* export
// counts as absent.
std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Where moto listens and which user and role it knows; from_env answers only when all four
// ZELK_MOTO_* variables are set and non-empty, so a partial setup runs the tests as if moto were
// down rather than half against it.
struct Moto {
  std::string endpoint, key_id, secret, role_arn;
  static std::optional<Moto> from_env() {
    auto ep = getenv_opt("ZELK_MOTO_ENDPOINT");
    auto id = getenv_opt("ZELK_MOTO_ACCESS_KEY_ID");
    auto secret = getenv_opt("ZELK_MOTO_SECRET_ACCESS_KEY");
    auto role = getenv_opt("ZELK_MOTO_ROLE_ARN");
    if (!ep || !id || !secret || !role) return std::nullopt;
    return Moto{*ep, *id, *secret, *role};
  }
};

// Returns the raw, still percent-encoded value of `key` in a form body, or an empty string when
// the key is absent. A hit counts only at the body's start or right after '&': for
// "XAction=1&Action=2" the first find lands at 1 behind 'X', the loop moves on to 10 behind '&',
// and the answer is "2". When no '&' follows, substr clamps its oversized count, so the value runs
// to the end.
std::string form_value(const std::string& body, const std::string& key) {
  auto at = body.find(key + "=");
  while (at != std::string::npos && at != 0 && body[at - 1] != '&') at = body.find(key + "=", at + 1);
  if (at == std::string::npos) return {};
  auto start = at + key.size() + 1;
  return body.substr(start, body.find('&', start) - start);
}

// Each test gets AwsHomeTest's temporary home, its `vars` map and `write`; instance metadata is
// switched off in SetUp so a load reaches only the source the test sets up, and the metadata tests
// erase that switch themselves.
class ChainServersTest : public testing::AwsHomeTest {
 protected:
  void SetUp() override {
    AwsHomeTest::SetUp();
    vars["AWS_EC2_METADATA_DISABLED"] = "true";
    moto = Moto::from_env();
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return testing::await_on(pool.get_executor(), std::move(aw));
  }

  zelk::Result<ChainCredentials, Error> load_chain() {
    // The configuration is built again from the current `vars` and files on every call, which is
    // what lets a test change a variable or file between two loads and see the effect.
    auto config = run(load_config(settings()));
    // A plan with no provider becomes an error, so callers treat it like any other failed load and
    // can print its text.
    if (!config.credentials_provider) return zelk::unexpected(chain_error("no source configured"));
    return run(config.credentials_provider->provide_credentials());
  }

  // Session credentials minted by moto, or fixed fake ones without moto.
  ChainCredentials session() {
    // Without moto the fixed fake values come back, and expect_accepted then compares only key id
    // and token.
    if (!moto) return ChainCredentials{AwsCredential{"ASIAFAKE", "fake-secret", "fake-token"}, std::nullopt};
    ChainSettings s = ChainSettings::system();
    // The moto user's long-lived keys sign an AssumeRole at moto's STS; the answer carries a key
    // id, secret and session token that moto issued and will accept later.
    auto base = static_source("moto user", AwsCredential{moto->key_id, moto->secret, std::nullopt});
    auto src = assume_role_source("mint", s, base, AssumeRoleParams{moto->role_arn, "zelk-mint", {}, {}},
                                  moto->endpoint, "us-east-1");
    auto r = run(src->load());
    EXPECT_TRUE(r) << r.error().to_string();
    return *r;
  }

  // The caller's ARN per moto's GetCallerIdentity, signed with `c`.
  zelk::Result<std::string, std::string> caller_arn(const AwsCredential& c) {
    // Signs a GetCallerIdentity POST for the us-east-1 sts scope, sends it with a 5 s limit and
    // returns the first Arn element of the XML reply; signing, transport and a non-success status
    // each come back as error text. It reads moto's endpoint, so callers first check that moto is
    // set.
    http::Request req;
    req.method = http::Method::Post;
    req.url = moto->endpoint + "/";
    req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"});
    const std::string body = "Action=GetCallerIdentity&Version=2011-06-15";
    req.body = Bytes(body);
    // The payload hash is the hex SHA-256 of exactly the body that is sent, so body and hash must
    // change together.
    auto s = sign_request(req, c, SigningScope{"us-east-1", "sts"}, sha256_hex(body), ChainSettings::system().now());
    if (!s) return zelk::unexpected(s.error().to_string());
    auto resp = run(chain_send(std::move(req), 5s));
    if (!resp) return zelk::unexpected(resp.error().message);
    if (!resp->is_success()) return zelk::unexpected(http::status_text(resp->status));
    pugi::xml_document doc;
    doc.load_buffer(resp->body.data(), resp->body.size());
    // A reply without an Arn element gives an empty string, which the callers' find checks then
    // reject.
    return std::string(doc.select_node("//Arn").node().text().as_string());
  }

  // Proves that moto accepts `got` (when moto is up) and that it is `want`.
  void expect_accepted(const zelk::Result<ChainCredentials, Error>& got, const ChainCredentials& want) {
    // Only key id and token are compared here; with moto up, the signed call that moto accepts
    // proves the secret too, and ":assumed-role/" in the ARN shows the credentials belong to a
    // role session rather than the base user.
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->credential.key_id, want.credential.key_id);
    EXPECT_EQ(got->credential.token, want.credential.token);
    if (!moto) return;
    auto arn = caller_arn(got->credential);
    ASSERT_TRUE(arn) << arn.error();
    EXPECT_NE(arn->find(":assumed-role/"), std::string::npos) << *arn;
  }

  // Renders credentials in the JSON shape the metadata and container endpoints answer, with an
  // expiry far enough ahead that the cache never finds them due; token_key picks the token field's
  // name, and a credential without token writes an empty one.
  static std::string metadata_json(const ChainCredentials& c, const char* token_key = "Token") {
    return fmt::format(R"({{"Code":"Success","AccessKeyId":"{}","SecretAccessKey":"{}","{}":"{}",)"
                       R"("Expiration":"2099-01-01T00:00:00Z"}})",
                       c.credential.key_id, c.credential.secret_key, token_key, c.credential.token.value_or(""));
  }

  // Empty when the ZELK_MOTO_* variables are not all set; tests then use fake credentials or skip.
  std::optional<Moto> moto;
  // The process's: a refresh on the runtime's workers may still be handing
  // its answer to it when a test ends.
  asio::thread_pool& pool = testing::process_pool();
};

TEST_F(ChainServersTest, InstanceMetadataAsksForASessionTokenFirst) {
  auto minted = session();
  HttpTestServer imds;
  // The token path answers only a PUT that carries the TTL header, and both credential paths below
  // answer only when that token comes back in X-aws-ec2-metadata-token, so the chain must fetch a
  // session token first and send it on every read.
  imds.on("/latest/api/token", [](const ReceivedRequest& r) {
    if (r.method != "PUT" || !r.header("X-aws-ec2-metadata-token-ttl-seconds")) return TestReply::with_status(400, "Bad");
    return TestReply::ok("imds-session-token");
  });
  // Wraps a fixed reply so it is served only to requests carrying the session token; any other
  // request gets 401.
  auto with_token = [](TestReply reply) {
    return [reply](const ReceivedRequest& r) {
      if (r.header("X-aws-ec2-metadata-token") != "imds-session-token") return TestReply::with_status(401, "Unauthorized");
      return reply;
    };
  };
  imds.on("/latest/meta-data/iam/security-credentials/", with_token(TestReply::ok("zelk-role\n")));
  imds.on("/latest/meta-data/iam/security-credentials/zelk-role", with_token(TestReply::ok(metadata_json(minted))));
  vars.erase("AWS_EC2_METADATA_DISABLED");
  vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds.base_url() + "/";
  expect_accepted(load_chain(), minted);
  // Exactly three requests reached the server: the token PUT, the role listing and the role's
  // credentials, with the PUT first.
  auto seen = imds.received();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PUT");

  // A refused token request is an error, not a fall-back to unauthenticated reads.
  HttpTestServer refusing;
  // Only the token path is registered; a count of one shows that no metadata read followed the
  // 403.
  refusing.on("/latest/api/token", TestReply::with_status(403, "Forbidden"));
  // Given without the trailing slash the first endpoint had, so both spellings are exercised.
  vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = refusing.base_url();
  auto r = load_chain();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("403"), std::string::npos);
  EXPECT_EQ(refusing.request_count(), 1u);
}

TEST_F(ChainServersTest, InstanceMetadataTimesOutQuickly) {
  HttpTestServer slow;
  // The token reply is held back 3 s; the load has to fail with "timed out", so the metadata
  // source gives up before then instead of waiting and failing later on a path this server does
  // not serve.
  slow.on("/latest/api/token", TestReply::ok("t").after(3s));
  vars.erase("AWS_EC2_METADATA_DISABLED");
  vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = slow.base_url();
  auto r = load_chain();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("timed out"), std::string::npos) << r.error().to_string();
}

TEST_F(ChainServersTest, ContainerEndpointGetsTheAuthorizationToken) {
  auto minted = session();
  HttpTestServer container;
  // Credentials are served only when Authorization equals the token exactly; /moved answers a 302
  // to /creds, so a client that followed redirects would succeed there.
  container.on("/creds", [&](const ReceivedRequest& r) {
    if (r.header("Authorization") != "container-auth") return TestReply::with_status(403, "Forbidden", minted.credential.secret_key);
    return TestReply::ok(metadata_json(minted));
  });
  container.on("/moved", TestReply::redirect(302, container.url("/creds")));
  vars["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = container.url("/creds");

  vars["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "container-auth";
  expect_accepted(load_chain(), minted);

  // The token file wins over the variable and is read at each load.
  write("token", "container-auth\n");
  // The file holds the right token plus a newline and the variable a wrong one; the load succeeds,
  // so the file's content is used, trimmed of its newline.
  vars["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "stale";
  vars["AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"] = (home / "token").string();
  expect_accepted(load_chain(), minted);

  // Only the file changes between loads, and the 403 that follows shows the file is read again on
  // each load.
  write("token", "wrong");
  auto refused = load_chain();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("403"), std::string::npos);

  // No redirect is followed, and a host other than loopback is refused
  // before anything is sent.
  vars.erase("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
  vars["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = container.url("/moved");
  auto moved = load_chain();
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().to_string().find("302"), std::string::npos);
  // Counting before the remote attempt lets the last check prove that nothing reached the server.
  const auto before = container.request_count();
  // A plain-http address that is not loopback; the error asks for https and the request count
  // stays where it was.
  vars["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = "http://credentials.invalid/creds";
  auto remote = load_chain();
  ASSERT_FALSE(remote);
  EXPECT_NE(remote.error().to_string().find("https"), std::string::npos);
  EXPECT_EQ(container.request_count(), before);
}

TEST_F(ChainServersTest, SsoUsesTheCachedTokenOfTheSession) {
  auto minted = session();
  HttpTestServer portal;
  // The portal answers only for the cached access token and this exact target, with the role
  // name's space sent as %20 and role_name before account_id.
  portal.on("/federation/credentials", [&](const ReceivedRequest& r) {
    if (r.header("x-amz-sso_bearer_token") != "sso-access-token" ||
        r.target != "/federation/credentials?role_name=Dev%20Role&account_id=123456789012") {
      return TestReply::with_status(401, "Unauthorized");
    }
    return TestReply::ok(fmt::format(
        R"({{"roleCredentials":{{"accessKeyId":"{}","secretAccessKey":"{}","sessionToken":"{}","expiration":4070908800000}}}})",
        minted.credential.key_id, minted.credential.secret_key, *minted.credential.token));
  });
  // Profile new takes its start URL and region from the sso-session corp; profile legacy carries
  // them itself.
  write(".aws/config",
        "[profile new]\nsso_session = corp\nsso_account_id = 123456789012\nsso_role_name = Dev Role\n"
        "[sso-session corp]\nsso_start_url = https://corp.example/start\nsso_region = eu-west-1\n"
        "[profile legacy]\nsso_start_url = https://legacy.example/start\nsso_region = eu-west-1\n"
        "sso_account_id = 123456789012\nsso_role_name = Dev Role\n");
  const std::string token = R"({"accessToken":"sso-access-token","expiresAt":"2099-01-01T00:00:00Z"})";
  // Each token is cached under the SHA-1 hex of its key: the session name for the new style, the
  // start URL for the legacy one.
  write(".aws/sso/cache/" + sha1_hex("corp") + ".json", token);
  write(".aws/sso/cache/" + sha1_hex("https://legacy.example/start") + ".json", token);
  vars["AWS_ENDPOINT_URL_SSO"] = portal.base_url();

  for (const char* profile : {"new", "legacy"}) {
    SCOPED_TRACE(profile);
    vars["AWS_PROFILE"] = profile;
    auto got = load_chain();
    expect_accepted(got, minted);
    if (got) {
      // The portal's expiration is in milliseconds: 4070908800000 ms is 4070908800 s, or 47117
      // days after the epoch, which is 2099-01-01T00:00:00Z.
      EXPECT_EQ(got->expiry, parse_timestamp("2099-01-01T00:00:00Z"));
    }
  }

  // With the cached token expired, the load fails with "expired" and its error never echoes the
  // token.
  write(".aws/sso/cache/" + sha1_hex("corp") + ".json",
        R"({"accessToken":"sso-access-token","expiresAt":"2001-01-01T00:00:00Z"})");
  vars["AWS_PROFILE"] = "new";
  auto expired = load_chain();
  ASSERT_FALSE(expired);
  EXPECT_NE(expired.error().to_string().find("expired"), std::string::npos);
  EXPECT_EQ(expired.error().to_string().find("sso-access-token"), std::string::npos);
}

TEST_F(ChainServersTest, WebIdentityFromEnvironmentAndProfile) {
  // moto's STS, with authentication on, cannot take the unsigned
  // AssumeRoleWithWebIdentity; a fake STS checks the form and serves
  // credentials that moto minted.
  auto minted = session();
  HttpTestServer sts;
  sts.on("/", [&](const ReceivedRequest& r) {
    // Accepts only an unsigned POST, with no Authorization header, whose fields match; RoleArn is
    // compared percent-encoded, so the chain has to encode ':' and '/'. The refusal repeats the
    // submitted token in its message, so the final check shows the chain keeps that token out of
    // its error even when STS echoes it.
    if (r.method != "POST" || r.header("Authorization") ||
        form_value(r.body, "Action") != "AssumeRoleWithWebIdentity" ||
        form_value(r.body, "WebIdentityToken") != "jwt-token-value" ||
        form_value(r.body, "RoleArn") != "arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fweb") {
      return TestReply::with_status(
          403, "Forbidden",
          "<ErrorResponse><Error><Code>AccessDenied</Code><Message>bad token " + form_value(r.body, "WebIdentityToken") +
              "</Message></Error></ErrorResponse>");
    }
    return TestReply::ok(fmt::format(
        "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
        "<AccessKeyId>{}</AccessKeyId><SecretAccessKey>{}</SecretAccessKey><SessionToken>{}</SessionToken>"
        "<Expiration>2099-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleWithWebIdentityResult>"
        "</AssumeRoleWithWebIdentityResponse>",
        minted.credential.key_id, minted.credential.secret_key, *minted.credential.token));
  });
  // The newline after the token is part of the file; the fake STS's exact match proves the chain
  // trims it.
  write("jwt", "jwt-token-value\n");
  vars["AWS_ENDPOINT_URL_STS"] = sts.base_url();
  vars["AWS_WEB_IDENTITY_TOKEN_FILE"] = (home / "jwt").string();
  vars["AWS_ROLE_ARN"] = "arn:aws:iam::123456789012:role/web";
  vars["AWS_ROLE_SESSION_NAME"] = "zelk-session";
  expect_accepted(load_chain(), minted);
  // The last request's RoleSessionName comes from AWS_ROLE_SESSION_NAME.
  EXPECT_EQ(form_value(sts.received().back().body, "RoleSessionName"), "zelk-session");

  // With the role's environment variables gone, the next success can only come from role_arn and
  // web_identity_token_file in the default profile.
  vars.erase("AWS_WEB_IDENTITY_TOKEN_FILE");
  vars.erase("AWS_ROLE_ARN");
  write(".aws/config", "[default]\nrole_arn = arn:aws:iam::123456789012:role/web\nweb_identity_token_file = " +
                           (home / "jwt").string() + "\n");
  expect_accepted(load_chain(), minted);

  // STS's refusal reaches the error with its code, never the token.
  write("jwt", "something-else");
  // The token file now holds a different value; STS refuses it and its error code reaches the
  // chain's error.
  auto refused = load_chain();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("AccessDenied"), std::string::npos);
  EXPECT_EQ(refused.error().to_string().find("something-else"), std::string::npos) << refused.error().to_string();
}

// The process's proxy variables pointed at `proxy` (every spelling curl
// reads, no exemption), put back at the end.
class ProxyEnv {
 public:
  // Points http_proxy, ALL_PROXY and all_proxy at the proxy and clears both no_proxy spellings,
  // each old value saved first.
  explicit ProxyEnv(const std::string& proxy) {
    for (const char* name : {"http_proxy", "ALL_PROXY", "all_proxy"}) set(name, proxy.c_str());
    for (const char* name : {"no_proxy", "NO_PROXY"}) set(name, nullptr);
  }
  // Puts each variable back in the order it was changed; one that was unset before is unset again.
  ~ProxyEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // A copy would restore the same saved values a second time.
  ProxyEnv(const ProxyEnv&) = delete;
  ProxyEnv& operator=(const ProxyEnv&) = delete;

 private:
  // Saves the current value, nullopt when unset, before changing it; a null value unsets the
  // variable.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Pairs of name and prior value, one per variable touched.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The web identity token and the SSO bearer token go over plain http only to
// a canonical loopback host, straight to its address, never through a
// proxy; any other plain-http STS or SSO endpoint is refused before
// anything is sent.
TEST_F(ChainServersTest, StsAndSsoTokensGoOverPlainHttpOnlyToLoopback) {
  // The proxy refuses everything with 502; its count of zero at the end proves no token travelled
  // through it.
  HttpTestServer proxy;
  proxy.on("/", TestReply::with_status(502, "Bad Gateway"));
  HttpTestServer sts;
  sts.on("/", TestReply::ok(
                  "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
                  "<AccessKeyId>ASIAWEB</AccessKeyId><SecretAccessKey>web-secret</SecretAccessKey>"
                  "<SessionToken>web-session</SessionToken></Credentials></AssumeRoleWithWebIdentityResult>"
                  "</AssumeRoleWithWebIdentityResponse>"));
  HttpTestServer portal;
  portal.on("/federation/credentials",
            TestReply::ok(R"({"roleCredentials":{"accessKeyId":"ASIASSO","secretAccessKey":"sso-secret"}})"));
  const std::string sts_port = std::to_string(sts.port());
  const std::string portal_port = std::to_string(portal.port());
  // The proxy variables stay set for the rest of the test and come back when `through` goes out of
  // scope.
  ProxyEnv through(proxy.base_url());

  write("jwt", "jwt-token-value\n");
  vars["AWS_WEB_IDENTITY_TOKEN_FILE"] = (home / "jwt").string();
  vars["AWS_ROLE_ARN"] = "arn:aws:iam::123456789012:role/web";
  struct Case {
    std::string endpoint;
    bool sent;
  };
  const std::vector<Case> sts_cases = {
      {"http://127.0.0.1:" + sts_port, true},
      {"http://localhost:" + sts_port, true},
      {"http://127.1:" + sts_port, false},
      {"http://127.0.0.01:" + sts_port, false},
      {"http://sts.example:" + sts_port, false},
  };
  for (const Case& c : sts_cases) {
    SCOPED_TRACE(c.endpoint);
    vars["AWS_ENDPOINT_URL_STS"] = c.endpoint;
    const auto before = sts.request_count();
    auto got = load_chain();
    EXPECT_EQ(got.has_value(), c.sent) << (got ? "" : got.error().to_string());
    if (!c.sent) {
      EXPECT_NE(got.error().to_string().find("AWS_ENDPOINT_URL_STS must be an https address"), std::string::npos)
          << got.error().to_string();
    }
    // The server's count goes up by one exactly when the case is expected to be sent.
    EXPECT_EQ(sts.request_count(), before + (c.sent ? 1 : 0));
  }
  vars.erase("AWS_WEB_IDENTITY_TOKEN_FILE");

  write(".aws/config",
        "[default]\nsso_session = corp\nsso_account_id = 123456789012\nsso_role_name = Dev\n"
        "[sso-session corp]\nsso_start_url = https://corp.example/start\nsso_region = eu-west-1\n");
  write(".aws/sso/cache/" + sha1_hex("corp") + ".json",
        R"({"accessToken":"sso-access-token","expiresAt":"2099-01-01T00:00:00Z"})");
  const std::vector<Case> sso_cases = {
      {"http://127.0.0.1:" + portal_port, true},
      {"http://127.1:" + portal_port, false},
      {"http://portal.example:" + portal_port, false},
  };
  for (const Case& c : sso_cases) {
    SCOPED_TRACE(c.endpoint);
    vars["AWS_ENDPOINT_URL_SSO"] = c.endpoint;
    const auto before = portal.request_count();
    auto got = load_chain();
    EXPECT_EQ(got.has_value(), c.sent) << (got ? "" : got.error().to_string());
    if (!c.sent) {
      EXPECT_NE(got.error().to_string().find("AWS_ENDPOINT_URL_SSO must be an https address"), std::string::npos)
          << got.error().to_string();
      EXPECT_EQ(got.error().to_string().find("sso-access-token"), std::string::npos);
    }
    EXPECT_EQ(portal.request_count(), before + (c.sent ? 1 : 0));
  }
  EXPECT_EQ(proxy.request_count(), 0u);
}

TEST_F(ChainServersTest, CredentialProcessRunsWithoutAShell) {
  auto minted = session();
  // A script in a directory whose name needs quoting; its arguments arrive
  // as the quotes group them, and shell syntax stays literal.
  const fs::path dir = home / "my tools";
  fs::create_directories(dir);
  const fs::path script = dir / "creds";
  // The script exits 3 unless $1 is "two words" and $2 the literal '$HOME;x', then prints the file
  // named in $3, so success proves the command was split into words without any shell expansion.
  std::ofstream(script) << "#!/bin/sh\n"
                           "[ \"$1\" = 'two words' ] && [ \"$2\" = '$HOME;x' ] || { echo \"bad args: $*\" >&2; exit 3; }\n"
                           "cat \"$3\"\n";
  ::chmod(script.c_str(), 0755);
  write("out.json", fmt::format(R"({{"Version":1,"AccessKeyId":"{}","SecretAccessKey":"{}","SessionToken":"{}"}})",
                                minted.credential.key_id, minted.credential.secret_key, *minted.credential.token));
  // The path is single-quoted for its space, the first argument double-quoted and the second
  // single-quoted, so the split must keep $HOME;x as literal text.
  const std::string command = "'" + script.string() + "' \"two words\" '$HOME;x' " + (home / "out.json").string();
  write(".aws/config", "[default]\ncredential_process = " + command + "\n");
  expect_accepted(load_chain(), minted);

  // Output that is not version 1 and a failing command: the error names
  // neither the output nor the secret in it.
  write("out.json", R"({"Version":2,"AccessKeyId":"A","SecretAccessKey":"PROCESS-SECRET"})");
  // Version 2 output is rejected with an error about Version that leaves out the secret it
  // contained.
  auto bad = load_chain();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("Version"), std::string::npos);
  EXPECT_EQ(bad.error().to_string().find("PROCESS-SECRET"), std::string::npos);

  // Given only "wrong" as $1, the script's check fails and it exits 3, which the error reports.
  write(".aws/config", "[default]\ncredential_process = '" + script.string() + "' wrong\n");
  auto failed = load_chain();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("exited with status 3"), std::string::npos) << failed.error().to_string();

  // A command that cannot be started is reported by its path.
  write(".aws/config", "[default]\ncredential_process = /nonexistent/tool --flag\n");
  auto missing = load_chain();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("/nonexistent/tool"), std::string::npos);
}

TEST_F(ChainServersTest, AssumeRoleThroughSourceProfileOnMoto) {
  // The roles are assumed at moto's STS with moto's keys, so without moto there is nothing to run
  // against.
  if (!moto) GTEST_SKIP() << "moto is not running (scripts/with-servers.sh starts it)";
  write(".aws/credentials",
        fmt::format("[base]\naws_access_key_id = {}\naws_secret_access_key = {}\n", moto->key_id, moto->secret));
  // middle assumes the role from base's keys; chained assumes it again from middle's session, with
  // its own session name and a 900 s duration; badkey's source has moto's key id but a wrong
  // secret, so STS refuses it.
  write(".aws/config", fmt::format("[profile base]\nregion = us-east-1\n"
                                   "[profile middle]\nrole_arn = {0}\nsource_profile = base\n"
                                   "[profile chained]\nrole_arn = {0}\nsource_profile = middle\n"
                                   "role_session_name = zelk-chained\nduration_seconds = 900\n"
                                   "[profile badkey]\nrole_arn = {0}\nsource_profile = wrongkey\n"
                                   "[profile wrongkey]\naws_access_key_id = {1}\naws_secret_access_key = WRONG-SECRET\n",
                                   moto->role_arn, moto->key_id));
  // Every profile talks to moto's STS instead of a regional host.
  vars["AWS_ENDPOINT_URL_STS"] = moto->endpoint;

  for (const char* profile : {"middle", "chained"}) {
    SCOPED_TRACE(profile);
    vars["AWS_PROFILE"] = profile;
    auto got = load_chain();
    ASSERT_TRUE(got) << got.error().to_string();
    // Assumed-role credentials come with both an expiry and a session token.
    ASSERT_TRUE(got->expiry);
    EXPECT_TRUE(got->credential.token);
    auto arn = caller_arn(got->credential);
    ASSERT_TRUE(arn) << arn.error();
    EXPECT_NE(arn->find(":assumed-role/zelk-test-role/"), std::string::npos) << *arn;
    if (std::string(profile) == "chained") {
      // The ARN's session part carries chained's role_session_name.
      EXPECT_NE(arn->find("zelk-chained"), std::string::npos);
    }
  }

  vars["AWS_PROFILE"] = "badkey";
  auto refused = load_chain();
  ASSERT_FALSE(refused);
  const std::string text = refused.error().to_string();
  // The error names the profile being loaded but never the wrong secret.
  EXPECT_NE(text.find("profile badkey"), std::string::npos) << text;
  EXPECT_EQ(text.find("WRONG-SECRET"), std::string::npos) << text;
}

}  // namespace
}  // namespace zelk_storage::object_store::aws
