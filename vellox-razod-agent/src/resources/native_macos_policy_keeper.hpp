// The memory-policy keeper program's body: its main hands over the command line and exits with
// status 1 after printing the returned text, as the keeper never ends successfully.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/macos_policy/macos_policy.hpp"

namespace vellox_razod_agent {

inline constexpr std::string_view KEEPER_UNAVAILABLE = "native_macos_policy_keeper_unavailable";

// Runs the keeper; none for success (which the keeper never reaches), else KEEPER_UNAVAILABLE.
std::optional<std::string> run_native_macos_policy_keeper(
    int argc, const char* const* argv,
    const physical_resources::native_keeper::macos_policy::KeeperConfig& config = {});

// What a keeper program's main does: runs it, writes the text and a newline to standard error
// and exits with status 1.
[[noreturn]] void native_macos_policy_keeper_main(
    int argc, const char* const* argv,
    const physical_resources::native_keeper::macos_policy::KeeperConfig& config = {});

}  // namespace vellox_razod_agent
