/*
 * Builds the language list from the environment, LANGUAGE's entries first, then the locale
 * variables, passing each value through one filter that drops the C and POSIX locales and repeats.
 */
#include "platform/languages.hpp"

#include <cstdlib>
#include <string_view>

namespace platform::languages {
namespace {

void add(std::vector<std::string>& out, std::string_view tag) {
  // "de_DE.UTF-8" becomes "de_DE"; without a suffix, npos keeps the whole text.
  tag = tag.substr(0, tag.find_first_of(".@"));
  if (tag.empty() || tag == "C" || tag == "POSIX") return;
  for (const std::string& known : out) {
    if (known == tag) return;
  }
  out.emplace_back(tag);
}

}  // namespace

std::vector<std::string> preferred_languages() {
  std::vector<std::string> out;
  if (const char* list = std::getenv("LANGUAGE"); list != nullptr) {
    std::string_view rest(list);
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      add(out, rest.substr(0, colon));
      // After the last entry npos + 1 would wrap to 0 and repeat it forever.
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(name); value != nullptr) add(out, value);
  }
  return out;
}

}  // namespace platform::languages
