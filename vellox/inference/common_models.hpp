// The GGUF models the network agent materialized under the network model root, offered as text
// capsules for local inference. Discovery only reads; a model folder that fails its checks is
// left out of the answer without a word.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vellox/inference/capsules.hpp"

namespace vellox::inference::common_models {

using capsules::PrivateFileSnapshot;
using capsules::RegisteredTextCapsule;

class CommonModelCapsuleDiscovery {
 public:
  // Keeps the root as given; nothing is checked or read until the first call.
  explicit CommonModelCapsuleDiscovery(std::filesystem::path models_root);

  // Scans the root afresh: a new map from capsule id to registration. A root that is missing or
  // unsafe gives an empty map (and empties the cache). Unchanged models whose registrations
  // still revalidate are not read again.
  std::map<std::string, RegisteredTextCapsule> operator()();

  // One model of the approved root: its accepted registrations and whether every GGUF member of
  // the manifest belongs to one of them. Throws CapsuleRegistryError (and the manifest loader's
  // errors) when the model as a whole is refused.
  static std::pair<std::vector<RegisteredTextCapsule>, bool> read_model(
      const std::filesystem::path& root, const std::string& origin_plan_id);

 private:
  struct CacheEntry {
    PrivateFileSnapshot manifest;
    std::vector<RegisteredTextCapsule> registrations;
  };

  const std::filesystem::path root_;
  std::map<std::string, CacheEntry> cache_;
  std::mutex lock_;
};

}  // namespace vellox::inference::common_models
