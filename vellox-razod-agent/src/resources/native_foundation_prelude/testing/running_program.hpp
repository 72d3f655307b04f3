// The running test program captured as the agent captures itself, its digest listed in a table of
// trusted signatures written beside it; and a runtime custody that holds or is lost at will.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/resources/native_foundation_prelude/native_foundation_prelude.hpp"

namespace vellox_razod_agent::native_foundation_prelude::testing {

// Capturing a program registers the loader's callbacks for the capturing process, which no later
// fork of the test process may inherit: tests that capture run in a child of their own. True when
// the child's checks all passed (their failures are printed by the child).
inline bool in_capturing_process(const std::function<void()>& body) {
  ::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    try {
      body();
    } catch (...) {
      std::_Exit(1);
    }
    ::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline native_running_program::macos::Program running_program(const std::filesystem::path& folder) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::optional<base::Bytes> bytes = base::read_file_bounded(self, 1ull << 32);
  if (!bytes) throw std::runtime_error("the test program cannot be read");
  const std::filesystem::path table = folder / "code-signatures.json";
  std::ofstream(table) << "{\"signatures\": [{\"sha256\": \"" << base::sha256_hex(*bytes)
                       << "\", \"identifier\": \"ai.vellox.razod-agent-test\"}]}";
  native_running_program::macos::ProgramError error{};
  std::optional<native_running_program::macos::Program> program =
      native_running_program::macos::Program::capture_observed(
          {.signatures_table = table.string()}, [](std::string_view, std::string_view) {}, error);
  if (!program) throw std::runtime_error("the test program cannot be captured");
  return std::move(*program);
}

struct RuntimeCustody : RetainedRuntimeCustody {
  bool holds = true;
  bool verify_retained_custody() const override { return holds; }
};

}  // namespace vellox_razod_agent::native_foundation_prelude::testing
