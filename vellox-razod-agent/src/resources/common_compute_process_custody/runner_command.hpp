// The command line of an owned child program: its executable, its arguments and a closed
// environment. Standard input and output become new pipes and standard error the null device.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vellox_razod_agent::common_compute_process_custody {

class RunnerCommand {
 public:
  // The environment starts empty: only variables added with `env` reach the child.
  explicit RunnerCommand(std::filesystem::path program) : program_(std::move(program)) {}

  RunnerCommand& env(std::string key, std::string value) {
    environment_.insert_or_assign(std::move(key), std::move(value));
    return *this;
  }
  RunnerCommand& arg(std::string value) {
    arguments_.push_back(std::move(value));
    return *this;
  }

  const std::filesystem::path& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  const std::map<std::string, std::string>& environment() const { return environment_; }

 private:
  std::filesystem::path program_;
  std::vector<std::string> arguments_;
  std::map<std::string, std::string> environment_;
};

}  // namespace vellox_razod_agent::common_compute_process_custody
