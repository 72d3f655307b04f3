// Small JSON GET requests over keep-alive connections, measured with wrk against this server and,
// in the same run and under the same load, against nginx serving a static file of the same bytes.
// A third side is the console application's own health route behind its whole middleware chain
// (session check, no-caching rule, CORS), on a fresh catalog and database.
//
//   http_bench [--connections=N] [--threads=4] [--seconds=10] [--nginx-workers=auto] [--loops=N]
//              [--repeat=N] [--sides=bench,console,nginx]
//
// Without --connections it measures at 16 and at 64 connections; --repeat measures each count
// N times over, to show whether the figures hold; --sides picks which servers are measured (one
// alone, for a profile). The ratios are to nginx in the same round. The route is marked as not
// blocking, so it is answered on the event loops; --loops sets their number (0: the server's
// default, one per two cores).
//
// Needs `wrk` and `nginx` on PATH (Debian packages wrk and nginx-light).
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http_server.hpp"
#include "bench/machine_figures.hpp"
#include "bench/smoke.hpp"
#include "vellox/catalog/lifecycle/lifecycle.hpp"
#include "vellox/console/app/app.hpp"

namespace {

struct Options {
  std::vector<int> connections = {16, 64};
  int threads = 4;
  int seconds = 10;
  std::string nginx_workers = "auto";
  std::size_t loops = 0;
  int repeat = 1;
  std::string sides = "bench,console,nginx";
};

struct Result {
  double requests_per_second = 0;
  double p99_ms = 0;
  std::string raw;
};

// CPU time, time spent runnable but waiting for a CPU, and sleeps, summed over a set of threads:
// on a shared machine the wait, not the work, makes the tail. Per thread too, so that a side can
// say how many of its threads carried the load.
struct Sched {
  double cpu_s = 0;
  double wait_s = 0;
  double sleeps = 0;                  // voluntary context switches
  std::map<std::string, double> cpu;  // per thread ("pid/tid")
};

void add_threads(const std::filesystem::path& proc, Sched& s) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec)) {
    std::ifstream stat(task.path() / "schedstat");
    double run_ns = 0;
    double wait_ns = 0;
    if (stat >> run_ns >> wait_ns) {
      s.cpu_s += run_ns / 1e9;
      s.wait_s += wait_ns / 1e9;
      s.cpu[proc.filename().string() + "/" + task.path().filename().string()] = run_ns / 1e9;
    }
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) s.sleeps += std::stod(line.substr(24));
    }
  }
}

// The whole machine's idle and stolen time (the host ran something else on our virtual CPUs), in
// CPU-seconds: a side whose threads did not wait for a CPU can still lose one to the host.
struct Machine {
  double idle_s = 0;
  double steal_s = 0;
};

Machine machine_now() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {.idle_s = idle / tick, .steal_s = steal / tick};
}

// This process, or the worker processes of `parent` (nginx's master only waits).
Sched sched_now(pid_t parent = 0) {
  Sched s;
  if (parent == 0) {
    add_threads("/proc/self", s);
    return s;
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) add_threads(entry.path(), s);
  }
  return s;
}

const char* BODY = R"({"status":"ok","version":"0.1.0","jobs":{"queued":0,"running":1}})";

double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

// The console's session token: any 64 lower-case hex characters.
const std::string SESSION(64, 'a');

Result run_wrk(int threads, int connections, int seconds, std::uint16_t port,
               const std::string& path, const std::string& header = "") {
  const std::string command = "wrk --latency -t" + std::to_string(threads) + " -c" +
                              std::to_string(connections) + " -d" + std::to_string(seconds) + "s" +
                              (header.empty() ? "" : " -H '" + header + "'") +
                              " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  Result r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run wrk");
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) r.raw += buffer;
  if (::pclose(pipe) != 0) throw std::runtime_error("wrk failed:\n" + r.raw);
  // "Requests/sec:   123.45" and the latency line "99%   1.23ms".
  if (const std::size_t at = r.raw.find("Requests/sec:"); at != std::string::npos) {
    r.requests_per_second = std::strtod(r.raw.c_str() + at + 13, nullptr);
  }
  if (const std::size_t at = r.raw.find("99%"); at != std::string::npos) {
    char* unit = nullptr;
    const double value = std::strtod(r.raw.c_str() + at + 3, &unit);
    std::size_t length = 0;
    while (std::isalpha(static_cast<unsigned char>(unit[length]))) ++length;
    r.p99_ms = to_ms(value, std::string(unit, length));
  }
  if (r.raw.find("Non-2xx") != std::string::npos ||
      r.raw.find("Socket errors") != std::string::npos) {
    std::cerr << "warning: wrk reported errors:\n" << r.raw;
  }
  return r;
}

std::uint16_t free_port() {
  base::UniqueFd fd = base::http::listen_loopback();
  return base::http::local_port(fd.get());
}

// nginx in the foreground with its own prefix, logs and pid file in `dir`.
pid_t start_nginx(const std::filesystem::path& dir, std::uint16_t port, const Options& o) {
  std::filesystem::create_directories(dir / "www");
  std::filesystem::create_directories(dir / "logs");
  std::ofstream(dir / "www" / "health.json") << BODY;
  std::ofstream(dir / "nginx.conf")
      << "worker_processes " << o.nginx_workers << ";\n"
      << "daemon off;\nerror_log " << (dir / "logs" / "error.log").string() << " error;\n"
      << "pid " << (dir / "nginx.pid").string() << ";\n"
      << "events { worker_connections 4096; }\n"
      << "http {\n  access_log off;\n  default_type application/json;\n"
      << "  keepalive_requests 1000000;\n"
      << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
      << "  server {\n    listen 127.0.0.1:" << port << ";\n"
      << "    root " << (dir / "www").string() << ";\n  }\n}\n";
  // Workers run as an unprivileged user when started by root: let them read the tree.
  for (const auto& p : {dir, dir / "www", dir / "www" / "health.json"}) {
    ::chmod(p.c_str(), std::filesystem::is_directory(p) ? 0755 : 0644);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string conf = (dir / "nginx.conf").string();
    const std::string prefix = dir.string() + "/";
    ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), nullptr);
    std::perror("nginx");
    ::_exit(127);
  }
  return pid;
}

// Whether a tool is on PATH: wrk and nginx are installed by `scripts/setup --bench` alone.
bool installed(const char* tool) {
  return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    const std::string probe = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + " 2>/dev/null";
    if (std::system(("bash -c '" + probe + "'").c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void print(const char* name, const Result& r) {
  std::printf("%-22s %12.0f req/s   p99 %7.3f ms\n", name, r.requests_per_second, r.p99_ms);
}

// Busy threads: those that did at least a twentieth of the busiest one's work.
void print_sched(const Sched& before, const Sched& after, const Result& r, int seconds,
                 double load) {
  const double requests = r.requests_per_second * seconds;
  double top = 0;
  std::vector<double> used;
  for (const auto& [id, cpu] : after.cpu) {
    const auto was = before.cpu.find(id);
    used.push_back(cpu - (was == before.cpu.end() ? 0 : was->second));
    top = std::max(top, used.back());
  }
  const auto busy =
      std::count_if(used.begin(), used.end(), [&](double u) { return u >= top / 20; });
  std::printf(
      "%-22s CPU %.1f s, waiting for a CPU %.1f s, %.2f sleeps per request, %td busy threads; load "
      "average %.2f\n",
      "  its threads", after.cpu_s - before.cpu_s, after.wait_s - before.wait_s,
      requests > 0 ? (after.sleeps - before.sleeps) / requests : 0.0, busy, load);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--connections="))
      o.connections = {std::stoi(a.substr(14))};
    else if (a.starts_with("--loops="))
      o.loops = static_cast<std::size_t>(std::stoul(a.substr(8)));
    else if (a.starts_with("--threads="))
      o.threads = std::stoi(a.substr(10));
    else if (a.starts_with("--seconds="))
      o.seconds = std::stoi(a.substr(10));
    else if (a.starts_with("--sides="))
      o.sides = a.substr(8);
    else if (a.starts_with("--repeat="))
      o.repeat = std::max(1, std::stoi(a.substr(9)));
    else if (a.starts_with("--nginx-workers="))
      o.nginx_workers = a.substr(16);
    else {
      std::cerr
          << "usage: http_bench [--connections=N] [--threads=N] [--seconds=N] "
             "[--nginx-workers=N|auto] [--loops=N] [--repeat=N] [--sides=bench,console,nginx]\n";
      return 2;
    }
  }

  base::http::App app({.title = "bench", .version = "1"});
  const base::Json body = base::parse_json(BODY);
  app.router().add(
      {.method = "GET", .path = "/api/v1/health", .blocks = false, .json = [&](base::http::Call&) {
         return body;
       }});
  base::UniqueFd listener = base::http::listen_loopback();
  const std::uint16_t port = base::http::local_port(listener.get());
  base::http::ServerOptions server_options;
  server_options.handle_signals = false;
  server_options.event_loops = o.loops;
  base::http::Server server(app, std::move(listener), server_options);
  std::thread runner([&] { server.run(); });

  char pattern[] = "/tmp/http-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);

  vellox::lifecycle::catalog_init(dir / "catalog");
  std::filesystem::create_directories(dir / "state");
  const std::unique_ptr<vellox::console::app::ConsoleApp> console =
      vellox::console::app::create_app({.catalog_path = dir / "catalog",
                                        .database_path = dir / "state" / "console.db",
                                        .session_token = SESSION});
  base::UniqueFd console_listener = base::http::listen_loopback();
  const std::uint16_t console_port = base::http::local_port(console_listener.get());
  base::http::Server console_server(console->http(), std::move(console_listener), server_options);
  std::thread console_runner([&] { console_server.run(); });
  const std::string session_header = "X-Vellox-Session: " + SESSION;
  const bool have_wrk = installed("wrk");
  const bool have_nginx = installed("nginx");
  if (!have_wrk) std::printf("wrk is not installed: no side is measured\n");
  if (!have_nginx) std::printf("nginx is not installed: its side is skipped\n");
  const std::uint16_t nginx_port = free_port();
  const pid_t nginx = have_nginx ? start_nginx(dir, nginx_port, o) : 0;

  int status = 0;
  try {
    if (have_nginx && !wait_listening(nginx_port)) throw std::runtime_error("nginx did not start");
    std::printf("wrk: %d threads, %d s per side; event loops: %s; nginx workers: %s\n", o.threads,
                o.seconds, o.loops == 0 ? "one per two cores" : std::to_string(o.loops).c_str(),
                o.nginx_workers.c_str());
    struct Side {
      const char* name;
      std::string key;
      std::uint16_t port;
      std::string path;
      std::string header;
      pid_t threads_of;  // 0: this process
      Result result{};
    };
    std::vector<Side> sides;
    for (Side side :
         {Side{"this server (JSON)", "bench", port, "/api/v1/health", "", 0},
          Side{"console health route", "console", console_port, "/api/v1/health", session_header,
               0},
          Side{"nginx (static file)", "nginx", nginx_port, "/health.json", "", nginx}}) {
      if (side.key == "nginx" && !have_nginx) continue;
      if (!have_wrk) continue;
      if (o.sides.find(side.key) != std::string::npos) sides.push_back(std::move(side));
    }
    for (const Side& side : sides) {  // warm-up
      run_wrk(o.threads, o.connections.back(), bench::sized(2, 1), side.port, side.path,
              side.header);
    }
    for (int round = 0; round < o.repeat && !sides.empty(); ++round) {
      for (const int connections : o.connections) {
        std::printf("-- %d connections\n", connections);
        const Result* baseline = nullptr;
        for (Side& side : sides) {
          const Sched before = sched_now(side.threads_of);
          const Machine m0 = machine_now();
          side.result =
              run_wrk(o.threads, connections, o.seconds, side.port, side.path, side.header);
          const Machine m1 = machine_now();
          const Sched after = sched_now(side.threads_of);
          double load[3] = {0, 0, 0};
          ::getloadavg(load, 3);
          print(side.name, side.result);
          print_sched(before, after, side.result, o.seconds, load[0]);
          std::printf("%-22s idle %.1f s, stolen by the host %.1f s\n", "  the machine",
                      m1.idle_s - m0.idle_s, m1.steal_s - m0.steal_s);
          if (side.key == "nginx") baseline = &side.result;
        }
        for (const Side& side : sides) {
          if (baseline == nullptr || &side.result == baseline) continue;
          std::printf("%-22s ratio of rates %.2f (goal >= 0.50 at 64); p99 %s 5 ms\n", side.name,
                      side.result.requests_per_second / baseline->requests_per_second,
                      side.result.p99_ms < 5 ? "under" : "NOT under");
        }
        std::fflush(stdout);
      }
    }
    std::printf("peak RSS of this process (server and bench): %.1f MiB\n", bench::peak_rss_mib());
  } catch (const std::exception& e) {
    std::cerr << "http_bench: " << e.what() << "\n";
    status = 1;
  }
  if (nginx > 0) {
    ::kill(nginx, SIGQUIT);
    ::waitpid(nginx, nullptr, 0);
  }
  server.request_exit();
  runner.join();
  console_server.request_exit();
  console_runner.join();
  std::filesystem::remove_all(dir);
  return status;
}
