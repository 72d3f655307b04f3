// Bringing the offloaded bytes of model families to a target: a snapshot of what is gone and
// what the recovery sources could take now, and the application of a target, family by family,
// through the catalog's offload and restore operations.
#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/catalog/smart_offload_catalog.hpp"

namespace vellox::smart_offload_coordinator {

// An apply stopped short of its target; `result` describes every change that was committed.
class SmartOffloadIncompleteError : public errors::VelloxError {
 public:
  explicit SmartOffloadIncompleteError(base::Json result,
                                       std::source_location where = std::source_location::current())
      : errors::VelloxError(
            "Smart Offload could not reach the verified target; confirmed progress is retained",
            where),
        result_(std::move(result)) {}

  const base::Json& result() const noexcept { return result_; }

 private:
  base::Json result_;
};

// The peer network's coverage and the local agent, bound once at start-up into the catalog's K2K
// callbacks. The callbacks keep no state, so one binding serves every operation.
struct K2kStorage {
  smart_offload_catalog::K2kAuthorizer authorize;
  smart_offload_catalog::K2kCommitter commit;
  smart_offload_catalog::K2kAborter abort;
  smart_offload_catalog::K2kRestorer restore;
  smart_offload_catalog::K2kRestoreCommitter commit_restore;
};

// Remote custody, bound the same way.
struct ProtectedStorage {
  smart_offload_catalog::ProtectedStorageProtector protect;
  smart_offload_catalog::ProtectedStorageRestorer restore;
  smart_offload_catalog::ProtectedStorageReleaser release;
};

// Whether a family's owner chose the peer network to hold it. K2K gives up the local copy on a
// time-limited attestation, so it acts only on families that asked for it.
using K2kResidency = std::function<bool(const std::string& family_id)>;

struct SnapshotOptions {
  bool protected_storage_available = false;
  const K2kStorage* k2k_storage = nullptr;  // none: no K2K call at all
  K2kResidency k2k_residency = {};          // none: no family lives on the peer network
  // Only sizes: no K2K call, no payload hashed; what the storage report shows on every look.
  bool sizes_only = false;
};
// The "vellox-smart-offload-local-snapshot" document of the families (duplicates allowed).
base::Json smart_offload_snapshot(const std::filesystem::path& catalog,
                                  const std::vector<std::string>& family_ids,
                                  const SnapshotOptions& options = {});

struct ApplyOptions {
  std::function<void(std::int64_t done, std::int64_t total)> progress = {};
  std::function<void()> cancel = {};  // throws to stop the work
  smart_offload_catalog::ArchiveProvider archive_provider = {};
  const ProtectedStorage* protected_storage = nullptr;
  const K2kStorage* k2k_storage = nullptr;
  K2kResidency k2k_residency = {};
  std::optional<base::Json> initial_objects = std::nullopt;  // of an earlier run of the same job
  std::function<void(const base::Json& state)> checkpoint = {};
};
// Offloads or restores whole families until their offloaded bytes meet `target_bytes` (an
// integer of 0 or more); returns the "vellox-smart-offload-apply-result" document, or throws
// SmartOffloadIncompleteError carrying it.
base::Json apply_smart_offload_target(const std::filesystem::path& catalog,
                                      const std::vector<std::string>& family_ids,
                                      const base::Json& target_bytes,
                                      const ApplyOptions& options = {});

namespace detail {
// The committed operation records between two object-state cuts; VelloxError when an object's
// identity or the set of objects changed.
base::Json object_operations(const base::Json& initial, const base::Json& current);
}  // namespace detail

}  // namespace vellox::smart_offload_coordinator
