// VelloxDeviceSigner: one job per run. Its desktop verbs `public-key` and `sign` use the
// installation key (one P-256 key per installation id, in the user's keychain) for two callers,
// the desktop application and the local service, recognised by their code signatures; a first
// argument beginning with "common-compute-" runs the common-compute key broker instead.
//
// A run succeeds with its answer, one compact JSON object and a line feed, on standard output and
// exit status 0; any failure writes only "device signer rejected request" and a line feed to
// standard error and exits with status 1. The reason is never shown.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "device-signer/src/peer_identity.hpp"
#include "platform/keychain.hpp"

namespace device_signer {

// The code-signing identifiers of the two desktop-verb callers.
inline constexpr std::string_view DESKTOP_IDENTIFIER = "ai.vellox.local";
inline constexpr std::string_view SERVICE_IDENTIFIER = "ai.vellox.local.runtime";

inline constexpr std::string_view KEY_LABEL = "Vellox installation key";
// The generic-password service of the legacy access markers (one per installation id).
inline constexpr std::string_view ACCESS_MARKER_SERVICE = "ai.vellox.local.device-key-acl.v1";
inline constexpr std::string_view BROKER_PREFIX = "common-compute-";

inline constexpr std::string_view ASSURANCE_SECURE_ENCLAVE = "secure-enclave";
inline constexpr std::string_view ASSURANCE_KEYCHAIN = "keychain";

enum class SignerErrorCode {
  invalidArguments,
  unauthorizedCaller,
  keyUnavailable,
  signatureFailed
};

// A failure of a desktop verb. It never reaches the caller: every failure prints the same line.
class SignerError : public std::runtime_error {
 public:
  explicit SignerError(SignerErrorCode code);
  SignerErrorCode code() const noexcept { return code_; }

 private:
  SignerErrorCode code_;
};

// What the program reaches of the platform: the root of the user's keychain (none when the user
// has no home folder: every key operation then fails).
struct Environment {
  std::optional<std::filesystem::path> keychain_root;
};
// The environment of a real run: the user's own keychain.
Environment process_environment();

// The whole program: `arguments` are those after the program path. Never throws.
int run(std::span<const std::string> arguments, const Environment& environment, std::istream& input,
        std::ostream& output, std::ostream& error);

// ---- Pieces, exposed for their tests ----

// A verb and its options as given. Throws SignerError(invalidArguments) when there is no verb or
// an unknown one, an odd count, a name without "--", a repeated name, an empty value, missing or
// extra options, or an installation id outside its pattern.
struct CommandLine {
  std::string verb;
  std::map<std::string, std::string, std::less<>> options;
};
CommandLine read_command_line(std::span<const std::string> arguments);

// A lower-case UUID of version 1 to 5 with the RFC 4122 variant, 36 characters.
bool is_installation_id(std::string_view text) noexcept;

// The code-signing identifier the parent must carry to sign for `path`; none for a path that is
// not signable.
std::optional<std::string_view> expected_parent(std::string_view path) noexcept;

// The seven lines of the installation proof, each ended by a line feed.
std::string installation_proof_message(std::string_view method, std::string_view path,
                                       std::string_view body_sha256, std::string_view timestamp,
                                       std::string_view nonce, std::string_view installation_id);

// An X9.62 DER ECDSA signature as 64 raw bytes (r then s, 32 bytes each, big-endian); none when
// the DER is malformed or an integer does not fit.
std::optional<base::Bytes> raw_ecdsa_signature(base::ByteView der);
// A DER length at `position` (advanced past it); short form, or long form of one or two bytes.
std::optional<std::size_t> read_length(base::ByteView bytes, std::size_t& position);
// A DER integer's bytes as exactly 32 bytes: leading zeros beyond 32 dropped, shorter ones padded.
std::optional<base::Bytes> normalize_integer(base::ByteView integer);

struct InstallationKey {
  platform::keychain::Key key;
  std::string assurance;
};
// The installation key of `installation_id`: found in the data-protection keychain, else in the
// file-based one (its access rebuilt when its marker does not match), else created there with a
// marker. Of two runs that create it at once, both go on with the one created first, which every
// later lookup finds. Throws SignerError(keyUnavailable).
InstallationKey load_or_create_key(platform::keychain::Keychain& keychain,
                                   std::string_view installation_id);

// Authorizes the parent process as the program signed with `expected_identifier` and the
// signer's own team, bound to that process first (peer_identity::BoundParent); the verb confirms
// the binding again once its answer is written. Throws SignerError(unauthorizedCaller).
peer_identity::BoundParent authorize_parent(std::string_view expected_identifier);

}  // namespace device_signer
