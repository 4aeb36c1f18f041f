// Shared by the configuration-file tests: a private alias registry, an empty
// static-scope registry, and the log events of the test rendered as text.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "zelk_aliases/registry.hpp"
#include "zelk_indexing/test_hooks.hpp"
#include "zelk_log/log.hpp"
#include "zelk_log/memory_sink.hpp"
#include "zelk_storage/scopes.hpp"

namespace config_test {

// The settle interval of the indexer's own reads, for as long as it lives.
class SettleFor {
 public:
  explicit SettleFor(std::chrono::nanoseconds interval) { zelk_indexing::test_hooks::set_config_settle(interval); }
  ~SettleFor() { zelk_indexing::test_hooks::set_config_settle(std::nullopt); }
  SettleFor(const SettleFor&) = delete;
  SettleFor& operator=(const SettleFor&) = delete;
};

// A steady clock that moves only when a test moves it.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return now; };
  }
};

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    zelk_storage::scopes::registry().clear();
    sink_ = &zelk_log::MemorySink::install();
    zelk_log::set_filter(zelk_log::Filter({{"zelk", zelk_log::Level::Trace}}));
    sink_->take();
  }
  void TearDown() override { zelk_storage::scopes::registry().clear(); }

  // "LEVEL message field=value ..." for every event on the configuration
  // target since the last call.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& r : sink_->take()) {
      if (r.target != "zelk.native.indexing") continue;
      std::string line = fmt::format("{} {}", zelk_log::level_name(r.level), r.message);
      for (const auto& f : r.fields) {
        std::visit(
            [&](const auto& v) {
              if constexpr (std::is_same_v<std::decay_t<decltype(v)>, bool>) {
                line += fmt::format(" {}={}", f.name, v ? "true" : "false");
              } else {
                line += fmt::format(" {}={}", f.name, v);
              }
            },
            f.value);
      }
      out.push_back(std::move(line));
    }
    return out;
  }

  // token -> (path, source, tier) of every entry, in registry order.
  std::vector<std::string> alias_entries() const {
    std::vector<std::string> out;
    for (const auto& e : aliases_->iter_entries()) {
      out.push_back(fmt::format("{} {} {} {}", e.token, e.path, e.source,
                                static_cast<std::uint32_t>(e.precedence)));
    }
    return out;
  }

  std::vector<std::string> markers(std::string_view url) const {
    std::vector<std::string> out;
    for (const auto& p : zelk_storage::scopes::all_provenance(url)) {
      out.push_back(fmt::format("{} {} {} {}", p.scope.to_string(), p.value ? "true" : "false",
                                static_cast<std::uint32_t>(p.precedence), p.source));
    }
    return out;
  }

  std::shared_ptr<zelk_aliases::AliasRegistry> aliases_ = std::make_shared<zelk_aliases::AliasRegistry>();
  zelk_log::MemorySink* sink_ = nullptr;
};

}  // namespace config_test
