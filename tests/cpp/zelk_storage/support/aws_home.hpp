// A temporary HOME with an empty ~/.aws, and an environment of the test's
// own for the credential chain (nothing of the process's leaks in).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "zelk_storage/object_store/aws_chain.hpp"

namespace zelk_storage::testing {

class AwsHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::filesystem::temp_directory_path() /
           ("zelk-aws-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home / ".aws");
    vars["HOME"] = home.string();
  }
  void TearDown() override { std::filesystem::remove_all(home); }

  // Writes `text` to `rel` under HOME, making its directories.
  void write(const std::filesystem::path& rel, const std::string& text) {
    std::filesystem::create_directories((home / rel).parent_path());
    std::ofstream(home / rel) << text;
  }

  // `vars` as the environment (an empty value counts as unset), the system clock.
  object_store::aws::ChainSettings settings() const {
    auto s = object_store::aws::ChainSettings::system();
    s.env = [vars = vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end() || it->second.empty()) return std::nullopt;
      return it->second;
    };
    return s;
  }

  std::filesystem::path home;
  std::map<std::string, std::string> vars;
};

}  // namespace zelk_storage::testing
