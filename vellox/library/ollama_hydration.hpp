// Brings members of protected GGUF families back into the local Ollama server on demand: each one
// as a cache model under an internal name, rebuilt from the archive and its saved serving recipe,
// kept within a byte budget, loaded and unloaded, and proven by a nonce-echo inference before the
// system relies on it. Work that changes what Ollama holds for one registration takes the
// registration's process-wide mutex, then its cross-process operation lease "hydrate:<id>".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox/tools/ollama_client.hpp"
#include "vellox/tools/ollama_repository.hpp"

namespace vellox::ollama_hydration {

inline constexpr std::int64_t DEFAULT_OLLAMA_CACHE_BUDGET_BYTES = 107374182400;
inline constexpr std::string_view LEASE_PREFIX = "hydrate:";
inline constexpr std::string_view VERIFICATION_CONTRACT = "ollama-nonce-echo-v1";

using ClientFactory = std::function<ollama_client::OllamaClient(const std::string& base_url)>;
using Cancel = std::function<void()>;

// The process-wide mutex of one registration (never recursive; the caller locks it).
std::mutex& registration_lock(const std::string& registration_id);
// SHA-256 of a file in 1 MiB blocks; VelloxError "protected Ollama family cannot be hashed".
std::string file_sha256(const std::filesystem::path& path);
// The one single-file member of a family inspection with that label.
base::JsonObject member_by_label(const base::Json& inspection, std::string_view label);
// "vellox-cache/<registration id>:<first 12 of the recipe digest>".
std::string internal_model_name(std::string_view registration_id, std::string_view recipe_sha256);

// Holds the operation lease "hydrate:<id>" from construction to destruction. Construction waits
// (calling `cancel` before every attempt, polling every 0.1 s for at most 7200 s) and fails with
// VelloxError "timed out waiting for another Ollama hydration"; `heartbeat` calls `cancel` and
// touches the lease at most once a minute.
class OperationLease {
 public:
  OperationLease(const ollama_repository::OllamaRepository& repository,
                 const std::string& registration_id, const Cancel& cancel);
  ~OperationLease() noexcept(false);
  OperationLease(const OperationLease&) = delete;
  OperationLease& operator=(const OperationLease&) = delete;
  void heartbeat();

 private:
  const ollama_repository::OllamaRepository& repository_;
  const Cancel& cancel_;
  std::string resource_;
  std::string token_;
  std::chrono::steady_clock::time_point last_heartbeat_;
};

// Deletes a registration while holding its mutex and its "hydrate:<id>" lease, so that it cannot
// race a hydration of it; returns whether a row was deleted.
bool delete_registration_exclusively(const ollama_repository::OllamaRepository& repository,
                                     const std::string& registration_id, const Cancel& cancel = {});

struct ManagerOptions {
  ClientFactory client_factory = {};  // none: an OllamaClient with its defaults
  Cancel cancel = {};                 // none: never stops
};

class OllamaHydrationManager {
 public:
  explicit OllamaHydrationManager(ollama_repository::OllamaRepository repository,
                                  ManagerOptions options = {});

  // VELLOX_OLLAMA_CACHE_BUDGET read at every call (unset: 100 GiB).
  static std::int64_t cache_budget_bytes();

  // The hydration document plus "cache_hit" (and "blob", "created", "eviction" when rebuilt).
  base::JsonObject hydrate(const std::string& registration_id);
  // {"budget_bytes", "used_bytes", "over_budget", "evicted_registration_ids"}.
  base::JsonObject enforce_budget(
      const std::optional<std::string>& exclude_registration_id = std::nullopt);
  // {"registration_id", "released": true, "present"}.
  base::JsonObject release(const std::string& registration_id, bool force = false);
  // {"registration_id", "verified": true, "receipt"}.
  base::JsonObject verify_inference(const std::string& registration_id,
                                    const std::optional<std::string>& nonce = std::nullopt);
  // {"registration_id", "hydration", "loaded": true, "runtime"}.
  base::JsonObject load(const std::string& registration_id);
  // {"registration_id", "unloaded": true, "present"}.
  base::JsonObject unload(const std::string& registration_id);

  const ollama_repository::OllamaRepository& repository() const noexcept { return repository_; }
  const Cancel& cancel() const noexcept { return cancel_; }

  struct Context {
    base::JsonObject registration;  // with its private fields
    base::JsonObject endpoint;
    ollama_client::OllamaClient client;
  };
  Context context(const std::string& registration_id) const;

 private:
  base::JsonObject hydrate_locked(const std::string& registration_id, OperationLease& lease);

  ollama_repository::OllamaRepository repository_;
  ClientFactory client_factory_;
  Cancel cancel_;
};

}  // namespace vellox::ollama_hydration
