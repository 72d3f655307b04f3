// The application's entry: the start-up sequence (the wait for a predecessor named by
// `--restart-parent-pid`, the state directory and its language, the single-instance lease on
// `desktop-instance.lock`, the agent, the service, telemetry and the window controller), the
// opened League links, the relaunch after the agent's recovery and the quit sequence. Menus,
// the status item and the alerts are the macOS shell's; here a start failure reaches `fatal`.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/desktop_controller.hpp"
#include "desktop/src/razod_agent.hpp"
#include "desktop/src/service.hpp"
#include "desktop/src/settings.hpp"
#include "desktop/src/telemetry.hpp"

namespace vellox_desktop {

// Waits for the predecessor of `arguments` (the program's arguments without its name) when they
// name one. Throws HostError (alreadyRunning) for an option out of place, a bad process id, or a
// predecessor alive after `limit`.
void wait_for_parent(const std::vector<std::string>& arguments,
                     std::chrono::milliseconds limit = std::chrono::seconds(60));

// Takes the exclusive lease on STATE/desktop-instance.lock and returns its descriptor. Throws
// HostError: serviceLaunch when the file cannot be opened, alreadyRunning when it is held or not a
// private regular file of this user with one link.
int acquire_state_lease(const std::filesystem::path& state);

class Application {
 public:
  // What the platform gives the application: the window's web view and the shell's services.
  struct Platform {
    std::shared_ptr<WebView> web_view;
    std::shared_ptr<Shell> shell;
    // A start failure: the title and the description of the alert. The application then quits.
    std::function<void(const std::string& title, const std::string& description)> fatal;
    // The window controller exists and has asked for its first page.
    std::function<void(const std::string& base_url)> window_ready = {};
  };
  Application(DesktopSettings settings, std::vector<std::string> arguments, Platform platform,
              AgentTimings agent_timings = {}, ServiceTimings service_timings = {});
  ~Application();

  std::shared_ptr<SerialQueue> main() const { return main_; }
  // Runs the start-up sequence on the main queue.
  void launch();
  // The quit sequence; returns once it has run. Later calls do nothing.
  void terminate();
  // Blocks until terminate has run.
  void wait_until_terminated();

  void open_urls(const std::vector<std::string>& urls);
  void post_bridge_message(base::Json message);
  void became_active();
  void resigned_active();
  // Starts a new copy of the application that waits for this one; false when it cannot start.
  bool relaunch_self();

 private:
  void start_up();
  void start_service(std::optional<RazodAgentConnection> razod);
  void restart_after_razod_recovery();
  void show_fatal(const std::string& description);

  DesktopSettings settings_;
  std::vector<std::string> arguments_;
  Platform platform_;
  std::shared_ptr<SerialQueue> main_ = std::make_shared<SerialQueue>("main");
  std::shared_ptr<RazodAgentController> razod_;
  std::shared_ptr<ServiceController> service_;
  std::shared_ptr<VelloxTelemetry> telemetry_;
  std::shared_ptr<DesktopController> desktop_;
  std::optional<LeagueJoin> pending_league_join_;
  bool recovery_restart_scheduled_ = false;
  bool active_ = true;
  int state_lease_ = -1;

  std::mutex terminated_mutex_;
  std::condition_variable terminated_changed_;
  bool terminating_ = false, terminated_ = false;
};

}  // namespace vellox_desktop
