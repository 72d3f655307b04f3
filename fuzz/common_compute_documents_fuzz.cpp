// Feeds bytes to the agent's exact readers of common compute documents. The first byte picks the
// reader: the generic canonical value, an execution spec (without and with the original-compute
// flag), a provider assignment or a work partition; the rest is the document. A reader may refuse
// only with CommonComputeRuntimeFailure. What the generic reader accepts is exactly the canonical
// text of its value; what it refuses is never that text (a value the lenient reader finds and the
// canonical writer can write must then write other bytes). An accepted spec is identified by the
// digest of its bytes and reads again to an equal record; an accepted partition writes back to
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz/input_form.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/common_compute_runtime.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/original_partition.hpp"

namespace ccr = vellox_razod_agent::common_compute_runtime;

using fuzz::check;

namespace {

constexpr std::uint64_t NOW = 1800000000;
constexpr std::size_t GENERIC_MAX_BYTES = 1 << 20;

const ccr::CommonComputeProviderIdentity& provider() {
  static const ccr::CommonComputeProviderIdentity identity = {
      .account_ref = ccr::sha256_hex(std::string_view("provider account")),
      .device_key_fingerprint = ccr::sha256_hex(std::string_view("provider device")),
      .transport_key_fingerprint = ccr::sha256_hex(std::string_view("provider transport"))};
  return identity;
}

void generic(std::string_view text) {
  try {
    const base::Json value = ccr::parse_canonical<base::Json>(text, GENERIC_MAX_BYTES);
    check(ccr::canonical_json(value) == text);
  } catch (const ccr::CommonComputeRuntimeFailure& failure) {
    check(failure.code() == ccr::CommonComputeRuntimeError::InvalidCanonicalJson);
    if (text.empty() || text.size() > GENERIC_MAX_BYTES) return;
    base::Json lenient;
    try {
      base::JsonReadOptions options = base::JsonReadOptions::lenient();
      options.max_depth = ccr::MAX_CANONICAL_DEPTH;  // deeper texts are refused for their depth
      lenient = base::parse_json(text, options);
    } catch (const base::JsonParseError&) {
      return;
    }
    std::string written;
    if (ccr::write_value(written, lenient)) check(written + "\n" != text);
  }
}

void spec(std::string_view text, bool original) {
  try {
    const ccr::CommonComputeExecutionSpec parsed =
        ccr::parse_execution_spec_kind(text, NOW, original);
    check(parsed.execution_spec_sha256 == ccr::sha256_hex(text));
    check(parsed.input_root_sha256 == ccr::input_root(parsed.inputs));
    check(ccr::parse_execution_spec_kind(text, NOW, original) == parsed);
  } catch (const ccr::CommonComputeRuntimeFailure&) {
  }
}

void assignment(std::string_view text) {
  try {
    const auto parsed = ccr::CommonComputeProviderAssignment::parse(text, NOW, provider());
    check(parsed.recipients.size() == 2);
    check(parsed.input_object_read_grants.size() == parsed.spec.inputs.size());
  } catch (const ccr::CommonComputeRuntimeFailure&) {
  }
}

void partition(std::string_view text) {
  using ccr::original_partition::QuarnOriginalWorkPartition;
  try {
    const QuarnOriginalWorkPartition parsed = QuarnOriginalWorkPartition::parse_proposal(text);
    check(ccr::canonical_json(parsed.to_json()) == text);
  } catch (const ccr::CommonComputeRuntimeFailure&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      generic(text);
      break;
    case 1:
      spec(text, false);
      break;
    case 2:
      spec(text, true);
      break;
    case 3:
      assignment(text);
      break;
    default:
      partition(text);
      break;
  }
  return 0;
}
