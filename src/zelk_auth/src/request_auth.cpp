#include "zelk_auth/request_auth.hpp"

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "zelk_auth/tenant_binding.hpp"
#include "zelk_common/interrupted.hpp"
#include "zelk_common/shared_work.hpp"
#include "zelk_storage/exec.hpp"

namespace zelk_auth::request_auth {

struct RequestIngress::Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<AuthorizeOutcome> outcome;
  // Its owner was told to stop: nothing was decided, and each waiter goes
  // back to decide the token itself.
  bool abandoned = false;
  clock::Clock::time_point deadline;
  // The thread that decides, until it finishes.
  zelk::WorkOwner owner;
};

struct RequestIngress::Cache {
  std::mutex mu;  // before any pending entry's mutex
  struct CachedPrincipal {
    double expiry;
    RequestPrincipal principal;
  };
  std::unordered_map<std::string, CachedPrincipal> principals;
  // Decisions under way, each by a thread of this process.
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending;

  // A forked child's cache: the decisions its parent had made, when no
  // parent's thread held the lock (else none: they may be half changed).
  // None of the decisions under way: their threads are not in the child,
  // which decides those tokens afresh.
  void inherit(Cache& parent) {
    if (!parent.mu.try_lock()) return;
    std::lock_guard held(parent.mu, std::adopt_lock);
    principals = parent.principals;
  }
};

namespace {

constexpr std::string_view kTestUser = "disabled_saas_services_test_user";
constexpr std::string_view kTestTenant = "disabled_saas_services_test_tenant";

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// A published Authorized principal that has expired since is answered as
// expired; every other outcome unchanged.
AuthorizeOutcome expire_if_due(AuthorizeOutcome outcome) {
  if (auto* a = std::get_if<Authorized>(&outcome); a != nullptr && a->principal.is_expired()) {
    return Rejected{"jwt_expired"};
  }
  return outcome;
}

}  // namespace

RequestPrincipal RequestPrincipal::single_user(std::string user_id, std::string tenant_id) {
  RequestPrincipal p;
  p.user_id = std::move(user_id);
  p.tenant_id = std::move(tenant_id);
  p.source = Source::SingleUser;
  return p;
}

RequestPrincipal RequestPrincipal::shared(std::string tenant_id) {
  RequestPrincipal p;
  p.user_id = "dashboard";
  p.tenant_id = std::move(tenant_id);
  p.source = Source::Shared;
  return p;
}

bool RequestPrincipal::is_expired() const { return expires_at != 0 && wall_seconds() > expires_at; }

std::string_view source_name(RequestPrincipal::Source source) {
  switch (source) {
    case RequestPrincipal::Source::Verified: return "verified";
    case RequestPrincipal::Source::SingleUser: return "single_user";
    case RequestPrincipal::Source::Shared: return "shared";
  }
  return "verified";
}

HmacTimestampVerifier::Answer HmacTimestampVerifier::verify_token(std::string_view token) const {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return Invalid{};
  const std::string_view time_text = token.substr(0, dot);
  std::string_view digits = time_text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return Invalid{};
  for (char c : digits) {
    if (c < '0' || c > '9') return Invalid{};
  }
  std::int64_t token_time = 0;
  // from_chars takes a leading '-' but not '+'.
  const std::string_view parse_text = time_text.front() == '+' ? time_text.substr(1) : time_text;
  auto [end, ec] = std::from_chars(parse_text.data(), parse_text.data() + parse_text.size(), token_time);
  if (ec != std::errc() || end != parse_text.data() + parse_text.size()) return Invalid{};

  const double now = wall_seconds();
  const double difference = std::fabs(now - static_cast<double>(token_time));
  if (difference > kAllowedSkew) return Skew{now, static_cast<double>(token_time), difference, kAllowedSkew};

  auto signature = hex_decode(token.substr(dot + 1));
  if (!signature || signature->size() != 32) return Invalid{};
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
           reinterpret_cast<const unsigned char*>(time_text.data()), time_text.size(), mac, &mac_len) == nullptr ||
      mac_len != 32) {
    return Invalid{};
  }
  if (CRYPTO_memcmp(mac, signature->data(), 32) != 0) return Invalid{};
  return Valid{};
}

RequestIngress::RequestIngress() : cache_(&zelk_storage::exec::current_pid) {}

RequestIngress::~RequestIngress() = default;

ServiceResult<std::shared_ptr<RequestIngress>> RequestIngress::open(ServiceCredential credential,
                                                                    std::string_view auth_secret,
                                                                    RuntimeConfig config) {
  std::shared_ptr<RequestIngress> ingress(new RequestIngress());
  if (runtime_config::token_scheme() == runtime_config::TokenScheme::Hmac) {
    if (auth_secret.empty()) {
      return zelk::unexpected(ServiceCallError::rejected(
          "an HMAC request ingress needs a non-empty auth_secret: tokens under an empty secret can be minted by "
          "anyone"));
    }
    ingress->hmac_.emplace(std::string(auth_secret));
  } else {
    ingress->jwt_.emplace(config.jwks_url, config.jwt_audience);
  }
  ingress->secured_ = credential.api_key.has_value() && !runtime_config::is_saas_services_disabled();
  ingress->tenant_id_ = credential.tenant_id;
  ingress->tenant_name_ = credential.tenant_name;
  ingress->credential_ = std::move(credential);
  ingress->config_ = std::move(config);
  return ingress;
}

AuthorizeOutcome RequestIngress::authorize(std::string_view bearer) {
  if (hmac_) {
    auto answer = hmac_->verify_token(bearer);
    if (std::holds_alternative<HmacTimestampVerifier::Valid>(answer)) {
      RequestPrincipal p = RequestPrincipal::shared(tenant_id_);
      p.tenant_name = tenant_name_;
      return Authorized{std::move(p)};
    }
    if (auto* skew = std::get_if<Skew>(&answer)) return *skew;
    return Rejected{"hmac_signature_mismatch"};
  }
  if (runtime_config::is_saas_services_disabled()) {
    RequestPrincipal p = RequestPrincipal::single_user(std::string(kTestUser), std::string(kTestTenant));
    p.tenant_name = tenant_name_;
    return Authorized{std::move(p)};
  }

  const std::string key(bearer);
  // This process's cache: a pending entry in it is a decision one of this
  // process's threads makes.
  Cache& cache = cache_.get();
  std::shared_ptr<Pending> pending;
  // Bound: a pass after the first follows a decision abandoned by its owner,
  // which is an interrupted call of another thread; each waiter then decides
  // afresh (one as the owner, the rest waiting for it).
  for (;;) {
    std::unique_lock lock(cache.mu);
    if (auto it = cache.principals.find(key); it != cache.principals.end()) {
      if (wall_seconds() < it->second.expiry) return Authorized{it->second.principal};
      cache.principals.erase(it);
    }
    if (auto it = cache.pending.find(key); it != cache.pending.end()) {
      std::shared_ptr<Pending> shared = it->second;
      lock.unlock();
      std::unique_lock entry(shared->mu);
      // The decision is this thread's own (a signal handler run at one of
      // its stop points): it cannot end while this call waits, and making it
      // again would ask the service twice. Refused; the owner goes on.
      if (!shared->outcome && !shared->abandoned && shared->owner.on_this_thread()) {
        zelk::refuse_wait_on_own_work();
        return Unavailable{"tenant_binding_unavailable"};
      }
      // Bound: the entry's deadline. A caller told to stop gives up its own
      // wait; the decision goes on for the others, and what it answers this
      // call is never seen (its caller raises).
      while (!shared->outcome && !shared->abandoned) {
        const auto now = clock::now();
        if (now >= shared->deadline) return Unavailable{"tenant_binding_unavailable"};
        // Short slices: the deadline is on the service-access clock, which
        // can move on its own.
        shared->cv.wait_for(entry, std::min<clock::Clock::duration>(shared->deadline - now,
                                                                    std::chrono::milliseconds(50)));
        if (!shared->outcome && !shared->abandoned && zelk::stop_requested_unlocked(entry) && !shared->outcome) {
          return Unavailable{"tenant_binding_unavailable"};
        }
      }
      if (shared->outcome) return expire_if_due(*shared->outcome);
      continue;
    }
    if (cache.pending.size() >= kCacheCap) return Unavailable{"tenant_binding_unavailable"};
    pending = std::make_shared<Pending>();
    pending->deadline = clock::now() + kPendingDeadline;
    pending->owner.claim();
    cache.pending.emplace(key, pending);
    break;
  }

  AuthorizeOutcome outcome = Unavailable{"tenant_binding_unavailable"};
  bool finished = false;
  try {
    outcome = decide(bearer);
    // A decision cut short because its caller was told to stop (or refused
    // a wait on its own thread's work) says nothing about the token: nothing
    // is cached, and the waiters, whose calls were not stopped, decide it
    // themselves. What this call answers is never seen (its caller raises).
    if (zelk::stopped()) {
      outcome = Unavailable{"tenant_binding_unavailable"};
      finish(cache, key, pending, std::nullopt);
    } else {
      finish(cache, key, pending, outcome);
    }
    finished = true;
  } catch (...) {
    // Waiters are released at once whatever went wrong.
    if (!finished) {
      outcome = Unavailable{"tenant_binding_unavailable"};
      try {
        finish(cache, key, pending, outcome);
      } catch (...) {
      }
    }
  }
  return expire_if_due(std::move(outcome));
}

AuthorizeOutcome RequestIngress::decide(std::string_view bearer) {
  auto verified = jwt_->verify(bearer);
  if (!verified) return Rejected{"jwt_verification_failed"};
  RequestPrincipal p;
  p.user_id = std::move(verified->user_id);
  p.tenant_id = tenant_id_;
  p.token = std::string(bearer);
  p.expires_at = verified->expires_at;
  p.source = RequestPrincipal::Source::Verified;
  if (p.is_expired()) return Rejected{"jwt_expired"};
  auto display = tenant_binding::fetch_user_display(credential_, *p.token, p.user_id, config_.account_service_url,
                                                    kBindingContext);
  if (!display) {
    return display.error().kind == ServiceCallError::Kind::Unreachable
               ? AuthorizeOutcome(Unavailable{"tenant_binding_unavailable"})
               : AuthorizeOutcome(Rejected{"tenant_binding_rejected"});
  }
  p.tenant_name = tenant_name_;
  p.user_full_name = std::move(display->full_name);
  p.user_email = std::move(display->email);
  if (p.is_expired()) return Rejected{"jwt_expired"};
  return Authorized{std::move(p)};
}

void RequestIngress::finish(Cache& cache, const std::string& bearer, const std::shared_ptr<Pending>& pending,
                            const std::optional<AuthorizeOutcome>& outcome) {
  std::lock_guard lock(cache.mu);
  if (const auto* a = outcome ? std::get_if<Authorized>(&*outcome) : nullptr) {
    if (cache.principals.size() >= kCacheCap && cache.principals.find(bearer) == cache.principals.end()) {
      const double now = wall_seconds();
      std::erase_if(cache.principals, [now](const auto& kv) { return kv.second.expiry <= now; });
      if (cache.principals.size() >= kCacheCap) cache.principals.erase(cache.principals.begin());
    }
    cache.principals.insert_or_assign(bearer, Cache::CachedPrincipal{a->principal.expires_at, a->principal});
  }
  {
    std::lock_guard entry(pending->mu);
    pending->outcome = outcome;
    pending->abandoned = !outcome;
    pending->owner.clear();
  }
  pending->cv.notify_all();
  cache.pending.erase(bearer);
}

std::optional<RequestPrincipal> RequestIngress::verify(std::string_view bearer) {
  if (hmac_) {
    if (std::holds_alternative<HmacTimestampVerifier::Valid>(hmac_->verify_token(bearer))) {
      return RequestPrincipal::shared(tenant_id_);
    }
    return std::nullopt;
  }
  auto verified = jwt_->verify(bearer);
  if (!verified) return std::nullopt;
  RequestPrincipal p;
  p.user_id = std::move(verified->user_id);
  p.tenant_id = tenant_id_;
  p.token = std::string(bearer);
  p.expires_at = verified->expires_at;
  return p;
}

ServiceResult<RequestPrincipal> RequestIngress::single_user_context(std::string user_id,
                                                                    std::string tenant_id) const {
  if (!runtime_config::is_saas_services_disabled()) {
    return zelk::unexpected(ServiceCallError::rejected(
        "single-user request contexts are only available when SaaS services are disabled"));
  }
  return RequestPrincipal::single_user(std::move(user_id), std::move(tenant_id));
}

}  // namespace zelk_auth::request_auth
