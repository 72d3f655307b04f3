// The requester's execution-spec proposal, its input declarations, and the sealed
// spec the agent answers with: the proposal plus the encrypted-input manifest and the
// requester's keys. Object identities, the manifest root and the key fingerprint are digests both
// sides compute byte for byte.
#include <algorithm>
#include <set>

#include "base/json.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/razod/razod.hpp"

namespace vellox::console::razod {

using base::Json;
using base::JsonObject;
using base::model::enumeration;
using base::model::Field;
using base::model::integer;
using base::model::list;
using base::model::Model;
using base::model::nested;
using base::model::Record;
using base::model::RuleError;
using base::model::text;

namespace {

// 2^53 - 1, the top of the range in which a reader that keeps JSON numbers as doubles still holds
// each integer exactly.
constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;
// 256 GiB, the ceiling for both the output limit and the workspace limit.
constexpr std::int64_t MAX_REQUESTER_LIMIT_BYTES = 274877906944;
// 128 MiB, summed over one manifest. Two objects of the largest size, 67108864 bytes of ciphertext
// each, fill it exactly.
constexpr std::int64_t MAX_REQUESTER_TOTAL_CIPHERTEXT = 134217728;
// GCM adds no padding, so a ciphertext with its tag is exactly this much longer than its
// plaintext.
constexpr std::int64_t AEAD_TAG_BYTES = 16;

// Shared by the declaration and the encrypted entry, so a role accepted in one is accepted in the
// other.
const std::vector<std::string> INPUT_ROLES = {"inference.input", "context.metadata"};

// Strictly ascending, which is the same as equal to the ascending sort of its distinct values.
bool strictly_ascending(const base::JsonArray& items, std::string_view key) {
  // Starting at 1 keeps i - 1 in range and lets empty and single-item lists pass.
  for (std::size_t i = 1; i < items.size(); ++i) {
    // An empty key means the items are themselves strings; otherwise each item is an object and
    // the named member is compared. The lookup is dereferenced unchecked, which relies on the
    // fields having passed their own checks before a rule runs.
    const std::string_view a =
        key.empty() ? items[i - 1].as_string_view() : items[i - 1].find(key)->as_string_view();
    const std::string_view b =
        key.empty() ? items[i].as_string_view() : items[i].find(key)->as_string_view();
    // Equal neighbours fail too, so a repeated value is refused along with a misplaced one.
    if (!(a < b)) return false;
  }
  return true;
}

// With two output roles allowed, what passes is either role alone, or "inference.output" followed
// by "result.metadata".
void require_ordered_roles(Record& record) {
  if (!strictly_ascending(record.list("required_roles"), "")) {
    throw RuleError("requester output roles must be unique and ordered");
  }
}

// Ties together members that can each be valid on their own. The sealed spec is built from the
// same base model, so this rule holds there as well.
void require_coherent_proposal(Record& record) {
  // The runner must be the one for the workload: "inference.audio" needs the runner
  // "inference.audio.v1".
  const std::string& runner_id = record.get("runner").find("id")->as_string();
  if (runner_id != record.text("workload_kind") + ".v1") {
    throw RuleError("requester proposal identity or lifetime differs");
  }
  // Both times are bounded by 2^53 - 1, so the difference cannot overflow.
  const std::int64_t lifetime = record.integer("expires_unix") - record.integer("created_unix");
  // One second to one day, both ends included. Created at 1000, an expiry of 87400 passes, while
  // 87401 gives 86401 and fails.
  if (lifetime <= 0 || lifetime > 86400) {
    throw RuleError("requester proposal identity or lifetime differs");
  }
}

// Recomputes the ID from the media type, plaintext digest and role. The plaintext size is not part
// of it, so changing the size alone leaves the ID valid.
void require_object_binding(Record& record) {
  JsonObject binding;
  binding.insert_or_assign("media_type", record.get("media_type"));
  binding.insert_or_assign("plaintext_sha256", record.get("plaintext_sha256"));
  binding.insert_or_assign("role", record.get("role"));
  if (record.text("object_id") !=
      format::sha256_bytes(format::canonical_json(Json(std::move(binding))))) {
    throw RuleError("requester input ID differs from its declaration");
  }
}

void require_cipher_binding(Record& record) {
  // A 1-byte plaintext needs 17 bytes of ciphertext and a 67108848-byte one needs 67108864, which
  // are the two ends of the ciphertext_bytes field.
  if (record.integer("ciphertext_bytes") != record.integer("plaintext_bytes") + AEAD_TAG_BYTES) {
    throw RuleError("requester encrypted input binding differs");
  }
  // The decoded bytes are dropped; the call is made for the exception it throws on a bad encoding.
  // Sixteen characters of six bits each carry the 12 nonce bytes.
  decode_requester_chunk(record.text("nonce"), 12);
}

// Checks the entries as a set, after each has passed its own model. The checks share one message,
// so a failure does not tell which of them refused the manifest.
void require_manifest_root(Record& record) {
  const base::JsonArray& objects = record.list("objects");
  constexpr const char* differs = "requester input manifest root or inventory differs";
  // Strict order also makes the IDs distinct, and it leaves one possible listing for a given set
  // of objects, hence one root.
  if (!strictly_ascending(objects, "object_id")) throw RuleError(differs);
  // AES-GCM loses its protection when a nonce repeats under one key, so no two entries may share
  // one. The set holds views into the entries, which outlive it.
  std::set<std::string_view> nonces;
  std::int64_t total = 0;
  bool has_input = false;
  for (const Json& entry : objects) {
    nonces.insert(entry.find("nonce")->as_string_view());
    // At most 32 entries of 67108864 bytes add up to 2^31, so the sum cannot overflow.
    total += *entry.find("ciphertext_bytes")->to_int64();
    has_input = has_input || entry.find("role")->as_string_view() == "inference.input";
  }
  if (nonces.size() != objects.size()) throw RuleError(differs);
  if (total > MAX_REQUESTER_TOTAL_CIPHERTEXT) throw RuleError(differs);
  // A manifest made up of context.metadata alone is refused.
  if (!has_input) throw RuleError(differs);
  if (record.text("root_sha256") != requester_input_manifest_root(objects)) {
    throw RuleError(differs);
  }
}

void require_key_binding(Record& record) {
  // The 43 characters carry 258 bits for a 256-bit key. The fingerprint is taken over the 32
  // decoded bytes, not over the text.
  const std::string key = decode_requester_chunk(record.text("public_key"), 32);
  if (format::sha256_bytes(key) != record.text("key_fingerprint")) {
    throw RuleError("requester transport fingerprint differs");
  }
}

// Built on the first call and kept until exit, so another model can nest it without depending on
// the order in which globals are initialised.
const Model& limits() {
  static const Model model =
      detail::private_contract_model("CommonRequesterLimits")
          .field("maximum_output_bytes", integer().ge(1).le(MAX_REQUESTER_LIMIT_BYTES))
          .field("maximum_runtime_seconds", integer().ge(1).le(86400))
          .field("maximum_workspace_bytes", integer().ge(1).le(MAX_REQUESTER_LIMIT_BYTES));
  return model;
}

const Model& output_contract() {
  static const Model model =
      detail::private_contract_model("CommonRequesterOutputContract")
          .field("contract_sha256", detail::requester_sha())
          .field(
              "required_roles",
              list(enumeration({"inference.output", "result.metadata"})).min_items(1).max_items(2))
          .after("require_ordered_roles", require_ordered_roles);
  return model;
}

// The proposal's fields and rule; the sealed spec repeats them before its own fields.
Model proposal_model(std::string name) {
  // Returned by value so that the sealed spec can append to its own copy. The rule attached here
  // still runs after the appended fields.
  return detail::private_contract_model(std::move(name))
      .field("artifact_ref_sha256", detail::requester_sha())
      .field("created_unix", integer().ge(1).le(MAX_SAFE_INTEGER))
      .field("execution_spec_id", detail::requester_uuid())
      .field("expires_unix", integer().ge(1).le(MAX_SAFE_INTEGER))
      .field("format", enumeration({"vellox-common-compute-execution-spec"}))
      .field("job_id", detail::requester_uuid())
      .field("limits", nested(limits()))
      .field("model_profile_sha256", detail::requester_sha())
      .field("network_policy", enumeration({"object-grants-only"}))
      .field("output_contract", nested(output_contract()))
      .field("pipeline_revision_sha256", detail::requester_sha())
      .field("product_namespace", enumeration({"ai"}))
      .field("runner", nested(common_requester_profile_runner()))
      .field("schema_version", integer().ge(1).le(1))
      .field("workload_kind",
             enumeration({"inference.text", "inference.embedding", "inference.audio"}))
      .after("require_coherent_proposal", require_coherent_proposal);
}

}  // namespace

// The domain member keeps this digest apart from one taken over the same list for another purpose.
// Entries are hashed in the order given, so sorting is up to the caller; require_manifest_root
// confirms the order before it calls this.
std::string requester_input_manifest_root(const base::JsonArray& objects) {
  JsonObject root;
  root.insert_or_assign("domain", Json("vellox-common-compute-input-root-v1"));
  root.insert_or_assign("objects", Json(objects));
  return format::sha256_bytes(format::canonical_json(Json(std::move(root))));
}

const Model& common_requester_limits() { return limits(); }
const Model& common_requester_output_contract() { return output_contract(); }

const Model& common_requester_proposal() {
  static const Model model = proposal_model("CommonRequesterProposal");
  return model;
}

const Model& common_requester_input_declaration() {
  static const Model model =
      detail::private_contract_model("CommonRequesterInputDeclaration")
          .field("media_type", detail::requester_media())
          .field("object_id", detail::requester_sha())
          .field("plaintext_bytes", integer().ge(1).le(detail::REQUESTER_OBJECT_BYTES))
          .field("plaintext_sha256", detail::requester_sha())
          .field("role", enumeration(INPUT_ROLES))
          .after("require_object_binding", require_object_binding);
  return model;
}

const Model& common_requester_encrypted_input() {
  static const Model model =
      detail::private_contract_model("CommonRequesterEncryptedInput")
          .field("cipher", enumeration({"aes-256-gcm"}))
          .field("ciphertext_bytes", integer().ge(17).le(67108864))
          .field("ciphertext_sha256", detail::requester_sha())
          .field("media_type", detail::requester_media())
          .field("nonce", text().min_length(16).max_length(16))
          .field("object_id", detail::requester_sha())
          .field("plaintext_bytes", integer().ge(1).le(detail::REQUESTER_OBJECT_BYTES))
          .field("role", enumeration(INPUT_ROLES))
          .after("require_cipher_binding", require_cipher_binding);
  return model;
}

// Each nested entry passes its cipher rule first, so the manifest rule adds up sizes that already
// agree with their plaintexts.
const Model& common_requester_input_manifest() {
  static const Model model =
      detail::private_contract_model("CommonRequesterInputManifest")
          .field("objects",
                 list(nested(common_requester_encrypted_input())).min_items(1).max_items(32))
          .field("root_sha256", detail::requester_sha())
          .after("require_manifest_root", require_manifest_root);
  return model;
}

const Model& common_requester_transport() {
  static const Model model = detail::private_contract_model("CommonRequesterTransport")
                                 .field("key_fingerprint", detail::requester_sha())
                                 .field("public_key", text().min_length(43).max_length(43))
                                 .after("require_key_binding", require_key_binding);
  return model;
}

const Model& common_requester_sealed_spec() {
  static const Model model =
      proposal_model("CommonRequesterSealedSpec")
          .field("input_manifest", nested(common_requester_input_manifest()))
          .field("requester_device_key_fingerprint", detail::requester_sha())
          .field("requester_transport", nested(common_requester_transport()));
  return model;
}

}  // namespace vellox::console::razod
