// The request, the verification profile, the object descriptors and the proof: their readers,
// writers, the rules that make them valid and the derivation of the proof.
#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "vellox-razod-agent/src/documents/common_compute_installed_runner/ai_verifier_protocol/ai_verifier_protocol.hpp"

namespace vellox_razod_agent::common_compute_installed_runner::ai_verifier_protocol {
namespace {

using E = VerifierProtocolError;

// The members of one record by field, in declaration order: an object with exactly these keys,
// or, nested only, an array of exactly as many values.
template <std::size_t N>
std::array<const base::Json*, N> fields(const base::Json& value,
                                        const std::array<std::string_view, N>& names, bool nested) {
  // The pointers lead into `value` itself, so that document has to outlive every use of the
  // result; the readers below copy what they need before they return.
  std::array<const base::Json*, N> out{};
  // The array form is positional: item i belongs to names[i]. A record read with `nested` false
  // has to be an object, so an array at the top of a document falls through to the refusal below.
  if (value.is_array() && nested) {
    const auto& items = value.as_array();
    if (items.size() != N) fail(E::InvalidDocument);
    for (std::size_t i = 0; i < N; ++i) out[i] = &items[i];
    return out;
  }
  if (!value.is_object()) fail(E::InvalidDocument);
  const auto& object = value.as_object();
  // The equal count, together with every distinct name being found, rules out unknown keys without
  // a search for them: for N = 4, the four right keys plus a fifth stop here, and three right keys
  // plus a wrong one stop at the lookup.
  if (object.size() != N) fail(E::InvalidDocument);
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = object.find(names[i]);
    if (!out[i]) fail(E::InvalidDocument);
  }
  return out;
}

// Settles only the JSON type. What the text may contain is left to the validate methods, so a
// record that has been read is not yet a valid one.
std::string text(const base::Json* value) {
  if (!value->is_string()) fail(E::InvalidDocument);
  return std::string(value->as_string_view());
}

// `most` lets a caller bound the number before narrowing it. A number that to_uint64 cannot give
// back is refused in the same way as one above the bound.
std::uint64_t unsigned_integer(const base::Json* value,
                               std::uint64_t most = std::numeric_limits<std::uint64_t>::max()) {
  if (!value->is_integer()) fail(E::InvalidDocument);
  const std::optional<std::uint64_t> number = value->to_uint64();
  if (!number || *number > most) fail(E::InvalidDocument);
  return *number;
}

// Each item is read as nested, so it may come as an object or as a positional array. The number of
// items is not limited here; VerificationProfile::validate and descriptors do that.
template <class T>
std::vector<T> records(const base::Json* value) {
  if (!value->is_array()) fail(E::InvalidDocument);
  std::vector<T> out;
  for (const base::Json& item : value->as_array()) out.push_back(T::read(item, true));
  return out;
}

// Keeps the order of the items. Digests are taken over this array, so the same items in another
// order give another digest.
template <class T>
base::Json array_of(const std::vector<T>& items) {
  base::Json out = base::Json::array();
  for (const T& item : items) out.as_array().push_back(item.to_json());
  return out;
}

// Upper-case digits are refused, which leaves each digest one spelling and lets the rest of the
// code compare digests as plain text.
bool digest_text(std::string_view text) noexcept {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// `total` is the caller's running sum over one list and has to start at 0. The single size is
// tested before it is added, so an oversized value never reaches the sum. After a false result the
// sum is no longer meaningful, and both callers stop there.
bool object_size(std::uint64_t bytes, std::uint64_t& total) {
  if (bytes < 1 || bytes > MAX_OBJECT_BYTES) return false;
  total += bytes;
  return total <= MAX_OBJECT_SET_BYTES;
}

}  // namespace

// Shares no role with output_role, so a descriptor placed in the wrong list of a request is
// refused by its role alone.
bool input_role(std::string_view role) noexcept {
  return role == "inference.input" || role == "context.metadata" || role == "source.text.segment" ||
         role == "source.audio.segment";
}

bool output_role(std::string_view role) noexcept {
  return role == "inference.output" || role == "result.metadata";
}

// Accepts a bare type and subtype without parameters: "text/plain" passes, while "text/",
// "/plain", "a/b/c" and "text/plain; charset=utf-8" do not.
bool media(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128) return false;
  const bool allowed = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.' || c == '/' || c == '_';
  });
  const std::size_t slash = text.find('/');
  // The count has to be tested before the positions. Without a slash, `slash` is npos and `slash +
  // 1` wraps to 0, so both position tests would pass for a non-empty text.
  return allowed && std::count(text.begin(), text.end(), '/') == 1 && slash != 0 &&
         slash + 1 != text.size();
}

bool platform(std::string_view text) noexcept {
  return text == "linux-x86_64" || text == "macos-aarch64" || text == "windows-x86_64";
}

// The lower-case text form of a UUID, in groups of 8, 4, 4, 4 and 12 digits.
// "00000000-0000-4000-8000-000000000000" passes; the all-zero UUID fails at index 14.
bool job_identifier(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (i == 14) {
      // The first digit of the third group is the UUID version.
      if (c < '1' || c > '5') return false;
    } else if (i == 19) {
      // The first digit of the fourth group carries the variant: its two top bits are 10, which
      // leaves 8, 9, a and b.
      if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// ---- Records -----------------------------------------------------------------------------------

base::Json ConsumerResources::to_json() const {
  return base::JsonObject{{"backend", backend},
                          {"cpu_threads", std::uint64_t{cpu_threads}},
                          {"format", format},
                          {"runner_ram_bytes", runner_ram_bytes},
                          {"version", version}};
}

ConsumerResources ConsumerResources::read(const base::Json& value, bool nested) {
  // The order of these names is also the order of the array form and of the indexes into `f`.
  // Moving a name means moving its index, and it changes which arrays are understood.
  const auto f =
      fields<5>(value, {"format", "version", "backend", "cpu_threads", "runner_ram_bytes"}, nested);
  ConsumerResources r;
  r.format = text(f[0]);
  r.version = unsigned_integer(f[1]);
  r.backend = text(f[2]);
  // The bound makes the cast lossless: 4294967296 is refused instead of turning into 0.
  r.cpu_threads =
      static_cast<std::uint32_t>(unsigned_integer(f[3], std::numeric_limits<std::uint32_t>::max()));
  r.runner_ram_bytes = unsigned_integer(f[4]);
  return r;
}

base::Json ExpectedOutput::to_json() const {
  return base::JsonObject{{"media_type", media_type},
                          {"plaintext_bytes", plaintext_bytes},
                          {"plaintext_sha256", plaintext_sha256},
                          {"role", role}};
}

ExpectedOutput ExpectedOutput::read(const base::Json& value, bool nested) {
  const auto f =
      fields<4>(value, {"role", "media_type", "plaintext_bytes", "plaintext_sha256"}, nested);
  return {.role = text(f[0]),
          .media_type = text(f[1]),
          .plaintext_bytes = unsigned_integer(f[2]),
          .plaintext_sha256 = text(f[3])};
}

// Carries the four members of ExpectedOutput plus the object's identifier. Request::validate
// compares those four with the profile.
base::Json ObjectDescriptor::to_json() const {
  return base::JsonObject{{"media_type", media_type},
                          {"object_id", object_id},
                          {"plaintext_bytes", plaintext_bytes},
                          {"plaintext_sha256", plaintext_sha256},
                          {"role", role}};
}

ObjectDescriptor ObjectDescriptor::read(const base::Json& value, bool nested) {
  // With object_id in front, the array form has five values, so a four-value array in the shape of
  // an ExpectedOutput is refused by its count.
  const auto f = fields<5>(
      value, {"object_id", "role", "media_type", "plaintext_bytes", "plaintext_sha256"}, nested);
  return {.object_id = text(f[0]),
          .role = text(f[1]),
          .media_type = text(f[2]),
          .plaintext_bytes = unsigned_integer(f[3]),
          .plaintext_sha256 = text(f[4])};
}

// The profile's digest is taken over the canonical text of this object. A key added, renamed or
// dropped here changes that digest, and with it the output_contract_sha256 that a request has to
// carry.
base::Json VerificationProfile::to_json() const {
  return base::JsonObject{{"algorithm", algorithm},
                          {"consumer_resources", consumer_resources.to_json()},
                          {"consumer_revision_sha256", consumer_revision_sha256},
                          {"expected_outputs", array_of(expected_outputs)},
                          {"format", format},
                          {"input_root_sha256", input_root_sha256},
                          {"model_profile_sha256", model_profile_sha256},
                          {"producer_platform", producer_platform},
                          {"producer_runner_revision_sha256", producer_runner_revision_sha256},
                          {"product_namespace", product_namespace},
                          {"requester_platform", requester_platform},
                          {"target_pack_manifest_sha256", target_pack_manifest_sha256},
                          {"version", version},
                          {"workload_kind", workload_kind}};
}

VerificationProfile VerificationProfile::read(const base::Json& value, bool nested) {
  // Fourteen positions have to agree between this list and the indexes below; most members are
  // texts, so two swapped indexes would still read without an error.
  const auto f =
      fields<14>(value,
                 {"format", "version", "product_namespace", "workload_kind", "algorithm",
                  "producer_platform", "requester_platform", "producer_runner_revision_sha256",
                  "model_profile_sha256", "target_pack_manifest_sha256", "consumer_revision_sha256",
                  "input_root_sha256", "expected_outputs", "consumer_resources"},
                 nested);
  VerificationProfile p;
  p.format = text(f[0]);
  p.version = unsigned_integer(f[1]);
  p.product_namespace = text(f[2]);
  p.workload_kind = text(f[3]);
  p.algorithm = text(f[4]);
  p.producer_platform = text(f[5]);
  p.requester_platform = text(f[6]);
  p.producer_runner_revision_sha256 = text(f[7]);
  p.model_profile_sha256 = text(f[8]);
  p.target_pack_manifest_sha256 = text(f[9]);
  p.consumer_revision_sha256 = text(f[10]);
  p.input_root_sha256 = text(f[11]);
  p.expected_outputs = records<ExpectedOutput>(f[12]);
  p.consumer_resources = ConsumerResources::read(*f[13], true);
  return p;
}

// Broken rules tested through `refuse` end in InvalidProfile. The closing canonical call discards
// its text and is made only for what it refuses.
void VerificationProfile::validate() const {
  const auto refuse = [](bool broken) {
    if (broken) fail(E::InvalidProfile);
  };
  refuse(format != PROFILE_FORMAT || version != 1 || product_namespace != "ai");
  refuse(workload_kind != "inference.text" && workload_kind != "inference.audio" &&
         workload_kind != "inference.embedding");
  refuse(algorithm != PROFILE_ALGORITHM);
  refuse(!platform(producer_platform) || !platform(requester_platform));
  refuse(!digest_text(producer_runner_revision_sha256) || !digest_text(model_profile_sha256) ||
         !digest_text(target_pack_manifest_sha256) || !digest_text(consumer_revision_sha256) ||
         !digest_text(input_root_sha256));
  const ConsumerResources& r = consumer_resources;
  // The reader accepts any 32-bit thread count, but only exactly 1 is valid here. The memory
  // figure stops at MAX_INTEGER, the largest integer the canonical text may hold.
  refuse(r.format != RESOURCES_FORMAT || r.version != 1 || r.backend != "cpu" ||
         r.cpu_threads != 1 || r.runner_ram_bytes < 1 || r.runner_ram_bytes > MAX_INTEGER);
  // At least one output has to be the inference result itself; a list holding only
  // "result.metadata" is refused.
  refuse(expected_outputs.empty() || expected_outputs.size() > MAX_OBJECTS ||
         std::none_of(expected_outputs.begin(), expected_outputs.end(),
                      [](const ExpectedOutput& o) { return o.role == "inference.output"; }));
  // One sum runs over the whole list, so outputs that are each small enough can still be refused
  // together.
  std::uint64_t total = 0;
  for (const ExpectedOutput& output : expected_outputs) {
    // object_size comes last in the chain, so only an output that passed the other tests is added
    // to the sum, and the first refusal leaves the loop by exception.
    refuse(!output_role(output.role) || !media(output.media_type) ||
           !digest_text(output.plaintext_sha256) || !object_size(output.plaintext_bytes, total));
  }
  (void)canonical(*this);
}

std::string VerificationProfile::sha256() const {
  // Validating first means that an invalid profile never gets a digest: the caller sees the
  // exception instead.
  validate();
  // The qualified name is needed because inside this member a plain `sha256` would find the member
  // itself.
  return ai_verifier_protocol::sha256(canonical(*this));
}

// Does not validate by itself; Request::proof calls it only after the request, and so the profile,
// has been validated.
std::string VerificationProfile::output_inventory_sha256() const {
  return ai_verifier_protocol::sha256(canonical_value(array_of(expected_outputs)));
}

base::Json Proof::to_json() const {
  return base::JsonObject{{"execution_spec_sha256", execution_spec_sha256},
                          {"format", format},
                          {"input_root_sha256", input_root_sha256},
                          {"job_id", job_id},
                          {"observed_output_inventory_sha256", observed_output_inventory_sha256},
                          {"output_contract_sha256", output_contract_sha256},
                          {"version", version}};
}

// Checks the shape and types only. The values are settled in Request::verify_proof, by comparison
// with a proof derived afresh.
Proof Proof::read(const base::Json& value, bool nested) {
  const auto f =
      fields<7>(value,
                {"format", "version", "job_id", "execution_spec_sha256", "output_contract_sha256",
                 "input_root_sha256", "observed_output_inventory_sha256"},
                nested);
  Proof p;
  p.format = text(f[0]);
  p.version = unsigned_integer(f[1]);
  p.job_id = text(f[2]);
  p.execution_spec_sha256 = text(f[3]);
  p.output_contract_sha256 = text(f[4]);
  p.input_root_sha256 = text(f[5]);
  p.observed_output_inventory_sha256 = text(f[6]);
  return p;
}

base::Json Request::to_json() const {
  return base::JsonObject{{"execution_spec_sha256", execution_spec_sha256},
                          {"format", format},
                          {"inputs", array_of(inputs)},
                          {"job_id", job_id},
                          {"output_contract_sha256", output_contract_sha256},
                          {"outputs", array_of(outputs)},
                          {"verification_profile", verification_profile.to_json()},
                          {"version", version}};
}

Request Request::read(const base::Json& value, bool nested) {
  const auto f = fields<8>(value,
                           {"format", "version", "job_id", "execution_spec_sha256",
                            "output_contract_sha256", "verification_profile", "inputs", "outputs"},
                           nested);
  Request r;
  r.format = text(f[0]);
  r.version = unsigned_integer(f[1]);
  r.job_id = text(f[2]);
  r.execution_spec_sha256 = text(f[3]);
  r.output_contract_sha256 = text(f[4]);
  r.verification_profile = VerificationProfile::read(*f[5], true);
  // Both lists use the same record type; which roles belong to which list is decided later, by the
  // flag passed to descriptors.
  r.inputs = records<ObjectDescriptor>(f[6]);
  r.outputs = records<ObjectDescriptor>(f[7]);
  return r;
}

// Applies the rules that concern one list alone: its length, roles, digests, sizes and identifiers
// that are unique within it. Agreement with the profile is tested afterwards by Request::validate.
void descriptors(const std::vector<ObjectDescriptor>& list, bool outputs) {
  if (list.empty() || list.size() > MAX_OBJECTS) fail(E::InvalidObjects);
  // The views point at the identifiers inside `list`, which stays unchanged for as long as the set
  // lives.
  std::set<std::string_view> seen;
  std::uint64_t total = 0;
  for (const ObjectDescriptor& d : list) {
    // The insertion is part of the test: its `second` is false when the identifier came earlier in
    // this list. The digest test before it keeps malformed identifiers out of the set.
    if (!(outputs ? output_role(d.role) : input_role(d.role)) || !digest_text(d.object_id) ||
        !seen.insert(d.object_id).second || !media(d.media_type) ||
        !digest_text(d.plaintext_sha256) || !object_size(d.plaintext_bytes, total)) {
      fail(E::InvalidObjects);
    }
  }
}

Request Request::create(std::string job_id, std::string execution_spec_sha256,
                        VerificationProfile profile, std::vector<ObjectDescriptor> inputs,
                        std::vector<ObjectDescriptor> outputs) {
  profile.validate();
  // Has to be taken before the profile is moved into the request. Deriving it here also means that
  // a caller cannot supply a contract digest that disagrees with the profile.
  std::string digest = profile.sha256();
  Request request{.job_id = std::move(job_id),
                  .execution_spec_sha256 = std::move(execution_spec_sha256),
                  .output_contract_sha256 = std::move(digest),
                  .verification_profile = std::move(profile),
                  .inputs = std::move(inputs),
                  .outputs = std::move(outputs)};
  // `format` and `version` were left to their member defaults, and the other arguments have not
  // been looked at yet. A request that breaks a rule leaves as an exception and is never returned.
  request.validate();
  return request;
}

void Request::validate() const {
  if (format != REQUEST_FORMAT || job_id.size() != 36 || version != 1) fail(E::InvalidDocument);
  if (!job_identifier(job_id)) fail(E::InvalidDocument);
  if (!digest_text(execution_spec_sha256)) fail(E::InvalidDocument);
  // sha256 validates the profile first, so a bad profile surfaces as InvalidProfile, while a good
  // profile with another digest is InvalidDocument.
  if (output_contract_sha256 != verification_profile.sha256()) fail(E::InvalidDocument);
  // Both lists are checked on their own before they are compared, so a malformed descriptor
  // reports InvalidObjects and not Mismatch.
  descriptors(inputs, false);
  descriptors(outputs, true);
  const auto& expected = verification_profile.expected_outputs;
  // Metadata or source segments alone are not enough; one input has to be the inference input. The
  // equal counts tested here also keep `expected[i]` in range in the loop below.
  if (std::none_of(inputs.begin(), inputs.end(),
                   [](const ObjectDescriptor& d) { return d.role == "inference.input"; }) ||
      outputs.size() != expected.size()) {
    fail(E::Mismatch);
  }
  // Compared position by position, so the right outputs in another order are a Mismatch. The
  // object_id is left out because the profile has no counterpart for it.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].role != expected[i].role || outputs[i].media_type != expected[i].media_type ||
        outputs[i].plaintext_bytes != expected[i].plaintext_bytes ||
        outputs[i].plaintext_sha256 != expected[i].plaintext_sha256) {
      fail(E::Mismatch);
    }
  }
  (void)canonical(*this);
}

// Derives the proof from the request alone, so both sides can compute it independently. The
// inventory digest is taken from the expected outputs; it also stands for the request's outputs
// because validate has just found their role, media type, size and digest equal.
Proof Request::proof() const {
  validate();
  return Proof{.job_id = job_id,
               .execution_spec_sha256 = execution_spec_sha256,
               .output_contract_sha256 = output_contract_sha256,
               .input_root_sha256 = verification_profile.input_root_sha256,
               .observed_output_inventory_sha256 = verification_profile.output_inventory_sha256()};
}

// Derives the proof again on each call. An invalid request therefore throws its own error before
// `received` is compared.
void Request::verify_proof(const Proof& received) const {
  if (!(received == proof())) fail(E::Mismatch);
}

}  // namespace vellox_razod_agent::common_compute_installed_runner::ai_verifier_protocol
