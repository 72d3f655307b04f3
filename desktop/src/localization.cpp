/*
 * Maps language tags to the codes in `allowed`, keeps the person's choice in a small JSON file and
 * looks texts up in one bundle selected for the whole process. configure gets a code from current,
 * which tries the saved choice before the preferred languages, and stores the opened bundle; text
 * reads it under the same mutex. Until configure has run, text answers with the caller's fallback.
 * save writes the file but leaves the selected bundle alone, so a new choice shows only after
 * another configure.
 */
#include "desktop/src/localization.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "desktop/src/files.hpp"
#include "platform/languages.hpp"

namespace vellox_desktop::VelloxLocalization {
namespace {

namespace fs = std::filesystem;
using platform::bundle::Bundle;

inline constexpr std::uint64_t MAX_SAVED_CHOICE_BYTES = 64 << 10;

std::mutex& selection_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Hold selection_mutex() for as long as the returned reference is used.
std::optional<Bundle>& selected_bundle() {
  static std::optional<Bundle> bundle;
  return bundle;
}

// Expects `t` in lower case with hyphens. The two letters after "zh-" must end the tag or be
// followed by a hyphen: "zh-tw" and "zh-tw-x" match "tw", "zh-twn" does not.
bool chinese_region(std::string_view t, std::initializer_list<std::string_view> regions) {
  if (t.substr(0, 3) != "zh-") return false;
  for (const std::string_view region : regions) {
    if (t.substr(3, 2) == region && (t.size() == 5 || t[5] == '-')) return true;
  }
  return false;
}

bool supported(std::string_view code) {
  return std::find(allowed.begin(), allowed.end(), code) != allowed.end();
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Case and underscores do not matter: "pt_BR" becomes "pt-br" and yields "pt". Chinese and
// Norwegian are handled first because the bare subtags "zh" and "no" are not in `allowed`.
std::optional<std::string> normalize(std::optional<std::string_view> tag) {
  if (!tag) return std::nullopt;
  std::string t = files::lower(files::trim(*tag));
  if (t.empty()) return std::nullopt;
  std::replace(t.begin(), t.end(), '_', '-');
  if (t == "zh-hant" || chinese_region(t, {"tw", "hk", "mo"})) return "zh-Hant";
  if (t == "zh" || t == "zh-hans" || chinese_region(t, {"cn", "sg"})) return "zh-Hans";
  if (t == "no" || t == "nb" || t.starts_with("no-") || t.starts_with("nb-")) return "nb";
  std::string_view first(t);
  while (!first.empty() && first.front() == '-') first.remove_prefix(1);
  first = first.substr(0, first.find('-'));
  if (supported(first)) return std::string(first);
  return std::nullopt;
}

std::optional<std::string> saved(const fs::path& state_directory) {
  const std::optional<std::string> bytes =
      files::read_small_file(state_directory / SAVED_CHOICE_FILE, MAX_SAVED_CHOICE_BYTES);
  if (!bytes) return std::nullopt;
  try {
    const base::Json document = base::parse_json(*bytes);
    const base::Json* locale = document.is_object() ? document.find("locale") : nullptr;
    if (locale == nullptr || !locale->is_string()) return std::nullopt;
    return normalize(locale->as_string_view());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An unsupported tag is passed over: with no saved choice, {"nn", "pt-BR", "de"} gives "pt".
std::string current(const fs::path& state_directory,
                    std::optional<std::vector<std::string>> preferred) {
  if (std::optional<std::string> choice = saved(state_directory)) return *choice;
  if (!preferred) preferred = platform::languages::preferred_languages();
  for (const std::string& tag : *preferred) {
    if (std::optional<std::string> code = normalize(tag)) return *code;
  }
  return "en";
}

void configure(const fs::path& state_directory, const Bundle& bundle) {
  std::optional<Bundle> chosen;
  for (const std::string& code : {current(state_directory), std::string("en")}) {
    if (const std::optional<fs::path> folder = bundle.path_for_resource(code, "lproj")) {
      // A folder that exists but does not open as a bundle falls through to English as well.
      if ((chosen = Bundle::open(*folder))) break;
    }
  }
  if (!chosen) chosen = bundle;
  // Locked only for the swap, so lookups do not wait for the file work above.
  std::lock_guard lock(selection_mutex());
  selected_bundle() = std::move(chosen);
}

std::string save(std::string_view code, const fs::path& state_directory) {
  // Only the exact code passes: "pt-BR" normalizes to "pt", differs from the input and is refused.
  const std::optional<std::string> n = normalize(code);
  if (!n || *n != code) throw SaveError();
  base::JsonObject document{{"locale", base::Json(*n)}};
  const std::string bytes = base::write_json(base::Json(std::move(document)), {.sort_keys = true});
  // A temporary beside the choice, then one rename: the earlier choice holds until the new one
  // is complete on disk.
  const fs::path temporary =
      state_directory / (".app-locale.v1.json." + upper(base::crypto::random_uuid()) + ".tmp");
  base::atomic_write_file(temporary, base::as_bytes(bytes), {.mode = 0600, .overwrite = false});
  try {
    base::rename_path(temporary, state_directory / SAVED_CHOICE_FILE);
  } catch (...) {
    base::remove_file(temporary);
    throw;
  }
  return *n;
}

std::string text(std::string_view prefix, std::string_view digits, std::string_view fallback,
                 const Replacements& replacements) {
  const std::string key = std::string(prefix) + std::string(digits);
  std::string out;
  {
    std::lock_guard lock(selection_mutex());
    out = selected_bundle() ? selected_bundle()->localized_string(key, fallback, TABLE)
                            : std::string(fallback);
  }
  for (const auto& [placeholder, value] : replacements) {
    // An empty placeholder would be found at every position without `at` moving on, and the loop
    // below would not end.
    if (placeholder.empty()) continue;
    std::string replaced;
    std::size_t at = 0;
    // The search resumes behind the placeholder in the old text, so a value that contains its own
    // placeholder is not expanded again.
    for (std::size_t found; (found = out.find(placeholder, at)) != std::string::npos;
         at = found + placeholder.size()) {
      replaced.append(out, at, found - at).append(value);
    }
    replaced.append(out, at, std::string::npos);
    out = std::move(replaced);
  }
  return out;
}

namespace detail {
void clear_selection() {
  std::lock_guard lock(selection_mutex());
  selected_bundle().reset();
}
}  // namespace detail

}  // namespace vellox_desktop::VelloxLocalization
