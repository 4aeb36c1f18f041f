// How an HTTP client shares its connections between the hosts (scheme, host
// and port) that want them, so that none wastes them and none starves.
//
// A host alone may use the whole pool. When several hosts hold or want
// connections, each is given up to its share first (the pool divided by
// their number, at least one), and whatever room the pool has left goes
// round to whoever waits, in turns. Connections that a host took while it
// had the pool to itself stay its own until its requests end, which for a
// server that holds every request it gets is their time-out: so a host
// below its share is given a connection past the pool, up to `ceiling`
// open in all. Past the ceiling (more held hosts than it has connections),
// a host that holds no connection is still given one, and nothing more:
// a healthy host never waits for held hosts' time-outs, and the
// connections open stay within the ceiling plus one for each host that
// holds a single connection (so within the ceiling plus the hosts with
// requests in flight, each a caller awaiting one). Each host's requests
// start in the order they came.
//
// The client's transfer thread alone uses one; nothing here locks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <deque>

namespace zelk_storage::http {

// "http://host:80": what shares are counted by, for an absolute http or
// https URL. The scheme and host are lower-cased, user information is left
// out and an absent port is the scheme's own.
std::string share_key(std::string_view url);

class ConnectionShares {
 public:
  struct Host;

  // What a request carries while the shares know it.
  struct Entry {
    void* owner = nullptr;  // the request's own record, for the callbacks
    Host* host = nullptr;   // set while it waits or holds a connection
    std::list<Entry*>::iterator place;  // in host->waiting, while it waits
    bool admitted = false;  // holds a connection
  };

  struct Host {
    std::string key;
    std::size_t open = 0;  // its entries holding a connection
    // Its entries that wait, in the order they came (a list: a request whose
    // caller gives up leaves from anywhere in it).
    std::list<Entry*> waiting;
    // When its client last saw one of its connections move a byte. Only
    // bytes count: a connection that starts, or ends without moving one,
    // moves nothing, so a waiting entry's stall time runs on.
    std::chrono::steady_clock::time_point last_move{};
    bool has_turn = false;  // in the turns of hosts with waiting entries
  };

  // `pool` and `ceiling` at least 1; a ceiling below the pool is the pool.
  ConnectionShares(std::size_t pool, std::size_t ceiling)
      : pool_(std::max<std::size_t>(1, pool)), ceiling_(std::max(pool_, ceiling)) {}
  ConnectionShares(const ConnectionShares&) = delete;
  ConnectionShares& operator=(const ConnectionShares&) = delete;

  // Queues `entry` (of `owner`) for a connection to the host `key`; it
  // starts when admit() gives it one. False when memory ran out: nothing
  // was kept.
  bool want(Entry& entry, void* owner, std::string key);

  // Gives connections to waiting entries, hosts taking turns, one entry a
  // turn: first to every host below its share (up to the ceiling), past
  // the ceiling to every host that holds none, then whatever room the pool
  // has left. `start(Entry&)` is called for each, already counted as
  // holding a connection (if it cannot use it, it calls leave()). An entry
  // at the head of its host's queue for which `gone(const Entry&)` holds
  // (its caller gave up) gets no connection: it leaves, and `drop(Entry&)`
  // takes it. Answers how many started. Each round starts one or ends its
  // loop, so it runs at most once per waiting entry, and the round past
  // the ceiling once.
  template <class Start, class Gone, class Drop>
  std::size_t admit(Start&& start, Gone&& gone, Drop&& drop) {
    if (turns_.empty()) return 0;
    const std::size_t share = this->share();
    std::size_t started = 0;
    enum class Give { BelowShare, FirstOne, Room };
    auto round = [&](Give give, std::size_t limit) {
      bool any = false;
      for (std::size_t n = turns_.size(); n > 0 && admitted_ < limit; --n) {
        Host* h = turns_.front();
        turns_.pop_front();
        while (!h->waiting.empty() && gone(*h->waiting.front())) {
          Entry* e = h->waiting.front();
          leave(*e);
          drop(*e);
        }
        const bool due = give == Give::Room || (give == Give::BelowShare ? h->open < share : h->open == 0);
        if (!h->waiting.empty() && due) {
          Entry* e = h->waiting.front();
          take_connection(*e);
          any = true;
          ++started;
          start(*e);
        }
        if (h->waiting.empty()) {
          h->has_turn = false;
          forget_if_idle(*h);
        } else {
          turns_.push_back(h);
        }
      }
      return any;
    };
    while (admitted_ < ceiling_ && round(Give::BelowShare, ceiling_)) {
    }
    if (admitted_ >= ceiling_) round(Give::FirstOne, std::numeric_limits<std::size_t>::max());
    while (admitted_ < pool_ && round(Give::Room, pool_)) {
    }
    return started;
  }

  // `entry` leaves, holding a connection (which goes back) or waiting; its
  // host is forgotten once nothing of it is left.
  void leave(Entry& entry);

  // Calls `f(const Entry&, const Host&)` for every waiting entry.
  template <class F>
  void each_waiting(F&& f) const {
    for (const auto& [key, h] : hosts_) {
      for (const Entry* e : h.waiting) f(*e, h);
    }
  }

  // One waiting entry; nullptr when none waits.
  const Entry* any_waiting() const;

  std::size_t pool() const noexcept { return pool_; }
  std::size_t ceiling() const noexcept { return ceiling_; }
  std::size_t admitted() const noexcept { return admitted_; }
  std::size_t waiting() const noexcept { return waiting_; }
  // The hosts that hold or want connections.
  std::size_t hosts() const noexcept { return wanting_; }
  const Host* host(std::string_view key) const;
  // The pool divided by the hosts that hold or want connections, at least 1.
  std::size_t share() const noexcept { return std::max<std::size_t>(1, pool_ / std::max<std::size_t>(1, wanting_)); }

 private:
  void take_connection(Entry& entry);
  void forget_if_idle(Host& h);

  const std::size_t pool_;
  const std::size_t ceiling_;
  static bool idle(const Host& h) { return h.open == 0 && h.waiting.empty(); }

  // Every host with an entry holding a connection or waiting, and those
  // that had one until their turn comes round (at most one per host in
  // the turns). Node-based: a Host stays where it is while others come and
  // go.
  std::unordered_map<std::string, Host> hosts_;
  std::size_t wanting_ = 0;  // of hosts_, those that are not idle
  // The hosts with waiting entries, in the order they take turns.
  std::deque<Host*> turns_;
  std::size_t admitted_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace zelk_storage::http
