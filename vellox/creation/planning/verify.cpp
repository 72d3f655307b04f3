// The reading primitives every planner document shares and the signed envelope check.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "vellox/creation/build_security.hpp"
#include "vellox/creation/planning/internal.hpp"

namespace vellox::planning::detail {
namespace {

bool is_url_safe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// These deleters let std::unique_ptr release the OpenSSL objects on every way out of
// verify_rsa_signature, including its throws.
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Walks arrays and objects to any depth and stops at the first NaN or infinity. JSON has no
// notation for such numbers, so canonical_bytes refuses a value that contains one.
bool has_nonfinite(const base::Json& value) {
  switch (value.kind()) {
    case base::JsonKind::Float:
      return !std::isfinite(value.as_float());
    case base::JsonKind::Array:
      return std::any_of(value.as_array().begin(), value.as_array().end(), has_nonfinite);
    case base::JsonKind::Object:
      for (const auto& member : value.as_object()) {
        if (has_nonfinite(member.value)) return true;
      }
      return false;
    default:
      return false;
  }
}

// The month must be 1 to 12, as it indexes the table directly; parse_timestamp checks that first.
// By the leap rule 2024 and 2000 have 29 days in February, and 1900 has 28.
int days_in_month(int year, int month) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : DAYS[month - 1];
}

// Shared by check_lease and check_family_lease, which differ in the longest span they allow.
// Returns the issue and expiry times once all the limits hold.
std::pair<Instant, Instant> lease_within(const base::JsonObject& claims, std::optional<Instant> now,
                                         std::string_view label,
                                         std::chrono::microseconds longest) {
  const Instant issued = parse_timestamp(claims.find("issued_at"));
  const Instant expires = parse_timestamp(claims.find("expires_at"));
  const Instant current = current_instant(now);
  // The issue time may lie up to one minute ahead, which tolerates a local clock that runs slow.
  // The expiry is exclusive. With a five-minute limit, a lease from 12:00:00 to 12:05:00 is
  // accepted at 11:59:00 and refused at 11:58:59 and at 12:05:00.
  if (expires <= issued || expires - issued > longest ||
      issued > current + std::chrono::minutes(1) || expires <= current) {
    throw PlannerError(std::string(label) + " lease is invalid or expired");
  }
  return {issued, expires};
}

// Characters, not bytes, of a text that is valid UTF-8.
std::size_t characters(std::string_view text) {
  // In UTF-8 the second and later bytes of a character start with the bits 10, so skipping those
  // counts characters. The two bytes 0xC3 0xA9 count as one.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }));
}

}  // namespace

bool is_key_id(const base::Json* value) {
  return value != nullptr && value->is_string() && characters(value->as_string_view()) <= 128;
}

// Equal size together with the presence of every listed name leaves no room for an unknown field,
// provided the list repeats no name. Callers rely on a true result to dereference the listed
// members without a null test.
bool has_exact_fields(const base::JsonObject& object, Fields fields) {
  if (object.size() != fields.size()) return false;
  return std::all_of(fields.begin(), fields.end(),
                     [&](std::string_view name) { return object.contains(name); });
}

bool is_opaque_id(std::string_view value) {
  return value.size() >= 16 && value.size() <= 64 &&
         std::all_of(value.begin(), value.end(), is_url_safe);
}

bool is_opaque_id(const base::Json* value) {
  return value != nullptr && value->is_string() && is_opaque_id(value->as_string_view());
}

// Positions 8, 13, 18 and 23 must hold the dashes. Index 14 is the first character of the third
// group and carries the version, and index 19 is the first of the fourth group and carries the
// variant. Uppercase hex is refused.
bool is_installation_id(std::string_view value) {
  // 8-4-4-4-12 lowercase hex, version 1 to 5, variant 8, 9, a or b.
  if (value.size() != 36) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!(is_digit(c) || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return value[14] >= '1' && value[14] <= '5' &&
         (value[19] == '8' || value[19] == '9' || value[19] == 'a' || value[19] == 'b');
}

bool is_profile(std::string_view value) {
  return value == "balanced" || value == "fast" || value == "max";
}

bool is_profile(const base::Json* value) {
  return value != nullptr && value->is_string() && is_profile(value->as_string_view());
}

// Tolerates a null pointer and returns false for it, so it can be used on a field that may be
// missing. Both bounds are inclusive, and an integer that does not convert to 64 bits fails as
// well.
bool is_int_in(const base::Json* value, std::int64_t low, std::int64_t high) {
  if (value == nullptr || !value->is_integer()) return false;
  const auto number = value->to_int64();
  return number && *number >= low && *number <= high;
}

bool is_positive_safe_int(const base::Json* value) { return is_int_in(value, 1, MAX_SAFE_INTEGER); }

bool is_nonnegative_safe_int(const base::Json* value) {
  return is_int_in(value, 0, MAX_SAFE_INTEGER);
}

bool is_string_equal(const base::Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->as_string_view() == expected;
}

bool is_int_equal(const base::Json* value, std::int64_t expected) {
  return is_int_in(value, expected, expected);
}

// Parses the bytes and hands back the top-level object; arrays and bare values are refused. A
// repeated key gets its own message, while other parse errors are kept as the nested exception of
// a PlannerError.
base::JsonObject parse_json_object(base::ByteView encoded, std::string_view label) {
  base::Json value;
  try {
    const std::string_view text(reinterpret_cast<const char*>(encoded.data()), encoded.size());
    // The size limit is the input's own length, so it does not shorten what callers already
    // admitted. For empty input the limit is 1 instead of 0.
    value = base::parse_json(text, {.max_bytes = std::max<std::size_t>(encoded.size(), 1)});
  } catch (const base::JsonParseError& error) {
    if (error.reason() == base::JsonParseError::Reason::DuplicateKey) {
      throw PlannerError(std::string(label) + " repeats a field");
    }
    std::throw_with_nested(PlannerError(std::string(label) + " is not valid JSON"));
  }
  if (!value.is_object()) throw PlannerError(std::string(label) + " must be an object");
  return std::move(value.as_object());
}

base::Bytes decode_base64url(const base::Json* value, std::string_view label) {
  const std::string message = std::string(label) + " encoding is invalid";
  if (value == nullptr || !value->is_string()) throw PlannerError(message);
  const std::string_view text = value->as_string_view();
  // The alphabet is checked before any translation, so '+', '/' and '=' in the input are refused:
  // the text has to be unpadded base64url.
  if (text.empty() || text.size() > MAX_PLAN_BYTES ||
      !std::all_of(text.begin(), text.end(), is_url_safe)) {
    throw PlannerError(message);
  }
  // Converts to the standard alphabet and pads to a multiple of four, the form passed to
  // base64_decode. For example, "-_8" becomes "+/8=".
  std::string standard(text);
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  while (standard.size() % 4 != 0) standard.push_back('=');
  try {
    return base::base64_decode(standard);
  } catch (const std::exception&) {
    std::throw_with_nested(PlannerError(message));
  }
}

// Accepts one fixed UTC form and gives a time in microseconds. The shape is tested character by
// character first, then the numbers are read, and their ranges are checked last.
Instant parse_timestamp(const base::Json* value) {
  const PlannerError invalid("plan timestamp is invalid");
  if (value == nullptr || !value->is_string()) throw invalid;
  const std::string_view text = value->as_string_view();
  if (text.size() > 40 || !text.ends_with('Z')) throw invalid;
  const std::string_view body = text.substr(0, text.size() - 1);
  // YYYY-MM-DDTHH:MM:SS, then an optional fraction of one to six digits.
  if (body.size() < 19) throw invalid;
  // Here 'd' stands for a digit and any other character for itself. Once this loop has passed,
  // number() can subtract '0' without meeting anything but digits.
  static constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:dd";
  for (std::size_t i = 0; i < SHAPE.size(); ++i) {
    if (SHAPE[i] == 'd' ? !is_digit(body[i]) : body[i] != SHAPE[i]) throw invalid;
  }
  auto number = [&](std::size_t at, std::size_t length) {
    int result = 0;
    for (std::size_t i = at; i < at + length; ++i) result = result * 10 + (body[i] - '0');
    return result;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  std::int64_t micros = 0;
  // A body longer than 19 characters must go on with a dot and digits. With a bare trailing dot,
  // substr(20) is empty and the timestamp is refused.
  if (body.size() > 19) {
    const std::string_view fraction = body.substr(20);
    if (body[19] != '.' || fraction.empty() || fraction.size() > 6 ||
        !std::all_of(fraction.begin(), fraction.end(), is_digit)) {
      throw invalid;
    }
    // Missing digits count as zeros on the right, so ".5" gives 500000 microseconds and ".000012"
    // gives 12.
    for (std::size_t i = 0; i < 6; ++i)
      micros = micros * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  }
  // The month range must be tested before days_in_month is called, since that function uses the
  // month as an index. A leap second written as 60 is refused.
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

// Gives equal values equal bytes by sorting object keys and keeping the output ASCII. The digests
// in the transcript rest on this form, so changing these options would change them all.
std::string canonical_bytes(const base::Json& value, std::string_view label) {
  if (has_nonfinite(value)) throw PlannerError(std::string(label) + " cannot be canonicalized");
  return base::write_json(value, {.sort_keys = true, .ascii_only = true});
}

std::string canonical_sha256(const base::Json& value, std::string_view label) {
  const std::string bytes = canonical_bytes(value, label);
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Unlike canonical_bytes, this keeps the members in their existing order and does not look for
// non-finite numbers, so its output is not a substitute for the canonical form.
std::string compact_ascii(const base::Json& value) {
  return base::write_json(value, {.ascii_only = true});
}

// A given time is used as it is. The system clock may tick finer than a microsecond, so its value
// is rounded down to the precision of parsed timestamps.
Instant current_instant(std::optional<Instant> now) {
  return now ? *now
             : std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::pair<Instant, Instant> check_lease(const base::JsonObject& claims, std::optional<Instant> now,
                                        std::string_view label) {
  return lease_within(claims, now, label, std::chrono::minutes(5));
}

std::pair<Instant, Instant> check_family_lease(const base::JsonObject& claims,
                                               std::optional<Instant> now, std::string_view label) {
  return lease_within(claims, now, label, std::chrono::days(7));
}

// A missing or empty table falls back to the built-in keys, so passing an empty table does not
// mean that no key is accepted. The result is a reference, so a table supplied by the caller must
// outlive its use.
const std::string& lookup_key(const std::optional<PlannerKeyTable>& public_keys,
                              std::string_view key_id) {
  const PlannerKeyTable& table =
      public_keys && !public_keys->empty() ? *public_keys : build_security::PLANNER_PUBLIC_KEYS();
  const auto found = table.find(key_id);
  if (found == table.end()) throw PlannerError("planner signing key is unknown");
  return found->second;
}

// Checks an RSA PKCS#1 v1.5 signature with SHA-256 over the payload. It returns normally when the
// signature matches and throws otherwise, so there is no result to test.
void verify_rsa_signature(const std::string& key_text, base::ByteView payload,
                          base::ByteView signature, std::string_view mismatch) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key;
  try {
    const base::Bytes der = base::base64_decode(key_text);
    const unsigned char* cursor = der.data();
    // d2i_PUBKEY moves the cursor past what it parsed. The cursor must end exactly at the end of
    // the buffer, which refuses extra bytes after the key. The exception thrown here is caught
    // just below and becomes the nested cause.
    key.reset(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
    if (!key || cursor != der.data() + der.size()) throw std::invalid_argument("not one DER key");
  } catch (const std::exception&) {
    std::throw_with_nested(PlannerError("planner public key is invalid"));
  }
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) < 3072) {
    throw PlannerError("planner public key is too weak");
  }
  // An even exponent or one below 3 gives no signature scheme at all: such a key is refused.
  BIGNUM* exponent = nullptr;
  const bool exponent_sound = EVP_PKEY_get_bn_param(key.get(), "e", &exponent) == 1 &&
                              BN_is_odd(exponent) && BN_cmp(exponent, BN_value_one()) > 0;
  // The number was allocated by the call above and belongs to this function. It is freed before
  // the throw so that a refused key does not leak it; BN_free accepts null if the call failed.
  BN_free(exponent);
  if (!exponent_sound) throw PlannerError("planner public key is too weak");
  std::unique_ptr<EVP_MD_CTX, MdDeleter> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to the digest context and must not be freed separately. The padding can be set
  // only after the init call has filled it in.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    throw PlannerError(std::string(mismatch));
  }
  // The result is 1 for a match, 0 for a mismatch and possibly negative for other errors, so it is
  // compared with 1 rather than tested for being nonzero.
  const int verdict = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                       payload.data(), payload.size());
  if (verdict != 1) throw PlannerError(std::string(mismatch));
}

// Checks size, envelope fields and key id, then the signature, and parses the claims last. The
// signature is computed over the decoded payload bytes, so those same bytes are verified and then
// parsed. One schema number must appear both in the envelope and in the claims.
SignedDocument verify_signed_document(base::ByteView document, std::string_view envelope_format,
                                      std::string_view claims_format, Fields claim_fields,
                                      const std::optional<PlannerKeyTable>& public_keys,
                                      std::int64_t schema) {
  if (document.empty() || document.size() > MAX_PLAN_BYTES) {
    throw PlannerError("signed planner document size is invalid");
  }
  base::JsonObject envelope = parse_json_object(document, "signed planner document");
  if (!has_exact_fields(envelope, ENVELOPE_FIELDS) ||
      !is_string_equal(envelope.find("format"), envelope_format) ||
      !is_int_equal(envelope.find("schema"), schema)) {
    throw PlannerError("signed planner document format is unsupported");
  }
  const base::Json* key_id = envelope.find("key_id");
  if (!is_key_id(key_id)) {
    throw PlannerError("planner key id is invalid");
  }
  const std::string& key_text = lookup_key(public_keys, key_id->as_string_view());
  const base::Bytes payload = decode_base64url(envelope.find("payload"), "planner payload");
  const base::Bytes signature = decode_base64url(envelope.find("signature"), "planner signature");
  // This throws on a mismatch, so the payload is not parsed as JSON unless its signature has
  // matched.
  verify_rsa_signature(key_text, payload, signature, "planner document signature is invalid");
  base::JsonObject claims = parse_json_object(payload, "planner payload");
  if (!has_exact_fields(claims, claim_fields) ||
      !is_string_equal(claims.find("format"), claims_format) ||
      !is_int_equal(claims.find("schema"), schema)) {
    throw PlannerError("planner claim fields are invalid");
  }
  // key_id points into the envelope, so its text has to be copied before the envelope is moved
  // into the result.
  std::string id(key_id->as_string_view());
  return {.envelope = base::Json(std::move(envelope)),
          .claims = std::move(claims),
          .key_id = std::move(id)};
}

// An absent value becomes an explicit null instead of a missing member. optional_int reads such a
// null back as an empty optional.
base::Json optional_json(const std::optional<std::int64_t>& value) {
  return value ? base::Json(static_cast<long long>(*value)) : base::Json(nullptr);
}

base::Json optional_json(const std::optional<std::string>& value) {
  return value ? base::Json(*value) : base::Json(nullptr);
}

bool is_opcode(std::string_view opcode) {
  return opcode == "store" || opcode == "deflate" || opcode == "xz" || is_relation_opcode(opcode);
}

// These opcodes need a base target besides the target itself. is_opcode includes them, so a new
// relation opcode added here is recognised there too.
bool is_relation_opcode(std::string_view opcode) {
  return opcode == "subtract-deflate" || opcode == "xor-deflate" ||
         opcode == "xor-bitplane-deflate";
}

// The opcode must already be known, because any name without a branch of its own reaches the last
// line. Deflate at level 6 with no word size fits, subtract-deflate at level 9 needs a word size
// of 2, 4 or 8, and deflate at level 5 does not fit.
bool opcode_parameters_fit(std::string_view opcode, const std::optional<std::int64_t>& level,
                           const std::optional<std::int64_t>& word_bytes) {
  const bool deflate_level = level && (*level == 1 || *level == 6 || *level == 9);
  if (opcode == "store") return !level && !word_bytes;
  // Comparing an empty optional with 6 gives false, so a missing level is refused for xz without a
  // separate test.
  if (opcode == "xz") return level == 6 && !word_bytes;
  if (opcode == "subtract-deflate") {
    return deflate_level && word_bytes &&
           (*word_bytes == 2 || *word_bytes == 4 || *word_bytes == 8);
  }
  return deflate_level && !word_bytes;  // deflate and the xor opcodes
}

}  // namespace vellox::planning::detail
