// The only reader and writer of the Ollama runtime database's rows: the endpoints the service has
// talked to, the serving recipes stored by digest, the registrations that publish an archived
// member under a public model name, and the hydrations that record a member materialised inside
// Ollama. Every operation runs in a session of its own; the repository keeps no state, so any
// number of them, in any process, may share one file.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "vellox/tools/ollama_runtime_database.hpp"

namespace vellox::ollama_repository {

inline constexpr std::array<std::string_view, 4> REGISTRATION_MODES = {
    "gateway-virtual", "active-local", "ollama-remote", "external-observed"};

inline constexpr std::int64_t DEFAULT_LEASE_SECONDS = 7200;

// The current UTC time as the repository stores it, always with six fraction digits
// ("2026-01-31T08:15:02.000000Z"), so that stored times order correctly as text.
std::string utc_now();
std::string utc_text(std::chrono::sys_time<std::chrono::microseconds> when);
// Canonical JSON of a value, final line feed included.
std::string json_text(const base::Json& value);

struct RegisterArgs {
  std::string endpoint_id;
  std::string archive_path;
  std::string archive_sha256;
  std::string family_name;
  std::string member_label;
  std::string member_sha256;
  base::JsonObject recipe;
  std::string public_name;
  std::string registration_mode = "gateway-virtual";
  bool managed = true;
  std::optional<std::string> original_tag_digest = std::nullopt;
};

struct HydrationArgs {
  std::string registration_id;
  std::string internal_name;
  std::optional<std::string> model_digest;
  std::vector<std::string> weight_digests;
  std::int64_t bytes_count = 0;
  std::string state = "ready";
};

inline constexpr std::array<std::string_view, 5> POLICY_MODES = {"disabled", "inventory", "protect",
                                                                 "gateway", "compact"};

struct InferenceArgs {
  std::string registration_id;
  std::optional<std::string> hydration_id;
  std::optional<std::string> model_digest;
  std::string request_nonce_sha256;
  std::string response_sha256;
  std::int64_t response_characters = 0;
  base::JsonObject stats;
};

class OllamaRepository {
 public:
  // Checks the schema (or, with `migrate`, brings it up to date); fails as the database does.
  explicit OllamaRepository(ollama_runtime_database::OllamaRuntimeDatabase database,
                            bool migrate = false);

  const ollama_runtime_database::OllamaRuntimeDatabase& database() const noexcept {
    return database_;
  }

  // Endpoints: one row per normalised loopback origin, refreshed by every observation. The
  // version is unknown (null) for an installation seen only on disk.
  base::JsonObject observe_endpoint(std::string_view base_url,
                                    std::optional<std::string_view> version,
                                    const base::JsonObject& capabilities,
                                    std::string_view state = "connected") const;
  std::optional<base::JsonObject> endpoint(std::string_view endpoint_id) const;
  std::optional<base::JsonObject> endpoint_for_url(std::string_view base_url) const;

  // Recipes: stored once under their digest, never changed.
  std::string save_recipe(const base::JsonObject& recipe) const;
  std::optional<base::JsonObject> recipe(std::string_view digest) const;

  // Registrations.
  base::JsonObject register_member(const RegisterArgs& args) const;
  std::optional<base::JsonObject> registration(std::string_view registration_id,
                                               bool include_private = false) const;
  std::optional<base::JsonObject> registration_by_name(std::string_view endpoint_id,
                                                       std::string_view public_name,
                                                       bool include_private = false) const;
  std::vector<base::JsonObject> registrations(
      const std::optional<std::string>& endpoint_id = std::nullopt,
      bool include_private = false) const;
  bool delete_registration(std::string_view registration_id) const;
  void set_registration_state(std::string_view registration_id, std::string_view state) const;

  // Hydrations: at most one per registration.
  base::JsonObject upsert_hydration(const HydrationArgs& args) const;
  std::optional<base::JsonObject> hydration_for_registration(
      std::string_view registration_id) const;
  std::vector<base::JsonObject> hydrations() const;
  std::optional<base::JsonObject> pin(std::string_view registration_id, bool pinned) const;
  // False when there is none or a live request lease holds it.
  bool delete_hydration(std::string_view registration_id) const;

  // Deletes every request lease that has expired; returns how many.
  std::int64_t cleanup_expired_requests() const;

  // Request leases keep a ready hydration in use; the token is handed over once and only its
  // digest is stored. {"id", "registration_id", "request_token", "expires_at"}.
  base::JsonObject begin_request(std::string_view registration_id,
                                 std::int64_t ttl_seconds = DEFAULT_LEASE_SECONDS) const;
  void touch_request(std::string_view lease_id, std::string_view request_token,
                     std::int64_t ttl_seconds = DEFAULT_LEASE_SECONDS) const;
  void end_request(std::string_view lease_id, std::string_view request_token) const;
  // Operation leases make one process the holder of a named resource; no token while another
  // holds it.
  std::optional<std::string> acquire_operation(
      std::string_view resource, std::int64_t ttl_seconds = DEFAULT_LEASE_SECONDS) const;
  void touch_operation(std::string_view resource, std::string_view token,
                       std::int64_t ttl_seconds = DEFAULT_LEASE_SECONDS) const;
  void release_operation(std::string_view resource, std::string_view token) const;

  // The integration's one setting: "disabled" (also when never set or unknown), "inventory",
  // "protect", "gateway" or "compact".
  std::string policy_mode() const;
  std::string set_policy_mode(std::string_view mode) const;

  // Receipts of verified inferences.
  base::JsonObject record_inference(const InferenceArgs& args) const;
  std::optional<base::JsonObject> latest_inference(std::string_view registration_id) const;

  // The compaction journal: one per (endpoint, registration, public name), created "prepared";
  // "committed" and "rolled-back" end it.
  base::JsonObject begin_compaction(std::string_view endpoint_id, std::string_view registration_id,
                                    std::string_view public_name,
                                    const base::JsonObject& payload) const;
  base::JsonObject update_compaction(
      std::string_view journal_id, std::string_view state,
      const std::optional<base::JsonObject>& payload_update = std::nullopt) const;
  std::optional<base::JsonObject> compaction(std::string_view journal_id) const;
  std::vector<base::JsonObject> compactions(bool recoverable_only = false) const;

  // The derived ids.
  static std::string endpoint_id_for(std::string_view identity);
  static std::string registration_id_for(std::string_view endpoint_id,
                                         std::string_view archive_sha256,
                                         std::string_view member_label,
                                         std::string_view recipe_sha256,
                                         std::string_view public_name);
  static std::string hydration_id_for(std::string_view registration_id);
  static std::string journal_id_for(std::string_view endpoint_id, std::string_view registration_id,
                                    std::string_view public_name);

 private:
  ollama_runtime_database::OllamaRuntimeDatabase database_;
};

}  // namespace vellox::ollama_repository
