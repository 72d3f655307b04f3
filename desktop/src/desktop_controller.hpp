// The controller behind the application window: the web view on the local service, its
// navigation policy, the script bridge with its dispatch, folder selection, job downloads,
// relaunch, the update actions and the League. The window, the web view and the panels are the
// platform's: they sit behind WebView and Shell, which the macOS shell and the headless host
// implement.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "desktop/src/serial_queue.hpp"
#include "desktop/src/service.hpp"
#include "desktop/src/settings.hpp"
#include "desktop/src/telemetry.hpp"

namespace vellox_desktop {

// The window's web view: its injected user script, page loads and scripts evaluated in the page.
class WebView {
 public:
  virtual ~WebView() = default;
  virtual void set_user_script(const std::string& script) = 0;
  virtual void load(const std::string& url) = 0;
  virtual void evaluate(const std::string& script) = 0;
};

// What the application offers the controller of the platform's own.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual std::optional<std::filesystem::path> choose_folder() = 0;  // none: cancelled
  virtual void open_externally(const std::string& url) = 0;          // browser or mail program
  virtual void reveal(const std::filesystem::path& file) = 0;
  virtual void show_window() = 0;  // key and front, the application activated
  virtual bool relaunch() = 0;     // a new copy that waits for this one; false: not started
  virtual void terminate() = 0;    // the normal quit
  virtual std::filesystem::path downloads_folder() = 0;  // created when missing; throws
};

struct LeagueJoin {
  std::string challenge_id;
  std::string challenge;
  std::string period_id;
  friend bool operator==(const LeagueJoin&, const LeagueJoin&) = default;
};
// A "vellox://league/join?..." link; none for anything else.
std::optional<LeagueJoin> parse_league_url(std::string_view url);

struct NavigationDecision {
  bool allow = false;
  bool open_externally = false;
};
NavigationDecision navigation_decision(std::string_view url, std::string_view base_url,
                                       bool link_activated);
// "disk-image" for a bundle under "/Volumes/" or translocated, else "installed".
std::string installation_state(const std::filesystem::path& bundle);

// The update manifest, decoded with every key required.
struct UpdateManifest {
  std::string format, platform, version, minimum_macos, download_url, sha256, published_at,
      update_key_id, update_signature;
  std::int64_t schema = 0, build = 0, bytes = 0;
  bool unsigned_ = true;
  std::vector<std::string> release_notes;
};
std::optional<UpdateManifest> decode_update_manifest(std::string_view body);
namespace VelloxUpdateSecurity {
std::optional<std::string> canonical(const UpdateManifest& manifest);
bool valid(const UpdateManifest& manifest, const DesktopSettings& settings);
}  // namespace VelloxUpdateSecurity

// The product identification headers a request to `url` carries: all three only when `url` is
// the product service itself (scheme "https", host `host`, no port or port 443, no user part).
std::vector<std::pair<std::string, std::string>> product_service_headers(std::string_view url,
                                                                         std::string_view host);

// Job downloads' file names.
std::string safe_filename(const std::optional<std::string>& suggested, const std::string& fallback);
std::filesystem::path available_destination(const std::filesystem::path& folder,
                                            const std::string& filename);

class DesktopController : public std::enable_shared_from_this<DesktopController> {
 public:
  struct Parts {
    std::shared_ptr<ServiceController> service;
    std::shared_ptr<VelloxTelemetry> telemetry;
    DesktopSettings settings;
    std::string base_url;
    std::shared_ptr<WebView> web_view;
    std::shared_ptr<Shell> shell;
    std::shared_ptr<SerialQueue> main;
    std::optional<LeagueJoin> league_join;
    std::chrono::milliseconds league_first = std::chrono::seconds(15);
    std::chrono::milliseconds league_period = std::chrono::seconds(240);
  };
  // Builds the user script, loads the service's root page and starts the League timer. Throws
  // when the state directory or the script cannot be had.
  static std::shared_ptr<DesktopController> create(Parts parts);
  ~DesktopController();

  // The script message handler "vellox", on the main queue.
  void receive(const base::Json& message);
  // Settles a request from any thread.
  void resolve(const std::string& identifier, bool success, const base::Json& payload);
  void receive_league_join(const LeagueJoin& join);
  // The service came back on another address: new runtime facts, the page loaded again.
  void service_moved(const std::string& base_url);
  const base::JsonObject& runtime() const { return runtime_; }
  std::string user_script() const;

  // The operations the bridge dispatches to.
  void select_folder(const std::string& id);
  void register_folder(const std::filesystem::path& folder, const std::string& id);
  void download_job(const std::string& id, const std::string& job);
  void restart_application(const std::string& id);
  void check_for_updates(const std::string& id);
  void install_update(const std::string& id);
  void fetch_validated_update_manifest(std::function<void(std::optional<UpdateManifest>)> done);
  void stage_and_launch_update(const std::filesystem::path& image, const UpdateManifest& manifest,
                               const std::string& id);
  base::Json league_join_payload() const;
  void measure_league(const std::string& id, const LeagueJoin& join,
                      std::vector<std::string> tokens, int attempt);
  void league_heartbeat(const std::string& id);
  static std::optional<base::JsonObject> league_metrics(const base::JsonObject& summary,
                                                        const std::string& app_version);
  static std::optional<std::string> league_failure_code(const std::optional<std::string>& body);

 private:
  explicit DesktopController(Parts parts);
  base::http_client::Request native_request(std::string_view path, std::string method) const;
  void submit_league(const std::string& id, const LeagueJoin& join, base::JsonObject metrics);
  void mark_league_enrollment(const std::string& period, int attempt,
                              std::function<void(bool)> done);
  void sync_league_enrollment(const base::Json& answer);
  void start_automatic_league_entry(const base::Json& answer);
  void schedule_league_heartbeat(std::chrono::milliseconds delay);
  base::http_client::Response product_service(base::http_client::Request request) const;
  std::string localized_failure(const std::string& digits, const std::string& english) const;

  Parts parts_;
  base::JsonObject runtime_;
  mutable std::mutex league_;  // pending_league_join_ and automatic_league_period_
  std::optional<LeagueJoin> pending_league_join_;
  std::optional<std::string> automatic_league_period_;
  std::shared_ptr<SerialQueue> league_timer_ = std::make_shared<SerialQueue>("league");
  Background work_;  // last: its threads end before the fields they read
};

}  // namespace vellox_desktop
