/*
 * Converts a product family to its wire text and back, the reader comparing against the writer's
 * own texts so that the two cannot disagree.
 */
#include "vellox-razod-agent/src/documents/work_product_family/work_product_family.hpp"

namespace vellox_razod_agent::work_product_family {

std::string_view wire_value(WorkProductFamily family) noexcept {
  switch (family) {
    case WorkProductFamily::Ai:
      return "ai";
    case WorkProductFamily::Quarn:
      return "quarn";
    case WorkProductFamily::Fennet:
      return "fennet";
  }
  // Reached only by a value that is none of the enumerators.
  return "ai";
}

std::optional<WorkProductFamily> read_family(std::string_view text) noexcept {
  for (const WorkProductFamily family :
       {WorkProductFamily::Ai, WorkProductFamily::Quarn, WorkProductFamily::Fennet}) {
    if (wire_value(family) == text) return family;
  }
  return std::nullopt;
}

}  // namespace vellox_razod_agent::work_product_family
