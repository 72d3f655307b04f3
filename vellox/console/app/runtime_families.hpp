// The managed family archives of the family folder, each shown as a family (management
// "runtime_archive") beside the catalog's families and the network-downloaded models.
#pragma once

#include <filesystem>
#include <vector>

#include "base/json.hpp"

namespace vellox::console::app {

// One family summary record per usable entry of the protected family inventory of `family_root`,
// in inventory order. An entry is usable when its "members" is a non-empty list and its "name" a
// non-empty text; others are skipped. The family id is derived from {"kind": "runtime_archive",
// "name", "format", "codec"} (null for an absent format or codec), so it stays while the archive
// keeps its name, format and codec. Logical bytes are "raw_family_bytes", physical bytes
// "archive_bytes" (each missing as 0, negative raised to 0), the tensor count the sum of the
// members' "tensors" (objects only); savings are measured. A family folder the inventory refuses
// (errors::VelloxError: missing, no folder, a link) gives an empty list. A size that is not an
// integer throws std::invalid_argument, an inventory without "families" std::out_of_range; the
// inventory's other failures pass. Only reads.
std::vector<base::Json> runtime_archive_families(const std::filesystem::path& family_root);

// The same conversion over inventory family entries the caller holds, in their order; equal
// entries give equal records whichever operation converts them.
std::vector<base::Json> runtime_archive_family_summaries(const std::vector<base::Json>& families);

}  // namespace vellox::console::app
