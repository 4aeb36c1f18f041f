#include "zelk_auth/jwt.hpp"

#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "zelk_auth/http.hpp"
#include "zelk_common/hook_slot.hpp"
#include "zelk_common/interrupted.hpp"
#include "zelk_common/shared_work.hpp"
#include "zelk_log/log.hpp"
#include "zelk_storage/exec.hpp"
#include "zelk_storage/http_client.hpp"

namespace zelk_auth::jwt {

namespace {

constexpr std::string_view kTarget = "zelk_auth::jwt";

// -1 for a byte outside the URL-safe alphabet.
constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

std::optional<nlohmann::json> parse_object(std::string_view segment) {
  auto bytes = base64url_decode(segment);
  if (!bytes) return std::nullopt;
  auto doc = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

struct Parts {
  std::string_view header, payload, signature, signing_input;
};

std::optional<Parts> split(std::string_view token) {
  const auto a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  return Parts{token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1), token.substr(0, b)};
}

http::Agent& jwks_agent() {
  static auto* agent = [] {
    http::AgentOptions o;
    o.redirects = http::RedirectRule::AnyHttps;
    o.max_redirects = 5;
    o.keep_idle = false;
    return new http::Agent(zelk_storage::service_call::kKeyDocument, o);
  }();
  return *agent;
}

#ifdef ZELK_TEST_HOOKS
zelk::HookSlot<std::function<void()>>& key_check_hook() {
  static auto* slot = new zelk::HookSlot<std::function<void()>>();
  return *slot;
}
#endif

bool passes_public_check(EVP_PKEY* pkey) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  const bool ok = ctx != nullptr && EVP_PKEY_public_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  // A failed check leaves its reasons on this thread's error queue, where
  // they would be taken for the cause of a later, unrelated failure.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace

struct PublicKey {
  EVP_PKEY* pkey = nullptr;
  // Verification contexts already set up for RS256: setting one up costs
  // more than the verification itself. A context verifies any number of
  // signatures, one thread at a time.
  mutable std::mutex mu;
  mutable std::vector<EVP_PKEY_CTX*> ready;

  // Whether no thread holds `mu`: in a forked child, a key whose lock a
  // parent's thread held stays unusable there.
  bool at_rest() const {
    if (!mu.try_lock()) return false;
    mu.unlock();
    return true;
  }

  ~PublicKey() {
    for (EVP_PKEY_CTX* ctx : ready) EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
  }
};

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    const int v = kDecode[c];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero: each byte string has exactly one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

std::shared_ptr<const PublicKey> rsa_key_from_jwk(std::string_view n, std::string_view e) {
  auto n_bytes = base64url_decode(n);
  auto e_bytes = base64url_decode(e);
  if (!n_bytes || !e_bytes || n_bytes->empty() || e_bytes->empty() || e_bytes->size() > 8) return nullptr;
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n_bytes->data()),
                           static_cast<int>(n_bytes->size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e_bytes->data()),
                           static_cast<int>(e_bytes->size()), nullptr);
  // Refused before anything costs more than reading it.
  if (bn_n != nullptr && BN_num_bits(bn_n) > kMaxModulusBits) {
    BN_free(bn_n);
    BN_free(bn_e);
    return nullptr;
  }
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* pkey = nullptr;
  if (bn_n && bn_e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
      EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) pkey = nullptr;
  }
  const bool exponent_ok = bn_e != nullptr && BN_is_odd(bn_e) && !BN_is_one(bn_e);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  if (pkey == nullptr) return nullptr;
  // An exponent of 1 makes every message its own signature, and an even one
  // is no RSA key at all: refused like a short modulus. So is a modulus that
  // OpenSSL's public-key check finds no product of two large primes (a
  // prime, a prime's power, a small factor): anyone can sign under it.
  if (!exponent_ok || EVP_PKEY_get_bits(pkey) < kMinModulusBits || !passes_public_check(pkey)) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  auto key = std::make_shared<PublicKey>();
  key->pkey = pkey;
  return key;
}

bool verify_rs256(const PublicKey& key, std::string_view signing_input, std::string_view signature) {
  if (signature.empty()) return false;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), digest.data());
  EVP_PKEY_CTX* ctx = nullptr;
  {
    std::lock_guard lock(key.mu);
    if (!key.ready.empty()) {
      ctx = key.ready.back();
      key.ready.pop_back();
    }
  }
  if (ctx == nullptr) {
    ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
    if (ctx == nullptr) return false;
    if (EVP_PKEY_verify_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) != 1) {
      EVP_PKEY_CTX_free(ctx);
      return false;
    }
  }
  const bool ok = EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                  digest.data(), digest.size()) == 1;
  {
    std::lock_guard lock(key.mu);
    if (key.ready.size() < 16) {
      key.ready.push_back(ctx);
      ctx = nullptr;
    }
  }
  if (ctx != nullptr) EVP_PKEY_CTX_free(ctx);
  return ok;
}

std::optional<std::string> header_kid(std::string_view token) {
  auto parts = split(token);
  if (!parts) return std::nullopt;
  auto header = parse_object(parts->header);
  if (!header) return std::nullopt;
  auto kid = header->find("kid");
  if (kid == header->end() || !kid->is_string()) return std::nullopt;
  return kid->get<std::string>();
}

std::optional<Verified> validate(std::string_view token, const PublicKey& key, std::string_view audience,
                                 double now_seconds) {
  auto parts = split(token);
  if (!parts) return std::nullopt;
  auto header = parse_object(parts->header);
  if (!header) return std::nullopt;
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || alg->get_ref<const std::string&>() != "RS256") return std::nullopt;
  // "crit" lists header extensions the token is only valid with; this
  // verifier implements none, so such a token cannot be honoured.
  if (header->contains("crit")) return std::nullopt;
  auto signature = base64url_decode(parts->signature);
  if (!signature || !verify_rs256(key, parts->signing_input, *signature)) return std::nullopt;
  auto claims = parse_object(parts->payload);
  if (!claims) return std::nullopt;

  auto aud = claims->find("aud");
  if (aud == claims->end()) return std::nullopt;
  bool audience_ok = false;
  if (aud->is_string()) {
    audience_ok = aud->get_ref<const std::string&>() == audience;
  } else if (aud->is_array()) {
    for (const auto& a : *aud) {
      if (a.is_string() && a.get_ref<const std::string&>() == audience) audience_ok = true;
    }
  }
  if (!audience_ok) return std::nullopt;

  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number_integer()) return std::nullopt;
  if (exp->is_number_unsigned() == false && exp->get<std::int64_t>() < 0) return std::nullopt;
  const double expires_at = static_cast<double>(exp->get<std::uint64_t>());
  if (expires_at < now_seconds - kLeewaySeconds) return std::nullopt;

  auto user = claims->find("zelk:user_id");
  if (user == claims->end()) return std::nullopt;
  if (!user->is_string() || user->get_ref<const std::string&>().empty()) return std::nullopt;
  return Verified{user->get<std::string>(), expires_at};
}

zelk::Result<std::vector<JwksKey>, std::string> parse_jwks(std::string_view body) {
  if (body.size() > kJwksBodyCap) {
    return zelk::unexpected(fmt::format("the document is larger than {} bytes", kJwksBodyCap));
  }
  auto doc = nlohmann::json::parse(body, nullptr, false);
  const auto keys = doc.is_object() ? doc.find("keys") : doc.end();
  if (doc.is_discarded() || !doc.is_object() || keys == doc.end() || !keys->is_array()) {
    return zelk::unexpected(std::string("not a JSON object with a \"keys\" array"));
  }
  if (keys->size() > kJwksMaxKeys) {
    return zelk::unexpected(fmt::format("the document holds {} keys, more than {}", keys->size(), kJwksMaxKeys));
  }
  for (const auto& jwk : *keys) {
    if (!jwk.is_object()) return zelk::unexpected(std::string("a key is not a JSON object"));
  }
  std::vector<JwksKey> out;
  out.reserve(keys->size());
  for (const auto& jwk : *keys) {
    auto kid = jwk.find("kid");
    if (kid == jwk.end() || !kid->is_string()) continue;  // could never match a token
    JwksKey k{kid->get<std::string>(), {}, {}};
    auto kty = jwk.find("kty"), n = jwk.find("n"), e = jwk.find("e");
    if (kty != jwk.end() && kty->is_string() && *kty == "RSA" && n != jwk.end() && n->is_string() &&
        e != jwk.end() && e->is_string()) {
      k.n = n->get<std::string>();
      k.e = e->get<std::string>();
    }
    out.push_back(std::move(k));
  }
  return out;
}

// A key taken in from a document; made and checked once per process, when a
// token first names it. Its parameters stay, so that a forked child can make
// it again when its parent was still at it.
struct CachedKey {
  CachedKey(std::string n, std::string e) : n(std::move(n)), e(std::move(e)) {}
  const std::string n, e;
  bool making = false;      // a thread of this process checks it now
  zelk::WorkOwner checker;  // that thread
  bool made = false;
  std::shared_ptr<const PublicKey> key;  // once made; null: unusable parameters
};

// The keys of one process, shared with the fetch under way, which runs on a
// thread of its own and may outlive the verifier.
struct KeyCache {
  // Held for lookups, the merge of a fetched document and the marks of a key
  // check, never during a fetch or a key check themselves.
  std::mutex mu;
  // A fetch or a key check of this process ended.
  std::condition_variable changed;
  bool fetching = false;
  // The thread whose call started the fetch under way and waits for it; none
  // once that call left it (told to stop) or the fetch ended.
  zelk::WorkOwner fetch_owner;
  // Every key ever fetched, by kid; the first key under a kid stays.
  std::unordered_map<std::string, std::shared_ptr<CachedKey>> keys;
  // When the last fetch was sent: the minute's allowance is spent then,
  // whatever comes of it.
  std::optional<clock::Clock::time_point> last_fetch;

  // Takes in a fetched document (empty after a failure) and lets the
  // waiters look again.
  void merge(std::vector<JwksKey> fetched) noexcept {
    {
      std::lock_guard lock(mu);
      // The first key under a kid stays, from this document or an earlier
      // one; a key already taken in is never taken in again.
      for (auto& k : fetched) {
        if (keys.contains(k.kid)) continue;
        try {
          keys.emplace(std::move(k.kid), std::make_shared<CachedKey>(std::move(k.n), std::move(k.e)));
        } catch (...) {
          // Out of memory: the key comes with a later fetch.
        }
      }
      fetching = false;
      fetch_owner.clear();
    }
    changed.notify_all();
  }
};

struct JwtVerifier::State {
  std::shared_ptr<KeyCache> cache = std::make_shared<KeyCache>();

  // A forked child's cache, from its parent's as it stood at the fork: the
  // keys, made ones shared when no parent's thread was using them. A fetch
  // under way at the fork never ends here, so its throttle is not taken: the
  // child's first miss fetches. A parent's cache whose lock was held is not
  // read at all (it may be half changed): the child starts empty.
  void inherit(State& parent_state) {
    KeyCache& parent = *parent_state.cache;
    if (!parent.mu.try_lock()) return;
    std::lock_guard held(parent.mu, std::adopt_lock);
    if (!parent.fetching) cache->last_fetch = parent.last_fetch;
    for (const auto& [kid, theirs] : parent.keys) {
      auto mine = std::make_shared<CachedKey>(theirs->n, theirs->e);
      if (theirs->made && (!theirs->key || theirs->key->at_rest())) {
        mine->made = true;
        mine->key = theirs->key;
      }
      cache->keys.emplace(kid, std::move(mine));
    }
  }
};

namespace {

// Fetches and parses the document at `url`; empty after a failure (logged).
std::vector<JwksKey> fetch_document(const std::string& url) {
  ZELK_INFO(kTarget, "downloading JWKS from {}", url);
  auto answer = jwks_agent().send(http::Request{http::Method::Get, url, {}, std::nullopt});
  if (!answer && answer.error().kind == http::Error::Kind::TooLarge) {
    ZELK_WARN(kTarget, "failed to parse JWKS response: {}",
              fmt::format("the document is larger than {} bytes", kJwksBodyCap));
    return {};
  }
  if (!answer) {
    ZELK_WARN(kTarget, "failed to fetch JWKS: {}", answer.error().message);
    return {};
  }
  if (answer->status < 200 || answer->status > 299) {
    ZELK_WARN(kTarget, "failed to fetch JWKS: HTTP status {} for {}", zelk_storage::http::status_text(answer->status),
              url);
    return {};
  }
  auto parsed = parse_jwks(answer->body);
  if (!parsed) {
    ZELK_WARN(kTarget, "failed to parse JWKS response: {}", parsed.error());
    return {};
  }
  return std::move(parsed).value();
}

// Runs a fetch of the document at `url` into `cache` on a thread of its
// own, apart from the call that started it: once sent it goes on to its end
// (the key document's deadline bounds it) whatever becomes of that call, and
// its keys serve every call that waits for it or comes later. At most one
// such thread per verifier and process at a time (the fetch under way), and
// one fetch a minute. Not the storage layer's blocking pool: service access
// may run before the runtime is initialised, and must not build its pools.
// Where no thread can be started, it is a failed fetch.
void start_fetch(const std::shared_ptr<KeyCache>& cache, const std::string& url) {
  try {
    std::thread([cache, url] {
      std::vector<JwksKey> fetched;
      try {
        fetched = fetch_document(url);
      } catch (...) {
        // Out of memory: no keys, as after a failed fetch.
      }
      cache->merge(std::move(fetched));
    }).detach();
  } catch (const std::exception& e) {
    try {
      ZELK_WARN(kTarget, "failed to fetch JWKS: no thread to send the request: {}", e.what());
    } catch (...) {
    }
    cache->merge({});
  }
}

}  // namespace

JwtVerifier::JwtVerifier(std::string jwks_url, std::string audience)
    : jwks_url_(std::move(jwks_url)), audience_(std::move(audience)), state_(&zelk_storage::exec::current_pid) {}

JwtVerifier::~JwtVerifier() = default;

std::optional<Verified> JwtVerifier::verify(std::string_view token) {
  auto kid = header_kid(token);
  if (!kid) return std::nullopt;
  // This process's cache: every wait below is for a thread of this process.
  State& state = state_.get();
  KeyCache& s = *state.cache;
  std::shared_ptr<const PublicKey> key;
  {
    std::unique_lock lock(s.mu);
    std::shared_ptr<CachedKey> cached;
    // At most two passes: after a fetch that this call started or waited
    // for (each bounded by the key document's deadline), the throttle
    // stands, so the next pass finds the key or gives up.
    for (;;) {
      if (auto found = s.keys.find(*kid); found != s.keys.end()) {
        cached = found->second;
        break;
      }
      // A miss waits for a fetch in flight, which may bring its key; after
      // it the throttle below answers. Told to stop, this call leaves that
      // fetch to go on for the others; on the thread of the call that
      // started it (a signal handler run while that call waits), it is
      // refused rather than waited for.
      if (s.fetching) {
        if (zelk::wait_for_shared_work(s.changed, lock, s.fetch_owner, [&s] { return !s.fetching; }) !=
            zelk::SharedWait::Done) {
          return std::nullopt;
        }
        continue;
      }
      if (s.last_fetch && clock::now() - *s.last_fetch < std::chrono::seconds(60)) return std::nullopt;
      // The minute's fetch is spent as the request goes out: a call told to
      // stop while it runs takes nothing back, and its fetch goes on.
      s.fetching = true;
      s.last_fetch = clock::now();
      s.fetch_owner.claim();
      lock.unlock();
      start_fetch(state.cache, jwks_url_);
      lock.lock();
      if (!zelk::wait_unless_stopped(s.changed, lock, [&s] { return !s.fetching; })) {
        // The fetch goes on, and no thread waits for it as its own any more.
        s.fetch_owner.clear();
        return std::nullopt;
      }
    }
    if (cached->making && cached->checker.on_this_thread()) {
      // The check under way is this thread's own (a signal handler run
      // inside it): made here too, for this call alone, as it has no effect
      // beyond its answer.
      const CachedKey& params = *cached;
      lock.unlock();
      try {
        key = rsa_key_from_jwk(params.n, params.e);
      } catch (...) {
        return std::nullopt;  // out of memory
      }
      if (!key) return std::nullopt;
      return validate(token, *key, audience_, wall_seconds());
    }
    // One check per key: another thread's is waited for, which the modulus
    // cap bounds (well under a second).
    if (!zelk::wait_unless_stopped(s.changed, lock, [&cached] { return !cached->making; })) return std::nullopt;
    if (!cached->made) {
      cached->making = true;
      cached->checker.claim();
      lock.unlock();
      std::shared_ptr<const PublicKey> made;
      bool checked = false;
      try {
#ifdef ZELK_TEST_HOOKS
        key_check_hook()();
#endif
        made = rsa_key_from_jwk(cached->n, cached->e);
        checked = true;
      } catch (...) {
        // Out of memory: the key stays unchecked, for a later token.
      }
      lock.lock();
      cached->making = false;
      cached->checker.clear();
      if (checked) {
        cached->made = true;
        cached->key = std::move(made);
      }
      s.changed.notify_all();
    }
    key = cached->key;
  }
  if (!key) return std::nullopt;
  return validate(token, *key, audience_, wall_seconds());
}

#ifdef ZELK_TEST_HOOKS
void testing::set_key_check_hook(std::function<void()> hook) { key_check_hook().set(std::move(hook)); }
#endif

}  // namespace zelk_auth::jwt
