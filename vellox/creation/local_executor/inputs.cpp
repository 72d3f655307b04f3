// The entries of an archive, its kind and the spans of its files.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/local_executor/internal.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"

namespace vellox::local_executor {
namespace {

using errors::VelloxError;

// Absolute, "~" expanded, every link on the way resolved (a dangling one too, so that a missing
// input is reported by the existence check rather than by the resolution).
std::filesystem::path normalise(const std::filesystem::path& path) {
  const std::optional<std::filesystem::path> expanded = base::expand_user(path);
  if (!expanded) {
    throw std::system_error(ENOENT, std::generic_category(),
                            "cannot expand the home folder of " + path.string());
  }
  return base::real_path(*expanded);
}

// Whether `path` is `root` or lies below it, compared component by component.
bool inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty last component of a path written with a trailing "/"
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

class Collector {
 public:
  // Records one entry: its archive path must pass the member-path check and be new.
  void add(const std::filesystem::path& source, const std::string& archive_path,
           const char* entry_type) {
    format::validate_member_path(archive_path);
    if (!seen_.insert(archive_path).second) {
      throw VelloxError("multiple inputs produce archive path " + base::quoted(archive_path));
    }
    // Entries are never links here (roots are resolved, links in a walk refused), so the status of
    // the entry itself is the status its link would lead to.
    const std::optional<base::FileStatus> status = base::lstat_path(source);
    if (!status) throw std::system_error(ENOENT, std::generic_category(), source.string());
    entries_.push_back({.source = source,
                        .archive_path = archive_path,
                        .entry_type = entry_type,
                        .mode = status->mode & 07777u});
  }

  // Records the folders and files below `root` top-down, depth first, each folder's names in
  // code-point order, without passing through a link. The walk keeps its own stack, so the depth
  // of a tree cannot exhaust the thread's.
  void walk(const std::filesystem::path& root, const std::string& base) {
    std::vector<std::pair<std::filesystem::path, std::string>> pending{{root, base}};
    while (!pending.empty()) {
      auto [folder, prefix] = std::move(pending.back());
      pending.pop_back();
      const std::optional<base::FolderListing> listing = base::list_folder_split(folder, false);
      if (!listing) continue;  // an unreadable folder contributes no names
      std::vector<std::pair<std::filesystem::path, std::string>> children;
      for (const std::string& name : listing->directories) {
        const std::filesystem::path child = folder / name;
        const std::optional<base::FileStatus> status = base::lstat_path(child);
        if (status && status->is_symlink()) {
          throw VelloxError("symbolic links are not archived: " + child.string());
        }
        std::string archive_path = prefix + "/" + name;
        add(child, archive_path, "directory");
        children.emplace_back(child, std::move(archive_path));
      }
      for (const std::string& name : listing->files) {
        const std::filesystem::path child = folder / name;
        const std::optional<base::FileStatus> status = base::lstat_path(child);
        if (!status || !status->is_regular()) {
          throw VelloxError("unsupported file type: " + child.string());
        }
        add(child, prefix + "/" + name, "file");
      }
      for (auto it = children.rbegin(); it != children.rend(); ++it) {
        pending.push_back(std::move(*it));
      }
    }
  }

  std::vector<LocalSource> sorted() && {
    std::sort(entries_.begin(), entries_.end(), [](const LocalSource& a, const LocalSource& b) {
      return a.archive_path < b.archive_path;  // std::string compares bytes as unsigned
    });
    return std::move(entries_);
  }

 private:
  std::vector<LocalSource> entries_;
  std::unordered_set<std::string> seen_;
};

// The text from the last dot to the end, when that dot is neither the first nor the last
// character; else empty.
std::string_view suffix_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

std::string_view final_name(std::string_view archive_path) {
  const std::size_t slash = archive_path.rfind('/');
  return slash == std::string_view::npos ? archive_path : archive_path.substr(slash + 1);
}

}  // namespace

std::vector<LocalSource> collect_local_sources(std::span<const std::filesystem::path> inputs,
                                               const std::optional<std::filesystem::path>& output) {
  std::vector<std::filesystem::path> roots;
  roots.reserve(inputs.size());
  for (const std::filesystem::path& input : inputs) roots.push_back(normalise(input));
  if (roots.empty()) throw VelloxError("archive creation requires at least one input");
  for (const std::filesystem::path& root : roots) {
    if (!base::lstat_path(root)) throw VelloxError("input does not exist: " + root.string());
  }
  const std::optional<std::filesystem::path> target =
      output ? std::optional(normalise(*output)) : std::nullopt;

  Collector collector;
  for (const std::filesystem::path& root : roots) {
    const std::optional<base::FileStatus> status = base::lstat_path(root);
    if (!status) throw VelloxError("input does not exist: " + root.string());
    if (status->is_symlink())
      throw VelloxError("symbolic links are not archived: " + root.string());
    if (target && status->is_directory() && inside(*target, root)) {
      throw VelloxError("archive output cannot be placed inside an input directory");
    }
    const std::string base = root.filename().string();
    if (status->is_regular()) {
      collector.add(root, base, "file");
      continue;
    }
    if (!status->is_directory()) throw VelloxError("unsupported input type: " + root.string());
    collector.add(root, base, "directory");
    collector.walk(root, base);
  }
  return std::move(collector).sorted();
}

namespace detail {

std::string kind(const std::vector<LocalSource>& entries, std::string_view requested) {
  static constexpr std::string_view KINDS[] = {"auto", "generic", "checkpoint", "activations",
                                               "adapter"};
  if (std::find(std::begin(KINDS), std::end(KINDS), requested) == std::end(KINDS)) {
    throw VelloxError("unknown archive kind: " + std::string(requested));
  }
  if (requested != "auto") return std::string(requested);

  std::unordered_set<std::string> names;
  std::unordered_set<std::string> suffixes;
  for (const LocalSource& entry : entries) {
    std::string name = base::unicode_lower(final_name(entry.archive_path));
    suffixes.insert(base::unicode_lower(suffix_of(name)));
    names.insert(std::move(name));
  }
  const auto any_name_starts = [&](std::string_view prefix) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return name.starts_with(prefix); });
  };
  if (names.contains("adapter_config.json") || any_name_starts("adapter_model")) return "adapter";
  if (names.contains("config.json") &&
      (any_name_starts("model") || any_name_starts("pytorch_model"))) {
    return "checkpoint";
  }
  if (!suffixes.empty() && std::all_of(suffixes.begin(), suffixes.end(), [](const std::string& s) {
        return s == ".npy" || s == ".npz";
      })) {
    return "activations";
  }
  for (std::string_view checkpoint : {".bin", ".pth", ".pt", ".ckpt", ".safetensors"}) {
    if (suffixes.contains(std::string(checkpoint))) return "checkpoint";
  }
  return "generic";
}

}  // namespace detail

std::pair<std::vector<safetensors::FileSpan>, std::optional<safetensors::SafetensorsIndex>>
plan_source_spans(const std::filesystem::path& source, std::uint64_t chunk_size) {
  if (chunk_size == 0 || chunk_size > static_cast<std::uint64_t>(INT64_MAX)) {
    throw std::invalid_argument("chunk size is out of range");
  }
  const std::uint64_t size = base::open_regular_file(source, base::Links::Follow).status.size;
  if (base::unicode_lower(suffix_of(source.filename().string())) == ".safetensors") {
    safetensors::SafetensorsIndex index = safetensors::parse_safetensors(source);
    std::vector<safetensors::FileSpan> spans =
        safetensors::aligned_spans(index, size, static_cast<std::int64_t>(chunk_size));
    return {std::move(spans), std::move(index)};
  }
  std::vector<safetensors::FileSpan> spans;
  spans.reserve(static_cast<std::size_t>(size / chunk_size + 1));
  for (std::uint64_t offset = 0; offset < size; offset += chunk_size) {
    spans.push_back(
        {.offset = offset, .length = std::min(chunk_size, size - offset), .tensor = {}});
  }
  return {std::move(spans), std::nullopt};
}

}  // namespace vellox::local_executor
