// The product family a piece of recorded work belongs to, shared by the work observations and the
// compute substitution documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vellox_razod_agent::work_product_family {

enum class WorkProductFamily : std::uint8_t { Ai, Quarn, Fennet };

// "ai", "quarn", "fennet".
std::string_view wire_value(WorkProductFamily family) noexcept;
// Exactly one of the three texts; anything else (another case, padding) is nothing.
std::optional<WorkProductFamily> read_family(std::string_view text) noexcept;

}  // namespace vellox_razod_agent::work_product_family
