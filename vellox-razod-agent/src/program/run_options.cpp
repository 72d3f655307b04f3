// The normal mode's command line and the session-token line.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "vellox-razod-agent/src/program/run.hpp"

namespace vellox_razod_agent {
namespace {

// Turns the command line into Options and reads the session token from a descriptor. Each refusal
// goes through one helper that throws StartupError with a short fixed message, so callers get a
// complete result or an exception. Options are checked one by one as they are read; rules that
// involve several options, and the test for missing ones, wait until the whole line has been read.
[[noreturn]] void refuse(std::string_view message) { throw StartupError(std::string(message)); }

// Decimal digits after at most one plus sign, within [low, high]; nothing for anything else.
std::optional<std::uint64_t> bounded_decimal(std::string_view text, std::uint64_t low,
                                             std::uint64_t high) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot pass the limit or wrap. With high 65535,
    // "65536" reaches value 6553 and digit 6; (65535 - 6) / 10 is 6552, so it is refused, while a
    // last digit of 5 gives 6553 and passes. This needs high to be at least 9, or the subtraction
    // would wrap.
    if (value > (high - digit) / 10) return std::nullopt;  // beyond `high`, whatever follows
    value = value * 10 + digit;
  }
  // The lower bound can only be judged once all digits are in, since leading zeros are allowed:
  // "007" gives 7.
  if (value < low) return std::nullopt;
  return value;
}

// Exactly three full-stop separated parts of 1 to 9 ASCII digits each.
bool valid_app_version(std::string_view text) {
  if (!base::is_valid_utf8(text)) return false;
  std::size_t parts = 0;
  std::size_t digits = 0;
  for (const char c : text) {
    if (c == '.') {
      // An empty part, as in ".1.2" or "1..2", is refused here; an empty last part is caught by
      // the final test.
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 9) return false;
    } else {
      return false;
    }
  }
  // Two full stops were counted and the third part has digits: "1.20.3" passes, "1.20" and "1.20."
  // do not.
  return digits > 0 && parts == 2;
}

// The path's components, with repeated and trailing separators dropped.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.emplace_back("/");
  std::size_t at = 0;
  while (at < path.size()) {
    // With no further separator, find gives npos and the minimum makes the rest of the text the
    // last part.
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// Compares text only and never looks at the disk: "/a//b/" equals "/a/b", but "." and ".." count
// as ordinary parts and links are not resolved.
bool same_components(std::string_view a, std::string_view b) {
  return components(a) == components(b);
}

}  // namespace

// Required options have their own flags, so an empty value still counts as given and a second use
// is still noticed. Options without a required flag keep the default from Options when absent.
Options parse_options(const std::vector<std::string>& arguments) {
  Options options;
  bool have_state_database = false;
  bool have_catalog = false;
  bool have_catalog_publisher = false;
  bool have_app_version = false;
  bool have_app_build = false;
  bool have_product = false;
  std::size_t at = 0;
  // The next argument as the value of the option just read, whatever it looks like.
  const auto value = [&](std::string_view missing) -> const std::string& {
    if (at + 1 >= arguments.size()) refuse(missing);
    // Moves the loop's own index forward, so the value is not read again as an option name. In
    // "--catalog --port" the text "--port" becomes the catalog.
    return arguments[++at];
  };
  for (; at < arguments.size(); ++at) {
    const std::string& name = arguments[at];
    if (name == "--port") {
      // A repeated port is accepted and the last one wins, unlike the other options, which refuse
      // a second use.
      const auto port = bounded_decimal(value("missing port"), 1, 65535);
      if (!port) refuse("invalid port");
      options.port = static_cast<std::uint16_t>(*port);
    } else if (name == "--catalog") {
      if (have_catalog) refuse("duplicate catalog");
      options.catalog = value("missing catalog");
      have_catalog = true;
    } else if (name == "--app-build") {
      if (have_app_build) refuse("duplicate app build");
      const auto build = bounded_decimal(value("missing app build"), 1, 1000000000);
      if (!build) refuse("invalid app build");
      options.app_build = *build;
      have_app_build = true;
    } else if (name == "--shared-root") {
      if (options.shared_root) refuse("duplicate shared root");
      options.shared_root = value("missing shared root");
    } else if (name == "--app-version") {
      if (have_app_version) refuse("duplicate app version");
      const std::string& version = value("missing app version");
      if (!valid_app_version(version)) refuse("invalid app version");
      options.app_version = version;
      have_app_version = true;
    } else if (name == "--state-database") {
      if (have_state_database) refuse("duplicate state database");
      options.state_database = value("missing state database");
      have_state_database = true;
    } else if (name == "--catalog-publisher") {
      if (have_catalog_publisher) refuse("duplicate catalog publisher");
      options.catalog_publisher = value("missing catalog publisher");
      have_catalog_publisher = true;
    } else if (name == "--product-namespace") {
      if (have_product) refuse("duplicate product namespace");
      const std::string& product = value("missing product namespace");
      if (product == "ai") {
        options.product = network_runtime::NetworkProductNamespace::Ai;
      } else if (product == "quarn") {
        options.product = network_runtime::NetworkProductNamespace::Quarn;
      } else if (product == "fennet") {
        // A known name that cannot be selected gets its own message, apart from a name that is not
        // known at all.
        refuse("inactive product namespace");
      } else {
        refuse("invalid product namespace");
      }
      have_product = true;
    } else if (name == "--disable-observability") {
      if (options.disable_observability) refuse("duplicate observability override");
      options.disable_observability = true;
    } else if (name == "--content-binding-manifest") {
      if (options.content_binding_manifest) refuse("duplicate content binding manifest");
      options.content_binding_manifest = value("missing content binding manifest");
    } else {
      refuse("unknown argument");
    }
  }
  if (!have_state_database) refuse("missing state database");
  // With a shared root, the database has one permitted place below it. A root of "/srv/x/" gives
  // "/srv/x//state-v1/agent-state.db", which still matches "/srv/x/state-v1/agent-state.db"
  // because components are compared.
  if (options.shared_root &&
      !same_components(options.state_database.native(),
                       options.shared_root->native() + "/state-v1/agent-state.db")) {
    refuse("state database is outside the shared root");
  }
  if (options.product == network_runtime::NetworkProductNamespace::Quarn &&
      options.content_binding_manifest) {
    refuse("content binding is restricted to AI");
  }
  if (!have_catalog) refuse("missing catalog");
  if (!have_catalog_publisher) refuse("missing catalog publisher");
  if (!have_app_version) refuse("missing app version");
  if (!have_app_build) refuse("missing app build");
  return options;
}

// Expects 64 lowercase hex digits and a newline, and returns the digits without it. The descriptor
// stays open and is left just past the newline.
std::string read_session_token(int fd) {
  // One byte at a time, so nothing after the line's newline is taken from the stream.
  std::string line;
  // A good line is 65 bytes with its newline. Allowing one more byte lets an overlong line show
  // itself without reading on without end.
  while (line.size() < 66) {
    char byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got < 0) {
      // A signal interrupted the read before any byte arrived, so it is tried again.
      if (errno == EINTR) continue;
      refuse("session token unavailable");
    }
    if (got == 0) break;
    line.push_back(byte);
    if (byte == '\n') break;
  }
  // Also catches input that ended early, since the loop leaves on end of input with whatever it
  // has.
  if (line.size() != 65 || line.back() != '\n') refuse("invalid session token");
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = line[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) refuse("invalid session token");
  }
  line.pop_back();
  return line;
}

}  // namespace vellox_razod_agent
