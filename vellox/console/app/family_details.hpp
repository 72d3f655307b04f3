// The detail records of the managed families: a family summary record followed by its versions
// ("artifacts"), the edges from its parent version, "location" (always null) and a "managed"
// block saying where the family lives and what may be done with it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace vellox::console::app {

struct RuntimeFamilyDetailOptions {
  std::optional<std::filesystem::path> cache_root;  // none: no version has targets
  std::optional<std::string> requested_family_id;   // none: every family
};

// The detail records of the runtime-archive families of `family_root`, in inventory order: one
// version per member with a non-empty text label (id from the family id and the label), marked
// "parent" when its label is the family's parent label, edges from the parent version (else the
// first) to every other version id. A version's targets come from the materialization cache's
// verified copies of this archive and label, their verified LM Studio registration, and the
// enabled OpenCode providers listing that model (OpenCode is asked once per call). Only GGUF and
// MLX versions support actions. A family folder the inventory refuses gives an empty list; an
// archive name the managed storage refuses, or a cache that cannot be opened or read, gives
// versions without targets. A count that is not an integer throws std::invalid_argument, a
// qualifying OpenCode provider without "id" std::out_of_range. Only reads (the cache creates its
// root folder when missing).
std::vector<base::Json> runtime_archive_family_details(const std::filesystem::path& family_root,
                                                       RuntimeFamilyDetailOptions options = {});

// The detail of the managed family `family_id`: a runtime-archive family of `family_root` first,
// else a network-downloaded model of `model_root`, else nullopt. Throws what the two builders
// throw.
std::optional<base::Json> managed_family_detail(const std::filesystem::path& family_root,
                                                const std::filesystem::path& cache_root,
                                                const std::filesystem::path& model_root,
                                                const std::string& family_id);

}  // namespace vellox::console::app
