#include "updater/src/localization.hpp"

#include <algorithm>
#include <cctype>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "platform/languages.hpp"
#include "updater/src/paths.hpp"

namespace vellox_updater::VelloxLocalization {
namespace {

namespace fs = std::filesystem;
using platform::bundle::Bundle;

inline constexpr std::uint64_t MAX_SAVED_CHOICE_BYTES = 64 << 10;

// Written once, before any lookup; only read afterwards.
std::optional<Bundle>& selected_bundle() {
  static std::optional<Bundle> bundle;
  return bundle;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// t matches ^zh-(a|b|c)(-|$) for the given two-letter regions.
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

}  // namespace

std::optional<std::string> normalize(std::optional<std::string_view> tag) {
  if (!tag) return std::nullopt;
  std::string_view trimmed = *tag;
  while (!trimmed.empty() && is_space(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && is_space(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed.empty()) return std::nullopt;
  std::string t(trimmed);
  for (char& c : t) {
    if (c == '_') c = '-';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (t == "zh-hant" || chinese_region(t, {"tw", "hk", "mo"})) return "zh-Hant";
  if (t == "zh" || t == "zh-hans" || chinese_region(t, {"cn", "sg"})) return "zh-Hans";
  if (t == "no" || t == "nb" || t.rfind("no-", 0) == 0 || t.rfind("nb-", 0) == 0) return "nb";
  // The first non-empty part before a "-".
  std::string_view first(t);
  while (!first.empty() && first.front() == '-') first.remove_prefix(1);
  first = first.substr(0, first.find('-'));
  if (supported(first)) return std::string(first);
  return std::nullopt;
}

std::optional<std::string> saved(const fs::path& state_directory) {
  try {
    const std::optional<base::Bytes> bytes =
        base::read_file_bounded(state_directory / SAVED_CHOICE_FILE, MAX_SAVED_CHOICE_BYTES);
    if (!bytes) return std::nullopt;
    const base::Json document = base::parse_json(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    const base::Json* locale = document.is_object() ? document.find("locale") : nullptr;
    if (locale == nullptr || !locale->is_string()) return std::nullopt;
    return normalize(locale->as_string_view());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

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
  for (const std::string& code : {current(state_directory), std::string("en")}) {
    if (const std::optional<fs::path> folder = bundle.path_for_resource(code, "lproj")) {
      if (std::optional<Bundle> language = Bundle::open(*folder)) {
        selected_bundle() = std::move(language);
        return;
      }
    }
  }
  selected_bundle() = bundle;
}

std::string text(std::string_view key, std::string_view fallback, const Replacements& replacements,
                 const Bundle& bundle) {
  const Bundle& source = selected_bundle() ? *selected_bundle() : bundle;
  std::string out = source.localized_string(key, fallback, TABLE);
  for (const auto& [placeholder, value] : replacements) {
    if (placeholder.empty()) continue;
    std::string replaced;
    std::size_t at = 0;
    for (std::size_t found; (found = out.find(placeholder, at)) != std::string::npos;
         at = found + placeholder.size()) {
      replaced.append(out, at, found - at).append(value);
    }
    replaced.append(out, at, std::string::npos);
    out = std::move(replaced);
  }
  return out;
}

void configure_localization_from_arguments(const std::vector<std::string>& arguments) {
  const auto value_after = [&](std::string_view option) -> std::optional<std::string> {
    const auto found = std::find(arguments.begin(), arguments.end(), option);
    if (found == arguments.end() || found + 1 == arguments.end()) return std::nullopt;
    return *(found + 1);
  };
  const std::optional<std::string> state = value_after("--state-directory");
  if (!state) return;
  const std::optional<std::string> bundle_path = value_after("--localization-bundle");
  if (!bundle_path) return;
  try {
    const fs::path bundle_folder = standardized(*bundle_path);
    if (bundle_folder.filename() != UPDATER_BUNDLE_NAME) return;
    const std::optional<Bundle> bundle = Bundle::open(bundle_folder);
    if (!bundle) return;
    configure(standardized(*state), *bundle);
  } catch (const std::filesystem::filesystem_error&) {
    // A relative path without a current folder to resolve it against: English it is.
  }
}

namespace detail {
void clear_selection() { selected_bundle().reset(); }
}  // namespace detail

}  // namespace vellox_updater::VelloxLocalization
