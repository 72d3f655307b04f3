// The admission documents: the identity patterns, the credential, the product service's admission
// document and the local admission record.
#include <algorithm>
#include <exception>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/smart_offload_catalog.hpp"
#include "vellox/console/managed_model_admission/managed_model_admission.hpp"
#include "vellox/desktop_core/product_service.hpp"

namespace vellox::console::managed_model_admission {
namespace {

using base::Json;
using base::JsonObject;

// Decides whether admission text is well formed, from single identity strings up to whole JSON
// records. Raw bytes from the product service are parsed, held to an exact key set and then passed
// to the value rules. A local record takes the same road first: its admission keys are copied out,
// serialised and read back by that parser, and its own keys are checked afterwards. The identity
// checks are pure predicates that look at the whole text, while the document checks throw on the
// first failure and return a fresh object on success.
bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A first letter or digit, then up to `rest` characters that are letters, digits or in `extra`.
bool is_word(std::string_view text, std::size_t rest, std::string_view extra) {
  // The emptiness test must stand before front(). The first character is counted apart from
  // `rest`, so a `rest` of 95 admits 1 to 96 characters.
  if (text.empty() || text.size() > rest + 1 || !is_alnum(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(), [&](char c) {
    return is_alnum(c) || extra.find(c) != std::string_view::npos;
  });
}

// The length of this array is also the required key count, in the reader and in the local check
// alike. A key added here becomes mandatory in both.
constexpr std::string_view ADMISSION_KEYS[] = {"format",        "schema",
                                               "provider",      "admission_id",
                                               "repository",    "requested_revision",
                                               "state",         "catalog_record_sha256",
                                               "status_detail", "retry_after_seconds",
                                               "updated_at"};
// The order matters for output: the local check appends the keys to its result in this sequence.
constexpr std::string_view LOCAL_KEYS[] = {"created_at", "download_id", "residency",
                                           "selection_mode", "selection_path"};

// One message covers all refusals of an admission document, including those found while a local
// record is being checked.
[[noreturn]] void invalid_response() {
  throw ManagedModelAdmissionProtocolError("managed admission response is invalid");
}
[[noreturn]] void invalid_store() {
  throw ManagedModelAdmissionProtocolError("managed admission store is invalid");
}

// A missing key or a value of another type gives false, so `rule` only ever sees a string.
bool has_text(const Json& object, std::string_view key, bool (*rule)(std::string_view)) {
  const Json* value = object.find(key);
  return value != nullptr && value->is_string() && rule(value->as_string_view());
}
bool text_equals(const Json& object, std::string_view key, std::string_view expected) {
  const Json* value = object.find(key);
  return value != nullptr && value->is_string() && value->as_string_view() == expected;
}

bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), is_lower_hex_digit);
}
bool is_status_detail(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// An ISO 8601 date, or date and time, with "Z" read as "+00:00"; an offset is optional.
bool is_iso_time(std::string_view text) {
  std::string replaced;
  // The replacement is made on a copy used for parsing only, so the document keeps its own
  // spelling. For example, "2026-12-28T00:00:00Z" is parsed as "2026-12-28T00:00:00+00:00".
  for (const char c : text) {
    if (c == 'Z') {
      replaced += "+00:00";
    } else {
      replaced += c;
    }
  }
  return smart_offload_catalog::detail::parse_iso_datetime(replaced).has_value();
}

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, leaving one count per
    // character. The two bytes C3 A9 count as 1, because only C3 passes the mask test.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The admission document's rules in their order, on an object already known to hold the eleven
// keys and no other.
void check_admission(const Json& document) {
  // These lookups rely on the caller having confirmed that the keys exist.
  const Json& schema = document.at("schema");
  const Json& digest = document.at("catalog_record_sha256");
  const Json& detail = document.at("status_detail");
  const Json& retry = document.at("retry_after_seconds");
  const std::optional<std::int64_t> retry_value = retry.to_int64();
  // The schema is compared as a double, so 1 and 1.0 both pass. The digest line is an exclusive
  // or: exactly one of "digest is null" and "state is ready" must hold. Ready with a null digest
  // gives true != true and fails, and importing with a digest gives false != false and fails too.
  // The retry value is dereferenced only after the integer and presence tests.
  const bool valid =
      text_equals(document, "format", ADMISSION_FORMAT) && schema.is_number() &&
      schema.number_as_double() == 1.0 && text_equals(document, "provider", "huggingface") &&
      has_text(document, "admission_id", is_admission_id) &&
      has_text(document, "repository", is_repository) &&
      has_text(document, "requested_revision", is_revision) &&
      has_text(document, "state", is_admission_state) &&
      (digest.is_null() || (digest.is_string() && is_hex64(digest.as_string_view()))) &&
      digest.is_null() != text_equals(document, "state", "ready") &&
      (detail.is_null() || (detail.is_string() && is_status_detail(detail.as_string_view()))) &&
      (retry.is_null() ||
       (retry.is_integer() && retry_value && *retry_value >= 1 && *retry_value <= 3600)) &&
      document.at("updated_at").is_string();
  if (!valid) invalid_response();
  // This runs after the combined check because reading the text is valid only once updated_at is
  // known to be a string.
  if (!is_iso_time(document.at("updated_at").as_string_view())) invalid_response();
}

}  // namespace

// The host is asked for on each call, so the result follows whatever the product service setting
// returns at that moment.
std::string admission_endpoint() {
  return "https://" + desktop_core::product_service::product_service_host() +
         std::string(ADMISSION_PATH);
}
std::string admission_status_endpoint() {
  return "https://" + desktop_core::product_service::product_service_host() +
         std::string(ADMISSION_STATUS_PATH);
}

bool is_repository(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  // The split is at the first slash, and "/" is not among the extra characters. "a/b/c" therefore
  // leaves "b/c" as the name and fails, while "a/" leaves an empty name and fails as well.
  return is_word(text.substr(0, slash), 95, "._-") && is_word(text.substr(slash + 1), 95, "._-");
}

bool is_revision(std::string_view text) { return is_word(text, 199, "._/@+:-"); }

bool is_installation_id(std::string_view text) {
  // The fixed length keeps the indexes used below within the text.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_lower_hex_digit(text[i])) return false;
  }
  // Index 14 holds the version digit and index 19 the variant digit. In
  // "0f8fad5b-d9cb-469f-a165-70867728950e" they are "4" and "a", so the text passes.
  return text[14] >= '1' && text[14] <= '5' &&
         std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

bool is_admission_id(std::string_view text) {
  // The length is tested first, which makes begin() + 4 valid. Hyphens may stand anywhere in the
  // 36 characters after the prefix; no UUID layout is required.
  return text.size() == 40 && text.starts_with("mma_") &&
         std::all_of(text.begin() + 4, text.end(),
                     [](char c) { return is_lower_hex_digit(c) || c == '-'; });
}

bool is_idempotency_key(std::string_view text) {
  return text.size() >= 16 && is_word(text, 199, "._:-");
}

bool is_selection_path(std::string_view text) {
  // The limit is in code points, not bytes, so 512 four-byte characters, 2048 bytes, still fit.
  // The lower bound also guards front() against empty text.
  const std::size_t length = code_points(text);
  if (length < 1 || length > 512 || text.front() == '/' ||
      text.find('\\') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('/', start);
    // On the last part `end` is npos, and substr cuts the oversized count to the end of the text.
    // For "a/b/" the final start is 4, the text's length, which yields an empty part and a
    // refusal.
    const std::string_view part = text.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool is_admission_state(std::string_view text) {
  return text == "ready" || text == "blocked_policy" || text == "pending_browser_admission" ||
         text == "awaiting_managed_import" || text == "importing" || text == "failed_retryable";
}

// "failed_retryable" is not final, so such an admission still counts as under way.
bool is_final_state(std::string_view text) { return text == "ready" || text == "blocked_policy"; }

// The parameters are named differently from the members on purpose of lookup: the body tests the
// normalised identity and the stored signer. `proof_signer` is null after the move, so testing it
// there would refuse every credential.
ManagedModelAdmissionCredential::ManagedModelAdmissionCredential(
    std::string id, std::shared_ptr<const InstallationProofSigner> proof_signer)
    : installation_id(base::ascii_lower(base::strip_unicode_space(id))),
      signer(std::move(proof_signer)) {
  if (!is_installation_id(installation_id)) {
    throw std::invalid_argument("managed admission installation identity is invalid");
  }
  if (signer == nullptr) {
    throw std::invalid_argument("managed admission device proof signer is invalid");
  }
}

Json parse_managed_model_admission(base::ByteView raw) {
  Json document;
  try {
    // The byte limit is one above the input's own size, so it does not bound the input; a caller
    // that wants a cap applies it beforehand. Non-finite numbers get through the parser, but no
    // key's rule admits one.
    document =
        base::parse_json(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
                         {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::LastWins,
                          .allow_nonfinite = true,
                          .max_bytes = raw.size() + 1});
  } catch (const base::JsonParseError&) {
    std::throw_with_nested(
        ManagedModelAdmissionProtocolError("managed admission response is invalid"));
  }
  if (!document.is_object()) invalid_response();
  const JsonObject& object = document.as_object();
  // An equal count together with the presence of each key means there are no others. This must
  // come before check_admission, which looks keys up without testing for them.
  if (object.size() != std::size(ADMISSION_KEYS)) invalid_response();
  for (const std::string_view key : ADMISSION_KEYS) {
    if (!object.contains(key)) invalid_response();
  }
  check_admission(document);
  return document;
}

Json validate_local_admission(const Json& value) {
  if (!value.is_object()) invalid_store();
  JsonObject admission;
  for (const std::string_view key : ADMISSION_KEYS) {
    const Json* member = value.find(key);
    // A missing key is filled with null so that the reader sees a full set. A missing repository
    // then fails there as a response error, while a missing status_detail passes as null and is
    // caught by the presence check below as a store error.
    admission.insert_or_assign(key, member == nullptr ? Json(nullptr) : *member);
  }
  const std::string canonical = format::canonical_json(Json(std::move(admission)));
  Json checked = parse_managed_model_admission(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()));

  const JsonObject& record = value.as_object();
  const Json* cancelled = record.find("acquisition_cancelled");
  // That makes 16 keys, or 17 when acquisition_cancelled is present. An unknown key upsets the
  // count even when all the required ones are there.
  const std::size_t expected =
      std::size(ADMISSION_KEYS) + std::size(LOCAL_KEYS) + (cancelled != nullptr ? 1 : 0);
  if (record.size() != expected) invalid_store();
  for (const auto& keys : {std::span<const std::string_view>(ADMISSION_KEYS),
                           std::span<const std::string_view>(LOCAL_KEYS)}) {
    for (const std::string_view key : keys) {
      if (!record.contains(key)) invalid_store();
    }
  }
  if (cancelled != nullptr && !cancelled->is_bool()) invalid_store();
  const Json& residency = value.at("residency");
  const Json& mode = value.at("selection_mode");
  const Json& path = value.at("selection_path");
  const Json& download = value.at("download_id");
  const Json& created = value.at("created_at");
  // A path may be null in any mode, but a string path needs mode "file". The type test on `mode`
  // comes earlier in the chain, which is what allows its text to be read in the path rule.
  const bool valid =
      residency.is_string() &&
      (residency.as_string_view() == "device" || residency.as_string_view() == "k2k") &&
      mode.is_string() &&
      (mode.as_string_view() == "auto" || mode.as_string_view() == "repository" ||
       mode.as_string_view() == "file") &&
      (path.is_null() || (path.is_string() && mode.as_string_view() == "file" &&
                          is_selection_path(path.as_string_view()))) &&
      (download.is_null() || (download.is_string() && download.as_string_view().size() == 32 &&
                              std::all_of(download.as_string_view().begin(),
                                          download.as_string_view().end(), is_lower_hex_digit))) &&
      created.is_string() && is_iso_time(created.as_string_view());
  if (!valid) invalid_store();

  for (const std::string_view key : LOCAL_KEYS) checked[key] = value.at(key);
  // The flag is filled in when absent, so the result has 17 keys and passes this same check again
  // when it is fed back.
  checked["acquisition_cancelled"] = cancelled != nullptr ? *cancelled : Json(false);
  return checked;
}

}  // namespace vellox::console::managed_model_admission
