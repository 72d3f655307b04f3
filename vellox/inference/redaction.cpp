/*
 * Checks a private run receipt member by member and derives two things from a valid one: a digest
 * of its canonical JSON and a public result built from chosen fields. Both derivations call
 * validate_private_receipt first and then read members without testing them again. The helper
 * checks report through fail(), which throws, so the first broken rule ends the run and its
 * message names the field. For each object with a fixed key set, exact_keys must run before at(),
 * because at() dereferences the lookup without a test.
 */
#include "vellox/inference/redaction.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "base/text.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/inference/contracts.hpp"

namespace vellox::inference::redaction {

using base::Json;
using base::JsonObject;
using contracts::InferenceContractError;

// Matched exactly in both directions, so a new receipt field needs an entry here as well as a
// check in validate_private_receipt; with either side alone, receipts are refused or the field
// goes unchecked.
const std::set<std::string> PRIVATE_RECEIPT_KEYS = {
    "format",         "version",       "job_id",        "capsule_id",
    "request_sha256", "prompt_sha256", "output_sha256", "model_display_name",
    "state",          "trust_class",   "public_error",  "output",
    "metrics",        "fallback",      "private"};
const std::set<std::string> PRIVATE_EXECUTION_KEYS = {
    "adapter_id",   "worker_sha256",  "engine_pack_sha256",    "upstream_revision", "platform",
    "architecture", "context_tokens", "output_reserve_tokens", "device_snapshot",   "placement",
    "memory",       "sampler",        "stop_reason",           "worker_exit"};
// public_result_from_private_receipt writes these five names out again. A key added only here
// would be demanded of receipts but left out of the public metrics.
const std::set<std::string> METRIC_KEYS = {"time_to_first_token_ms", "total_time_ms",
                                           "prompt_tokens", "output_tokens",
                                           "output_tokens_per_second"};

namespace {

// Depth starts at 0 for the outermost value, so 12 is the deepest level still accepted.
constexpr std::size_t MAX_FREE_FORM_DEPTH = 12;
constexpr std::size_t MAX_FREE_FORM_TEXT_BYTES = 16384;
// Applies to each list or object by itself; there is no limit here on the total across a nested
// value.
constexpr std::size_t MAX_FREE_FORM_ITEMS = 1024;
constexpr std::size_t MAX_FREE_FORM_KEY_BYTES = 256;

[[noreturn]] void fail(const std::string& message) { throw InferenceContractError(message); }

// The reference points into `value`, so the document has to outlive it.
const JsonObject& object(const Json& value, const std::string& name) {
  if (!value.is_object()) fail(name + " must be a JSON object with string keys");
  return value.as_object();
}

// Takes its own copy, so sorting does not disturb the caller's list. Sorting keeps the message
// independent of member order.
std::string key_list(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) out += ", ";
    out += base::quoted(keys[i]);
  }
  return out + "]";
}

// Collects both kinds of mismatch before failing, so one message reports absent and surplus keys
// together.
void exact_keys(const JsonObject& value, const std::string& name,
                const std::set<std::string>& expected) {
  std::vector<std::string> missing, unknown;
  for (const std::string& key : expected) {
    if (!value.contains(key)) missing.push_back(key);
  }
  for (const auto& member : value.members()) {
    // The set is ordered by plain std::string comparison and has no lookup by string_view, hence
    // the temporary string.
    if (!expected.contains(std::string(member.key))) unknown.emplace_back(member.key);
  }
  if (missing.empty() && unknown.empty()) return;
  fail(name + " keys do not match; missing=" + key_list(missing) +
       ", unknown=" + key_list(unknown));
}

// The key must be present: call this only after exact_keys has accepted the object with a set that
// holds the key.
const Json& at(const JsonObject& value, std::string_view key) { return *value.find(key); }

// `maximum` is inclusive and counts UTF-8 bytes, not characters: with 512, a text of 512 bytes
// passes and one of 513 fails. Null passes only when `nullable` is set; empty text is refused
// either way.
void bounded_text(const Json& value, const std::string& name, std::size_t maximum,
                  bool nullable = false) {
  if (nullable && value.is_null()) return;
  if (!value.is_string() || value.as_string_view().empty() ||
      value.as_string_view().find('\0') != std::string_view::npos) {
    fail(name + " must be non-empty text without NUL");
  }
  if (!base::is_valid_utf8(value.as_string_view())) fail(name + " must contain valid Unicode");
  if (value.as_string_view().size() > maximum) fail(name + " exceeds its maximum UTF-8 length");
}

// Tests the form alone. Whether a digest matches its content is checked only for output_sha256,
// later in validate_private_receipt.
void digest(const Json& value, const std::string& name) {
  if (!value.is_string() || !contracts::matches_sha256_pattern(value.as_string_view())) {
    fail(name + " must be a lowercase SHA-256 digest");
  }
}

void optional_non_negative_number(const Json& value, const std::string& name) {
  if (value.is_null()) return;
  if (!value.is_number()) fail(name + " must be a non-negative number or null");
  double number = 0;
  // An integer of several hundred digits is a valid JSON number but has no double value; the
  // overflow gets the same message as an infinity.
  try {
    number = value.number_as_double();
  } catch (const std::overflow_error&) {
    fail(name + " must be a finite non-negative number");
  }
  // NaN compares false with 0, so isfinite has to catch it.
  if (!std::isfinite(number) || number < 0) fail(name + " must be a finite non-negative number");
}

bool is_non_negative_integer(const Json& value) {
  if (!value.is_integer()) return false;
  // Big integers must be settled before to_int64, whose result is dereferenced below. Their sign
  // can be read from the first character of the text.
  if (value.is_big_integer()) return value.integer_text()[0] != '-';
  return *value.to_int64() >= 0;
}

void optional_non_negative_integer(const Json& value, const std::string& name) {
  if (value.is_null()) return;
  if (!is_non_negative_integer(value)) fail(name + " must be a non-negative integer or null");
}

// Walks free-form data recursively. The depth test comes first, so the recursion stops one level
// beyond the limit. `name` is passed down unchanged: a message names the receipt field, not the
// place inside it.
void bounded_json_value(const Json& value, const std::string& name, std::size_t depth = 0) {
  if (depth > MAX_FREE_FORM_DEPTH) fail(name + " exceeds maximum nesting");
  switch (value.kind()) {
    case base::JsonKind::Null:
    case base::JsonKind::Bool:
    case base::JsonKind::Integer:
      return;
    case base::JsonKind::String:
      if (!base::is_valid_utf8(value.as_string_view())) fail(name + " must contain valid Unicode");
      if (value.as_string_view().size() > MAX_FREE_FORM_TEXT_BYTES) {
        fail(name + " contains an oversized string");
      }
      return;
    case base::JsonKind::Float:
      if (!std::isfinite(value.as_float())) fail(name + " contains a non-finite number");
      return;
    case base::JsonKind::Array:
      if (value.as_array().size() > MAX_FREE_FORM_ITEMS) fail(name + " contains an oversized list");
      for (const Json& item : value.as_array()) bounded_json_value(item, name, depth + 1);
      return;
    case base::JsonKind::Object:
      // The size is tested before the members are visited, so an oversized object is refused
      // without walking it.
      if (value.as_object().size() > MAX_FREE_FORM_ITEMS) {
        fail(name + " contains an invalid object");
      }
      for (const auto& member : value.as_object().members()) {
        if (!base::is_valid_utf8(member.key)) fail(name + " must contain valid Unicode");
        if (member.key.size() > MAX_FREE_FORM_KEY_BYTES) fail(name + " contains an oversized key");
        bounded_json_value(member.value, name, depth + 1);
      }
      return;
  }
  // Reached only when the kind is none of the cases above, each of which returns.
  fail(name + " contains a non-JSON value");
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. For C3 A9 the first byte
  // counts and the second does not, giving 1. The result equals the number of code points only for
  // valid UTF-8, so validity must be checked beforehand.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace

bool matches_git_revision_pattern(std::string_view text) noexcept {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The order of checks decides which message a receipt with several faults gets. The result is a
// reference to the argument itself, so it lives only as long as the caller's document.
const Json& validate_private_receipt(const Json& payload) {
  const JsonObject& receipt = object(payload, "BasicRunReceipt v0");
  exact_keys(receipt, "BasicRunReceipt v0", PRIVATE_RECEIPT_KEYS);
  const Json& format = at(receipt, "format");
  const Json& version = at(receipt, "version");
  // The type tests come first so that the accessors see the kind they expect. A version given as
  // 0.0 or "0" is no integer and is refused.
  if (!format.is_string() || format.as_string_view() != "vellox-basic-run-receipt" ||
      !version.is_integer() || version.to_int64() != 0) {
    fail("unsupported BasicRunReceipt format or version");
  }
  contracts::validate_job_id(at(receipt, "job_id"));
  for (const char* key : {"capsule_id", "request_sha256", "prompt_sha256", "output_sha256"}) {
    digest(at(receipt, key), key);
  }
  bounded_text(at(receipt, "model_display_name"), "model_display_name", 256);
  const Json& state = at(receipt, "state");
  if (!state.is_string() || !contracts::TERMINAL_STATES.contains(state.as_string())) {
    fail("receipt state must be terminal");
  }
  const Json& trust_class = at(receipt, "trust_class");
  if (!trust_class.is_string() || trust_class.as_string_view() != "local") {
    fail("BasicRunReceipt v0 trust_class must be local");
  }
  const Json& public_error = at(receipt, "public_error");
  contracts::validate_public_error(public_error, state.as_string());
  // Completes the rule on errors: a terminal state other than "completed" must carry one.
  if (state.as_string_view() != "completed" && public_error.is_null()) {
    fail("unsuccessful terminal receipt requires a public error");
  }

  const JsonObject& output = object(at(receipt, "output"), "receipt output");
  exact_keys(output, "receipt output", {"kind", "text", "truncated"});
  const Json& kind = at(output, "kind");
  if (!kind.is_string() || kind.as_string_view() != "text" || !at(output, "truncated").is_bool()) {
    fail("receipt output kind or truncation marker is invalid");
  }
  const Json& text = at(output, "text");
  // Unlike bounded_text this lets empty text through, since a run may end without output.
  if (!text.is_string() || text.as_string_view().find('\0') != std::string_view::npos) {
    fail("receipt output text is invalid");
  }
  if (!base::is_valid_utf8(text.as_string_view())) {
    fail("receipt output must contain valid Unicode");
  }
  // Counts characters, not bytes: 200000 four-byte characters pass although they take 800000
  // bytes. It relies on the UTF-8 check just above.
  if (code_points(text.as_string_view()) > MAX_OUTPUT_CHARACTERS) {
    fail("receipt output exceeds the persistence bound");
  }
  // Hashes the raw text, without JSON quoting or escapes. digest() has already shown that the
  // stored value is a string.
  if (at(receipt, "output_sha256").as_string() != format::sha256_bytes(text.as_string_view())) {
    fail("receipt output digest does not match output text");
  }

  const JsonObject& metrics = object(at(receipt, "metrics"), "receipt metrics");
  exact_keys(metrics, "receipt metrics", METRIC_KEYS);
  optional_non_negative_number(at(metrics, "time_to_first_token_ms"), "time_to_first_token_ms");
  optional_non_negative_number(at(metrics, "total_time_ms"), "total_time_ms");
  optional_non_negative_integer(at(metrics, "prompt_tokens"), "prompt_tokens");
  optional_non_negative_integer(at(metrics, "output_tokens"), "output_tokens");
  optional_non_negative_number(at(metrics, "output_tokens_per_second"), "output_tokens_per_second");

  const JsonObject& fallback = object(at(receipt, "fallback"), "receipt fallback");
  exact_keys(fallback, "receipt fallback", {"used", "cause"});
  const Json& used = at(fallback, "used");
  if (!used.is_bool()) fail("fallback.used must be boolean");
  bounded_text(at(fallback, "cause"), "fallback.cause", 512, true);
  // The rule runs one way: a cause with used=false is refused, while used=true with a null cause
  // is accepted.
  if (!used.as_bool() && !at(fallback, "cause").is_null()) {
    fail("fallback cause requires fallback.used=true");
  }

  const JsonObject& execution = object(at(receipt, "private"), "private execution receipt");
  exact_keys(execution, "private execution receipt", PRIVATE_EXECUTION_KEYS);
  bounded_text(at(execution, "adapter_id"), "private.adapter_id", 128);
  digest(at(execution, "worker_sha256"), "private.worker_sha256");
  digest(at(execution, "engine_pack_sha256"), "private.engine_pack_sha256");
  const Json& revision = at(execution, "upstream_revision");
  if (!revision.is_string() || !matches_git_revision_pattern(revision.as_string_view())) {
    fail("private.upstream_revision must be a lowercase Git revision");
  }
  bounded_text(at(execution, "platform"), "private.platform", 128);
  bounded_text(at(execution, "architecture"), "private.architecture", 128);
  // Null is refused here, unlike the token counts in the metrics.
  for (const char* key : {"context_tokens", "output_reserve_tokens"}) {
    if (!is_non_negative_integer(at(execution, key))) {
      fail(std::string("private.") + key + " must be a non-negative integer");
    }
  }
  for (const char* key : {"device_snapshot", "placement", "memory", "sampler"}) {
    const std::string name = std::string("private.") + key;
    // bounded_json_value accepts lists and scalars too, so the demand for an object has to be made
    // separately.
    if (!at(execution, key).is_object()) fail(name + " must be an object");
    bounded_json_value(at(execution, key), name);
  }
  bounded_text(at(execution, "stop_reason"), "private.stop_reason", 256, true);
  const Json& worker_exit = at(execution, "worker_exit");
  if (!worker_exit.is_null() && !worker_exit.is_object()) {
    fail("private.worker_exit must be an object or null");
  }
  // A null passes straight through the bounds check, so both permitted forms can share this call.
  bounded_json_value(worker_exit, "private.worker_exit");
  return payload;
}

std::string private_receipt_sha256(const Json& payload) {
  // Must come before hashing, so that a digest is never issued for a receipt that breaks a rule.
  validate_private_receipt(payload);
  return format::sha256_bytes(format::canonical_json(payload));
}

Json public_result_from_private_receipt(const Json& payload) {
  // The references taken here point into `payload`, which stays alive for the whole call.
  const JsonObject& receipt = validate_private_receipt(payload).as_object();
  const JsonObject& output = at(receipt, "output").as_object();
  const JsonObject& metrics = at(receipt, "metrics").as_object();
  JsonObject public_metrics;
  // An explicit list rather than METRIC_KEYS, whose sorted iteration would put output_tokens first
  // and change the order of the published members.
  for (const char* key : {"time_to_first_token_ms", "total_time_ms", "prompt_tokens",
                          "output_tokens", "output_tokens_per_second"}) {
    public_metrics.insert_or_assign(key, at(metrics, key));
  }
  // Built by naming what goes in, so a receipt field not listed here stays out. The request,
  // prompt and output digests are left behind with the private block, and the fallback shrinks to
  // its flag without the cause.
  return JsonObject{{"format", "vellox-local-inference-result"},
                    {"version", 1},
                    {"job_id", at(receipt, "job_id")},
                    {"model", JsonObject{{"id", at(receipt, "capsule_id")},
                                         {"name", at(receipt, "model_display_name")}}},
                    {"execution", JsonObject{{"trust_class", "local"}}},
                    {"state", at(receipt, "state")},
                    {"output", JsonObject{{"kind", "text"},
                                          {"text", at(output, "text")},
                                          {"truncated", at(output, "truncated")}}},
                    {"metrics", std::move(public_metrics)},
                    {"fallback", at(at(receipt, "fallback").as_object(), "used")},
                    {"public_error", at(receipt, "public_error")}};
}

}  // namespace vellox::inference::redaction
