// The node's contribution ledger: what it took from the peer network and gave back over a sliding
// window, the one-time opening allowance, and the level derived from them. One SQLite file beside
// the agent's state database; one controller shares it among the transfer worker, the control API
// and the heartbeat.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/sqlite.hpp"

namespace vellox_razod_agent::state {
struct DownloadRecord;
}

namespace vellox_razod_agent::contribution_store {

struct ContributionPolicy {
  std::uint64_t window_seconds = 2592000;
  std::uint64_t opening_total_bytes = 214748364800;
  std::uint64_t debit_numerator = 1;
  std::uint64_t debit_denominator = 1;
  std::uint64_t availability_cap_bytes = 26843545600;
  std::uint64_t origin_min_declined_opportunities = 3;
  std::uint64_t origin_grace_seconds = 604800;
  // The values start-up opens the store with.
  static ContributionPolicy product() { return {}; }
};

enum class ContributionError : std::uint8_t {
  Invalid,
  Conflict,
  Corrupt,
  Storage,
  Overflow,
  Clock,
  Lock,
  Capacity,
};
// "contribution_invalid", "contribution_conflict", ...: the display text is the code.
std::string_view code(ContributionError error) noexcept;

class ContributionFailure : public std::runtime_error {
 public:
  explicit ContributionFailure(ContributionError error);
  ContributionError error() const noexcept { return error_; }

 private:
  ContributionError error_;
};

enum class ContributionLevel : std::uint8_t { Welcome, Healthy, Low, OriginBacked };
// "welcome", "healthy", "low", "origin_backed".
std::string_view wire_name(ContributionLevel level) noexcept;

enum class ContributionExemption : std::uint8_t {
  NoDemand,
  NoEligibleContent,
  NatUnavailable,
  RelayUnavailable,
  MeteredNetwork,
  BatteryProtection,
  SafetyStop,
};
// "no_demand", "no_eligible_content", ...
std::string_view wire_name(ContributionExemption exemption) noexcept;

// The events in effect at one time.
struct ContributionAggregate {
  std::uint64_t accelerated_received_bytes = 0;
  std::uint64_t karma_debit_bytes = 0;
  std::uint64_t useful_uploaded_bytes = 0;
  std::uint64_t verified_availability_bytes = 0;
  std::uint64_t declined_opportunities = 0;
};

// The "vellox-razod-contribution" document.
struct ContributionSnapshot {
  ContributionLevel level = ContributionLevel::Welcome;
  std::optional<ContributionExemption> exemption;
  std::uint64_t window_seconds = 0;
  std::uint64_t opening_total_bytes = 0;
  std::uint64_t opening_remaining_bytes = 0;
  std::uint64_t accelerated_received_bytes = 0;
  std::uint64_t karma_debit_bytes = 0;
  std::uint64_t useful_uploaded_bytes = 0;
  std::uint64_t verified_availability_bytes = 0;
  std::uint64_t declined_opportunities = 0;
  std::int64_t karma_balance_bytes = 0;
  std::optional<std::uint64_t> low_since_unix;
  std::uint64_t evaluated_unix = 0;
  base::Json to_json() const;
  friend bool operator==(const ContributionSnapshot&, const ContributionSnapshot&) = default;
};

// Every operation throws ContributionFailure; none leaves a partial change behind.
class ContributionStore {
 public:
  virtual ~ContributionStore() = default;
  virtual void settle_download(std::string_view event_id, std::uint64_t bytes,
                               std::uint64_t occurred_unix) = 0;
  virtual void settle_upload(std::string_view event_id, std::uint64_t bytes,
                             std::uint64_t occurred_unix) = 0;
  virtual void grant_availability(std::string_view event_id, std::uint64_t bytes,
                                  std::uint64_t occurred_unix) = 0;
  virtual void record_declined_opportunity(std::string_view event_id,
                                           std::uint64_t occurred_unix) = 0;
  // Prunes what has expired and writes the state row.
  virtual ContributionSnapshot snapshot(std::uint64_t now_unix,
                                        std::optional<ContributionExemption> exemption) = 0;
  // A download settled once stays settled while its completion lies within the window, even
  // after its events were pruned (an event can be pruned by a later one up to its own expiry).
  virtual bool download_settled(std::string_view download_id, std::uint64_t now_unix) = 0;
  virtual void mark_download_settled(std::string_view download_id, std::uint64_t finished_unix,
                                     std::uint64_t now_unix) = 0;
};

class SqliteContributionStore final : public ContributionStore {
 public:
  static std::unique_ptr<SqliteContributionStore> open(const std::filesystem::path& path,
                                                       const ContributionPolicy& policy,
                                                       std::uint64_t now_unix);

  void settle_download(std::string_view event_id, std::uint64_t bytes,
                       std::uint64_t occurred_unix) override;
  void settle_upload(std::string_view event_id, std::uint64_t bytes,
                     std::uint64_t occurred_unix) override;
  void grant_availability(std::string_view event_id, std::uint64_t bytes,
                          std::uint64_t occurred_unix) override;
  void record_declined_opportunity(std::string_view event_id, std::uint64_t occurred_unix) override;
  ContributionSnapshot snapshot(std::uint64_t now_unix,
                                std::optional<ContributionExemption> exemption) override;
  bool download_settled(std::string_view download_id, std::uint64_t now_unix) override;
  void mark_download_settled(std::string_view download_id, std::uint64_t finished_unix,
                             std::uint64_t now_unix) override;

  const std::filesystem::path& path() const noexcept { return path_; }
  const ContributionPolicy& policy() const noexcept { return policy_; }

 private:
  SqliteContributionStore(std::filesystem::path path, base::sqlite::Connection connection,
                          ContributionPolicy policy)
      : path_(std::move(path)), connection_(std::move(connection)), policy_(policy) {}
  void configure(std::uint64_t now_unix);
  void validate_state();
  void harden_sidecars();
  // The shared frame of the four writing operations; `balance` gives the balance bytes once the
  // transaction holds the lock and the table is pruned.
  template <class Balance>
  void credit(std::string_view event_id, std::string_view kind, std::uint64_t declared,
              std::uint64_t occurred_unix, Balance balance);
  ContributionAggregate aggregate(std::uint64_t at_unix);

  std::filesystem::path path_;
  base::sqlite::Connection connection_;
  ContributionPolicy policy_;
};

// The store's file for a state database: "agent-state.db" gives "agent-state.contribution.sqlite".
std::filesystem::path contribution_store_path(const std::filesystem::path& state_database);

// Whole seconds of an RFC 3339 UTC time ("YYYY-MM-DDTHH:MM:SS[.fraction]Z"); nothing for any other
// form.
std::optional<std::uint64_t> parse_completion_time(std::string_view text);

// The one owner of the store and of the node's exemption; shared among its users.
class ContributionController {
 public:
  explicit ContributionController(std::unique_ptr<ContributionStore> store);

  ContributionSnapshot snapshot_now();
  ContributionSnapshot snapshot(std::uint64_t now_unix);
  ContributionSnapshot settle_completed_download_from_record(const state::DownloadRecord& record);
  ContributionSnapshot settle_completed_download_at(const state::DownloadRecord& record,
                                                    std::uint64_t finished_unix,
                                                    std::uint64_t now_unix);
  std::optional<ContributionExemption> exemption() const;

 private:
  mutable std::mutex exemption_mutex_;
  std::optional<ContributionExemption> exemption_;
  std::mutex store_mutex_;
  std::unique_ptr<ContributionStore> store_;
};

}  // namespace vellox_razod_agent::contribution_store
