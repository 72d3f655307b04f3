// Feeds bytes to the agent's readers of common compute execution documents and to the input key
// envelope opener. The first byte picks: a device proof under the object upload domain, an input
// key envelope opened by the tests' provider transport key for the tests' job, or a record reader
// over the canonical value (upload grants, the envelope payload, the proof envelope itself; object
// and positional forms alike), a work partition, or an installed authorities file. A reader or the
// opener may refuse only with its own failure; what it accepts holds its invariants: a proof
// names the device whose key signed it, an opened key is 32 bytes, a record read writes back to a
// value that reads again to the same record, a whole proof envelope is never read from an array,
// a partition writes back to its own bytes, and an authorities file gives 1 to 8 authorities of
// distinct fingerprints.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz/input_form.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/device_proof.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/input_key.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/output_uploads.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/requester/requester.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/testing/execution.hpp"
#include "vellox-razod-agent/src/documents/common_compute_work_child/authority.hpp"
#include "vellox-razod-agent/src/documents/common_compute_work_child/work_partition.hpp"

namespace cce = vellox_razod_agent::common_compute_execution;
namespace ccr = vellox_razod_agent::common_compute_runtime;
namespace testing = cce::testing;
namespace wc = vellox_razod_agent::common_compute_work_child;

using fuzz::check;

namespace {

void proof(std::string_view text) {
  try {
    const cce::VerifiedDeviceProof verified = cce::verify_device_proof(
        text, cce::OBJECT_UPLOAD_DOMAIN, "vellox-test-statement", cce::OBJECT_UPLOAD_PROOF_BYTES);
    check(verified.payload.is_object());
    check(verified.device_key_fingerprint.size() == 64);
  } catch (const cce::CommonComputeExecutionFailure& failure) {
    check(failure.kind() == cce::CommonComputeExecutionError::Rejected);
  }
}

void envelope(std::string_view text) {
  static const ccr::CommonComputeExecutionSpec spec = testing::envelope_spec();
  static const ccr::CommonComputeRecipient requester = testing::requester_recipient();
  const cce::InputKeyOpeningContext context{
      .envelope_document = text,
      .spec = &spec,
      .requester = &requester,
      .lease_id = std::string(testing::LEASE_ID),
      .transport_key_fingerprint = testing::provider_transport().key_fingerprint(),
      .lease_generation = testing::LEASE_GENERATION,
      .lease_expires_unix = testing::NOW + 1000};
  try {
    const cce::SecretBytes key =
        cce::open_input_key_for_recipient(context, testing::provider_transport(), testing::NOW);
    check(key.size() == 32);
  } catch (const cce::CommonComputeExecutionFailure&) {
  }
}

template <class T>
void round_trip(const base::Json& value) {
  const std::optional<T> read = T::read(value);
  if (!read) return;
  const std::optional<T> again = T::read(read->to_json());
  check(again && again->to_json() == read->to_json());
}

void records(std::string_view text) {
  base::Json value;
  try {
    value = ccr::parse_canonical_value(text, 1 << 20);
  } catch (const ccr::CommonComputeRuntimeFailure&) {
    return;
  }
  round_trip<cce::CommonComputeOutputUploadGrant>(value);
  round_trip<cce::requester::CommonComputeInputUploadGrant>(value);
  round_trip<cce::InputKeyEnvelopePayload>(value);
  const std::optional<cce::DeviceProofEnvelope> envelope = cce::DeviceProofEnvelope::read(value);
  check(!envelope || value.is_object());
}

void partition(std::string_view text) {
  try {
    const wc::CommonComputeWorkPartition read = wc::CommonComputeWorkPartition::parse_current(text);
    check(ccr::canonical_json(read.to_json()) == text);
  } catch (const wc::CommonComputeWorkChildFailure& failure) {
    check(failure.kind() == wc::CommonComputeWorkChildError::InvalidPartition);
  }
}

void authorities(std::string_view text) {
  try {
    const auto read = wc::installed::parse_profile(text);
    check(!read.empty() && read.size() <= 8);
    std::set<std::string> fingerprints;
    for (const auto& authority : read) fingerprints.insert(authority.fingerprint());
    check(fingerprints.size() == read.size());
  } catch (const ccr::CommonComputeRuntimeFailure& failure) {
    check(failure.code() == ccr::CommonComputeRuntimeError::InvalidRecipientSet);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      proof(text);
      break;
    case 1:
      envelope(text);
      break;
    case 2:
      records(text);
      break;
    case 3:
      partition(text);
      break;
    default:
      authorities(text);
      break;
  }
  return 0;
}
