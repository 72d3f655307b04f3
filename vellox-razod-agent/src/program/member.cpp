/*
 * Sends a JSON POST to the owner on loopback and turns the answer into a member session or a typed
 * error. Registration and the AI content claim each build a canonical body, pass it through the
 * shared exchange step, check the status, then require the reply both to list the product and to
 * hold a valid session. I/O failures before the response head travel as an internal type, which
 * the two public functions map to OwnerUnreachable or MemberError; registration may try again
 * instead. Nothing is kept between calls except one cached message text.
 */
#include "vellox-razod-agent/src/program/member.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/http_connection.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "vellox-razod-agent/src/control/ipc/ipc.hpp"

namespace vellox_razod_agent {
namespace {

namespace http = base::http_connection;
using Clock = std::chrono::steady_clock;

struct Reply {
  int status = 0;
  std::string body;
};

// No response arrived: the exchange may be tried again.
struct TransportFailure {
  std::string message;
  // Set when the connection was refused; registration then gives up at once instead of using its
  // retry time.
  bool refused = false;
};

// A refused connection is recognised by comparing message text, so this must match the IoError
// wording of base::http_connection exactly. If the two drift apart, a refusal counts as an
// ordinary transport failure and no longer leads to OwnerUnreachable.
const std::string& refused_text() {
  static const std::string text = std::string("cannot connect: ") + std::strerror(ECONNREFUSED);
  return text;
}

// One POST to the owner with a total time limit. Throws TransportFailure before a response, and
// MemberError for everything after its head.
Reply exchange(std::uint16_t port, std::string_view route, std::string_view token,
               std::string_view body, Clock::time_point end) {
  // Throws the connection's own error type once the time is up, so the surrounding handlers sort
  // it by phase: TransportFailure before the head, MemberError while the body is read.
  const auto remaining = [&]() {
    const auto left = std::chrono::duration<double>(end - Clock::now()).count();
    if (left <= 0) throw http::IoError("operation timed out");
    return left;
  };
  // Optional so that connecting can happen inside the try block while the connection stays usable
  // for the body below.
  std::optional<http::Connection> connection;
  try {
    connection.emplace("127.0.0.1", port, remaining());
    connection->set_timeout(remaining());
    connection->send("POST", route,
                     {{"Accept", "application/json"},
                      {"Content-Type", "application/json"},
                      {"X-Vellox-Razod-Session", std::string(token)}},
                     body);
    connection->set_timeout(remaining());
    connection->read_head();
  } catch (const http::IoError& error) {
    throw TransportFailure{error.what(), error.what() == refused_text()};
  } catch (const http::ProtocolError& error) {
    throw MemberError(error.what());
  }
  Reply reply;
  reply.status = connection->status();
  if (const auto length = connection->header("content-length")) {
    // Nineteen digits at most keep the value below 2^64 (about 1.8e19), so stoull cannot overflow,
    // and the digit test before it means it cannot fail to parse.
    const bool digits = !length->empty() && length->size() <= 19 &&
                        length->find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoull(*length) > MAX_OWNER_REPLY_BYTES) {
      throw MemberError("shared Zirad Arado response is too large");
    }
  }
  try {
    while (true) {
      // The time left is worked out again before each read, so a reply that trickles in cannot
      // stretch the total limit.
      connection->set_timeout(remaining());
      // The limit leaves room for one byte past the bound: with 65536 bytes held it is 1, so a
      // further byte is seen and refused, while a body of exactly 65536 passes.
      const std::string piece =
          connection->read_line(MAX_OWNER_REPLY_BYTES + 1 - reply.body.size());
      if (piece.empty()) break;
      reply.body += piece;
      if (reply.body.size() > MAX_OWNER_REPLY_BYTES) {
        throw MemberError("shared Zirad Arado response is too large");
      }
    }
  } catch (const http::IoError& error) {
    throw MemberError(error.what());
  } catch (const http::ProtocolError& error) {
    throw MemberError(error.what());
  }
  return reply;
}

std::string status_text(int status) {
  return std::to_string(status) + " " + std::string(base::http::reason_phrase(status));
}

// Gives the owner's "error" string for the refusal message. A body that is not JSON, not an object
// or has no string there yields a fixed code, so a bad body never hides the HTTP status.
std::string refusal_code(const std::string& body) {
  try {
    const base::Json value = base::parse_json(body);
    if (value.is_object()) {
      if (const base::Json* error = value.as_object().find("error"); error && error->is_string()) {
        return error->as_string();
      }
    }
  } catch (const std::exception&) {
  }
  return "invalid_response";
}

base::Json parse_reply(const std::string& body) {
  try {
    return base::parse_json(body);
  } catch (const std::exception& error) {
    throw MemberError(error.what());
  }
}

// True when network.products has an entry whose "product" equals the given name. Entries of
// another shape are skipped, and a missing or mistyped level counts as no acknowledgement.
bool acknowledges(const base::Json& reply, std::string_view product) {
  if (!reply.is_object()) return false;
  const base::Json* network = reply.as_object().find("network");
  if (!network || !network->is_object()) return false;
  const base::Json* products = network->as_object().find("products");
  if (!products || !products->is_array()) return false;
  for (const base::Json& entry : products->as_array()) {
    if (!entry.is_object()) continue;
    const base::Json* name = entry.as_object().find("product");
    if (name && name->is_string() && name->as_string() == product) return true;
  }
  return false;
}

// Empty when the session is missing, is no string or fails valid_member_session, so callers never
// pass on a malformed one.
std::optional<std::string> issued_session(const base::Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const base::Json* session = reply.as_object().find("member_session");
  if (!session || !session->is_string() ||
      !network_runtime::valid_member_session(session->as_string())) {
    return std::nullopt;
  }
  return session->as_string();
}

Clock::time_point earlier(Clock::time_point a, Clock::time_point b) { return a < b ? a : b; }

}  // namespace

std::string register_with_owner(const shared_runtime_owner::SharedRuntimeRendezvous& rendezvous,
                                std::string_view token,
                                const network_runtime::NetworkProductRegistration& registration,
                                const MemberTiming& timing) {
  const std::string body = ipc::control_canonical(registration.to_json());
  // Limits when a new attempt may start, not when the last one ends: with the defaults, an attempt
  // begun just before 10 s may run its full 5 s unless the deadline cuts it short.
  const Clock::time_point retry_end = earlier(Clock::now() + timing.retry_for, timing.deadline);
  Reply reply;
  while (true) {
    try {
      reply = exchange(rendezvous.port, "/razod/v2/products", token, body,
                       earlier(Clock::now() + timing.request_timeout, timing.deadline));
      break;
    } catch (const TransportFailure& failure) {
      if (failure.refused) throw OwnerUnreachable(failure.message);
      // The pause counts towards the limit, so the thread does not sleep only to find the retry
      // time over.
      if (Clock::now() + timing.retry_pause >= retry_end) throw MemberError(failure.message);
      std::this_thread::sleep_for(timing.retry_pause);
    }
  }
  if (reply.status < 200 || reply.status > 299) {
    const std::string message = "shared Zirad Arado rejected product registration with HTTP " +
                                status_text(reply.status) + " (" + refusal_code(reply.body) + ")";
    // An owner that is closing refuses with 503 until its lock is free.
    if (reply.status == 503) throw OwnerUnreachable(message);
    throw MemberError(message);
  }
  const base::Json document = parse_reply(reply.body);
  if (registration.product == network_runtime::NetworkProductNamespace::Fennet) {
    throw MemberError("Fennet is inactive");
  }
  if (!acknowledges(document, network_runtime::name(registration.product))) {
    throw MemberError("shared Zirad Arado registration was not acknowledged");
  }
  const auto session = issued_session(document);
  if (!session) throw MemberError("shared Zirad Arado did not issue a member session");
  return *session;
}

std::string claim_ai_content_with_owner(
    const shared_runtime_owner::SharedRuntimeRendezvous& rendezvous, std::string_view token,
    const network_runtime::NetworkProductRegistration& registration, std::string_view binding,
    Clock::time_point deadline) {
  // Checked on the raw text before parsing, so an oversized binding costs neither a parse nor a
  // request.
  if (binding.size() > MAX_CONTENT_BINDING_BYTES) throw MemberError("content binding is too large");
  base::Json parsed;
  try {
    parsed = base::parse_json(binding);
  } catch (const std::exception& error) {
    throw MemberError(error.what());
  }
  // The binding goes in as parsed JSON, not as a quoted string, so it is put in canonical form
  // together with the rest of the claim.
  const std::string body = ipc::control_canonical(base::Json(base::JsonObject{
      {"binding", std::move(parsed)},
      {"format", "vellox-ai-content-claim"},
      {"registration", registration.to_json()},
      {"version", 1},
  }));
  Reply reply;
  try {
    reply = exchange(rendezvous.port, "/razod/v2/content-bindings", token, body,
                     earlier(Clock::now() + std::chrono::seconds(10), deadline));
  } catch (const TransportFailure& failure) {
    // Unlike registration, a transport failure here is final; only a refused connection or a 503
    // sends the caller back to the election.
    if (failure.refused) throw OwnerUnreachable(failure.message);
    throw MemberError(failure.message);
  }
  if (reply.status < 200 || reply.status > 299) {
    const std::string message = "shared Zirad Arado rejected content binding with HTTP " +
                                status_text(reply.status) + " (" + refusal_code(reply.body) + ")";
    if (reply.status == 503) throw OwnerUnreachable(message);
    throw MemberError(message);
  }
  const base::Json document = parse_reply(reply.body);
  if (!acknowledges(document, "ai")) throw MemberError("AI content binding was not acknowledged");
  const auto session = issued_session(document);
  if (!session) throw MemberError("shared Zirad Arado did not issue an AI member session");
  return *session;
}

}  // namespace vellox_razod_agent
