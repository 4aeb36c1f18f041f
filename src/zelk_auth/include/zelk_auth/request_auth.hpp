// The request ingress of a serving process: decides, per bearer token, who
// is calling and for which tenant. JWT decisions are cached per token until
// the token expires; concurrent requests with the same new token share one
// verification and one binding lookup.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zelk_auth/account_service.hpp"
#include "zelk_auth/jwt.hpp"
#include "zelk_auth/runtime_config.hpp"
#include "zelk_common/per_process.hpp"

namespace zelk_auth::request_auth {

struct RequestPrincipal {
  enum class Source : std::uint8_t { Verified, SingleUser, Shared };

  std::string user_id;
  std::string tenant_id;
  std::string tenant_name;
  std::string user_full_name;
  std::string user_email;
  std::optional<std::string> token;  // the bearer it was made from (JWTs only)
  double expires_at = 0;             // 0: never
  Source source = Source::Verified;

  static RequestPrincipal single_user(std::string user_id, std::string tenant_id);
  static RequestPrincipal shared(std::string tenant_id);
  bool is_expired() const;
};

std::string_view source_name(RequestPrincipal::Source source);

inline constexpr double kAllowedSkew = 300.0;
inline constexpr std::size_t kCacheCap = 1024;
inline constexpr std::chrono::seconds kPendingDeadline{25};
inline constexpr std::string_view kBindingContext = "object_service_dashboard_request";

struct Authorized {
  RequestPrincipal principal;
};
struct Rejected {
  std::string reason;
};
struct Unavailable {
  std::string reason;
};
struct Skew {
  double server_time, token_time, difference, allowed;
};
using AuthorizeOutcome = std::variant<Authorized, Rejected, Unavailable, Skew>;

class HmacTimestampVerifier {
 public:
  explicit HmacTimestampVerifier(std::string secret) : secret_(std::move(secret)) {}
  struct Valid {};
  struct Invalid {};
  using Answer = std::variant<Valid, Skew, Invalid>;
  Answer verify_token(std::string_view token) const;

 private:
  std::string secret_;
};

class RequestIngress {
 public:
  // `auth_secret` is the shared secret of HMAC tokens, used when the
  // token-scheme setting selects them. Opening in HMAC mode with an empty
  // secret is refused: anyone could mint its tokens.
  static ServiceResult<std::shared_ptr<RequestIngress>> open(ServiceCredential credential,
                                                             std::string_view auth_secret, RuntimeConfig config);

  // In a forked child, a decision the parent's threads had under way is made
  // afresh; decisions the parent had cached stay. A call on the thread that
  // is deciding the same token (a signal handler run at one of that
  // decision's stop points) is refused (zelk::refuse_wait_on_own_work)
  // rather than made to wait for it; the decision goes on.
  AuthorizeOutcome authorize(std::string_view bearer);
  std::optional<RequestPrincipal> verify(std::string_view bearer);
  ServiceResult<RequestPrincipal> single_user_context(std::string user_id, std::string tenant_id) const;

  bool secured() const { return secured_; }
  const std::string& tenant_id() const { return tenant_id_; }
  const std::string& tenant_name() const { return tenant_name_; }

  ~RequestIngress();

  struct Pending;
  // The request cache of one process (request_auth.cpp).
  struct Cache;

 private:
  RequestIngress();
  AuthorizeOutcome decide(std::string_view bearer);
  // Records `outcome` and lets the waiters go; without one, the decision
  // was abandoned and the waiters decide afresh.
  void finish(Cache& cache, const std::string& bearer, const std::shared_ptr<Pending>& pending,
              const std::optional<AuthorizeOutcome>& outcome);

  ServiceCredential credential_;
  std::string tenant_id_;
  std::string tenant_name_;
  RuntimeConfig config_;
  std::optional<jwt::JwtVerifier> jwt_;
  std::optional<HmacTimestampVerifier> hmac_;
  bool secured_ = false;

  zelk::PerProcess<Cache> cache_;
};

}  // namespace zelk_auth::request_auth
