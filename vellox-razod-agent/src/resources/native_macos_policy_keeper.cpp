/*
 * Runs the memory-policy keeper and reduces its outcome to one line on standard error and exit
 * status 1.
 */
#include "vellox-razod-agent/src/resources/native_macos_policy_keeper.hpp"

#include <unistd.h>

#include <cstdlib>

namespace vellox_razod_agent {

std::optional<std::string> run_native_macos_policy_keeper(
    int argc, const char* const* argv,
    const physical_resources::native_keeper::macos_policy::KeeperConfig& config) {
  const auto status = physical_resources::native_keeper::macos_policy::run(argc, argv, config);
  // Statuses other than SAME all become the same text, so the caller cannot tell them apart.
  if (status == physical_resources::native_keeper::macos_policy::SAME) return std::nullopt;
  return std::string(KEEPER_UNAVAILABLE);
}

void native_macos_policy_keeper_main(
    int argc, const char* const* argv,
    const physical_resources::native_keeper::macos_policy::KeeperConfig& config) {
  // The fallback prints the same text for a SAME result, so that too ends as a failure.
  std::string text =
      run_native_macos_policy_keeper(argc, argv, config).value_or(std::string(KEEPER_UNAVAILABLE));
  text += '\n';
  // Nothing is left to do when standard error is gone.
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  std::exit(1);
}

}  // namespace vellox_razod_agent
