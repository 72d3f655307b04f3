// The facts of the agent running as an installed control programme, with the fixed core control
// profile it runs under, and the inputs of an installed native model with the digests that
// approval compares. Consumers compare these documents by digest only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox-razod-agent/src/resources/native_running_program/macos/macos.hpp"

namespace vellox_razod_agent::native_installed_control {

// The core control profile, byte for byte: compact, keys in byte order, no final line feed.
// Never parsed; only its digest is used.
extern const std::string_view CORE_CONTROL_PROFILE;
// SHA-256 of the profile's bytes, lower-case hexadecimal.
std::string profile_sha256();

struct NativeInstalledControlProgramme {
  const native_running_program::macos::Program& program;
  const native_running_program::macos::InstalledOrigin& origin;
  std::string context_sha256;

  // Fifteen members: the origin's and the program's facts, the profile digest, the context, the
  // scope, and ten admissions all false. The caller revalidates the program first.
  base::Json facts() const;
};

struct NativeModelInputs {
  std::string format;
  std::uint64_t version = 0;
  base::Json command;  // the pull command in its JSON form
  base::Json artifact;
  base::Json profile;  // an object holding "kernel_sha256" and "runtime_pack_sha256" texts
  base::Json kernel;
  std::string chat_template;
  std::string sampling_profile;

  // The profile's "kernel_sha256": 64 lower-case hexadecimal digits, or none.
  std::optional<std::string> kernel_sha256() const;
  // SHA-256 of the profile's canonical bytes; none when the canonical writer refuses a value.
  std::optional<std::string> profile_sha256() const;
  // The canonical bytes of the whole document; none when the writer refuses a value.
  std::optional<std::string> document() const;
};

}  // namespace vellox_razod_agent::native_installed_control
