/*
 * Runs the application core with standard input as its user and standard output as its window. The
 * main thread launches the core and then sleeps on a shared quit latch, while one thread waits for
 * signals and another turns input lines into calls on the application. The web view and shell
 * objects report what the core asks of them through one shared line writer. Signals must be
 * blocked before the threads start, and the threads must end before the objects they use.
 */
#include "desktop/src/headless_host.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "desktop/src/application.hpp"

namespace vellox_desktop {

namespace fs = std::filesystem;

namespace {

// Writers on several threads share this object, so the lock keeps a line and its newline together.
// The flush matters because stdout into a pipe is otherwise held back until a buffer fills.
class Lines {
 public:
  void write(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// A one-way latch: once requested, it stays so. The first status wins, so request(1) followed by
// request(0) makes wait() return 1.
class Quit {
 public:
  void request(int status = 0) {
    {
      std::lock_guard lock(mutex_);
      if (!requested_) status_ = status;
      requested_ = true;
    }
    changed_.notify_all();
  }
  int wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and a request made before the wait began, whose
    // notification nobody heard.
    changed_.wait(lock, [&] { return requested_; });
    return status_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
  int status_ = 0;
};

class HeadlessWebView : public WebView {
 public:
  explicit HeadlessWebView(Lines& lines) : lines_(lines) {}
  void set_user_script(const std::string&) override { lines_.write("user-script"); }
  void load(const std::string& url) override { lines_.write("load " + url); }
  void evaluate(const std::string& script) override { lines_.write("evaluate " + script); }

 private:
  Lines& lines_;
};

class HeadlessShell : public Shell {
 public:
  HeadlessShell(Lines& lines, Quit& quit, std::optional<fs::path> panel)
      : lines_(lines), quit_(quit), panel_(std::move(panel)) {}
  void attach(Application* application) { application_ = application; }
  std::optional<fs::path> choose_folder() override { return panel_; }
  void open_externally(const std::string& url) override { lines_.write("open-externally " + url); }
  void reveal(const fs::path& file) override { lines_.write("reveal " + file.string()); }
  void show_window() override { lines_.write("show-window"); }
  // The application is built with this shell already in hand, so the pointer stays null until
  // attach(); a relaunch before then answers false.
  bool relaunch() override { return application_ != nullptr && application_->relaunch_self(); }
  void terminate() override { quit_.request(failed_ ? 1 : 0); }
  fs::path downloads_folder() override {
    fs::path folder;
    // A variable that is set but empty counts as unset. Without the first one, HOME=/home/u gives
    // /home/u/Downloads.
    if (const char* named = std::getenv("XDG_DOWNLOAD_DIR"); named != nullptr && *named != '\0') {
      folder = named;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
      folder = fs::path(home) / "Downloads";
    } else {
      throw std::system_error(ENOENT, std::generic_category(), "no Downloads folder");
    }
    base::make_directories(folder, 0700);
    return folder;
  }
  // Only records the failure; the run ends when terminate() later turns the flag into status 1.
  void failed() { failed_ = true; }

 private:
  Lines& lines_;
  Quit& quit_;
  std::optional<fs::path> panel_;
  Application* application_ = nullptr;
  std::atomic<bool> failed_ = false;
};

}  // namespace

int headless_host_main(int argc, char** argv) {
  // SIGTERM and SIGINT are taken by a thread of their own, as the quit command.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // New threads inherit this mask, so blocking comes before any is started here. A thread that
  // left these signals open could take one with its default action, ending the process without the
  // orderly shutdown below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Locals are destroyed in reverse order, so these two outlive the shell, the application and
  // both threads, which hold references to them.
  Lines lines;
  Quit quit;
  const DesktopSettings settings = settings_from_environment();
  auto web_view = std::make_shared<HeadlessWebView>(lines);
  auto shell = std::make_shared<HeadlessShell>(lines, quit, settings.panel_folder);
  // The program name is skipped: argc 3 passes argv[1] and argv[2], and std::min keeps the range
  // valid and empty when argc is 0.
  Application application(
      settings, std::vector<std::string>(argv + std::min(argc, 1), argv + argc),
      {.web_view = web_view,
       .shell = shell,
       .fatal =
           [&](const std::string& title, const std::string& description) {
             shell->failed();
             lines.write("fatal " + title + "\t" + description);
           },
       .window_ready = [&](const std::string& url) { lines.write("window-ready " + url); }});
  shell->attach(&application);

  std::jthread signal_watch([&](std::stop_token stop) {
    const timespec tick{0, 100'000'000};
    while (!stop.stop_requested()) {
      // The 100 ms timeout returns -1, which lets the loop look at its stop token again.
      if (::sigtimedwait(&signals, nullptr, &tick) > 0) quit.request();
    }
  });
  std::jthread commands([&](std::stop_token stop) {
    std::string pending;
    char buffer[4096];
    while (!stop.stop_requested()) {
      pollfd watch{0, POLLIN, 0};
      // Polling first keeps read() from blocking forever, which would hang the join when the
      // thread is destroyed.
      if (::poll(&watch, 1, 100) <= 0) continue;
      const ssize_t got = ::read(0, buffer, sizeof buffer);
      // End of input and a read error both quit; an unfinished last line in pending is dropped.
      if (got <= 0) {
        quit.request();
        return;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
      // Reads need not end at a newline. After "activate\nqu" the first command runs and "qu"
      // waits, until "it\n" completes "quit".
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.starts_with("message ")) {
          try {
            application.post_bridge_message(base::parse_json(line.substr(8)));
          } catch (const std::exception&) {
            // Not an object the page could have posted: dropped, as the bridge drops it.
          }
        } else if (line.starts_with("open-url ")) {
          application.open_urls({line.substr(9)});
        } else if (line == "activate") {
          application.became_active();
        } else if (line == "resign") {
          application.resigned_active();
        } else if (line == "quit") {
          quit.request();
        }
      }
    }
  });

  application.launch();
  const int status = quit.wait();
  application.terminate();
  lines.write("terminated");
  // Asking both threads to stop before either is joined lets their waits of up to 100 ms run out
  // side by side.
  commands.request_stop();
  signal_watch.request_stop();
  return status;
}

}  // namespace vellox_desktop
