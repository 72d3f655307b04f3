// The strict readers every custody document goes through, and the verification of custody
// receipts.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/console/protected_storage/internal.hpp"
#include "vellox/console/protected_storage/protected_storage.hpp"

namespace vellox::console::protected_storage {
namespace {

using base::Json;
using base::JsonObject;

// Upper-case hex is refused, so a UUID or digest has one accepted spelling and can be compared as
// plain text.
bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_url_safe(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

[[noreturn]] void invalid_key() {
  throw ProtectedStorageProtocolError("Rerorizor Avirire public key is invalid");
}

// Expects a DER SubjectPublicKeyInfo. d2i_PUBKEY moves the cursor past what it consumed, so
// requiring the cursor to sit at the end of the input refuses a valid key with extra bytes after
// it.
Pkey read_der(base::ByteView der) {
  const unsigned char* cursor = der.data();
  Pkey key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  if (!key || cursor != der.data() + der.size()) invalid_key();
  return key;
}

// Bytes may hold PEM or DER, while a string is taken as base64 of DER only. PEM passed as a string
// therefore goes to the base64 decoder and fails there.
Pkey read_key(const PublicKeyValue& value) {
  if (const auto* bytes = std::get_if<base::Bytes>(&value)) {
    static constexpr std::string_view ARMOUR = "-----BEGIN";
    // The armour has to begin at the very first byte. Bytes with anything before it, even a
    // newline, are read as DER instead.
    if (base::as_chars(*bytes).starts_with(ARMOUR)) {
      // The memory BIO reads straight from the caller's bytes without copying them, so it must not
      // outlive this block.
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(
          BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())), &BIO_free);
      if (!bio) invalid_key();
      Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
      if (!key) invalid_key();
      return key;
    }
    return read_der(*bytes);
  }
  base::Bytes der;
  try {
    der = base::base64_decode(std::get<std::string>(value));
  } catch (const std::invalid_argument&) {
    // The decoder's error stays attached as the nested exception, while callers see the same type
    // and text that invalid_key() throws.
    std::throw_with_nested(
        ProtectedStorageProtocolError("Rerorizor Avirire public key is invalid"));
  }
  return read_der(der);
}

// The array behind a namespace-scope initializer_list lives as long as the list itself, so these
// can be passed by value to has_exact_fields. Adding a field here makes documents without it fail.
const std::initializer_list<std::string_view> ENVELOPE_FIELDS = {"format", "schema", "key_id",
                                                                 "payload", "signature"};
const std::initializer_list<std::string_view> CUSTODY_CLAIM_FIELDS = {
    "format",        "schema",         "storage_account_id",
    "upload_id",     "reservation_id", "artifact_ref_hash",
    "object_sha256", "logical_bytes",  "generation",
    "verified_at"};

// The month must already be within 1 to 12, because it indexes the table directly. The century
// rule makes 2000 a leap year and 1900 a common one.
int days_in_month(int year, int month) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : DAYS[month - 1];
}

}  // namespace

namespace detail {

// Equal counts plus the presence of each listed name rule out both missing and additional fields.
// This holds as long as the list itself has no repeats. Once it returns true, find() on a listed
// name can be dereferenced.
bool has_exact_fields(const JsonObject& object, std::initializer_list<std::string_view> fields) {
  if (object.size() != fields.size()) return false;
  return std::all_of(fields.begin(), fields.end(),
                     [&](std::string_view field) { return object.contains(field); });
}

// Accepts null so that the result of find() can be passed in directly; an absent field simply does
// not match.
bool is_text(const Json* value, std::string_view expected) noexcept {
  return value != nullptr && value->is_string() && value->as_string_view() == expected;
}

// An integer too large for 64 bits gives an empty optional, which compares unequal to the expected
// number instead of throwing out of this noexcept function.
bool is_integer(const Json* value, std::int64_t expected) noexcept {
  return value != nullptr && value->is_integer() && value->to_int64() == expected;
}

// Drops parameters after the first semicolon, trims spaces and tabs, and lower-cases the rest, so
// "Text/HTML ; charset=utf-8" becomes "text/html". Without a semicolon, find() returns npos and
// the whole text is kept.
std::string media_type(std::string_view content_type) {
  std::string_view head = content_type.substr(0, content_type.find(';'));
  while (!head.empty() && (head.front() == ' ' || head.front() == '\t')) head.remove_prefix(1);
  while (!head.empty() && (head.back() == ' ' || head.back() == '\t')) head.remove_suffix(1);
  return base::ascii_lower(head);
}

}  // namespace detail

bool is_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else if (!is_lower_hex(text[i])) {
      return false;
    }
  }
  // Index 14 holds the version digit, limited to 1 through 5, and index 19 the variant digit,
  // limited to 8, 9, a or b. The nil UUID is therefore refused. The length check above makes both
  // reads valid.
  return text[14] >= '1' && text[14] <= '5' &&
         (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

// Takes 3 to 128 characters, the first a letter or digit, the others also '_', '-' or '.'. So
// "a.b" passes, while ".abc" and "ab" do not.
bool is_key_id(std::string_view text) noexcept {
  if (text.size() < 3 || text.size() > 128) return false;
  const char first = text.front();
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || is_digit(first))) {
    return false;
  }
  return std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return is_url_safe(c) || c == '.'; });
}

bool is_digest(std::string_view text) noexcept {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), is_lower_hex);
}

// Unlike a key id, a token may start with '_' or '-' but may not contain a dot.
bool is_token(std::string_view text) noexcept {
  return text.size() >= 32 && text.size() <= 128 &&
         std::all_of(text.begin(), text.end(), is_url_safe);
}

// EVP_PKEY_free ignores null, so destroying an object whose key was moved away does nothing.
StoragePublicKey::~StoragePublicKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }
StoragePublicKey::StoragePublicKey(StoragePublicKey&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)) {}
StoragePublicKey& StoragePublicKey::operator=(StoragePublicKey&& other) noexcept {
  // Without this guard a self-move would free the key and then store the dangling pointer back.
  if (this != &other) {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

bool StoragePublicKey::verify(base::ByteView message, base::ByteView signature) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // This context belongs to ctx and is released with it, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx ||
      EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_)) !=
          1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative value for other
  // errors. Comparing with 1 turns the last two into false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

base::Bytes StoragePublicKey::subject_public_key_info() const {
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_PUBKEY allocates the buffer itself, which is why it is
  // released with OPENSSL_free after the copy.
  const int size = i2d_PUBKEY(static_cast<EVP_PKEY*>(key_), &der);
  if (size <= 0) throw std::runtime_error("cannot encode a public key");
  base::Bytes out(der, der + size);
  OPENSSL_free(der);
  return out;
}

StoragePublicKey load_storage_public_key(const PublicKeyValue& value) {
  Pkey key = read_key(value);
  // Keys of another type fail with the same message as short ones. The limit is inclusive: 3072
  // bits pass and 2048 do not.
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) < 3072) {
    throw ProtectedStorageProtocolError("Rerorizor Avirire public key is too weak");
  }
  // Ownership passes to the returned object, whose destructor frees the key from here on.
  return StoragePublicKey(key.release());
}

std::string protected_storage_public_key_fingerprint(const PublicKeyValue& value) {
  // Hashes the re-encoded DER and not the input, so PEM, DER and base64 forms of one key share a
  // fingerprint. A key that load_storage_public_key refuses has none; the call throws.
  return base::sha256_hex(load_storage_public_key(value).subject_public_key_info());
}

JsonObject parse_strict_json_object(base::ByteView encoded, std::string_view label) {
  const std::string_view text = base::as_chars(encoded);
  Json value;
  try {
    // The cap is derived from the text and lies above its length, so it does not bound the input.
    // Callers have to limit the size themselves, as the receipt verification does before calling.
    value = base::parse_json(text, {.max_bytes = text.size() + 1});
  } catch (const base::JsonParseError& error) {
    const std::string prefix(label);
    if (error.reason() == base::JsonParseError::Reason::DuplicateKey) {
      throw ProtectedStorageProtocolError(prefix + " repeats a field");
    }
    // The reader stops at the first token it cannot take; a bare non-finite literal is one.
    const std::string_view rest = text.substr(std::min(error.offset(), text.size()));
    // Looks at the text from the failing token on: in {"a":NaN} the value begins at offset 5,
    // where the rest starts with "NaN".
    const bool nonfinite =
        error.reason() == base::JsonParseError::Reason::Syntax &&
        (rest.starts_with("NaN") || rest.starts_with("Infinity") || rest.starts_with("-Infinity") ||
         (error.offset() > 0 && text[error.offset() - 1] == '-' && rest.starts_with("Infinity")));
    if (nonfinite) throw ProtectedStorageProtocolError(prefix + " contains a non-finite number");
    std::throw_with_nested(ProtectedStorageProtocolError(prefix + " is not valid JSON"));
  }
  if (!value.is_object()) {
    throw ProtectedStorageProtocolError(std::string(label) + " must be an object");
  }
  return std::move(value.as_object());
}

base::Bytes decode_base64url_field(const Json* value, std::string_view label) {
  const std::string message = "Rerorizor Avirire " + std::string(label) + " encoding is invalid";
  if (value == nullptr || !value->is_string()) throw ProtectedStorageProtocolError(message);
  const std::string_view text = value->as_string_view();
  // '=' is not in the URL-safe alphabet, so padded text is refused. A length of 1 modulo 4 is
  // impossible, as one leftover character carries only 6 bits, less than a byte.
  if (text.empty() || text.size() > MAX_PROTECTED_STORAGE_DOCUMENT_BYTES ||
      !std::all_of(text.begin(), text.end(), is_url_safe) || text.size() % 4 == 1) {
    throw ProtectedStorageProtocolError(message);
  }
  // Standard base64 after restoring the alphabet and the padding: the unused low bits of the last
  // character are not examined, as the strict standard decoder would not either.
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // After the check above, tail is 0, 2 or 3. The whole groups are decoded first and the partial
  // one separately.
  const std::size_t tail = standard.size() % 4;
  const std::size_t whole = standard.size() - tail;
  base::Bytes out;
  try {
    out = base::base64_decode(std::string_view(standard).substr(0, whole));
    if (tail != 0) {
      // Decode the final partial quantum with its unused bits cleared, so that "AB" reads as "AA".
      std::string last = standard.substr(whole);
      static constexpr std::string_view ALPHABET =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      const std::size_t index = ALPHABET.find(last.back());
      // Two characters carry 12 bits for one byte, leaving 4 unused, so 0x30 keeps the top two of
      // six. Three carry 18 bits for two bytes, leaving 2 unused, so 0x3c keeps the top four. For
      // "AB", B has index 1, and 1 & 0x30 is 0, which is 'A'.
      const std::size_t mask = tail == 2 ? 0x30 : 0x3c;
      last.back() = ALPHABET[index & mask];
      last.append(4 - tail, '=');
      const base::Bytes piece = base::base64_decode(last);
      out.insert(out.end(), piece.begin(), piece.end());
    }
  } catch (const std::invalid_argument&) {
    std::throw_with_nested(ProtectedStorageProtocolError(message));
  }
  return out;
}

Instant parse_utc_z_timestamp(const Json* value) {
  const ProtectedStorageProtocolError invalid("Rerorizor Avirire timestamp is invalid");
  if (value == nullptr || !value->is_string()) throw invalid;
  const std::string_view text = value->as_string_view();
  // The shortest form, "2024-01-02T03:04:05Z", has 20 characters. This check must come first,
  // because the fixed positions read below, and the digits helper, do not test bounds.
  if (text.size() > 40 || text.size() < 20) throw invalid;
  auto digits = [&](std::size_t at, std::size_t count) {
    int n = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (!is_digit(text[i])) throw invalid;
      n = n * 10 + (text[i] - '0');
    }
    return n;
  };
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text.back() != 'Z') {
    throw invalid;
  }
  const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  const int hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  std::int64_t micros = 0;
  // What lies between the seconds and the final 'Z'; it is empty for a 20-character text.
  const std::string_view fraction = text.substr(19, text.size() - 20);
  if (!fraction.empty()) {
    // The size includes the dot, so one to six digits are allowed and a lone dot is refused.
    if (fraction.front() != '.' || fraction.size() < 2 || fraction.size() > 7) throw invalid;
    // Runs six times whatever the length, so missing digits count as zeros: ".5" becomes 500000
    // microseconds and ".000001" becomes 1.
    for (std::size_t i = 1; i < 7; ++i) {
      micros *= 10;
      if (i < fraction.size()) {
        if (!is_digit(fraction[i])) throw invalid;
        micros += fraction[i] - '0';
      }
    }
  }
  // The month test has to precede days_in_month, which would otherwise index outside its table.
  // Leap seconds, written as 60, are refused.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    throw invalid;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second) + std::chrono::microseconds(micros);
}

// The value must be an integer in the JSON itself, fit 64 bits, and lie between minimum and
// MAX_SAFE_INTEGER, both inclusive. Null and other types give false, not an exception.
bool require_safe_integer(const Json* value, std::int64_t minimum) noexcept {
  if (value == nullptr || !value->is_integer()) return false;
  const std::optional<std::int64_t> n = value->to_int64();
  return n && *n >= minimum && *n <= MAX_SAFE_INTEGER;
}

ProtectedStorageCustodyReceipt verify_protected_storage_custody_receipt(
    std::string_view document, const PublicKeyMap& public_keys) {
  return verify_protected_storage_custody_receipt(base::as_bytes(document), public_keys);
}

// Checks run from the outside in: size, envelope, key id, key lookup, encodings, key strength,
// signature, and only then the claims. The first failure throws, so this order decides which
// message a document with several faults gets.
ProtectedStorageCustodyReceipt verify_protected_storage_custody_receipt(
    base::ByteView document, const PublicKeyMap& public_keys) {
  if (document.empty() || document.size() > MAX_PROTECTED_STORAGE_DOCUMENT_BYTES) {
    throw ProtectedStorageProtocolError("Rerorizor Avirire custody receipt size is invalid");
  }
  const JsonObject envelope =
      parse_strict_json_object(document, "Rerorizor Avirire custody receipt");
  if (!detail::has_exact_fields(envelope, ENVELOPE_FIELDS) ||
      !detail::is_text(envelope.find("format"), CUSTODY_RECEIPT_FORMAT) ||
      !detail::is_integer(envelope.find("schema"), 1)) {
    throw ProtectedStorageProtocolError("Rerorizor Avirire custody receipt is invalid");
  }
  const Json* key_id = envelope.find("key_id");
  // The pointer can be dereferenced without a null test because has_exact_fields has already
  // established that the field exists.
  if (!key_id->is_string() || !is_key_id(key_id->as_string_view())) {
    throw ProtectedStorageProtocolError("Rerorizor Avirire custody key is invalid");
  }
  const auto key_value = public_keys.find(key_id->as_string_view());
  if (key_value == public_keys.end()) {
    throw ProtectedStorageProtocolError("Rerorizor Avirire custody key is unknown");
  }
  const base::Bytes payload = decode_base64url_field(envelope.find("payload"), "custody payload");
  const base::Bytes signature =
      decode_base64url_field(envelope.find("signature"), "custody signature");
  const StoragePublicKey key = load_storage_public_key(key_value->second);
  // The signature covers the decoded payload bytes, not their base64url text.
  if (!key.verify(payload, signature)) {
    throw ProtectedStorageProtocolError("Rerorizor Avirire custody signature is invalid");
  }
  // Parses the same bytes that were just verified, so claims are not interpreted before the
  // signature holds.
  const JsonObject claims = parse_strict_json_object(payload, "Rerorizor Avirire custody claims");
  const auto text_of = [&](std::string_view name, bool (*check)(std::string_view) noexcept) {
    const Json* value = claims.find(name);
    return value != nullptr && value->is_string() && check(value->as_string_view());
  };
  // verified_at is checked here only for presence. Its format is left to parse_utc_z_timestamp
  // below, which throws its own message.
  if (!detail::has_exact_fields(claims, CUSTODY_CLAIM_FIELDS) ||
      !detail::is_text(claims.find("format"), CUSTODY_CLAIMS_FORMAT) ||
      !detail::is_integer(claims.find("schema"), 1) || !text_of("storage_account_id", is_uuid) ||
      !text_of("upload_id", is_uuid) || !text_of("reservation_id", is_uuid) ||
      !text_of("artifact_ref_hash", is_digest) || !text_of("object_sha256", is_digest) ||
      !require_safe_integer(claims.find("logical_bytes"), 1) ||
      !require_safe_integer(claims.find("generation"), 1)) {
    throw ProtectedStorageProtocolError("Rerorizor Avirire custody claims are invalid");
  }
  const Instant verified_at = parse_utc_z_timestamp(claims.find("verified_at"));
  // The unchecked dereferences rely on the checks above: each field exists, and
  // require_safe_integer has shown that both numbers fit 64 bits. The receipt also keeps its own
  // copy of the document as received.
  return {.storage_account_id = claims.find("storage_account_id")->as_string(),
          .upload_id = claims.find("upload_id")->as_string(),
          .reservation_id = claims.find("reservation_id")->as_string(),
          .artifact_ref_hash = claims.find("artifact_ref_hash")->as_string(),
          .object_sha256 = claims.find("object_sha256")->as_string(),
          .logical_bytes = *claims.find("logical_bytes")->to_int64(),
          .generation = *claims.find("generation")->to_int64(),
          .verified_at = verified_at,
          .document = base::Bytes(document.begin(), document.end())};
}

}  // namespace vellox::console::protected_storage
