/*
 * Brings the desktop program up and takes it down again. Start-up is a chain on the serial main
 * queue: wait for a predecessor, take the lease on the state directory, start the agent, let the
 * agent's outcome start the service, and let the service's base URL start telemetry and the window
 * controller. Links, bridge messages and activation changes are posted to the same queue, which
 * puts them in order with that chain. The termination flags have a mutex of their own, because the
 * quit sequence runs on its caller's thread.
 */
#include "desktop/src/application.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <thread>

#include "base/fs.hpp"
#include "desktop/src/localization.hpp"
#include "platform/bundle.hpp"
#include "platform/launch.hpp"

namespace vellox_desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace L = VelloxLocalization;

void wait_for_parent(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
  const auto option = std::find(arguments.begin(), arguments.end(), "--restart-parent-pid");
  if (option == arguments.end()) return;
  const HostError refused(HostError::Kind::alreadyRunning);
  // The option takes one value, which must be the last argument: {"--restart-parent-pid", "4321"}
  // passes, while a further argument behind the value is refused.
  if (option + 2 != arguments.end()) throw refused;
  std::string_view text = *(option + 1);
  // std::from_chars does not accept a plus sign, so a single leading one is dropped and "+4321"
  // reads as 4321.
  if (!text.empty() && (text.front() == '+')) text.remove_prefix(1);
  std::int32_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The end pointer must reach the end of the text: "12x" parses as 12 but stops before the x and
  // is refused. A number too large for 32 bits is reported through the error code.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) throw refused;
  // To kill, zero and negative ids mean process groups, process 1 does not end while the system
  // runs, and waiting for this process itself could only run into the limit.
  if (pid <= 1 || pid == ::getpid()) throw refused;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Signal 0 delivers nothing; kill only reports whether the process exists and may be signalled.
  while (::kill(pid, 0) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) throw refused;
    std::this_thread::sleep_for(50ms);
  }
  // The loop also ends when kill fails for another reason, such as EPERM for a process of another
  // user that is still alive. Only ESRCH shows that the predecessor is gone.
  if (errno != ESRCH) throw refused;
}

int acquire_state_lease(const fs::path& state) {
  const fs::path lock = state / "desktop-instance.lock";
  // O_NOFOLLOW makes the open fail on a symbolic link. O_CLOEXEC keeps the descriptor out of
  // programs started later, which would otherwise hold the lease beyond this process's life.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw HostError(HostError::Kind::serviceLaunch);
  struct stat status {};
  // The checks use the open descriptor and not the path, so the file examined is the very file
  // that gets locked. LOCK_NB makes a lease held elsewhere fail at once instead of blocking
  // start-up.
  if (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid() || status.st_nlink != 1 ||
      !S_ISREG(status.st_mode) || ::fchmod(fd, 0600) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    throw HostError(HostError::Kind::alreadyRunning);
  }
  return fd;
}

Application::Application(DesktopSettings settings, std::vector<std::string> arguments,
                         Platform platform, AgentTimings agent_timings,
                         ServiceTimings service_timings)
    : settings_(std::move(settings)),
      arguments_(std::move(arguments)),
      platform_(std::move(platform)) {
  razod_ = RazodAgentController::create({.bundle = settings_.bundle,
                                         .product = settings_.agent_product,
                                         .timings = agent_timings,
                                         .main = main_});
  service_ = ServiceController::create({.bundle = settings_.bundle,
                                        .agent_product = settings_.agent_product,
                                        .timings = service_timings,
                                        .main = main_});
}

Application::~Application() {
  terminate();
  // Comes after the quit sequence, which needs the queue to keep delivering answers while the
  // controllers stop.
  main_->shut_down();
}

void Application::launch() {
  main_->post([this] { start_up(); });
}

void Application::start_up() {
  try {
    wait_for_parent(arguments_);
    const fs::path state = ServiceController::state_directory();
    if (const std::optional<platform::bundle::Bundle> bundle =
            platform::bundle::Bundle::open(settings_.bundle.resources())) {
      // Done before the lease is taken, so that an alert about a copy already running is looked up
      // after the language is set.
      L::configure(state, *bundle);
    }
    // The running-copy check by bundle identifier is the macOS shell's; the lease is portable.
    state_lease_ = acquire_state_lease(state);
    razod_->start(
        state, [this] { restart_after_razod_recovery(); },
        [this](AgentOutcome outcome) {
          // A failed agent does not end the start-up: the service is then started without a
          // connection.
          std::optional<RazodAgentConnection> connection;
          if (auto* ready = std::get_if<RazodAgentConnection>(&outcome)) connection = *ready;
          start_service(connection);
        });
  } catch (const HostError& error) {
    show_fatal(error.description());
  } catch (const std::exception& error) {
    show_fatal(error.what());
  }
}

void Application::start_service(std::optional<RazodAgentConnection> razod) {
  std::unique_lock lock(terminated_mutex_);
  // The agent's outcome can arrive after the quit sequence has begun; the service is then not
  // started.
  if (terminating_) return;
  lock.unlock();
  service_->start(
      std::move(razod),
      [this](ServiceOutcome outcome) {
        if (auto* error = std::get_if<HostError>(&outcome)) return show_fatal(error->description());
        if (auto* failure = std::get_if<StartFailure>(&outcome)) {
          return show_fatal(failure->description);
        }
        const std::string base_url = std::get<std::string>(outcome);
        try {
          // Telemetry has to exist before the window controller, whose constructor asks it whether
          // it is enabled.
          telemetry_ =
              VelloxTelemetry::create(ServiceController::state_directory(), settings_, main_);
          desktop_ = DesktopController::create({.service = service_,
                                                .telemetry = telemetry_,
                                                .settings = settings_,
                                                .base_url = base_url,
                                                .web_view = platform_.web_view,
                                                .shell = platform_.shell,
                                                .main = main_,
                                                .league_join = pending_league_join_});
        } catch (const HostError& error) {
          return show_fatal(error.description());
        } catch (const std::exception& error) {
          return show_fatal(error.what());
        }
        telemetry_->start();
        // An activation change that came before telemetry existed was only noted in active_, so it
        // is passed on here.
        if (active_) telemetry_->became_active();
        platform_.shell->show_window();
        if (platform_.window_ready) platform_.window_ready(base_url);
      },
      [this](std::string base_url) {
        if (desktop_) desktop_->service_moved(base_url);
      });
}

void Application::restart_after_razod_recovery() {
  // A second recovery is ignored while a relaunch is under way; a failed relaunch clears the flag
  // so that a later recovery can try again.
  if (recovery_restart_scheduled_) return;
  recovery_restart_scheduled_ = true;
  if (!relaunch_self()) {
    recovery_restart_scheduled_ = false;
    return;
  }
  main_->post_after(250ms, [this] { platform_.shell->terminate(); });
}

bool Application::relaunch_self() {
  // The new copy hands this process id to wait_for_parent and so does not reach for the lease
  // until this process has ended.
  return platform::launch::open_application(settings_.bundle.path,
                                            {"--restart-parent-pid", std::to_string(::getpid())});
}

void Application::open_urls(const std::vector<std::string>& urls) {
  main_->post([this, urls] {
    std::optional<LeagueJoin> last;
    for (const std::string& url : urls) {
      // Links that do not parse are skipped, and of several valid ones the last wins.
      if (std::optional<LeagueJoin> join = parse_league_url(url)) last = std::move(join);
    }
    if (!last) return;
    // Kept for a window controller that does not exist yet: start_service passes it in when it
    // builds one.
    pending_league_join_ = last;
    if (desktop_) desktop_->receive_league_join(*last);
  });
}

void Application::post_bridge_message(base::Json message) {
  main_->post([this, message = std::move(message)] {
    if (desktop_) desktop_->receive(message);
  });
}

void Application::became_active() {
  main_->post([this] {
    active_ = true;
    if (telemetry_) telemetry_->became_active();
  });
}

void Application::resigned_active() {
  main_->post([this] {
    active_ = false;
    if (telemetry_) {
      telemetry_->flush_active_time();
      telemetry_->clear_active_since();
    }
  });
}

void Application::show_fatal(const std::string& description) {
  platform_.fatal(L::text(L::APP, "fb65fa80659cc902", "Vellox AI could not start"), description);
  platform_.shell->terminate();
}

void Application::terminate() {
  {
    // The first caller does the work. A second one returns at once, perhaps before the first has
    // finished; wait_until_terminated is the call that waits for the end.
    std::lock_guard lock(terminated_mutex_);
    if (terminating_) return;
    terminating_ = true;
  }
  // The quit sequence runs on the caller's thread: the main queue keeps serving the answers
  // that arrive meanwhile.
  if (telemetry_) telemetry_->stop();
  // The service stops before the agent whose connection it was given.
  service_->stop();
  razod_->stop();
  // Released after both controllers have stopped, so that a successor cannot take over the state
  // directory while they are still shutting down.
  if (state_lease_ >= 0) {
    ::flock(state_lease_, LOCK_UN);
    ::close(state_lease_);
    state_lease_ = -1;
  }
  {
    std::lock_guard lock(terminated_mutex_);
    terminated_ = true;
  }
  terminated_changed_.notify_all();
}

void Application::wait_until_terminated() {
  std::unique_lock lock(terminated_mutex_);
  // The predicate covers a quit that finished before this call, whose notification would otherwise
  // be missed.
  terminated_changed_.wait(lock, [&] { return terminated_; });
}

}  // namespace vellox_desktop
