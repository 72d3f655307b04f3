// The K2K coverage attestation request: one signed POST of canonical JSON whose answer must be
// exactly 200 with the attestation media type.
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/archive/https.hpp"
#include "vellox/console/k2k_coverage/k2k_coverage.hpp"
#include "vellox/console/managed_model_admission/managed_model_admission.hpp"
#include "vellox/desktop_core/product_service.hpp"

namespace vellox::console::k2k_coverage {
namespace {

using base::Json;
using base::JsonObject;
namespace product_service = desktop_core::product_service;

// Upper-case digits are refused rather than folded, because these strings go into the canonical
// body as they stand.
bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Checks form, not validity: 86 characters of unpadded base64url carry 516 bits, just enough for a
// 64-byte signature (512 bits).
bool is_signature(const std::string& text) {
  return text.size() == 86 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

}  // namespace

std::string coverage_endpoint() {
  return "https://" + product_service::product_service_host() + std::string(COVERAGE_PATH);
}

// The checks in the body read the members, not the parameters: the identity is judged after
// trimming and lower-casing, and proof_signer has already been moved from.
K2kCoverageCredential::K2kCoverageCredential(
    std::string id, std::shared_ptr<const planning::InstallationProofSigner> proof_signer)
    : installation_id(base::ascii_lower(base::strip_unicode_space(id))),
      signer(std::move(proof_signer)) {
  if (!managed_model_admission::is_installation_id(installation_id)) {
    throw std::invalid_argument("K2K coverage installation identity is invalid");
  }
  if (signer == nullptr) throw std::invalid_argument("K2K coverage device proof signer is invalid");
}

K2kCoverageClient::K2kCoverageClient(K2kCoverageCredential credential,
                                     K2kCoverageClientOptions options)
    : credential_(std::move(credential)), options_(std::move(options)) {
  // The same host serves to build the default endpoint and to check a given one, so an explicit
  // endpoint on another host is refused unless product_service_host is set to match.
  const std::string host =
      options_.product_service_host.value_or(product_service::product_service_host());
  endpoint_ = options_.endpoint.value_or("https://" + host + std::string(COVERAGE_PATH));
  if (!product_service::is_product_service_endpoint(endpoint_, host, COVERAGE_PATH)) {
    throw std::invalid_argument("K2K coverage endpoint is invalid");
  }
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(options_.timeout_seconds >= 1 && options_.timeout_seconds <= 60)) {
    throw std::invalid_argument("K2K coverage timeout is invalid");
  }
}

K2kCoverageEvidence K2kCoverageClient::request(
    const CoverageRequest& request,
    std::optional<std::chrono::system_clock::time_point> now) const {
  // Runs before the proof is made, so a bad request costs no signature. The upper bound on bytes
  // is 2^53 - 1, the largest integer a JSON reader using doubles still keeps exact.
  if (!is_hex64(request.asset_id) || !is_hex64(request.revision_id) || !is_hex64(request.sha256) ||
      request.bytes_count < 1 || request.bytes_count > MAX_SAFE_INTEGER ||
      request.minimum_verified_placements < 2 || request.minimum_verified_placements > 8) {
    throw std::invalid_argument("K2K coverage request is invalid");
  }
  const std::string text = format::canonical_json(
      Json(JsonObject{{"asset_id", Json(request.asset_id)},
                      {"bytes", Json(request.bytes_count)},
                      {"format", Json("vellox-ai-k2k-coverage-request")},
                      {"installation_id", Json(credential_.installation_id)},
                      {"minimum_verified_placements", Json(request.minimum_verified_placements)},
                      {"revision_id", Json(request.revision_id)},
                      {"schema", Json(1)},
                      {"sha256", Json(request.sha256)}}));
  // The proof's digest is taken over these very bytes and the same buffer is sent; serializing
  // again in between could break the match.
  const base::Bytes body(text.begin(), text.end());
  const auto proof = product_service::InstallationProof::create(body, now);
  std::string signature;
  // Whatever the signer throws becomes an unavailable error, with the original nested inside for
  // diagnosis.
  try {
    signature = credential_.signer->sign({.method = "POST",
                                          .path = std::string(COVERAGE_PATH),
                                          .body_sha256 = proof.body_sha256,
                                          .timestamp = proof.timestamp,
                                          .nonce = proof.nonce,
                                          .installation_id = credential_.installation_id});
  } catch (...) {
    std::throw_with_nested(K2kCoverageUnavailableError("K2K coverage device proof is unavailable"));
  }
  // Stands outside the try block, so a malformed signature stays a protocol error and isn't
  // rewrapped as an unavailable one.
  if (!is_signature(signature)) {
    throw K2kCoverageProtocolError("K2K coverage device proof is invalid");
  }
  HeaderList headers = product_service::product_service_headers();
  for (auto& header : proof.headers(signature)) {
    product_service::set_header(headers, std::move(header.first), std::move(header.second));
  }
  base::Bytes document;
  try {
    // A supplied transport bypasses post() entirely, and with it the TLS setup and the status,
    // media type and size checks there. Its document still goes through
    // parse_coverage_attestation.
    document = options_.transport ? options_.transport(body, headers) : post(body, headers);
  } catch (const K2kCoverageError&) {
    // Coverage errors from post() or the transport keep their type and message; the handler below
    // would otherwise turn a protocol error into an unavailable one.
    throw;
  } catch (...) {
    std::throw_with_nested(K2kCoverageUnavailableError("K2K coverage is unavailable"));
  }
  // Expiry is measured against the signed second, not the clock after the exchange: a proof
  // stamped 1766880000 needs an expiry of at least 1766880001.
  return parse_coverage_attestation(document, request, std::stoll(proof.timestamp));
}

base::Bytes K2kCoverageClient::post(const base::Bytes& body,
                                    const HeaderList& proof_headers) const {
  HeaderList headers = {{"Accept", std::string(COVERAGE_ATTESTATION_MEDIA_TYPE)},
                        {"Content-Type", "application/json"},
                        {"User-Agent", "VelloxAI/3"}};
  for (const auto& [name, value] : proof_headers) product_service::set_header(headers, name, value);
  // Passed on by pointer below, so it must stay alive until post_bytes returns.
  const base::TlsClientContext tls = https::verified_https_context(options_.root_bundle);
  product_service::PostResult result;
  try {
    result = product_service::post_bytes(
        endpoint_, body, headers,
        {.timeout_seconds = options_.timeout_seconds,
         .tls_context = &tls,
         .max_response_bytes = static_cast<std::int64_t>(MAX_COVERAGE_DOCUMENT_BYTES),
         .connect_to = options_.connect_to});
  } catch (const product_service::ProductServiceTransportError&) {
    // Other exception types leave post() as they are and are wrapped by the catch-all in
    // request().
    std::throw_with_nested(K2kCoverageUnavailableError("K2K coverage is unavailable"));
  }
  if (result.status < 200 || result.status > 299) {
    // Thrown and caught on the spot because throw_with_nested nests the exception being handled;
    // this is how the status travels along as the cause.
    try {
      throw std::runtime_error("HTTP status " + std::to_string(result.status));
    } catch (const std::runtime_error&) {
      std::throw_with_nested(K2kCoverageUnavailableError("K2K coverage was rejected"));
    }
  }
  // Header names are compared without regard to case and the first match wins. With no such header
  // the value stays empty and fails the comparison below.
  std::optional<std::string> content_type;
  for (const auto& [name, value] : result.headers) {
    if (base::ascii_lower(name) == "content-type") {
      content_type = value;
      break;
    }
  }
  // Other 2xx statuses end here, 201 and 204 among them. The media type must match exactly, so
  // even an added "; charset=utf-8" is refused.
  if (result.status != 200 || content_type != COVERAGE_ATTESTATION_MEDIA_TYPE) {
    throw K2kCoverageUnavailableError("K2K coverage is unavailable");
  }
  if (result.body.empty() || result.body.size() > MAX_COVERAGE_DOCUMENT_BYTES) {
    throw K2kCoverageProtocolError("K2K coverage response size is invalid");
  }
  // The body is a member of a local, which return would copy; the explicit move avoids that.
  return std::move(result.body);
}

}  // namespace vellox::console::k2k_coverage
