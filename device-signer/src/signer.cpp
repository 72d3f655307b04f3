/*
 * Runs one signing job per process: a broker verb goes to the key broker, while the other verbs
 * pass a strict command-line check and then print a public key or sign a request proof. Both of
 * these authorize the parent by its code signature before the keychain is opened, load or create
 * the key, write the answer, and confirm the parent once more. What they keep between runs is the
 * key and its access marker in the keychain. Failures travel as exceptions up to run, which gives
 * them all the same rejection line and exit status 1.
 */
#include "device-signer/src/signer.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <istream>
#include <ostream>
#include <vector>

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
// The order here does not bind the caller: read_command_line looks each name up and also compares
// the counts, so the given options must be exactly this set.
constexpr std::array<std::string_view, 6> SIGN_OPTIONS{
    "--method", "--path", "--body-sha256", "--timestamp", "--nonce", "--installation-id"};

struct SignablePath {
  std::string_view path;
  std::string_view parent;
};
// Doubles as the list of what may be signed at all: sign refuses a path that is not here before it
// looks at the parent. Entries match whole strings, so a new endpoint needs a row of its own.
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

// Compares ranges directly instead of calling std::isdigit, so the locale plays no part and a
// negative char is simply not a digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_base64url_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_';
}

template <class Predicate>
bool all_of_length(std::string_view text, std::size_t length, Predicate predicate) {
  return text.size() == length && std::all_of(text.begin(), text.end(), predicate);
}

// A view, not a copy: the text must outlive the result.
base::ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The tag is the only link between an installation id and its key, so a change to the prefix would
// make existing keys impossible to find and new ones would be created.
base::Bytes tag_of(std::string_view installation_id) {
  std::string tag(INSTALLATION_TAG_PREFIX);
  tag += installation_id;
  return base::Bytes(tag.begin(), tag.end());
}

keychain::KeyQuery key_query(base::ByteView tag, keychain::Store store) {
  return {.application_tag = base::Bytes(tag.begin(), tag.end()), .store = store};
}

// The account is the installation id, so each installation has its own marker. The marker sits in
// the file-based store, beside the keys whose access it records.
keychain::PasswordQuery marker_query(std::string_view installation_id) {
  return {.service = std::string(ACCESS_MARKER_SERVICE),
          .account = std::string(installation_id),
          .store = keychain::Store::file_based};
}

// The first key with `tag` in one keychain; any keychain error counts as no key.
std::optional<keychain::Key> stored_key(const keychain::Keychain& store, base::ByteView tag,
                                        bool data_protection) {
  std::vector<keychain::Key> keys;
  const keychain::Status status =
      store.find_keys(key_query(tag, data_protection ? keychain::Store::data_protection
                                                     : keychain::Store::file_based),
                      keys);
  // The status is tested before the list is used, and emptiness before front(), which must not be
  // called on an empty vector.
  if (status != keychain::Status::success || keys.empty() || !keys.front().is_key()) {
    return std::nullopt;
  }
  return keys.front();
}

// The marker is the SHA-256 of the key's public point, 32 bytes. It is thus tied to one key: a
// marker left by another key under the same installation id does not match.
base::Bytes legacy_access_marker(const keychain::Key& key) {
  const std::optional<base::Bytes> point = key.public_key_external_representation();
  if (!point) throw SignerError(keyUnavailable);
  const base::Sha256Digest digest = base::sha256(*point);
  return base::Bytes(digest.begin(), digest.end());
}

void mark_legacy_access_current(keychain::Keychain& store, const keychain::Key& key,
                                std::string_view installation_id) {
  const base::Bytes marker = legacy_access_marker(key);
  // An existing marker stays, whatever it holds.
  const keychain::Status status = store.add_password(marker_query(installation_id), marker, "", "");
  // A duplicate counts as success because another run may have added the marker between this run's
  // lookup and its own attempt.
  if (status != keychain::Status::success && status != keychain::Status::duplicate_item) {
    throw SignerError(keyUnavailable);
  }
}

keychain::Keychain open_keychain(const Environment& environment) {
  if (!environment.keychain_root) throw SignerError(keyUnavailable);
  try {
    return keychain::Keychain(*environment.keychain_root);
  } catch (const std::exception&) {
    throw SignerError(keyUnavailable);
  }
}

// Once the answer is out: the parent must still be the process authorized, running the same
// executable, or the run fails.
void confirm_parent(const peer_identity::BoundParent& parent) {
  // Called after write_answer, so the exit status is settled only once the answer is out. A parent
  // that has changed by then turns the run into a failure.
  try {
    parent.confirm();
  } catch (const peer_identity::Failure&) {
    throw SignerError(unauthorizedCaller);
  }
}

// Writes the answer and its line feed; the encoded answer is cleared afterwards.
void write_answer(std::ostream& output, std::string answer) {
  output << answer;
  output << '\n';
  output.flush();
  // Cleared before the stream is tested, so the text is wiped when the write failed as well. The
  // flush comes first because a buffered error would otherwise show up only after the test.
  secure_zero(answer);
  if (!output) throw std::runtime_error("standard output failed");
}

void public_key(const CommandLine& command, const Environment& environment, std::ostream& output) {
  const std::string& installation_id = command.options.find("--installation-id")->second;
  // Authorization comes before the keychain is opened, so a refused parent cannot cause a key to
  // be created.
  const peer_identity::BoundParent parent = authorize_parent(DESKTOP_IDENTIFIER);
  keychain::Keychain store = open_keychain(environment);
  const InstallationKey key = load_or_create_key(store, installation_id);
  const std::optional<base::Bytes> found_point = key.key.public_key_external_representation();
  // An uncompressed P-256 point is the byte 0x04 followed by two 32-byte coordinates, 65 bytes in
  // all. Any other form is refused rather than published.
  if (!found_point || found_point->size() != 65 || (*found_point)[0] != 0x04) {
    throw SignerError(keyUnavailable);
  }
  const base::Bytes& point = *found_point;
  write_answer(output, R"({"format":"vellox-installation-key","schema":1,"public_key":")" +
                           base::base64url_encode(point) + R"(","fingerprint":")" +
                           fingerprint(point) + R"(","assurance":")" + key.assurance + "\"}");
  confirm_parent(parent);
}

void sign(const CommandLine& command, const Environment& environment, std::ostream& output) {
  // Dereferences the lookup without a test, which holds only because read_command_line has made
  // sure that all six options are present. The reference points into command, and std::less<> lets
  // the map be searched by string_view.
  const auto option = [&](std::string_view name) -> const std::string& {
    return command.options.find(name)->second;
  };
  if (option("--method") != "POST") throw SignerError(invalidArguments);
  // The path must be resolved first because it decides which program the parent has to be:
  // /v2/plans asks for the service, /v1/league/heartbeats for the desktop application.
  const std::optional<std::string_view> parent = expected_parent(option("--path"));
  if (!parent) throw SignerError(invalidArguments);
  const peer_identity::BoundParent caller = authorize_parent(*parent);
  keychain::Keychain store = open_keychain(environment);
  // Made before the remaining checks: a first call with a bad nonce still leaves the key.
  const InstallationKey key = load_or_create_key(store, option("--installation-id"));
  // Besides fixing the lengths, these checks keep line feeds out of the fields. The method, path
  // and installation id are already held to fixed forms, so no value can add a line to the message
  // that is signed next.
  if (!base::is_lower_hex(option("--body-sha256"), 64) ||
      !all_of_length(option("--timestamp"), 10, is_digit) ||
      !all_of_length(option("--nonce"), 43, is_base64url_character)) {
    throw SignerError(invalidArguments);
  }
  std::string message = installation_proof_message(option("--method"), option("--path"),
                                                   option("--body-sha256"), option("--timestamp"),
                                                   option("--nonce"), option("--installation-id"));
  std::optional<base::Bytes> der = key.key.sign_ecdsa_sha256(as_bytes(message));
  // Wiped before the result is examined, so a failed signature leaves no message behind either.
  // The DER and raw bytes below follow the same pattern.
  secure_zero(message);
  if (!der) throw SignerError(signatureFailed);
  std::optional<base::Bytes> raw = raw_ecdsa_signature(*der);
  base::crypto::secure_zero(*der);
  if (!raw || raw->size() != 64) throw SignerError(signatureFailed);
  std::string answer = R"({"format":"vellox-installation-signature","schema":1,"signature":")" +
                       base::base64url_encode(*raw) + "\"}";
  base::crypto::secure_zero(*raw);
  // Moved rather than copied, so that write_answer clears the text itself and not a duplicate of
  // it.
  write_answer(output, std::move(answer));
  confirm_parent(caller);
}

}  // namespace

// The text is the same for every code, so what() gives no reason away; only code() tells the
// failures apart.
SignerError::SignerError(SignerErrorCode code)
    : std::runtime_error("device signer rejected request"), code_(code) {}

bool is_installation_id(std::string_view text) noexcept {
  // Must come first: it keeps the fixed indexes 14 and 19 at the end within bounds.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!is_lower_hex_digit(c)) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version; index 19 opens the fourth and holds the
  // variant. In 0f8fad5b-d9cb-469f-a165-70867728950e they are '4' and 'a', so the id is accepted.
  return text[14] >= '1' && text[14] <= '5' &&
         (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

CommandLine read_command_line(std::span<const std::string> arguments) {
  if (arguments.empty() || (arguments[0] != "public-key" && arguments[0] != "sign")) {
    throw SignerError(invalidArguments);
  }
  CommandLine command{.verb = arguments[0], .options = {}};
  const std::span<const std::string> pairs = arguments.subspan(1);
  // An odd count would leave a last name without a value, and the loop below would read past the
  // end for it.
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
  // Names in the map are unique, so an equal count together with every required name present
  // proves that there are no extra options. This is what lets the verbs use their lookups
  // unchecked.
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
  // The signature covers these exact bytes, so the first line, the field order and the final line
  // feed are all part of the format. The fields are joined as given; checking them is the work of
  // sign.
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
  // The position moves past each byte read and never beyond the end, so callers can subtract it
  // from the size without wrapping round.
  const std::uint8_t first = bytes[position++];
  if (first < 0x80) return first;
  // The low seven bits give the number of length bytes that follow: 0x81 0x20 and 0x82 0x00 0x20
  // both yield 32. The indefinite form 0x80 has a count of 0 and is refused, as is 0x83 or more.
  const std::size_t count = first & 0x7f;
  if (count != 1 && count != 2) return std::nullopt;
  if (bytes.size() - position < count) return std::nullopt;
  std::size_t length = 0;
  for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes[position++];
  return length;
}

std::optional<base::Bytes> normalize_integer(base::ByteView integer) {
  // DER puts a zero before an integer whose top bit is set, so a 256-bit value can take 33 bytes.
  // 00 followed by 32 bytes loses the zero; 01 followed by 32 bytes is too large and gives none.
  while (integer.size() > 32) {
    if (integer[0] != 0x00) return std::nullopt;
    integer = integer.subspan(1);
  }
  // Pads on the left, which keeps the big-endian value: 31 bytes gain one zero, and an empty
  // integer becomes 32 zeros.
  base::Bytes result(32 - integer.size(), 0x00);
  result.insert(result.end(), integer.begin(), integer.end());
  return result;
}

std::optional<base::Bytes> raw_ecdsa_signature(base::ByteView der) {
  // Eight bytes is the least that holds two one-byte integers: two for the sequence header and
  // three for each integer.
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
  // Unlike r, s must end exactly where the input ends, so trailing bytes are refused as well as a
  // length that is too long.
  if (!s_length || der.size() - position != *s_length) return std::nullopt;
  const base::ByteView s = der.subspan(position, *s_length);
  std::optional<base::Bytes> r32 = normalize_integer(r);
  std::optional<base::Bytes> s32 = normalize_integer(s);
  if (!r32 || !s32) return std::nullopt;
  r32->insert(r32->end(), s32->begin(), s32->end());
  base::crypto::secure_zero(*s32);
  return r32;
}

InstallationKey load_or_create_key(keychain::Keychain& store, std::string_view installation_id) {
  const base::Bytes tag = tag_of(installation_id);
  // The data-protection keychain is asked first, so its key wins when both hold one. It needs no
  // marker and its access is left alone.
  if (std::optional<keychain::Key> key = stored_key(store, tag, true)) {
    const std::optional<keychain::KeyAttributes> attributes = key->attributes();
    const bool enclave = attributes && attributes->token == keychain::Token::secure_enclave;
    return {.key = std::move(*key),
            .assurance = std::string(enclave ? ASSURANCE_SECURE_ENCLAVE : ASSURANCE_KEYCHAIN)};
  }
  if (std::optional<keychain::Key> key = stored_key(store, tag, false)) {
    base::Bytes marker;
    const bool has_marker =
        store.read_password(marker_query(installation_id), marker) == keychain::Status::success;
    std::optional<base::Bytes> expected;
    try {
      expected = legacy_access_marker(*key);
    } catch (const SignerError&) {
      // A key whose public point cannot be read counts as unmarked. Its access is rebuilt and the
      // point is read again for the marker, which fails the run if it is still missing.
      expected.reset();
    }
    if (!has_marker || !expected || marker != *expected) {
      // Access is set before the marker is written. In the other order, a failure between the two
      // steps would leave a matching marker, and later runs would skip the rebuild.
      if (keychain::set_key_access(store, key_query(tag, keychain::Store::file_based),
                                   std::string(KEY_LABEL)) != keychain::Status::success) {
        throw SignerError(keyUnavailable);
      }
      mark_legacy_access_current(store, *key, installation_id);
    }
    return {.key = std::move(*key), .assurance = std::string(ASSURANCE_KEYCHAIN)};
  }
  const std::optional<keychain::Key> created =
      store.create_random_key({.size_bits = 256,
                               .permanent = true,
                               .application_tag = tag,
                               .label = std::string(KEY_LABEL),
                               .store = keychain::Store::file_based});
  if (!created || !created->is_key()) throw SignerError(keyUnavailable);
  // Another run may have created one at the same moment: both go on with the first created,
  // which is the one every later lookup finds, and mark it.
  std::optional<keychain::Key> first = stored_key(store, tag, false);
  if (!first) throw SignerError(keyUnavailable);
  // A failure here leaves the new key in the keychain, as a later run expects to find it.
  mark_legacy_access_current(store, *first, installation_id);
  return {.key = std::move(*first), .assurance = std::string(ASSURANCE_KEYCHAIN)};
}

peer_identity::BoundParent authorize_parent(std::string_view expected_identifier) {
  try {
    // Binding comes before the pid is used, and the confirmation after the checks. Together they
    // enclose the signature reading, so a process that takes over the pid meanwhile is not
    // accepted in the parent's place.
    peer_identity::BoundParent bound = peer_identity::BoundParent::bind();
    const pid_t parent_pid = bound.pid();
    const std::optional<std::string> own_path = platform::processes::process_path(::getpid());
    if (!own_path) throw SignerError(unauthorizedCaller);
    // This platform's signatures are anchored in the table beside the signer.
    const signing::TrustedSignatures anchor = signing::TrustedSignatures::beside(*own_path);
    const signing::Code parent = signing::Code::running_guest(parent_pid);
    const signing::Code own = signing::Code::running_self();
    // The requirement names both the identifier and the team, so validity is judged for the
    // expected program and not for just any signed code.
    anchor.check_validity(parent, signing::compile_requirement(signing::requirement_text(
                                      expected_identifier, TEAM_IDENTIFIER)));
    const signing::SigningInformation parent_identity =
        anchor.signing_information(parent.static_code());
    const signing::SigningInformation own_identity = anchor.signing_information(own.static_code());
    // Each optional is tested before it is read, which the short-circuit order guarantees. The
    // signer's own identity is checked too: without a non-empty team of its own there would be
    // nothing to hold the parent's team against.
    if (!parent_identity.identifier || !own_identity.identifier ||
        *parent_identity.identifier != expected_identifier ||
        *own_identity.identifier != OWN_IDENTIFIER || !own_identity.team ||
        own_identity.team->empty() || !parent_identity.team ||
        *parent_identity.team != *own_identity.team) {
      throw SignerError(unauthorizedCaller);
    }
    bound.confirm();  // the code checked was the bound parent's
    return bound;
  } catch (const SignerError&) {
    throw;
  } catch (const std::exception&) {
    // Other exceptions from the binding or the signature calls become the same refusal, so a check
    // that could not be completed never counts as passed.
    throw SignerError(unauthorizedCaller);
  }
}

Environment process_environment() {
  // No home folder: every key operation fails in the one rejection form.
  return {.keychain_root = keychain::default_keychain_root()};
}

int run(std::span<const std::string> arguments, const Environment& environment, std::istream& input,
        std::ostream& output, std::ostream& error) {
  try {
    // Tested before read_command_line, which knows only the two desktop verbs and would reject a
    // broker verb.
    if (!arguments.empty() && arguments[0].starts_with(BROKER_PREFIX)) {
      const peer_identity::AuthorizedParent caller =
          peer_identity::authorize_parent(OWN_IDENTIFIER, peer_identity::Caller::agent);
      if (run_broker(arguments, caller, environment.keychain_root, input, output) != 0) {
        // The broker reports refusal by its return value; throwing sends it through the handler
        // below, so it ends like any other failure.
        throw std::runtime_error("the broker refused the request");
      }
      caller.confirm();  // the answer is out: the caller must still be the one authorized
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
