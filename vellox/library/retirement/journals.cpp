// The journal listing and the lenient reader that other modules use without retiring anything.
#include <algorithm>
#include <exception>

#include "base/fs.hpp"
#include "vellox/library/retirement/retirement.hpp"

namespace vellox::retirement {

namespace fs = std::filesystem;

// Only JsonFileError becomes an empty result; other exceptions pass through. Fields are not
// checked, so callers must test each one before using it.
std::optional<base::Json> read_journal_bounded(const fs::path& path) {
  try {
    return read_journal_file(path);
  } catch (const base::JsonFileError&) {
    return std::nullopt;
  }
}

std::vector<fs::path> journal_files(const fs::path& receipts, std::string_view prefix) {
  std::vector<std::string> names;
  try {
    names = base::list_directory(receipts);
  } catch (const std::system_error&) {
    // A folder that cannot be listed counts as having no journals, whereas detail::journal_names
    // lets that error through.
    return {};
  }
  std::sort(names.begin(), names.end());
  std::vector<fs::path> files;
  for (const std::string& name : names) {
    if (name.starts_with(prefix) && name.size() >= prefix.size() + 5 && name.ends_with(".json")) {
      files.push_back(receipts / name);
    }
  }
  return files;
}

// Each journal is settled by itself, so one that throws is noted and the rest still get their
// turn.
void settle_each(const std::vector<fs::path>& journals, base::Json& summary,
                 const std::function<base::Json(const fs::path&)>& settle) {
  for (const fs::path& journal : journals) {
    try {
      base::Json entry = settle(journal);
      // The summary must already hold a "recovered" array. A null entry means there is nothing to
      // report.
      if (!entry.is_null()) summary["recovered"].as_array().push_back(std::move(entry));
    } catch (const std::exception& error) {
      // Created on the first failure, so a summary without failures gains no such key.
      if (summary.find("failed") == nullptr) summary["failed"] = base::Json::array();
      base::Json failure = base::Json::object();
      failure["receipt"] = journal.string();
      failure["error"] = std::string(error.what());
      summary["failed"].as_array().push_back(std::move(failure));
    }
  }
}

}  // namespace vellox::retirement
