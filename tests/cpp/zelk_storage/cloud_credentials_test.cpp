// Where the Google Cloud Storage and Azure stores look for credentials, and
// where they may send them: token endpoints are https or on loopback, an
// emulator gets no token, the application-default credentials file of the
// cloud SDK comes before the metadata server.
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "zelk_storage/exec.hpp"
#include "zelk_storage/http_rules.hpp"
#include "zelk_storage/object_store/aws_chain.hpp"
#include "zelk_storage/object_store/azure_credentials.hpp"
#include "zelk_storage/object_store/azure.hpp"
#include "zelk_storage/object_store/cloud_request.hpp"
#include "zelk_storage/object_store/gcs.hpp"
#include "zelk_storage/object_store/renewal.hpp"
#include "zelk_storage/support/await_on.hpp"
#include "zelk_storage/support/http_test_server.hpp"

namespace zelk_storage::object_store {
namespace {

using testing::HttpTestServer;
using testing::run;
using testing::TestReply;

const bool kNoProxyForLoopback = ::setenv("no_proxy", "127.0.0.1", 0) == 0;

// Sets and clears variables for one test and puts the old values back.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<const char*, const char*>>& vars) {
    for (auto [name, value] : vars) set(name, value);
  }
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every variable the two stores read, cleared.
const std::vector<std::pair<const char*, const char*>> kCleanCloudEnv = {
    {"STORAGE_EMULATOR_HOST", nullptr},  {"GOOGLE_APPLICATION_CREDENTIALS", nullptr},
    {"CLOUDSDK_CONFIG", nullptr},        {"GCE_METADATA_HOST", nullptr},
    {"ZELK_TEST_HOOK_GOOGLE_APIS", nullptr},
    {"AZURE_STORAGE_CONNECTION_STRING", nullptr}, {"AZURE_STORAGE_ACCOUNT_KEY", nullptr},
    {"AZURE_STORAGE_SAS_TOKEN", nullptr}, {"AZURE_CLIENT_ID", nullptr},
    {"AZURE_CLIENT_SECRET", nullptr},     {"AZURE_TENANT_ID", nullptr},
    {"AZURE_FEDERATED_TOKEN_FILE", nullptr}, {"AZURE_AUTHORITY_HOST", nullptr},
    {"IDENTITY_ENDPOINT", nullptr},       {"IDENTITY_HEADER", nullptr},
    {"IMDS_ENDPOINT", nullptr}};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-creds-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string write(const std::string& name, const std::string& text) const {
    const auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A bucket or container segment with a user part is what other tools read as
// credentials; the refusal quotes it without the password.
TEST(CloudNamesTest, AUserPartIsQuotedWithoutItsPassword) {
  struct Case {
    std::function<zelk::Result<void, Error>()> build;
    const char* text;
  };
  auto gcs_of = [](const char* name) {
    return [name]() -> zelk::Result<void, Error> {
      auto o = gcs::options_from_env(name);
      if (!o) return zelk::unexpected(std::move(o).error());
      return {};
    };
  };
  auto azure_of = [](const char* name) {
    return [name]() -> zelk::Result<void, Error> {
      auto o = azure::options_from_env(name);
      if (!o) return zelk::unexpected(std::move(o).error());
      return {};
    };
  };
  const Case cases[] = {
      {gcs_of("user:SECRET@bkt"),
       "Generic GCS error: invalid bucket name \"user:<redacted>@bkt\": a store takes no credentials from a URL"},
      {gcs_of(":SE@CRET@bkt"),
       "Generic GCS error: invalid bucket name \":<redacted>@bkt\": a store takes no credentials from a URL"},
      {gcs_of("Upper"), "Generic GCS error: invalid bucket name \"Upper\""},
      {azure_of("acct:SECRET@cont"),
       "Generic MicrosoftAzure error: invalid container name \"acct:<redacted>@cont\": a store takes no "
       "credentials from a URL"},
      {azure_of(":SECRET@cont"),
       "Generic MicrosoftAzure error: invalid container name \":<redacted>@cont\": a store takes no credentials "
       "from a URL"},
  };
  for (const Case& c : cases) {
    auto r = c.build();
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(TokenEndpointTest, HttpsOrPlainHttpToLoopbackOnly) {
  for (auto [url, ok] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"https://oauth2.googleapis.com/token", true},
           {"HTTPS://login.example", true},
           {"http://127.0.0.1:8080/token", true},
           {"http://127.1.2.3/token", true},
           {"http://localhost:9/t", true},
           {"http://LocalHost/t", true},
           {"http://[::1]:9/t", true},
           {"http://oauth2.googleapis.com/token", false},
           {"http://10.0.0.1/token", false},
           {"http://127.0.0.1.example.com/token", false},
           {"http://localhost.example/token", false},
           {"http://128.0.0.1/token", false},
           {"http://[::2]/token", false},
           {"http://user@127.0.0.1/token", false},
           {"https://127.0.0.1@evil.example/token", false},
           {"ftp://127.0.0.1/token", false},
           {"127.0.0.1/token", false},
           {"https:///token", false},
           // Other spellings of loopback addresses, which URL parsers and
           // resolvers read apart.
           {"http://127.0.0.08/token", false},
           {"http://127.0.0.01:9/token", false},
           {"http://127.000.000.001/token", false},
           {"http://0127.0.0.1/token", false},
           {"http://127.1/token", false},
           {"http://2130706433/token", false},
           {"http://0x7f.0.0.1/token", false},
           {"http://[0:0:0:0:0:0:0:1]/token", false},
           {"http://[::ffff:127.0.0.1]/token", false},
           {"http://localhost./token", false},
           {"http://127.0.0.1:0/token", false},
           {"http://127.0.0.1:65536/token", false},
           {"http://127.0.0.1:9x/token", false},
           {"http://[::1]x/token", false},
       }) {
    auto checked = cloud_request::checked_token_endpoint(url, "GCS", "token_uri");
    EXPECT_EQ(checked.has_value(), ok) << url;
    if (!ok && !checked) {
      EXPECT_NE(checked.error().to_string().find("token_uri"), std::string::npos) << url;
    }
  }
}

// What a request to an approved plain-http endpoint connects to: the
// address the check read, never a name left to a resolver.
TEST(TokenEndpointTest, LoopbackEndpointsConnectToTheAddressTheCheckRead) {
  for (auto [url, address] : std::initializer_list<std::pair<std::string_view, std::optional<std::string>>>{
           {"http://127.0.0.1:8080/token", "127.0.0.1:8080"},
           {"HTTP://127.10.0.3/t?x=1", "127.10.0.3:80"},
           {"http://127.0.0.1:/t", "127.0.0.1:80"},
           // Pinned to the loopback addresses alone (localhost_addresses).
           {"http://localhost:9#f", "localhost:9"},
           {"http://LocalHost", "localhost:80"},
           {"http://[::1]:9/t", "[::1]:9"},
           {"http://127.0.0.08:9/t", std::nullopt},
           {"http://127.000.000.001:9/t", std::nullopt},
           {"http://u@127.0.0.1:9/t", std::nullopt},
           {"http://127.0.0.1:08080/t", std::nullopt},
           {"https://127.0.0.1/t", std::nullopt},
           {"http://example.com/t", std::nullopt},
       }) {
    EXPECT_EQ(http::loopback_connect_address(url), address) << url;
  }
}

TEST(GcsCredentialsTest, TokenEndpointsOfCredentialsFilesAreHttpsOrLoopback) {
  TempDir dir;
  const std::string user = R"("type":"authorized_user","client_id":"c","client_secret":"s","refresh_token":"r")";
  const std::string key = R"("type":"service_account","client_email":"sa@p.example","private_key":"k")";
  const std::string imp_src = R"("source_credentials":{)" + user + "}";
  for (auto [body, ok, names] : std::initializer_list<std::tuple<std::string, bool, std::string_view>>{
           {"{" + user + "}", true, ""},
           {"{" + user + R"(,"token_uri":"http://127.0.0.1:1/token"})", true, ""},
           {"{" + user + R"(,"token_uri":"http://oauth.example/token"})", false, "token_uri"},
           {"{" + key + R"(,"token_uri":"http://oauth.example/token"})", false, "token_uri"},
           {"{" + key + R"(,"token_uri":"https://oauth.example/token"})", true, ""},
           {R"({"type":"impersonated_service_account","service_account_impersonation_url":)"
            R"("https://iam.example/v1/projects/-/serviceAccounts/imp@p.example:generateAccessToken",)" +
                imp_src + "}",
            true, ""},
           {R"({"type":"impersonated_service_account","service_account_impersonation_url":)"
            R"("http://iam.example/v1/projects/-/serviceAccounts/imp@p.example:generateAccessToken",)" +
                imp_src + "}",
            false, "service_account_impersonation_url"},
           {R"({"type":"impersonated_service_account","service_account_impersonation_url":)"
            R"("https://iam.example/v1/projects/-/serviceAccounts/imp@p.example:generateAccessToken",)"
            R"("source_credentials":{)" + user + R"(,"token_uri":"http://oauth.example/t"}})",
            false, "token_uri"},
           {R"({"type":"impersonated_service_account","service_account_impersonation_url":)"
            R"("https://iam.example/v1/projects/-/serviceAccounts/:generateAccessToken",)" + imp_src + "}",
            false, "names no service account"},
       }) {
    auto c = gcs::from_json_file(dir.write("c.json", body));
    EXPECT_EQ(c.has_value(), ok) << body;
    if (!ok && !c) {
      EXPECT_NE(c.error().to_string().find(names), std::string::npos) << c.error().to_string();
    }
  }
}

TEST(AzureCredentialsTest, TokenEndpointsFromTheEnvironmentAreHttpsOrLoopback) {
  ScopedEnv env(kCleanCloudEnv);
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    bool ok;
  };
  const std::pair<const char*, const char*> secret[] = {
      {"AZURE_CLIENT_ID", "cid"}, {"AZURE_CLIENT_SECRET", "s"}, {"AZURE_TENANT_ID", "t1"}};
  const std::vector<Case> cases = {
      {{secret[0], secret[1], secret[2]}, true},
      {{secret[0], secret[1], secret[2], {"AZURE_AUTHORITY_HOST", "http://127.0.0.1:1"}}, true},
      {{secret[0], secret[1], secret[2], {"AZURE_AUTHORITY_HOST", "http://login.example"}}, false},
      {{secret[0], secret[1], secret[2], {"AZURE_AUTHORITY_HOST", "https://login.example"}}, true},
      {{{"IDENTITY_ENDPOINT", "http://10.0.0.5:42356/msi/token"}, {"IDENTITY_HEADER", "h"}}, false},
      {{{"IDENTITY_ENDPOINT", "http://localhost:42356/msi/token"}, {"IDENTITY_HEADER", "h"}}, true},
      // The instance metadata address is link-local plain http by design.
      {{{"IMDS_ENDPOINT", "http://169.254.169.254"}}, true},
  };
  for (const auto& c : cases) {
    ScopedEnv inner({});  // restores this case's variables
    for (auto [name, value] : c.vars) inner.set(name, value);
    auto b = azure::bearer_from_env();
    EXPECT_EQ(b.has_value(), c.ok) << c.vars.back().first << "=" << c.vars.back().second;
    if (!c.ok && !b) {
      EXPECT_NE(b.error().to_string().find("https"), std::string::npos) << b.error().to_string();
    }
  }
}

TEST(GcsCredentialsTest, EmulatorRequestsCarryNoTokenButAKeyStillSigns) {
  TempDir dir;
  ScopedEnv env(kCleanCloudEnv);
  env.set("STORAGE_EMULATOR_HOST", "127.0.0.1:1");
  // The token endpoint is unreachable: a fetch would fail the token call.
  env.set("GOOGLE_APPLICATION_CREDENTIALS",
          dir.write("sa.json", R"({"type":"service_account","client_email":"sa@p.example","private_key":"k",
                                   "token_uri":"http://127.0.0.1:1/token"})").c_str());
  auto o = gcs::options_from_env("bkt");
  ASSERT_TRUE(o.has_value()) << o.error().to_string();
  auto token = run(o->credentials->token());
  ASSERT_TRUE(token.has_value()) << token.error().to_string();
  EXPECT_FALSE(token->has_value());
  ASSERT_NE(o->credentials->signing_key(), nullptr);
  EXPECT_EQ(o->credentials->signing_key()->client_email, "sa@p.example");

  env.set("GOOGLE_APPLICATION_CREDENTIALS",
          dir.write("user.json", R"({"type":"authorized_user","client_id":"c","client_secret":"s",
                                     "refresh_token":"r","token_uri":"http://127.0.0.1:1/token"})").c_str());
  o = gcs::options_from_env("bkt");
  ASSERT_TRUE(o.has_value()) << o.error().to_string();
  EXPECT_TRUE(o->credentials->anonymous());
}

TEST(GcsCredentialsTest, ApplicationDefaultCredentialsComeBeforeTheMetadataServer) {
  TempDir sdk, home, empty;
  const std::string user = R"({"type":"authorized_user","client_id":"c","client_secret":"s","refresh_token":"r"})";
  sdk.write("application_default_credentials.json", user);
  home.write(".config/gcloud/application_default_credentials.json", user);
  TempDir unreadable;
  std::filesystem::create_directories(unreadable.str() + "/application_default_credentials.json");
  using Dir = std::optional<std::string>;
  struct Case {
    Dir cloudsdk_config;
    Dir home;
    std::string_view kind;  // empty: refused
  };
  const std::vector<Case> cases = {
      {sdk.str(), empty.str(), "authorized user"},
      {std::nullopt, home.str(), "authorized user"},
      // CLOUDSDK_CONFIG wins over HOME even when it holds no file.
      {empty.str(), home.str(), "metadata server"},
      {std::nullopt, empty.str(), "metadata server"},
      {std::nullopt, std::nullopt, "metadata server"},
      {unreadable.str(), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    ScopedEnv env(kCleanCloudEnv);
    env.set("CLOUDSDK_CONFIG", c.cloudsdk_config ? c.cloudsdk_config->c_str() : nullptr);
    env.set("HOME", c.home ? c.home->c_str() : nullptr);
    auto o = gcs::options_from_env("bkt");
    SCOPED_TRACE(c.cloudsdk_config.value_or("-") + " " + c.home.value_or("-"));
    if (c.kind.empty()) {
      ASSERT_FALSE(o.has_value());
      EXPECT_NE(o.error().to_string().find("application_default_credentials.json"), std::string::npos);
    } else {
      ASSERT_TRUE(o.has_value()) << o.error().to_string();
      EXPECT_EQ(o->credentials->kind(), c.kind);
    }
  }
}

TEST(GcsCredentialsTest, ApplicationDefaultFileFoundThroughCloudsdkConfigAuthorizesRequests) {
  ASSERT_TRUE(kNoProxyForLoopback);
  HttpTestServer server;
  server.on("/token", [](const testing::ReceivedRequest& r) {
    if (r.body.find("grant_type=refresh_token") == std::string::npos ||
        r.body.find("refresh_token=rtok") == std::string::npos) {
      return TestReply::with_status(400, "Bad Request");
    }
    return TestReply::ok(R"({"access_token":"adc-token","expires_in":3600})");
  });
  server.on("/storage/v1/b/bkt/o/x", TestReply::ok(R"({"name":"x","size":"3"})"));
  TempDir sdk;
  sdk.write("application_default_credentials.json",
            R"({"type":"authorized_user","client_id":"cid","client_secret":"cs","refresh_token":"rtok",
                "token_uri":")" + server.url("/token") + "\"}");
  ScopedEnv env(kCleanCloudEnv);
  env.set("CLOUDSDK_CONFIG", sdk.str().c_str());
  auto o = gcs::options_from_env("bkt");
  ASSERT_TRUE(o.has_value()) << o.error().to_string();
  o->base_url = server.base_url();
  gcs::GcsStore store(*o);
  auto head = run(store.head(*Path::parse("x")));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  EXPECT_EQ(head->size, 3u);
  const auto reqs = server.received();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/token");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer adc-token");
}

// Every file that outside configuration names, read where the credentials
// are first needed. `file` is where the file goes; the answer is the error
// text, empty when there was none.
struct NamedFile {
  const char* what;
  // Writes what the reader of the file needs besides it, once per case.
  std::function<void(const std::string& dir, const std::string& file)> setup;
  std::function<asio::awaitable<std::string>(const std::string& dir, const std::string& file)> load;
  // Where the file goes under the test's directory; empty: "f".
  const char* place = "";
};

// `vars` as the chain's whole environment; instance metadata is never asked.
aws::ChainSettings aws_settings(std::map<std::string, std::string> vars) {
  vars.emplace("AWS_EC2_METADATA_DISABLED", "true");
  auto s = aws::ChainSettings::system();
  s.env = [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

asio::awaitable<std::string> error_of(std::shared_ptr<aws::CredentialSource> source) {
  if (!source) co_return "no source";
  auto r = co_await source->load();
  co_return r ? std::string() : r.error().to_string();
}

asio::awaitable<std::string> chain_error_of(aws::ChainSettings settings) {
  auto config = co_await aws::load_config(std::move(settings));
  if (!config.credentials_provider) co_return "no provider";
  auto r = co_await config.credentials_provider->provide_credentials();
  co_return r ? std::string() : r.error().to_string();
}

asio::awaitable<std::string> authorize_error(std::shared_ptr<azure::Credential> credential) {
  if (!credential) co_return "no credential";
  http::Request request;
  request.url = "http://127.0.0.1:1/c/x";
  auto r = co_await credential->authorize(request);
  co_return r ? std::string() : r.error().to_string();
}

asio::awaitable<std::string> ready(std::string text) { co_return text; }

std::string write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  return path;
}

const std::vector<NamedFile>& named_files() {
  static const std::vector<NamedFile> files = {
      {"AWS_WEB_IDENTITY_TOKEN_FILE", {},
       [](const std::string&, const std::string& file) {
         return error_of(aws::env_web_identity_source(aws_settings({{"AWS_WEB_IDENTITY_TOKEN_FILE", file},
                                                                    {"AWS_ROLE_ARN", "arn:r"},
                                                                    {"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:1"}})));
       }},
      {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", {},
       [](const std::string&, const std::string& file) {
         return error_of(aws::container_source(
             aws_settings({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:1/creds"},
                           {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", file}})));
       }},
      {"a profile's web_identity_token_file",
       [](const std::string& dir, const std::string& file) {
         write_file(dir + "/config", "[default]\nrole_arn = arn:r\nweb_identity_token_file = " + file + "\n");
       },
       [](const std::string& dir, const std::string&) {
         return chain_error_of(aws_settings({{"AWS_CONFIG_FILE", dir + "/config"},
                                             {"AWS_SHARED_CREDENTIALS_FILE", dir + "/none"},
                                             {"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:1"}}));
       }},
      {"AWS_CONFIG_FILE", {},
       [](const std::string& dir, const std::string& file) {
         return chain_error_of(aws_settings({{"AWS_CONFIG_FILE", file}, {"AWS_SHARED_CREDENTIALS_FILE", dir + "/none"}}));
       }},
      {"AWS_SHARED_CREDENTIALS_FILE", {},
       [](const std::string& dir, const std::string& file) {
         return chain_error_of(aws_settings({{"AWS_SHARED_CREDENTIALS_FILE", file}, {"AWS_CONFIG_FILE", dir + "/none"}}));
       }},
      {"~/.aws/config", {},
       [](const std::string& dir, const std::string&) { return chain_error_of(aws_settings({{"HOME", dir}})); },
       ".aws/config"},
      {"the SSO token cache",
       [](const std::string& dir, const std::string&) {
         write_file(dir + "/.aws/config",
                    "[default]\nsso_session = corp\nsso_account_id = 1\nsso_role_name = r\n"
                    "[sso-session corp]\nsso_start_url = https://x/start\nsso_region = us-east-1\n");
       },
       [](const std::string& dir, const std::string&) {
         return chain_error_of(aws_settings({{"HOME", dir}, {"AWS_ENDPOINT_URL_SSO", "http://127.0.0.1:1"}}));
       },
       // The cache file of the session "corp".
       ".aws/sso/cache/ee0bfd2552fbd840c02cc48b6e823320543c450f.json"},
      // The environment is read when the credential is made, here on the
      // test's thread: the tasks only authorize.
      {"AZURE_FEDERATED_TOKEN_FILE", {},
       [](const std::string&, const std::string& file) {
         ScopedEnv env(kCleanCloudEnv);
         env.set("AZURE_CLIENT_ID", "cid");
         env.set("AZURE_TENANT_ID", "t1");
         env.set("AZURE_AUTHORITY_HOST", "http://127.0.0.1:1");
         env.set("IMDS_ENDPOINT", "http://127.0.0.1:1");
         env.set("AZURE_FEDERATED_TOKEN_FILE", file.c_str());
         auto bearer = azure::bearer_from_env();
         EXPECT_TRUE(bearer.has_value());
         return authorize_error(bearer ? std::move(bearer).value() : nullptr);
       }},
      {"GOOGLE_APPLICATION_CREDENTIALS", {},
       [](const std::string&, const std::string& file) {
         ScopedEnv env(kCleanCloudEnv);
         env.set("GCE_METADATA_HOST", "127.0.0.1:1");
         env.set("GOOGLE_APPLICATION_CREDENTIALS", file.c_str());
         auto o = gcs::options_from_env("bkt");
         return ready(o ? std::string() : o.error().to_string());
       }},
  };
  return files;
}

// A FIFO without a writer, a device and a file over the cap at each file
// that configuration names: each is an error at once that names the file,
// and no reader of one ties up a thread that other work needs. Each file is
// tried by more tasks at once than the runtime has workers.
// A PEM private key of a fresh RSA key pair.
std::string private_key_pem() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// What every token endpoint of TokenSources answers: a token and its life
// (given as expires_in, or as the epoch second of expires_on), or 500.
// `life_text`, when set, is sent as the lifetime instead: the text of
// expires_in, or of an impersonated account's expireTime.
struct TokenAnswer {
  std::string token;
  long long life_s = 0;
  bool as_expires_on = false;
  bool refused = false;
  std::optional<std::string> life_text = std::nullopt;
};

// How the objects of TokenSources refuse a token other than "held", and
// whether they refuse "held" too, for lack of permission.
enum class Refusal {
  Unauthenticated,       // 401 (both stores)
  AuthenticationFailed,  // 403 "AuthenticationFailed" (Azure's refusal of a token it cannot authenticate)
  NoPermission,          // 403 to every token ("AuthorizationPermissionMismatch" on Azure)
};

// A server with the token endpoints of every token source of the two
// stores, all answering `answer`, and objects that answer only the token
// "held"; `sources` makes a store on each source.
class TokenSources {
 public:
  explicit TokenSources(const std::string& federated_file) {
    for (const char* path : {"/token", "/t1/oauth2/v2.0/token", "/msi", "/metadata/identity/oauth2/token",
                             "/computeMetadata/v1/instance/service-accounts/default/token"}) {
      server.on(path, [this](const testing::ReceivedRequest&) { return reply(false); });
    }
    server.on("/v1/projects/-/serviceAccounts/imp@p.example:generateAccessToken",
              [this](const testing::ReceivedRequest&) { return reply(true); });
    auto object = [this](std::string answer) {
      return [this, answer](const testing::ReceivedRequest& r) {
        Refusal refusal;
        {
          std::lock_guard lock(mu_);
          refusal = refusal_;
        }
        const bool azure = r.path.starts_with("/acct/");
        if (refusal == Refusal::NoPermission) {
          return TestReply::with_status(403, "Forbidden")
              .header("x-ms-error-code", azure ? "AuthorizationPermissionMismatch" : "");
        }
        if (r.header("Authorization") != "Bearer held") {
          if (refusal == Refusal::AuthenticationFailed && azure) {
            return TestReply::with_status(403, "Forbidden").header("x-ms-error-code", "AuthenticationFailed");
          }
          return TestReply::with_status(401, "Unauthorized");
        }
        return TestReply::ok(answer);
      };
    };
    server.on("/storage/v1/b/bkt/o/x", object(R"({"name":"x","size":"1"})"));
    server.on("/acct/cont/x", object(""));

    auto gcs_store = [this](std::function<std::shared_ptr<gcs::Credentials>()> credentials) {
      return [this, credentials] {
        return std::unique_ptr<ObjectStore>(new gcs::GcsStore({"bkt", server.base_url(), credentials()}));
      };
    };
    sources.emplace_back("authorized user",
                         gcs_store([this] { return gcs::authorized_user("c", "s", "r", server.url("/token")); }));
    sources.emplace_back("service account", gcs_store([this] {
      return gcs::service_account({"sa@p.example", pem_, "", server.url("/token")});
    }));
    sources.emplace_back("metadata server", gcs_store([this] {
      return gcs::metadata_server("127.0.0.1:" + std::to_string(server.port()));
    }));
    sources.emplace_back("impersonated", gcs_store([this] {
      return gcs::impersonated(gcs::authorized_user("c", "s", "r", server.url("/token")),
                               server.url("/v1/projects/-/serviceAccounts/imp@p.example:generateAccessToken"), {});
    }));
    const std::vector<std::pair<const char*, std::vector<std::pair<const char*, std::string>>>> azure_env = {
        {"client secret", {{"AZURE_CLIENT_ID", "cid"}, {"AZURE_CLIENT_SECRET", "s"}, {"AZURE_TENANT_ID", "t1"}}},
        {"workload identity",
         {{"AZURE_CLIENT_ID", "cid"}, {"AZURE_FEDERATED_TOKEN_FILE", federated_file}, {"AZURE_TENANT_ID", "t1"}}},
        {"managed identity (App Service)",
         {{"IDENTITY_ENDPOINT", server.url("/msi")}, {"IDENTITY_HEADER", "h"}}},
        {"managed identity (instance metadata)", {{"IMDS_ENDPOINT", server.base_url()}}},
    };
    for (const auto& [name, vars] : azure_env) {
      sources.emplace_back(name, [this, vars = vars] {
        ScopedEnv inner({});
        inner.set("AZURE_AUTHORITY_HOST", server.base_url().c_str());
        for (const auto& [k, v] : vars) inner.set(k, v.c_str());
        auto credential = azure::bearer_from_env();
        EXPECT_TRUE(credential.has_value()) << credential.error().to_string();
        return std::unique_ptr<ObjectStore>(
            new azure::AzureStore({"acct", "cont", server.base_url() + "/acct", std::move(credential).value()}));
      });
    }
  }

  void answer(TokenAnswer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  void refuse(Refusal r) {
    std::lock_guard lock(mu_);
    refusal_ = r;
  }
  // From now on, past five token requests within a second, every token
  // endpoint answers 429, as a throttled service does.
  void throttle() {
    std::lock_guard lock(mu_);
    throttled_ = true;
    recent_.clear();
  }
  // While held, token endpoints answer nothing (until released).
  void hold(bool held) { held_ = held; }
  // Token requests so far, over all token endpoints.
  std::size_t token_requests() {
    std::lock_guard lock(mu_);
    return token_requests_;
  }
  // How many token requests one fetch of the source `name` makes: an
  // impersonated account's source first fetches its own.
  static std::size_t per_fetch(const std::string& name) { return name == "impersonated" ? 2 : 1; }

  HttpTestServer server;
  std::vector<std::pair<std::string, std::function<std::unique_ptr<ObjectStore>()>>> sources;

 private:
  TestReply reply(bool iam) {
    TestReply r = answer_now(iam);
    if (held_) return std::move(r).held_until([this] { return !held_.load(); });
    return r;
  }

  TestReply answer_now(bool iam) {
    std::lock_guard lock(mu_);
    ++token_requests_;
    if (throttled_) {
      const auto now = std::chrono::steady_clock::now();
      while (!recent_.empty() && now - recent_.front() >= std::chrono::seconds(1)) recent_.pop_front();
      if (recent_.size() >= 5) return TestReply::with_status(429, "Too Many Requests");
      recent_.push_back(now);
    }
    if (answer_.refused) return TestReply::with_status(500, "Internal Server Error");
    // The services' clock is the one the stores read lifetimes against
    // (moved by TokenClockShift).
    const std::time_t at = std::chrono::system_clock::to_time_t(cloud_request::token_clock()) + answer_.life_s;
    if (iam) {
      char expiry[32];
      std::strftime(expiry, sizeof expiry, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
      return TestReply::ok(fmt::format(R"({{"accessToken":"{}","expireTime":"{}"}})", answer_.token,
                                       answer_.life_text ? *answer_.life_text : expiry));
    }
    if (answer_.life_text) {
      return TestReply::ok(fmt::format(R"({{"access_token":"{}","expires_in":"{}"}})", answer_.token, *answer_.life_text));
    }
    if (answer_.as_expires_on) {
      return TestReply::ok(fmt::format(R"({{"access_token":"{}","expires_on":{}}})", answer_.token, at));
    }
    return TestReply::ok(fmt::format(R"({{"access_token":"{}","expires_in":{}}})", answer_.token, answer_.life_s));
  }

  std::mutex mu_;
  TokenAnswer answer_;
  Refusal refusal_ = Refusal::Unauthenticated;
  bool throttled_ = false;
  std::deque<std::chrono::steady_clock::time_point> recent_;
  std::size_t token_requests_ = 0;
  std::atomic<bool> held_{false};
  const std::string pem_ = private_key_pem();
};

// Every token source of the two stores, against token endpoints that give a
// token due for renewal at once (5 s of life, inside the renewal window) and
// then answer 500: a request goes on with the held token while it is valid,
// and fails only once it has expired.
TEST(CloudTokenRenewalTest, AFailedRenewalServesTheHeldTokenUntilItExpires) {
  ASSERT_TRUE(kNoProxyForLoopback);
  TempDir dir;
  ScopedEnv env(kCleanCloudEnv);
  TokenSources tokens(dir.write("federated", "assertion"));
  const auto x = *Path::parse("x");
  std::vector<std::unique_ptr<ObjectStore>> stores;
  for (const auto& [name, make] : tokens.sources) {
    SCOPED_TRACE(name);
    tokens.answer({"held", 5});
    stores.push_back(make());
    auto first = run(stores.back()->head(x));
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    // Due for renewal, the endpoint failing: the held token still serves.
    tokens.answer({"", 0, false, true});
    const auto before = tokens.server.request_count();
    auto renewing = run(stores.back()->head(x));
    EXPECT_TRUE(renewing.has_value()) << renewing.error().to_string();
    EXPECT_GE(tokens.server.request_count() - before, 2u) << "no renewal was tried";
  }
  // Past every token's life: the last was fetched just before.
  std::this_thread::sleep_for(std::chrono::milliseconds(5100));
  for (std::size_t i = 0; i < stores.size(); ++i) {
    SCOPED_TRACE(tokens.sources[i].first);
    auto expired = run(stores[i]->head(x));
    ASSERT_FALSE(expired.has_value());
    EXPECT_NE(expired.error().to_string().find("500"), std::string::npos) << expired.error().to_string();
  }
}

// A renewal answered with a token that has expired already (a negative or
// zero life, an expires_on in the past) is a failed renewal on every token
// source: the held token serves while it is valid, and the next renewal
// waits, so the requests that follow make no token request of their own.
TEST(CloudTokenRenewalTest, ARenewalAnsweringAnExpiredTokenKeepsTheHeldOne) {
  ASSERT_TRUE(kNoProxyForLoopback);
  TempDir dir;
  ScopedEnv env(kCleanCloudEnv);
  TokenSources tokens(dir.write("federated", "assertion"));
  const TokenAnswer expired[] = {{"stale", -30}, {"stale", 0}, {"stale", -60, true}};
  const auto x = *Path::parse("x");
  for (const TokenAnswer& bad : expired) {
    for (const auto& [name, make] : tokens.sources) {
      SCOPED_TRACE(name + ", life " + std::to_string(bad.life_s) + (bad.as_expires_on ? " as expires_on" : ""));
      // Valid for 30 s, inside the renewal window: the next request renews.
      tokens.answer({"held", 30});
      auto store = make();
      auto first = run(store->head(x));
      ASSERT_TRUE(first.has_value()) << first.error().to_string();
      tokens.answer(bad);
      const auto before = tokens.server.request_count();
      for (int i = 0; i < 5; ++i) {
        auto r = run(store->head(x));
        ASSERT_TRUE(r.has_value()) << i << ": " << r.error().to_string();
      }
      // Five heads and one renewal (through the source of an impersonated
      // account: two token requests).
      EXPECT_LE(tokens.server.request_count() - before, 5u + 2u);
    }
  }
}

// A renewal answered with a token whose life cannot be read is a failed
// renewal on every token source: the held token serves while it is valid,
// and the requests that follow make no token request of their own.
TEST(CloudTokenRenewalTest, ARenewalWhoseLifeCannotBeReadKeepsTheHeldToken) {
  ASSERT_TRUE(kNoProxyForLoopback);
  TempDir dir;
  ScopedEnv env(kCleanCloudEnv);
  TokenSources tokens(dir.write("federated", "assertion"));
  const auto x = *Path::parse("x");
  for (const char* life : {"5.0", "soon", "300s"}) {
    for (const auto& [name, make] : tokens.sources) {
      SCOPED_TRACE(name + ", life " + life);
      // Valid for 30 s, inside the renewal window: the next request renews.
      tokens.answer({"held", 30});
      auto store = make();
      auto first = run(store->head(x));
      ASSERT_TRUE(first.has_value()) << first.error().to_string();
      tokens.answer({"other", 0, false, false, life});
      const auto before = tokens.token_requests();
      for (int i = 0; i < 5; ++i) {
        auto r = run(store->head(x));
        ASSERT_TRUE(r.has_value()) << i << ": " << r.error().to_string();
      }
      EXPECT_EQ(tokens.token_requests() - before, TokenSources::per_fetch(name));
    }
  }
}

// Moves the clock that token lifetimes are read against, for one test.
class TokenClockShift {
 public:
  void to(std::chrono::seconds shift) { cloud_request::test_hooks::set_token_clock_shift(shift); }
  ~TokenClockShift() { cloud_request::test_hooks::set_token_clock_shift(std::chrono::seconds(0)); }
};

// 256 requests at once on a client without a token, against token
// endpoints that refuse more than five requests a second: every token
// source makes one token request (the callers wait for it) and every request
// succeeds; again once the held token has expired.
TEST(CloudTokenFetchTest, ManyRequestsOnAColdOrExpiredClientShareOneTokenRequest) {
  ASSERT_TRUE(kNoProxyForLoopback);
  TempDir dir;
  ScopedEnv env(kCleanCloudEnv);
  TokenSources tokens(dir.write("federated", "assertion"));
  const auto x = *Path::parse("x");
  for (const auto& [name, make] : tokens.sources) {
    SCOPED_TRACE(name);
    TokenClockShift clock;
    tokens.answer({"held", 3600});
    tokens.throttle();
    std::shared_ptr<ObjectStore> store = make();
    for (const char* when : {"cold", "expired"}) {
      SCOPED_TRACE(when);
      if (std::string_view(when) == "expired") clock.to(std::chrono::hours(2));
      const auto before = tokens.token_requests();
      std::vector<std::future<zelk::Result<ObjectMeta, Error>>> heads;
      for (int i = 0; i < 256; ++i) heads.push_back(testing::start_on(exec::worker_executor(), store->head(x)));
      for (auto& h : heads) {
        ASSERT_EQ(h.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        auto r = h.get();
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
      }
      EXPECT_EQ(tokens.token_requests() - before, TokenSources::per_fetch(name));
    }
  }
}

// A fetch that never answers: every request waiting for it ends with its
// error once the token endpoint's deadline (here cut to 300 ms) has passed,
// and it was the one token request of them all.
TEST(CloudTokenFetchTest, RequestsWaitingForAFetchThatNeverAnswersEndAtItsDeadline) {
  ASSERT_TRUE(kNoProxyForLoopback);
  TempDir dir;
  ScopedEnv env(kCleanCloudEnv);
  env.set("ZELK_TEST_SERVICE_DEADLINE_MS", "300");
  TokenSources tokens(dir.write("federated", "assertion"));
  const auto x = *Path::parse("x");
  tokens.answer({"held", 3600});
  tokens.hold(true);
  for (const auto& [name, make] : tokens.sources) {
    SCOPED_TRACE(name);
    std::shared_ptr<ObjectStore> store = make();
    const auto before = tokens.token_requests();
    std::vector<std::future<zelk::Result<ObjectMeta, Error>>> heads;
    for (int i = 0; i < 32; ++i) heads.push_back(testing::start_on(exec::worker_executor(), store->head(x)));
    for (auto& h : heads) {
      ASSERT_EQ(h.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a request outwaited the fetch";
      auto r = h.get();
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().to_string().find("timed out"), std::string::npos) << r.error().to_string();
    }
    EXPECT_EQ(tokens.token_requests() - before, 1u);
  }
  tokens.hold(false);
}

// With no valid token held, a token whose life cannot be read is taken and
// held for an hour: fresh at 58 minutes, fetched again once the hour is up.
TEST(CloudTokenFetchTest, ATokenWhoseLifeCannotBeReadIsHeldForAnHour) {
  ASSERT_TRUE(kNoProxyForLoopback);
  TempDir dir;
  ScopedEnv env(kCleanCloudEnv);
  TokenSources tokens(dir.write("federated", "assertion"));
  const auto x = *Path::parse("x");
  for (const auto& [name, make] : tokens.sources) {
    SCOPED_TRACE(name);
    TokenClockShift clock;
    tokens.answer({"held", 0, false, false, "soon"});
    auto store = make();
    const auto before = tokens.token_requests();
    for (auto [shift, fetched] : {std::pair{std::chrono::minutes(0), 1u}, std::pair{std::chrono::minutes(58), 1u},
                                  std::pair{std::chrono::minutes(61), 2u}}) {
      clock.to(shift);
      auto r = run(store->head(x));
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(tokens.token_requests() - before, fetched * TokenSources::per_fetch(name)) << shift.count() << " min";
    }
  }
}

// A token the service refuses as not authenticating (401, or Azure's 403
// "AuthenticationFailed") is dropped, so that the next request fetches a new
// one; requests refused one after another drop it once per renewal interval
// (20 s), and requests refused for lack of permission never do.
TEST(CloudTokenFetchTest, ATokenRefusedAsNotAuthenticatingIsFetchedAgainOncePerInterval) {
  ASSERT_TRUE(kNoProxyForLoopback);
  TempDir dir;
  ScopedEnv env(kCleanCloudEnv);
  TokenSources tokens(dir.write("federated", "assertion"));
  const auto x = *Path::parse("x");
  auto many_heads = [&](ObjectStore& store) {
    std::vector<std::future<zelk::Result<ObjectMeta, Error>>> heads;
    for (int i = 0; i < 1000; ++i) heads.push_back(testing::start_on(exec::worker_executor(), store.head(x)));
    for (auto& h : heads) {
      EXPECT_EQ(h.wait_for(std::chrono::seconds(60)), std::future_status::ready);
      EXPECT_FALSE(h.get().has_value());
    }
  };
  for (Refusal refusal : {Refusal::Unauthenticated, Refusal::AuthenticationFailed}) {
    for (const auto& [name, make] : tokens.sources) {
      const bool azure = name.find("managed") != std::string::npos || name == "client secret" ||
                         name == "workload identity";
      if (refusal == Refusal::AuthenticationFailed && !azure) continue;
      SCOPED_TRACE(name + (refusal == Refusal::Unauthenticated ? ", 401" : ", 403 AuthenticationFailed"));
      TokenClockShift clock;
      tokens.refuse(refusal);
      tokens.answer({"revoked", 3600});
      const std::size_t per = TokenSources::per_fetch(name);
      auto store = make();
      const auto before = tokens.token_requests();
      ASSERT_FALSE(run(store->head(x)).has_value());
      tokens.answer({"held", 3600});
      auto again = run(store->head(x));
      ASSERT_TRUE(again.has_value()) << again.error().to_string();
      // A fetch again (an impersonated account's source keeps its own token).
      EXPECT_EQ(tokens.token_requests() - before, per + 1);

      // A thousand refusals within one interval: one more fetch at most.
      auto refused = make();
      tokens.answer({"revoked", 3600});
      const auto start = tokens.token_requests();
      const auto began = std::chrono::steady_clock::now();
      many_heads(*refused);
      // The intervals the heads spanned on the real clock (one, unless the
      // machine is very slow).
      const std::size_t intervals = 1 + static_cast<std::size_t>((std::chrono::steady_clock::now() - began) /
                                                                 renewal::kRetryAfter);
      EXPECT_LE(tokens.token_requests() - start, per + intervals);
      // Whether the last drop was followed by a fetch or not, a token is
      // held now that was dropped, or fetched, within this interval.
      ASSERT_FALSE(run(refused->head(x)).has_value());
      // The next interval: the next refusal drops it again, once.
      clock.to(std::chrono::seconds(21));
      const auto later = tokens.token_requests();
      for (int i = 0; i < 3; ++i) ASSERT_FALSE(run(refused->head(x)).has_value());
      EXPECT_EQ(tokens.token_requests() - later, 1u);
    }
  }
  tokens.refuse(Refusal::NoPermission);
  tokens.answer({"held", 3600});
  for (const auto& [name, make] : tokens.sources) {
    SCOPED_TRACE(name + ", no permission");
    auto store = make();
    const auto before = tokens.token_requests();
    many_heads(*store);
    EXPECT_EQ(tokens.token_requests() - before, TokenSources::per_fetch(name));
  }
}

TEST(NamedFilesTest, AFifoADeviceOrAnOversizedFileIsAnErrorAtOnce) {
  const std::size_t tries = exec::current().worker_threads() + 2;
  enum class Kind { Fifo, Device, Oversized, Directory };
  for (const NamedFile& f : named_files()) {
    for (Kind kind : {Kind::Fifo, Kind::Device, Kind::Oversized, Kind::Directory}) {
      TempDir dir;
      std::string file = dir.str() + "/" + (*f.place ? f.place : "f");
      std::filesystem::create_directories(std::filesystem::path(file).parent_path());
      const char* kind_name = "";
      switch (kind) {
        case Kind::Fifo:
          kind_name = "fifo";
          ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
          break;
        case Kind::Device:
          kind_name = "/dev/zero";
          if (!*f.place) {
            file = "/dev/zero";
          } else {
            std::filesystem::create_symlink("/dev/zero", file);
          }
          break;
        case Kind::Oversized:
          kind_name = "2 MiB file";
          std::ofstream(file).close();
          std::filesystem::resize_file(file, 2 << 20);
          break;
        case Kind::Directory:
          kind_name = "directory";
          std::filesystem::create_directories(file);
          break;
      }
      SCOPED_TRACE(std::string(f.what) + " at a " + kind_name);
      if (f.setup) f.setup(dir.str(), file);
      std::vector<std::future<std::string>> loads;
      for (std::size_t i = 0; i < tries; ++i) {
        loads.push_back(testing::start_on(exec::worker_executor(), f.load(dir.str(), file)));
      }
      // Other work of the runtime goes on meanwhile.
      auto other = testing::start_on(exec::worker_executor(), []() -> asio::awaitable<int> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
        co_return 1;
      }());
      ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the runtime is held up";
      for (auto& l : loads) {
        ASSERT_EQ(l.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a read hangs";
        const std::string error = l.get();
        EXPECT_NE(error.find(file), std::string::npos) << error;
      }
    }
  }
}

}  // namespace
}  // namespace zelk_storage::object_store
