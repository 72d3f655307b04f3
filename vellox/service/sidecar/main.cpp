// The service executable's entry: a child mode when the argument list selects one, otherwise the
// service life with its command line and standard-input handshake.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vellox/console/razod/client.hpp"
#include "vellox/service/sidecar/internal.hpp"
#include "vellox/service/sidecar/sidecar.hpp"

namespace sidecar {
namespace {

constexpr std::string_view USAGE =
    "usage: vellox-service [-h] --catalog CATALOG --database DATABASE --ui-root UI_ROOT\n"
    "                      [--installation-id INSTALLATION_ID]\n"
    "                      [--device-signer DEVICE_SIGNER]\n"
    "                      [--build-published-at BUILD_PUBLISHED_AT]\n";

// Starts with a newline because it is printed straight after USAGE, which leaves a blank line
// between the two.
constexpr std::string_view HELP =
    "\nRun the private Vellox desktop service\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --catalog CATALOG\n"
    "  --database DATABASE\n"
    "  --ui-root UI_ROOT\n"
    "  --installation-id INSTALLATION_ID\n"
    "  --device-signer DEVICE_SIGNER\n"
    "  --build-published-at BUILD_PUBLISHED_AT\n";

// Pairs a flag with the ServiceOptions member it fills, so one parsing loop can store any option
// through the member pointer.
struct OptionName {
  std::string_view flag;
  std::optional<std::string> ServiceOptions::*field;
};
// Order matters: parse_service_options takes the first three entries as the required options, by
// position.
constexpr OptionName OPTIONS[] = {
    {"--catalog", &ServiceOptions::catalog},
    {"--database", &ServiceOptions::database},
    {"--ui-root", &ServiceOptions::ui_root},
    {"--installation-id", &ServiceOptions::installation_id},
    {"--device-signer", &ServiceOptions::device_signer},
    {"--build-published-at", &ServiceOptions::build_published_at},
};

using detail::write_text;

// The option a command-line word names: the whole name, or a prefix of exactly one name.
const OptionName* option_named(std::string_view word) {
  const OptionName* prefix_match = nullptr;
  std::size_t prefix_count = 0;
  for (const OptionName& option : OPTIONS) {
    if (option.flag == word) return &option;
    // The size test keeps a bare "--" from counting as a prefix of every flag. "--da" matches only
    // --database and is accepted; "--d" also matches --device-signer, so the count is 2 and the
    // result is null.
    if (word.size() > 2 && option.flag.starts_with(word)) {
      prefix_match = &option;
      ++prefix_count;
    }
  }
  return prefix_count == 1 ? prefix_match : nullptr;
}

}  // namespace

// Reads words left to right; a repeated option keeps its last value. Throws UsageError at once for
// an option without a value, but holds back unrecognized words until the end, so missing required
// options are reported ahead of them.
ServiceOptions parse_service_options(const std::vector<std::string>& args) {
  ServiceOptions options;
  std::vector<std::string> unrecognized;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Abbreviations such as "--he" ask for help too, unless they name an option. Returning here
    // skips the required-option check, so help works alone, though an error in an earlier word is
    // still thrown first.
    if (word == "-h" || (word.size() > 2 && std::string_view("--help").starts_with(word) &&
                         option_named(word) == nullptr)) {
      options.help = true;
      return options;
    }
    // Splits at the first '=' only: "--ui-root=/a=b" gives the name "--ui-root" and the value
    // "/a=b".
    const std::size_t equals = word.find('=');
    const std::string_view name = word.starts_with("--") && equals != std::string::npos
                                      ? std::string_view(word).substr(0, equals)
                                      : std::string_view(word);
    const OptionName* option = word.starts_with("--") ? option_named(name) : nullptr;
    if (option == nullptr) {
      unrecognized.push_back(word);
      continue;
    }
    // An empty value, as in "--catalog=", is stored as an empty string and counts as given.
    if (equals != std::string::npos && name.size() == equals) {
      options.*(option->field) = word.substr(equals + 1);
    } else if (i + 1 < args.size() && !(args[i + 1].starts_with("-") && args[i + 1].size() > 1)) {
      // Consumes the next word as the value. A word starting with "-" is refused there, except a
      // lone "-", so "--catalog --database x" reports a missing argument instead of taking the
      // flag as a path. Such a value can still be passed with '='.
      options.*(option->field) = args[++i];
    } else {
      throw UsageError("argument " + std::string(option->flag) + ": expected one argument");
    }
  }
  std::string missing;
  for (const OptionName& option : {OPTIONS[0], OPTIONS[1], OPTIONS[2]}) {
    if (!(options.*(option.field)))
      missing += (missing.empty() ? "" : ", ") + std::string(option.flag);
  }
  if (!missing.empty()) throw UsageError("the following arguments are required: " + missing);
  if (!unrecognized.empty()) {
    std::string words;
    for (const std::string& word : unrecognized) words += (words.empty() ? "" : " ") + word;
    throw UsageError("unrecognized arguments: " + words);
  }
  return options;
}

// Accepts exactly the form 2024-05-01T12:30:00Z. The length is tested first, which keeps the fixed
// indexes below within the text.
bool valid_build_publication(std::string_view text) {
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return false;
  }
  // Takes decimal digits only, so signs and spaces fail. At most four digits are read, so the int
  // cannot overflow.
  const auto number = [&](std::size_t at, std::size_t width, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + width; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) || !number(11, 2, hour) ||
      !number(14, 2, minute) || !number(17, 2, second)) {
    return false;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() knows month lengths and leap years: 2023-02-29 is refused and 2024-02-29 accepted. A
  // seconds field of 60 is refused as well.
  return date.ok() && hour < 24 && minute < 60 && second < 60;
}

// Gives the process's exit status: 2 for a bad command line, 1 for a refused build time or
// handshake, 0 for help, otherwise what the child mode or the service life returns.
int main(const std::vector<std::string>& args) {
  // Must come before option parsing, which would reject a child mode's arguments for lacking the
  // required options.
  if (const std::optional<int> status = run_child_mode(args)) return *status;
  ServiceOptions options;
  try {
    options = parse_service_options(args);
  } catch (const UsageError& error) {
    write_text(STDERR_FILENO, USAGE);
    write_text(STDERR_FILENO, "vellox-service: error: " + std::string(error.what()) + "\n");
    return 2;
  }
  if (options.help) {
    write_text(STDOUT_FILENO, USAGE);
    write_text(STDOUT_FILENO, HELP);
    return 0;
  }
  // The option may be left out; only a value that was given is checked.
  if (options.build_published_at && !valid_build_publication(*options.build_published_at)) {
    write_text(STDERR_FILENO, "Vellox build identity is invalid\n");
    return 1;
  }
  // The handshake comes first: a refused one ends the process before any store is opened.
  std::string session_token;
  std::shared_ptr<vellox::console::razod::RazodAgentClient> agent;
  try {
    // Both reads take from the same stream, so their order is part of the protocol: the token line
    // comes first, then the agent connection line.
    session_token = read_desktop_session_token(STDIN_FILENO);
    agent = read_razod_connection(STDIN_FILENO);
  } catch (const StartupRefusal& refusal) {
    write_text(STDERR_FILENO, std::string(refusal.what()) + "\n");
    return 1;
  }
  return run_service_life(options, session_token, std::move(agent));
}

}  // namespace sidecar
