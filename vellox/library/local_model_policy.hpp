// The user's consent to automatic changes of local models: a small policy document in the
// service's state folder, a lock file beside it, and the generation that automatic work carries to
// prove, up to its destructive commit, that the consent it started under still holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::local_model_policy {

// The consent a job started under was withdrawn (or never given); the job ends cancelled.
class LocalModelConsentRevoked : public errors::VelloxError {
 public:
  using errors::VelloxError::VelloxError;
};

inline constexpr std::string_view POLICY_FORMAT = "vellox-local-model-policy";
inline constexpr std::int64_t POLICY_VERSION = 2;
inline constexpr std::string_view POLICY_NAME = "local-model-policy.json";
inline constexpr std::uint64_t MAX_POLICY_BYTES = 16384;

// The current UTC time as "2026-01-02T03:04:05.000070Z" (no fraction when it is zero).
std::string utc_now_text();

class LocalModelPolicyStore {
 public:
  // Holds the cross-process lock until it goes away; the lock file stays.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    bool held() const noexcept { return static_cast<bool>(fd_); }

   private:
    friend class LocalModelPolicyStore;
    explicit Guard(base::UniqueFd fd) : fd_(std::move(fd)) {}
    base::UniqueFd fd_;  // closing the only descriptor releases the flock
  };

  // `state_root` is the folder that holds the console database; a leading "~" is expanded and
  // links are resolved once, here. Nothing is created.
  explicit LocalModelPolicyStore(const std::filesystem::path& state_root);

  const std::filesystem::path& path() const noexcept { return path_; }

  // The policy document (six members, version 2; a version-1 file is upgraded in the answer only).
  // An absent file reads as the default document. Throws VelloxError on an unsafe, oversized,
  // unreadable or malformed file.
  base::Json status() const;

  // Switches automatic protection on or off and returns the resulting document; nothing is written
  // when the stored value already matches. `enabled` must be a JSON boolean. Every switch-on draws
  // a new generation. Throws VelloxError; file-system errors pass through.
  base::Json set_automatic_protection(const base::Json& enabled);

  // Throws LocalModelConsentRevoked ("local_model_automation_revoked") unless protection is on
  // with exactly this generation.
  void require_generation(const std::optional<std::string>& generation) const;

  // Takes the cross-process lock and then tests the generation; the lock is held for the guard's
  // life, so a switch-off waits for the guarded commit. Not re-entrant: inside a guard, neither
  // change the policy nor open another guard on the same state root.
  [[nodiscard]] Guard commit_guard(const std::optional<std::string>& generation) const;

  static base::Json default_document();

 private:
  Guard exclusive() const;
  std::filesystem::path lock_path() const;

  std::filesystem::path path_;
  mutable std::recursive_mutex lock_;
};

}  // namespace vellox::local_model_policy
