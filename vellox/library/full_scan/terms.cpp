// Names, suffixes, case folding and the lexical "lies inside" test every part of the scan uses.
#include <algorithm>

#include "base/text.hpp"
#include "vellox/library/full_scan/internal.hpp"

namespace vellox::full_scan::detail {

// The suffix keeps its dot: "a.tar.gz" gives ".gz". Names such as "plain", ".gguf" and "model."
// have none. The result points into the caller's text.
std::string_view name_suffix(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

// Stem and suffix always join back to the full name, so ".gguf" is all stem.
std::string_view name_stem(std::string_view name) {
  return name.substr(0, name.size() - name_suffix(name).size());
}

std::string fold(std::string_view text) {
  // Plain ASCII names, by far the most common, need no Unicode tables.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    return base::ascii_lower(text);
  }
  return base::case_fold(text);
}

// Compares whole path components: "/a/b" covers "/a/b" and "/a/b/c" but not "/a/bc". Neither links
// nor ".." are resolved, so both sides must be written in the same form.
bool is_excluded(const fs::path& path, const std::vector<fs::path>& roots) {
  for (const fs::path& root : roots) {
    auto p = path.begin();
    auto r = root.begin();
    for (; r != root.end() && p != path.end(); ++r, ++p) {
      if (*r != *p) break;
    }
    if (r == root.end()) return true;
  }
  return false;
}

// Expects a name already passed through fold(); "MODEL.GGUF" as it stands would not match.
bool is_candidate_name(std::string_view folded) {
  if (std::find(MANIFEST_NAMES.begin(), MANIFEST_NAMES.end(), folded) != MANIFEST_NAMES.end()) {
    return true;
  }
  // Needs its own test because the suffix of such a name is only ".json".
  if (folded.ends_with("safetensors.index.json")) return true;
  const std::string_view suffix = name_suffix(folded);
  if (suffix.empty()) return false;
  return std::find(SAFE_WEIGHT_SUFFIXES.begin(), SAFE_WEIGHT_SUFFIXES.end(), suffix) !=
             SAFE_WEIGHT_SUFFIXES.end() ||
         std::find(UNSAFE_WEIGHT_SUFFIXES.begin(), UNSAFE_WEIGHT_SUFFIXES.end(), suffix) !=
             UNSAFE_WEIGHT_SUFFIXES.end();
}

// The binary search requires the list to stay sorted and in folded form.
bool is_skipped_directory(std::string_view name) {
  return std::binary_search(SKIP_DIRECTORY_NAMES.begin(), SKIP_DIRECTORY_NAMES.end(), fold(name));
}

}  // namespace vellox::full_scan::detail
