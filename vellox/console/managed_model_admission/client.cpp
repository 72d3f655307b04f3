// The product service's managed model admissions: two signed POSTs of canonical JSON, each reply
// read as an admission document.
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/archive/https.hpp"
#include "vellox/console/managed_model_admission/managed_model_admission.hpp"
#include "vellox/desktop_core/product_service.hpp"

namespace vellox::console::managed_model_admission {
namespace {

using base::Json;
using base::JsonObject;
namespace product_service = desktop_core::product_service;

// Accepts exactly 86 characters of the URL-safe base64 alphabet, the length of 64 bytes without
// padding; a padded or standard-alphabet text is refused.
bool is_signature(const std::string& text) {
  return text.size() == 86 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

base::Bytes bytes_of(const std::string& text) { return base::Bytes(text.begin(), text.end()); }

// An HTTP status that ends the request, with the status itself as the cause.
[[noreturn]] void refuse_status(long status) {
  try {
    // Thrown and caught at once because throw_with_nested attaches the exception being handled,
    // and before this there is none.
    throw std::runtime_error("HTTP status " + std::to_string(status));
  } catch (const std::runtime_error&) {
    // 403 alone becomes a protocol error; the other statuses given here become the unavailable
    // error, so callers can tell them apart by type.
    if (status == 403) {
      std::throw_with_nested(
          ManagedModelAdmissionProtocolError("managed admission is not authorized"));
    }
    std::throw_with_nested(
        ManagedModelAdmissionUnavailableError("managed admission service rejected the request"));
  }
}

}  // namespace

// Settles both endpoints and the timeout once, so request can use them without checking again.
ManagedModelAdmissionClient::ManagedModelAdmissionClient(ManagedModelAdmissionCredential credential,
                                                         ManagedModelAdmissionClientOptions options)
    : credential_(std::move(credential)), options_(std::move(options)) {
  // The same host builds the defaults and drives the check below, so an endpoint given in the
  // options must still name this host.
  const std::string host =
      options_.product_service_host.value_or(product_service::product_service_host());
  endpoint_ = options_.endpoint.value_or("https://" + host + std::string(ADMISSION_PATH));
  status_endpoint_ =
      options_.status_endpoint.value_or("https://" + host + std::string(ADMISSION_STATUS_PATH));
  // Each endpoint is tested against its own path, so swapping the two is refused as well.
  if (!product_service::is_product_service_endpoint(endpoint_, host, ADMISSION_PATH) ||
      !product_service::is_product_service_endpoint(status_endpoint_, host,
                                                    ADMISSION_STATUS_PATH)) {
    throw std::invalid_argument("managed admission endpoint is invalid");
  }
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(options_.timeout_seconds >= 1 && options_.timeout_seconds <= 60)) {
    throw std::invalid_argument("managed admission timeout is invalid");
  }
}

// Checks its arguments before anything is signed, then returns the parsed admission document. The
// idempotency key travels as a header and not in the document.
Json ManagedModelAdmissionClient::enqueue(const std::string& repository,
                                          const std::string& requested_revision,
                                          const std::string& idempotency_key,
                                          std::optional<Instant> now) const {
  if (!is_repository(repository) || !is_revision(requested_revision)) {
    throw std::invalid_argument("managed admission model identity is invalid");
  }
  if (!is_idempotency_key(idempotency_key)) {
    throw std::invalid_argument("managed admission idempotency key is invalid");
  }
  const Json document(JsonObject{{"format", Json("vellox-managed-model-admission-request")},
                                 {"installation_id", Json(credential_.installation_id)},
                                 {"product_namespace", Json("ai")},
                                 {"provider", Json("huggingface")},
                                 {"repository", Json(repository)},
                                 {"requested_revision", Json(requested_revision)},
                                 {"schema", Json(1)}});
  // One byte string is both hashed for the proof and posted; serialising a second time would risk
  // a body that no longer matches the signed digest.
  return request(endpoint_, ADMISSION_PATH, bytes_of(format::canonical_json(document)),
                 idempotency_key, now);
}

Json ManagedModelAdmissionClient::status(const std::string& admission_id,
                                         std::optional<Instant> now) const {
  if (!is_admission_id(admission_id)) {
    throw std::invalid_argument("managed admission identity is invalid");
  }
  const Json document(JsonObject{{"admission_id", Json(admission_id)},
                                 {"format", Json("vellox-managed-model-admission-status-request")},
                                 {"installation_id", Json(credential_.installation_id)},
                                 {"product_namespace", Json("ai")},
                                 {"schema", Json(1)}});
  // A status query carries no idempotency key, so request leaves that header out.
  return request(status_endpoint_, ADMISSION_STATUS_PATH,
                 bytes_of(format::canonical_json(document)), std::nullopt, now);
}

// The shared path of both calls: proof, signature, headers, transport and parsing, in that order
// because each step uses what came before. A failure to sign or send is nested inside an admission
// error, so the cause stays reachable.
Json ManagedModelAdmissionClient::request(const std::string& endpoint, std::string_view path,
                                          const base::Bytes& body,
                                          const std::optional<std::string>& idempotency_key,
                                          std::optional<Instant> now) const {
  // The timestamp and nonce are fixed once here, and the same values are both signed and sent.
  const auto proof = product_service::InstallationProof::create(body, now);
  std::string signature;
  try {
    // The signature covers the path constant and not the endpoint text, so an accepted endpoint
    // written with a capitalised host or a bare trailing ? is signed alike.
    signature = credential_.signer->sign({.method = "POST",
                                          .path = std::string(path),
                                          .body_sha256 = proof.body_sha256,
                                          .timestamp = proof.timestamp,
                                          .nonce = proof.nonce,
                                          .installation_id = credential_.installation_id});
  } catch (...) {
    std::throw_with_nested(
        ManagedModelAdmissionUnavailableError("managed admission device proof is unavailable"));
  }
  // This check stands outside the try above, so a malformed signature stays a protocol error
  // instead of being wrapped as unavailable.
  if (!is_signature(signature)) {
    throw ManagedModelAdmissionProtocolError("managed admission device proof is invalid");
  }
  HeaderList headers = product_service::product_service_headers();
  headers.emplace_back("X-Vellox-Body-SHA256", proof.body_sha256);
  headers.emplace_back("X-Vellox-Proof-Nonce", proof.nonce);
  headers.emplace_back("X-Vellox-Proof-Signature", signature);
  headers.emplace_back("X-Vellox-Proof-Timestamp", proof.timestamp);
  // An empty key is treated as no key, so no blank header is sent.
  if (idempotency_key && !idempotency_key->empty()) {
    headers.emplace_back("Idempotency-Key", *idempotency_key);
  }
  base::Bytes reply;
  try {
    // An injected transport replaces post whole, with its default headers, TLS context, status
    // rules and size bound.
    reply = options_.transport ? options_.transport(endpoint, body, headers)
                               : post(endpoint, body, headers);
  } catch (const ManagedModelAdmissionError&) {
    // Passed on unchanged so that a refusal from post, such as the protocol error for 403, keeps
    // its type; the handler below would turn it into unavailable.
    throw;
  } catch (...) {
    std::throw_with_nested(
        ManagedModelAdmissionUnavailableError("managed admission service is unavailable"));
  }
  // Parsing comes after the try, so a bad document is not reported as an unreachable service.
  return parse_managed_model_admission(reply);
}

// The built-in transport: returns the body of a 200 or 202 reply within the size bound and throws
// for the rest.
base::Bytes ManagedModelAdmissionClient::post(const std::string& endpoint, const base::Bytes& body,
                                              const HeaderList& proof_headers) const {
  HeaderList headers = {{"Accept", "application/json"},
                        {"Content-Type", "application/json"},
                        {"User-Agent", "VelloxAI/3"}};
  for (const auto& [name, value] : proof_headers) product_service::set_header(headers, name, value);
  // A fresh verified context for every request; nothing is kept between requests.
  const base::TlsClientContext tls = https::verified_https_context(options_.root_bundle);
  product_service::PostResult result;
  try {
    // The TLS context is passed by address, so it has to stay alive until this call returns.
    result = product_service::post_bytes(
        endpoint, body, headers,
        {.timeout_seconds = options_.timeout_seconds,
         .tls_context = &tls,
         .max_response_bytes = static_cast<std::int64_t>(MAX_ADMISSION_BYTES),
         .connect_to = options_.connect_to});
  } catch (const product_service::ProductServiceTransportError&) {
    std::throw_with_nested(
        ManagedModelAdmissionUnavailableError("managed admission service is unavailable"));
  }
  if (result.status >= 200 && result.status <= 299) {
    // Of the success codes only 200 and 202 are taken; a 201 or 204 is refused like an error
    // status.
    if (result.status != 200 && result.status != 202) refuse_status(result.status);
  } else {
    refuse_status(result.status);  // a redirect included: it is never followed
  }
  // A body of exactly MAX_ADMISSION_BYTES is still accepted, and an empty one is refused before it
  // reaches the parser.
  if (result.body.empty() || result.body.size() > MAX_ADMISSION_BYTES) {
    throw ManagedModelAdmissionProtocolError("managed admission response is invalid");
  }
  // The body is a member of result, so without the move it would be copied on return.
  return std::move(result.body);
}

}  // namespace vellox::console::managed_model_admission
