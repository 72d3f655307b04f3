// The request bodies of the Ollama routes and the job subject.
#include <set>
#include <string>
#include <unordered_set>

#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/ollama_api/ollama_api.hpp"

namespace vellox::console::ollama_api {
namespace {

using base::Json;
using base::JsonArray;
using namespace base::model;

// Shared by the model list and by both lists of a compaction, which need the same limit because
// they must cover the same ids.
constexpr std::int64_t MAX_ITEMS = 10000;

// Names of protected families and of their members.
Field name_rule() { return text().pattern("[A-Za-z0-9][A-Za-z0-9._-]{0,127}"); }

// For Ollama model names and digests, which may contain characters such as ":" and "/" that
// name_rule refuses; only the length is limited.
Field bounded_text(std::int64_t max) { return text().min_length(1).max_length(max); }

// Compares exactly, so "a" and "A" are two names. Every value must be a string, which the list's
// item rule has ensured before a record rule runs.
bool has_repeats(const JsonArray& values) {
  std::unordered_set<std::string> seen;
  for (const Json& value : values) {
    if (!seen.insert(value.as_string()).second) return true;
  }
  return false;
}

void unique_models(Record& record) {
  if (has_repeats(record.list("models"))) throw RuleError("models must be unique");
}

// The parent has to be spelled exactly as in the list: models ["a"] with parent "A" is refused.
void parent_exists(Record& record) {
  const std::string& parent = record.text("parent_model");
  for (const Json& model : record.list("models")) {
    if (model.as_string() == parent) return;
  }
  throw RuleError("parent_model must be included in models");
}

// Repeats are looked for before the sets are compared because a set swallows them: ids [a] with
// confirmations [a, a] would compare as {a} and {a} and pass.
void unique_registrations(Record& record) {
  const JsonArray& ids = record.list("registration_ids");
  if (has_repeats(ids)) throw RuleError("registration_ids must be unique");
  JsonArray confirmed;
  for (const Json& confirmation : record.list("confirmations")) {
    confirmed.push_back(confirmation.at("registration_id"));
  }
  if (has_repeats(confirmed)) throw RuleError("confirmation registration_ids must be unique");
  std::set<std::string> requested;
  std::set<std::string> covered;
  for (const Json& id : ids) requested.insert(id.as_string());
  for (const Json& id : confirmed) covered.insert(id.as_string());
  // Catches a missing and a surplus confirmation alike. [a, b] confirmed as [b, a] passes, while
  // [a, b] confirmed as [a] fails.
  if (requested != covered) throw RuleError("each registration requires an exact confirmation");
}

}  // namespace

// Like the other models here, built once on first use and kept until the program ends, so routes
// can hold its address.
const Model& analyze_request() {
  static const Model model = Model("AnalyzeRequest")
                                 .field("models", list(text()).min_items(1).max_items(MAX_ITEMS))
                                 .after("unique_models", unique_models);
  return model;
}

// Extends the analyze request, whose uniqueness rule runs first; the parent is looked for only in
// a list without repeats.
const Model& protect_request() {
  static const Model model = Model("ProtectRequest", analyze_request())
                                 .field("name", name_rule())
                                 .field("parent_model", bounded_text(1024))
                                 .after("parent_exists", parent_exists);
  return model;
}

const Model& registration_request() {
  static const Model model = Model("RegistrationRequest")
                                 .field("family", name_rule())
                                 .field("member", name_rule())
                                 .field("source_model", bounded_text(1024))
                                 .field("public_name", bounded_text(1024));
  return model;
}

// A member left out and a member given as null arrive the same way; an empty string is not null
// and fails the pattern.
const Model& verify_request() {
  static const Model model = Model("VerifyRequest")
                                 .field("family", name_rule())
                                 .field("member", name_rule().nullable().default_value(nullptr));
  return model;
}

const Model& inference_verification_request() {
  static const Model model =
      Model("InferenceVerificationRequest")
          .field("nonce",
                 text().pattern("[A-Za-z0-9._-]{4,128}").nullable().default_value(nullptr));
  return model;
}

// The default covers an absent member only: an explicit null is refused.
const Model& pin_request() {
  static const Model model = Model("PinRequest").field("pinned", boolean().default_value(true));
  return model;
}

// These names must agree with the repository's POLICY_MODES, since policy_rank throws on a name it
// does not find there.
const Model& policy_request() {
  static const Model model =
      Model("PolicyRequest")
          .field("mode", text().pattern("(disabled|inventory|protect|gateway|compact)"));
  return model;
}

// The operation has to be sent as the exact phrase, so a client cannot confirm by leaving it out
// or by shortening it.
const Model& compact_confirmation() {
  static const Model model = Model("CompactConfirmation")
                                 .field("registration_id", text().pattern("[0-9a-f]{32}"))
                                 .field("public_name", bounded_text(1024))
                                 .field("original_tag_digest", bounded_text(256))
                                 .field("operation", literal({Json(COMPACTION_OPERATION)}));
  return model;
}

// registration_ids has no pattern of its own. An id such as "x" still fails, because no
// confirmation can carry it and the sets then differ.
const Model& compact_request() {
  static const Model model =
      Model("CompactRequest")
          .field("registration_ids", list(text()).min_items(1).max_items(MAX_ITEMS))
          .field("confirmations",
                 list(nested(compact_confirmation())).min_items(1).max_items(MAX_ITEMS))
          .after("unique_registrations", unique_registrations);
  return model;
}

// The canonical form makes member order irrelevant, so equal parameters give equal subjects. The
// result has 71 characters: 7 for "ollama:" and 64 hex digits.
std::string job_subject(const Json& parameters) {
  return "ollama:" + format::sha256_bytes(format::canonical_json(parameters));
}

}  // namespace vellox::console::ollama_api
