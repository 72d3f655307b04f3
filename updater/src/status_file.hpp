// The file in which the updater leaves the outcome of an installation for the desktop
// application's next start: one small JSON object, written whole or not at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace vellox_updater::status_file {

inline constexpr std::string_view FILE_NAME = "update-status.json";
inline constexpr std::string_view FORMAT = "vellox-update-status";
inline constexpr std::int64_t SCHEMA = 1;
inline constexpr std::string_view INSTALLED = "installed";
inline constexpr std::string_view FAILED = "failed";

struct UpdateOutcome {
  std::string_view status;  // INSTALLED or FAILED
  std::string_view version;
  std::string_view build;  // decimal text; written as 0 when it is no 64-bit integer
  std::optional<std::string> message = std::nullopt;  // only with FAILED
};

// The document of one write: a fresh lower-case `event_id` and the current time in whole seconds
// every time; `message` only for a failure.
base::Json status_document(const UpdateOutcome& outcome);

// The document pretty-printed with sorted keys, as the file holds it.
std::string serialize(const base::Json& document);

// Writes the document of `outcome` at `file`: its folder is created first when missing (with the
// folders above it, mode 0700), then the file is published atomically with mode 0600. Never
// throws: the updater goes on without the file when any step fails, and a failed publication
// leaves the earlier file (if any) as it was.
void write_status(const std::filesystem::path& file, const UpdateOutcome& outcome) noexcept;

}  // namespace vellox_updater::status_file
