// The person's preferred languages, in their order of preference: the system's preferred
// languages on macOS; here the colon-separated LANGUAGE list, then LC_ALL, LC_MESSAGES and LANG,
// each without its encoding and modifier ("de_AT.UTF-8@euro" is "de_AT"), with "C" and "POSIX"
// left out. The tags are returned as written; choosing among them is the caller's.
#pragma once

#include <string>
#include <vector>

namespace platform::languages {

std::vector<std::string> preferred_languages();

}  // namespace platform::languages
