// What the model store's own files share.
#pragma once

#include <filesystem>
#include <optional>

#include "base/fs.hpp"
#include "vellox-razod-agent/src/models/model_store/model_store.hpp"

namespace vellox_razod_agent::model_store::detail {

[[noreturn]] void fail(ModelMaterializationError error);
// lstat; nullopt when nothing is there, other failures through map_path_error.
std::optional<base::FileStatus> examine(const std::filesystem::path& path);
// Strict canonical path, failures through map_path_error.
std::filesystem::path canonical(const std::filesystem::path& path);

}  // namespace vellox_razod_agent::model_store::detail
