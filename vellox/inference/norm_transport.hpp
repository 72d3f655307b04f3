// Hands a norm comparison to another process: a request stream (one framed control document,
// then the bare payloads) and an observation stream that must hold exactly the one document the
// request determines, save each metric's observed error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "vellox/inference/norm_consumer.hpp"
#include "vellox/inference/norm_profile.hpp"

namespace vellox::inference::norm_transport {

using norm_consumer::NormComparisonSelection;
using norm_consumer::NormOriginalObjects;
using norm_profile::ProposedNormProfile;

inline constexpr std::size_t MAX_CONTROL = 131072;
inline constexpr std::size_t CHUNK_BYTES = 65536;
inline constexpr std::int64_t MAX_SAFE = 9007199254740991;
inline constexpr std::string_view REQUEST_FORMAT = "vellox-ai-proposed-norm-transport-request";
inline constexpr std::string_view OBSERVATION_FORMAT =
    "vellox-ai-proposed-norm-transport-observation";

// Any answer that counts as true lets the work go on; a failing callback's own error passes.
using Permission = std::function<bool()>;

// Not an InferenceNormError: a handler for that one does not catch it.
class InferenceNormTransportError : public std::invalid_argument {
 public:
  explicit InferenceNormTransportError(std::string_view short_code)
      : std::invalid_argument("inference_norm_transport_" + std::string(short_code)),
        code_(what()) {}
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

// What a stream throws when a call was interrupted by a signal: the call is retried.
class StreamInterrupted : public std::runtime_error {
 public:
  StreamInterrupted() : std::runtime_error("interrupted") {}
};
// What a stream throws on an input/output error or when used after it was closed.
class StreamIoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NormReadStream {
 public:
  virtual ~NormReadStream() = default;
  // 1 to `limit` bytes; an empty string at the end of the stream; nullopt when no data is ready.
  virtual std::optional<std::string> read(std::size_t limit) = 0;
};

class NormWriteStream {
 public:
  virtual ~NormWriteStream() = default;
  // How many leading bytes of `piece` were taken; nullopt when the write would block.
  virtual std::optional<std::size_t> write(std::string_view piece) = 0;
  virtual void flush() = 0;
};

struct NormOutputBinding {
  std::string sample_id;
  std::string output_object_id;
  std::int64_t plaintext_bytes = 0;
  std::string plaintext_sha256;
  friend bool operator==(const NormOutputBinding&, const NormOutputBinding&) = default;
};

class PreparedNormTransport {
 public:
  PreparedNormTransport(const ProposedNormProfile& profile, NormComparisonSelection context,
                        const std::vector<NormOutputBinding>& outputs,
                        Permission continue_permitted);

  const std::string& request_document() const noexcept { return document_; }
  const std::string& request_sha256() const noexcept { return sha256_; }

  // Validates and hashes every sample before the first byte is written; flushes at the end.
  void write_request(NormWriteStream& stream,
                     const std::vector<NormOriginalObjects>& objects) const;
  // The observation document as read, once it equals the expected one byte for byte.
  base::Json read_observation(NormReadStream& stream) const;

 private:
  ProposedNormProfile profile_;
  NormComparisonSelection context_;
  std::vector<NormOutputBinding> outputs_;  // in the profile's sample order
  std::string document_;
  std::string sha256_;
  Permission permitted_;
};

namespace detail {
[[noreturn]] void fail(std::string_view short_code);
void require_permission(const Permission& permitted);
bool digest(const base::Json& value) noexcept;
bool safe(const base::Json& value);
std::string control_bytes(const base::Json& value);
std::string read_exact(NormReadStream& stream, std::size_t count, const Permission& permitted);
base::Json read_frame(NormReadStream& stream, const Permission& permitted);
void require_end(NormReadStream& stream, const Permission& permitted);
void write_chunks(NormWriteStream& stream, std::string_view raw, const Permission& permitted);
std::string chunked_sha256(std::string_view raw, const Permission& permitted);
}  // namespace detail

}  // namespace vellox::inference::norm_transport
