/*
 * Finds the GGUF files below an LM Studio models folder, gathers the shards of a split model into
 * one record and renders files and models as JSON. The walk looks at the disk and turns names
 * ending in .gguf into GGUFFile records holding paths, size and link state. Grouping then works
 * from those records alone, taking publisher, repository and model name from the relative path, so
 * its sizes and completeness are as of the walk. The root is checked once, before the first folder
 * is listed, and a bound on folders stops a walk that grows too large.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <tuple>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"

namespace vellox::lmstudio {
namespace {

namespace fs = std::filesystem;
using errors::VelloxError;

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The text from the last "." of a name; a name whose last "." is its first or last character
// has none.
bool has_gguf_suffix(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
  return lower_ascii(name.substr(dot)) == ".gguf";
}

// Shares the dot rules of has_gguf_suffix, so "m.v2.gguf" becomes "m.v2" and a name such as
// ".gguf" comes back whole instead of empty.
std::string without_last_suffix(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name;
  return name.substr(0, dot);
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Needs text that all_digits has accepted. Five digits reach 99999 at most, far below the range of
// the result.
std::uint64_t five_digits(std::string_view text) {
  std::uint64_t value = 0;
  for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

GGUFFile describe_entry(const fs::path& root, const fs::path& candidate,
                        base::PathResolver* resolver) {
  GGUFFile file;
  file.path = candidate.string();
  // Worked out from the path text alone, so a link keeps the place it has in the tree, not that of
  // its target. Group keys are later split from this form.
  file.relative_path = candidate.lexically_relative(root).generic_string();
  std::optional<base::FileStatus> own;
  if (resolver != nullptr) {
    if (std::optional<base::PathResolver::Entry> entry = resolver->entry(candidate)) {
      own = entry->status;
    }
  }
  // A link, or an entry the resolver cannot see beside its folder, is looked at by its path.
  if (!own) own = base::lstat_path(candidate);
  file.symlink = own && own->is_symlink();
  if (!own) return file;
  // An entry that is no link is its own target: its status above already holds the size.
  if (!file.symlink) {
    file.bytes = own->size;
    return file;
  }
  // A dangling, looping or vanished entry is still listed, with no size.
  std::error_code error;
  const fs::path resolved = base::real_path_strict(candidate, error);
  if (error) return file;
  if (file.symlink) file.target = resolved.string();
  // The size given for a link is that of the file it leads to. If this look fails, the target
  // stays named and the size keeps its default.
  struct stat status {};
  if (::stat(resolved.c_str(), &status) == 0)
    file.bytes = static_cast<std::uint64_t>(status.st_size);
  return file;
}

}  // namespace

std::optional<ShardName> match_shard(const std::string& file_name) {
  // "<base>-NNNNN-of-NNNNN.gguf", the fixed letters in any case, the base non-empty.
  constexpr std::size_t tail = 1 + 5 + 4 + 5 + 5;  // "-" part "-of-" count ".gguf"
  // The tail is 20 characters, so 21 is the shortest match: "m-00001-of-00002.gguf" with the base
  // "m".
  if (file_name.size() <= tail) return std::nullopt;
  const std::string_view name(file_name);
  const std::string_view end = name.substr(name.size() - tail);
  // Offsets within the tail: 0 is the dash, 1 to 5 the part, 6 to 9 "-of-", 10 to 14 the count and
  // 15 to 19 the suffix.
  if (end[0] != '-' || !all_digits(end.substr(1, 5)) ||
      lower_ascii(std::string(end.substr(6, 4))) != "-of-" || !all_digits(end.substr(10, 5)) ||
      lower_ascii(std::string(end.substr(15))) != ".gguf") {
    return std::nullopt;
  }
  const std::string_view base = name.substr(0, name.size() - tail);
  if (base.find('\n') != std::string_view::npos) return std::nullopt;
  // Part and count are not weighed against each other here: "m-00003-of-00002.gguf" matches, and
  // group_gguf_files then finds the set incomplete.
  return ShardName{.base = std::string(base),
                   .part = five_digits(end.substr(1, 5)),
                   .count = five_digits(end.substr(10, 5))};
}

std::vector<GGUFFile> find_gguf_files(const fs::path& root, std::size_t max_folders,
                                      base::PathResolver* resolver) {
  std::error_code error;
  // A root that is absent, cannot be examined or is a dangling link counts as empty rather than as
  // an error.
  if (!fs::exists(root, error)) return {};
  const std::optional<base::FileStatus> top = base::lstat_path(root);
  if (!top || top->is_symlink() || !top->is_directory()) {
    throw VelloxError("LM Studio models root is unsafe: " + root.string());
  }
  std::vector<GGUFFile> found;
  // An explicit stack instead of recursion: a deep tree cannot exhaust the call stack, and the
  // folder count is bounded.
  std::vector<fs::path> pending{root};
  std::size_t folders = 0;
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    // The root counts as the first folder. Going over the bound throws, so the files found so far
    // are not passed off as the whole tree.
    if (++folders > max_folders) throw VelloxError("LM Studio models root holds too many folders");
    const std::optional<base::FolderListing> listing = base::list_folder_split(folder, false);
    if (!listing) continue;
    for (const std::string& name : listing->files) {
      if (!has_gguf_suffix(name)) continue;
      found.push_back(describe_entry(root, folder / name, resolver));
    }
    std::vector<fs::path> subfolders;
    for (const std::string& name : listing->directories) {
      const fs::path child = folder / name;
      // The look is at the entry itself, so a link to a folder is not entered; that also keeps the
      // walk from going round in circles.
      std::optional<base::FileStatus> status;
      try {
        status = base::lstat_path(child);
      } catch (const std::system_error&) {
        continue;
      }
      if (status && status->is_directory()) subfolders.push_back(child);
    }
    // Visited in ascending order: pushed last to first.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(*it);
  }
  return found;
}

std::vector<GGUFBundledModel> group_gguf_files(const fs::path& /*root*/,
                                               const std::vector<GGUFFile>& files) {
  struct Member {
    const GGUFFile* file;
    std::uint64_t part;
    std::uint64_t count;
  };
  // The map sorts models by publisher, repository and name and tells upper case from lower, so
  // "Model" and "model" are two groups.
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<Member>> groups;
  for (const GGUFFile& file : files) {
    std::vector<std::string> parts;
    for (const fs::path& component : fs::path(file.relative_path))
      parts.push_back(component.string());
    if (parts.empty()) parts.push_back(file.relative_path);
    std::string publisher;
    std::string repository;
    // "a/b/c/m.gguf" gives publisher "a", repository "b" and model "m": folders in between are
    // dropped, so shards in different subfolders can meet in one group. "dir/m.gguf" becomes
    // local/dir/m.
    if (parts.size() >= 3) {
      publisher = parts[0];
      repository = parts[1];
    } else {
      publisher = "local";
      repository = parts.size() == 2 ? parts[0] : ".";
    }
    const std::string& file_name = parts.back();
    std::string name;
    std::uint64_t part = 1;
    std::uint64_t count = 1;
    if (const std::optional<ShardName> shard = match_shard(file_name)) {
      name = shard->base;
      part = shard->part;
      count = shard->count;
    } else {
      name = without_last_suffix(file_name);
    }
    groups[{publisher, repository, name}].push_back({&file, part, count});
  }
  std::vector<GGUFBundledModel> models;
  models.reserve(groups.size());
  for (auto& [key, members] : groups) {
    std::set<std::uint64_t> counts;
    std::set<std::uint64_t> parts;
    for (const Member& member : members) {
      counts.insert(member.count);
      parts.insert(member.part);
    }
    const std::uint64_t shard_count = *counts.rbegin();
    // The set holds distinct part numbers, so the right number of them, a lowest of 1 and a
    // highest equal to the count leave no gap. Parts 1 and 3 of 3 fail, being two numbers instead
    // of three; a plain "m.gguf" beside a set of two fails because the counts are 1 and 2. A part
    // met twice does not spoil a set.
    bool complete = counts.size() == 1 && parts.size() == shard_count && shard_count > 0 &&
                    *parts.begin() == 1 && *parts.rbegin() == shard_count;
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.part < b.part; });
    GGUFBundledModel model;
    model.publisher = std::get<0>(key);
    model.repository = std::get<1>(key);
    model.name = std::get<2>(key);
    model.id = model.publisher + "/" + model.repository + "/" + model.name;
    for (const Member& member : members) {
      model.files.push_back(*member.file);
      model.bytes += member.file->bytes;
    }
    model.complete = complete;
    model.shard_count = shard_count;
    models.push_back(std::move(model));
  }
  return models;
}

base::Json render_file(const GGUFFile& file) {
  base::JsonObject out;
  out.insert_or_assign("path", file.path);
  out.insert_or_assign("relative_path", file.relative_path);
  out.insert_or_assign("bytes", file.bytes);
  out.insert_or_assign("symlink", file.symlink);
  // Null, not a missing key, when the file is no link or its target could not be resolved.
  out.insert_or_assign("target", file.target ? base::Json(*file.target) : base::Json());
  return out;
}

base::Json render_model(const GGUFBundledModel& model) {
  base::JsonObject out;
  out.insert_or_assign("id", model.id);
  out.insert_or_assign("publisher", model.publisher);
  out.insert_or_assign("repository", model.repository);
  out.insert_or_assign("name", model.name);
  base::JsonArray files;
  for (const GGUFFile& file : model.files) files.push_back(render_file(file));
  out.insert_or_assign("files", std::move(files));
  out.insert_or_assign("complete", model.complete);
  out.insert_or_assign("shard_count", model.shard_count);
  out.insert_or_assign("bytes", model.bytes);
  return out;
}

}  // namespace vellox::lmstudio
