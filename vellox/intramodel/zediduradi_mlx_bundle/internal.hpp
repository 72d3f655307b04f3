// What the directory envelope operations share among their own files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace vellox::zediduradi_mlx_bundle::internal {

inline void remove_quietly(const std::filesystem::path& folder) {
  try {
    base::remove_tree(folder);
  } catch (...) {  // a leftover private folder is the only trace, and harmless
  }
}

// A file's zero-based position in the folder manifest as at least six decimal digits: the name of
// its payload and of its scratch files.
inline std::string padded(std::size_t position) {
  std::string text = std::to_string(position);
  if (text.size() < 6) text.insert(0, 6 - text.size(), '0');
  return text;
}

// `relative` below `folder`, one component at a time.
inline std::filesystem::path joined_below(const std::filesystem::path& folder,
                                          const std::filesystem::path& relative) {
  std::filesystem::path out = folder;
  for (const auto& part : relative) out /= part;
  return out;
}

// True when the file name's ending, from its last "." (neither its first nor its last character)
// and case folded, is ".safetensors": the files a directory pack tries to encode.
inline bool is_weight_file(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
  return base::case_fold(std::string_view(name).substr(dot)) == ".safetensors";
}

}  // namespace vellox::zediduradi_mlx_bundle::internal
