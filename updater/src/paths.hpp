// How the updater reads the paths it is given.
#pragma once

#include <filesystem>
#include <string_view>

namespace vellox_updater {

// The path made absolute (against the current folder) with "." and ".." components resolved by
// their text alone, no link followed, and without a trailing "/".
std::filesystem::path standardized(std::string_view path);

}  // namespace vellox_updater
