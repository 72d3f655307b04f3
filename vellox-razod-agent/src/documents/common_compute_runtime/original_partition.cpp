/*
 * Checks the document that says which run of source records one child job covers, and ties it to
 * that job's execution spec. parse_proposal settles the canonical form, then the exact write-back,
 * then the values and record arithmetic. bind_proposal repeats all of that on its own members
 * before it compares identity, times and input sizes with the spec, and finally branches on the
 * partition kind to compare the records with the workload binding. A partition obtained from read
 * alone has had only its shape checked.
 */
#include "vellox-razod-agent/src/documents/common_compute_runtime/original_partition.hpp"

#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::common_compute_runtime::original_partition {
namespace {

using detail::read_enum;
using detail::read_optional_text;
using detail::read_text;
using detail::read_u64;
using detail::RecordFields;

// The batch inequalities in check_values write this limit as a literal 10, so a change here has to
// be made there too.
constexpr std::uint64_t MAX_BATCH_RECORDS = 10;
constexpr std::uint64_t MAX_MEDIA_MS = 2592000000;        // 30 days
constexpr std::uint64_t MAX_ENCRYPTED_BYTES = 134217728;  // 128 MiB
// The execution expiry lies exactly this far after creation, neither sooner nor later. The
// original expiry may fall anywhere after creation up to that moment.
constexpr std::uint64_t EXECUTION_WINDOW_SECONDS = 86400;
constexpr std::size_t MAX_CHILD_INPUTS = 32;

// __extension__ keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef unsigned __int128 Wide;

// The values and the record arithmetic: after the first L records the source is cut into B
// consecutive batches of 1 to 10 records, and this is batch b covering records f to f + n - 1.
void check_values(const QuarnOriginalWorkPartition& p) {
  constexpr auto invalid = CommonComputeRuntimeError::InvalidExecutionSpec;
  const bool dub = p.partition_kind == QuarnOriginalPartitionKind::OriginalAudioDub;
  if (p.format != WORK_PARTITION_FORMAT || p.schema_version != 3 ||
      p.financial_scope != "parent-only" || p.fulfillment_class != "executed_compute")
    fail(invalid);
  // Kind and digest have to agree: an audio dub needs a well-formed batch digest, and supplied
  // text may not carry one at all, not even a well-formed one.
  if (dub ? !(p.original_input_batch_sha256 && is_digest_text(*p.original_input_batch_sha256))
          : p.original_input_batch_sha256.has_value())
    fail(invalid);
  // Local records need a prefix digest, but the reverse is not required: a well-formed digest with
  // a local count of 0 passes.
  if (p.local_prefix_sha256 ? !is_digest_text(*p.local_prefix_sha256) : p.local_record_count != 0)
    fail(invalid);
  if (p.parent_job_id == p.job_id || !valid_uuid(p.parent_job_id) || !valid_uuid(p.job_id) ||
      !valid_uuid(p.reservation_id) || !valid_uuid(p.quote_id))
    fail(invalid);
  // authority_quote_id is held to the digest form, unlike quote_id, which has to be a UUID.
  for (const std::string* digest :
       {&p.authority_quote_id, &p.work_plan_sha256, &p.summary_sha256, &p.coverage_sha256,
        &p.source_coverage_sha256, &p.analysis_document_sha256, &p.inputs_sha256,
        &p.workload_binding_sha256, &p.execution_spec_sha256}) {
    if (!is_digest_text(*digest)) fail(invalid);
  }

  const Wide L = p.local_record_count, T = p.total_record_count, B = p.total_batch_count,
             b = p.batch_ordinal, f = p.first_record, n = p.record_count;
  const Wide max_integer = MAX_CANONICAL_INTEGER;
  // Tests whether a cut is possible, not one fixed layout: B batches must be able to hold T - L
  // records, and the b earlier batches must be able to hold f - L. With L 0, T 25 and B 3, batch 1
  // may start at 10, since 10 * 1 >= 10; 21 records in 2 batches fail, since 20 < 21. The values
  // are unsigned, so L < T has to come before T - L, and f >= L + b before f - L.
  const bool arithmetic = n >= 1 && n <= MAX_BATCH_RECORDS &&                                 //
                          T >= 1 && T <= max_integer && L < T &&                              //
                          B >= 1 && B <= T - L &&                                             //
                          p.total_leaf_count >= T && p.total_leaf_count <= max_integer &&     //
                          p.media_duration_ms >= 1 && p.media_duration_ms <= MAX_MEDIA_MS &&  //
                          p.encrypted_input_bytes >= 1 &&
                          p.encrypted_input_bytes <= MAX_ENCRYPTED_BYTES &&  //
                          b < B && 10 * B >= T - L &&                        //
                          f >= L + b &&                                      //
                          f + n <= T &&                                      //
                          10 * b >= f - L && (b != 0 || f == L);
  if (!arithmetic) fail(invalid);
  // Operands are 64-bit, so these sums cannot wrap in 128 bits; the checks above already bound
  // f + n by T.
  if (p.created_unix < 1 || p.created_unix > MAX_CANONICAL_INTEGER ||
      p.original_expires_unix <= p.created_unix ||
      p.execution_expires_unix > MAX_CANONICAL_INTEGER ||
      p.execution_expires_unix < p.original_expires_unix ||
      Wide{p.execution_expires_unix} != Wide{p.created_unix} + EXECUTION_WINDOW_SECONDS)
    fail(invalid);
  // What follows this batch must be divisible too. Batch 2 of 3 covering records 20 to 23 of 25
  // leaves 0 batches for 1 record and fails. The earlier b < B and f + n <= T keep both
  // subtractions from wrapping.
  const Wide after_batches = B - b - 1;
  const Wide after_records = T - (f + n);
  if (after_records < after_batches || 10 * after_batches < after_records) fail(invalid);
}

}  // namespace

// Field numbers are positions in PARTITION_KEYS. Only the fields at 29 and 31 are optional, and
// partition_kind must be one of its two wire texts. An out-of-range value such as 0 encrypted
// bytes still reads.
std::optional<QuarnOriginalWorkPartition> QuarnOriginalWorkPartition::read(
    const base::Json& value) {
  const auto f = RecordFields::open(value, PARTITION_KEYS);
  QuarnOriginalWorkPartition p;
  if (!f || !read_text((*f)[0], p.format) || !read_u64((*f)[1], p.schema_version) ||
      !read_text((*f)[2], p.financial_scope) || !read_text((*f)[3], p.fulfillment_class) ||
      !read_text((*f)[4], p.parent_job_id) || !read_text((*f)[5], p.job_id) ||
      !read_text((*f)[6], p.reservation_id) || !read_text((*f)[7], p.quote_id) ||
      !read_text((*f)[8], p.authority_quote_id) || !read_text((*f)[9], p.work_plan_sha256) ||
      !read_text((*f)[10], p.summary_sha256) || !read_text((*f)[11], p.coverage_sha256) ||
      !read_text((*f)[12], p.source_coverage_sha256) ||
      !read_text((*f)[13], p.analysis_document_sha256) || !read_u64((*f)[14], p.batch_ordinal) ||
      !read_u64((*f)[15], p.first_record) || !read_u64((*f)[16], p.record_count) ||
      !read_u64((*f)[17], p.total_record_count) || !read_u64((*f)[18], p.total_batch_count) ||
      !read_u64((*f)[19], p.total_leaf_count) || !read_u64((*f)[20], p.media_duration_ms) ||
      !read_u64((*f)[21], p.encrypted_input_bytes) || !read_text((*f)[22], p.inputs_sha256) ||
      !read_text((*f)[23], p.workload_binding_sha256) ||
      !read_text((*f)[24], p.execution_spec_sha256) || !read_u64((*f)[25], p.created_unix) ||
      !read_u64((*f)[26], p.original_expires_unix) ||
      !read_u64((*f)[27], p.execution_expires_unix) || !read_u64((*f)[28], p.local_record_count) ||
      !read_optional_text((*f)[29], p.local_prefix_sha256) ||
      !read_enum((*f)[30], p.partition_kind) ||
      !read_optional_text((*f)[31], p.original_input_batch_sha256))
    return std::nullopt;
  return p;
}

// parse_proposal compares this output with the incoming bytes, so a key dropped or written
// differently here would make it refuse documents that carry the key as before.
base::Json QuarnOriginalWorkPartition::to_json() const {
  using detail::optional_json;
  return base::JsonObject{
      {"format", format},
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
      {"execution_expires_unix", execution_expires_unix},
      {"local_record_count", local_record_count},
      {"local_prefix_sha256", optional_json(local_prefix_sha256)},
      {"partition_kind", wire_json(partition_kind)},
      {"original_input_batch_sha256", optional_json(original_input_batch_sha256)}};
}

QuarnOriginalWorkPartition QuarnOriginalWorkPartition::parse_proposal(std::string_view bytes) {
  // Bytes that are malformed or longer than the limit fail in this step with InvalidCanonicalJson;
  // the later steps raise InvalidExecutionSpec.
  QuarnOriginalWorkPartition partition =
      parse_canonical<QuarnOriginalWorkPartition>(bytes, MAX_PARTITION_BYTES);
  // The reader takes a left-out optional key (or the array form); the document must still be
  // exactly what the writer gives.
  if (canonical_json(partition.to_json()) != bytes)
    fail(CommonComputeRuntimeError::InvalidExecutionSpec);
  check_values(partition);
  return partition;
}

void QuarnOriginalWorkPartition::bind_proposal(const CommonComputeExecutionSpec& spec) const {
  constexpr auto invalid = CommonComputeRuntimeError::InvalidExecutionSpec;
  // A partition may have been filled in directly or come from read, so it goes through the full
  // proposal check again. The returned copy is dropped because only the throw matters, and the
  // comparisons below can then count on bounded values.
  parse_proposal(canonical_json(to_json()));

  if (spec.product_namespace != CommonComputeProduct::Quarn ||
      spec.workload_kind != CommonComputeWorkload::QuarnLocalization)
    fail(invalid);
  // The presence test has to precede the dereference; a spec without a binding digest is refused.
  if (job_id != spec.job_id || execution_spec_sha256 != spec.execution_spec_sha256 ||
      !spec.workload_binding_sha256 || workload_binding_sha256 != *spec.workload_binding_sha256)
    fail(invalid);
  // The spec may be created later than the partition but must end at the same moment. One created
  // 3600 seconds in has 82800 seconds left, not a fresh day.
  if (spec.created_unix < created_unix || spec.expires_unix != execution_expires_unix)
    fail(invalid);
  if (spec.inputs.size() > MAX_CHILD_INPUTS) fail(invalid);
  std::uint64_t ciphertext_total = 0;
  for (const CommonComputeEncryptedInput& input : spec.inputs) {
    if (!detail::add_size(ciphertext_total, input.ciphertext_bytes)) fail(invalid);
  }
  // The declared size is the exact sum over the spec's inputs, not an upper bound.
  if (ciphertext_total != encrypted_input_bytes) fail(invalid);

  // Reducing the optional to a pointer lets both branches refuse a missing binding and one of the
  // other kind by the same null test.
  const QuarnNaturalPerformanceWorkloadBinding* binding =
      spec.workload_binding ? &*spec.workload_binding : nullptr;
  // Supplied text pairs with a version 2 spec, the audio dub below with version 3. Both the stated
  // cardinality and the actual number of units must equal record_count.
  if (partition_kind == QuarnOriginalPartitionKind::SuppliedText) {
    const QuarnNaturalPerformanceBatchWorkloadBindingV3* batch =
        binding != nullptr ? binding->batch() : nullptr;
    if (batch == nullptr || spec.schema_version != 2 || batch->binding_scope != "complete-batch" ||
        batch->cardinality != record_count || batch->units.size() != record_count)
      fail(invalid);
    // The checks below require an original-compute binding, so supplied text has to leave here.
    return;
  }
  const original::QuarnOriginalComputeWorkloadBinding* original =
      binding != nullptr ? binding->original_compute() : nullptr;
  // validate runs before the field comparisons, so the digests and unit numbering already hold
  // when they are used. The binding's source_coverage_sha256 is matched against the partition's
  // coverage_sha256. An absent batch digest compares unequal to the string and fails.
  if (original == nullptr || spec.schema_version != 3 || !original->validate() ||
      original_input_batch_sha256 != original->input_batch_sha256 ||
      coverage_sha256 != original->source_coverage_sha256 ||
      original->total_record_count != total_record_count || original->cardinality != record_count ||
      original->units.size() != record_count)
    fail(invalid);
  // validate accepts gaps between source records, but a partition covers a contiguous run. With
  // first_record 10 and three units, 10, 11, 12 passes and 10, 12, 13 fails at k = 1.
  for (std::size_t k = 0; k < original->units.size(); ++k) {
    if (Wide{original->units[k].source_ordinal} != Wide{first_record} + k) fail(invalid);
  }
}

}  // namespace vellox_razod_agent::common_compute_runtime::original_partition
