// The client of LM Studio's local REST server and its bound inference check.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/http_client.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"

namespace vellox::lmstudio {
namespace {

using errors::VelloxError;

constexpr std::string_view CHAT_PATH = "/api/v1/chat";
constexpr std::string_view CHAT_PROMPT =
    "This is a deterministic local health check. Reply with exactly this token and nothing else: ";
constexpr std::string_view UNAVAILABLE =
    "LM Studio local inference API is unavailable; start the server and retry";
constexpr std::size_t ERROR_EXCERPT_BYTES = 2049;
constexpr std::size_t ERROR_EXCERPT_CHARACTERS = 300;
constexpr std::size_t MAX_MODEL_CHARACTERS = 1024;
// Deepest level collect() still reads. The value of output or choices is level 0, so a string
// inside eight nested lists is read and one inside nine is not.
constexpr std::size_t TEXT_DEPTH = 8;
constexpr std::size_t TEXT_ITEMS = 1000;
constexpr std::string_view STATS_MEMBERS[] = {"input_tokens",
                                              "output_tokens",
                                              "reasoning_output_tokens",
                                              "time_to_first_token_seconds",
                                              "tokens_per_second",
                                              "total_output_tokens"};

// Code points of well-formed UTF-8 (bytes that are not continuation bytes).
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The first `limit` characters of well-formed UTF-8.
std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Stops at the first byte of character limit + 1, so a multi-byte character is never split.
      if (seen == limit) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

// Every run of white space as one space, none at either end.
std::string collapsed(std::string_view text) {
  const auto decoded = base::decode_utf8(text);
  std::string out;
  bool space = false;
  // Text that does not decode comes out empty, so callers must repair it first, as post() does.
  for (const char32_t c : decoded.value_or(std::vector<char32_t>{})) {
    if (base::is_unicode_space(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    base::append_utf8(out, c);
  }
  return out;
}

// Accepts 4 to 128 ASCII letters, digits, dots, underscores and hyphens. None of these needs
// escaping in JSON, and without spaces the nonce stays one word.
bool is_nonce(std::string_view nonce) {
  if (nonce.size() < 4 || nonce.size() > 128) return false;
  for (const char c : nonce) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

bool is_positive_number(const base::Json& value) {
  if (value.is_float()) return value.as_float() > 0;
  if (!value.is_integer()) return false;
  if (const auto small = value.to_int64()) return *small > 0;
  // Reached by integers that do not fit in 64 bits: the sign in their text decides, so a huge
  // count still passes.
  return value.integer_text().front() != '-';
}

// Gathers strings depth first, in reading order. It stores views rather than copies, so the reply
// must outlive `texts`. Strings below TEXT_DEPTH and list items past TEXT_ITEMS are skipped
// without an error.
void collect(const base::Json& value, std::size_t depth, std::vector<std::string_view>& texts) {
  if (depth > TEXT_DEPTH) return;
  if (value.is_string()) {
    texts.push_back(value.as_string_view());
  } else if (value.is_array()) {
    const auto& items = value.as_array();
    for (std::size_t i = 0; i < items.size() && i < TEXT_ITEMS; ++i) {
      collect(items[i], depth + 1, texts);
    }
  } else if (value.is_object()) {
    // This order, not the reply's, fixes the order of the joined text. A reply of choices, list
    // item, message, content reaches its string at level 3.
    for (const char* key : {"content", "text", "message", "output", "choices"}) {
      if (const base::Json* member = value.find(key)) collect(*member, depth + 1, texts);
    }
  }
}

// The model instance the reply names: its own text member, else the first text under either name
// in the map items of its output list.
std::optional<std::string> instance_of(const base::Json& reply) {
  if (const base::Json* own = reply.find("model_instance_id"); own != nullptr && own->is_string()) {
    return own->as_string();
  }
  const base::Json* output = reply.find("output");
  if (output == nullptr || !output->is_array()) return std::nullopt;
  for (const base::Json& item : output->as_array()) {
    if (!item.is_object()) continue;
    for (const char* key : {"model_instance_id", "modelInstanceId"}) {
      if (const base::Json* id = item.find(key); id != nullptr && id->is_string()) {
        return id->as_string();
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// An empty base_url counts as not given, while an empty VELLOX_LMSTUDIO_API_BASE is taken as the
// base and refused by the scheme check. Trailing slashes go because post() appends paths that
// begin with one.
LMStudioRESTClient::LMStudioRESTClient(const std::optional<std::string>& base_url,
                                       double timeout_seconds)
    : timeout_seconds_(timeout_seconds) {
  std::string base;
  if (base_url && !base_url->empty()) {
    base = *base_url;
  } else if (const char* configured = std::getenv("VELLOX_LMSTUDIO_API_BASE")) {
    base = configured;
  } else {
    base = DEFAULT_API_BASE;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.starts_with("http://") && !base.starts_with("https://")) {
    throw VelloxError("LM Studio API base URL must use HTTP or HTTPS");
  }
  // The negated form also refuses NaN, for which a plain <= 0 test would be false.
  if (!(timeout_seconds > 0)) throw VelloxError("LM Studio API timeout must be positive");
  base_url_ = std::move(base);
}

// Sends the payload as canonical JSON and returns the reply, which is certain to be a JSON object.
// The limit is rounded up to whole milliseconds, so 0.0001 s becomes 1 ms and not 0.
base::Json LMStudioRESTClient::post(const std::string& path, const base::Json& payload) const {
  const std::string body = format::canonical_json(payload);
  // The time limit bounds connecting and every wait for reply data, not the whole exchange.
  const auto limit =
      std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(timeout_seconds_));
  base::http_client::Response response;
  try {
    // With truncate_body an oversized reply comes back with a flag, which lets an error status be
    // reported ahead of the size.
    response = base::http_client::perform({
        .method = "POST",
        .url = base_url_ + path,
        .headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}},
        .body = base::Bytes(body.begin(), body.end()),
        .connect_timeout = limit,
        .timeout = std::chrono::milliseconds(0),
        .stall_timeout = limit,
        .max_body_bytes = MAX_CLI_OUTPUT,
        .truncate_body = true,
    });
  } catch (const base::http_client::Error&) {
    std::throw_with_nested(VelloxError(std::string(UNAVAILABLE)));
  } catch (const std::system_error&) {
    std::throw_with_nested(VelloxError(std::string(UNAVAILABLE)));
  }
  // Redirects count as failures as well: 302 lies outside 200 to 299.
  if (response.status < 200 || response.status > 299) {
    const char* diagnostics = std::getenv("VELLOX_RELEASE_SMOKE_DIAGNOSTICS");
    try {
      // Thrown and caught at once because throw_with_nested attaches the exception being handled.
      // The status thus survives as the cause even when the message is the general UNAVAILABLE
      // text.
      throw std::runtime_error("HTTP status " + std::to_string(response.status));
    } catch (const std::runtime_error&) {
      if (diagnostics != nullptr && std::string_view(diagnostics) == "1") {
        const std::string_view raw(reinterpret_cast<const char*>(response.body.data()),
                                   std::min(response.body.size(), ERROR_EXCERPT_BYTES));
        // Order matters: collapsed() gives nothing for invalid UTF-8, so bad bytes are replaced
        // first, and cutting last makes the 300 characters count after white space has shrunk.
        const std::string excerpt =
            first_characters(collapsed(base::replace_invalid_utf8(raw)), ERROR_EXCERPT_CHARACTERS);
        std::throw_with_nested(VelloxError("LM Studio local inference API returned HTTP " +
                                           std::to_string(response.status) + ": " + excerpt));
      }
      std::throw_with_nested(VelloxError(std::string(UNAVAILABLE)));
    }
  }
  // Must come before parsing, or a cut body would be reported as invalid JSON.
  if (response.truncated) throw VelloxError("LM Studio API response exceeds the safety limit");
  base::Json document;
  try {
    document = parse_lmstudio_json(std::string_view(
        reinterpret_cast<const char*>(response.body.data()), response.body.size()));
  } catch (const base::JsonParseError&) {
    std::throw_with_nested(VelloxError("LM Studio API returned invalid JSON"));
  }
  if (!document.is_object()) throw VelloxError("LM Studio API returned an invalid response");
  return document;
}

// Joins the strings under output, then those under choices, with newlines. Both are read if both
// are present, and a reply with no text gives an empty string.
std::string LMStudioRESTClient::response_text(const base::Json& payload) {
  std::vector<std::string_view> texts;
  for (const char* key : {"output", "choices"}) {
    if (const base::Json* member = payload.find(key)) collect(*member, 0, texts);
  }
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += '\n';
    out += texts[i];
  }
  return out;
}

// Checks that the model generates text, by either of two signs: the reply contains the nonce, or
// it names exactly this model, holds text that is not blank and reports a positive token count.
// Arguments are checked in the order model, output limit, nonce, before a request is sent; a
// failed check throws VelloxError.
base::Json LMStudioRESTClient::verify_inference(const std::string& model,
                                                VerifyOptions options) const {
  if (model.empty() || characters(model) > MAX_MODEL_CHARACTERS) {
    throw VelloxError("LM Studio inference requires a model identifier");
  }
  if (options.max_output_tokens < 1 || options.max_output_tokens > 128) {
    throw VelloxError("LM Studio verification output limit is invalid");
  }
  // Eight random bytes become 16 hex digits, so a generated nonce has 19 characters and passes
  // is_nonce.
  const std::string nonce = options.nonce && !options.nonce->empty()
                                ? *options.nonce
                                : "VX-" + base::hex_encode(base::crypto::random_bytes(8));
  if (!is_nonce(nonce)) throw VelloxError("LM Studio verification nonce is invalid");

  const auto started = std::chrono::steady_clock::now();
  base::JsonObject request;
  request.insert_or_assign("model", model);
  request.insert_or_assign("input", std::string(CHAT_PROMPT) + nonce);
  request.insert_or_assign("temperature", 0);
  request.insert_or_assign("max_output_tokens", options.max_output_tokens);
  request.insert_or_assign("store", false);
  request.insert_or_assign("stream", false);
  const base::Json reply = post(std::string(CHAT_PATH), request);

  const std::string text = response_text(reply);
  const base::Json* reply_stats = reply.find("stats");
  // Used when stats is missing or no map; it is a named object because `stats` is a reference and
  // needs a target that lives on.
  const base::JsonObject empty;
  const base::JsonObject& stats =
      reply_stats != nullptr && reply_stats->is_object() ? reply_stats->as_object() : empty;
  const std::optional<std::string> instance = instance_of(reply);
  // A search rather than a comparison, so extra words around the nonce do no harm.
  const bool echoed = text.find(nonce) != std::string::npos;
  bool counted = false;
  for (const char* key : {"output_tokens", "total_output_tokens"}) {
    if (const base::Json* count = stats.find(key); count != nullptr && is_positive_number(*count)) {
      counted = true;
      break;
    }
  }
  // An absent instance compares unequal to `model`, so such a reply can pass by echo alone.
  const bool bound = instance == model && !base::strip_unicode_space(text).empty() && counted;
  if (!echoed && !bound) {
    throw VelloxError("LM Studio generated a response but failed the bound inference check");
  }

  base::JsonObject kept;
  for (const auto& member : stats) {
    bool listed = false;
    // Kept members follow the reply's order, and the sign is not tested: -3 is kept, a boolean is
    // dropped.
    for (const std::string_view name : STATS_MEMBERS) listed = listed || member.key == name;
    if (listed && member.value.is_number()) kept.insert_or_assign(member.key, member.value);
  }
  // The system clock gives the time stamp and the steady clock the duration, so a clock change
  // cannot distort `seconds`.
  const auto now = std::chrono::system_clock::now();
  base::JsonObject out;
  out.insert_or_assign("model", model);
  out.insert_or_assign("model_instance_id", instance ? base::Json(*instance) : base::Json());
  out.insert_or_assign("nonce", nonce);
  out.insert_or_assign("nonce_echoed", echoed);
  out.insert_or_assign("response_sha256",
                       base::sha256_hex(base::ByteView(
                           reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  out.insert_or_assign("response_characters", characters(text));
  out.insert_or_assign("stats", std::move(kept));
  out.insert_or_assign("verified", true);
  out.insert_or_assign("verification_mode",
                       echoed ? "nonce-echo" : "model-instance-bound-generation");
  out.insert_or_assign(
      "verified_unix_seconds",
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  out.insert_or_assign(
      "seconds", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return out;
}

}  // namespace vellox::lmstudio
