// The loopback client's construction and its request core: one bounded JSON exchange per call on a
// fresh connection to the agent.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/razod/internal.hpp"
#include "vellox/console/razod/razod.hpp"
#include "vellox/inference/authority.hpp"

namespace vellox::console::razod {
namespace {

constexpr std::string_view ORIGIN_MESSAGE =
    "Zirad Arado endpoint must be an explicit 127.0.0.1 HTTP origin";

// Matched as whole paths. A POST to one of these gets the longer admission timeout when
// native_requester_only is set, so a new admission route needs an entry here.
constexpr std::array<std::string_view, 5> PRODUCT_ADMISSION_PATHS = {
    "/razod/v2/products", "/razod/v2/products/renew", "/razod/v2/products/release",
    "/razod/v2/content-bindings", "/razod/v2/compute/product-authorizations"};

// The parts of an absolute URL as RFC 3986 splits it; `user` and `password` are empty optionals
// when no user-info part (or no ":" in it) is present.
struct SplitUrl {
  std::string scheme;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;
  std::optional<std::string> port;  // the text after the host's ":", possibly empty
  std::string path;
  std::string query;
  std::string fragment;
};

// Each step cuts a part off the view, so the order matters: scheme, authority, fragment, query,
// and what is left is the path. Apart from an unclosed bracket nothing is rejected here; the
// constructor decides what is acceptable.
SplitUrl split_url(std::string_view url) {
  SplitUrl out;
  const std::size_t colon = url.find(':');
  const std::size_t first_delimiter = url.find_first_of("/?#");
  // A colon ends a scheme only if text precedes it and no "/", "?" or "#" comes earlier. An
  // endpoint written as host:8080 thus gets the scheme "host" and is turned down by the
  // constructor.
  if (colon != std::string_view::npos && colon > 0 &&
      (first_delimiter == std::string_view::npos || colon < first_delimiter)) {
    out.scheme = base::ascii_lower(url.substr(0, colon));
    url.remove_prefix(colon + 1);
  }
  std::string_view authority;
  if (url.starts_with("//")) {
    url.remove_prefix(2);
    const std::size_t end = url.find_first_of("/?#");
    authority = url.substr(0, end);
    url = end == std::string_view::npos ? std::string_view() : url.substr(end);
  }
  // The fragment is cut before the query because a "?" behind "#" belongs to the fragment:
  // "/a#b?c" has the fragment "b?c" and no query.
  const std::size_t hash = url.find('#');
  if (hash != std::string_view::npos) {
    out.fragment = std::string(url.substr(hash + 1));
    url = url.substr(0, hash);
  }
  const std::size_t question = url.find('?');
  if (question != std::string_view::npos) {
    out.query = std::string(url.substr(question + 1));
    url = url.substr(0, question);
  }
  out.path = std::string(url);

  // The last "@" is the separator, so an earlier one stays part of the user info and can't be
  // taken for the start of the host.
  const std::size_t at = authority.rfind('@');
  std::string_view host_part = authority;
  if (at != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, at);
    host_part = authority.substr(at + 1);
    const std::size_t user_colon = user_info.find(':');
    out.user = std::string(user_info.substr(0, user_colon));
    if (user_colon != std::string_view::npos) {
      out.password = std::string(user_info.substr(user_colon + 1));
    }
  }
  if (host_part.starts_with("[")) {
    const std::size_t close = host_part.find(']');
    if (close == std::string_view::npos) throw std::invalid_argument(std::string(ORIGIN_MESSAGE));
    out.host = base::ascii_lower(host_part.substr(1, close - 1));
    const std::string_view rest = host_part.substr(close + 1);
    if (rest.starts_with(":")) out.port = std::string(rest.substr(1));
  } else {
    // The first colon starts the port. A second one ends up in the port text, where read_port()
    // refuses it as a non-digit.
    const std::size_t port_colon = host_part.find(':');
    out.host = base::ascii_lower(host_part.substr(0, port_colon));
    if (port_colon != std::string_view::npos) {
      out.port = std::string(host_part.substr(port_colon + 1));
    }
  }
  return out;
}

// The port as a number, or nullopt when absent or empty; throws when it is not a decimal number
// in 0..65535.
std::optional<std::uint16_t> read_port(const SplitUrl& url) {
  // The constructor treats both cases as a missing port and refuses them, so the default HTTP port
  // is never assumed.
  if (!url.port || url.port->empty()) return std::nullopt;
  const std::string& text = *url.port;
  const bool digits =
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  // Leading zeros are harmless; only the value must fit.
  const std::size_t significant = std::min(text.find_first_not_of('0'), text.size());
  // The order of the tests protects std::stoul, which throws its own exceptions: it sees digits
  // only, and at most five after the zeros. "00080" has three leading zeros and the value 80;
  // "65536" passes the length test and fails on its value. A text of zeros has no significant
  // digits and gives 0.
  if (!digits || text.size() - significant > 5 || std::stoul(text) > 65535) {
    throw std::invalid_argument("Zirad Arado endpoint has an invalid port");
  }
  return static_cast<std::uint16_t>(std::stoul(text));
}

bool is_admission_path(std::string_view path) {
  return std::find(PRODUCT_ADMISSION_PATHS.begin(), PRODUCT_ADMISSION_PATHS.end(), path) !=
         PRODUCT_ADMISSION_PATHS.end();
}

// A requester envelope: exactly "format", "version" and "command", with the envelope's format
// and the integer version 1.
bool is_requester_envelope(const std::optional<base::Json>& body) {
  // A size of three together with three successful lookups leaves no room for an extra member.
  if (!body || !body->is_object() || body->size() != 3) return false;
  const base::Json* format = body->find("format");
  const base::Json* version = body->find("version");
  return format != nullptr && format->is_string() &&
         format->as_string_view() == "vellox-common-compute-requester-request" &&
         version != nullptr && version->is_integer() && version->to_int64() == 1 &&
         body->find("command") != nullptr;
}

std::chrono::milliseconds to_milliseconds(double seconds) {
  // Far beyond any real exchange; keeps the conversion in range for absurd settings.
  constexpr double LONGEST = 86400.0 * 365;
  // Rounding up keeps a tiny positive timeout from becoming 0 ms: 0.0004 s is 0.4 ms and yields 1.
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(std::ceil(std::min(seconds, LONGEST) * 1000.0)));
}

std::string lower(std::string_view text) { return base::ascii_lower(text); }

}  // namespace

namespace detail {

bool full_match_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool is_idempotency_key(std::string_view key) {
  const auto plain = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // The first character must be a letter or digit; later ones may also be one of four punctuation
  // marks. "a:1" passes and "-a" does not. Spaces and line breaks are refused, so a key can't
  // split the header line it is sent in.
  if (key.empty() || key.size() > 200 || !plain(key.front())) return false;
  return std::all_of(key.begin() + 1, key.end(), [&](char c) {
    return plain(c) || c == '.' || c == '_' || c == ':' || c == '-';
  });
}

AgentExchange exchange(const ExchangeRequest& request) {
  // timeout_seconds limits connecting and stalls, not the exchange as a whole, so a long reply
  // that keeps moving isn't cut off by it.
  base::http_client::Request http{
      .method = request.method,
      .url = "http://" + request.host + ":" + std::to_string(request.port) + request.target,
      .headers = request.headers,
      .body = base::Bytes(request.payload.begin(), request.payload.end()),
      .connect_timeout = to_milliseconds(request.timeout_seconds),
      .timeout = std::chrono::milliseconds(0),
      .stall_timeout = to_milliseconds(request.timeout_seconds),
      .max_body_bytes = request.max_body_bytes,
      .truncate_body = request.truncate_body,
  };
  // The HTTP client would otherwise add a form content type to a POST without payload and an
  // "Expect" handshake to larger ones; the agent is sent exactly the headers above.
  http.headers.emplace_back("Accept-Encoding", "identity");
  http.headers.emplace_back("Expect", "");
  if (request.payload.empty()) http.headers.emplace_back("Content-Type", "");
  base::http_client::Response response;
  try {
    response = base::http_client::perform(http);
  } catch (const base::http_client::Error& e) {
    // Only the size case leaves without a nested cause, since send() replaces it with its own
    // message. Kinds other than the two named here count as the agent being unavailable.
    switch (e.kind()) {
      case base::http_client::Error::Kind::TooLarge:
        throw AgentBodyTooLarge();
      case base::http_client::Error::Kind::Protocol:
        std::throw_with_nested(
            RazodAgentProtocolError("Zirad Arado returned an invalid HTTP response"));
      default:
        std::throw_with_nested(RazodAgentUnavailableError("Zirad Arado is unavailable"));
    }
  }
  return {.status = response.status,
          .headers = std::move(response.headers),
          .body = std::string(response.body.begin(), response.body.end()),
          .truncated = response.truncated};
}

}  // namespace detail

LoopbackRazodAgentClient::LoopbackRazodAgentClient(const std::string& endpoint,
                                                   std::string session_token,
                                                   LoopbackOptions options)
    : native_requester_only_(options.native_requester_only) {
  const SplitUrl url = split_url(endpoint);
  // Runs before the origin check, so a malformed port is reported with its own message even when
  // the host is wrong as well.
  const std::optional<std::uint16_t> port = read_port(url);
  std::string_view host = url.host;
  // The host is compared as text, so another spelling such as "localhost" is refused. A lone "/"
  // is accepted as the path but not kept, since request paths bring their own leading slash.
  if (url.scheme != "http" || host != "127.0.0.1" || !port || url.user || url.password ||
      (url.path != "" && url.path != "/") || !url.query.empty() || !url.fragment.empty()) {
    throw std::invalid_argument(std::string(ORIGIN_MESSAGE));
  }
  if (!detail::full_match_hex(session_token, 64)) {
    throw std::invalid_argument(
        "Zirad Arado session token must contain 64 lowercase hex characters");
  }
  // Written as a negation so that NaN is refused too; a test for timeout <= 0 would let it
  // through.
  if (!(options.timeout > 0)) throw std::invalid_argument("Zirad Arado timeout must be positive");
  host_ = std::string(host);
  port_ = *port;
  base_path_ = "";
  session_token_ = std::move(session_token);
  timeout_ = options.timeout;
}

// Checks the request kind, picks the timeout and the response limit, then performs the exchange
// and maps bad statuses to exceptions. options is a reference because canonical_response may be
// switched on here, and request() reads it afterwards. Invalid combinations throw
// std::invalid_argument before anything is sent.
detail::AgentExchange LoopbackRazodAgentClient::send(std::string_view method, std::string_view path,
                                                     AgentRequest& options, bool typed_authority) {
  // request() already holds this lock when it calls send(), so request_lock_ has to be a mutex the
  // same thread can lock again.
  std::lock_guard lock(request_lock_);
  double response_timeout = timeout_;
  if (native_requester_only_ && method == "POST" && is_admission_path(path)) {
    response_timeout = detail::NATIVE_ADMISSION_RESPONSE_SECONDS;
  }
  if (options.native_inference_control_response) {
    if (method != "POST" || path != "/razod/v2/inference/cancel" || !options.canonical_response ||
        !options.include_member_session || options.requester_command_response ||
        options.requester_profile_response || options.inference_authority_response) {
      throw std::invalid_argument("invalid native inference control request");
    }
    response_timeout = detail::NATIVE_ADMISSION_RESPONSE_SECONDS;
  }

  std::uint64_t maximum_response_bytes = MAX_AGENT_RESPONSE_BYTES;
  const bool requester_kind =
      options.requester_command_response || options.requester_profile_response;
  if (options.requester_command_response) {
    // The three requester and authority kinds exclude each other, and the envelope is checked
    // before at("command") reads from it.
    if (options.requester_profile_response || options.inference_authority_response ||
        method != "POST" || path != COMMON_REQUESTER_PATH || !is_requester_envelope(options.body)) {
      throw std::invalid_argument("invalid requester command request");
    }
    const CommonRequesterCommand command = validate_requester_command(options.body->at("command"));
    // Only "result_read" gets the general limit; the other operations are held to the profile
    // limit.
    maximum_response_bytes = command.operation() == "result_read"
                                 ? MAX_AGENT_RESPONSE_BYTES
                                 : MAX_REQUESTER_PROFILE_RESPONSE_BYTES;
    options.canonical_response = true;
  } else if (options.requester_profile_response) {
    bool valid = !options.inference_authority_response && method == "POST" &&
                 path == COMMON_REQUESTER_PATH && is_requester_envelope(options.body);
    if (valid) {
      const base::Json& command = options.body->at("command");
      const base::Json* operation = command.find("operation");
      valid = command.is_object() && command.size() == 4 && command.find("workload_kind") &&
              command.find("target_platform") && command.find("job_id") && operation != nullptr &&
              operation->is_string() &&
              operation->as_string_view() == "inference_execution_profile";
    }
    if (!valid) throw std::invalid_argument("invalid requester profile request");
    // The query model describes the command without its operation, so that key is removed from a
    // copy while the body to be sent keeps it. The validated result is dropped; only a failure
    // matters.
    base::Json query = options.body->at("command");
    query.as_object().erase("operation");
    common_requester_profile_query().validate(query);
    maximum_response_bytes = MAX_REQUESTER_PROFILE_RESPONSE_BYTES;
    options.canonical_response = true;
  } else if (options.inference_authority_response) {
    // Its reply is a typed record, so only inference_authority() reads this kind.
    if (method != "GET" || path != INFERENCE_AUTHORITY_PATH || options.body || !typed_authority) {
      throw std::invalid_argument("invalid inference authority request");
    }
    maximum_response_bytes = inference::authority::MAX_DOCUMENT_BYTES;
    options.canonical_response = true;
  }

  if (options.idempotency_key && !detail::is_idempotency_key(*options.idempotency_key)) {
    throw std::invalid_argument("Razod idempotency key contains unsafe characters");
  }
  std::string payload;
  if (options.body) payload = format::canonical_json(*options.body);
  if (options.requester_command_response &&
      (payload.empty() || payload.size() > MAX_AGENT_RESPONSE_BYTES)) {
    throw std::invalid_argument("requester command exceeds its limit");
  }

  base::http_client::Headers headers = {{"Accept", "application/json"},
                                        {"X-Vellox-Razod-Session", session_token_}};
  if (product_registration_) {
    headers.emplace_back("X-Vellox-Product", product_registration_->text("product"));
    // The member session goes out only along with a product, and only when the caller asks for it
    // and one is stored.
    if (options.include_member_session && member_session_) {
      headers.emplace_back("X-Vellox-Member-Session", *member_session_);
    }
  }
  if (!payload.empty()) headers.emplace_back("Content-Type", "application/json");
  if (options.idempotency_key) headers.emplace_back("Idempotency-Key", *options.idempotency_key);

  detail::AgentExchange reply;
  try {
    // truncate_body keeps its default of false, so an oversized reply fails instead of being cut
    // short.
    reply = detail::exchange({.host = host_,
                              .port = port_,
                              .method = std::string(method),
                              .target = base_path_ + std::string(path),
                              .headers = std::move(headers),
                              .payload = std::move(payload),
                              .timeout_seconds = response_timeout,
                              .max_body_bytes = maximum_response_bytes});
  } catch (const detail::AgentBodyTooLarge&) {
    throw RazodAgentProtocolError("Zirad Arado response exceeds its limit");
  }

  if (reply.status < 200 || reply.status >= 300) {
    // The conflict is tied to this one path; a 409 from elsewhere falls through to the general
    // error with its status number.
    if (reply.status == 409 && path == "/razod/v2/resources/preferences") {
      throw CommonResourcePreferencesConflict("common_resource_preferences_generation_conflict");
    }
    if (reply.status == 502 || reply.status == 503 || reply.status == 504) {
      throw RazodAgentUnavailableError("Zirad Arado is unavailable");
    }
    if (reply.status == 403) {
      throw RazodAgentAuthorizationError("Zirad Arado rejected the member session");
    }
    throw RazodAgentError("Zirad Arado returned HTTP " + std::to_string(reply.status));
  }
  // Other success statuses, such as 204, get past the check above but are not accepted for a
  // requester reply.
  if (requester_kind && reply.status != 200) {
    throw RazodAgentProtocolError("Common requester response is unavailable");
  }

  return reply;
}

base::Json LoopbackRazodAgentClient::request(std::string_view method, std::string_view path,
                                             AgentRequest options) {
  // Held from sending until the reply has been read and checked, so calls from several threads on
  // one client follow one another.
  std::lock_guard lock(request_lock_);
  const detail::AgentExchange reply = send(method, path, options, false);

  std::optional<base::Json> value;
  std::exception_ptr parse_failure;
  try {
    // Parsing is lenient and a failure is only stored, so that for canonical replies a bad head is
    // reported before bad JSON. The limit is one more than the body's own size, since send() has
    // already bounded the reply.
    value = base::parse_json(reply.body,
                             {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::LastWins,
                              .allow_nonfinite = true,
                              .max_bytes = reply.body.size() + 1});
  } catch (const base::JsonParseError&) {
    parse_failure = std::current_exception();
  }
  if (options.canonical_response) detail::check_canonical_head(reply);
  if (parse_failure) {
    try {
      // Thrown again inside a try block so that throw_with_nested has a current exception to
      // attach.
      std::rethrow_exception(parse_failure);
    } catch (const base::JsonParseError&) {
      std::throw_with_nested(RazodAgentProtocolError("Zirad Arado returned invalid JSON"));
    }
  }
  // Writing the value again must give the same bytes, which also catches what the lenient reader
  // let through: {"a":1,"a":2} is read as {"a":2} and no longer matches. Non-finite numbers are
  // tested first, so canonical_json() is not asked to write one.
  if (options.canonical_response &&
      (detail::holds_nonfinite(*value) || format::canonical_json(*value) != reply.body)) {
    throw RazodAgentProtocolError("Common response is noncanonical");
  }
  return std::move(*value);
}

namespace detail {

void check_canonical_head(const AgentExchange& reply) {
  const auto noncanonical = [] {
    throw RazodAgentProtocolError("Common response is noncanonical");
  };
  std::vector<std::string> names;
  // Lowercase names make Content-Type and content-type count as a repeat. Positions stay the same
  // as in reply.headers, which header() below relies on.
  for (const auto& [name, value] : reply.headers) names.push_back(lower(name));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (std::find(names.begin() + static_cast<std::ptrdiff_t>(i) + 1, names.end(), names[i]) !=
        names.end()) {
      noncanonical();
    }
  }
  const auto has = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  if (has("transfer-encoding") || has("content-encoding")) noncanonical();
  const auto header = [&](std::string_view name) -> std::optional<std::string> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return reply.headers[i].second;
    }
    return std::nullopt;
  };
  // A missing header is nullopt, which differs from the text and so fails too. Parameters such as
  // a charset are refused.
  if (header("content-type") != "application/json") noncanonical();
  // Compared as text: for a body of 7 bytes "7" passes and "07" does not.
  if (header("content-length") != std::to_string(reply.body.size())) noncanonical();
}

}  // namespace detail

Record LoopbackRazodAgentClient::validate(const base::model::Model& model,
                                          const base::Json& payload) {
  // The agent's document is at fault here, so callers see a protocol error, with the model's own
  // error nested for the details.
  try {
    return model.validate(payload);
  } catch (const base::model::ValidationError&) {
    std::throw_with_nested(
        RazodAgentProtocolError("Zirad Arado returned an invalid protocol document"));
  }
}

}  // namespace vellox::console::razod
