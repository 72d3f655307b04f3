// A keeper pool's standby point for a state-6 move and the lasting record of where a committed
// pool came from. The commit itself (`CommittedState6`, which carries a ledger header) is declared
// with the journal's records. Read, checked and re-encoded only; never produced here.
#pragma once

#include <optional>
#include <string>

#include "base/json.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/base_records.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/prepared_state6.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::standby_state6 {

struct StandbyHeader {
  std::string pool_sha256;
  std::string facts_sha256;
  prepared_state6::Header source;
  base::Json to_json() const;
  static std::optional<StandbyHeader> from_json(const base::Json& value);
  friend bool operator==(const StandbyHeader&, const StandbyHeader&) = default;
};

struct CommittedState6Origin {
  prepared_state6::Header source;
  prepared_state6::Complete complete;
  std::string facts_sha256;
  Tip standby_tip;
  base::Json to_json() const;
  static std::optional<CommittedState6Origin> from_json(const base::Json& value);
  friend bool operator==(const CommittedState6Origin&, const CommittedState6Origin&) = default;
};

}  // namespace vellox_razod_agent::physical_resources::native_keeper::standby_state6
