// Network coverage as the control API meets it: the coverage errors with their answers, the
// memory admission a coverage request body is read under, and the local coverage authorizer that
// authorizes, commits and aborts the removal of a local copy and rematerializes a covered object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"

namespace vellox_razod_agent::coverage {

enum class CoverageError : std::uint8_t {
  TooLarge,
  InvalidJson,
  NonCanonical,
  InvalidSchema,
  UnknownKey,
  InvalidSignature,
  InvalidBinding,
  InvalidTime,
  Insufficient,
  Unauthorized,
  Replay,
  Storage,
  Corrupt,
  UnsafePath,
  PeerUnavailable,
  SizeMismatch,
  DigestMismatch,
};
// The control API's answer to each kind: "k2k_coverage_..." and its HTTP status.
std::string_view code(CoverageError error) noexcept;
int http_status(CoverageError error) noexcept;

// The memory hold under which one coverage request body is read.
class CoverageInputAdmission {
 public:
  virtual ~CoverageInputAdmission() = default;
  // True while the custody and the memory permission behind it still hold.
  virtual bool currently_permitted() const = 0;
};

// A rematerialized object's bytes as a response body: chunks in order, then nothing. The object's
// custody is held until the body is dropped. `next` throws on a read failure.
struct RematerializedBody {
  std::function<std::optional<std::string>()> next;
  std::uint64_t length = 0;
};

// An object rematerialized under the authorizer's custody.
class OwnedRematerializedAsset {
 public:
  virtual ~OwnedRematerializedAsset() = default;
  // Hands the object over as a streamed body; called once.
  virtual RematerializedBody into_body() = 0;
};

// Any failure of a rematerialization that is not a coverage error.
struct RestoreFailure {};

using Receipt = std::variant<base::Json, CoverageError>;
using Rematerialized =
    std::variant<std::unique_ptr<OwnedRematerializedAsset>, CoverageError, RestoreFailure>;
using InputAdmission = std::variant<std::shared_ptr<CoverageInputAdmission>, CoverageError>;

class LocalCoverageAuthorizer {
 public:
  virtual ~LocalCoverageAuthorizer() = default;
  // The admission for one request body (`small`: the 1024-byte commit and abort bodies); a null
  // admission when no custody is in force.
  virtual InputAdmission input_memory(bool small) = 0;
  virtual Receipt authorize(std::string_view body, std::uint64_t now) = 0;
  virtual Receipt commit(std::string_view body, std::uint64_t now) = 0;
  virtual Receipt abort(std::string_view body) = 0;
  virtual Receipt commit_restore(std::string_view body, std::uint64_t now) = 0;
  virtual Rematerialized rematerialize_owned(std::string_view body, std::uint64_t now) = 0;
  // Revalidates the native factory custody the authorizer works under, when it has one; a custody
  // that no longer holds is UnsafePath.
  virtual std::optional<CoverageError> revalidate_custody() = 0;
};

// One rematerialization, holding the authorizer while it runs outside the agent's lock.
class CoverageRestoreJob {
 public:
  explicit CoverageRestoreJob(std::unique_ptr<LocalCoverageAuthorizer> authorizer)
      : authorizer_(std::move(authorizer)) {}
  Rematerialized execute(std::string_view body, std::uint64_t now);
  // The authorizer back, or UnsafePath when its custody no longer revalidates.
  std::variant<std::unique_ptr<LocalCoverageAuthorizer>, CoverageError> into_authorizer() &&;

 private:
  std::unique_ptr<LocalCoverageAuthorizer> authorizer_;
};

}  // namespace vellox_razod_agent::coverage
