// The broker's command line, its three methods and their answers.
#include "device-signer/src/broker/broker.hpp"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "device-signer/src/broker/messages.hpp"

namespace device_signer::broker {
namespace {

using Code = CommonComputeBrokerError::Code;

// Marked noreturn so that callers can use a check followed by fail() as a guard and rely on the
// condition afterwards.
[[noreturn]] void fail(Code code) { throw CommonComputeBrokerError(code); }

// Overwrites the characters the string holds now; its length stays the same. Storage the string
// gave up in an earlier reallocation isn't reached, which is why secret strings here are reserved
// to full size before they are filled.
void wipe(std::string& text) noexcept {
  base::crypto::secure_zero(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

// Wipes a buffer on every way out of the scope that owns it.
template <class Buffer>
struct Wiped {
  // Held by reference, so declare the guard after its buffer: locals are destroyed in reverse
  // order, and the wipe then runs while the buffer still exists.
  Buffer& buffer;
  ~Wiped() {
    if constexpr (std::is_same_v<Buffer, std::string>) {
      wipe(buffer);
    } else {
      base::crypto::secure_zero(buffer);
    }
  }
};
template <class Buffer>
Wiped(Buffer&) -> Wiped<Buffer>;

// Also true for an empty view, so callers that need a certain length test it separately.
bool all_zero(base::ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// ---- Command line -------------------------------------------------------------------------------

struct Method {
  std::string_view name;
  std::vector<std::string_view> options;  // exactly this set
};

// The single list of accepted calls. run_method picks the branch by name and sends whatever is
// left to the shared-secret method, so a new entry here needs its own branch there.
const std::array<Method, 3>& methods() {
  static const std::array<Method, 3> table{{
      {"common-compute-identity", {"--installation-id"}},
      {"common-compute-sign", {}},
      {"common-compute-x25519-shared-secret", {"--peer-public-key"}},
  }};
  return table;
}

// Holds views into the argument strings, so those must outlive the call.
struct Call {
  std::string_view method;
  std::vector<std::pair<std::string_view, std::string_view>> options;

  // An empty result means the option is absent. That is unambiguous because parse() refuses empty
  // values.
  std::string_view option(std::string_view name) const {
    for (const auto& [key, value] : options) {
      if (key == name) return value;
    }
    return {};
  }
};

// Takes the method name and then name-value pairs, and returns only if the options are exactly
// those the method lists. The methods can therefore read their options without checking for
// presence.
Call parse(std::span<const std::string> arguments) {
  if (arguments.empty()) fail(Code::invalid_arguments);
  Call call{.method = arguments[0], .options = {}};
  const std::span<const std::string> rest = arguments.subspan(1);
  if (rest.size() % 2 != 0) fail(Code::invalid_arguments);
  for (std::size_t i = 0; i < rest.size(); i += 2) {
    const std::string_view name = rest[i];
    const std::string_view value = rest[i + 1];
    // The lookup finds a name given earlier, so a repeated option is refused instead of the first
    // or last one winning.
    if (!name.starts_with("--") || value.empty() || !call.option(name).empty()) {
      fail(Code::invalid_arguments);
    }
    call.options.emplace_back(name, value);
  }
  const auto method = std::find_if(methods().begin(), methods().end(),
                                   [&](const Method& m) { return m.name == call.method; });
  // Equal counts, distinct names and every required name present together mean the two sets are
  // the same. Identity called with only --peer-public-key passes the count, one against one, and
  // fails in the loop below.
  if (method == methods().end() || call.options.size() != method->options.size()) {
    fail(Code::invalid_arguments);
  }
  for (std::string_view required : method->options) {
    if (call.option(required).empty()) fail(Code::invalid_arguments);
  }
  return call;
}

// ---- Answers ------------------------------------------------------------------------------------

struct P256Identity {
  std::string assurance;
  std::string fingerprint;
  std::string public_key;

  base::Json json() const {
    return base::Json(base::JsonObject{
        {"assurance", assurance}, {"fingerprint", fingerprint}, {"public_key", public_key}});
  }
};

P256Identity p256_identity(const NativeKey& key) {
  // Accepts only the uncompressed P-256 form: the byte 0x04, then 32 bytes each for X and Y, 65 in
  // all. The fingerprint and the encoded key both cover that whole form, prefix included.
  const std::optional<base::Bytes> point = key.key.public_key_external_representation();
  if (!point || point->size() != 65 || (*point)[0] != 0x04) fail(Code::key_unavailable);
  return {.assurance = key.assurance,
          .fingerprint = fingerprint(*point),
          .public_key = base::base64url_encode(*point)};
}

// Writes the canonical text of `record` and one line feed through `write_output`; the encoded
// bytes are wiped whether or not the write succeeds.
void emit_canonical(const base::Json& record,
                    const std::function<void(base::ByteView)>& write_output) {
  std::optional<std::string> text = canonical_json_bytes(record, MAX_INPUT_CHUNK);
  if (!text) fail(Code::invalid_arguments);  // the answers are always canonical; never reached
  Wiped wiped_text{*text};
  std::string line;
  // Room for the text and its line feed is taken at once, so the appends below can't reallocate
  // and leave an unwiped copy behind.
  line.reserve(text->size() + 1);
  Wiped wiped_line{line};
  line.append(*text).push_back('\n');
  write_output(base::ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
}

// The canonical answer {"format":...,"schema_version":1,<member>:<text>} with its line feed. The
// secret member sorts after the other two and needs no escapes, so it is spliced into the
// canonical text of the fixed members: no copy of it lands in a JSON value, which could not be
// wiped.
void emit_secret_answer(std::string_view format, std::string_view member, std::string_view text,
                        const std::function<void(base::ByteView)>& write_output) {
  std::optional<std::string> head = canonical_json_bytes(
      base::Json(base::JsonObject{{"format", format}, {"schema_version", 1}}), MAX_INPUT_CHUNK);
  if (!head) fail(Code::invalid_arguments);  // never reached
  std::string answer;
  // The pieces spliced in below add eight characters of punctuation and line feed, and the head
  // loses its brace, so the answer fits with one to spare and never moves while it holds the
  // secret.
  answer.reserve(head->size() + member.size() + text.size() + 8);
  Wiped wiped{answer};
  // With the member "signature" and the text "abc", the head ending in "schema_version":1} loses
  // its brace and goes on as ,"signature":"abc"} and a line feed.
  answer.append(*head, 0, head->size() - 1);  // without its closing brace
  answer.append(",\"").append(member).append("\":\"").append(text).append("\"}\n");
  write_output(base::ByteView(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
}

// ---- Methods ------------------------------------------------------------------------------------

void identity_method(const Call& call, Backend& backend,
                     const std::function<void(base::ByteView)>& write_output) {
  const std::string_view installation_id = call.option("--installation-id");
  if (!valid_uuid(installation_id)) fail(Code::invalid_arguments);
  // In this order: a missing installation key ends the call before the others are touched.
  const NativeKey installation_key = backend.installation_key(installation_id);
  const NativeKey signing_key = backend.signing_key(true);
  const TransportKey transport_key = backend.transport_key(true);

  const std::array<std::uint8_t, 32> transport_public = transport_key.public_key();
  // An all-zero X25519 public key is useless for key agreement. Like the checks in p256_identity,
  // this one comes before any output, so a bad key never leaves a partial identity behind.
  if (all_zero(transport_public)) fail(Code::key_unavailable);
  const P256Identity common = p256_identity(signing_key);
  const P256Identity installation = p256_identity(installation_key);
  const base::Json transport(
      base::JsonObject{{"fingerprint", fingerprint(transport_public)},
                       {"public_key", base::base64url_encode(transport_public)}});
  emit_canonical(base::Json(base::JsonObject{{"common_signing_key", common.json()},
                                             {"format", "vellox-common-compute-native-identity"},
                                             {"installation_id", installation_id},
                                             {"installation_signing_key", installation.json()},
                                             {"schema_version", 1},
                                             {"transport_key", transport}}),
                 write_output);
}

void sign_method(Backend& backend,
                 const std::function<base::Bytes(std::size_t maximum_bytes)>& read_input,
                 const std::function<void(base::ByteView)>& write_output) {
  // Input is read before the backend is asked for a key, so empty or oversized input ends the call
  // without touching one.
  base::Bytes message = read_input(MAX_MESSAGE_BYTES);
  Wiped wiped_message{message};
  const NativeKey signing_key = backend.signing_key(false);
  const P256Identity identity = p256_identity(signing_key);
  // The message is checked against the fingerprint and public key of the very key about to sign,
  // which is why the key is fetched first. Nothing that fails this check reaches sign_raw.
  if (!valid_common_signing_message(message, identity.fingerprint, identity.public_key)) {
    fail(Code::invalid_arguments);
  }
  // The whole message as read: tag, separator, proof and its line feed; no other framing.
  base::Bytes signature = sign_raw(signing_key.key, message);
  Wiped wiped_signature{signature};
  std::string text = base::base64url_encode(signature);
  Wiped wiped_text{text};
  emit_secret_answer("vellox-common-compute-native-signature", "signature", text, write_output);
}

bool peer_key_form(std::string_view text) {
  // 32 bytes are 256 bits, which take 43 base64url characters of six bits without padding. A "="
  // or a character of the ordinary base64 alphabet such as "+" is refused.
  return text.size() == 43 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

void shared_secret_method(const Call& call, Backend& backend,
                          const std::function<void(base::ByteView)>& write_output) {
  const std::string_view peer_text = call.option("--peer-public-key");
  if (!peer_key_form(peer_text)) fail(Code::invalid_arguments);
  // The peer key is fully decoded and measured before the transport key is requested, so a
  // malformed one never gets that far.
  const std::optional<base::Bytes> peer = decode_base64url(peer_text, 32, true);
  if (!peer || peer->size() != 32) fail(Code::invalid_arguments);
  const TransportKey transport_key = backend.transport_key(false);
  base::Bytes secret = transport_key.shared_secret(*peer);
  Wiped wiped_secret{secret};
  // X25519 gives an all-zero result when the peer's point has low order. Such a secret is the same
  // whatever the private key is, so it is refused instead of returned.
  if (secret.size() != 32 || all_zero(secret)) fail(Code::signature_failed);
  std::string text = base::base64url_encode(secret);
  Wiped wiped_text{text};
  emit_secret_answer("vellox-common-compute-shared-secret", "shared_secret", text, write_output);
}

// Appends to `out`, moving it to a larger buffer by hand so that no reallocation leaves an
// unwiped copy of what it held.
void append_wiping(base::Bytes& out, base::ByteView piece) {
  // Compares free room with the piece by subtraction, as size never exceeds capacity, so the test
  // itself can't overflow.
  if (out.capacity() - out.size() < piece.size()) {
    base::Bytes larger;
    // At least doubles, to keep the number of moves low. With 90 of 100 bytes used and 20
    // arriving, it reserves the larger of 110 and 200.
    larger.reserve(std::max(out.size() + piece.size(), 2 * out.capacity()));
    larger.assign(out.begin(), out.end());
    // The old storage is cleared before the swap; afterwards it belongs to larger and is freed at
    // the end of this block.
    base::crypto::secure_zero(out);
    out.swap(larger);
  }
  out.insert(out.end(), piece.begin(), piece.end());
}

}  // namespace

// Reads to the end of the stream and returns between 1 and maximum_bytes bytes. The caller owns
// the result and has to wipe it, as sign_method does; on failure it is wiped here.
base::Bytes read_standard_input(std::istream& in, std::size_t maximum_bytes) {
  if (maximum_bytes < 1) fail(Code::invalid_arguments);
  base::Bytes result;
  std::array<std::uint8_t, MAX_INPUT_CHUNK> chunk{};
  Wiped wiped_chunk{chunk};
  try {
    for (;;) {
      const std::size_t remaining = maximum_bytes - result.size();
      // One byte beyond the budget tells excess input without reading all of it.
      const std::size_t ask = std::min(remaining + 1, MAX_INPUT_CHUNK);
      in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(ask));
      // Only bad() counts as an error, because a read that meets the end early also sets the fail
      // bit while gcount() still reports the bytes it delivered.
      if (in.bad()) throw std::runtime_error("standard input failed");
      const auto got = static_cast<std::size_t>(in.gcount());
      if (got == 0) break;
      if (got > remaining) fail(Code::invalid_arguments);
      append_wiping(result, base::ByteView(chunk.data(), got));
      base::crypto::secure_zero(std::span<std::uint8_t>(chunk.data(), got));
      if (in.eof()) break;
    }
  } catch (...) {
    // The chunk has its own guard, but result is handed out on success and so is wiped only on
    // this path. The bare throw passes on the original exception.
    base::crypto::secure_zero(result);
    throw;
  }
  if (result.empty()) fail(Code::invalid_arguments);
  return result;
}

// Turns the key's DER signature into the fixed 64-byte form, r followed by s, each as 32
// big-endian bytes.
base::Bytes sign_raw(const platform::keychain::Key& key, base::ByteView message) {
  std::optional<base::Bytes> der = key.sign_ecdsa_sha256(message);
  if (!der || der->empty()) fail(Code::signature_failed);
  Wiped wiped_der{*der};
  // d2i_ECDSA_SIG moves this pointer past what it parsed, so comparing it with the end of the
  // buffer shows whether bytes are left over.
  const unsigned char* cursor = der->data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(
      d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der->size())), &ECDSA_SIG_free);
  // The whole DER must be one signature.
  if (!signature || cursor != der->data() + der->size()) fail(Code::signature_failed);
  base::Bytes raw(64);
  // DER drops leading zero bytes, so the numbers are padded back on the left: an r of 31 bytes is
  // written as one zero byte and then the 31. A number too large for 32 bytes gives -1 and is
  // refused.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), raw.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), raw.data() + 32, 32) != 32) {
    base::crypto::secure_zero(raw);
    fail(Code::signature_failed);
  }
  return raw;
}

void run_method(std::span<const std::string> arguments, Backend& backend,
                const std::function<base::Bytes(std::size_t maximum_bytes)>& read_input,
                const std::function<void(base::ByteView)>& write_output) {
  // Parsing ends the call for unknown methods or wrong options before the backend, input or output
  // is used. It also makes the final else below certain to be the shared-secret method.
  const Call call = parse(arguments);
  if (call.method == "common-compute-identity") {
    identity_method(call, backend, write_output);
  } else if (call.method == "common-compute-sign") {
    sign_method(backend, read_input, write_output);
  } else {
    shared_secret_method(call, backend, write_output);
  }
}

void run_method_on_streams(std::span<const std::string> arguments, Backend& backend,
                           std::istream& in, std::ostream& out) {
  run_method(
      arguments, backend,
      [&](std::size_t maximum_bytes) { return read_standard_input(in, maximum_bytes); },
      [&](base::ByteView bytes) {
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // Flushing before the test makes an error that buffering would have hidden show up here,
        // so run() doesn't return 0 for an answer that failed to go out.
        out.flush();
        if (!out) throw std::runtime_error("standard output failed");
      });
}

int run(std::span<const std::string> arguments, std::istream& in, std::ostream& out,
        std::ostream& err, Backend& backend) {
  // Everything thrown below, from bad arguments to a failed write, ends here as the same line on
  // err and the return value 1. The error codes passed to fail() therefore reach only those who
  // call run_method or run_method_on_streams directly.
  try {
    run_method_on_streams(arguments, backend, in, out);
    return 0;
  } catch (...) {
    // The kind of failure is never told.
    err << REJECTION_LINE << std::flush;
    return 1;
  }
}

}  // namespace device_signer::broker
