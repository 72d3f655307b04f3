// The AI verifier protocol's readers as the consumer program meets them: one frame read off a
// stream and decoded as a request (then validated, its proof derived and its objects' plaintexts
// read to the end of the stream), as a proof and as a verification profile. Whatever the bytes,
// a reader answers a document or one of its six failures, and a document it accepts writes back
// to the very bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vellox-razod-agent/src/documents/common_compute_installed_runner/ai_verifier_protocol/ai_verifier_protocol.hpp"

namespace {

namespace avp = vellox_razod_agent::common_compute_installed_runner::ai_verifier_protocol;

class BytesReader final : public avp::ByteReader {
 public:
  BytesReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  avp::StreamStep read(std::span<std::uint8_t> into) override {
    // Odd-sized reads, so that chunk boundaries fall everywhere.
    const std::size_t n = std::min({into.size(), size_ - at_, std::size_t{4093}});
    std::copy_n(data_ + at_, n, into.data());
    at_ += n;
    return {avp::StreamStep::Status::Done, n};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

const avp::ContinueCheck ALWAYS = [] { return true; };

template <class T>
void read_one(const std::uint8_t* data, std::size_t size) {
  BytesReader stream(data, size);
  try {
    const std::string body = avp::read_frame_body(stream, ALWAYS);
    const T document = avp::parse<T>(body);
    // The positional form of a nested record reads, and writes back as an object.
    const std::string again = avp::canonical(document);
    if (avp::parse<T>(again) != document) __builtin_trap();
  } catch (const avp::VerifierProtocolFailure&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BytesReader stream(data, size);
  try {
    const avp::Request request = avp::read_frame<avp::Request>(stream, ALWAYS);
    request.validate();
    (void)request.proof();
    std::uint8_t buffer[65536];
    for (const auto* list : {&request.inputs, &request.outputs}) {
      for (const avp::ObjectDescriptor& object : *list) {
        for (std::uint64_t left = object.plaintext_bytes; left > 0;) {
          const std::size_t chunk =
              static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer));
          avp::read_exact(stream, std::span(buffer, chunk), ALWAYS);
          left -= chunk;
        }
      }
    }
    avp::require_eof(stream, ALWAYS);
  } catch (const avp::VerifierProtocolFailure&) {
  }
  read_one<avp::Proof>(data, size);
  read_one<avp::VerificationProfile>(data, size);
  return 0;
}
