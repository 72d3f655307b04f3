// A state-6 admission as the common agent state's opener would be given one: a record and the
// keeper journal it stands on. The native state-6 admission is closed, so revalidation refuses
// every admission, a sound one over a sound journal included.
#pragma once

#include <optional>

#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/journal/journal.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/migration_admission.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::migration_admission {

struct NativeState6Admission {
  AdmissionRecord record;
  const journal::Journal& journal;

  // The journal's verification failure, else the record's, else RecoveryRequired. Never none.
  KeeperError revalidate() const {
    if (const std::optional<KeeperError> failed = journal.verify_records(false)) return *failed;
    if (const std::optional<KeeperError> failed = record.validate()) return *failed;
    return KeeperError::RecoveryRequired;
  }
};

}  // namespace vellox_razod_agent::physical_resources::native_keeper::migration_admission
