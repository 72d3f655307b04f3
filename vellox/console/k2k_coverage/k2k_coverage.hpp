// K2K coverage attestations: the product service's signed statement that the peer network holds
// enough verified copies of one stored object for its local copy to go. The client asks for one
// and checks its form and its binding to the request; the network agent verifies the signature.
//
// client.cpp holds the signed request, response.cpp the check of the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/planning/planning.hpp"

namespace vellox::console::k2k_coverage {

// Bad arguments are std::invalid_argument, never one of these.
class K2kCoverageError : public errors::VelloxError {
 public:
  using errors::VelloxError::VelloxError;
};
// No usable answer: signer or network failure, refusal, wrong status or media type.
class K2kCoverageUnavailableError : public K2kCoverageError {
 public:
  using K2kCoverageError::K2kCoverageError;
};
// The signer or the product service answered with data that breaks the contract.
class K2kCoverageProtocolError : public K2kCoverageError {
 public:
  using K2kCoverageError::K2kCoverageError;
};

inline constexpr std::string_view COVERAGE_PATH = "/v1/k2k/coverage/attestations";
inline constexpr std::string_view COVERAGE_ATTESTATION_MEDIA_TYPE =
    "application/vnd.vellox.k2k-coverage-attestation+json";
inline constexpr std::size_t MAX_COVERAGE_DOCUMENT_BYTES = 32768;
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 10.0;
inline constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;

// https, the product-service host, COVERAGE_PATH.
std::string coverage_endpoint();

struct K2kCoverageCredential {
  // Trims and lower-cases the identity. Throws std::invalid_argument "K2K coverage installation
  // identity is invalid" or "K2K coverage device proof signer is invalid" (no signer).
  K2kCoverageCredential(std::string installation_id,
                        std::shared_ptr<const planning::InstallationProofSigner> signer);
  std::string installation_id;
  std::shared_ptr<const planning::InstallationProofSigner> signer;
};

// The attestation as received and what the network agent must verify it against: the seven
// fields account_subject, asset_id, bytes, minimum_verified_placements (the requested one),
// product_namespace, revision_id and sha256.
struct K2kCoverageEvidence {
  base::Json attestation;
  base::Json expectation;
};

struct CoverageRequest {
  std::string asset_id;  // 64 lowercase hexadecimal digits, as the next two
  std::string revision_id;
  std::string sha256;
  std::int64_t bytes_count = 0;                  // 1 to 2^53 - 1
  std::int64_t minimum_verified_placements = 2;  // 2 to 8
};

// Checks the answer to `request`: size, JSON, byte-exact canonical form, the six envelope keys and
// the payload's binding to the request, valid after `now_unix`. Throws K2kCoverageProtocolError.
K2kCoverageEvidence parse_coverage_attestation(base::ByteView document,
                                               const CoverageRequest& request,
                                               std::int64_t now_unix);

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Replaces the HTTPS exchange: gets the body and the product and proof headers, returns the
// response document.
using CoverageTransport =
    std::function<base::Bytes(const base::Bytes& body, const HeaderList& proof_headers)>;

struct K2kCoverageClientOptions {
  std::optional<std::string> endpoint = std::nullopt;  // absent: coverage_endpoint()
  double timeout_seconds = DEFAULT_TIMEOUT_SECONDS;    // 1 to 60
  CoverageTransport transport = {};
  std::optional<std::string> product_service_host = std::nullopt;  // absent: the setting
  // Settings of the tests: extra trust anchors and where the host is really reached.
  std::optional<std::filesystem::path> root_bundle = std::nullopt;
  std::vector<base::http_client::ConnectTo> connect_to = {};
};

class K2kCoverageClient {
 public:
  // Throws std::invalid_argument "K2K coverage endpoint is invalid" or "K2K coverage timeout is
  // invalid".
  explicit K2kCoverageClient(K2kCoverageCredential credential,
                             K2kCoverageClientOptions options = {});

  const K2kCoverageCredential& credential() const noexcept { return credential_; }
  const std::string& endpoint() const noexcept { return endpoint_; }

  // One signed request and the check of its answer. Throws std::invalid_argument "K2K coverage
  // request is invalid" before anything is signed, and the coverage errors.
  K2kCoverageEvidence request(
      const CoverageRequest& request,
      std::optional<std::chrono::system_clock::time_point> now = std::nullopt) const;

 private:
  base::Bytes post(const base::Bytes& body, const HeaderList& proof_headers) const;

  K2kCoverageCredential credential_;
  K2kCoverageClientOptions options_;
  std::string endpoint_;
};

}  // namespace vellox::console::k2k_coverage
