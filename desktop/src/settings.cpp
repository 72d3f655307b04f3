/*
 * Locates the application bundle and the user's data folder, and assembles the desktop's settings
 * from built-in values and environment variables. settings_from_environment applies two overrides
 * to every build, then returns early if an update key is built in; otherwise it goes on to hosts,
 * keys, trust and addresses. What it stores in each RemoteHost takes effect only when prepare
 * copies it into a request. An empty variable counts as unset throughout.
 */
#include "desktop/src/settings.hpp"

#include <charconv>
#include <cstdlib>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/tls.hpp"
#include "platform/bundle.hpp"

#ifndef VELLOX_DESKTOP_UPDATE_PUBLIC_KEY
#define VELLOX_DESKTOP_UPDATE_PUBLIC_KEY ""
#endif
#ifndef VELLOX_DESKTOP_UPDATE_KEY_ID
#define VELLOX_DESKTOP_UPDATE_KEY_ID ""
#endif

namespace vellox_desktop {

namespace fs = std::filesystem;

namespace {
// Reads the dictionary again on every call, so a changed bundle is noticed. A read error, a
// missing key and an entry without text all give none.
std::optional<std::string> info_text(const fs::path& bundle, const char* key) {
  try {
    const platform::bundle::InfoDictionary info = platform::bundle::read_info_dictionary(bundle);
    const auto found = info.find(key);
    if (found == info.end() || !found->second) return std::nullopt;
    return *found->second;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  // The text is copied out because a later change to the environment may invalidate the pointer
  // getenv returned.
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}
}  // namespace

std::optional<std::string> AppBundle::short_version() const {
  return info_text(path, "CFBundleShortVersionString");
}
std::optional<std::string> AppBundle::build_text() const {
  return info_text(path, "CFBundleVersion");
}

AppBundle AppBundle::of_running_program() {
  // Drops the program name, MacOS and Contents in turn: /A/V.app/Contents/MacOS/v gives /A/V.app.
  return {.path = base::process::current_executable().parent_path().parent_path().parent_path()};
}

// XDG_DATA_HOME wins and is used as it stands; otherwise HOME=/home/u gives /home/u/.local/share.
// With neither set it throws before creating anything.
fs::path application_support() {
  fs::path folder;
  if (const std::optional<std::string> data = variable("XDG_DATA_HOME")) {
    folder = *data;
  } else if (const std::optional<std::string> home = variable("HOME")) {
    folder = fs::path(*home) / ".local" / "share";
  } else {
    throw std::system_error(ENOENT, std::generic_category(), "no Application Support folder");
  }
  base::make_directories(folder, 0700);
  return folder;
}

void RemoteHost::prepare(base::http_client::Request& request, base::TlsClientContext& tls) const {
  // Without an extra authority file, request.tls keeps whatever the caller put there.
  if (ca_file) {
    tls.add_trust_anchors(*ca_file);
    request.tls = &tls;
  }
  request.connect_to = connect_to;
}

DesktopSettings settings_from_environment() {
  DesktopSettings settings;
  settings.bundle = AppBundle::of_running_program();
  settings.update_public_key = VELLOX_DESKTOP_UPDATE_PUBLIC_KEY;
  settings.update_key_id = VELLOX_DESKTOP_UPDATE_KEY_ID;
  if (const auto bundle = variable("VELLOX_DESKTOP_BUNDLE")) settings.bundle.path = *bundle;
  if (const auto folder = variable("VELLOX_DESKTOP_PANEL_FOLDER")) settings.panel_folder = *folder;
  // With a built-in key, only the bundle and panel folder overrides above have effect; the
  // environment cannot change hosts, trust or the key.
  if (!settings.update_public_key.empty()) return settings;
  // A development build: tests and developers stand their own hosts and key in.
  if (variable("VELLOX_DESKTOP_AGENT_PRODUCT") == std::optional<std::string>("quarn")) {
    settings.agent_product = "quarn";
  }
  if (const auto host = variable("VELLOX_DESKTOP_UPDATE_HOST")) settings.update_host.host = *host;
  if (const auto host = variable("VELLOX_DESKTOP_PRODUCT_SERVICE_HOST")) {
    settings.product_service.host = *host;
  }
  if (const auto host = variable("VELLOX_DESKTOP_TELEMETRY_HOST")) {
    settings.telemetry.host = *host;
    // The origin repeats the telemetry host, so both must change together.
    settings.telemetry_origin = "https://" + *host;
  }
  if (const auto key = variable("VELLOX_DESKTOP_UPDATE_PUBLIC_KEY"))
    settings.update_public_key = *key;
  if (const auto id = variable("VELLOX_DESKTOP_UPDATE_KEY_ID")) settings.update_key_id = *id;
  const std::optional<std::string> ca = variable("VELLOX_DESKTOP_CA_FILE");
  const std::optional<std::string> address = variable("VELLOX_DESKTOP_ADDRESS");
  // Runs after the host overrides, because each redirect entry copies the host name as it is now.
  for (RemoteHost* remote :
       {&settings.update_host, &settings.product_service, &settings.telemetry}) {
    if (ca) remote->ca_file = *ca;
    if (!address) continue;
    const std::size_t colon = address->rfind(':');
    std::uint16_t port = 0;
    if (colon == std::string::npos ||
        std::from_chars(address->data() + colon + 1, address->data() + address->size(), port).ec !=
            std::errc()) {
      continue;
    }
    remote->connect_to.push_back(
        {.host = remote->host, .port = 443, .to_host = address->substr(0, colon), .to_port = port});
  }
  return settings;
}

}  // namespace vellox_desktop
