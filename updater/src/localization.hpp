// The updater's texts: each looked up by its stable key in the string table of the person's
// language, with the English text built in as the fallback and named "{{placeholder}}"s filled in
// afterwards. The language is the one saved by the desktop application in its state directory,
// else the first supported one among the person's preferred languages, else English; the tables
// are in the text bundle that the desktop application stages beside the updater.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bundle.hpp"

namespace vellox_updater::VelloxLocalization {

// The supported languages, compared exactly.
inline constexpr std::array<std::string_view, 18> allowed = {
    "en", "es", "de", "fr", "it", "pt", "nl", "nb",      "sv",
    "da", "fi", "cs", "tr", "ru", "ja", "ko", "zh-Hans", "zh-Hant"};

inline constexpr std::string_view SAVED_CHOICE_FILE = "app-locale.v1.json";
inline constexpr std::string_view UPDATER_BUNDLE_NAME = "VelloxUpdaterLocalization.bundle";
inline constexpr std::string_view TABLE = "Localizable";

// Placeholder, braces included, to its value.
using Replacements = std::map<std::string, std::string>;

// The supported code that a language tag stands for, or none.
std::optional<std::string> normalize(std::optional<std::string_view> tag);

// The saved choice in `state_directory`, normalised; none when the file is missing, unreadable,
// not an object with a text "locale", or names no supported language. Never throws.
std::optional<std::string> saved(const std::filesystem::path& state_directory);

// The saved choice, else the first of `preferred` (the person's preferred languages when not
// given) that normalises, else "en".
std::string current(const std::filesystem::path& state_directory,
                    std::optional<std::vector<std::string>> preferred = std::nullopt);

// Selects the table of the current language from `bundle` ("<code>.lproj"), else the English
// one, else `bundle` itself. Meant to run once, before any lookup.
void configure(const std::filesystem::path& state_directory,
               const platform::bundle::Bundle& bundle);

// The text of `key` in the selected table (or in `bundle`'s, the updater's own by default, while
// none is selected), `fallback` when it has none, with every placeholder of `replacements`
// replaced wherever it occurs.
std::string text(std::string_view key, std::string_view fallback,
                 const Replacements& replacements = {},
                 const platform::bundle::Bundle& bundle = platform::bundle::Bundle::main());

// Configures from the updater's raw command line (`arguments` without the program's name): the
// value after the first "--state-directory" and after the first "--localization-bundle"; nothing
// is configured when either is missing or the bundle is not a folder named
// UPDATER_BUNDLE_NAME.
void configure_localization_from_arguments(const std::vector<std::string>& arguments);

namespace detail {
// Forgets the selected table, for tests that configure more than once.
void clear_selection();
}  // namespace detail

}  // namespace vellox_updater::VelloxLocalization
