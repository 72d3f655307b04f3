/*
 * Turns free-form names into path segments, measures folder trees and clears away leftovers of
 * interrupted packing. The cleanup lists the output's folder, picks entries by prefix and suffix,
 * measures each one with the tree walk and only then removes it. The functions share no state.
 * Neither the walk nor the removal follows links, so what lies behind a link is neither counted
 * nor deleted.
 */
#include "vellox/console/worker/housekeeping.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace vellox::console::worker {
namespace {

constexpr std::size_t MAX_SLUG_CHARACTERS = 64;

bool slug_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

bool edge_character(char c) { return c == '-' || c == '.' || c == '_'; }

void strip_trailing_edges(std::string& text) {
  while (!text.empty() && edge_character(text.back())) text.pop_back();
}

// Throws above INT64_MAX, where a plain cast would turn the size negative.
std::int64_t to_signed(std::uint64_t bytes) {
  if (bytes > static_cast<std::uint64_t>(INT64_MAX))
    throw std::overflow_error("size exceeds 64 bits");
  return static_cast<std::int64_t>(bytes);
}

}  // namespace

std::string normalize_slug(std::string_view value) {
  // Lowered before the filter, so that "Q" stays as "q" and is not replaced by "-".
  const std::string lowered = base::unicode_lower(value);
  std::string slug;
  slug.reserve(lowered.size());
  // Every byte of a multi-byte character lies outside the set, so a character outside it joins
  // the run of replaced characters whole.
  bool in_run = false;
  for (const char c : lowered) {
    if (slug_character(c)) {
      slug += c;
      in_run = false;
    } else if (!in_run) {
      slug += '-';
      in_run = true;
    }
  }
  std::size_t begin = 0;
  while (begin < slug.size() && edge_character(slug[begin])) ++begin;
  slug.erase(0, begin);
  strip_trailing_edges(slug);
  // Only ASCII is left here, so cutting by bytes cannot split a character.
  if (slug.size() > MAX_SLUG_CHARACTERS) slug.resize(MAX_SLUG_CHARACTERS);
  // The cut can expose a new edge: 63 letters, "-" and more letters end in "-" at 64.
  strip_trailing_edges(slug);
  return slug;
}

std::uint64_t tree_logical_bytes(const std::filesystem::path& path) {
  std::uint64_t total = 0;
  // An explicit stack, so that deep nesting does not use up the call stack.
  std::vector<std::filesystem::path> pending{path};
  while (!pending.empty()) {
    const std::filesystem::path current = std::move(pending.back());
    pending.pop_back();
    const std::optional<base::FileStatus> status = base::lstat_path(current);
    if (!status || status->is_symlink()) continue;
    if (status->is_regular()) {
      total += status->size;
    } else if (status->is_directory()) {
      std::vector<std::string> names = base::list_directory(current);
      // Reversed onto the stack so that entries are visited in the order the scan gave them.
      for (auto name = names.rbegin(); name != names.rend(); ++name) {
        pending.push_back(current / *name);
      }
    }
  }
  return total;
}

StaleWorkCleanup cleanup_stale_work_entries(const std::filesystem::path& output) {
  const std::filesystem::path expanded = base::expand_user(output).value_or(output);
  const std::filesystem::path destination = base::real_path(expanded);
  std::filesystem::path parent;
  std::vector<std::string> names;
  try {
    parent = base::real_path_strict(destination.parent_path());
    names = base::list_directory(parent);
  } catch (const std::system_error&) {
    return {};
  }
  // For "family.vellox" this is ".family.vellox.". Its last dot may also be the first dot of the
  // suffix, so ".family.vellox.tmp" matches too.
  const std::string prefix = "." + destination.filename().string() + ".";
  std::vector<std::string> candidates;
  for (const std::string& name : names) {
    const std::string_view view = name;
    if (view.starts_with(prefix) && (view.ends_with(".packing") || view.ends_with(".tmp"))) {
      candidates.push_back(name);
    }
  }
  StaleWorkCleanup result;
  for (const std::string& name : candidates) {
    const std::filesystem::path candidate = parent / name;
    // Measured first, because nothing is left to measure after the removal.
    const std::uint64_t bytes = tree_logical_bytes(candidate);
    // Out of the pattern's reach first, so that a later cleanup never meets it half removed.
    try {
      base::remove_renamed_out(candidate, parent / (".vellox-cleanup-" + base::random_hex(8)));
    } catch (const std::system_error&) {
      // One stuck entry does not keep the others from being removed.
      continue;
    }
    result.count += 1;
    result.bytes += to_signed(bytes);
  }
  return result;
}

}  // namespace vellox::console::worker
