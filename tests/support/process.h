// Runs a program and captures what it prints, for tests of the real binaries.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnix::test {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct ProcessOptions {
  std::string stdin_data;
  std::map<std::string, std::string> env;  // added to the environment
  std::vector<std::string> unset_env;
  std::string cwd;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

}  // namespace tarnix::test
