// The coverage placement fetcher: one HTTPS exchange with the coordination server that sends back
// the attestation of a removed object with the placement to be served, and takes the object's
// bytes in answer. It bounds and checks the exchange (the exact endpoint, no redirects, status,
// media type, exactly the attested length); judging the bytes is its caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/http_client.hpp"
#include "base/tls.hpp"
#include "vellox-razod-agent/src/documents/coverage/attestation.hpp"

namespace vellox_razod_agent::coverage_http {

inline constexpr std::string_view REMATERIALIZATION_PATH = "/v1/k2k/coverage/rematerializations";
inline constexpr std::string_view REQUEST_FORMAT = "vellox-k2k-coverage-peer-fetch-request";
inline constexpr std::string_view REQUEST_MEDIA_TYPE =
    "application/vnd.vellox.k2k-coverage-rematerialization-request+json";
inline constexpr std::string_view OBJECT_MEDIA_TYPE = "application/vnd.vellox.k2k-object";
inline constexpr std::string_view USER_AGENT = "vellox-razod-agent/0.0.0";
inline constexpr std::uint64_t MAX_OBJECT_BYTES = 64ull << 20;

// Where the coordination server is and how it is reached. Tests reach a loopback server through
// `connect_to` and trust its authority through `tls`; the rules on the URL itself stay.
struct CoverageFetcherSettings {
  std::string coordination_host = std::string(coverage::default_coordination_host());
  std::shared_ptr<const base::TlsClientContext> tls;
  std::vector<base::http_client::ConnectTo> connect_to;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds exchange_timeout = std::chrono::seconds(90);  // body included
};

// "https", exactly the coordination host, no port written (or the default one), exactly the
// rematerialization path, no user, password, query or fragment.
bool validate_endpoint(const base::http_client::Url& url, std::string_view coordination_host);

class HttpsCoveragePlacementFetcher final : public coverage::CoveragePlacementFetcher {
 public:
  // The fetcher of the default endpoint on the settings' host.
  static std::unique_ptr<HttpsCoveragePlacementFetcher> create(
      CoverageFetcherSettings settings = {});
  // Nothing when the endpoint is not admissible.
  static std::unique_ptr<HttpsCoveragePlacementFetcher> build(std::string_view endpoint,
                                                              CoverageFetcherSettings settings);

  // Exactly the attested number of bytes of the placement's object, or Unavailable.
  std::variant<std::string, coverage::CoverageFetchError> fetch(
      const coverage::CoverageAttestationEnvelope& envelope, std::string_view placement_id) const;
  std::variant<coverage::CoverageBytes, coverage::CoverageFetchError> fetch_owned(
      const coverage::CoverageAttestationEnvelope& envelope,
      std::string_view placement_id) override;

  const std::string& endpoint() const noexcept { return endpoint_; }

 private:
  HttpsCoveragePlacementFetcher(std::string endpoint, CoverageFetcherSettings settings)
      : endpoint_(std::move(endpoint)), settings_(std::move(settings)) {}

  std::string endpoint_;
  CoverageFetcherSettings settings_;
};

}  // namespace vellox_razod_agent::coverage_http

namespace vellox_razod_agent::common_compute_resources {
class CommonComputeResourceOwner;
}

namespace vellox_razod_agent::coverage_http {

// The owner's coverage fetcher: the plain fetcher on the SQL pool. A native pool's fetcher works
// only under a transport custody, which this build cannot grant: nothing then (and nothing when
// the owner cannot answer).
std::unique_ptr<HttpsCoveragePlacementFetcher> open_core_coverage_fetcher(
    common_compute_resources::CommonComputeResourceOwner& owner, CoverageFetcherSettings settings);

}  // namespace vellox_razod_agent::coverage_http
