// What a state-6 common agent state looked like when it was prepared for a move into a keeper
// pool: its header and the summary of its claims. The agent only reads, checks and re-encodes
// these records; it never produces them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/base_records.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::prepared_state6 {

struct Header {
  std::string epoch;
  std::optional<std::string> boot_sha256;  // written as null when absent
  CommonResourcePreferences preferences;
  std::string raw_limits_json;  // the source's limits text, verbatim
  base::Json to_json() const;
  static std::optional<Header> from_json(const base::Json& value);
  friend bool operator==(const Header&, const Header&) = default;
};

struct Complete {
  std::string source_fingerprint_sha256;
  std::uint64_t total_claims = 0;
  std::uint64_t released_claims = 0;
  std::uint64_t held_claims = 0;
  std::uint64_t held_cpu_threads = 0;
  std::string held_ram_bytes;  // carried as text, never interpreted
  std::uint64_t held_gpu_slots = 0;
  std::uint64_t preferences_generation = 0;
  base::Json to_json() const;
  static std::optional<Complete> from_json(const base::Json& value);
  friend bool operator==(const Complete&, const Complete&) = default;
};

}  // namespace vellox_razod_agent::physical_resources::native_keeper::prepared_state6
