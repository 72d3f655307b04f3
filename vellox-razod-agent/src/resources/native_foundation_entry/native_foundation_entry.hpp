// The agent's one-shot native-foundation modes: "--native-foundation-control PATH" and
// "--recover-native-foundation PATH". Start-up hands its arguments here first; in a mode the
// process reads back its memory policy from the root keeper, writes one observation line per
// attempt to standard output, and ends with an error (this platform never captures a scope).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vellox-razod-agent/src/resources/physical_resources/native_identity/native_identity.hpp"

namespace vellox_razod_agent::native_foundation_entry {

enum class NativeFoundationEntryError : std::uint8_t {
  Arguments,
  Scope,
  Programme,
  Owner,
  Admission,
  Control,
  Recovery,
  Io,
};
// "native_foundation_entry_Arguments", ...; "native_foundation_programme_" + reason for Programme.
std::string error_text(NativeFoundationEntryError error, std::string_view reason = {});

struct EntryConfig {
  std::string socket_path = std::string(physical_resources::native_identity::KEEPER_SOCKET_PATH);
  int output_fd = STDOUT_FILENO;
};

// None when the arguments name no mode ("not requested"); otherwise the error that ends the
// process. Standard input is held locked and never read.
std::optional<NativeFoundationEntryError> run_native_foundation_entry(
    int argc, const char* const* argv, const EntryConfig& config = {});

// Start-up's ending for an entry error: "Vellox Zirad Arado could not start: " and the error's
// text on standard error; the exit status is 1.
int report_start_failure(NativeFoundationEntryError error);

}  // namespace vellox_razod_agent::native_foundation_entry
