// Feeds bytes to the agent's readers of common compute result documents. The first byte picks the
// reader: a result manifest, a result assignment for the requester or the verifier, a requester
// checkpoint, a result custody record or sealed blob, a work-child completion's pre-read and
// record, a work-child assignment or a verifier admission (the last two as any JSON value, so
// positional forms of nested records are reached), or an output key envelope opened with a fixed
// requester transport key; the rest is the document. A reader may refuse
// only with CommonComputeExecutionFailure, or with nothing. What a whole-document reader accepts is
// an object whose canonical text is the input: an accepted manifest or checkpoint writes back to
// the same bytes, an accepted assignment names its manifest by that text's digest, and no whole
// document is ever read from an array. An envelope is refused only as CipherFailed or
// KeyAgreementFailed, and an opened one gives 32 bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz/input_form.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/requester/checkpoint.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/requester/sealing.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/child_consumer/documents.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/manifest.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/opening.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/result_assignment.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/testing/results.hpp"

namespace result = vellox_razod_agent::common_compute_result;
namespace requester = vellox_razod_agent::common_compute_execution::requester;
namespace ccr = vellox_razod_agent::common_compute_runtime;

using fuzz::check;

namespace {

const result::testing::ResultFixture& fixture() {
  static const result::testing::ResultFixture f(
      ccr::testing::spec_json(ccr::testing::Job::Inference));
  return f;
}

void manifest(std::string_view text) {
  const ccr::OutputKeyEnvelopeContext context = fixture().context();
  try {
    const result::ResultManifestDocument read = result::parse_result_manifest(
        text,
        result::ResultManifestExpectation{.output_context = context,
                                          .lease_id = result::testing::LEASE_ID,
                                          .spec = fixture().parsed,
                                          .expires_unix = fixture().parsed.expires_unix,
                                          .lease_generation = result::testing::LEASE_GENERATION,
                                          .scope = result::OriginalResultScope{{1, 2, 3, 4}},
                                          .now_unix = result::testing::NOW});
    check(ccr::canonical_json(read.to_json()) == text);
  } catch (const result::CommonComputeExecutionFailure&) {
  }
}

void assignment(std::string_view text, result::CommonComputeResultRole role) {
  const ccr::CommonComputeProviderIdentity identity =
      result::testing::identity_of(ccr::testing::recipient(result::recipient_role(role)));
  try {
    const result::CommonComputeResultAssignment read = result::CommonComputeResultAssignment::parse(
        text, result::testing::NOW, role, identity,
        role == result::CommonComputeResultRole::Requester ? &fixture().parsed : nullptr);
    check(read.result_sha256 == ccr::sha256_hex(read.result_manifest_document));
    check(read.key_envelopes.size() == 2 &&
          read.object_read_grants.size() == read.result_objects.size());
    check(base::parse_json(text).is_object());
  } catch (const result::CommonComputeExecutionFailure&) {
  }
}

void checkpoint(std::string_view text) {
  try {
    const requester::checkpoint::Checkpoint read = requester::checkpoint::parse(text);
    check(ccr::canonical_json(read.to_json()) == text);
    requester::checkpoint::aad(read);
  } catch (const result::CommonComputeExecutionFailure&) {
  }
}

void custody(std::string_view text) {
  try {
    const requester::result_custody::Checkpoint read = requester::result_custody::parse(text);
    check(ccr::canonical_json(read.to_json()) == text);
  } catch (const result::CommonComputeExecutionFailure&) {
  }
}

void custody_blob(std::string_view bytes) {
  static const base::Bytes content_key(32, 7);
  static const requester::ResultCustodyCipher cipher = requester::result_custody_cipher(
      ccr::testing::digest("requester account"), fixture().parsed, content_key);
  try {
    requester::open_result_custody(cipher, base::as_bytes(bytes), result::testing::NOW, false, {});
  } catch (const result::CommonComputeExecutionFailure&) {
  }
}

void completion(std::string_view text) {
  result::child_consumer::pre_read_issued_unix(text);
  try {
    const base::Json value = ccr::parse_canonical_value(text, 65536);
    if (const auto read = result::child_consumer::Completion::read(value)) {
      check(value.is_object());
      check(ccr::canonical_json(read->to_json()) == text);
    }
  } catch (const ccr::CommonComputeRuntimeFailure&) {
  }
}

void any_value(std::string_view text, bool admission) {
  base::Json value;
  try {
    value = base::parse_json(text);
  } catch (const base::JsonParseError&) {
    return;
  }
  if (admission) {
    if (const auto read = result::child_consumer::VerificationAdmission::read(value))
      check(result::child_consumer::VerificationAdmission::read(read->to_json()) == read);
  } else if (result::child_consumer::AssignmentDocument::read(value)) {
    check(value.is_object());
  }
}

void envelope(std::string_view text) {
  static const vellox_razod_agent::common_compute_execution::MemoryKeyAgreement agreement(
      vellox_razod_agent::common_compute_execution::SecretBytes::copy_of(base::Bytes(32, 0x21)));
  base::Json value;
  try {
    value = base::parse_json(text);
  } catch (const base::JsonParseError&) {
    return;
  }
  const std::optional<result::OutputKeyEnvelopeDocument> read =
      result::OutputKeyEnvelopeDocument::read(value);
  if (!read) return;
  const result::CommonComputeResultKeyEnvelope envelopes[] = {
      result::CommonComputeResultKeyEnvelope::of(*read)};
  try {
    const auto key =
        result::open_result_key(result::CommonComputeResultRole::Requester, envelopes, agreement);
    check(key.size() == 32);
  } catch (const result::CommonComputeExecutionFailure& failure) {
    check(failure.kind() == result::CommonComputeExecutionError::CipherFailed ||
          failure.kind() == result::CommonComputeExecutionError::KeyAgreementFailed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 10) {
    case 0:
      manifest(text);
      break;
    case 1:
      assignment(text, result::CommonComputeResultRole::Requester);
      break;
    case 2:
      assignment(text, result::CommonComputeResultRole::Verifier);
      break;
    case 3:
      checkpoint(text);
      break;
    case 4:
      custody(text);
      break;
    case 5:
      custody_blob(text);
      break;
    case 6:
      completion(text);
      break;
    case 7:
      any_value(text, false);
      break;
    case 8:
      any_value(text, true);
      break;
    default:
      envelope(text);
      break;
  }
  return 0;
}
