// What the archive creation executor's own files and tests share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vellox/creation/local_executor/local_executor.hpp"

namespace vellox::local_executor::detail {

// The archive kind a manifest records: `requested` itself when it is "generic", "checkpoint",
// "activations" or "adapter"; for "auto" the kind the entries' names and suffixes suggest. Throws
// VelloxError "unknown archive kind: " + `requested` for anything else (case included).
std::string kind(const std::vector<LocalSource>& entries, std::string_view requested);

}  // namespace vellox::local_executor::detail
