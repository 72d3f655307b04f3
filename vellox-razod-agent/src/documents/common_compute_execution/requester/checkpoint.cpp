/*
 * Reads and writes the two records as canonical JSON and builds the associated data each is sealed
 * with. Parsing goes from the bytes through parse_canonical into the record's own read, which
 * opens the object against a key table and takes the members by position; to_json writes the same
 * members back. The parse and associated data functions run inside fold_failure, so a caller sees
 * one error kind for each record: BindingMismatch for the requester checkpoint, InvalidInput for
 * custody.
 */
#include "vellox-razod-agent/src/documents/common_compute_execution/requester/checkpoint.hpp"

#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::common_compute_execution::requester {
namespace {

namespace runtime = vellox_razod_agent::common_compute_runtime;
using runtime::detail::read_optional_text;
using runtime::detail::read_text;
using runtime::detail::read_u64;
using runtime::detail::RecordFields;
using E = CommonComputeExecutionError;

// Runs `action`; whatever a neighbouring reader throws becomes `kind`.
template <class F>
auto fold_failure(E kind, F&& action) -> decltype(action()) {
  try {
    return action();
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the document, so it passes through instead of being
    // reported as a bad record.
    throw;
  } catch (...) {
    fail(kind);
  }
}

// The order is the index order used in read: 0 is account_ref and 7 is the partition. Adding or
// moving a key means renumbering the reads.
constexpr std::string_view CHECKPOINT_KEYS[] = {
    "account_ref",    "ephemeral_public_key", "execution_spec_document", "format", "nonce",
    "schema_version", "sealed_key",           "work_partition_document"};
// Not alphabetical, unlike the table above: read takes 1 as verified_unix and 2 as the optional
// fingerprint.
constexpr std::string_view CUSTODY_KEYS[] = {"assignment_document", "verified_unix",
                                             "authority_profile_sha256"};

}  // namespace

namespace checkpoint {

std::optional<Checkpoint> Checkpoint::read(const base::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto f = RecordFields::open(value, CHECKPOINT_KEYS);
  Checkpoint c;
  // f is tested first because the later operands dereference it. The values of format and
  // schema_version are not judged here; recover_checkpoint does that.
  if (!f || !read_text((*f)[0], c.account_ref) || !read_text((*f)[1], c.ephemeral_public_key) ||
      !read_text((*f)[2], c.execution_spec_document) || !read_text((*f)[3], c.format) ||
      !read_text((*f)[4], c.nonce) || !read_u64((*f)[5], c.schema_version) ||
      !read_text((*f)[6], c.sealed_key) || !read_optional_text((*f)[7], c.work_partition_document))
    return std::nullopt;
  return c;
}

base::Json Checkpoint::to_json() const {
  base::JsonObject out{{"account_ref", account_ref},
                       {"ephemeral_public_key", ephemeral_public_key},
                       {"execution_spec_document", execution_spec_document},
                       {"format", format},
                       {"nonce", nonce},
                       {"schema_version", schema_version},
                       {"sealed_key", sealed_key}};
  // Recovery looks for the key itself, so a null written here would get a version 1 record
  // refused.
  if (work_partition_document)
    out.insert_or_assign("work_partition_document", *work_partition_document);
  return base::Json(std::move(out));
}

Checkpoint parse(std::string_view bytes) {
  return fold_failure(E::BindingMismatch, [&] {
    return runtime::parse_canonical<Checkpoint>(bytes, MAX_CHECKPOINT_BYTES);
  });
}

std::string aad(const Checkpoint& checkpoint) {
  return fold_failure(E::BindingMismatch, [&] {
    // The spec and the partition enter as hashes, which keeps this string short while a change to
    // either document still changes it.
    base::JsonObject out{
        {"account_ref", checkpoint.account_ref},
        {"ephemeral_public_key", checkpoint.ephemeral_public_key},
        {"execution_spec_sha256", runtime::sha256_hex(checkpoint.execution_spec_document)},
        {"format", FORMAT},
        {"schema_version", checkpoint.schema_version}};
    // Added only when there is a partition, so dropping the document from a sealed record changes
    // the associated data and the tag no longer matches.
    if (checkpoint.work_partition_document)
      out.insert_or_assign("work_partition_sha256",
                           runtime::sha256_hex(*checkpoint.work_partition_document));
    return runtime::canonical_json(base::Json(std::move(out)));
  });
}

}  // namespace checkpoint

namespace result_custody {

std::optional<Checkpoint> Checkpoint::read(const base::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto f = RecordFields::open(value, CUSTODY_KEYS);
  Checkpoint c;
  if (!f || !read_text((*f)[0], c.assignment_document) || !read_u64((*f)[1], c.verified_unix) ||
      !read_optional_text((*f)[2], c.authority_profile_sha256))
    return std::nullopt;
  return c;
}

base::Json Checkpoint::to_json() const {
  base::JsonObject out{{"assignment_document", assignment_document},
                       {"verified_unix", verified_unix}};
  if (authority_profile_sha256)
    out.insert_or_assign("authority_profile_sha256", *authority_profile_sha256);
  return base::Json(std::move(out));
}

Checkpoint parse(std::string_view bytes) {
  return fold_failure(E::InvalidInput, [&] {
    return runtime::parse_canonical<Checkpoint>(bytes, MAX_CHECKPOINT_BYTES);
  });
}

std::string context(std::string_view account_ref, std::string_view execution_spec_sha256,
                    std::string_view job_id) {
  return fold_failure(E::InvalidInput, [&] {
    // The spec arrives already hashed, unlike in aad above, which hashes the document itself. The
    // job id keeps the contexts of two jobs with the same spec apart.
    return runtime::canonical_json(
        base::JsonObject{{"account_ref", account_ref},
                         {"domain", DOMAIN},
                         {"execution_spec_sha256", execution_spec_sha256},
                         {"job_id", job_id},
                         {"schema_version", 1}});
  });
}

}  // namespace result_custody

}  // namespace vellox_razod_agent::common_compute_execution::requester
