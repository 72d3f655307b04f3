// The agent's coverage authorizer over its store and keyring: reads the local request documents,
// verifies their attestations, records removals and restores, and brings a covered object back
// through the placement fetcher, checking its length and digest against the attestation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/coverage/attestation.hpp"
#include "vellox-razod-agent/src/documents/coverage/coverage.hpp"
#include "vellox-razod-agent/src/stores/coverage/store.hpp"

namespace vellox_razod_agent::coverage {

inline constexpr std::size_t LOCAL_BODY_LIMIT = 65536;
inline constexpr std::size_t LOCAL_SMALL_BODY_LIMIT = 1024;
inline constexpr std::size_t BODY_WINDOW_BYTES = 65536;

// One local request document: 1 to `limit` bytes, JSON, its own canonical text, an object with
// exactly `keys`, the given format and version 1.
CoverageResult<base::Json> parse_local_request(std::string_view body, std::size_t limit,
                                               std::string_view format,
                                               std::initializer_list<std::string_view> keys);

class StoredCoverageAuthorizer final : public LocalCoverageAuthorizer {
 public:
  StoredCoverageAuthorizer(std::unique_ptr<SqliteCoverageAuthorizationStore> store,
                           CoverageKeyring keyring, std::string issuer)
      : store_(std::move(store)), keyring_(std::move(keyring)), issuer_(std::move(issuer)) {}

  // Attaches the fetcher, dropping any earlier one.
  StoredCoverageAuthorizer& with_fetcher(std::unique_ptr<CoveragePlacementFetcher> fetcher) {
    fetcher_ = std::move(fetcher);
    return *this;
  }

  // No custody is in force on this build's pool: no body needs an admission.
  InputAdmission input_memory(bool) override { return std::shared_ptr<CoverageInputAdmission>(); }
  Receipt authorize(std::string_view body, std::uint64_t now) override;
  Receipt commit(std::string_view body, std::uint64_t now) override;
  Receipt abort(std::string_view body) override;
  Receipt commit_restore(std::string_view body, std::uint64_t now) override;
  Rematerialized rematerialize_owned(std::string_view body, std::uint64_t now) override;
  std::optional<CoverageError> revalidate_custody() override { return std::nullopt; }

 private:
  // The verified attestation of a request that carries one.
  CoverageResult<CoverageAttestationEnvelope> verified(const base::Json& request,
                                                       std::uint64_t now) const;

  std::unique_ptr<SqliteCoverageAuthorizationStore> store_;
  CoverageKeyring keyring_;
  std::string issuer_;
  std::unique_ptr<CoveragePlacementFetcher> fetcher_;
};

}  // namespace vellox_razod_agent::coverage
