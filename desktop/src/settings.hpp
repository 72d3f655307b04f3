// Where the desktop finds its bundle and its state, and the settings it is built with: the hosts
// of the maker's services, the update key, the build's publication instant.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/http_client.hpp"

namespace vellox_desktop {

inline constexpr std::string_view BUNDLE_IDENTIFIER = "ai.vellox.local";
inline constexpr std::string_view BUILD_PUBLISHED_AT = "2026-11-11T18:34:05Z";
inline constexpr std::string_view CHILD_PATH = "/usr/bin:/bin:/usr/sbin:/sbin";
inline constexpr std::string_view NATIVE_BRIDGE_VALUE = "brqfki-kjngcw-p5";

// The application bundle: "Contents/Info.plist", "Contents/Resources" with `runtime/`, `ui/`,
// the updater and its text bundle, and "Contents/Helpers" with the device signer.
struct AppBundle {
  std::filesystem::path path;

  std::filesystem::path contents() const { return path / "Contents"; }
  std::filesystem::path resources() const { return contents() / "Resources"; }
  // "CFBundleShortVersionString" and "CFBundleVersion" as the information dictionary holds
  // them; none when missing, not text or unreadable.
  std::optional<std::string> short_version() const;
  std::optional<std::string> build_text() const;
  // The bundle around the running program (".../Contents/MacOS/<program>").
  static AppBundle of_running_program();
};

// The user's Application Support folder: here ${XDG_DATA_HOME:-$HOME/.local/share}, created when
// missing. Throws std::system_error.
std::filesystem::path application_support();

// One of the maker's HTTPS hosts, with the reach a development build may give a test: more
// trusted authorities and the address where the host's port 443 is really reached.
struct RemoteHost {
  std::string host;
  std::optional<std::filesystem::path> ca_file = std::nullopt;
  std::vector<base::http_client::ConnectTo> connect_to = {};

  std::string url(std::string_view path) const { return "https://" + host + std::string(path); }
  // Fills the request's trust and address settings; `tls` must outlive the request.
  void prepare(base::http_client::Request& request, base::TlsClientContext& tls) const;
};

struct DesktopSettings {
  AppBundle bundle;
  RemoteHost update_host{.host = "updates.vellox.ai"};
  RemoteHost product_service{.host = "services.vellox.ai"};
  RemoteHost telemetry{.host = "www.vellox.ai"};
  std::string telemetry_origin = "https://www.vellox.ai";
  std::string update_public_key;  // standard base64 of 32 bytes; empty: no update verifies
  std::string update_key_id;
  // The network agent's product. The agent of this build cannot start the AI product yet; a
  // development build may run it as "quarn" (observability off), as scripts/run does.
  std::string agent_product = "ai";
  // The folder the headless open panel chooses; none: the panel is cancelled.
  std::optional<std::filesystem::path> panel_folder = std::nullopt;
};

// The settings of this build, with the environment's development overrides where the build has
// no built-in update key (a development build):
//   VELLOX_DESKTOP_BUNDLE, VELLOX_DESKTOP_AGENT_PRODUCT ("quarn"), VELLOX_DESKTOP_PANEL_FOLDER,
//   VELLOX_DESKTOP_UPDATE_HOST, VELLOX_DESKTOP_PRODUCT_SERVICE_HOST, VELLOX_DESKTOP_TELEMETRY_HOST,
//   VELLOX_DESKTOP_CA_FILE, VELLOX_DESKTOP_ADDRESS ("IPV4:PORT" for every host's port 443),
//   VELLOX_DESKTOP_UPDATE_PUBLIC_KEY, VELLOX_DESKTOP_UPDATE_KEY_ID.
DesktopSettings settings_from_environment();

}  // namespace vellox_desktop
