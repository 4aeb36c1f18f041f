// What a source must forget of what it delivered because another source took
// it out of a store they share (index rows, configuration files).
//
// Each source keeps a private map of the objects it delivered and passes over
// those whose modification time is unchanged. When another source proves the
// same URL gone and takes it out of the shared store, the first source's map
// would keep it out for good: it is told to forget the URL (its next cycle
// reads the object again, and sends it again if it is still there) and is
// woken for that cycle.
//
// A box holds each URL once, however often it is posted before the source
// takes it: a source whose cycle never ends (a listing that never answers)
// holds no more than the distinct URLs it covers that others took out
// meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zelk_common/fork_held.hpp"
#include "zelk_storage/exec.hpp"

namespace zelk_indexing {

class ForgetNotices {
 public:
  // `wake` runs, without any lock held, after notices were posted to it.
  void open(std::uint64_t source, std::function<void()> wake) {
    const std::uint32_t pid = zelk_storage::exec::current_pid();
    std::lock_guard lock(mu_);
    Box& box = boxes_[source];
    box.wake = std::move(wake);
    box.pid = pid;
  }
  void close(std::uint64_t source) {
    Box gone;
    std::lock_guard lock(mu_);
    if (auto it = boxes_.find(source); it != boxes_.end()) {
      gone = std::move(it->second);
      boxes_.erase(it);
    }
  }
  // Posts each (source, url) pair to an open box; others are dropped. So
  // are those to a box a parent of a fork opened: its source's task never
  // runs in this process, and its wake would reach the parent's executor.
  void post(const std::vector<std::pair<std::uint64_t, std::string>>& notices) {
    if (notices.empty()) return;
    const std::uint32_t pid = zelk_storage::exec::current_pid();
    std::vector<std::function<void()>> wakes;
    {
      std::lock_guard lock(mu_);
      for (const auto& [source, url] : notices) {
        auto it = boxes_.find(source);
        if (it == boxes_.end() || it->second.pid != pid) continue;
        if (it->second.urls.empty() && it->second.wake) wakes.push_back(it->second.wake);
        it->second.urls.insert(url);
      }
    }
    for (auto& w : wakes) w();
  }
  // For the fork handlers: held by the forking thread across fork().
  void lock_for_fork() const { mu_.lock(); }
  void unlock_after_fork(bool in_child) const noexcept { zelk::release_after_fork(mu_, in_child); }

  std::vector<std::string> take(std::uint64_t source) {
    std::unordered_set<std::string> urls;
    {
      std::lock_guard lock(mu_);
      auto it = boxes_.find(source);
      if (it == boxes_.end()) return {};
      urls.swap(it->second.urls);
    }
    std::vector<std::string> out;
    out.reserve(urls.size());
    while (!urls.empty()) out.push_back(std::move(urls.extract(urls.begin()).value()));
    return out;
  }
  // The URLs waiting for `source`.
  std::size_t pending(std::uint64_t source) const {
    std::lock_guard lock(mu_);
    auto it = boxes_.find(source);
    return it == boxes_.end() ? 0 : it->second.urls.size();
  }

 private:
  struct Box {
    // One per URL.
    std::unordered_set<std::string> urls;
    std::function<void()> wake;
    std::uint32_t pid = 0;  // the process that opened it
  };
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, Box> boxes_;
};

}  // namespace zelk_indexing
