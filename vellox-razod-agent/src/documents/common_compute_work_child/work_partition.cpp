/*
 * Reads one batch's slice of a larger record set and checks that an execution spec is the one the
 * slice was made for. The schema version picks the form: 3 goes to the runtime's proposal parser,
 * everything else to the legacy parser here, which accepts 1 and 2. Binding, serialising and the
 * id accessors then branch on the form that is held. Runtime failures while parsing or binding are
 * turned into this package's kinds: InvalidPartition for the slice, Invalid for the spec. The
 * members of the shared failure type are defined here as well.
 */
#include "vellox-razod-agent/src/documents/common_compute_work_child/work_partition.hpp"

#include <span>

#include "base/bytes.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::common_compute_work_child {

namespace {

namespace ccr = common_compute_runtime;
namespace detail = ccr::detail;
using ccr::MAX_CANONICAL_INTEGER;
using E = CommonComputeWorkChildError;

// Besides capping one batch, this fixes how few batches can cover a record count and how far into
// the records a given batch may start.
constexpr std::uint64_t MAX_RECORDS_PER_BATCH = 10;
// Thirty days in milliseconds: 30 * 86400 * 1000.
constexpr std::uint64_t MAX_MEDIA_DURATION_MS = 2592000000;
// 128 MiB, for all of the child's inputs together.
constexpr std::uint64_t MAX_ENCRYPTED_INPUT_BYTES = 134217728;
// One day in seconds. The execution expiry must equal creation plus this, not merely stay within
// it.
constexpr std::uint64_t EXECUTION_WINDOW = 86400;
constexpr std::size_t MAX_CHILD_INPUTS = 32;

// The legacy form's members: the partition's first ones, without the kind and the input batch.
constexpr std::span<const std::string_view> LEGACY_KEYS =
    std::span(ccr::original_partition::PARTITION_KEYS)
        .first(ccr::original_partition::LEGACY_KEY_COUNT);

// a * b >= c, a product beyond 64 bits counting as large enough.
bool product_at_least(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t product = 0;
  // An overflowing product is larger than any 64-bit c, so the answer is true; comparing the
  // wrapped value could wrongly say no.
  if (__builtin_mul_overflow(a, b, &product)) return true;
  return product >= c;
}

// Applies the size limit and the canonical form, and needs no return after the catch because fail
// never returns.
base::Json parse_value(std::string_view bytes) {
  try {
    return ccr::parse_canonical_value(bytes, MAX_WORK_PARTITION_BYTES);
  } catch (const ccr::CommonComputeRuntimeFailure&) {
    fail(E::InvalidPartition);
  }
}

// Checks the values and their relations once the members have been read. The JSON value is needed
// as well because schema 1 demands that the two local members be absent, not just empty, and the
// parsed struct can't show that difference.
void check_legacy(const LegacyCommonComputeWorkPartition& p, const base::Json& value) {
  // Always throws, and the code below relies on it: the optional read after the schema 2 check and
  // the subtractions further down are sound only because a failed check doesn't come back.
  const auto invalid = [] { fail(E::InvalidPartition); };
  // Records before the first batch. Schema 1 has none, so its batch 0 starts at record 0.
  std::uint64_t local = 0;
  if (p.schema_version == 2) {
    if (!p.local_record_count || !p.local_prefix_sha256 ||
        !ccr::is_digest_text(*p.local_prefix_sha256)) {
      invalid();
    }
    local = *p.local_record_count;
  } else if (p.schema_version == 1) {
    if (p.local_record_count || p.local_prefix_sha256 ||
        value.as_object().contains("local_record_count") ||
        value.as_object().contains("local_prefix_sha256")) {
      invalid();
    }
  } else {
    invalid();
  }
  if (p.format != WORK_PARTITION_FORMAT || p.financial_scope != "parent-only" ||
      p.fulfillment_class != "executed_compute") {
    invalid();
  }
  for (const std::string* id : {&p.parent_job_id, &p.job_id, &p.reservation_id, &p.quote_id}) {
    if (!ccr::valid_uuid(*id)) invalid();
  }
  // A child may not be its own parent.
  if (p.parent_job_id == p.job_id) invalid();
  // authority_quote_id is a digest in spite of its name, so it belongs here and not with the UUIDs
  // above.
  for (const std::string* digest :
       {&p.authority_quote_id, &p.work_plan_sha256, &p.summary_sha256, &p.coverage_sha256,
        &p.source_coverage_sha256, &p.analysis_document_sha256, &p.inputs_sha256,
        &p.workload_binding_sha256, &p.execution_spec_sha256}) {
    if (!ccr::is_digest_text(*digest)) invalid();
  }
  // t is the total records, b the total batches, o this batch's ordinal, f its first record and n
  // its record count.
  const std::uint64_t t = p.total_record_count, b = p.total_batch_count, o = p.batch_ordinal,
                      f = p.first_record, n = p.record_count;
  // The order matters: local < t is tested before t - local is used, and f >= local + o before f -
  // local, so neither subtraction wraps. Since o < b <= t - local, the sum local + o stays below
  // t. Every earlier batch holds 1 to 10 records, which bounds f. With t = 25, b = 3 and local =
  // 5, the 20 shared records fit 3 batches, and batch 1 may start anywhere from 6 to 15; starting
  // at 12 with 3 records ends at 15, within 25.
  if (o > MAX_CANONICAL_INTEGER - 1 || f > MAX_CANONICAL_INTEGER - 1 || n < 1 ||
      n > MAX_RECORDS_PER_BATCH || t < 1 || t > MAX_CANONICAL_INTEGER || local >= t || b < 1 ||
      b > t - local || p.total_leaf_count < t || p.total_leaf_count > MAX_CANONICAL_INTEGER ||
      p.media_duration_ms < 1 || p.media_duration_ms > MAX_MEDIA_DURATION_MS || o >= b ||
      p.encrypted_input_bytes < 1 || p.encrypted_input_bytes > MAX_ENCRYPTED_INPUT_BYTES ||
      !product_at_least(MAX_RECORDS_PER_BATCH, b, t - local) || f < local + o ||
      !product_at_least(MAX_RECORDS_PER_BATCH, o, f - local) || f + n > t ||
      (o == 0 && f != local)) {
    invalid();
  }
  // The original expiry falls after creation and no later than the execution expiry, which is
  // itself exactly one day after creation.
  if (p.created_unix < 1 || p.created_unix > MAX_CANONICAL_INTEGER ||
      p.original_expires_unix <= p.created_unix ||
      p.execution_expires_unix > MAX_CANONICAL_INTEGER ||
      p.execution_expires_unix < p.original_expires_unix ||
      p.execution_expires_unix != p.created_unix + EXECUTION_WINDOW) {
    invalid();
  }
  // Neither this nor the next line can wrap, as f + n <= t and o < b were established above.
  const std::uint64_t after_records = t - f - n;
  const std::uint64_t after_batches = b - o - 1;
  // Every later batch needs 1 to 10 records too. In the example, 25 - 12 - 3 = 10 records remain
  // for 3 - 1 - 1 = 1 batch, which just fits. For the last batch no batches remain, so no records
  // may remain either and it has to end at t.
  if (after_records < after_batches ||
      !product_at_least(MAX_RECORDS_PER_BATCH, after_batches, after_records)) {
    invalid();
  }
}

}  // namespace

// Returns string literals, so nothing is allocated. A value outside the enum also reads as
// "Invalid".
const char* CommonComputeWorkChildFailure::what() const noexcept {
  switch (kind_) {
    case E::InvalidPartition:
      return "InvalidPartition";
    case E::UntrustedAuthority:
      return "UntrustedAuthority";
    case E::Invalid:
      break;
  }
  return "Invalid";
}

void fail(CommonComputeWorkChildError kind) { throw CommonComputeWorkChildFailure(kind); }

// Members are read by position in LEGACY_KEYS: 0 to 13 are texts apart from the version at 1, 14
// to 21 are counts, and 22 to 29 are read one by one. Reordering that key list would silently put
// values into the wrong fields unless the indices here follow.
LegacyCommonComputeWorkPartition LegacyCommonComputeWorkPartition::parse(std::string_view bytes) {
  const base::Json value = parse_value(bytes);
  // The partition is hashed and compared as its text: only the object form is the document.
  if (!value.is_object()) fail(E::InvalidPartition);
  const std::optional<detail::RecordFields> found = detail::RecordFields::open(value, LEGACY_KEYS);
  if (!found) fail(E::InvalidPartition);
  const detail::RecordFields& f = *found;
  LegacyCommonComputeWorkPartition p;
  // The empty slot holds position 1, the schema version, which is a number and is read further
  // down.
  std::string* texts[] = {&p.format,
                          nullptr,
                          &p.financial_scope,
                          &p.fulfillment_class,
                          &p.parent_job_id,
                          &p.job_id,
                          &p.reservation_id,
                          &p.quote_id,
                          &p.authority_quote_id,
                          &p.work_plan_sha256,
                          &p.summary_sha256,
                          &p.coverage_sha256,
                          &p.source_coverage_sha256,
                          &p.analysis_document_sha256};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    if (texts[i] != nullptr && !detail::read_text(f[i], *texts[i])) fail(E::InvalidPartition);
  }
  std::uint64_t* counts[] = {&p.batch_ordinal,      &p.first_record,         &p.record_count,
                             &p.total_record_count, &p.total_batch_count,    &p.total_leaf_count,
                             &p.media_duration_ms,  &p.encrypted_input_bytes};
  for (std::size_t i = 0; i < std::size(counts); ++i) {
    // Counts begin right after the 14 text slots, so batch_ordinal is at 14 and
    // encrypted_input_bytes at 21.
    if (!detail::read_u64(f[14 + i], *counts[i])) fail(E::InvalidPartition);
  }
  if (!detail::read_u64(f[1], p.schema_version) || !detail::read_text(f[22], p.inputs_sha256) ||
      !detail::read_text(f[23], p.workload_binding_sha256) ||
      !detail::read_text(f[24], p.execution_spec_sha256) ||
      !detail::read_u64(f[25], p.created_unix) ||
      !detail::read_u64(f[26], p.original_expires_unix) ||
      !detail::read_u64(f[27], p.execution_expires_unix) ||
      !detail::read_optional(f[28], p.local_record_count, detail::read_u64) ||
      !detail::read_optional_text(f[29], p.local_prefix_sha256)) {
    fail(E::InvalidPartition);
  }
  // Up to here only the types are known to fit; no partition is returned before its ranges and
  // relations hold.
  check_legacy(p, value);
  return p;
}

base::Json LegacyCommonComputeWorkPartition::to_json() const {
  base::Json out = base::JsonObject{{"format", format},
                                    {"schema_version", schema_version},
                                    {"financial_scope", financial_scope},
                                    {"fulfillment_class", fulfillment_class},
                                    {"parent_job_id", parent_job_id},
                                    {"job_id", job_id},
                                    {"reservation_id", reservation_id},
                                    {"quote_id", quote_id},
                                    {"authority_quote_id", authority_quote_id},
                                    {"work_plan_sha256", work_plan_sha256},
                                    {"summary_sha256", summary_sha256},
                                    {"coverage_sha256", coverage_sha256},
                                    {"source_coverage_sha256", source_coverage_sha256},
                                    {"analysis_document_sha256", analysis_document_sha256},
                                    {"batch_ordinal", batch_ordinal},
                                    {"first_record", first_record},
                                    {"record_count", record_count},
                                    {"total_record_count", total_record_count},
                                    {"total_batch_count", total_batch_count},
                                    {"total_leaf_count", total_leaf_count},
                                    {"media_duration_ms", media_duration_ms},
                                    {"encrypted_input_bytes", encrypted_input_bytes},
                                    {"inputs_sha256", inputs_sha256},
                                    {"workload_binding_sha256", workload_binding_sha256},
                                    {"execution_spec_sha256", execution_spec_sha256},
                                    {"created_unix", created_unix},
                                    {"original_expires_unix", original_expires_unix},
                                    {"execution_expires_unix", execution_expires_unix}};
  // Left out rather than written as null, because parsing refuses a schema 1 document that so much
  // as contains these names.
  if (local_record_count)
    out.as_object().insert_or_assign("local_record_count", *local_record_count);
  if (local_prefix_sha256) {
    out.as_object().insert_or_assign("local_prefix_sha256", *local_prefix_sha256);
  }
  return out;
}

CommonComputeWorkPartition CommonComputeWorkPartition::parse_current(std::string_view bytes) {
  const base::Json value = parse_value(bytes);
  const base::Json* version =
      value.is_object() ? value.as_object().find("schema_version") : nullptr;
  // The integer test comes before the conversion. A missing version, one of another type or
  // another number falls through to the legacy parser, which refuses whatever isn't schema 1 or 2.
  if (version != nullptr && version->is_integer() && version->to_uint64() == 3u) {
    try {
      // The chosen parser gets the original bytes again, not the value parsed above, which served
      // only to find the version.
      return CommonComputeWorkPartition(Current::parse_proposal(bytes));
    } catch (const ccr::CommonComputeRuntimeFailure&) {
      fail(E::InvalidPartition);
    }
  }
  return CommonComputeWorkPartition(LegacyCommonComputeWorkPartition::parse(bytes));
}

ccr::CommonComputeExecutionSpec CommonComputeWorkPartition::parse_spec(
    std::string_view spec_document, std::uint64_t now_unix) const {
  const Current* partition = current();
  // Only a current partition can be of the original audio kind; a legacy one always has its spec
  // parsed with false here.
  const bool original =
      partition != nullptr &&
      partition->partition_kind ==
          common_compute_runtime::original_partition::QuarnOriginalPartitionKind::OriginalAudioDub;
  ccr::CommonComputeExecutionSpec spec;
  try {
    spec = ccr::parse_execution_spec_kind(spec_document, now_unix, original);
  } catch (const ccr::CommonComputeRuntimeFailure&) {
    fail(E::Invalid);
  }
  // The spec is returned only after binding, so a caller never receives one that is valid in
  // itself but belongs to another slice.
  bind_spec(spec);
  return spec;
}

// Throws Invalid unless the spec matches the partition. The current form delegates to the runtime;
// the legacy form is compared member by member below.
void CommonComputeWorkPartition::bind_spec(const ccr::CommonComputeExecutionSpec& spec) const {
  if (const Current* partition = current()) {
    try {
      partition->bind_proposal(spec);
    } catch (const ccr::CommonComputeRuntimeFailure&) {
      fail(E::Invalid);
    }
    return;
  }
  const LegacyCommonComputeWorkPartition& p = *legacy();
  const auto* batch = spec.workload_binding ? spec.workload_binding->batch() : nullptr;
  // The null test has to stay first, since later terms read through batch, and the binding digest
  // is tested for presence before it is read. The spec may be created later than the partition but
  // must expire exactly when the partition's execution window does.
  if (batch == nullptr || spec.schema_version != 2 ||
      spec.product_namespace != ccr::CommonComputeProduct::Quarn ||
      spec.workload_kind != ccr::CommonComputeWorkload::QuarnLocalization ||
      spec.job_id != p.job_id || spec.execution_spec_sha256 != p.execution_spec_sha256 ||
      !spec.workload_binding_sha256 || *spec.workload_binding_sha256 != p.workload_binding_sha256 ||
      spec.created_unix < p.created_unix || spec.expires_unix != p.execution_expires_unix ||
      // A batch binding names its scope "complete-batch" (its execution mode is a recipe's, never
      // that text), as the current form checks it.
      batch->binding_scope != "complete-batch" || batch->cardinality != p.record_count ||
      batch->units.size() != p.record_count || spec.inputs.size() > MAX_CHILD_INPUTS) {
    fail(E::Invalid);
  }
  std::uint64_t total = 0;
  for (const ccr::CommonComputeEncryptedInput& input : spec.inputs) {
    // Without the overflow test, a wrapped sum could happen to equal the declared byte count and
    // pass.
    if (base::add_overflows(total, input.ciphertext_bytes, total)) fail(E::Invalid);
  }
  if (total != p.encrypted_input_bytes) fail(E::Invalid);
}

// Like the accessors below, relies on legacy() being set whenever current() is null; parse_current
// builds the partition from exactly one of the two forms.
base::Json CommonComputeWorkPartition::to_json() const {
  if (const Current* partition = current()) return partition->to_json();
  return legacy()->to_json();
}

const std::string& CommonComputeWorkPartition::parent_job_id() const {
  if (const Current* partition = current()) return partition->parent_job_id;
  return legacy()->parent_job_id;
}

const std::string& CommonComputeWorkPartition::job_id() const {
  if (const Current* partition = current()) return partition->job_id;
  return legacy()->job_id;
}

}  // namespace vellox_razod_agent::common_compute_work_child
