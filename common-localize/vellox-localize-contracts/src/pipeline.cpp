/*
 * Reads, writes and checks the signed JSON documents of a localization pipeline: a request that
 * binds stages and budgets, and a receipt that reports what was done. Text passes the canonical
 * reader into a Json tree, from_json methods turn that into typed records, and separate validate
 * functions then apply ranges and cross-field rules. Ids and signatures are computed over
 * canonical bytes rebuilt by to_json, so a type's reader and writer must agree field by field.
 * Readers refuse a malformed record with RecordRefused, checks throw LocalizePipelineFailure with
 * an error code, and the canonical parse functions turn the first into the second.
 */
#include "common-localize/vellox-localize-contracts/src/pipeline.hpp"

#include <algorithm>
#include <limits>

#include "base/crypto.hpp"
#include "common-localize/vellox-localize-contracts/src/documents.hpp"

namespace vellox_localize_contracts::pipeline {

using base::JsonArray;
using base::JsonObject;
using namespace detail;

namespace {

using E = LocalizePipelineError;

// Being [[noreturn]], this may end a function that returns a value, as it does in
// parse_canonical_value and typed.
[[noreturn]] void fail(E error) { throw LocalizePipelineFailure(error); }

// Overflow tests compare against MAX_U64 minus the running sum before adding, because unsigned
// addition wraps without any sign of it.
constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();
// 2^53 - 1 = 9007199254740991, the top of the range in which a double holds each integer exactly,
// so JSON readers that use doubles do not round such a number.
constexpr std::uint64_t MAX_SAFE = (std::uint64_t{1} << 53) - 1;

// The name tables are indexed by the integer value of their enum in both directions: read_named
// returns a position that is cast to the enum, and wire_name indexes with the enum. Entry order
// must therefore match the enumerators. The strings also end up in hashed and signed bytes, so
// renaming one changes ids and breaks existing signatures.
constexpr std::string_view PIPELINE_KINDS[] = {"audio_dub", "text_localization"};
constexpr std::string_view STAGE_KINDS[] = {"separation",   "asr", "translate", "tts",
                                            "duration_fit", "mix", "extract",   "reinject"};
constexpr std::string_view WORKLOAD_CLASSES[] = {"localize.asr", "localize.translate",
                                                 "localize.tts", "localize.separation"};
constexpr std::string_view PLATFORMS[] = {"pc", "quest"};
constexpr std::string_view PURPOSES[] = {"protocol_conformance", "product_semantic_generation"};
constexpr std::string_view AUTHORITIES[] = {"conformance_only_deterministic",
                                            "real_model_installed"};
constexpr std::string_view OPERATIONS[] = {"probe", "capacity", "generate"};
constexpr std::string_view STATUSES[] = {"verified", "capable", "incapable", "protocol_generated",
                                         "semantic_generated"};
// Runs parallel to STAGE_KINDS: index 3 is "tts" there and "audio/voice-render+json" here.
// validate_stage_entries requires this exact string as the codec of a stage receipt.
constexpr std::string_view MEDIA_TYPES[] = {
    "audio/stems+json",        "text/transcript+json",
    "text/translation+json",   "audio/voice-render+json",
    "audio/duration-fit+json", "audio/localized-package+json",
    "text/extracted+json",     "application/localized-carrier+json"};
// Folds eight stages into four workload classes, in STAGE_KINDS order. Four stages have no class
// of their own name: duration_fit counts as Tts, mix as Separation, extract and reinject as
// Translate.
constexpr LocalizeWorkloadClass STAGE_CLASSES[] = {
    LocalizeWorkloadClass::Separation, LocalizeWorkloadClass::Asr,
    LocalizeWorkloadClass::Translate,  LocalizeWorkloadClass::Tts,
    LocalizeWorkloadClass::Tts,        LocalizeWorkloadClass::Separation,
    LocalizeWorkloadClass::Translate,  LocalizeWorkloadClass::Translate};
// True at indexes 0, 1 and 6: separation, asr and extract. Translate is false because its receipt
// has to name the target language, not the one it starts from.
constexpr bool SOURCE_LANGUAGE_STAGES[] = {true, true, false, false, false, false, true, false};

// Looks up an enum name and returns its table index. Two spellings are accepted, the string "asr"
// and the one-member object {"asr": null}, and both give index 1 in STAGE_KINDS. The writers emit
// the string form, so the object form does not survive a round trip. N is deduced from the table,
// so the loop bound follows when entries are added.
template <std::size_t N>
std::size_t read_named(const Json& value, const std::string_view (&names)[N]) {
  std::string_view name;
  if (value.is_string()) {
    name = value.as_string_view();
  } else if (value.is_object() && value.size() == 1) {
    const base::JsonMember& member = value.as_object().members()[0];
    // The enum values carry no data, so the object form must hold null: {"asr": 1} is refused even
    // though the name is known.
    if (!member.value.is_null()) throw RecordRefused{};
    name = member.key;
  } else {
    throw RecordRefused{};
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  // An unknown name is refused, not mapped to a default. The comparison is exact, so "ASR" does
  // not match "asr".
  throw RecordRefused{};
}

Json name_json(std::string_view name) { return Json(name); }

}  // namespace

// The wire_name overloads index without a bounds check and are noexcept, so the argument must be a
// real enumerator. Values from the read functions below meet this, since read_named returns an
// index less than the table size. An enum made by casting some other integer would read past the
// table.
std::string_view wire_name(LocalizePipelineKind v) noexcept { return PIPELINE_KINDS[int(v)]; }
std::string_view wire_name(LocalizeStageKind v) noexcept { return STAGE_KINDS[int(v)]; }
std::string_view wire_name(LocalizeWorkloadClass v) noexcept { return WORKLOAD_CLASSES[int(v)]; }
std::string_view wire_name(LocalizePlatform v) noexcept { return PLATFORMS[int(v)]; }
std::string_view wire_name(LocalizeRequestPurpose v) noexcept { return PURPOSES[int(v)]; }
std::string_view wire_name(LocalizeDriverAuthority v) noexcept { return AUTHORITIES[int(v)]; }
std::string_view wire_name(LocalizePipelineOperation v) noexcept { return OPERATIONS[int(v)]; }
std::string_view wire_name(LocalizePipelineReceiptStatus v) noexcept { return STATUSES[int(v)]; }

// The read functions cast a table index straight to the enum: "text_localization" is at index 1
// and becomes the enumerator with value 1. RecordRefused passes through to the caller.
LocalizePipelineKind read_pipeline_kind(const Json& value) {
  return static_cast<LocalizePipelineKind>(read_named(value, PIPELINE_KINDS));
}
LocalizeStageKind read_stage_kind(const Json& value) {
  return static_cast<LocalizeStageKind>(read_named(value, STAGE_KINDS));
}
LocalizeWorkloadClass read_workload_class(const Json& value) {
  return static_cast<LocalizeWorkloadClass>(read_named(value, WORKLOAD_CLASSES));
}
LocalizePlatform read_platform(const Json& value) {
  return static_cast<LocalizePlatform>(read_named(value, PLATFORMS));
}
LocalizeRequestPurpose read_purpose(const Json& value) {
  return static_cast<LocalizeRequestPurpose>(read_named(value, PURPOSES));
}
LocalizeDriverAuthority read_driver_authority(const Json& value) {
  return static_cast<LocalizeDriverAuthority>(read_named(value, AUTHORITIES));
}
LocalizePipelineOperation read_operation(const Json& value) {
  return static_cast<LocalizePipelineOperation>(read_named(value, OPERATIONS));
}
LocalizePipelineReceiptStatus read_receipt_status(const Json& value) {
  return static_cast<LocalizePipelineReceiptStatus>(read_named(value, STATUSES));
}

// Used both for request bindings and for stage receipts, so the two documents are held to the same
// stage-to-class mapping.
LocalizeWorkloadClass workload_class_of(LocalizeStageKind stage) noexcept {
  return STAGE_CLASSES[int(stage)];
}
std::string_view media_type_of(LocalizeStageKind stage) noexcept { return MEDIA_TYPES[int(stage)]; }
// Decides whether a stage receipt must name the source or the target language; see the table for
// the split.
bool works_in_source_language(LocalizeStageKind stage) noexcept {
  return SOURCE_LANGUAGE_STAGES[int(stage)];
}

// ---- Stage bindings and budgets ----------------------------------------------------------------

LocalizeStageBudget LocalizeStageBudget::from_json(const Json& value) {
  // A new budget field must be added in three places: this name list, the reads below and to_json.
  const Fields f(value,
                 {"max_input_bytes", "max_output_bytes", "max_memory_bytes", "max_storage_bytes",
                  "max_operations", "max_duration_millis", "max_energy_millijoules"},
                 true);
  // The values initialize the struct by position, so their order must match the member
  // declarations. They are all read as 64-bit integers, and two swapped lines would still compile.
  return {read_u64(f.need("max_input_bytes")),       read_u64(f.need("max_output_bytes")),
          read_u64(f.need("max_memory_bytes")),      read_u64(f.need("max_storage_bytes")),
          read_u64(f.need("max_operations")),        read_u64(f.need("max_duration_millis")),
          read_u64(f.need("max_energy_millijoules"))};
}

// A stage budget is nested in the request claims, so these names and values feed both the request
// id and the signature.
Json LocalizeStageBudget::to_json() const {
  return JsonObject{{"max_input_bytes", max_input_bytes},
                    {"max_output_bytes", max_output_bytes},
                    {"max_memory_bytes", max_memory_bytes},
                    {"max_storage_bytes", max_storage_bytes},
                    {"max_operations", max_operations},
                    {"max_duration_millis", max_duration_millis},
                    {"max_energy_millijoules", max_energy_millijoules}};
}

// There is no max_input_bytes at pipeline level. validate_request_claims holds the input size
// against the budget of the first stage instead.
LocalizePipelineBudget LocalizePipelineBudget::from_json(const Json& value) {
  const Fields f(value,
                 {"max_output_bytes", "max_memory_bytes", "max_storage_bytes", "max_operations",
                  "max_duration_millis", "max_energy_millijoules"},
                 true);
  // Positional initialization again: keep this order equal to the declaration order.
  return {read_u64(f.need("max_output_bytes")),    read_u64(f.need("max_memory_bytes")),
          read_u64(f.need("max_storage_bytes")),   read_u64(f.need("max_operations")),
          read_u64(f.need("max_duration_millis")), read_u64(f.need("max_energy_millijoules"))};
}

Json LocalizePipelineBudget::to_json() const {
  return JsonObject{{"max_output_bytes", max_output_bytes},
                    {"max_memory_bytes", max_memory_bytes},
                    {"max_storage_bytes", max_storage_bytes},
                    {"max_operations", max_operations},
                    {"max_duration_millis", max_duration_millis},
                    {"max_energy_millijoules", max_energy_millijoules}};
}

// Digests are taken as plain text here. Their hex form, the ordinal and the match of class to
// stage are checked later in validate_stage_budgets, so a binding that parsed is not yet a valid
// one.
LocalizeStageBinding LocalizeStageBinding::from_json(const Json& value) {
  const Fields f(
      value,
      {"ordinal", "stage", "workload_class", "abi_sha256", "runtime_descriptor_sha256",
       "kernel_descriptor_sha256", "model_descriptor_sha256", "recipe_descriptor_sha256", "budget"},
      true);
  LocalizeStageBinding binding;
  // The bound of 255 makes the narrowing cast lossless. Without it an ordinal of 256 would become
  // 0 and pass for the first stage.
  binding.ordinal = static_cast<std::uint8_t>(read_bounded(f.need("ordinal"), 255));
  binding.stage = read_stage_kind(f.need("stage"));
  binding.workload_class = read_workload_class(f.need("workload_class"));
  binding.abi_sha256 = read_text(f.need("abi_sha256"));
  binding.runtime_descriptor_sha256 = read_text(f.need("runtime_descriptor_sha256"));
  binding.kernel_descriptor_sha256 = read_text(f.need("kernel_descriptor_sha256"));
  binding.model_descriptor_sha256 = read_text(f.need("model_descriptor_sha256"));
  binding.recipe_descriptor_sha256 = read_text(f.need("recipe_descriptor_sha256"));
  binding.budget = LocalizeStageBudget::from_json(f.need("budget"));
  return binding;
}

// The workload class is written out although it follows from the stage, so the signature covers
// the class as stated and validation can compare the two.
Json LocalizeStageBinding::to_json() const {
  return JsonObject{{"ordinal", ordinal},
                    {"stage", name_json(wire_name(stage))},
                    {"workload_class", name_json(wire_name(workload_class))},
                    {"abi_sha256", abi_sha256},
                    {"runtime_descriptor_sha256", runtime_descriptor_sha256},
                    {"kernel_descriptor_sha256", kernel_descriptor_sha256},
                    {"model_descriptor_sha256", model_descriptor_sha256},
                    {"recipe_descriptor_sha256", recipe_descriptor_sha256},
                    {"budget", budget.to_json()}};
}

// The number of stages is not limited at this point; validate_stage_budgets caps it at seven.
std::vector<LocalizeStageBinding> read_stage_bindings(const Json& value) {
  return read_list<LocalizeStageBinding>(value, LocalizeStageBinding::from_json);
}

// Array order is vector order, which validation later requires to equal the ordinals. An empty
// vector gives an empty array.
Json stage_bindings_json(const std::vector<LocalizeStageBinding>& stages) {
  JsonArray array;
  for (const LocalizeStageBinding& stage : stages) array.push_back(stage.to_json());
  return Json(std::move(array));
}

// ---- Signed pipeline request -------------------------------------------------------------------

LocalizePipelineRequestClaims LocalizePipelineRequestClaims::from_json(const Json& value) {
  // semantic_authority_sha256 is named a second time as the one member that may be missing, and it
  // is read with get where the others use need.
  const Fields f(value,
                 {"format",
                  "version",
                  "request_id",
                  "nonce",
                  "account_subject",
                  "game_id",
                  "game_build_sha256",
                  "carrier_id",
                  "platform",
                  "purpose",
                  "driver_id",
                  "driver_sha256",
                  "driver_authority",
                  "semantic_authority_sha256",
                  "sandbox_profile_sha256",
                  "pipeline",
                  "source_language",
                  "target_language",
                  "input_sha256",
                  "input_bytes",
                  "non_target_invariance_sha256",
                  "stages",
                  "budget",
                  "minimum_coverage_bps",
                  "revocation_epoch",
                  "issued_unix",
                  "expires_unix"},
                 true, {"semantic_authority_sha256"});
  LocalizePipelineRequestClaims c;
  c.format = read_text(f.need("format"));
  c.version = read_u64(f.need("version"));
  c.request_id = read_text(f.need("request_id"));
  c.nonce = read_text(f.need("nonce"));
  c.account_subject = read_text(f.need("account_subject"));
  c.game_id = read_text(f.need("game_id"));
  c.game_build_sha256 = read_text(f.need("game_build_sha256"));
  c.carrier_id = read_text(f.need("carrier_id"));
  c.platform = read_platform(f.need("platform"));
  c.purpose = read_purpose(f.need("purpose"));
  c.driver_id = read_text(f.need("driver_id"));
  c.driver_sha256 = read_text(f.need("driver_sha256"));
  c.driver_authority = read_driver_authority(f.need("driver_authority"));
  // Absence leaves the optional empty here. Whether that is permitted depends on driver_authority
  // and is settled in validate_request_claims.
  c.semantic_authority_sha256 = read_optional_text(f.get("semantic_authority_sha256"));
  c.sandbox_profile_sha256 = read_text(f.need("sandbox_profile_sha256"));
  c.pipeline = read_pipeline_kind(f.need("pipeline"));
  c.source_language = read_text(f.need("source_language"));
  c.target_language = read_text(f.need("target_language"));
  c.input_sha256 = read_text(f.need("input_sha256"));
  c.input_bytes = read_u64(f.need("input_bytes"));
  c.non_target_invariance_sha256 = read_text(f.need("non_target_invariance_sha256"));
  c.stages = read_stage_bindings(f.need("stages"));
  c.budget = LocalizePipelineBudget::from_json(f.need("budget"));
  // 65535 is the limit of the 16-bit member, not of the meaning. A value of 20000 parses and is
  // then refused by validate_request_claims, which permits 1 to 10000.
  c.minimum_coverage_bps =
      static_cast<std::uint16_t>(read_bounded(f.need("minimum_coverage_bps"), 65535));
  c.revocation_epoch = read_u64(f.need("revocation_epoch"));
  c.issued_unix = read_u64(f.need("issued_unix"));
  c.expires_unix = read_u64(f.need("expires_unix"));
  return c;
}

// The semantic_authority_sha256 member is written even when the optional is empty, so the set of
// keys that gets hashed does not depend on it.
Json LocalizePipelineRequestClaims::to_json() const {
  return JsonObject{{"format", format},
                    {"version", version},
                    {"request_id", request_id},
                    {"nonce", nonce},
                    {"account_subject", account_subject},
                    {"game_id", game_id},
                    {"game_build_sha256", game_build_sha256},
                    {"carrier_id", carrier_id},
                    {"platform", name_json(wire_name(platform))},
                    {"purpose", name_json(wire_name(purpose))},
                    {"driver_id", driver_id},
                    {"driver_sha256", driver_sha256},
                    {"driver_authority", name_json(wire_name(driver_authority))},
                    {"semantic_authority_sha256", optional_text_json(semantic_authority_sha256)},
                    {"sandbox_profile_sha256", sandbox_profile_sha256},
                    {"pipeline", name_json(wire_name(pipeline))},
                    {"source_language", source_language},
                    {"target_language", target_language},
                    {"input_sha256", input_sha256},
                    {"input_bytes", input_bytes},
                    {"non_target_invariance_sha256", non_target_invariance_sha256},
                    {"stages", stage_bindings_json(stages)},
                    {"budget", budget.to_json()},
                    {"minimum_coverage_bps", minimum_coverage_bps},
                    {"revocation_epoch", revocation_epoch},
                    {"issued_unix", issued_unix},
                    {"expires_unix", expires_unix}};
}

// Builds the envelope and its payload but verifies nothing. parse_request is what checks the key,
// the signature and the claims.
SignedLocalizePipelineRequest SignedLocalizePipelineRequest::from_json(const Json& value) {
  const Fields f(value, {"algorithm", "format", "version", "key_id", "payload", "signature"},
                 false);
  SignedLocalizePipelineRequest r;
  r.algorithm = read_text(f.need("algorithm"));
  r.format = read_text(f.need("format"));
  r.version = read_u64(f.need("version"));
  r.key_id = read_text(f.need("key_id"));
  r.payload = LocalizePipelineRequestClaims::from_json(f.need("payload"));
  r.signature = read_text(f.need("signature"));
  return r;
}

// This is the value that gets signed: the whole envelope except the signature, which cannot cover
// itself. Algorithm and key_id are inside, so changing either one invalidates the signature.
Json SignedLocalizePipelineRequest::unsigned_json() const {
  return JsonObject{{"algorithm", algorithm},
                    {"format", format},
                    {"version", version},
                    {"key_id", key_id},
                    {"payload", payload.to_json()}};
}

// Starts from unsigned_json so that the transmitted members and the signed ones come from one
// place and cannot drift apart.
Json SignedLocalizePipelineRequest::to_json() const {
  Json value = unsigned_json();
  value["signature"] = signature;
  return value;
}

// ---- Native generation observation -------------------------------------------------------------

LocalizeNativeGenerationStageTiming LocalizeNativeGenerationStageTiming::from_json(
    const Json& value) {
  // The stage stays plain text, not a LocalizeStageKind, because observations use names such as
  // "runtime-startup" that STAGE_KINDS does not contain.
  const Fields f(
      value, {"stage", "units", "media_duration_millis", "text_utf8_bytes", "elapsed_nanos"}, true);
  // Filled by position; the last four are integers of the same kind, so a swap would go unnoticed
  // by the compiler.
  return {read_text(f.need("stage")), read_u64(f.need("units")),
          read_u64(f.need("media_duration_millis")), read_u64(f.need("text_utf8_bytes")),
          read_u64(f.need("elapsed_nanos"))};
}

Json LocalizeNativeGenerationStageTiming::to_json() const {
  return JsonObject{{"stage", stage},
                    {"units", units},
                    {"media_duration_millis", media_duration_millis},
                    {"text_utf8_bytes", text_utf8_bytes},
                    {"elapsed_nanos", elapsed_nanos}};
}

LocalizeNativeGenerationTiming LocalizeNativeGenerationTiming::from_json(const Json& value) {
  const Fields f(
      value,
      {"format", "schema", "elapsed_nanos", "elapsed_millis", "unattributed_nanos", "stages"},
      true);
  LocalizeNativeGenerationTiming t;
  t.format = read_text(f.need("format"));
  t.schema = read_u64(f.need("schema"));
  t.elapsed_nanos = read_u64(f.need("elapsed_nanos"));
  // Carried in the document although it can be computed from elapsed_nanos. The validator
  // recomputes it and refuses a mismatch.
  t.elapsed_millis = read_u64(f.need("elapsed_millis"));
  t.unattributed_nanos = read_u64(f.need("unattributed_nanos"));
  t.stages = read_list<LocalizeNativeGenerationStageTiming>(
      f.need("stages"), LocalizeNativeGenerationStageTiming::from_json);
  return t;
}

Json LocalizeNativeGenerationTiming::to_json() const {
  JsonArray list;
  // Keeps the vector order, which matters because the validator demands stage names in ascending
  // order.
  for (const auto& stage : stages) list.push_back(stage.to_json());
  return JsonObject{{"format", format},
                    {"schema", schema},
                    {"elapsed_nanos", elapsed_nanos},
                    {"elapsed_millis", elapsed_millis},
                    {"unattributed_nanos", unattributed_nanos},
                    {"stages", Json(std::move(list))}};
}

LocalizeNativeGenerationObservation LocalizeNativeGenerationObservation::from_json(
    const Json& value) {
  const Fields f(value,
                 {"format", "version", "gpu_uuid_sha256", "kernel_manifest_sha256",
                  "engine_pack_id", "model_pack_id", "semantic_worker_sha256", "input_sha256",
                  "timing", "input_kind", "isolation_startup_nanos"},
                 true, {"isolation_startup_nanos"}, true);
  LocalizeNativeGenerationObservation o;
  o.format = read_text(f.need("format"));
  o.version = read_u64(f.need("version"));
  o.gpu_uuid_sha256 = read_text(f.need("gpu_uuid_sha256"));
  o.kernel_manifest_sha256 = read_text(f.need("kernel_manifest_sha256"));
  o.engine_pack_id = read_text(f.need("engine_pack_id"));
  o.model_pack_id = read_text(f.need("model_pack_id"));
  o.semantic_worker_sha256 = read_text(f.need("semantic_worker_sha256"));
  o.input_sha256 = read_text(f.need("input_sha256"));
  o.timing = LocalizeNativeGenerationTiming::from_json(f.need("timing"));
  o.input_kind = read_text(f.need("input_kind"));
  // A missing value stays an empty optional and is different from zero, which the validator
  // refuses.
  if (const Json* nanos = f.get("isolation_startup_nanos"))
    o.isolation_startup_nanos = read_u64(*nanos);
  return o;
}

Json LocalizeNativeGenerationObservation::to_json() const {
  Json value = JsonObject{{"format", format},
                          {"version", version},
                          {"gpu_uuid_sha256", gpu_uuid_sha256},
                          {"kernel_manifest_sha256", kernel_manifest_sha256},
                          {"engine_pack_id", engine_pack_id},
                          {"model_pack_id", model_pack_id},
                          {"semantic_worker_sha256", semantic_worker_sha256},
                          {"input_sha256", input_sha256},
                          {"timing", timing.to_json()},
                          {"input_kind", input_kind}};
  // Left out when empty, unlike semantic_authority_sha256 in the request. Writing a placeholder
  // instead would change the canonical bytes, and with them the receipt id and signature, of
  // observations that lack the value.
  if (isolation_startup_nanos) value["isolation_startup_nanos"] = *isolation_startup_nanos;
  return value;
}

// Checks an observation on its own. Wrong form or range gives InvalidSchema, and times that do not
// add up give InvalidBinding. The ties to the surrounding receipt, input digest and total
// duration, are made by validate_receipt_shape.
void validate_native_generation_observation(const LocalizeNativeGenerationObservation& o) {
  static constexpr std::string_view STAGE_NAMES[] = {"asr",
                                                     "translate",
                                                     "runtime-startup",
                                                     "natural-synthesis",
                                                     "natural-validation",
                                                     "output-verification"};
  if (o.format != OBSERVATION_FORMAT || o.version != 1) fail(E::InvalidSchema);
  // Two input kinds are accepted. The flag is kept because the v3 kind rules out the asr and
  // translate stages in the loop below.
  const bool v3 = o.input_kind == "quarn_natural_carrier_v3";
  if (!v3 && o.input_kind != "quarn_natural_carrier_v4") fail(E::InvalidSchema);
  // The two pack ids must have digest form as well, although their names do not say so. Iterating
  // over pointers avoids copying the strings.
  for (const std::string* digest :
       {&o.gpu_uuid_sha256, &o.kernel_manifest_sha256, &o.engine_pack_id, &o.model_pack_id,
        &o.semantic_worker_sha256, &o.input_sha256}) {
    if (!hex64(*digest)) fail(E::InvalidSchema);
  }
  const LocalizeNativeGenerationTiming& t = o.timing;
  if (t.format != TIMING_FORMAT || t.schema != 1) fail(E::InvalidSchema);
  if (t.elapsed_nanos < 1 || t.elapsed_nanos > MAX_SAFE) fail(E::InvalidSchema);
  // Rounds up to whole milliseconds without first adding to elapsed_nanos: 1'500'000 ns gives 1 +
  // 1 = 2, 2'000'000 ns gives 2 + 0 = 2, and 1 ns gives 1.
  const std::uint64_t millis = t.elapsed_nanos / 1'000'000 + (t.elapsed_nanos % 1'000'000 != 0);
  // The unattributed part may equal the total here, but stages of at least 1 ns each make the
  // exact sum check at the end refuse that case.
  if (t.elapsed_millis != millis || t.unattributed_nanos > t.elapsed_nanos) fail(E::InvalidSchema);
  // Six is the number of known stage names. As names may not repeat, a longer list could not pass
  // the loop anyway.
  if (t.stages.empty() || t.stages.size() > 6) fail(E::InvalidSchema);
  // The startup time is optional, but when given it must be at least 1. It takes no part in the
  // sum of stage times below.
  if (o.isolation_startup_nanos &&
      (*o.isolation_startup_nanos < 1 || *o.isolation_startup_nanos > MAX_SAFE)) {
    fail(E::InvalidSchema);
  }
  std::uint64_t sum = 0;
  // Points at the previous entry's name inside t.stages, which is const here, so the pointer stays
  // valid from one round to the next.
  const std::string* previous = nullptr;
  for (const LocalizeNativeGenerationStageTiming& stage : t.stages) {
    if (std::find(std::begin(STAGE_NAMES), std::end(STAGE_NAMES), stage.stage) ==
        std::end(STAGE_NAMES)) {
      fail(E::InvalidSchema);
    }
    // Names must rise strictly in byte order, which fixes one order and excludes duplicates. This
    // is not the order of execution: "runtime-startup" has to come after "output-verification",
    // and "translate" comes last.
    if (previous != nullptr && !(*previous < stage.stage)) fail(E::InvalidSchema);
    previous = &stage.stage;
    // Units and elapsed time must be at least 1, while media duration and text size may be zero
    // for a stage that handles no audio or no text.
    if (stage.units < 1 || stage.units > MAX_SAFE || stage.elapsed_nanos < 1 ||
        stage.elapsed_nanos > MAX_SAFE || stage.media_duration_millis > MAX_SAFE ||
        stage.text_utf8_bytes > MAX_SAFE) {
      fail(E::InvalidSchema);
    }
    if (v3 && (stage.stage == "asr" || stage.stage == "translate")) fail(E::InvalidSchema);
    // With at most six stages of at most 2^53 - 1 each, the sum stays far below 2^64. The test
    // keeps the addition correct should those limits be raised.
    if (stage.elapsed_nanos > MAX_U64 - sum) fail(E::InvalidSchema);
    sum += stage.elapsed_nanos;
  }
  // The total must be accounted for to the nanosecond: with 10'000'000 elapsed and stages of
  // 6'000'000 and 3'000'000, unattributed_nanos has to be 1'000'000. The first half of the
  // condition keeps the addition in the second half from wrapping.
  if (sum > MAX_U64 - t.unattributed_nanos || t.elapsed_nanos != t.unattributed_nanos + sum) {
    fail(E::InvalidBinding);
  }
}

// ---- Signed pipeline receipt -------------------------------------------------------------------

LocalizeStageReceipt LocalizeStageReceipt::from_json(const Json& value) {
  // semantic_evidence_sha256 is the one member that may be missing. Its presence is later tied to
  // the driver authority of the whole receipt.
  const Fields f(value,
                 {"ordinal",
                  "stage",
                  "workload_class",
                  "descriptor_set_sha256",
                  "input_sha256",
                  "input_bytes",
                  "output_sha256",
                  "output_bytes",
                  "language",
                  "codec",
                  "duration_millis",
                  "coverage_bps",
                  "quality_evidence_sha256",
                  "non_target_invariance_sha256",
                  "operations",
                  "duration_compute_millis",
                  "energy_millijoules",
                  "peak_memory_bytes",
                  "temporary_storage_bytes",
                  "semantic_evidence_sha256"},
                 true, {"semantic_evidence_sha256"});
  LocalizeStageReceipt s;
  // Bounded before the cast, as in the stage binding, so that a large ordinal cannot wrap to a
  // small one.
  s.ordinal = static_cast<std::uint8_t>(read_bounded(f.need("ordinal"), 255));
  s.stage = read_stage_kind(f.need("stage"));
  s.workload_class = read_workload_class(f.need("workload_class"));
  s.descriptor_set_sha256 = read_text(f.need("descriptor_set_sha256"));
  s.input_sha256 = read_text(f.need("input_sha256"));
  s.input_bytes = read_u64(f.need("input_bytes"));
  s.output_sha256 = read_text(f.need("output_sha256"));
  s.output_bytes = read_u64(f.need("output_bytes"));
  s.language = read_text(f.need("language"));
  s.codec = read_text(f.need("codec"));
  s.duration_millis = read_u64(f.need("duration_millis"));
  // Bounded by the 16-bit type here; the range 1 to 10000 is enforced in validate_stage_entries.
  s.coverage_bps = static_cast<std::uint16_t>(read_bounded(f.need("coverage_bps"), 65535));
  s.quality_evidence_sha256 = read_text(f.need("quality_evidence_sha256"));
  s.non_target_invariance_sha256 = read_text(f.need("non_target_invariance_sha256"));
  s.operations = read_u64(f.need("operations"));
  s.duration_compute_millis = read_u64(f.need("duration_compute_millis"));
  s.energy_millijoules = read_u64(f.need("energy_millijoules"));
  s.peak_memory_bytes = read_u64(f.need("peak_memory_bytes"));
  s.temporary_storage_bytes = read_u64(f.need("temporary_storage_bytes"));
  s.semantic_evidence_sha256 = read_optional_text(f.get("semantic_evidence_sha256"));
  return s;
}

// The empty evidence digest still gets its member, so a stage receipt has the same keys for both
// kinds of driver.
Json LocalizeStageReceipt::to_json() const {
  return JsonObject{{"ordinal", ordinal},
                    {"stage", name_json(wire_name(stage))},
                    {"workload_class", name_json(wire_name(workload_class))},
                    {"descriptor_set_sha256", descriptor_set_sha256},
                    {"input_sha256", input_sha256},
                    {"input_bytes", input_bytes},
                    {"output_sha256", output_sha256},
                    {"output_bytes", output_bytes},
                    {"language", language},
                    {"codec", codec},
                    {"duration_millis", duration_millis},
                    {"coverage_bps", coverage_bps},
                    {"quality_evidence_sha256", quality_evidence_sha256},
                    {"non_target_invariance_sha256", non_target_invariance_sha256},
                    {"operations", operations},
                    {"duration_compute_millis", duration_compute_millis},
                    {"energy_millijoules", energy_millijoules},
                    {"peak_memory_bytes", peak_memory_bytes},
                    {"temporary_storage_bytes", temporary_storage_bytes},
                    {"semantic_evidence_sha256", optional_text_json(semantic_evidence_sha256)}};
}

std::vector<LocalizeStageReceipt> read_stage_receipts(const Json& value) {
  return read_list<LocalizeStageReceipt>(value, LocalizeStageReceipt::from_json);
}

LocalizePipelineReceiptClaims LocalizePipelineReceiptClaims::from_json(const Json& value) {
  // The second list names the five members that may be missing. They are the ones read with get
  // below, and the two lists of reads must be kept in step with it.
  const Fields f(value,
                 {"format",
                  "version",
                  "receipt_id",
                  "operation",
                  "status",
                  "request_id",
                  "nonce",
                  "account_subject",
                  "game_id",
                  "game_build_sha256",
                  "carrier_id",
                  "platform",
                  "purpose",
                  "pipeline",
                  "source_language",
                  "target_language",
                  "input_sha256",
                  "input_bytes",
                  "non_target_invariance_sha256",
                  "descriptor_root_sha256",
                  "driver_id",
                  "driver_sha256",
                  "driver_authority",
                  "semantic_authority_sha256",
                  "sandbox_profile_sha256",
                  "authority_label",
                  "semantic_translation_authority",
                  "universal_translation_implemented",
                  "p0_b2_status",
                  "capable",
                  "blockers",
                  "stages",
                  "output_sha256",
                  "output_bytes",
                  "total_operations",
                  "total_duration_millis",
                  "total_energy_millijoules",
                  "total_intermediate_bytes",
                  "peak_memory_bytes",
                  "peak_temporary_storage_bytes",
                  "native_generation_observation",
                  "validated_audio_unit",
                  "issued_unix",
                  "expires_unix"},
                 true,
                 {"semantic_authority_sha256", "capable", "output_sha256",
                  "native_generation_observation", "validated_audio_unit"});
  LocalizePipelineReceiptClaims c;
  c.format = read_text(f.need("format"));
  c.version = read_u64(f.need("version"));
  // Taken as stated. verify_localize_pipeline_receipt recomputes the id from the other claims and
  // compares.
  c.receipt_id = read_text(f.need("receipt_id"));
  c.operation = read_operation(f.need("operation"));
  c.status = read_receipt_status(f.need("status"));
  c.request_id = read_text(f.need("request_id"));
  c.nonce = read_text(f.need("nonce"));
  c.account_subject = read_text(f.need("account_subject"));
  c.game_id = read_text(f.need("game_id"));
  c.game_build_sha256 = read_text(f.need("game_build_sha256"));
  c.carrier_id = read_text(f.need("carrier_id"));
  c.platform = read_platform(f.need("platform"));
  c.purpose = read_purpose(f.need("purpose"));
  c.pipeline = read_pipeline_kind(f.need("pipeline"));
  c.source_language = read_text(f.need("source_language"));
  c.target_language = read_text(f.need("target_language"));
  c.input_sha256 = read_text(f.need("input_sha256"));
  c.input_bytes = read_u64(f.need("input_bytes"));
  c.non_target_invariance_sha256 = read_text(f.need("non_target_invariance_sha256"));
  c.descriptor_root_sha256 = read_text(f.need("descriptor_root_sha256"));
  c.driver_id = read_text(f.need("driver_id"));
  c.driver_sha256 = read_text(f.need("driver_sha256"));
  c.driver_authority = read_driver_authority(f.need("driver_authority"));
  c.semantic_authority_sha256 = read_optional_text(f.get("semantic_authority_sha256"));
  c.sandbox_profile_sha256 = read_text(f.need("sandbox_profile_sha256"));
  c.authority_label = read_text(f.need("authority_label"));
  c.semantic_translation_authority = read_bool(f.need("semantic_translation_authority"));
  c.universal_translation_implemented = read_bool(f.need("universal_translation_implemented"));
  c.p0_b2_status = read_text(f.need("p0_b2_status"));
  // Keeps three states apart: true, false and not stated.
  c.capable = read_optional_bool(f.get("capable"));
  c.blockers = read_texts(f.need("blockers"));
  c.stages = read_stage_receipts(f.need("stages"));
  c.output_sha256 = read_optional_text(f.get("output_sha256"));
  c.output_bytes = read_u64(f.need("output_bytes"));
  c.total_operations = read_u64(f.need("total_operations"));
  c.total_duration_millis = read_u64(f.need("total_duration_millis"));
  c.total_energy_millijoules = read_u64(f.need("total_energy_millijoules"));
  c.total_intermediate_bytes = read_u64(f.need("total_intermediate_bytes"));
  c.peak_memory_bytes = read_u64(f.need("peak_memory_bytes"));
  c.peak_temporary_storage_bytes = read_u64(f.need("peak_temporary_storage_bytes"));
  // The two nested records are parsed when present and otherwise leave their optional empty. A
  // RecordRefused from this nested reader refuses the whole receipt.
  if (const Json* o = f.get("native_generation_observation")) {
    c.native_generation_observation = LocalizeNativeGenerationObservation::from_json(*o);
  }
  if (const Json* u = f.get("validated_audio_unit")) {
    c.validated_audio_unit = audio_delivery::LocalizeValidatedAudioUnit::from_json(*u);
  }
  c.issued_unix = read_u64(f.need("issued_unix"));
  c.expires_unix = read_u64(f.need("expires_unix"));
  return c;
}

Json LocalizePipelineReceiptClaims::to_json() const {
  // The stage array is built beforehand and then moved into the object, since the initializer list
  // cannot hold a loop.
  JsonArray stage_list;
  for (const LocalizeStageReceipt& stage : stages) stage_list.push_back(stage.to_json());
  Json value =
      JsonObject{{"format", format},
                 {"version", version},
                 {"receipt_id", receipt_id},
                 {"operation", name_json(wire_name(operation))},
                 {"status", name_json(wire_name(status))},
                 {"request_id", request_id},
                 {"nonce", nonce},
                 {"account_subject", account_subject},
                 {"game_id", game_id},
                 {"game_build_sha256", game_build_sha256},
                 {"carrier_id", carrier_id},
                 {"platform", name_json(wire_name(platform))},
                 {"purpose", name_json(wire_name(purpose))},
                 {"pipeline", name_json(wire_name(pipeline))},
                 {"source_language", source_language},
                 {"target_language", target_language},
                 {"input_sha256", input_sha256},
                 {"input_bytes", input_bytes},
                 {"non_target_invariance_sha256", non_target_invariance_sha256},
                 {"descriptor_root_sha256", descriptor_root_sha256},
                 {"driver_id", driver_id},
                 {"driver_sha256", driver_sha256},
                 {"driver_authority", name_json(wire_name(driver_authority))},
                 {"semantic_authority_sha256", optional_text_json(semantic_authority_sha256)},
                 {"sandbox_profile_sha256", sandbox_profile_sha256},
                 {"authority_label", authority_label},
                 {"semantic_translation_authority", semantic_translation_authority},
                 {"universal_translation_implemented", universal_translation_implemented},
                 {"p0_b2_status", p0_b2_status},
                 {"capable", optional_bool_json(capable)},
                 {"blockers", texts_json(blockers)},
                 {"stages", Json(std::move(stage_list))},
                 {"output_sha256", optional_text_json(output_sha256)},
                 {"output_bytes", output_bytes},
                 {"total_operations", total_operations},
                 {"total_duration_millis", total_duration_millis},
                 {"total_energy_millijoules", total_energy_millijoules},
                 {"total_intermediate_bytes", total_intermediate_bytes},
                 {"peak_memory_bytes", peak_memory_bytes},
                 {"peak_temporary_storage_bytes", peak_temporary_storage_bytes}};
  // These two members are omitted when empty, whereas semantic_authority_sha256, capable and
  // output_sha256 are written in both cases. The difference is part of the hashed form: writing an
  // empty observation here would alter the id and signature of receipts that have none.
  if (native_generation_observation) {
    value["native_generation_observation"] = native_generation_observation->to_json();
  }
  if (validated_audio_unit) value["validated_audio_unit"] = validated_audio_unit->to_json();
  value["issued_unix"] = issued_unix;
  value["expires_unix"] = expires_unix;
  return value;
}

SignedLocalizePipelineReceipt SignedLocalizePipelineReceipt::from_json(const Json& value) {
  const Fields f(value, {"algorithm", "format", "version", "key_id", "payload", "signature"},
                 false);
  SignedLocalizePipelineReceipt r;
  r.algorithm = read_text(f.need("algorithm"));
  r.format = read_text(f.need("format"));
  r.version = read_u64(f.need("version"));
  r.key_id = read_text(f.need("key_id"));
  r.payload = LocalizePipelineReceiptClaims::from_json(f.need("payload"));
  r.signature = read_text(f.need("signature"));
  return r;
}

// Signing and verification both take their bytes from this value, so a change to it affects the
// two sides equally but invalidates signatures already issued.
Json SignedLocalizePipelineReceipt::unsigned_json() const {
  return JsonObject{{"algorithm", algorithm},
                    {"format", format},
                    {"version", version},
                    {"key_id", key_id},
                    {"payload", payload.to_json()}};
}

// The signature is added last to the value that was signed, with no other member touched.
Json SignedLocalizePipelineReceipt::to_json() const {
  Json value = unsigned_json();
  value["signature"] = signature;
  return value;
}

// ---- Canonical documents -----------------------------------------------------------------------

std::string canonical_value(const Json& value) {
  // Hashes and signatures in this code get their bytes through this function. A value for which
  // write_canonical returns nothing is reported as InvalidSchema.
  std::optional<std::string> bytes = write_canonical(value);
  if (!bytes) fail(E::InvalidSchema);
  // Moves the string out of the optional; returning *bytes would copy it.
  return std::move(*bytes);
}

Json parse_canonical_value(std::string_view text, std::size_t max_bytes) {
  Json value;
  // Reader outcomes are folded into three error codes: exceeding the byte limit or another limit
  // is TooLarge, both kinds of malformed text are InvalidJson, and well-formed text in a different
  // spelling is Noncanonical. The tree is returned for Ok alone.
  switch (read_exact(text, max_bytes, value)) {
    case ExactStep::Ok:
      return value;
    case ExactStep::TooLarge:
    case ExactStep::Limits:
      fail(E::TooLarge);
    case ExactStep::Syntax:
    case ExactStep::InvalidJson:
      fail(E::InvalidJson);
    case ExactStep::Noncanonical:
      fail(E::Noncanonical);
  }
  // Reached when the step matches none of the cases, so that the function cannot run off its end.
  fail(E::InvalidJson);
}

namespace {

// Bridges the two error styles: a RecordRefused thrown by T::from_json leaves as InvalidSchema.
// Other exceptions pass through unchanged. T needs a static from_json that returns a T.
template <class T>
T typed(const Json& value) {
  try {
    return T::from_json(value);
  } catch (const RecordRefused&) {
    fail(E::InvalidSchema);
  }
}

}  // namespace

// Gives a well-formed request whose signature, key and claims are still unchecked; parse_request
// adds those steps. The byte limit applies to the text as received.
SignedLocalizePipelineRequest parse_canonical_request(std::string_view text) {
  return typed<SignedLocalizePipelineRequest>(parse_canonical_value(text, REQUEST_MAX_BYTES));
}

// The receipt counterpart, with its own size limit and likewise without any signature check.
SignedLocalizePipelineReceipt parse_canonical_receipt(std::string_view text) {
  return typed<SignedLocalizePipelineReceipt>(parse_canonical_value(text, RECEIPT_MAX_BYTES));
}

// ---- Trust, identifiers, signatures and checks -------------------------------------------------

void validate_driver_identity_shape(const LocalizeDriverIdentity& identity) {
  // A semantic authority digest must be present exactly when the driver is a real model. Comparing
  // has_value() with this flag catches both errors, a missing digest for a real model and a
  // surplus one for a deterministic driver.
  const bool real = identity.driver_authority == LocalizeDriverAuthority::RealModelInstalled;
  if (!pipeline_label(identity.driver_id) || !hex64(identity.driver_sha256) ||
      !hex64(identity.sandbox_profile_sha256) ||
      identity.semantic_authority_sha256.has_value() != real ||
      (identity.semantic_authority_sha256 && !hex64(*identity.semantic_authority_sha256))) {
    fail(E::UnapprovedDriver);
  }
}

// The id is a tagged hash of the claims without the id itself, which could not contain its own
// hash. Everything else counts, including nonce, stages, budget and times, so changing one of them
// calls for a new id.
std::string derive_localize_pipeline_request_id(const LocalizePipelineRequestClaims& claims) {
  Json value = claims.to_json();
  // Acts on the local JSON value; the claims passed in keep their request_id.
  value.as_object().erase("request_id");
  return tagged_sha256("VELLOX-LOCALIZE-PIPELINE-REQUEST-ID-V1", canonical_value(value));
}

void verify_signature(base::ByteView public_key, std::string_view tag, std::string_view message,
                      std::string_view signature) {
  const std::optional<base::Bytes> raw = exact_base64url_decode(signature);
  // An ed25519 signature is 64 bytes long. Bad encoding, wrong length and a failed verification
  // share one error code.
  if (!raw || raw->size() != 64) fail(E::InvalidSignature);
  // The tag is part of what is signed. Requests and receipts use different tags, so a signature
  // made for one kind of document does not verify for the other.
  const std::string signed_bytes = tagged_message(tag, message);
  if (!base::crypto::ed25519_verify_strict(public_key, base::as_bytes(signed_bytes), *raw)) {
    fail(E::InvalidSignature);
  }
}

namespace {

// Both ends are inclusive and zero is refused, so a budget of zero cannot be used to mean
// unlimited.
bool in_range(std::uint64_t value, std::uint64_t maximum) { return value >= 1 && value <= maximum; }

// In binary units MAX_IO is 8 GiB, MAX_MEMORY 128 GiB and MAX_STORAGE 256 GiB. These are fixed
// ceilings for stage and pipeline budgets alike, whatever a request asks for.
constexpr std::uint64_t MAX_IO = std::uint64_t{1} << 33;
constexpr std::uint64_t MAX_MEMORY = std::uint64_t{1} << 37;
constexpr std::uint64_t MAX_STORAGE = std::uint64_t{1} << 38;
constexpr std::uint64_t MAX_OPERATIONS = 100'000'000'000;
// 24 hours in milliseconds: 24 * 3600 * 1000.
constexpr std::uint64_t MAX_DURATION = 86'400'000;
// 3'600'000'000 millijoules are 3'600'000 joules, or one kilowatt-hour.
constexpr std::uint64_t MAX_ENERGY = 3'600'000'000;

}  // namespace

// Checks the pipeline budget against the fixed ceilings first, then each stage against those
// ceilings and against the pipeline budget. Values out of range give InvalidSchema; a stage that
// exceeds its pipeline gives InvalidBinding. The order of the stage kinds is left to
// validate_stage_dag.
void validate_stage_budgets(const std::vector<LocalizeStageBinding>& stages,
                            const LocalizePipelineBudget& p) {
  // A coarse bound. The sequences admitted by validate_stage_dag have three, five or six stages.
  if (stages.empty() || stages.size() > 7) fail(E::InvalidSchema);
  if (!in_range(p.max_output_bytes, MAX_IO) || !in_range(p.max_memory_bytes, MAX_MEMORY) ||
      !in_range(p.max_storage_bytes, MAX_STORAGE) || !in_range(p.max_operations, MAX_OPERATIONS) ||
      !in_range(p.max_duration_millis, MAX_DURATION) ||
      !in_range(p.max_energy_millijoules, MAX_ENERGY)) {
    fail(E::InvalidSchema);
  }
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const LocalizeStageBinding& b = stages[i];
    const LocalizeStageBudget& s = b.budget;
    // The ordinal must equal the index, so stages count 0, 1, 2 with no gap, repeat or reordering.
    // The class must be the one that belongs to the stage.
    if (b.ordinal != i || b.workload_class != workload_class_of(b.stage) || !hex64(b.abi_sha256) ||
        !hex64(b.runtime_descriptor_sha256) || !hex64(b.kernel_descriptor_sha256) ||
        !hex64(b.model_descriptor_sha256) || !hex64(b.recipe_descriptor_sha256)) {
      fail(E::InvalidSchema);
    }
    if (!in_range(s.max_input_bytes, MAX_IO) || !in_range(s.max_output_bytes, MAX_IO) ||
        !in_range(s.max_memory_bytes, MAX_MEMORY) || !in_range(s.max_storage_bytes, MAX_STORAGE) ||
        !in_range(s.max_operations, MAX_OPERATIONS) ||
        !in_range(s.max_duration_millis, MAX_DURATION) ||
        !in_range(s.max_energy_millijoules, MAX_ENERGY)) {
      fail(E::InvalidSchema);
    }
    // Compares stage by stage and not the sum: under a pipeline limit of 100 operations, two
    // stages of 60 each both pass. max_input_bytes has no counterpart in the pipeline budget and
    // is absent here.
    if (s.max_output_bytes > p.max_output_bytes || s.max_memory_bytes > p.max_memory_bytes ||
        s.max_storage_bytes > p.max_storage_bytes || s.max_operations > p.max_operations ||
        s.max_duration_millis > p.max_duration_millis ||
        s.max_energy_millijoules > p.max_energy_millijoules) {
      fail(E::InvalidBinding);
    }
  }
}

// Compares the complete stage sequence with fixed lists, so a missing, repeated or misplaced stage
// fails as InvalidDag. Afterwards the descriptor digests must be distinct, otherwise Collision. A
// wrong sequence is reported first when both are wrong.
void validate_stage_dag(LocalizePipelineKind kind,
                        const std::vector<LocalizeStageBinding>& stages) {
  using S = LocalizeStageKind;
  std::vector<S> sequence;
  for (const LocalizeStageBinding& b : stages) sequence.push_back(b.stage);
  // A dub may run with or without the leading separation stage; the remaining five stages are the
  // same in both lists.
  const std::vector<S> dub_full = {S::Separation, S::Asr,         S::Translate,
                                   S::Tts,        S::DurationFit, S::Mix};
  const std::vector<S> dub_short = {S::Asr, S::Translate, S::Tts, S::DurationFit, S::Mix};
  const std::vector<S> text = {S::Extract, S::Translate, S::Reinject};
  // Kinds other than AudioDub are judged against the text sequence, so a new pipeline kind needs a
  // branch of its own.
  const bool admitted = kind == LocalizePipelineKind::AudioDub
                            ? (sequence == dub_full || sequence == dub_short)
                            : sequence == text;
  if (!admitted) fail(E::InvalidDag);
  // Holds views into the strings of stages, which outlive the set, so no digest is copied.
  std::set<std::string_view> seen;
  for (const LocalizeStageBinding& b : stages) {
    // The four digests must be unique within a stage and across stages, so a full dub of six
    // stages needs 24 different ones. abi_sha256 is left out, which lets stages share an ABI.
    for (const std::string* digest : {&b.runtime_descriptor_sha256, &b.kernel_descriptor_sha256,
                                      &b.model_descriptor_sha256, &b.recipe_descriptor_sha256}) {
      if (!seen.insert(*digest).second) fail(E::Collision);
    }
  }
}

// Covers stage order and descriptor uniqueness for a request. validate_request_claims does not
// include this check, so it has to be called separately.
void validate_dag(const LocalizePipelineRequestClaims& claims) {
  validate_stage_dag(claims.pipeline, claims.stages);
}

// Applies the rules for request contents in the order form, time, budgets. The error code is that
// of the first rule broken: InvalidSchema for form, Expired for time, and whatever
// validate_stage_budgets reports after that. Times are Unix seconds.
void validate_request_claims(const LocalizePipelineRequestClaims& c,
                             std::uint64_t minimum_revocation_epoch, std::uint64_t now) {
  const auto schema = [](bool ok) {
    if (!ok) fail(E::InvalidSchema);
  };
  // The form is tested first, so a malformed id is refused without serializing and hashing the
  // claims.
  schema(hex64(c.request_id) && c.request_id == derive_localize_pipeline_request_id(c));
  schema(hex64(c.nonce) && hex64(c.account_subject));
  schema(pipeline_label(c.game_id) && hex64(c.game_build_sha256) && hex64(c.carrier_id));
  schema(pipeline_label(c.driver_id) && hex64(c.driver_sha256) && hex64(c.sandbox_profile_sha256));
  // Ties the digest to the driver in both directions: present requires a real model, absent
  // requires the deterministic driver.
  schema(c.semantic_authority_sha256
             ? hex64(*c.semantic_authority_sha256) &&
                   c.driver_authority == LocalizeDriverAuthority::RealModelInstalled
             : c.driver_authority == LocalizeDriverAuthority::ConformanceOnlyDeterministic);
  schema(language_tag(c.source_language) && language_tag(c.target_language) &&
         c.source_language != c.target_language && hex64(c.input_sha256));
  schema(in_range(c.input_bytes, MAX_IO) && hex64(c.non_target_invariance_sha256));
  // Coverage is in basis points, where 10000 is 100 percent. Raising the minimum revocation epoch
  // refuses all requests that carry a lower epoch, without touching any key.
  schema(!c.stages.empty() && c.stages.size() <= 7 && c.minimum_coverage_bps >= 1 &&
         c.minimum_coverage_bps <= 10000 && c.revocation_epoch >= minimum_revocation_epoch);
  // The first comparison protects the subtraction from underflow, as && stops when it fails. A
  // lifetime of exactly 86400 seconds, one day, is still accepted.
  schema(c.issued_unix < c.expires_unix && c.expires_unix - c.issued_unix <= 86400);
  // issued - 120 <= now, written without underflow (and the sum saturating).
  const std::uint64_t latest_issue = now > MAX_U64 - 120 ? MAX_U64 : now + 120;
  // An issuer's clock may run up to 120 seconds ahead, but expiry has no tolerance. With now =
  // 1000, issued_unix 1120 passes and 1121 fails, and expires_unix 1000 has already expired. A
  // request from the future is reported as Expired too.
  if (latest_issue < c.issued_unix || now >= c.expires_unix) fail(E::Expired);
  validate_stage_budgets(c.stages, c.budget);
  // The first stage is the one that receives the request's input. front() relies on the check
  // above that stages is not empty.
  if (c.stages.front().budget.max_input_bytes < c.input_bytes) fail(E::InvalidBinding);
}

// Reduces the five digests of a binding to one. Ordinal, stage and budget are not included, so
// bindings with equal descriptors give equal results. The short key names are part of the hashed
// bytes and must not be aligned with the longer names in to_json.
std::string descriptor_set_sha256(const LocalizeStageBinding& b) {
  const Json set = JsonObject{{"abi", b.abi_sha256},
                              {"kernel", b.kernel_descriptor_sha256},
                              {"model", b.model_descriptor_sha256},
                              {"recipe", b.recipe_descriptor_sha256},
                              {"runtime", b.runtime_descriptor_sha256}};
  return tagged_sha256("VELLOX-LOCALIZE-DESCRIPTOR-SET-V1", canonical_value(set));
}

// Goes from bytes to a checked request in a fixed order: canonical parse, envelope, revocation,
// key lookup, signature, claims. Errors about the claims' contents therefore arise after the
// signature has been verified. Stage order is a separate call to validate_dag.
SignedLocalizePipelineRequest parse_request(std::string_view bytes,
                                            const LocalizePipelineTrust& trust,
                                            std::uint64_t now_unix) {
  SignedLocalizePipelineRequest request = parse_canonical_request(bytes);
  // Format and version appear in the envelope and again in the payload, and both copies must
  // match.
  if (request.algorithm != "ed25519" || request.format != REQUEST_FORMAT || request.version != 1 ||
      request.payload.format != REQUEST_FORMAT || request.payload.version != 1 ||
      !pipeline_label(request.key_id)) {
    fail(E::InvalidSchema);
  }
  // Tested before the keyring lookup, so a revoked key gives Revoked whether or not the keyring
  // still holds it.
  if (trust.revoked_key_ids.contains(request.key_id)) fail(E::Revoked);
  const auto key = trust.request_keyring.find(request.key_id);
  if (key == trust.request_keyring.end()) fail(E::UnknownKey);
  // The signature is checked over bytes rebuilt from the typed record. A field that from_json
  // reads but to_json drops or alters would make the signatures of such requests fail.
  verify_signature(key->second, "VELLOX-LOCALIZE-PIPELINE-REQUEST-V1",
                   canonical_value(request.unsigned_json()), request.signature);
  validate_request_claims(request.payload, trust.minimum_revocation_epoch, now_unix);
  return request;
}

// Same scheme as the request id under another tag. Totals, stages, times and the optional records
// all count, so the id has to be derived after the claims are complete.
std::string derive_receipt_id(const LocalizePipelineReceiptClaims& claims) {
  Json value = claims.to_json();
  value.as_object().erase("receipt_id");
  return tagged_sha256("VELLOX-LOCALIZE-PIPELINE-RECEIPT-ID-V1", canonical_value(value));
}

namespace {

// The test subtracts instead of adding, so it cannot wrap itself. On failure the sum is left as it
// was.
void checked_add(std::uint64_t& sum, std::uint64_t value) {
  if (value > MAX_U64 - sum) fail(E::InvalidBinding);
  sum += value;
}

// Walks the stages as a chain and recomputes the totals. stages must not be empty, because the
// last check uses back(); validate_receipt_shape returns before the call when there are none.
void validate_stage_entries(const LocalizePipelineReceiptClaims& c) {
  const bool real = c.driver_authority == LocalizeDriverAuthority::RealModelInstalled;
  std::uint64_t operations = 0, duration = 0, energy = 0, intermediate = 0;
  std::uint64_t peak_memory = 0, peak_storage = 0;
  for (std::size_t k = 0; k < c.stages.size(); ++k) {
    const LocalizeStageReceipt& s = c.stages[k];
    // Links the stages by digest: stage 0 must have consumed the receipt's input, and stage k the
    // output of stage k - 1.
    const std::string& expected_input = k == 0 ? c.input_sha256 : c.stages[k - 1].output_sha256;
    const std::string& expected_language =
        works_in_source_language(s.stage) ? c.source_language : c.target_language;
    // Operations, peak memory and both byte counts must be nonzero, while compute time, energy and
    // temporary storage may be zero. Semantic evidence must be present for a real model and absent
    // for the deterministic driver.
    const bool ok = s.ordinal == k && s.input_sha256 == expected_input && s.input_bytes != 0 &&
                    s.output_bytes != 0 && s.operations != 0 && s.peak_memory_bytes != 0 &&
                    s.workload_class == workload_class_of(s.stage) &&
                    s.codec == media_type_of(s.stage) && s.language == expected_language &&
                    language_tag(s.language) && hex64(s.descriptor_set_sha256) &&
                    hex64(s.output_sha256) && hex64(s.quality_evidence_sha256) &&
                    s.coverage_bps >= 1 && s.coverage_bps <= 10000 &&
                    s.non_target_invariance_sha256 == c.non_target_invariance_sha256 &&
                    s.semantic_evidence_sha256.has_value() == real;
    if (!ok) fail(E::InvalidBinding);
    checked_add(operations, s.operations);
    checked_add(duration, s.duration_compute_millis);
    checked_add(energy, s.energy_millijoules);
    // Counts the output of every stage, the last one too: outputs of 10, 20 and 30 bytes give 60
    // intermediate bytes, while the receipt's output_bytes is 30.
    checked_add(intermediate, s.output_bytes);
    // Peaks are maxima and not sums, as fits stages that run one after another: 4 GiB followed by
    // 6 GiB is a peak of 6 GiB.
    peak_memory = std::max(peak_memory, s.peak_memory_bytes);
    peak_storage = std::max(peak_storage, s.temporary_storage_bytes);
  }
  // The stated totals must equal the recomputed ones exactly. output_sha256 is optional, and an
  // empty optional is unequal to any string, so a missing output digest fails here as well.
  if (c.total_operations != operations || c.total_duration_millis != duration ||
      c.total_energy_millijoules != energy || c.total_intermediate_bytes != intermediate ||
      c.peak_memory_bytes != peak_memory || c.peak_temporary_storage_bytes != peak_storage ||
      c.output_sha256 != c.stages.back().output_sha256 ||
      c.output_bytes != c.stages.back().output_bytes) {
    fail(E::InvalidBinding);
  }
}

}  // namespace

// Checks that a receipt is consistent with itself, both before signing and during verification.
// The five steps run in order, and later ones build on earlier ones. The expected request id, the
// expiry and the signature are the verifier's part.
void validate_receipt_shape(const LocalizePipelineReceiptClaims& c) {
  using Op = LocalizePipelineOperation;
  using St = LocalizePipelineReceiptStatus;
  // (1) Form.
  bool form = true;
  for (const std::string* digest :
       {&c.receipt_id, &c.request_id, &c.nonce, &c.account_subject, &c.game_build_sha256,
        &c.carrier_id, &c.input_sha256, &c.non_target_invariance_sha256, &c.descriptor_root_sha256,
        &c.driver_sha256, &c.sandbox_profile_sha256}) {
    // Once form is false it stays false, and hex64 is no longer called for the remaining digests.
    form = form && hex64(*digest);
  }
  form = form && (!c.semantic_authority_sha256 || hex64(*c.semantic_authority_sha256));
  // A receipt that claims universal translation is refused outright, whatever its driver.
  form = form && pipeline_label(c.game_id) && pipeline_label(c.driver_id) &&
         language_tag(c.source_language) && language_tag(c.target_language) &&
         c.source_language != c.target_language && c.input_bytes != 0 &&
         !c.universal_translation_implemented;
  // The operation fixes the permitted statuses and whether stages may exist: probe and capacity
  // carry none, generate needs at least one.
  switch (c.operation) {
    case Op::Probe:
      form = form && c.status == St::Verified && c.stages.empty();
      break;
    case Op::Capacity:
      form = form && (c.status == St::Capable || c.status == St::Incapable) && c.stages.empty();
      break;
    case Op::Generate:
      form = form && (c.status == St::ProtocolGenerated || c.status == St::SemanticGenerated) &&
             !c.stages.empty();
      break;
  }
  if (!form) fail(E::InvalidSchema);
  // (2) Authority.
  const bool real = c.driver_authority == LocalizeDriverAuthority::RealModelInstalled;
  // The deterministic driver must disclaim translation authority through a fixed label and status
  // string, and it may carry no semantic digest, neither on the receipt nor on a stage.
  if (!real) {
    const bool evidence = std::any_of(c.stages.begin(), c.stages.end(), [](const auto& s) {
      return s.semantic_evidence_sha256.has_value();
    });
    if (c.semantic_translation_authority ||
        c.authority_label != "NO_SEMANTIC_TRANSLATION_AUTHORITY" || c.semantic_authority_sha256 ||
        c.p0_b2_status != "EXECUTOR_PROTOCOL_READY_REAL_MODEL_PIPELINE_MISSING" || evidence) {
      fail(E::InvalidBinding);
    }
  } else {
    // For a real model the authority digest is mandatory in every operation, probe and capacity
    // included.
    if (!c.semantic_authority_sha256 || c.p0_b2_status != "REAL_MODEL_PIPELINE_AUTHORITY_PRESENT") {
      fail(E::InvalidBinding);
    }
    if (c.operation == Op::Generate) {
      // all_of is true for an empty range, but step 1 has already demanded stages for generate.
      const bool evidence = std::all_of(c.stages.begin(), c.stages.end(), [](const auto& s) {
        return s.semantic_evidence_sha256.has_value();
      });
      if (c.status != St::SemanticGenerated || !c.semantic_translation_authority || !evidence) {
        fail(E::InvalidBinding);
      }
    } else if (c.semantic_translation_authority) {
      // Probe and capacity produce no translation, so even a real model may not claim the
      // authority there.
      fail(E::InvalidBinding);
    }
  }
  // The observation and the audio unit below are accepted for this combination alone: a real model
  // that generated a semantic audio dub.
  const bool semantic_dub = c.operation == Op::Generate && c.status == St::SemanticGenerated &&
                            real && c.pipeline == LocalizePipelineKind::AudioDub;
  // (3) Observation.
  if (c.native_generation_observation) {
    // The observation is checked on its own first and then tied to this receipt. Its
    // elapsed_millis must equal total_duration_millis, which step 5 in turn compares with the sum
    // of the stages' compute times.
    validate_native_generation_observation(*c.native_generation_observation);
    if (!semantic_dub || c.native_generation_observation->input_sha256 != c.input_sha256 ||
        c.native_generation_observation->timing.elapsed_millis != c.total_duration_millis) {
      fail(E::InvalidBinding);
    }
  }
  // (4) Audio unit.
  if (c.validated_audio_unit) {
    audio_delivery::validate_audio_unit(*c.validated_audio_unit);
    // An audio unit also needs the product purpose and an observation. Its two carrier digests
    // must be the receipt's input and output. The presence of output_sha256 is tested before it is
    // dereferenced.
    if (!semantic_dub || c.purpose != LocalizeRequestPurpose::ProductSemanticGeneration ||
        !c.native_generation_observation ||
        c.validated_audio_unit->input_carrier_sha256 != c.input_sha256 || !c.output_sha256 ||
        *c.output_sha256 != c.validated_audio_unit->output_carrier_sha256) {
      fail(E::InvalidBinding);
    }
  }
  // (5) Stages.
  if (c.stages.empty()) {
    // With no stages nothing was produced, so every total must be zero and no output digest may be
    // given.
    if (c.output_sha256 || c.output_bytes != 0 || c.total_operations != 0 ||
        c.total_duration_millis != 0 || c.total_energy_millijoules != 0 ||
        c.total_intermediate_bytes != 0 || c.peak_memory_bytes != 0 ||
        c.peak_temporary_storage_bytes != 0) {
      fail(E::InvalidBinding);
    }
    // Leaving here keeps validate_stage_entries from calling back() on an empty vector.
    return;
  }
  validate_stage_entries(c);
}

// Turns claims into the bytes of a signed receipt. A receipt_id set by the caller is overwritten.
// The format and version inside the claims are not filled in, so the caller must set them to
// RECEIPT_FORMAT and 1, or verification will refuse the result.
std::string sign_localize_pipeline_receipt(std::string_view key_id, base::ByteView signing_seed,
                                           LocalizePipelineReceiptClaims claims) {
  // Derived first, because the shape check requires receipt_id to be a well-formed digest. Claims
  // that fail the check throw before anything is signed.
  claims.receipt_id = derive_receipt_id(claims);
  validate_receipt_shape(claims);
  SignedLocalizePipelineReceipt receipt;
  receipt.algorithm = "ed25519";
  receipt.format = std::string(RECEIPT_FORMAT);
  receipt.version = 1;
  receipt.key_id = std::string(key_id);
  receipt.payload = std::move(claims);
  // Taken once the other envelope members are set, as they are all part of the signed bytes.
  const std::string unsigned_bytes = canonical_value(receipt.unsigned_json());
  receipt.signature = sign_base64url(
      signing_seed, tagged_message("VELLOX-LOCALIZE-PIPELINE-RECEIPT-V1", unsigned_bytes));
  return canonical_document(receipt);
}

// Accepts a receipt that answers the given request, is within its time window, is consistent with
// itself and is signed by a key in the keyring. A mismatch in id, format or time gives
// InvalidBinding, so an expired receipt is not reported as Expired, unlike an expired request.
SignedLocalizePipelineReceipt verify_localize_pipeline_receipt(std::string_view bytes,
                                                               const Keyring& keyring,
                                                               std::string_view request_id,
                                                               std::uint64_t now_unix) {
  SignedLocalizePipelineReceipt receipt = parse_canonical_receipt(bytes);
  const LocalizePipelineReceiptClaims& c = receipt.payload;
  // The same 120-second clock tolerance as for requests. Close to the maximum it saturates, where
  // a plain sum would wrap to a small number and refuse valid issue times.
  const std::uint64_t latest_issue = now_unix > MAX_U64 - 120 ? MAX_U64 : now_unix + 120;
  // request_id comes from the caller, which keeps a genuine receipt for another request from being
  // accepted. The receipt id is recomputed from the claims, not taken on its word.
  if (receipt.algorithm != "ed25519" || receipt.format != RECEIPT_FORMAT || receipt.version != 1 ||
      c.format != RECEIPT_FORMAT || c.version != 1 || c.request_id != request_id ||
      c.issued_unix > latest_issue || !(now_unix < c.expires_unix) ||
      c.receipt_id != derive_receipt_id(c)) {
    fail(E::InvalidBinding);
  }
  validate_receipt_shape(c);
  const auto key = keyring.find(receipt.key_id);
  // A stored key that does not decode to a curve point is reported as UnknownKey, which separates
  // a bad keyring entry from a bad signature.
  if (key == keyring.end() || !base::crypto::ed25519_point_decodes(key->second)) {
    fail(E::UnknownKey);
  }
  // As with requests, the signed bytes are rebuilt from the typed record.
  verify_signature(key->second, "VELLOX-LOCALIZE-PIPELINE-RECEIPT-V1",
                   canonical_value(receipt.unsigned_json()), receipt.signature);
  return receipt;
}

// Decides from the text alone whether a path is relative and stays below its base; nothing is
// looked up on disk. "a/b.wav" is accepted, while "/a", "a//b", "a/" and "../a" are refused.
bool safe_relative_path(std::string_view path) noexcept {
  // Emptiness is tested first because front() needs a character. Lengths are counted in bytes, so
  // non-ASCII names reach the limit with fewer characters.
  if (path.empty() || path.size() > 512 || path.front() == '/') return false;
  for (std::size_t i = 0; i < path.size();) {
    // Plain char may be signed, and then bytes from 0x80 up would be negative and fall under the
    // test for values below 32.
    const auto b = static_cast<unsigned char>(path[i]);
    // A backslash separates directories on Windows, so "a\..\b" would otherwise be a single
    // harmless-looking component here. Control characters and DEL are refused as well.
    if (b == '\\' || b < 32 || b == 127) return false;
    // U+0080 to U+009F are the two bytes C2 80 to C2 9F in UTF-8.
    if (b == 0xc2 && i + 1 < path.size()) {
      // C2 A0, the no-break space, lies just above the range and passes.
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
    // One byte at a time is enough: in valid UTF-8 the value C2 occurs as a lead byte and not as a
    // continuation byte, so the test above cannot match in the middle of a character.
    ++i;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view component = path.substr(start, end - start);
    // An empty component stands for a doubled or trailing slash. For "a/" the second round starts
    // at 2, the end of the text, and substr yields an empty view. Names that merely contain dots,
    // such as "..a", pass.
    if (component.empty() || component.size() > 128 || component == "." || component == "..") {
      return false;
    }
    // No further slash means this was the last component, and all earlier ones have passed.
    if (slash == std::string_view::npos) return true;
    // start is at most path.size(), a position substr accepts without throwing, which matters in a
    // noexcept function.
    start = slash + 1;
  }
}

}  // namespace vellox_localize_contracts::pipeline
