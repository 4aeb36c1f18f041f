/*
 * Groups HTTP requests by the host they reach and counts, per host, the entries queued for a
 * connection and the connections they hold. share_key gives the key for a host. want queues an
 * entry under that key, take_connection moves the entry from the queue to the host's open count,
 * and leave undoes whichever of the two holds. A host record stays in hosts_ while it has entries
 * or still sits in turns_.
 */
#include "zelk_storage/http_shares.hpp"

#include <cctype>
#include <new>
#include <utility>

#include "zelk_path/path.hpp"

namespace zelk_storage::http {

std::string share_key(std::string_view url) {
  const auto sep = url.find("://");
  const std::string_view scheme = sep == std::string_view::npos ? std::string_view() : url.substr(0, sep);
  std::string_view authority = sep == std::string_view::npos ? url : url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string key;
  key.reserve(scheme.size() + 3 + authority.size() + 4);
  for (char c : scheme) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  key += "://";
  for (char c : authority) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto close = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) {
    key += zelk_path::ascii_iequals(scheme, "https") ? ":443" : ":80";
  }
  return key;
}

bool ConnectionShares::want(Entry& entry, void* owner, std::string key) {
  try {
    auto [it, made] = hosts_.try_emplace(key);
    Host* h = &it->second;
    if (made) h->key = std::move(key);
    // Read before the entry joins, so wanting_ grows only when this entry makes an idle host
    // wanted.
    const bool was_idle = idle(*h);
    try {
      if (!h->has_turn) turns_.push_back(h);
      h->has_turn = true;
      entry.place = h->waiting.insert(h->waiting.end(), &entry);
    } catch (const std::bad_alloc&) {
      // A host taking turns with nothing waiting gives them up at its turn.
      forget_if_idle(*h);
      return false;
    }
    if (was_idle) ++wanting_;
    // The entry's fields are written only after every allocation has succeeded, so a false return
    // leaves the entry untouched.
    entry.owner = owner;
    entry.host = h;
    entry.admitted = false;
    ++waiting_;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void ConnectionShares::take_connection(Entry& entry) {
  Host* h = entry.host;
  h->waiting.erase(entry.place);
  --waiting_;
  ++h->open;
  ++admitted_;
  entry.admitted = true;
}

void ConnectionShares::leave(Entry& entry) {
  Host* h = entry.host;
  // Null for an entry that want never placed or that has already left, so a second leave does
  // nothing.
  if (h == nullptr) return;
  if (entry.admitted) {
    --h->open;
    --admitted_;
  } else {
    h->waiting.erase(entry.place);
    --waiting_;
  }
  entry.host = nullptr;
  entry.admitted = false;
  // Checked after the counts drop, so wanting_ falls only when this entry was the host's last.
  if (idle(*h)) --wanting_;
  // This may erase *h, which is why entry.host is cleared first and h is not used after.
  forget_if_idle(*h);
}

void ConnectionShares::forget_if_idle(Host& h) {
  // A host still taking turns is forgotten when its turn finds it empty.
  if (idle(h) && !h.has_turn) hosts_.erase(h.key);
}

const ConnectionShares::Entry* ConnectionShares::any_waiting() const {
  for (const auto& [key, h] : hosts_) {
    if (!h.waiting.empty()) return h.waiting.front();
  }
  return nullptr;
}

const ConnectionShares::Host* ConnectionShares::host(std::string_view key) const {
  auto it = hosts_.find(std::string(key));
  return it == hosts_.end() ? nullptr : &it->second;
}

}  // namespace zelk_storage::http
