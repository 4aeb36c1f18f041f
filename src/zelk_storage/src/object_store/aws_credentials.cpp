// The standard credential chain. Only the environment source so far.
#include "zelk_storage/object_store/aws_credentials.hpp"

#include <cstdlib>

namespace zelk_storage::object_store::aws {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

class EnvProvider final : public ChainProvider {
 public:
  Async<ChainCredentials> provide_credentials() override {
    auto id = env("AWS_ACCESS_KEY_ID");
    auto secret = env("AWS_SECRET_ACCESS_KEY");
    if (!id || !secret) {
      co_return zelk::unexpected(Error::generic("S3", "no credentials found in the environment"));
    }
    co_return ChainCredentials{AwsCredential{std::move(*id), std::move(*secret), env("AWS_SESSION_TOKEN")},
                               std::nullopt};
  }
};

}  // namespace

asio::awaitable<LoadedConfig> load_default_config() {
  LoadedConfig config;
  if (env("AWS_ACCESS_KEY_ID")) config.credentials_provider = std::make_shared<EnvProvider>();
  config.region = env("AWS_REGION");
  if (!config.region) config.region = env("AWS_DEFAULT_REGION");
  co_return config;
}

}  // namespace zelk_storage::object_store::aws
