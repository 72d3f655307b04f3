#include "device-signer/src/signer.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <istream>
#include <ostream>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "device-signer/src/broker_entry.hpp"
#include "device-signer/src/common.hpp"
#include "device-signer/src/peer_identity.hpp"
#include "platform/code_signing.hpp"
#include "platform/processes.hpp"

namespace device_signer {
namespace {

namespace keychain = platform::keychain;
namespace signing = platform::code_signing;

using enum SignerErrorCode;

constexpr std::array<std::string_view, 1> PUBLIC_KEY_OPTIONS{"--installation-id"};
constexpr std::array<std::string_view, 6> SIGN_OPTIONS{
    "--method", "--path", "--body-sha256", "--timestamp", "--nonce", "--installation-id"};

struct SignablePath {
  std::string_view path;
  std::string_view parent;
};
constexpr std::array<SignablePath, 10> SIGNABLE_PATHS{{
    {"/v1/league/submissions", DESKTOP_IDENTIFIER},
    {"/v1/league/heartbeats", DESKTOP_IDENTIFIER},
    {"/v1/protected-storage/custody/prepare", SERVICE_IDENTIFIER},
    {"/v1/protected-storage/custody/commit", SERVICE_IDENTIFIER},
    {"/v1/protected-storage/custody/restore", SERVICE_IDENTIFIER},
    {"/v1/protected-storage/custody/release", SERVICE_IDENTIFIER},
    {"/v1/feedback", SERVICE_IDENTIFIER},
    {"/v2/plans", SERVICE_IDENTIFIER},
    {"/v3/plans", SERVICE_IDENTIFIER},
    {"/v4/family-sessions", SERVICE_IDENTIFIER},
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_base64url_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_';
}

template <class Predicate>
bool all_of_length(std::string_view text, std::size_t length, Predicate predicate) {
  return text.size() == length && std::all_of(text.begin(), text.end(), predicate);
}

base::ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

base::Bytes tag_of(std::string_view installation_id) {
  std::string tag(INSTALLATION_TAG_PREFIX);
  tag += installation_id;
  return base::Bytes(tag.begin(), tag.end());
}

// Any keychain error counts as no key.
std::optional<keychain::PrivateKey> stored_key(const keychain::Keychains& keychains,
                                               base::ByteView tag, bool data_protection) {
  try {
    return keychains.find_private_key(
        data_protection ? keychain::Keychain::DataProtection : keychain::Keychain::FileBased, tag);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

base::Bytes legacy_access_marker(const keychain::PrivateKey& key) {
  try {
    const base::Sha256Digest digest = base::sha256(key.public_point());
    return base::Bytes(digest.begin(), digest.end());
  } catch (const std::exception&) {
    throw SignerError(keyUnavailable);
  }
}

void mark_legacy_access_current(keychain::Keychains& keychains, const keychain::PrivateKey& key,
                                std::string_view installation_id) {
  const base::Bytes marker = legacy_access_marker(key);
  try {
    // An existing marker stays, whatever it holds.
    (void)keychains.add_generic_password(keychain::Keychain::FileBased, ACCESS_MARKER_SERVICE,
                                         installation_id, marker);
  } catch (const std::exception&) {
    throw SignerError(keyUnavailable);
  }
}

// Writes the answer and its line feed; the encoded answer is cleared afterwards.
void write_answer(std::ostream& output, std::string answer) {
  output << answer;
  output << '\n';
  output.flush();
  base::crypto::secure_zero(answer);
  if (!output) throw std::runtime_error("standard output failed");
}

void public_key(const CommandLine& command, const Environment& environment, std::ostream& output) {
  const std::string& installation_id = command.options.find("--installation-id")->second;
  authorize_parent(DESKTOP_IDENTIFIER);
  if (!environment.keychain_root) throw SignerError(keyUnavailable);
  keychain::Keychains keychains(*environment.keychain_root);
  const InstallationKey key = load_or_create_key(keychains, installation_id);
  base::Bytes point;
  try {
    point = key.key.public_point();
  } catch (const std::exception&) {
    throw SignerError(keyUnavailable);
  }
  if (point.size() != 65 || point[0] != 0x04) throw SignerError(keyUnavailable);
  write_answer(output, R"({"format":"vellox-installation-key","schema":1,"public_key":")" +
                           base::base64url_encode(point) + R"(","fingerprint":")" +
                           fingerprint(point) + R"(","assurance":")" + key.assurance + "\"}");
}

void sign(const CommandLine& command, const Environment& environment, std::ostream& output) {
  const auto option = [&](std::string_view name) -> const std::string& {
    return command.options.find(name)->second;
  };
  if (option("--method") != "POST") throw SignerError(invalidArguments);
  const std::optional<std::string_view> parent = expected_parent(option("--path"));
  if (!parent) throw SignerError(invalidArguments);
  authorize_parent(*parent);
  if (!environment.keychain_root) throw SignerError(keyUnavailable);
  keychain::Keychains keychains(*environment.keychain_root);
  // Made before the remaining checks: a first call with a bad nonce still leaves the key.
  const InstallationKey key = load_or_create_key(keychains, option("--installation-id"));
  if (!base::is_lower_hex(option("--body-sha256"), 64) ||
      !all_of_length(option("--timestamp"), 10, is_digit) ||
      !all_of_length(option("--nonce"), 43, is_base64url_character)) {
    throw SignerError(invalidArguments);
  }
  std::string message = installation_proof_message(option("--method"), option("--path"),
                                                   option("--body-sha256"), option("--timestamp"),
                                                   option("--nonce"), option("--installation-id"));
  base::Bytes der;
  try {
    der = key.key.sign_message_x962_sha256(as_bytes(message));
  } catch (const std::exception&) {
    base::crypto::secure_zero(message);
    throw SignerError(signatureFailed);
  }
  base::crypto::secure_zero(message);
  std::optional<base::Bytes> raw = raw_ecdsa_signature(der);
  base::crypto::secure_zero(der);
  if (!raw || raw->size() != 64) throw SignerError(signatureFailed);
  std::string answer = R"({"format":"vellox-installation-signature","schema":1,"signature":")" +
                       base::base64url_encode(*raw) + "\"}";
  base::crypto::secure_zero(*raw);
  write_answer(output, std::move(answer));
}

}  // namespace

SignerError::SignerError(SignerErrorCode code)
    : std::runtime_error("device signer rejected request"), code_(code) {}

bool is_installation_id(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!is_lower_hex_digit(c)) {
      return false;
    }
  }
  return text[14] >= '1' && text[14] <= '5' &&
         (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

CommandLine read_command_line(std::span<const std::string> arguments) {
  if (arguments.empty() || (arguments[0] != "public-key" && arguments[0] != "sign")) {
    throw SignerError(invalidArguments);
  }
  CommandLine command{.verb = arguments[0], .options = {}};
  const std::span<const std::string> pairs = arguments.subspan(1);
  if (pairs.size() % 2 != 0) throw SignerError(invalidArguments);
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    const std::string& name = pairs[i];
    const std::string& value = pairs[i + 1];
    // A value may itself begin with "--": it is still the value.
    if (!name.starts_with("--") || value.empty() || !command.options.emplace(name, value).second) {
      throw SignerError(invalidArguments);
    }
  }
  const std::span<const std::string_view> required =
      command.verb == "sign" ? std::span<const std::string_view>(SIGN_OPTIONS)
                             : std::span<const std::string_view>(PUBLIC_KEY_OPTIONS);
  if (command.options.size() != required.size()) throw SignerError(invalidArguments);
  for (const std::string_view name : required) {
    if (!command.options.contains(name)) throw SignerError(invalidArguments);
  }
  if (!is_installation_id(command.options.find("--installation-id")->second)) {
    throw SignerError(invalidArguments);
  }
  return command;
}

std::optional<std::string_view> expected_parent(std::string_view path) noexcept {
  for (const SignablePath& signable : SIGNABLE_PATHS) {
    if (signable.path == path) return signable.parent;
  }
  return std::nullopt;
}

std::string installation_proof_message(std::string_view method, std::string_view path,
                                       std::string_view body_sha256, std::string_view timestamp,
                                       std::string_view nonce, std::string_view installation_id) {
  std::string message = "vellox-installation-proof-v1\n";
  for (const std::string_view line :
       {method, path, body_sha256, timestamp, nonce, installation_id}) {
    message += line;
    message += '\n';
  }
  return message;
}

std::optional<std::size_t> read_length(base::ByteView bytes, std::size_t& position) {
  if (position >= bytes.size()) return std::nullopt;
  const std::uint8_t first = bytes[position++];
  if (first < 0x80) return first;
  const std::size_t count = first & 0x7f;
  if (count != 1 && count != 2) return std::nullopt;
  if (bytes.size() - position < count) return std::nullopt;
  std::size_t length = 0;
  for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes[position++];
  return length;
}

std::optional<base::Bytes> normalize_integer(base::ByteView integer) {
  while (integer.size() > 32) {
    if (integer[0] != 0x00) return std::nullopt;
    integer = integer.subspan(1);
  }
  base::Bytes result(32 - integer.size(), 0x00);
  result.insert(result.end(), integer.begin(), integer.end());
  return result;
}

std::optional<base::Bytes> raw_ecdsa_signature(base::ByteView der) {
  if (der.size() < 8 || der[0] != 0x30) return std::nullopt;
  std::size_t position = 1;
  // The sequence's own length is not compared with the input's: the integers' bounds decide.
  if (!read_length(der, position)) return std::nullopt;
  if (position >= der.size() || der[position++] != 0x02) return std::nullopt;
  const std::optional<std::size_t> r_length = read_length(der, position);
  if (!r_length || der.size() - position < *r_length) return std::nullopt;
  const base::ByteView r = der.subspan(position, *r_length);
  position += *r_length;
  if (position >= der.size() || der[position++] != 0x02) return std::nullopt;
  const std::optional<std::size_t> s_length = read_length(der, position);
  if (!s_length || der.size() - position != *s_length) return std::nullopt;
  const base::ByteView s = der.subspan(position, *s_length);
  std::optional<base::Bytes> r32 = normalize_integer(r);
  std::optional<base::Bytes> s32 = normalize_integer(s);
  if (!r32 || !s32) return std::nullopt;
  r32->insert(r32->end(), s32->begin(), s32->end());
  base::crypto::secure_zero(*s32);
  return r32;
}

InstallationKey load_or_create_key(keychain::Keychains& keychains,
                                   std::string_view installation_id) {
  const base::Bytes tag = tag_of(installation_id);
  if (std::optional<keychain::PrivateKey> key = stored_key(keychains, tag, true)) {
    const bool enclave = key->token_id() && *key->token_id() == keychain::SECURE_ENCLAVE_TOKEN;
    return {.key = std::move(*key),
            .assurance = std::string(enclave ? ASSURANCE_SECURE_ENCLAVE : ASSURANCE_KEYCHAIN)};
  }
  if (std::optional<keychain::PrivateKey> key = stored_key(keychains, tag, false)) {
    std::optional<base::Bytes> marker;
    try {
      marker = keychains.find_generic_password(keychain::Keychain::FileBased, ACCESS_MARKER_SERVICE,
                                               installation_id);
    } catch (const std::exception&) {
      marker.reset();
    }
    std::optional<base::Bytes> expected;
    try {
      expected = legacy_access_marker(*key);
    } catch (const SignerError&) {
      expected.reset();
    }
    if (!marker || !expected || *marker != *expected) {
      try {
        keychains.set_key_access(tag, KEY_LABEL);
      } catch (const std::exception&) {
        throw SignerError(keyUnavailable);
      }
      mark_legacy_access_current(keychains, *key, installation_id);
    }
    return {.key = std::move(*key), .assurance = std::string(ASSURANCE_KEYCHAIN)};
  }
  std::optional<keychain::PrivateKey> created;
  try {
    created.emplace(
        keychains.create_private_key(keychain::Keychain::FileBased, tag, KEY_LABEL).key);
  } catch (const std::exception&) {
    throw SignerError(keyUnavailable);
  }
  // A failure here leaves the new key in the keychain, as a later run expects to find it.
  mark_legacy_access_current(keychains, *created, installation_id);
  return {.key = std::move(*created), .assurance = std::string(ASSURANCE_KEYCHAIN)};
}

void authorize_parent(std::string_view expected_identifier) {
  try {
    const pid_t parent_pid = ::getppid();
    const std::optional<std::string> own_path = platform::processes::process_path(::getpid());
    if (!own_path) throw SignerError(unauthorizedCaller);
    // This platform's signatures are anchored in the table beside the signer.
    const signing::TrustedSignatures anchor = signing::TrustedSignatures::beside(*own_path);
    const signing::Code parent = signing::Code::running_guest(parent_pid);
    const signing::Code own = signing::Code::running_self();
    anchor.check_validity(parent, signing::compile_requirement(signing::requirement_text(
                                      expected_identifier, TEAM_IDENTIFIER)));
    const signing::SigningInformation parent_identity =
        anchor.signing_information(parent.static_code());
    const signing::SigningInformation own_identity = anchor.signing_information(own.static_code());
    if (!parent_identity.identifier || !own_identity.identifier ||
        *parent_identity.identifier != expected_identifier ||
        *own_identity.identifier != OWN_IDENTIFIER || !own_identity.team ||
        own_identity.team->empty() || !parent_identity.team ||
        *parent_identity.team != *own_identity.team) {
      throw SignerError(unauthorizedCaller);
    }
  } catch (const SignerError&) {
    throw;
  } catch (const std::exception&) {
    throw SignerError(unauthorizedCaller);
  }
}

Environment process_environment() {
  Environment environment;
  try {
    environment.keychain_root = keychain::Keychains::default_root();
  } catch (const std::exception&) {
    // No home folder: every key operation fails in the one rejection form.
  }
  return environment;
}

int run(std::span<const std::string> arguments, const Environment& environment, std::istream& input,
        std::ostream& output, std::ostream& error) {
  try {
    if (!arguments.empty() && arguments[0].starts_with(BROKER_PREFIX)) {
      const peer_identity::AuthorizedParent caller =
          peer_identity::authorize_parent(OWN_IDENTIFIER, peer_identity::Caller::agent);
      if (run_broker(arguments, caller, input, output) != 0) {
        throw std::runtime_error("the broker refused the request");
      }
      return 0;
    }
    const CommandLine command = read_command_line(arguments);
    if (command.verb == "public-key") {
      public_key(command, environment, output);
    } else {
      sign(command, environment, output);
    }
    return 0;
  } catch (...) {
    // Whatever failed, the caller learns only that the request was rejected.
    error << REJECTION_LINE;
    error.flush();
    return 1;
  }
}

}  // namespace device_signer
