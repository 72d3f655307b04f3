// Common compute: the owner's resource limits with their generation, and the product's
// authorization of the agent to run its key broker and contribute this machine's compute.
#include "base/json.hpp"
#include "vellox/console/razod/razod.hpp"
#include "vellox/network/common_compute_preferences.hpp"

namespace vellox::console::razod {

using base::Json;
using base::model::boolean;
using base::model::enumeration;
using base::model::integer;
using base::model::literal;
using base::model::Model;
using base::model::nested;
using base::model::Record;
using base::model::RuleError;
using base::model::text;

namespace {

// This is 2^53 - 1, the top of the range in which a double holds every integer exactly, so a JSON
// reader that keeps numbers as doubles still sees the same limit or generation.
constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;
constexpr const char* AUTHORIZATION_FORMAT = "vellox-common-compute-product-authorization";

base::model::Field product() { return enumeration({"ai", "quarn"}); }

// Runs as the model's after rule, once the fields have passed their own checks. It relies on that:
// path.front() needs the minimum length of 1, and the version test needs a version that is 2 or 3.
void validate_broker_executable(Record& record) {
  const std::int64_t version = record.integer("version");
  // Version 2 must come with a null availability and version 3 with a schedule. Version 3 with
  // null compares false with true and is refused, and so is version 2 with a schedule.
  if ((version == 2) != record.is_null("availability")) {
    throw RuleError("Common Compute availability version is invalid");
  }
  if (!record.is_null("availability")) {
    try {
      // The validator's return value replaces what was sent, so later readers of the record get
      // the normalised schedule. Its own error type is turned into a RuleError, which is how this
      // rule reports a refusal.
      record.get("availability") = common_compute_preferences::validate_common_compute_availability(
          record.get("availability"));
    } catch (const common_compute_preferences::CommonComputePreferencesError&) {
      throw RuleError("Common Compute availability is invalid");
    }
  }
  const std::string& path = record.text("broker_executable");
  // Control characters are looked for before the leading slash, so a path that breaks both rules,
  // such as "bin" followed by byte 1, reports the control character.
  for (unsigned char c : path) {
    // Bytes of multi-byte characters are all 128 or above: only ASCII controls match.
    if (c < 32 || c == 127) {
      throw RuleError("Common Compute broker path contains control characters");
    }
  }
  if (path.front() != '/') throw RuleError("Common Compute broker path must be absolute");
  std::size_t start = 0;
  // Empty pieces pass, so "//opt//broker/" is accepted. "/opt/." gives the pieces "", "opt" and
  // ".", and the last one is refused.
  while (start <= path.size()) {
    // A backslash separates pieces here too, otherwise "/opt\..\broker" would be one
    // harmless-looking piece and its parent step would be missed.
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    const std::string_view piece(path.data() + start, end - start);
    if (piece == "." || piece == "..") {
      throw RuleError("Common Compute broker path is not normalized");
    }
    start = end + 1;
  }
}

}  // namespace

// Both maximums may be null but have no default, so the sender must write the key even when there
// is no maximum. Zero is a valid maximum and differs from null.
const Model& common_resource_limits() {
  static const Model model =
      detail::private_contract_model("CommonResourceLimits")
          .field("gpu_enabled", boolean())
          .field("maximum_cpu_threads", integer().ge(0).le(4096).nullable())
          .field("maximum_ram_bytes", integer().ge(0).le(MAX_SAFE_INTEGER).nullable());
  return model;
}

const Model& common_resource_preferences() {
  static const Model model =
      detail::private_contract_model("CommonResourcePreferences")
          .field("format", enumeration({"vellox-common-resource-preferences"}))
          .field("generation", integer().ge(0).le(MAX_SAFE_INTEGER))
          .field("limits", nested(common_resource_limits()))
          .field("version", literal({Json(1)}));
  return model;
}

// The expected generation stops one below the stored maximum, so its successor still fits:
// 9007199254740990 is accepted and leaves 9007199254740991 as the next generation.
const Model& common_resource_preferences_update() {
  static const Model model =
      detail::private_contract_model("CommonResourcePreferencesUpdate")
          .field("expected_generation", integer().ge(0).le(MAX_SAFE_INTEGER - 1))
          .field("format", enumeration({"vellox-common-resource-preferences-update"}))
          .field("limits", nested(common_resource_limits()))
          .field("version", literal({Json(1)}));
  return model;
}

// The defaults agree with the rule: a document without version and availability becomes version 2
// with a null schedule and contribution off. The hidden fields keep their values in the record but
// are left out of its printable form.
const Model& common_compute_product_authorization() {
  static const Model model =
      detail::private_contract_model("CommonComputeProductAuthorization")
          // Any object or null here; the rule checks and normalises it.
          .field("availability", base::model::object().nullable().default_value(nullptr))
          .field("contribution_enabled", boolean().default_value(false))
          .field("broker_executable", text().min_length(1).max_length(4096).hidden())
          .field("format", enumeration({AUTHORIZATION_FORMAT}).default_value(AUTHORIZATION_FORMAT))
          .field("installation_id", detail::requester_uuid().hidden())
          .field("product", product())
          .field("version", literal({Json(2), Json(3)}).default_value(2))
          .after("validate_broker_executable", validate_broker_executable);
  return model;
}

// There are no defaults here, so a receipt must state its format and version itself. Only true is
// accepted for "accepted", so a refusal cannot be expressed as a receipt.
const Model& common_compute_product_authorization_receipt() {
  static const Model model =
      detail::private_contract_model("CommonComputeProductAuthorizationReceipt")
          .field("accepted", literal({Json(true)}))
          .field("format", enumeration({"vellox-common-compute-product-authorization-receipt"}))
          .field("product", product())
          .field("version", literal({Json(2), Json(3)}));
  return model;
}

}  // namespace vellox::console::razod
