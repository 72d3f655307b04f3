// The credential, the client and the signed custody exchange: compact JSON, the installation
// proof, one connection per exchange to the product-service host, and the checks of status, size
// and media type that every answer meets first.
#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "vellox/archive/https.hpp"
#include "vellox/console/protected_storage/internal.hpp"
#include "vellox/console/protected_storage/protected_storage.hpp"

namespace vellox::console::protected_storage {
namespace {

using base::Json;
using base::JsonObject;
namespace product_service = desktop_core::product_service;

// Turns a JSON value into a signed POST and hands back an answer only after it has been checked.
// The calls nest: signed_custody_json calls signed_custody_request, which calls
// signed_custody_exchange, which signs the bytes and passes them to custody_request for sending.
// Each layer adds its own check on the way back: status and size first, then media type, then
// strict parsing. The methods share the credential and the options, which the constructors
// validate and the const methods here only read.
bool is_signature(std::string_view text) {
  // At 6 bits a character, 86 characters carry 516 bits, enough for 64 whole bytes in unpadded
  // base64url.
  return text.size() == 86 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

// Relies on custody_request letting one byte more than the bound through: a 70000-byte answer
// arrives here as 65537 bytes and is refused, while one of exactly 65536 passes.
void check_size(const base::Bytes& body) {
  if (body.empty() || body.size() > MAX_PROTECTED_STORAGE_DOCUMENT_BYTES) {
    throw ProtectedStorageProtocolError("Rerorizor Avirire custody response size is invalid");
  }
}

}  // namespace

ProtectedStorageCredential::ProtectedStorageCredential(
    std::string id, std::shared_ptr<const planning::InstallationProofSigner> proof_signer)
    : installation_id(base::ascii_lower(base::strip_unicode_space(id))),
      signer(std::move(proof_signer)) {
  // Checks the normalized member, not the argument: is_uuid accepts lower case only, so an
  // upper-case or padded identity must be converted first.
  if (!is_uuid(installation_id)) {
    throw std::invalid_argument("Rerorizor Avirire installation identity is invalid");
  }
  // The argument has already been moved from, so only the member tells whether a signer was given.
  if (signer == nullptr) {
    throw std::invalid_argument("Rerorizor Avirire device proof signer is invalid");
  }
}

ProtectedStorageStatusClient::ProtectedStorageStatusClient(ProtectedStorageCredential credential,
                                                           ProtectedStorageClientOptions options)
    : credential_(std::move(credential)), options_(std::move(options)) {
  // Written as a negated range so that NaN, which fails every comparison, is refused too. This
  // also keeps the later conversion to milliseconds within 1000 to 60000.
  if (!(options_.timeout_seconds >= 1 && options_.timeout_seconds <= 60)) {
    throw std::invalid_argument("Rerorizor Avirire timeout is invalid");
  }
  // The host is fixed once, so that no later change of the setting can redirect a client.
  if (!options_.reach.host) options_.reach.host = product_service::product_service_host();
}

// The constructor guarantees that the host is set. Nothing is inserted between host and path, so
// the path must begin with a slash.
std::string ProtectedStorageStatusClient::url(std::string_view path) const {
  return "https://" + *options_.reach.host + std::string(path);
}

// The returned request keeps a pointer to the TLS context, so the caller must keep that context
// alive until the request has been performed.
base::http_client::Request ProtectedStorageStatusClient::connection(
    const base::TlsClientContext& tls) const {
  // Rounds to whole milliseconds: 2.5 seconds becomes 2500.
  const auto step = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::llround(options_.timeout_seconds * 1000)));
  base::http_client::Request request;
  request.connect_timeout = step;
  request.stall_timeout = step;
  request.timeout = std::chrono::milliseconds(0);
  // A redirect comes back as its own status, which signed_custody_exchange rejects because it is
  // not 200; the signed body and headers are not sent on to another address.
  request.follow_redirects = false;
  request.tls = &tls;
  request.connect_to = options_.reach.connect_to;
  return request;
}

CustodyResponse ProtectedStorageStatusClient::custody_request(const std::string& method,
                                                              const std::string& path,
                                                              const base::Bytes& body,
                                                              const HeaderList& headers) const {
  HeaderList extended = headers;
  for (auto& [name, value] : product_service::product_service_headers()) {
    product_service::set_header(extended, std::move(name), std::move(value));
  }
  // Leaves before any TLS context or connection is made. The transport receives the product
  // headers but not the empty accept header, and its exceptions pass through without being
  // wrapped.
  if (options_.custody_transport) return options_.custody_transport(method, path, body, extended);
  const base::TlsClientContext tls = https::verified_https_context(options_.reach.root_bundle);
  base::http_client::Request request = connection(tls);
  request.method = method;
  request.url = url(path);
  request.headers = std::move(extended);
  request.headers.emplace_back(detail::NO_ACCEPT, "");
  request.body = body;
  // A signed exchange is small: a server that trickles it cannot hold the caller for long.
  request.timeout = product_service::POST_DEADLINE;
  // The extra byte makes an oversized answer recognizable: cut at exactly 65536 bytes, it would
  // look like one of permitted size.
  request.max_body_bytes = MAX_PROTECTED_STORAGE_DOCUMENT_BYTES + 1;
  request.truncate_body = true;
  try {
    base::http_client::Response response = base::http_client::perform(request);
    return {.status = response.status,
            .content_type = response.header("Content-Type").value_or(""),
            .body = std::move(response.body)};
  } catch (const base::http_client::Error&) {
    std::throw_with_nested(
        ProtectedStorageUnavailableError("Rerorizor Avirire custody request is unavailable"));
  }
}

std::pair<std::string, base::Bytes> ProtectedStorageStatusClient::signed_custody_exchange(
    std::string_view path, const Json& value, std::optional<Instant> now) const {
  // Serialized once, because the proof's digest and the request must cover the same bytes; writing
  // the value again for sending could break that match.
  const std::string text = base::write_json(value, {.ascii_only = true});
  const base::Bytes body(text.begin(), text.end());
  const auto proof = product_service::InstallationProof::create(
      body, now ? std::optional<std::chrono::system_clock::time_point>(*now) : std::nullopt);
  std::string signature;
  // The signer runs before anything is sent. Whatever it throws becomes an unavailable error with
  // the cause nested, while a malformed signature that it returns is a protocol error.
  try {
    signature = credential_.signer->sign({.method = "POST",
                                          .path = std::string(path),
                                          .body_sha256 = proof.body_sha256,
                                          .timestamp = proof.timestamp,
                                          .nonce = proof.nonce,
                                          .installation_id = credential_.installation_id});
  } catch (...) {
    std::throw_with_nested(
        ProtectedStorageUnavailableError("Rerorizor Avirire device proof is unavailable"));
  }
  if (!is_signature(signature)) {
    throw ProtectedStorageProtocolError("Rerorizor Avirire device proof is invalid");
  }
  HeaderList headers = {{"Content-Type", "application/json"}};
  for (auto& header : proof.headers(signature)) headers.push_back(std::move(header));
  CustodyResponse response = custody_request("POST", std::string(path), body, headers);
  // Status comes before size, so a 503 with an empty body is reported as rejected rather than as
  // an invalid size.
  if (response.status != 200) {
    throw ProtectedStorageUnavailableError("Rerorizor Avirire custody request was rejected");
  }
  check_size(response.body);
  return {detail::media_type(response.content_type), std::move(response.body)};
}

base::Bytes ProtectedStorageStatusClient::signed_custody_request(
    std::string_view path, const Json& value, std::optional<Instant> now,
    std::string_view expected_content_type) const {
  auto [media_type, body] = signed_custody_exchange(path, value, now);
  // The received type is already normalized, so "Application/JSON; charset=utf-8" matches
  // "application/json". The expected type must itself be lower case and without parameters.
  if (media_type != expected_content_type) {
    throw ProtectedStorageUnavailableError("Rerorizor Avirire custody request was rejected");
  }
  // A structured binding is not moved implicitly on return; without the explicit move the body
  // would be copied.
  return std::move(body);
}

JsonObject ProtectedStorageStatusClient::signed_custody_json(std::string_view path,
                                                             const Json& value,
                                                             std::optional<Instant> now) const {
  const base::Bytes body = signed_custody_request(path, value, now, "application/json");
  // The parser sets no size bound of its own and relies on the check already made in
  // signed_custody_exchange.
  return parse_strict_json_object(body, "Rerorizor Avirire custody response");
}

// Applies the checks to an answer the caller already holds, without signing or sending. Media type
// is tested before size here, so an empty "text/html" answer with status 200 is unavailable,
// whereas the signed path reports its size as a protocol error.
JsonObject ProtectedStorageStatusClient::checked_custody_response(long status,
                                                                  std::string_view content_type,
                                                                  base::ByteView document) {
  if (status != 200 || detail::media_type(content_type) != "application/json") {
    throw ProtectedStorageUnavailableError("Rerorizor Avirire custody request was rejected");
  }
  if (document.empty() || document.size() > MAX_PROTECTED_STORAGE_DOCUMENT_BYTES) {
    throw ProtectedStorageProtocolError("Rerorizor Avirire custody response size is invalid");
  }
  return parse_strict_json_object(document, "Rerorizor Avirire custody response");
}

}  // namespace vellox::console::protected_storage
