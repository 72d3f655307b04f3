#include "updater/src/paths.hpp"

namespace vellox_updater {

std::filesystem::path standardized(std::string_view path) {
  std::filesystem::path out =
      std::filesystem::absolute(std::filesystem::path(path)).lexically_normal();
  // "/a/b/" names the folder "/a/b"; only the root keeps its "/".
  if (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
  return out;
}

}  // namespace vellox_updater
