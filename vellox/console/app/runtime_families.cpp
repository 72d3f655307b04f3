/*
 * Turns the managed archives of a family folder into family summary records. One entry point reads
 * the protected inventory and hands its list to the other, which also serves callers that already
 * hold the entries, so both ways share one conversion. Entries without usable members or name drop
 * out, and the rest keep their order.
 */
#include "vellox/console/app/runtime_families.hpp"
#include "base/json_file.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "vellox/archive/errors.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"

namespace vellox::console::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using base::member_or_null;

// A count of the inventory, missing as 0 and never below 0.
std::int64_t count_of(const Json& entry, std::string_view key) {
  const Json* value = entry.find(key);
  return value == nullptr ? 0 : std::max<std::int64_t>(integer_value(*value), 0);
}

std::optional<Json> summary_of(const Json& entry) {
  const Json* members = entry.find("members");
  const Json* name = entry.find("name");
  if (members == nullptr || !members->is_array() || members->size() == 0) return std::nullopt;
  if (name == nullptr || !name->is_string() || name->as_string_view().empty()) return std::nullopt;
  // A member that is no object adds no tensors but still counts as an artifact: tensors of 5, -3
  // and "7" plus a plain text give 12 tensors and 4 artifacts.
  std::int64_t tensors = 0;
  for (const Json& member : members->as_array()) {
    if (!member.is_object()) continue;
    // The builtin returns true when the sum does not fit, so a wrapped total is never stored.
    if (__builtin_add_overflow(tensors, count_of(member, "tensors"), &tensors)) {
      throw std::invalid_argument("family tensor count exceeds the integer range");
    }
  }
  // The family id is derived from this document, so changing a key here changes the ids.
  const Json identity(JsonObject{{"kind", Json("runtime_archive")},
                                 {"name", *name},
                                 {"format", member_or_null(entry, "format")},
                                 {"codec", member_or_null(entry, "codec")}});
  return family_summary_record({.identity = identity,
                                .name = name->as_string(),
                                .logical_bytes = count_of(entry, "raw_family_bytes"),
                                .physical_bytes = count_of(entry, "archive_bytes"),
                                .artifact_count = static_cast<std::int64_t>(members->size()),
                                .tensor_count = tensors,
                                .management = "runtime_archive",
                                .savings_measured = true});
}

}  // namespace

std::vector<Json> runtime_archive_families(const fs::path& family_root) {
  Json inventory;
  try {
    inventory = lmstudio_service::protected_family_inventory(family_root);
  } catch (const errors::VelloxError&) {
    // The inventory is still null here, so going on to at("families") would fail.
    return {};
  }
  return runtime_archive_family_summaries(inventory.at("families").as_array());
}

std::vector<Json> runtime_archive_family_summaries(const std::vector<Json>& families) {
  std::vector<Json> records;
  for (const Json& entry : families) {
    if (std::optional<Json> record = summary_of(entry)) records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace vellox::console::app
