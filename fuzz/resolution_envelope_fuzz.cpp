// Feeds resolution envelopes to parse_resolution_envelope under the test key at the sample
// moment. The first byte chooses: even, the envelope bytes as received; odd, a payload document
// that the target signs with the test key, so that mutants reach the payload's parts, policy,
// binding, window and identity. Only ResolutionFailure may come out; an accepted envelope is
// exactly its canonical bytes, reads again to the same envelope and its payload validates; a
// payload the writer writes and signs is never refused as non-canonical, badly signed or of an
// unknown key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz/network_samples.hpp"

namespace {

namespace rs = vellox_razod_agent::resolution;
namespace samples = fuzz::network_samples;

void check(bool condition) {
  if (!condition) std::abort();
}

void parse_envelope(std::string_view bytes) {
  rs::ResolutionEnvelope envelope;
  try {
    envelope = rs::parse_resolution_envelope(bytes, samples::keyring(), samples::NOW);
  } catch (const rs::ResolutionFailure&) {
    return;
  }
  check(envelope.canonical_bytes() == bytes);
  check(rs::parse_resolution_envelope(envelope.canonical_bytes(), samples::keyring(),
                                      samples::NOW) == envelope);
  envelope.payload.validate(samples::NOW);
}

void signed_payload(std::string_view text) {
  std::optional<rs::ResolutionPayload> payload;
  try {
    payload = rs::ResolutionPayload::read(base::parse_json(text));
  } catch (const std::exception&) {
    return;  // not JSON: nothing to sign
  }
  if (!payload) return;
  std::string bytes;
  try {
    bytes = rs::testing::sign(*payload).canonical_bytes();
  } catch (const rs::ResolutionFailure&) {
    return;  // nothing the writer can write
  }
  parse_envelope(bytes);
  try {
    rs::parse_resolution_envelope(bytes, samples::keyring(), samples::NOW);
  } catch (const rs::ResolutionFailure& failure) {
    check(failure.code() != rs::ResolutionError::NonCanonical &&
          failure.code() != rs::ResolutionError::InvalidSignature &&
          failure.code() != rs::ResolutionError::UnknownKey &&
          failure.code() != rs::ResolutionError::InvalidJson);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    parse_envelope(rest);
  else
    signed_payload(rest);
  return 0;
}
