// The one rule by which every cached token or credential takes a renewal's
// answer: the OAuth tokens of the Google Cloud Storage and Azure sources
// (cloud_request::TokenCache) and the AWS chain's credentials
// (aws::CachingProvider).
//
// A renewal that answers a token which has expired already, or one that
// would itself be due for renewal at once, or one that expires no later
// than the token held, failed: taking it would throw away a valid token for
// a worse one, and make every request that follows renew again. The held
// token then serves while it is valid, and the next renewal is tried once
// kRetryAfter has passed, never once per request. With no valid token held,
// an answer that is still valid is taken however short its life; one that
// has expired is an error. An answer whose lifetime cannot be read fails the
// same way while a valid token is held (the token sources say which answers
// those are: cloud_request::AccessToken::lifetime_read).
#pragma once

#include <chrono>
#include <optional>

namespace zelk_storage::object_store::renewal {

// After a failed renewal, how long the held token serves before the next
// renewal is tried (while it is still valid).
inline constexpr std::chrono::seconds kRetryAfter{20};

// Whether an answer expiring at `expiry`, due for its own renewal at
// `due`, counts as a failed renewal at `now`, when the token held (if any)
// expires at `held_expiry`.
template <class TimePoint>
bool failed(TimePoint now, TimePoint expiry, TimePoint due, std::optional<TimePoint> held_expiry) {
  if (expiry <= now) return true;
  if (!held_expiry || *held_expiry <= now) return false;
  return due <= now || expiry <= *held_expiry;
}

}  // namespace zelk_storage::object_store::renewal
