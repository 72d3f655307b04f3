// The durable record of coverage authorizations and restores, "coverage-authorizations.sqlite"
// in the shared state root: one attestation authorizes at most one removal, an asset's coverage
// generation only moves forward, a restore needs a committed removal, and a begin or commit
// repeated after a crash gets the same outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/sqlite.hpp"
#include "vellox-razod-agent/src/documents/coverage/attestation.hpp"

namespace vellox_razod_agent::coverage {

enum class BeginOutcome : std::uint8_t { Started, Resumed };

inline constexpr std::string_view COVERAGE_STORE_FILE = "coverage-authorizations.sqlite";

class SqliteCoverageAuthorizationStore {
 public:
  // Opens (creating with mode 0600) the store at an absolute path whose parent is this user's and
  // private; UnsafePath, Storage or Corrupt.
  static CoverageResult<std::unique_ptr<SqliteCoverageAuthorizationStore>> open(
      const std::filesystem::path& path);

  // A pending authorization of the verified envelope.
  CoverageResult<BeginOutcome> begin(const CoverageAttestationEnvelope& envelope,
                                     std::uint64_t now);
  std::optional<CoverageError> commit(std::string_view attestation_id, std::uint64_t now);
  std::optional<CoverageError> abort(std::string_view attestation_id);
  CoverageResult<BeginOutcome> begin_restore(const CoverageAttestationEnvelope& envelope,
                                             std::uint64_t now);
  std::optional<CoverageError> commit_restore(std::string_view attestation_id, std::uint64_t now);

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  SqliteCoverageAuthorizationStore(std::filesystem::path path, base::sqlite::Connection db)
      : path_(std::move(path)), db_(std::move(db)) {}
  std::optional<CoverageError> configure();
  std::optional<CoverageError> harden_sidecars();

  std::filesystem::path path_;
  base::sqlite::Connection db_;
};

}  // namespace vellox_razod_agent::coverage
