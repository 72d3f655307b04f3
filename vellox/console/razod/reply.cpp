// The agent's replies to requester commands: job status with per-input progress, result
// information bound to its result manifest, one chunk of a result object and the retirement of a
// result.
#include <set>
#include <stdexcept>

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

// Ciphertext total over the objects of one result. It equals exactly two objects of the largest
// size, 2 × (67108848 + 16) = 134217728.
constexpr std::int64_t MAX_REQUESTER_TOTAL_CIPHERTEXT = 134217728;
// Counted once for each object, so an object's encrypted size is taken as its plaintext size plus
// 16.
constexpr std::int64_t AEAD_TAG_BYTES = 16;
// Unpadded base64url turns 3 bytes into 4 characters, so a full chunk of 393216 bytes is 393216 /
// 3 × 4 = 524288 characters. Raising the chunk size means raising this limit with it.
constexpr std::int64_t MAX_CHUNK_TEXT = 524288;

// The values a status may carry. require_status_binding singles out two of them: "prepared" is the
// one state with a sealed specification, and "receiving" the one state that may list input
// progress.
const std::vector<std::string> STATUS_STATES = {"receiving",
                                                "prepared",
                                                "not_prepared",
                                                "cancelled",
                                                "registration_pending",
                                                "inputs_dispatched",
                                                "uploading",
                                                "queued",
                                                "computing",
                                                "result_pending_consumption",
                                                "downloading_result",
                                                "result_available",
                                                "released"};

// Equality passes, since 10 of 10 bytes is a finished input; 11 of 10 is refused.
void require_progress_bound(Record& record) {
  if (record.integer("received_bytes") > record.integer("plaintext_bytes")) {
    throw RuleError("requester progress exceeds declaration");
  }
}

// Ties the optional parts of a status to its state. The entries were already validated as input
// progress, so object_id can be read here without a null or type check.
void require_status_binding(Record& record) {
  const base::JsonArray& inputs = record.list("inputs");
  // The views point into the record's own list, so the list must stay unchanged while the set is
  // in use.
  std::set<std::string_view> ids;
  for (const Json& entry : inputs) ids.insert(entry.find("object_id")->as_string_view());
  if (ids.size() != inputs.size()) throw RuleError("requester progress IDs are duplicated");
  const std::string& state = record.text("state");
  // Either half of the pair counts, so a lone document or a lone digest is refused outside
  // "prepared".
  const bool has_spec =
      !record.is_null("execution_spec_document") || !record.is_null("execution_spec_sha256");
  if (state == "prepared") {
    // This null check has to come before the texts are read below. Leftover progress is refused
    // with the same message, because a prepared job has no inputs still arriving.
    if (record.is_null("execution_spec_document") || record.is_null("execution_spec_sha256") ||
        !inputs.empty()) {
      throw RuleError("prepared requester specification is missing");
    }
    // The digest is checked over the text as received, before the parsed value is used for
    // anything.
    const Json spec = parse_requester_document(record.text("execution_spec_document"),
                                               record.text("execution_spec_sha256"));
    Record sealed;
    try {
      sealed = common_requester_sealed_spec().validate(spec);
    } catch (const ValidationError& e) {
      // The sealed spec's own failure, located inside the document that carried it.
      std::vector<Issue> issues;
      // Each location starts at the root of the embedded document, so the field that held it is
      // put in front: a stray "grants" key is reported at execution_spec_document.grants.
      for (const Issue& issue : e.issues()) {
        base::JsonArray loc{Json("execution_spec_document")};
        loc.insert(loc.end(), issue.loc.begin(), issue.loc.end());
        issues.push_back({std::move(loc), issue.msg, issue.type});
      }
      throw ValidationError(std::move(issues));
    }
    // A matching digest only shows that document and digest belong together; this comparison ties
    // them to the job of the reply.
    if (sealed.text("job_id") != record.text("job_id")) {
      throw RuleError("prepared requester specification identity differs");
    }
  } else if (has_spec) {
    throw RuleError("unexpected requester specification");
  }
  // "receiving" is exempt but may also have an empty list. "prepared" with inputs never gets this
  // far, having been refused above.
  if (state != "receiving" && !inputs.empty()) throw RuleError("unexpected requester progress");
}

// Takes the result of a find directly: an absent key or a value of another type counts as a
// mismatch instead of failing on access.
bool is_string_equal(const Json* value, const std::string& expected) {
  return value != nullptr && value->is_string() && value->as_string_view() == expected;
}

// Binds the reply to the manifest it embeds. No model validates the manifest here, so presence and
// type are tested by hand before each value is used, and keys that are not named below are
// ignored.
void require_manifest_binding(Record& record) {
  const Json m = parse_requester_document(record.text("result_manifest_document"),
                                          record.text("result_manifest_sha256"));
  constexpr const char* identity = "requester result manifest identity differs";
  if (!is_string_equal(m.find("format"), "vellox-common-compute-result-manifest")) {
    throw RuleError(identity);
  }
  const Json* schema = m.find("schema_version");
  // The type test comes first because true and 1.0 must not pass for the integer 1.
  if (schema == nullptr || !schema->is_integer() || schema->to_int64() != 1) {
    throw RuleError(identity);
  }
  if (!is_string_equal(m.find("job_id"), record.text("job_id")) ||
      !is_string_equal(m.find("execution_spec_sha256"), record.text("execution_spec_sha256"))) {
    throw RuleError(identity);
  }
  // Mere presence is refused, even with a null value, unlike the keys of the next loop, where null
  // counts as absent.
  for (const char* key : {"financial_scope", "parent_job_id", "work_partition_sha256"}) {
    if (m.find(key) != nullptr) throw RuleError(identity);
  }
  for (const char* key : {"workload_binding_sha256", "input_workload_binding_sha256",
                          "output_binding_sha256", "outcome"}) {
    const Json* value = m.find(key);
    if (value != nullptr && !value->is_null()) throw RuleError(identity);
  }
  const base::JsonArray& objects = record.list("objects");
  std::set<std::string_view> ids;
  // The worst case is 32 × 67108864 = 2147483648, one more than a signed 32-bit integer holds, so
  // the sum needs the 64-bit type.
  std::int64_t sealed = 0;  // at most 32 objects of at most REQUESTER_OBJECT_BYTES each
  for (const Json& object : objects) {
    ids.insert(object.find("object_id")->as_string_view());
    sealed += *object.find("plaintext_bytes")->to_int64() + AEAD_TAG_BYTES;
  }
  if (ids.size() != objects.size()) throw RuleError(identity);
  // Two objects of 67108848 bytes land exactly on the limit and pass; a third of a single byte
  // adds 17 and is refused.
  if (sealed > MAX_REQUESTER_TOTAL_CIPHERTEXT) throw RuleError(identity);

  const Json* output = m.find("output_manifest");
  // Stays null when output_manifest is absent or not an object, so one test below covers every
  // malformed shape.
  const Json* entries =
      output != nullptr && output->is_object() ? output->find("objects") : nullptr;
  // Equal sizes are what make entries->at(i) valid for every index of the loop below.
  if (entries == nullptr || !entries->is_array() || entries->size() != objects.size()) {
    throw RuleError("requester result manifest objects differ");
  }
  // Compared by position, not looked up by id: the same objects in another order are refused.
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const Json& entry = entries->at(i);
    const Json& object = objects[i];
    // Once false, this stops the later lookups through short-circuiting, so find is never called
    // on an entry that is not an object.
    bool same = entry.is_object();
    if (same) {
      const Json* bytes = entry.find("plaintext_bytes");
      same = bytes != nullptr && bytes->is_integer() &&
             bytes->to_int64() == object.find("plaintext_bytes")->to_int64();
    }
    for (const char* key : {"object_id", "role", "media_type"}) {
      same = same && is_string_equal(entry.find(key), object.find(key)->as_string());
    }
    if (!same) throw RuleError("requester result descriptor differs");
  }
}

// Checks the range before decoding, so a chunk past the end is refused without decoding its data.
// An offset of 67108848 passes the field limit but always fails here, as length is at least 1.
void require_exact_chunk(Record& record) {
  if (record.integer("offset") + record.integer("length") > detail::REQUESTER_OBJECT_BYTES) {
    throw RuleError("requester result chunk length differs");
  }
  const std::string data =
      decode_requester_chunk(record.text("data_base64url"), detail::REQUESTER_CHUNK_BYTES);
  // The declared length must match the decoded bytes, not the text: "YWJj" has four characters but
  // a length of 3.
  if (static_cast<std::int64_t>(data.size()) != record.integer("length")) {
    throw RuleError("requester result chunk length differs");
  }
}

// Starts a reply model from the shared head, which puts version, product_namespace and job_id
// ahead of the fields added by the caller.
Model reply(std::string name) { return Model(std::move(name), common_requester_reply_head()); }

}  // namespace

// Like the other models here, a function-local static: built once on first use, with
// initialization that is safe between threads, and valid by reference from then on.
const Model& common_requester_reply_head() {
  static const Model model = detail::private_contract_model("_CommonRequesterReply")
                                 .field("version", integer().ge(1).le(1))
                                 .field("product_namespace", enumeration({"ai"}))
                                 .field("job_id", detail::requester_uuid());
  return model;
}

const Model& common_requester_input_progress() {
  static const Model model =
      detail::private_contract_model("CommonRequesterInputProgress")
          .field("object_id", detail::requester_sha())
          .field("plaintext_bytes", integer().ge(1).le(detail::REQUESTER_OBJECT_BYTES))
          .field("received_bytes", integer().ge(0).le(detail::REQUESTER_OBJECT_BYTES))
          .after("require_progress_bound", require_progress_bound);
  return model;
}

// Both specification keys are nullable but not optional: a status without a specification must
// still send them as null. Only the document is hidden from printable text; the digest stays
// visible.
const Model& common_requester_status() {
  static const Model model =
      reply("CommonRequesterStatus")
          .field("format", enumeration({"vellox-common-compute-requester-status"}))
          .field("state", enumeration(STATUS_STATES))
          .field("execution_spec_document", text().nullable().hidden())
          .field("execution_spec_sha256", detail::requester_sha().nullable())
          .field("inputs", list(nested(common_requester_input_progress())).max_items(32))
          .after("require_status_binding", require_status_binding);
  return model;
}

const Model& common_requester_result_object() {
  static const Model model =
      detail::private_contract_model("CommonRequesterResultObject")
          .field("object_id", detail::requester_sha())
          .field("role", enumeration({"inference.output", "result.metadata"}))
          .field("media_type", detail::requester_media())
          .field("plaintext_bytes", integer().ge(1).le(detail::REQUESTER_OBJECT_BYTES))
          .field("plaintext_sha256", detail::requester_sha());
  return model;
}

// The limit of 32 objects also bounds the sum taken in require_manifest_binding, and at least one
// object is required.
const Model& common_requester_result_info() {
  static const Model model =
      reply("CommonRequesterResultInfo")
          .field("format", enumeration({"vellox-common-compute-requester-result"}))
          .field("execution_spec_sha256", detail::requester_sha())
          .field("result_manifest_document", text().hidden())
          .field("result_manifest_sha256", detail::requester_sha())
          .field("objects",
                 list(nested(common_requester_result_object())).min_items(1).max_items(32))
          .after("require_manifest_binding", require_manifest_binding);
  return model;
}

const Model& common_requester_result_chunk() {
  static const Model model =
      reply("CommonRequesterResultChunk")
          .field("format", enumeration({"vellox-common-compute-requester-result-chunk"}))
          .field("result_manifest_sha256", detail::requester_sha())
          .field("object_id", detail::requester_sha())
          .field("offset", integer().ge(0).le(detail::REQUESTER_OBJECT_BYTES))
          .field("length", integer().ge(1).le(detail::REQUESTER_CHUNK_BYTES))
          .field("data_base64url", text().min_length(1).max_length(MAX_CHUNK_TEXT).hidden())
          .after("require_exact_chunk", require_exact_chunk);
  return model;
}

// No rule follows the fields: the two digests are checked for form only, and nothing here compares
// them with the command that was sent.
const Model& common_requester_result_retirement() {
  static const Model model =
      reply("CommonRequesterResultRetirement")
          .field("format", enumeration({"vellox-common-compute-requester-result-retirement"}))
          .field("execution_spec_sha256", detail::requester_sha())
          .field("result_manifest_sha256", detail::requester_sha())
          .field("state", enumeration({"acceptance_pending", "retired", "not_retained"}));
  return model;
}

// The five operations that move a job along share the status reply; the three result operations
// each have their own. The match is exact, and an unknown name throws instead of falling back to a
// model.
const Model& requester_reply_model(std::string_view operation) {
  if (operation == "begin" || operation == "chunk" || operation == "seal" ||
      operation == "advance" || operation == "cancel") {
    return common_requester_status();
  }
  if (operation == "result_info") return common_requester_result_info();
  if (operation == "result_read") return common_requester_result_chunk();
  if (operation == "result_retire") return common_requester_result_retirement();
  throw std::invalid_argument("no requester reply answers operation " + std::string(operation));
}

}  // namespace vellox::console::razod
