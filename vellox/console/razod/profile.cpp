// The execution-profile query and the agent's answer: which runner, target pack and model profile
// the agent has installed for a job.
#include "base/json.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/razod/razod.hpp"

namespace vellox::console::razod {

using base::Json;
using base::model::enumeration;
using base::model::Model;
using base::model::Record;
using base::model::RuleError;
using base::model::text;

namespace {

// Used by both the query and the profile. A new kind also needs its id with ".v1" among the
// runner's ids, or no profile for it could pass the runner check.
const std::vector<std::string> WORKLOAD_KINDS = {"inference.text", "inference.embedding",
                                                 "inference.audio"};
// These spellings differ from the ones the product registration takes, "linux-x86_64" here against
// "linux-x64" there, so the two lists are not interchangeable.
const std::vector<std::string> PLATFORMS = {"linux-x86_64", "macos-aarch64", "windows-x86_64"};

// Runs before the fields are checked, so its message replaces any field errors: a document with no
// version and a wrong platform reports the version alone. The value is left to the field, so 3
// passes here and fails there.
void require_integer_version(const Json& input) {
  // Leaves anything but an object to the model, which reports the wrong type itself; there would
  // be no member to look up.
  if (!input.is_object()) return;
  const Json* version = input.find("version");
  if (version == nullptr || !version->is_integer()) {
    throw RuleError("requester profile version must be an integer");
  }
}

// A member that is absent or not a string counts as a mismatch. The type is tested before the text
// is read, so a number in the document gives false and not a failed conversion.
bool member_is(const Json& object, std::string_view key, std::string_view expected) {
  const Json* member = object.find(key);
  return member != nullptr && member->is_string() && member->as_string_view() == expected;
}

// Runs after the fields have passed, and relies on it: the runner's id is dereferenced without a
// null check. The order is runner, size and digest, parsing, then the bound members, and the first
// failure ends it.
void validate_installed_metadata(Record& record) {
  const std::string& workload = record.text("workload_kind");
  const std::string& runner_id = record.get("runner").find("id")->as_string();
  // "inference.audio" takes the runner "inference.audio.v1" and no other. Each id is valid by
  // itself, so just this comparison catches a mixed pair.
  if (runner_id != workload + ".v1") {
    throw RuleError("requester profile runner differs from workload");
  }
  const std::string& document = record.text("model_profile_document");
  // The size is checked again because the field counts code points and this counts bytes: a text
  // of two-byte characters can pass the field and still be too large. The size comes first, so an
  // oversized document is not hashed, and it gets the same message as a wrong digest.
  if (document.size() > MAX_REQUESTER_PROFILE_RESPONSE_BYTES ||
      format::sha256_bytes(document) != record.text("model_profile_sha256")) {
    throw RuleError("requester profile document hash differs");
  }
  Json parsed;
  try {
    // Reads leniently, so a document with NaN gets through the reader and is refused below as a
    // binding error.
    parsed = base::parse_json(document, base::JsonReadOptions::lenient());
  } catch (const base::JsonParseError& e) {
    // A lone surrogate escape has no UTF-8 form to write back, and too deep a document cannot be
    // written back either: both are an invalid document rather than a reader failure.
    if (e.reason() == base::JsonParseError::Reason::TooDeep ||
        e.reason() == base::JsonParseError::Reason::LoneSurrogate) {
      throw RuleError("requester profile document is invalid");
    }
    throw RuleError(e.what());
  }
  // NaN and the infinities are read from bare tokens that no canonical form holds.
  if (!parsed.is_object() || detail::holds_nonfinite(parsed) ||
      format::canonical_json(parsed) != document || !member_is(parsed, "product_namespace", "ai") ||
      !member_is(parsed, "workload_kind", workload) || !member_is(parsed, "runner_id", runner_id) ||
      !member_is(parsed, "runner_protocol", "vellox-common-compute-runner-framed-v1")) {
    // Comparing with the canonical form settles key order, spacing and the final newline at once.
    // The check for non-finite numbers stands before it so that such a value is not handed to the
    // canonical writer. The four members then tie the document to the profile's workload and
    // runner, and other members are left alone.
    throw RuleError("requester profile document binding differs");
  }
}

}  // namespace

// The workload and platform lists are the profile's own, but the platform is called
// target_platform here and platform in the answer.
const Model& common_requester_profile_query() {
  static const Model model =
      detail::private_contract_model("CommonRequesterProfileQuery")
          .field("job_id", text().pattern(std::string(detail::REQUESTER_UUID_PATTERN)))
          .field("workload_kind", enumeration(WORKLOAD_KINDS))
          .field("target_platform", enumeration(PLATFORMS));
  return model;
}

const Model& common_requester_profile_runner() {
  static const Model model =
      detail::private_contract_model("CommonRequesterProfileRunner")
          .field("id",
                 enumeration({"inference.text.v1", "inference.embedding.v1", "inference.audio.v1"}))
          .field("revision_sha256", text().pattern(std::string(detail::REQUESTER_SHA_PATTERN)));
  return model;
}

// Runs in three stages: the version check on the raw input, the fields, then the rules that
// compare fields with each other and with the embedded document.
const Model& common_requester_inference_profile() {
  static const Model model =
      detail::private_contract_model("CommonRequesterInferenceProfile")
          .before("require_integer_version", require_integer_version)
          .field("format", enumeration({"vellox-common-compute-requester-execution-profile"}))
          // The literal 2: an integer field bounded to exactly 2 takes neither booleans nor 2.0.
          .field("version", base::model::integer().ge(2).le(2))
          .field("product_namespace", enumeration({"ai"}))
          .field("job_id", text().pattern(std::string(detail::REQUESTER_UUID_PATTERN)))
          .field("workload_kind", enumeration(WORKLOAD_KINDS))
          .field("platform", enumeration(PLATFORMS))
          .field("target_pack_manifest_sha256",
                 text().pattern(std::string(detail::REQUESTER_SHA_PATTERN)))
          .field("runner", base::model::nested(common_requester_profile_runner()))
          .field("model_profile_document",
                 text().min_length(1).max_length(
                     static_cast<std::int64_t>(MAX_REQUESTER_PROFILE_RESPONSE_BYTES)))
          .field("model_profile_sha256", text().pattern(std::string(detail::REQUESTER_SHA_PATTERN)))
          .after("validate_installed_metadata", validate_installed_metadata);
  return model;
}

}  // namespace vellox::console::razod
