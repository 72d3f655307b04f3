// What the desktop programs need of the platform's bundles: a folder of resources with
// per-language folders ("<code>.lproj") and string tables, and an application bundle's
// information dictionary. On macOS these are Foundation's bundles, ".strings" tables and property
// lists; here the same layouts are read from disk by this module: a bundle keeps its resources in
// "Contents/Resources" when it has that folder and at its top level otherwise, a string table is
// "<table>.strings" in the old text form ("key" = "value"; with comments, in UTF-8), and
// "Contents/Info.plist" is read in its XML form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::bundle {

// Tables and information dictionaries larger than this are not read.
inline constexpr std::uint64_t MAX_RESOURCE_BYTES = 1 << 20;

class Bundle {
 public:
  // The bundle at `path`, or none when no folder is there.
  static std::optional<Bundle> open(const std::filesystem::path& path);
  // The bundle of the running program: the folder that holds its executable.
  static const Bundle& main();

  const std::filesystem::path& path() const noexcept { return path_; }
  // The resource "<name>.<type>" among the bundle's resources when something is there.
  std::optional<std::filesystem::path> path_for_resource(std::string_view name,
                                                         std::string_view type) const;
  // The text of `key` in the string table `table`, or `fallback` when the table is missing,
  // unreadable or has no such key. Never throws for a damaged table.
  std::string localized_string(std::string_view key, std::string_view fallback,
                               std::string_view table) const;

 private:
  explicit Bundle(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path resources() const;
  std::filesystem::path path_;
};

// A string table in the old text form: `"key" = "value";` entries (a lone `"key";` maps the key
// to itself), words without quotes for keys and values made of letters, digits and `_$.:/-`,
// `/* */` and `//` comments, and the escapes \" \\ \n \t \r \0 and \U or \u with four hex digits.
// Throws std::invalid_argument for a text that is not such a table. The last of repeated keys
// wins.
std::map<std::string, std::string> parse_strings_table(std::string_view text);

// The top-level dictionary of a property list in XML form: every key with its text when its
// value is a <string>, and none for a value of any other type. Throws std::invalid_argument when
// the text is no such dictionary.
using InfoDictionary = std::map<std::string, std::optional<std::string>>;
InfoDictionary parse_info_plist(std::string_view text);

// The information dictionary of the application bundle at `bundle` ("Contents/Info.plist",
// a final link not followed). Throws std::system_error when the file cannot be read,
// std::invalid_argument when it is too large or no dictionary.
InfoDictionary read_info_dictionary(const std::filesystem::path& bundle);

}  // namespace platform::bundle
