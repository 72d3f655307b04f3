// The requester's command documents: one step of a requester job each, and the union that picks
// the command model by the document's operation.
#include <set>

#include "base/json.hpp"
#include "vellox/console/razod/razod.hpp"

namespace vellox::console::razod {

using base::Json;
using base::model::enumeration;
using base::model::integer;
using base::model::Issue;
using base::model::list;
using base::model::Model;
using base::model::nested;
using base::model::Record;
using base::model::RuleError;
using base::model::text;
using base::model::ValidationError;

namespace {

// Limits the inputs of one begin command taken together, counted after sealing: 128 MiB. The limit
// on each single object is separate.
constexpr std::int64_t MAX_REQUESTER_TOTAL_CIPHERTEXT = 134217728;
// Added once per input in the sum, so many small inputs cost more than their plaintext: 32 inputs
// of 1 byte count as 32 * 17 = 544 bytes.
constexpr std::int64_t AEAD_TAG_BYTES = 16;
// The unpadded base64url length of a chunk of REQUESTER_CHUNK_BYTES bytes.
constexpr std::int64_t MAX_CHUNK_TEXT = 524288;

// Checks what no single field can: one job id throughout, distinct object ids, at least one
// inference input and the total size. It runs after the fields have passed their own models, and
// it depends on that, since the results of find are dereferenced without a null check. The four
// failures share one message, so a caller cannot tell them apart.
void require_input_set(Record& record) {
  constexpr const char* differs = "requester input set or proposal differs";
  if (record.get("specification").find("job_id")->as_string() != record.text("job_id")) {
    throw RuleError(differs);
  }
  const base::JsonArray& inputs = record.list("inputs");
  // The views point into the record's own strings, so the inputs must not be changed while this
  // set is in use. A repeated id collapses in the set, which leaves it smaller than the list.
  std::set<std::string_view> ids;
  for (const Json& input : inputs) ids.insert(input.find("object_id")->as_string_view());
  if (ids.size() != inputs.size()) throw RuleError(differs);
  bool has_input = false;
  for (const Json& input : inputs) {
    has_input = has_input || input.find("role")->as_string_view() == "inference.input";
  }
  if (!has_input) throw RuleError(differs);
  // At most 32 entries of at most REQUESTER_OBJECT_BYTES each: the sum fits easily.
  std::int64_t sealed = 0;
  // With the largest object at 67108848 bytes, two of them give 2 * (67108848 + 16) = 134217728,
  // exactly the limit and accepted. A third input of 1 byte adds 17 and is refused.
  for (const Json& input : inputs) {
    sealed += *input.find("plaintext_bytes")->to_int64() + AEAD_TAG_BYTES;
  }
  if (sealed > MAX_REQUESTER_TOTAL_CIPHERTEXT) throw RuleError(differs);
}

// Decoding comes first because the bound applies to decoded bytes, not to the length of the text.
// The decoder also refuses padded or noncanonical text, so this step is where the encoding gets
// checked. An offset 3 bytes below the bound takes a 3-byte chunk, while one byte further on the
// same chunk fails.
void require_chunk_bound(Record& record) {
  const std::string data =
      decode_requester_chunk(record.text("data_base64url"), detail::REQUESTER_CHUNK_BYTES);
  if (record.integer("offset") + static_cast<std::int64_t>(data.size()) >
      detail::REQUESTER_OBJECT_BYTES) {
    throw RuleError("requester chunk exceeds object bound");
  }
}

// Offset and length can each be in range and still reach too far together. Both are limited by
// their fields beforehand, so the sum cannot overflow.
void require_range_bound(Record& record) {
  if (record.integer("offset") + record.integer("length") > detail::REQUESTER_OBJECT_BYTES) {
    throw RuleError("requester result range exceeds object bound");
  }
}

// Allows a single value and fills it in when the field is missing, so a model used directly
// accepts a command without its operation. Any other value is refused.
base::model::Field operation(const char* value) {
  return enumeration({value}).default_value(Json(value));
}

// Includes the bound itself, but a chunk or read starting there still fails in the later check, as
// it covers at least one byte.
base::model::Field offset() { return integer().ge(0).le(detail::REQUESTER_OBJECT_BYTES); }

}  // namespace

// The model is built on first use and lives until the program ends. As in the functions below,
// each call returns the same object, so its address can identify the model. Validated records are
// written in the order the fields are declared here, so moving a field changes the output.
const Model& common_requester_begin() {
  static const Model model =
      detail::private_contract_model("CommonRequesterBegin")
          .field("operation", operation("begin"))
          .field("job_id", detail::requester_uuid())
          .field("specification", nested(common_requester_proposal()))
          .field("inputs",
                 list(nested(common_requester_input_declaration())).min_items(1).max_items(32))
          .after("require_input_set", require_input_set);
  return model;
}

// The data field is hidden, which keeps the chunk's content out of the model's printable text
// while the record still holds it.
const Model& common_requester_chunk() {
  static const Model model =
      detail::private_contract_model("CommonRequesterChunk")
          .field("operation", operation("chunk"))
          .field("job_id", detail::requester_uuid())
          .field("object_id", detail::requester_sha())
          .field("offset", offset())
          .field("data_base64url", text().min_length(1).max_length(MAX_CHUNK_TEXT).hidden())
          .after("require_chunk_bound", require_chunk_bound);
  return model;
}

// Four operations share this model, so there is no sensible default and the operation must be
// given.
const Model& common_requester_job_command() {
  static const Model model =
      detail::private_contract_model("CommonRequesterJobCommand")
          .field("operation", enumeration({"seal", "advance", "cancel", "result_info"}))
          .field("job_id", detail::requester_uuid());
  return model;
}

const Model& common_requester_result_read() {
  static const Model model = detail::private_contract_model("CommonRequesterResultRead")
                                 .field("operation", operation("result_read"))
                                 .field("job_id", detail::requester_uuid())
                                 .field("result_manifest_sha256", detail::requester_sha())
                                 .field("object_id", detail::requester_sha())
                                 .field("offset", offset())
                                 .field("length", integer().ge(1).le(detail::REQUESTER_CHUNK_BYTES))
                                 .after("require_range_bound", require_range_bound);
  return model;
}

const Model& common_requester_result_retire() {
  static const Model model = detail::private_contract_model("CommonRequesterResultRetire")
                                 .field("operation", operation("result_retire"))
                                 .field("job_id", detail::requester_uuid())
                                 .field("execution_spec_sha256", detail::requester_sha())
                                 .field("result_manifest_sha256", detail::requester_sha());
  return model;
}

// Chooses the model from the raw input and then validates with it. A non-object, a missing tag and
// an unknown tag each raise a single issue of their own type; after that, errors come from the
// chosen model.
CommonRequesterCommand validate_requester_command(const Json& input) {
  if (!input.is_object()) {
    throw ValidationError(
        {Issue{{},
               "Input should be a valid dictionary or object to extract fields from",
               "model_attributes_type"}});
  }
  const Json* tag = input.find("operation");
  if (tag == nullptr) {
    throw ValidationError({Issue{
        {}, "Unable to extract tag using discriminator 'operation'", "union_tag_not_found"}});
  }
  // Stays null for an unknown name and for a tag that is not a string, so both end in the same
  // refusal below.
  const Model* model = nullptr;
  if (tag->is_string()) {
    const std::string_view op = tag->as_string_view();
    if (op == "begin") model = &common_requester_begin();
    if (op == "chunk") model = &common_requester_chunk();
    if (op == "seal" || op == "advance" || op == "cancel" || op == "result_info") {
      model = &common_requester_job_command();
    }
    if (op == "result_read") model = &common_requester_result_read();
    if (op == "result_retire") model = &common_requester_result_retire();
  }
  if (model == nullptr) {
    // The list of tags is written out by hand, so a new operation needs a branch above and an
    // entry here.
    throw ValidationError({Issue{{Json("operation")},
                                 "Input tag found using 'operation' does not match any of the "
                                 "expected tags: 'begin', 'chunk', 'seal', 'advance', 'cancel', "
                                 "'result_info', 'result_read', 'result_retire'",
                                 "union_tag_invalid"}});
  }
  // The returned pointer stays valid because the models are function-local statics.
  return {model, model->validate(input)};
}

}  // namespace vellox::console::razod
