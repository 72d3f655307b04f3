// The two lines the desktop app writes to the service's standard input: the session token that
// guards the console API, and how to reach the local agent.
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/json_checks.hpp"
#include "base/process.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/razod/razod.hpp"
#include "vellox/service/sidecar/internal.hpp"
#include "vellox/service/sidecar/sidecar.hpp"

namespace sidecar {
namespace {

namespace fs = std::filesystem;
namespace razod = vellox::console::razod;
using base::Json;

constexpr std::size_t TOKEN_LINE_LIMIT = 66;  // 64 digits and at most a two-byte line end
constexpr std::string_view CONTENT_BINDING_FILE = "vellox-ai-content-binding.json";

// Gives each refused connection line the same text. It has to stay noreturn in effect: the checks
// below carry on as if they had passed once this call is behind them.
[[noreturn]] void connection_invalid() {
  throw StartupRefusal("Vellox Razod connection is invalid");
}

// Up to and including the first line feed, never more than `limit` bytes: read one byte at a
// time, so that nothing past the line is taken from the stream.
std::string read_line(int source, std::size_t limit) {
  std::string line;
  std::uint8_t byte = 0;
  // Also stops when the stream ends or a read yields nothing, so the result may be empty or lack
  // its line feed. Callers that need a complete line have to check for it.
  while (line.size() < limit && base::read_some(source, std::span<std::uint8_t>(&byte, 1)) == 1) {
    line.push_back(static_cast<char>(byte));
    if (byte == '\n') break;
  }
  return line;
}

// The ASCII characters that Python's str.strip removes. Unlike C's isspace this includes 0x1C to
// 0x1F.
bool is_python_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

// False for a missing key, which arrives as null, and for values of another type such as 0 or
// "false".
bool is_literal(const Json* value, bool expected) {
  return value != nullptr && value->is_bool() && value->as_bool() == expected;
}

}  // namespace

// Takes the first line and returns its 64 lower-case hex digits. Digits followed by "\r\n" fill
// the limit of 66 exactly. The line feed is not required, so 64 digits at the end of the stream
// pass, while an empty stream leaves an empty token and is refused.
std::string read_desktop_session_token(int source) {
  const std::string line = read_line(source, TOKEN_LINE_LIMIT);
  std::string ascii;
  for (const char c : line) {
    if (static_cast<unsigned char>(c) < 0x80) ascii.push_back(c);
  }
  std::size_t begin = 0, end = ascii.size();
  while (begin < end && is_python_space(ascii[begin])) ++begin;
  while (end > begin && is_python_space(ascii[end - 1])) --end;
  const std::string token = ascii.substr(begin, end - begin);
  if (!base::is_lower_hex(token, 64)) throw StartupRefusal("Vellox desktop session is unavailable");
  return token;
}

// Looks beside the running executable, not in the working directory. The catch is for a failure to
// find that path, since read_content_binding_at turns its own failures into nullopt.
std::optional<Json> read_content_binding() {
  try {
    return detail::read_content_binding_at(base::process::current_executable().parent_path() /
                                           std::string(CONTENT_BINDING_FILE));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Json> detail::read_content_binding_at(const fs::path& target) {
  try {
    // The status is that of the entry itself, not of a link's target, so a symbolic link is seen
    // as one and turned down.
    const std::optional<base::FileStatus> entry = base::lstat_path(target);
    if (!entry || entry->is_symlink() || !entry->is_regular()) return std::nullopt;
    const std::optional<base::Bytes> bytes =
        base::read_file_bounded(target, MAX_RAZOD_CONTENT_BINDING_BYTES);
    if (!bytes || bytes->empty() || bytes->back() != '\n') return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    const Json binding = base::parse_json(text, base::JsonReadOptions::lenient());
    // The file has to be, byte for byte, the canonical form of the object it holds; the same value
    // written differently is turned down. `text` still includes its final line feed, so
    // canonical_json has to produce one as well.
    if (!binding.is_object() || vellox::format::canonical_json(binding) != text)
      return std::nullopt;
    return binding;
  } catch (const std::exception&) {
    return std::nullopt;  // an optional input: a broken binding leaves the feature absent
  }
}

// Turns the second line into a client for the agent. An ended stream or the exact "not available"
// form gives the unavailable client, a complete connection form gives a loopback client, and
// anything else throws StartupRefusal. It reads from where read_desktop_session_token stopped, so
// that call has to come first on the same stream.
std::shared_ptr<razod::RazodAgentClient> read_razod_connection(int source) {
  // One byte more than allowed is requested so that an overlong line can be told from one that
  // just fits: a line of exactly the maximum, line feed included, passes, and one byte more is
  // refused.
  const std::string line = read_line(source, MAX_RAZOD_CONNECTION_BYTES + 1);
  if (line.empty()) return std::make_shared<razod::UnavailableRazodAgentClient>();
  if (line.size() > MAX_RAZOD_CONNECTION_BYTES || line.back() != '\n')
    throw StartupRefusal("Vellox Razod connection is unavailable");
  Json document;
  try {
    document = base::parse_json(line, base::JsonReadOptions::lenient());
  } catch (const base::JsonParseError&) {
    connection_invalid();
  }
  if (!document.is_object()) connection_invalid();

  // Key sets have to match exactly. With one extra key this form is passed over, and the line is
  // refused further down because no connection form matches it.
  if (base::has_exactly_keys(document, {"available", "format", "version"}) &&
      is_literal(document.find("available"), false) &&
      base::is_text(document.find("format"), RAZOD_CONNECTION_FORMAT) &&
      base::number_equals(document.find("version"), RAZOD_CONNECTION_VERSION))
    return std::make_shared<razod::UnavailableRazodAgentClient>();

  // The forms have 6 keys (legacy), 11 (shared), 12 with "channel" and 12 with
  // "native_requester_only". As each set has to match exactly, at most one of them applies to a
  // document.
  const bool legacy = base::has_exactly_keys(
      document, {"available", "session_token", "format", "version", "protocol", "endpoint"});
  // The desktop application also names its channel; the form without it stays accepted.
  const bool with_channel = base::has_exactly_keys(
      document, {"available", "session_token", "format", "version", "protocol", "endpoint",
                 "app_build", "app_version", "channel", "member_session", "platform", "product"});
  const bool shared_form =
      with_channel ||
      base::has_exactly_keys(
          document, {"available", "session_token", "format", "version", "protocol", "endpoint",
                     "app_build", "app_version", "member_session", "platform", "product"});
  if (with_channel && !base::is_text(document.find("channel"), "lite") &&
      !base::is_text(document.find("channel"), "pro"))
    connection_invalid();
  const bool native = base::has_exactly_keys(
      document,
      {"available", "session_token", "format", "version", "protocol", "endpoint", "app_build",
       "app_version", "member_session", "platform", "product", "native_requester_only"});
  if (!legacy && !shared_form && !native) connection_invalid();
  if (native && (!is_literal(document.find("native_requester_only"), true) ||
                 !base::is_text(document.find("product"), "ai") ||
                 !base::is_text(document.find("platform"), "linux-x64")))
    connection_invalid();
  const bool shared = shared_form || native;
  // The 6-key form carries the same version as the "not available" form, the longer ones the
  // shared version. at() finds its keys here because every form accepted above includes "endpoint"
  // and "session_token".
  if (!is_literal(document.find("available"), true) ||
      !base::is_text(document.find("format"), RAZOD_CONNECTION_FORMAT) ||
      !base::number_equals(document.find("version"),
                           shared ? RAZOD_CONNECTION_SHARED_VERSION : RAZOD_CONNECTION_VERSION) ||
      !base::number_equals(document.find("protocol"), 2) || !document.at("endpoint").is_string() ||
      !document.at("session_token").is_string())
    connection_invalid();

  try {
    auto client = std::make_shared<razod::LoopbackRazodAgentClient>(
        std::string(document.at("endpoint").as_string_view()),
        std::string(document.at("session_token").as_string_view()),
        razod::LoopbackOptions{.native_requester_only = native});
    if (shared) {
      base::JsonObject fields;
      // Only these four fields are validated as the registration. The member session is passed on
      // separately, and "channel" is not used after the check above.
      for (const char* key : {"app_build", "app_version", "platform", "product"})
        fields.insert_or_assign(key, document.at(key));
      const base::model::Record registration =
          razod::razod_product_registration().validate(Json(std::move(fields)));
      const Json& member_session = document.at("member_session");
      if (!member_session.is_string()) connection_invalid();
      // A missing or broken binding file arrives here as nullopt, not as an exception, which this
      // block would turn into a refusal of the whole connection.
      client->configure_product_registration(
          registration, std::string(member_session.as_string_view()), read_content_binding());
    }
    return client;
  } catch (const StartupRefusal&) {
    throw;
  } catch (const std::exception&) {
    // The reason stays private: the desktop app only needs to know the line was refused.
    connection_invalid();
  }
}

}  // namespace sidecar
