// The AI verifier protocol: what the agent and the AI common-compute consumer program say to each
// other over the consumer's standard input and output. One exchange is one request frame and the
// plaintexts of the job's objects from the agent, then one proof frame back. A frame is a 4-byte
// big-endian length and one document in the protocol's canonical JSON text. The documents are the
// request, the verification profile it carries, the object descriptors and the proof; a result is
// exact only when the consumer's proof equals, field for field, the one the request calls for.
//
// The module depends on base/ alone: the consumer program compiles it in unchanged. Pure functions
// and plain values; every failure is a VerifierProtocolFailure with one of six kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vellox_razod_agent::common_compute_installed_runner::ai_verifier_protocol {

inline constexpr std::size_t MAX_FRAME_BYTES = 131072;
inline constexpr std::size_t IO_CHUNK_BYTES = 65536;
inline constexpr std::uint64_t MAX_INTEGER = 9007199254740991ULL;  // 2^53 - 1
inline constexpr std::uint64_t MAX_OBJECT_BYTES = 67108848;        // 64 MiB less 16
inline constexpr std::uint64_t MAX_OBJECT_SET_BYTES = 134217728;   // 128 MiB
inline constexpr std::size_t MAX_OBJECTS = 32;

inline constexpr std::string_view REQUEST_FORMAT = "vellox-ai-compute-exact-consumer-request";
inline constexpr std::string_view PROOF_FORMAT = "vellox-ai-compute-exact-consumer-proof";
inline constexpr std::string_view PROFILE_FORMAT = "vellox-ai-compute-exact-result-profile";
inline constexpr std::string_view RESOURCES_FORMAT = "vellox-common-compute-runner-resources";
inline constexpr std::string_view PROFILE_ALGORITHM = "sha256-ordered-object-set-v1";

enum class VerifierProtocolError : std::uint8_t {
  InvalidDocument,
  InvalidProfile,
  InvalidObjects,
  Mismatch,
  Cancelled,
  Io,
};
// "invalid_document", "invalid_profile", "invalid_objects", "mismatch", "cancelled", "io".
std::string_view code(VerifierProtocolError error) noexcept;

class VerifierProtocolFailure : public std::runtime_error {
 public:
  explicit VerifierProtocolFailure(VerifierProtocolError error);
  VerifierProtocolError error() const noexcept { return error_; }

 private:
  VerifierProtocolError error_;
};
[[noreturn]] void fail(VerifierProtocolError error);

// ---- Canonical text ----------------------------------------------------------------------------

// Whether every number in the tree is an integer from 0 to 2^53 - 1.
bool integers(const base::Json& value);
// The canonical text of a value: no white space, members sorted by key bytes, the protocol's
// escapes, one final line feed, at most MAX_FRAME_BYTES. InvalidDocument for a number outside
// the integer rule, text that is not UTF-8 or a longer text.
std::string canonical_value(const base::Json& value);
// The value whose canonical text `bytes` is, byte for byte. InvalidDocument otherwise.
base::Json parse_value(std::string_view bytes);
// 64 lower-case hex digits.
std::string sha256(std::string_view bytes);

// ---- Documents ---------------------------------------------------------------------------------
//
// Every field is required and no other member is read. A record nested in a document may also be
// given as an array of its field values in declaration order; a top-level document may not: its
// bytes are what is hashed and compared, and it has one text only. Writers write objects.

struct ConsumerResources {
  std::string format{RESOURCES_FORMAT};
  std::uint64_t version = 1;
  std::string backend = "cpu";
  std::uint32_t cpu_threads = 1;
  std::uint64_t runner_ram_bytes = 0;

  base::Json to_json() const;
  static ConsumerResources read(const base::Json& value, bool nested);
  friend bool operator==(const ConsumerResources&, const ConsumerResources&) = default;
};

struct ExpectedOutput {
  std::string role;
  std::string media_type;
  std::uint64_t plaintext_bytes = 0;
  std::string plaintext_sha256;

  base::Json to_json() const;
  static ExpectedOutput read(const base::Json& value, bool nested);
  friend bool operator==(const ExpectedOutput&, const ExpectedOutput&) = default;
};

struct ObjectDescriptor {
  std::string object_id;
  std::string role;
  std::string media_type;
  std::uint64_t plaintext_bytes = 0;
  std::string plaintext_sha256;

  base::Json to_json() const;
  static ObjectDescriptor read(const base::Json& value, bool nested);
  friend bool operator==(const ObjectDescriptor&, const ObjectDescriptor&) = default;
};

struct VerificationProfile {
  std::string format{PROFILE_FORMAT};
  std::uint64_t version = 1;
  std::string product_namespace = "ai";
  std::string workload_kind;
  std::string algorithm{PROFILE_ALGORITHM};
  std::string producer_platform;
  std::string requester_platform;
  std::string producer_runner_revision_sha256;
  std::string model_profile_sha256;
  std::string target_pack_manifest_sha256;
  std::string consumer_revision_sha256;
  std::string input_root_sha256;
  std::vector<ExpectedOutput> expected_outputs;
  ConsumerResources consumer_resources;

  // InvalidProfile for a broken rule; InvalidDocument when only its canonical text is too long.
  void validate() const;
  // The digest of the validated profile's canonical text.
  std::string sha256() const;
  // The digest of `expected_outputs` alone, written as one top-level array.
  std::string output_inventory_sha256() const;
  base::Json to_json() const;
  static VerificationProfile read(const base::Json& value, bool nested);
  friend bool operator==(const VerificationProfile&, const VerificationProfile&) = default;
};

struct Proof {
  std::string format{PROOF_FORMAT};
  std::uint64_t version = 1;
  std::string job_id;
  std::string execution_spec_sha256;
  std::string output_contract_sha256;
  std::string input_root_sha256;
  std::string observed_output_inventory_sha256;

  base::Json to_json() const;
  static Proof read(const base::Json& value, bool nested);
  friend bool operator==(const Proof&, const Proof&) = default;
};

struct Request {
  std::string format{REQUEST_FORMAT};
  std::uint64_t version = 1;
  std::string job_id;
  std::string execution_spec_sha256;
  std::string output_contract_sha256;
  VerificationProfile verification_profile;
  std::vector<ObjectDescriptor> inputs;
  std::vector<ObjectDescriptor> outputs;

  // The request for a job: the profile's digest as its output contract, then validated.
  static Request create(std::string job_id, std::string execution_spec_sha256,
                        VerificationProfile profile, std::vector<ObjectDescriptor> inputs,
                        std::vector<ObjectDescriptor> outputs);
  // The rules in order; the first broken one decides the kind.
  void validate() const;
  // The proof this request calls for (after validating it).
  Proof proof() const;
  // Nothing when `received` is that proof; Mismatch for any difference.
  void verify_proof(const Proof& received) const;
  base::Json to_json() const;
  static Request read(const base::Json& value, bool nested);
  friend bool operator==(const Request&, const Request&) = default;
};

// Input roles and output roles, and the value forms of the documents.
bool input_role(std::string_view role) noexcept;
bool output_role(std::string_view role) noexcept;
bool media(std::string_view text) noexcept;
bool platform(std::string_view text) noexcept;
bool job_identifier(std::string_view text) noexcept;
// One list of descriptors: InvalidObjects for any broken rule.
void descriptors(const std::vector<ObjectDescriptor>& list, bool outputs);

template <class T>
std::string canonical(const T& document) {
  return canonical_value(document.to_json());
}
// One document of type T from its canonical text.
template <class T>
T parse(std::string_view bytes) {
  return T::read(parse_value(bytes), false);
}

// ---- Streams -----------------------------------------------------------------------------------

// What one read or write call of a stream did.
struct StreamStep {
  enum class Status : std::uint8_t { Done, Interrupted, Failed };
  Status status = Status::Done;
  std::size_t count = 0;  // bytes moved when Done; 0 at the end of a stream
};
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual StreamStep read(std::span<std::uint8_t> into) = 0;
};
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual StreamStep write(std::span<const std::uint8_t> from) = 0;
};
// A file descriptor, not owned: EINTR is Interrupted, other errors Failed.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  StreamStep read(std::span<std::uint8_t> into) override;

 private:
  int fd_;
};
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  StreamStep write(std::span<const std::uint8_t> from) override;

 private:
  int fd_;
};

// True to go on; asked before and after every call on a stream, from any thread.
using ContinueCheck = std::function<bool()>;

void read_exact(ByteReader& stream, std::span<std::uint8_t> buffer, const ContinueCheck& check);
// One frame's body: the length is bounded before any body byte is read or allocated.
std::string read_frame_body(ByteReader& stream, const ContinueCheck& check);
// Succeeds only at the end of the stream; one more byte is InvalidObjects.
void require_eof(ByteReader& stream, const ContinueCheck& check);
void write_bytes(ByteWriter& stream, std::span<const std::uint8_t> bytes,
                 const ContinueCheck& check);
void write_frame_text(ByteWriter& stream, const std::string& text, const ContinueCheck& check);

template <class T>
T read_frame(ByteReader& stream, const ContinueCheck& check) {
  const std::string body = read_frame_body(stream, check);
  return parse<T>(body);
}
// The document is written whole before its header goes out.
template <class T>
void write_frame(ByteWriter& stream, const T& document, const ContinueCheck& check) {
  if (!check()) fail(VerifierProtocolError::Cancelled);
  const std::string text = canonical(document);
  write_frame_text(stream, text, check);
}

}  // namespace vellox_razod_agent::common_compute_installed_runner::ai_verifier_protocol
