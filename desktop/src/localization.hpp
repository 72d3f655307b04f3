// The desktop's texts: each looked up by a stable key in the string table of the application
// language, with its English text as the fallback and "{{placeholder}}"s filled in afterwards.
// The language is the person's saved choice in the state directory, else the first supported one
// among the preferred languages, else English. The updater carries the same lookup for its own
// texts; only the desktop saves a choice.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bundle.hpp"

namespace vellox_desktop::VelloxLocalization {

inline constexpr std::array<std::string_view, 18> allowed = {
    "en", "es", "de", "fr", "it", "pt", "nl", "nb",      "sv",
    "da", "fi", "cs", "tr", "ru", "ja", "ko", "zh-Hans", "zh-Hant"};

inline constexpr std::string_view SAVED_CHOICE_FILE = "app-locale.v1.json";
inline constexpr std::string_view TABLE = "Localizable";

// Key prefixes, one per family of texts; the 16 hexadecimal digits follow.
inline constexpr std::string_view APP = "desktop.app.";
inline constexpr std::string_view AGENT = "desktop.razod.";
inline constexpr std::string_view INSTANCE = "desktop.instance.";
inline constexpr std::string_view UPDATE = "desktop.update.";
inline constexpr std::string_view TELEMETRY = "desktop.telemetry.";

using Replacements = std::map<std::string, std::string>;

// `save` refuses a code that is not exactly one of `allowed`.
class SaveError : public std::invalid_argument {
 public:
  SaveError() : std::invalid_argument("invalidLocale") {}
};

std::optional<std::string> normalize(std::optional<std::string_view> tag);
std::optional<std::string> saved(const std::filesystem::path& state_directory);
std::string current(const std::filesystem::path& state_directory,
                    std::optional<std::vector<std::string>> preferred = std::nullopt);
// Selects the table of the current language from `bundle`'s "<code>.lproj", else the English
// one, else `bundle` itself. Runs once, before the children start.
void configure(const std::filesystem::path& state_directory,
               const platform::bundle::Bundle& bundle);
// Stores `code` (mode 0600, written whole) and returns it. Throws SaveError or std::system_error.
std::string save(std::string_view code, const std::filesystem::path& state_directory);

// The text of `prefix` + `digits` in the selected table (none selected: English), `fallback`
// when it has none, with the replacements applied.
std::string text(std::string_view prefix, std::string_view digits, std::string_view fallback,
                 const Replacements& replacements = {});

namespace detail {
void clear_selection();
}

}  // namespace vellox_desktop::VelloxLocalization
