// The service life as the desktop app meets it: the real executable started with pipes, its ready
// line, its console over loopback, its state folder and the three ways it is stopped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/http_client.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/loopback_http.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"
#include "vellox/catalog/lifecycle/lifecycle.hpp"
#include "vellox/creation/planning/planning.hpp"
#include "vellox/inference/database.hpp"
#include "vellox/library/retirement/internal.hpp"
#include "vellox/library/retirement/retirement.hpp"
#include "vellox/service/sidecar/sidecar.hpp"
#include "vellox/tools/ollama_client.hpp"
#include "vellox/tools/ollama_control.hpp"
#include "vellox/tools/ollama_helper.hpp"
#include "vellox/tools/ollama_repository.hpp"
#include "vellox/tools/testing/fake_ollama_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::http_client::Headers;

const std::string TOKEN(64, 'c');
const std::string AGENT_TOKEN(64, 'a');
const std::string NATIVE_MARKER = "brqfki-kjngcw-p5";
const std::string UNAVAILABLE_AGENT =
    R"({"available":false,"format":"vellox-razod-connection","version":1})";

using base::testing::read_line;

base::http_client::Response call(std::uint16_t port, const std::string& method,
                                 const std::string& path, Headers headers) {
  return base::http_client::perform({.method = method,
                                     .url = "http://127.0.0.1:" + std::to_string(port) + path,
                                     .headers = std::move(headers),
                                     .timeout = 30s});
}

std::string body_text(const base::http_client::Response& response) {
  return std::string(response.body.begin(), response.body.end());
}

struct Started {
  explicit Started(base::process::Child started) : child(std::move(started)) {}
  base::process::Child child;
  std::string ready;
  std::uint16_t port = 0;
};

// A folder with a UI root; the state folder lies two levels below, not yet created.
struct ServiceFolders {
  base::testing::TempDir dir;
  fs::path state = dir / "data" / "state";
  fs::path ui = dir / "ui";
  explicit ServiceFolders(bool with_index = true) {
    fs::create_directories(ui);
    if (with_index) base::testing::write_file(ui / "index.html", "<!doctype html>\n");
  }
  std::vector<std::string> argv() const {
    return {VELLOX_SERVICE_EXE,
            "--catalog",
            (dir / "catalog").string(),
            "--database",
            (state / "console.db").string(),
            "--ui-root",
            ui.string()};
  }
};

base::process::Child spawn(std::vector<std::string> argv, const std::string& input,
                           std::map<std::string, std::string> environment = {}) {
  environment.emplace("HOME", std::getenv("HOME") ? std::getenv("HOME") : "/tmp");
  environment.emplace("PATH", "/usr/bin:/bin");
  base::process::Child child =
      base::process::Child::spawn({.argv = std::move(argv),
                                   .environment = std::move(environment),
                                   .stdin_spec = {.kind = base::process::Stream::Pipe},
                                   .stdout_spec = {.kind = base::process::Stream::Pipe},
                                   .stderr_spec = {.kind = base::process::Stream::Pipe}});
  base::process::write_to_pipe(child.stdin_pipe().get(), base::as_bytes(input));
  child.stdin_pipe().reset();
  return child;
}

// Starts the service and reads its ready line; the port comes back from it.
Started start(const ServiceFolders& folders, const std::string& agent = UNAVAILABLE_AGENT) {
  Started started(spawn(folders.argv(), TOKEN + "\n" + agent + "\n"));
  const std::optional<std::string> ready = read_line(started.child.stdout_pipe().get(), 120s);
  if (!ready) {
    const std::string err =
        base::testing::detail::read_all(started.child.stderr_pipe().get(), "err");
    ADD_FAILURE() << "no ready line; standard error: " << err;
    return started;
  }
  started.ready = *ready;
  const std::size_t at = ready->find("\"port\":");
  if (at != std::string::npos)
    started.port = static_cast<std::uint16_t>(std::stoi(ready->substr(at + 7)));
  return started;
}

// The rest of both output streams once the service has ended: reading to the end also shows that
// no process it started still holds them.
struct Ended {
  int code = -1;
  std::string out, err;
};
Ended wait_for_end(Started& started, std::chrono::milliseconds bound) {
  Ended ended;
  const auto status = started.child.wait_for(bound);
  if (!status) {
    ADD_FAILURE() << "the service did not end within " << bound.count() << " ms";
    started.child.stop();
    return ended;
  }
  if (status->code) ended.code = *status->code;
  ended.out = base::testing::detail::read_all(started.child.stdout_pipe().get(), "out");
  ended.err = base::testing::detail::read_all(started.child.stderr_pipe().get(), "err");
  return ended;
}

TEST(ServiceLife, ReadyServesAndStopsWithStatusZeroEachWay) {
  struct Way {
    const char* name;
    std::function<void(Started&)> stop;
  };
  const std::vector<Way> ways = {
      {"SIGINT", [](Started& s) { s.child.send_signal(SIGINT); }},
      {"SIGTERM", [](Started& s) { s.child.send_signal(SIGTERM); }},
      {"native shutdown route",
       [](Started& s) {
         const auto answer =
             call(s.port, "POST", "/api/v1/native/shutdown",
                  {{"X-Vellox-Session", TOKEN}, {"X-Vellox-Native", NATIVE_MARKER}});
         EXPECT_EQ(answer.status, 202) << body_text(answer);
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ServiceFolders folders;
    Started service = start(folders);
    ASSERT_NE(service.port, 0);
    EXPECT_EQ(service.ready, sidecar::ready_line(service.port, service.child.pid()));

    struct stat state {};
    ASSERT_EQ(::stat(folders.state.c_str(), &state), 0);
    EXPECT_EQ(state.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_regular_file(folders.dir / "catalog" / "CATALOG.json"));

    const auto health = call(service.port, "GET", "/api/v1/health", {{"X-Vellox-Session", TOKEN}});
    EXPECT_EQ(health.status, 200) << body_text(health);
    EXPECT_EQ(call(service.port, "GET", "/api/v1/health", {}).status, 401);

    const auto asked = std::chrono::steady_clock::now();
    way.stop(service);
    const Ended ended = wait_for_end(service, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 6s);
    EXPECT_EQ(ended.code, 0) << ended.err;
    EXPECT_EQ(ended.out, "");  // the ready line only, written once
    EXPECT_EQ(ended.err, "");
    // The listener went with the service.
    EXPECT_THROW(call(service.port, "GET", "/api/v1/health", {{"X-Vellox-Session", TOKEN}}),
                 base::http_client::Error);
  }
}

// An agent that answers every request with 503, keeping what it was asked in order.
struct UnavailableAgent {
  std::mutex mutex;
  std::vector<std::string> seen;
  base::testing::LoopbackHttpServer server{[this](const base::testing::HttpRequestSeen& request) {
    const std::lock_guard guard(mutex);
    seen.push_back(request.method + " " + request.target);
    return base::testing::HttpReply{.status = 503, .body = "{}"};
  }};
  std::vector<std::string> requests() {
    const std::lock_guard guard(mutex);
    return seen;
  }
  // The shared form of the connection document: an agent with this product's registration.
  std::string connection() const {
    return R"({"available":true,"format":"vellox-razod-connection","version":2,"protocol":2,)"
           R"("endpoint":"http://127.0.0.1:)" +
           std::to_string(server.port()) + R"(","session_token":")" + AGENT_TOKEN +
           R"(","product":"ai","app_version":"1.2.3","app_build":7,"platform":"linux-x64",)"
           R"("member_session":")" +
           std::string(64, 'b') + R"("})";
  }
};

// With a product registration the lease is renewed at once and released once at the stop, after
// the lease thread has ended; an agent that refuses both does not keep the service from running
// or from stopping cleanly.
TEST(ServiceLife, RenewsTheProductLeaseAndReleasesItAtTheStop) {
  UnavailableAgent agent;
  ServiceFolders folders;
  Started service = start(folders, agent.connection());
  ASSERT_NE(service.port, 0);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (agent.requests().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  const std::vector<std::string> before = agent.requests();
  ASSERT_FALSE(before.empty());
  EXPECT_THAT(before, testing::Not(testing::Contains("POST /razod/v2/products/release")));

  service.child.send_signal(SIGTERM);
  const Ended ended = wait_for_end(service, 60s);
  EXPECT_EQ(ended.code, 0) << ended.err;
  const std::vector<std::string> after = agent.requests();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), "POST /razod/v2/products/release");
  EXPECT_EQ(std::count(after.begin(), after.end(), "POST /razod/v2/products/release"), 1);
}

// The names of the process's threads (the system keeps 15 bytes of each).
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string name = base::testing::read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

// With an installation identity and a device signer the admission and feedback clients exist and
// sign through the signer program, and the admission poller runs until the stop; without them
// there is no poller.
TEST(ServiceLife, InstallationClientsSignThroughTheDeviceSignerAndThePollerStops) {
  ServiceFolders folders;
  const fs::path log = folders.dir / "signed.txt";
  const fs::path signer = folders.dir / "signer";
  base::testing::write_file(
      signer,
      "#!/bin/sh\nprintf '%s\\n' \"$5\" >> '" + log.string() +
          "'\nprintf '%s\\n' "
          "'{\"format\":\"vellox-installation-signature\",\"schema\":1,\"signature\":\"" +
          std::string(86, 'S') + "\"}'\n",
      0755);
  std::vector<std::string> argv = folders.argv();
  argv.insert(argv.end(), {"--installation-id", "0f8fad5b-d9cb-469f-a165-70867728950e",
                           "--device-signer", signer.string()});
  // Nothing answers HTTPS on this host: every signed request fails after its signature.
  Started service(spawn(argv, TOKEN + "\n" + UNAVAILABLE_AGENT + "\n",
                        {{"VELLOX_PRODUCT_SERVICE_HOST", "127.0.0.1"}}));
  const std::optional<std::string> ready = read_line(service.child.stdout_pipe().get(), 120s);
  ASSERT_TRUE(ready);
  service.port = static_cast<std::uint16_t>(std::stoi(ready->substr(ready->find("\"port\":") + 7)));
  EXPECT_THAT(thread_names(service.child.pid()), testing::Contains("vellox-managed-"));

  const Headers json = {{"X-Vellox-Session", TOKEN}, {"Content-Type", "application/json"}};
  auto request = [&](const std::string& path, const std::string& body, Headers headers) {
    return base::http_client::perform(
        {.method = "POST",
         .url = "http://127.0.0.1:" + std::to_string(service.port) + path,
         .headers = std::move(headers),
         .body = base::Bytes(body.begin(), body.end()),
         .timeout = 60s});
  };
  const auto feedback = request(
      "/api/v1/feedback", R"({"message":"The restore works well.","reply_email":"a@b.co"})", json);
  EXPECT_EQ(feedback.status, 502);
  EXPECT_EQ(body_text(feedback), R"({"detail":"the product service is unreachable"})");
  Headers keyed = json;
  keyed.emplace_back("Idempotency-Key", "admission-key-0001");
  const auto admission =
      request("/api/v1/network/models/admissions", R"({"repository":"org/model"})", keyed);
  EXPECT_EQ(admission.status, 503);
  EXPECT_EQ(base::testing::read_file(log), "/v1/feedback\n/v1/models/managed-admissions\n");

  const auto asked = std::chrono::steady_clock::now();
  service.child.send_signal(SIGTERM);
  const Ended ended = wait_for_end(service, 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 6s);
  EXPECT_EQ(ended.code, 0) << ended.err;

  ServiceFolders plain;
  Started without = start(plain);
  ASSERT_NE(without.port, 0);
  EXPECT_THAT(thread_names(without.child.pid()),
              testing::Not(testing::Contains("vellox-managed-")));
  without.child.send_signal(SIGTERM);
  EXPECT_EQ(wait_for_end(without, 20s).code, 0);
}

// A start-up that fails after the lease thread started: the thread is stopped and joined at once,
// the failure is one line on standard error and there is no ready line.
TEST(ServiceLife, AFailedStartUpStopsWhatItStartedAndSaysWhy) {
  UnavailableAgent agent;
  ServiceFolders folders(/*with_index=*/false);
  Started service(spawn(folders.argv(), TOKEN + "\n" + agent.connection() + "\n"));
  const Ended ended = wait_for_end(service, 60s);
  EXPECT_EQ(ended.code, 1);
  EXPECT_EQ(ended.out, "");
  EXPECT_EQ(ended.err, "desktop UI root does not contain index.html\n");
  EXPECT_THAT(agent.requests(), testing::Not(testing::Contains("POST /razod/v2/products/release")));
}

// One service per console database, however it is started: a second start is refused and names
// the running one's pid, and the first one goes on answering.
TEST(ServiceLife, ASecondServiceOnTheSameDatabaseIsRefused) {
  ServiceFolders folders;
  Started first = start(folders);
  ASSERT_NE(first.port, 0);
  Started second(spawn(folders.argv(), TOKEN + "\n" + UNAVAILABLE_AGENT + "\n"));
  const Ended refused = wait_for_end(second, 30s);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "another vellox-service (pid " + std::to_string(first.child.pid()) +
                             ") is running with the console database " +
                             fs::canonical(folders.state / "console.db").string() + "\n");
  EXPECT_EQ(call(first.port, "GET", "/api/v1/health", {{"X-Vellox-Session", TOKEN}}).status, 200);
  first.child.send_signal(SIGTERM);
  EXPECT_EQ(wait_for_end(first, 60s).code, 0);
  // Released with the first service: the next start runs.
  Started third = start(folders);
  ASSERT_NE(third.port, 0);
  third.child.send_signal(SIGTERM);
  EXPECT_EQ(wait_for_end(third, 60s).code, 0);
}

// Start-up failures name what failed.
TEST(ServiceLife, StartUpFailuresNameTheFile) {
  {
    ServiceFolders folders;
    fs::create_directories(folders.dir / "catalog");
    base::testing::write_file(folders.dir / "catalog" / "CATALOG.json",
                              "{\"format\":\"other\",\"version\":1}");
    Started service(spawn(folders.argv(), TOKEN + "\n" + UNAVAILABLE_AGENT + "\n"));
    const Ended ended = wait_for_end(service, 30s);
    EXPECT_EQ(ended.code, 1);
    EXPECT_EQ(ended.err, "unsupported Vellox catalog marker: " +
                             fs::canonical(folders.dir / "catalog").string() + "/CATALOG.json\n");
  }
  {
    ServiceFolders folders;
    fs::create_directories(folders.state);
    base::testing::write_file(folders.state / "console.db", std::string(8192, 'x'));
    Started service(spawn(folders.argv(), TOKEN + "\n" + UNAVAILABLE_AGENT + "\n"));
    const Ended ended = wait_for_end(service, 30s);
    EXPECT_EQ(ended.code, 1);
    EXPECT_EQ(ended.err, "console database " +
                             fs::canonical(folders.state / "console.db").string() +
                             ": file is not a database\n");
  }
}

// A retirement that a stopped service left between moving the original aside and proving the
// archive is put back when the next service starts, before any job runs.
TEST(ServiceLife, RetirementsAStoppedServiceLeftAreSettledAtStart) {
  ServiceFolders folders;
  const fs::path home = fs::canonical(folders.dir.path()) / "home";
  const fs::path original = home / ".lmstudio" / "models" / "pub" / "repo" / "model.gguf";
  fs::create_directories(original.parent_path());
  const std::string content = "GGUF original bytes";
  const std::string id = vellox::retirement::new_transaction_id();
  const fs::path staging =
      original.parent_path() / vellox::retirement::detail::staging_name(original, id);
  base::testing::write_file(staging, content);
  base::Json journal = base::parse_json(R"({"format":"vellox-original-retirement","version":1,
    "allocated_bytes":0,"created_unix_seconds":1,"updated_unix_seconds":1,"label":"q4"})");
  journal["transaction_id"] = id;
  journal["state"] = "prepared";
  journal["source"] = original.string();
  journal["staging"] = staging.string();
  journal["archive"] = (home / "absent.vellox").string();
  journal["archive_sha256"] = std::string(64, '0');
  journal["sha256"] = base::sha256_hex(base::as_bytes(content));
  journal["bytes"] = static_cast<std::int64_t>(content.size());
  const fs::path receipts = folders.state / "retirement-receipts";
  fs::create_directories(receipts);
  vellox::retirement::write_journal_file(receipts / ("retirement-" + id + ".json"), journal);

  Started service(
      spawn(folders.argv(), TOKEN + "\n" + UNAVAILABLE_AGENT + "\n", {{"HOME", home.string()}}));
  ASSERT_TRUE(read_line(service.child.stdout_pipe().get(), 120s).has_value());
  EXPECT_EQ(base::testing::read_file(original), content);
  EXPECT_FALSE(fs::exists(staging));
  ::kill(service.child.pid(), SIGTERM);
  EXPECT_EQ(wait_for_end(service, 30s).code, 0);
}

// One damaged manifest leaves the catalog unavailable, not the service: health and the overview
// name the file, so that a person can repair or move it.
TEST(ServiceLife, ADamagedCatalogManifestStartsTheServiceWithTheCatalogUnavailable) {
  ServiceFolders folders;
  (void)vellox::lifecycle::catalog_init(folders.dir / "catalog");
  const fs::path manifest =
      fs::canonical(folders.dir / "catalog") / "manifests" / (std::string(64, 'e') + ".json");
  fs::create_directories(manifest.parent_path());
  base::testing::write_file(manifest, "{damaged");
  Started service = start(folders);
  ASSERT_NE(service.port, 0);
  const Headers session{{"X-Vellox-Session", TOKEN}};
  const base::Json health =
      base::parse_json(body_text(call(service.port, "GET", "/api/v1/health", session)));
  EXPECT_EQ(health.at("catalog"), base::Json("catalog_unavailable"));
  EXPECT_THAT(health.at("catalog_problem").as_string(), ::testing::HasSubstr(manifest.string()));
  const base::Json overview =
      base::parse_json(body_text(call(service.port, "GET", "/api/v1/overview", session)));
  EXPECT_EQ(overview.at("integrity").at("status"), base::Json("catalog_unavailable"));
  EXPECT_EQ(overview.at("integrity").at("problem"), health.at("catalog_problem"));
  ::kill(service.child.pid(), SIGTERM);
  const Ended ended = wait_for_end(service, 30s);
  EXPECT_EQ(ended.code, 0);
  EXPECT_THAT(ended.err, ::testing::HasSubstr("catalog is unavailable: "));
}

// An installation with its packaged gateway helper: the gateway policy starts the helper at
// start-up, in a session of its own so that it outlives the service; once the policy no longer
// asks for it, the next start stops it.
TEST(ServiceLife, TheOllamaPolicyStartsOrStopsTheGatewayHelper) {
  ServiceFolders folders;
  const fs::path bin = folders.dir / "bin";
  fs::create_directories(bin);
  fs::copy_file(VELLOX_SERVICE_EXE, bin / "vellox-service");
  fs::copy_file(VELLOX_FAKE_OLLAMA_GATEWAY, bin / "vellox-ollama-gateway");
  const fs::path runtime = vellox::ollama_helper::ollama_runtime_root(folders.state);
  const vellox::ollama_runtime_database::OllamaRuntimeDatabase database(runtime / "runtime.db");
  database.migrate();
  const vellox::ollama_repository::OllamaRepository repository(database);
  repository.set_policy_mode("gateway");
  std::vector<std::string> argv = folders.argv();
  argv[0] = (bin / "vellox-service").string();
  const std::string digest = base::sha256_file_hex(bin / "vellox-ollama-gateway");

  // What the console's Ollama integration reports of the helper while the service runs.
  auto run_once = [&](const std::string& helper_state) {
    Started service(spawn(argv, TOKEN + "\n" + UNAVAILABLE_AGENT + "\n"));
    const auto ready = read_line(service.child.stdout_pipe().get(), 120s);
    ASSERT_TRUE(ready) << base::testing::detail::read_all(service.child.stderr_pipe().get(), "e");
    const std::size_t at = ready->find("\"port\":");
    ASSERT_NE(at, std::string::npos);
    const auto port = static_cast<std::uint16_t>(std::stoi(ready->substr(at + 7)));
    const auto integration =
        call(port, "GET", "/api/v1/integrations/ollama", {{"X-Vellox-Session", TOKEN}});
    ASSERT_EQ(integration.status, 200) << body_text(integration);
    EXPECT_EQ(base::parse_json(body_text(integration)).at("gateway").at("state"),
              base::Json(helper_state));
    service.child.send_signal(SIGTERM);
    EXPECT_EQ(wait_for_end(service, 10s).code, 0);
  };
  run_once("ready");
  const auto helper = vellox::ollama_helper::verify_helper_connection(
      vellox::ollama_helper::read_helper_state(runtime / "helper.json"), digest);
  ASSERT_TRUE(helper);
  const auto pid = static_cast<pid_t>(helper->pid);
  EXPECT_EQ(::getsid(pid), pid);

  repository.set_policy_mode("inventory");
  run_once("unavailable");
  EXPECT_FALSE(fs::exists(runtime / "helper.json"));
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  if (::kill(pid, 0) == 0) {
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << "the helper outlived the policy";
  }
}

// Whether the gateway's fixed port is free now: the service accepts a helper only on that port.
bool gateway_port_free() {
  const base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(vellox::ollama_helper::DEFAULT_GATEWAY_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The built service with the real gateway helper built beside it: the gateway policy starts the
// helper, which Ollama clients reach on the gateway port; one killed outright is found stale at the
// next start and replaced; a shutdown request ends it and its state file.
TEST(ServiceLife, TheGatewayPolicyRunsTheRealHelperAndReplacesAKilledOne) {
  if (!gateway_port_free()) {
    GTEST_SKIP() << "127.0.0.1:" << vellox::ollama_helper::DEFAULT_GATEWAY_PORT
                 << " is in use, and the service accepts its gateway helper on no other port";
  }
  vellox::testing::FakeOllamaServer ollama;
  ollama.add_model("llama3:8b",
                   {{"modelfile", base::Json("FROM llama3")},
                    {"details", base::Json(base::JsonObject{{"family", base::Json("llama")}})}});
  ServiceFolders folders;
  const fs::path runtime = vellox::ollama_helper::ollama_runtime_root(folders.state);
  const fs::path state_file = runtime / "helper.json";
  const vellox::ollama_runtime_database::OllamaRuntimeDatabase database(runtime / "runtime.db");
  database.migrate();
  vellox::ollama_repository::OllamaRepository(database).set_policy_mode("gateway");
  const std::string digest =
      base::sha256_file_hex(fs::path(VELLOX_SERVICE_EXE).parent_path() / "vellox-ollama-gateway");
  std::vector<pid_t> helpers;
  // A helper that a failed check left running goes with the test (and only a helper: its pid may
  // belong to someone else by then).
  struct Reap {
    std::vector<pid_t>& pids;
    ~Reap() {
      for (pid_t pid : pids) {
        std::error_code error;
        const fs::path program = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        if (!error && program.filename() == "vellox-ollama-gateway") ::kill(pid, SIGKILL);
      }
    }
  } reap{helpers};
  auto run_service = [&] {
    Started service(spawn(folders.argv(), TOKEN + "\n" + UNAVAILABLE_AGENT + "\n",
                          {{"VELLOX_OLLAMA_URL", ollama.url()}}));
    const auto ready = read_line(service.child.stdout_pipe().get(), 120s);
    EXPECT_TRUE(ready) << base::testing::detail::read_all(service.child.stderr_pipe().get(), "e");
    return service;
  };
  auto ready_helper = [&] {
    auto helper = vellox::ollama_helper::verify_helper_connection(
        vellox::ollama_helper::read_helper_state(state_file), digest);
    if (helper) helpers.push_back(static_cast<pid_t>(helper->pid));
    return helper;
  };
  const vellox::ollama_client::OllamaClient gateway("http://127.0.0.1:17666");
  auto generation = [&] {
    auto reply = gateway.stream("/api/generate", {{"model", base::Json("llama3:8b")},
                                                  {"prompt", base::Json("one two three")}});
    std::string lines;
    while (const auto block = reply.chunks.next()) lines += *block;
    std::string text;
    for (std::size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
      text += base::parse_json(lines.substr(at, end - at)).at("response").as_string();
    }
    return text;
  };

  Started first_service = run_service();
  const auto first = ready_helper();
  ASSERT_TRUE(first) << "no verified helper after the start";
  EXPECT_EQ(::getsid(static_cast<pid_t>(first->pid)), first->pid);
  const base::JsonArray tags = gateway.tags();
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].at("name"), base::Json("llama3:8b"));
  EXPECT_EQ(gateway.show("llama3:8b").find("details")->at("family"), base::Json("llama"));
  EXPECT_EQ(generation(), "one two three");
  std::vector<std::string> asked;
  for (const auto& request : ollama.log()) asked.push_back(request.method + " " + request.path);
  EXPECT_THAT(asked,
              ::testing::IsSupersetOf({"GET /api/tags", "POST /api/show", "POST /api/generate"}));
  // The control API answers only the launch's token.
  EXPECT_EQ(base::http_client::perform({.url = first->endpoint + "/control/v1/status"}).status,
            401);

  // Killed outright, the helper leaves its record behind.
  ::kill(static_cast<pid_t>(first->pid), SIGKILL);
  EXPECT_TRUE(base::testing::eventually([&] {
    try {
      vellox::ollama_control::LoopbackOllamaControlClient(first->endpoint, first->session_token)
          .handshake();
      return false;
    } catch (const vellox::ollama_control::OllamaControlError&) {
      return true;
    }
  }));
  EXPECT_TRUE(fs::exists(state_file));
  first_service.child.send_signal(SIGTERM);
  EXPECT_EQ(wait_for_end(first_service, 30s).code, 0);

  Started second_service = run_service();
  const auto second = ready_helper();
  ASSERT_TRUE(second) << "the stale record was not replaced by a ready helper";
  EXPECT_NE(second->pid, first->pid);
  EXPECT_NE(second->session_token, first->session_token);
  EXPECT_EQ(generation(), "one two three");

  EXPECT_EQ(
      vellox::ollama_control::LoopbackOllamaControlClient(second->endpoint, second->session_token)
          .shutdown(),
      (base::JsonObject{{"status", base::Json("stopping")}}));
  EXPECT_TRUE(base::testing::eventually([&] { return !fs::exists(state_file); }, 8s));
  EXPECT_THROW(gateway.tags(), vellox::ollama_client::OllamaError);
  second_service.child.send_signal(SIGTERM);
  EXPECT_EQ(wait_for_end(second_service, 30s).code, 0);
}

// The ready line cannot be written (nobody reads standard output any more): the worker thread
// already runs, and it is stopped and joined before the process ends with status 1.
TEST(ServiceLife, AReadyLineThatCannotBeWrittenEndsTheStartUp) {
  ServiceFolders folders;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  base::UniqueFd read_end(out[0]), write_end(out[1]);
  read_end.reset();
  base::process::Child child = base::process::Child::spawn(
      {.argv = folders.argv(),
       .environment = {{"HOME", "/tmp"}},
       .stdin_spec = {.kind = base::process::Stream::Pipe},
       .stdout_spec = {.kind = base::process::Stream::Descriptor, .fd = write_end.get()},
       .stderr_spec = {.kind = base::process::Stream::Pipe}});
  write_end.reset();
  base::process::write_to_pipe(child.stdin_pipe().get(),
                               base::as_bytes(TOKEN + "\n" + UNAVAILABLE_AGENT + "\n"));
  child.stdin_pipe().reset();
  const auto status = child.wait_for(60s);
  ASSERT_TRUE(status && status->code);
  EXPECT_EQ(*status->code, 1);
  const std::string err = base::testing::detail::read_all(child.stderr_pipe().get(), "err");
  EXPECT_THAT(err, testing::EndsWith("\n"));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(ServiceLife, CommonComputeCredentialRule) {
  base::testing::TempDir dir;
  const fs::path signer = dir / "signer";
  base::testing::write_file(signer, "#!/bin/sh\n");
  fs::create_symlink(signer, dir / "link");
  const std::string uuid = "0b6f6c0e-3c1a-4d2b-9e8f-1a2b3c4d5e6f";

  const auto credential = sidecar::build_common_compute_credential(
      "  0B6F6C0E-3C1A-4D2B-9E8F-1A2B3C4D5E6F\n", (dir / "link").string());
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->installation_id, uuid);
  EXPECT_EQ(credential->broker_executable, fs::canonical(signer).string());
  EXPECT_EQ(credential->product, "ai");
  EXPECT_EQ(credential->representation(),
            "CommonComputeProductCredential(product='ai', <redacted>)");

  struct Case {
    const char* name;
    std::optional<std::string> id, signer;
  };
  for (const Case& c :
       std::vector<Case>{{"no identifier", std::nullopt, signer.string()},
                         {"an empty identifier", "", signer.string()},
                         {"no signer", uuid, std::nullopt},
                         {"a relative signer", uuid, "signer"},
                         {"a signer that does not exist", uuid, (dir / "absent").string()},
                         {"version 6", "0b6f6c0e-3c1a-6d2b-9e8f-1a2b3c4d5e6f", signer.string()},
                         {"variant c", "0b6f6c0e-3c1a-4d2b-ce8f-1a2b3c4d5e6f", signer.string()},
                         {"no dashes", "0b6f6c0e3c1a4d2b9e8f1a2b3c4d5e6f", signer.string()},
                         {"one digit more", uuid + "0", signer.string()}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(sidecar::build_common_compute_credential(c.id, c.signer));
  }
}

TEST(ServiceLife, InstallationClientsComeFromBothOptionsAndTheProductServiceSetting) {
  base::testing::ScopedEnvironment env({{"VELLOX_PRODUCT_SERVICE_HOST", std::nullopt}});
  const std::string uuid = "0b6f6c0e-3c1a-4d2b-9e8f-1a2b3c4d5e6f";
  const auto clients = [](std::optional<std::string> id, std::optional<std::string> signer) {
    sidecar::ServiceOptions options;
    options.installation_id = std::move(id);
    options.device_signer = std::move(signer);
    return sidecar::build_installation_clients(options);
  };
  const sidecar::InstallationClients built = clients(uuid, "/opt/signer");
  ASSERT_NE(built.planner, nullptr);
  EXPECT_EQ(built.planner->endpoint(), "https://services.vellox.ai/v3/plans");
  EXPECT_EQ(built.planner->timeout_seconds(), 20);
  EXPECT_EQ(built.planner->credential().installation_id, uuid);
  EXPECT_EQ(built.planner->credential().installation_id_hash,
            base::sha256_hex(base::as_bytes(uuid)));

  for (const auto& [id, signer] :
       std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {std::nullopt, "/opt/signer"}, {"", "/opt/signer"}, {uuid, std::nullopt}}) {
    EXPECT_EQ(clients(id, signer).planner, nullptr);
  }
  // A value a client refuses is an invalid value: start-up then goes on without any of them.
  EXPECT_THROW(clients("0B6F6C0E-3C1A-4D2B-9E8F-1A2B3C4D5E6F", "/opt/signer"),
               vellox::planning::PlannerError);
  env.set("VELLOX_PRODUCT_SERVICE_HOST", "staging.vellox.ai");
  EXPECT_EQ(clients(uuid, "/opt/signer").planner->endpoint(), "https://staging.vellox.ai/v3/plans");
  env.set("VELLOX_PRODUCT_SERVICE_HOST", "staging.vellox.ai/v3");
  EXPECT_THROW(clients(uuid, "/opt/signer"), std::invalid_argument);
}

// scripts/run against the built executable: the ready line, how to call the API, the token kept
// in a private file that a health call can use, and the stop by SIGTERM (the script hands its
// process over to the service).
TEST(RunScript, StartsTheServiceAndSaysHowToCallIt) {
  base::testing::TempDir dir;
  // A token file left by an earlier start with a wider mode: the new token is private all the
  // same.
  fs::create_directories(dir / "share" / "vellox");
  base::testing::write_file(dir / "share" / "vellox" / "session-token", "old\n");
  fs::permissions(dir / "share" / "vellox" / "session-token", fs::perms(0644));
  Started run(
      spawn({"/bin/bash", std::string(VELLOX_SOURCE_DIR) + "/scripts/run"}, "",
            {{"VELLOX_SERVICE", VELLOX_SERVICE_EXE}, {"XDG_DATA_HOME", (dir / "share").string()}}));
  const std::optional<std::string> ready = read_line(run.child.stdout_pipe().get(), 120s);
  ASSERT_TRUE(ready) << base::testing::detail::read_all(run.child.stderr_pipe().get(), "err");
  const std::size_t at = ready->find("\"port\":");
  ASSERT_NE(at, std::string::npos);
  const auto port = static_cast<std::uint16_t>(std::stoi(ready->substr(at + 7)));
  EXPECT_EQ(*ready, sidecar::ready_line(port, run.child.pid()));

  const fs::path data = dir / "share" / "vellox";
  const fs::path token_file = data / "session-token";
  std::vector<std::string> lines;
  for (int i = 0; i < 4; ++i) {
    const auto line = read_line(run.child.stdout_pipe().get(), 30s);
    ASSERT_TRUE(line);
    lines.push_back(*line);
  }
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(lines[0], "run: the service listens on " + address + "\n");
  EXPECT_EQ(lines[2], "  curl -H \"X-Vellox-Session: $(cat " + token_file.string() + ")\" " +
                          address + "/api/v1/health\n");

  struct stat status {};
  ASSERT_EQ(::stat(token_file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  std::string token = base::testing::read_file(token_file);
  ASSERT_EQ(token.size(), 65u);
  token.pop_back();
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(call(port, "GET", "/api/v1/health", {{"X-Vellox-Session", token}}).status, 200);
  EXPECT_TRUE(fs::is_regular_file(data / "catalog" / "CATALOG.json"));

  // A second run on the same data folder is refused before it touches the token.
  Started again(
      spawn({"/bin/bash", std::string(VELLOX_SOURCE_DIR) + "/scripts/run"}, "",
            {{"VELLOX_SERVICE", VELLOX_SERVICE_EXE}, {"XDG_DATA_HOME", (dir / "share").string()}}));
  const Ended refused = wait_for_end(again, 30s);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "run: a service (pid " + std::to_string(run.child.pid()) +
                             ") is already running on " + data.string() +
                             "; stop it first (Ctrl-C or kill " + std::to_string(run.child.pid()) +
                             ")\n");
  EXPECT_EQ(base::testing::read_file(token_file), token + "\n");
  EXPECT_EQ(call(port, "GET", "/api/v1/health", {{"X-Vellox-Session", token}}).status, 200);

  run.child.send_signal(SIGTERM);
  const Ended ended = wait_for_end(run, 60s);
  EXPECT_EQ(ended.code, 0) << ended.err;
}

// Start-up settles the local inference store before anything can submit: a job an earlier
// process left running is failed as interrupted, and a finished job past retention goes with its
// private receipt.
TEST(ServiceLife, StartUpRecoversAndPrunesTheInferenceStore) {
  namespace db = vellox::inference::database;
  ServiceFolders folders;
  const db::InferenceDatabase store(folders.state / "inference" / "runtime-v0.db");
  store.migrate();
  const auto make = [&](const char* key, const std::string& id, const std::string& now) {
    store.create_job({.idempotency_key = key,
                      .request_sha256 = std::string(64, 'a'),
                      .capsule_id = std::string(64, 'b'),
                      .capsule_fingerprint = std::string(64, 'c'),
                      .job_id = id,
                      .now = now});
  };
  const std::string running(32, '1'), old(32, '2');
  make("running", running, db::utc_now());
  make("old", old, "2020-01-01T00:00:00.000000Z");
  store.request_cancel(old);
  const fs::path receipt = folders.state / "inference" / "receipts" / (old + ".json");
  base::testing::make_dir(receipt.parent_path(), 0700);
  base::testing::write_file(receipt, "{}\n", 0600);
  store.commit_receipt(old, {.public_result = base::JsonObject{{"state", "cancelled"}},
                             .private_receipt_path = receipt,
                             .private_receipt_sha256 = std::string(64, 'd'),
                             .terminal_state = "cancelled",
                             .public_error = "cancelled"});

  Started started = start(folders);
  ASSERT_NE(started.port, 0);
  const db::JobRecord recovered = store.get_job(running);
  EXPECT_EQ(recovered.state, "failed");
  EXPECT_EQ(recovered.public_error, "runtime_restarted");
  EXPECT_THROW(store.get_job(old), db::InferenceJobNotFoundError);
  EXPECT_FALSE(fs::exists(receipt));
  // The console answers for the same supervisor: the settled job and the runtime's status.
  const auto job =
      call(started.port, "GET", "/api/v1/inference/jobs/" + running, {{"X-Vellox-Session", TOKEN}});
  ASSERT_EQ(job.status, 200) << body_text(job);
  const base::Json document = base::parse_json(body_text(job));
  EXPECT_EQ(document.at("state"), base::Json("failed"));
  EXPECT_EQ(document.at("public_error"), base::Json("runtime_restarted"));
  EXPECT_EQ(
      call(started.port, "GET", "/api/v1/inference/status", {{"X-Vellox-Session", TOKEN}}).status,
      200);
  started.child.send_signal(SIGTERM);
  EXPECT_EQ(wait_for_end(started, 60s).code, 0);
}

}  // namespace
