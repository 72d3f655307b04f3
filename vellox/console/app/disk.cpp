// Disk usage of the storage areas and the stale temporaries of the family folder.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/jobs/jobs.hpp"

namespace vellox::console::app {
namespace {

namespace fs = std::filesystem;

std::int64_t add_bytes(std::int64_t total, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - total)) {
    throw std::overflow_error("disk usage exceeds the integer range");
  }
  return total + static_cast<std::int64_t>(size);
}

fs::path resolved_root(const fs::path& path) {
  std::optional<fs::path> expanded = base::expand_user(path);
  return base::real_path(expanded ? *expanded : path);
}

// Component by component, so that "models2" is not inside "models".
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Renames a working entry out of the working namespace, then removes it. False when it stays.
bool remove_working_entry(const fs::path& folder, const fs::path& entry) {
  try {
    base::remove_renamed_out(entry, folder / (".vellox-cleanup-" + base::random_hex(8)));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace

std::int64_t path_disk_usage(const fs::path& path) {
  // The walk keeps its own stack: a deep tree cannot exhaust the call stack.
  std::int64_t total = 0;
  std::vector<fs::path> pending = {path};
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    const std::optional<base::FileStatus> status = base::lstat_path(current);
    if (!status || status->is_symlink()) continue;
    if (status->is_regular()) {
      total = add_bytes(total, status->size);
    } else if (status->is_directory()) {
      for (const std::string& name : base::list_directory(current)) {
        pending.push_back(current / name);
      }
    }
  }
  return total;
}

std::int64_t combined_disk_usage(const std::vector<fs::path>& paths) {
  std::vector<fs::path> kept;
  for (const fs::path& path : paths) {
    const fs::path resolved = resolved_root(path);
    if (std::any_of(kept.begin(), kept.end(),
                    [&](const fs::path& root) { return is_within(resolved, root); })) {
      continue;
    }
    std::erase_if(kept, [&](const fs::path& root) { return is_within(root, resolved); });
    kept.push_back(resolved);
  }
  std::int64_t total = 0;
  for (const fs::path& root : kept) {
    const std::int64_t bytes = path_disk_usage(root);
    total = add_bytes(total, static_cast<std::uint64_t>(bytes));
  }
  return total;
}

bool is_family_working_entry(std::string_view name) {
  return name.starts_with('.') && (name.ends_with(".packing") || name.ends_with(".tmp"));
}

std::int64_t family_working_bytes(const fs::path& family_root) {
  // The folder is listed as the caller names it, a link to a folder included; what it holds is
  // then measured without following anything.
  std::vector<std::string> names;
  try {
    const base::UniqueFd folder = base::open_directory(family_root, /*follow=*/true);
    names = base::list_directory_fd(folder.get());
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return 0;
    throw;
  }
  std::int64_t total = 0;
  for (const std::string& name : names) {
    if (!is_family_working_entry(name)) continue;
    total = add_bytes(total, static_cast<std::uint64_t>(path_disk_usage(family_root / name)));
  }
  return total;
}

base::Json cleanup_stale_family_temporaries(const fs::path& family_root,
                                            const jobs::JobRepository& jobs,
                                            std::int64_t minimum_age_seconds) {
  const auto removed = [](std::int64_t count) {
    return base::Json(base::JsonObject{{"removed", base::Json(count)}});
  };
  // A running job may own any temporary of the folder, however old it looks.
  const base::Json summary = jobs.summary();
  const base::Json* active = summary.find("active");
  if (active != nullptr && active->to_int64().value_or(1) != 0) return removed(0);

  fs::path folder;
  std::vector<std::string> names;
  try {
    std::optional<fs::path> expanded = base::expand_user(family_root);
    if (!expanded) return removed(0);
    folder = base::real_path_strict(*expanded);
    names = base::list_directory(folder);
  } catch (const std::system_error&) {
    return removed(0);
  }

  // Clamped so that an absurd age cannot overflow the nanosecond arithmetic.
  constexpr std::int64_t max_age_seconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  const std::int64_t age = std::clamp<std::int64_t>(minimum_age_seconds, 0, max_age_seconds);
  const std::int64_t cutoff = now_ns() - age * 1'000'000'000;
  std::int64_t count = 0;
  for (const std::string& name : names) {
    if (!is_family_working_entry(name)) continue;
    const fs::path entry = folder / name;
    std::optional<base::FileStatus> status;
    try {
      status = base::lstat_path(entry);
    } catch (const std::system_error&) {
      continue;
    }
    if (!status || status->modification_ns > cutoff) continue;
    if (remove_working_entry(folder, entry)) ++count;
  }
  return removed(count);
}

}  // namespace vellox::console::app
