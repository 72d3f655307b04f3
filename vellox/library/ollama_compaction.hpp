// Replaces Ollama tags that a protected family archive already holds by virtual registrations:
// the original tag is deleted only after the archive, the weights and the recipe were proven
// unchanged and a model rebuilt from the archive answered, every step that changes Ollama is
// bracketed by the compaction journal, and recovery and rollback finish or undo what an
// interruption left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "vellox/library/ollama_hydration.hpp"
#include "vellox/library/retirement/retirement.hpp"
#include "vellox/tools/ollama_client.hpp"
#include "vellox/tools/ollama_repository.hpp"

namespace vellox::ollama_compaction {

inline constexpr std::string_view COMPACTION_FORMAT = "vellox-ollama-compaction-result";
inline constexpr std::string_view RECOVERY_FORMAT = "vellox-ollama-compaction-recovery";
inline constexpr std::string_view ROLLBACK_FORMAT = "vellox-ollama-compaction-rollback";

using RecordCheckpoint =
    std::function<void(const std::string& registration_id, const base::JsonObject& checkpoint)>;

struct CompactorOptions {
  ollama_hydration::Cancel cancel = {};               // none: never stops
  retirement::RetirementGuard retirement_guard = {};  // none: guards that do nothing
  ollama_hydration::ClientFactory client_factory = {};
};

struct RollbackOptions {
  bool remove_registrations = false;
  std::map<std::string, base::JsonObject> checkpoints = {};
  RecordCheckpoint record_checkpoint = {};
};

class OllamaCompactor {
 public:
  explicit OllamaCompactor(ollama_repository::OllamaRepository repository,
                           CompactorOptions options = {});

  // Tag name ("name", else "model") to the tag record, from one listing.
  static std::map<std::string, base::JsonObject> tags(const ollama_client::OllamaClient& client);
  // Bytes the file occupies on disk (blocks × 512), following links.
  static std::int64_t allocated_bytes(const std::filesystem::path& path);
  // The selected model record of the original tag, once tag, archive, weights and recipe are
  // still exactly those the registration recorded.
  static base::JsonObject verify_identity(const ollama_client::OllamaClient& client,
                                          const base::JsonObject& registration,
                                          const std::string& original_name,
                                          const std::string& original_digest);
  // {"sha256", "recipe", "recipe_behavior_sha256", "runtime_digest"} of a recreated tag.
  static base::JsonObject verify_restored_identity(const ollama_client::OllamaClient& client,
                                                   const base::JsonObject& registration,
                                                   const base::JsonObject& recipe,
                                                   const std::string& original_name);

  // "vellox-ollama-compaction-result".
  base::JsonObject compact(const std::vector<std::string>& registration_ids);
  // "vellox-ollama-compaction-recovery".
  base::JsonObject recover();
  // "vellox-ollama-compaction-rollback".
  base::JsonObject rollback(const std::vector<std::string>& registration_ids,
                            const RollbackOptions& options);

  ollama_hydration::OllamaHydrationManager& manager() noexcept { return *manager_; }

 private:
  base::JsonObject compact_one(const std::string& registration_id);
  void cancel_after_delete(const std::string& journal_id);
  base::JsonObject rollback_one(const std::string& registration_id, const RollbackOptions& options);
  ollama_client::OllamaClient client_for(const std::string& base_url) const;

  ollama_repository::OllamaRepository repository_;
  ollama_hydration::Cancel cancel_;
  retirement::RetirementGuard retirement_guard_;
  ollama_hydration::ClientFactory client_factory_;
  std::unique_ptr<ollama_hydration::OllamaHydrationManager> manager_;
};

}  // namespace vellox::ollama_compaction
