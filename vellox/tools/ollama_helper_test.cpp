#include "vellox/tools/ollama_helper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/tools/testing/fake_ollama_server.hpp"

namespace vellox::ollama_helper {
namespace {

namespace fs = std::filesystem;
using ollama_control::OllamaHelperConnection;
using vellox::testing::FakeOllamaServer;
using vellox::testing::LoggedRequest;

const std::string TOKEN(64, 'e');
const std::string DIGEST(64, 'd');

std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(OllamaRuntimeRoot, IsPrivateAndRefusesLinks) {
  base::testing::TempDir temp;
  const fs::path state = temp.path() / "a" / "state";
  const fs::path runtime = ollama_runtime_root(state);
  EXPECT_EQ(runtime, base::real_path(state) / "ollama");
  EXPECT_EQ(base::testing::mode_of(state) & 0777, 0700u);
  EXPECT_EQ(base::testing::mode_of(runtime) & 0777, 0700u);
  ::chmod(state.c_str(), 0755);
  EXPECT_EQ(helper_state_path(state), runtime / "helper.json");
  EXPECT_EQ(base::testing::mode_of(state) & 0777, 0700u);
  EXPECT_EQ(ollama_runtime_database_path(state), runtime / "runtime.db");

  fs::create_symlink(state, temp.path() / "linked");
  EXPECT_EQ(failure([&] { ollama_runtime_root(temp.path() / "linked"); }),
            "Ollama runtime state root is unsafe");
  fs::create_directories(temp.path() / "other");
  fs::create_symlink(runtime, temp.path() / "other" / "ollama");
  EXPECT_EQ(failure([&] { ollama_runtime_root(temp.path() / "other"); }),
            "Ollama runtime state directory is unsafe");
}

TEST(OllamaHelperState, OnlyAnExactStateFileCounts) {
  base::testing::TempDir temp;
  const fs::path path = temp.path() / "helper.json";
  const OllamaHelperConnection record{.endpoint = "http://127.0.0.1:4000",
                                      .session_token = TOKEN,
                                      .pid = 42,
                                      .gateway_port = 17666,
                                      .executable_sha256 = DIGEST};
  const base::JsonObject good = record.document();
  base::testing::write_file(path, format::canonical_json(base::Json(good)));
  EXPECT_EQ(read_helper_state(path), record);
  auto variant = [&](const std::string& key, std::optional<base::Json> value) {
    base::JsonObject changed = good;
    if (value) {
      changed.insert_or_assign(key, *value);
    } else {
      changed.erase(key);
    }
    base::testing::write_file(path, format::canonical_json(base::Json(changed)));
    return read_helper_state(path);
  };
  EXPECT_EQ(variant("available", base::Json(1)), std::nullopt);
  EXPECT_EQ(variant("format", base::Json("other")), std::nullopt);
  EXPECT_EQ(variant("pid", base::Json(0)), std::nullopt);
  EXPECT_EQ(variant("pid", base::Json(4.5)), std::nullopt);
  EXPECT_EQ(variant("executable_sha256", base::Json("short")), std::nullopt);
  EXPECT_EQ(variant("extra", base::Json(1)), std::nullopt);
  EXPECT_EQ(variant("gateway_port", std::nullopt), std::nullopt);
  EXPECT_EQ(variant("version", base::Json(1.0)), record);
  base::testing::write_file(path, std::string(MAX_STATE_BYTES + 1, ' '));
  EXPECT_EQ(read_helper_state(path), std::nullopt);
  base::testing::write_file(temp.path() / "real.json", format::canonical_json(base::Json(good)));
  fs::remove(path);
  fs::create_symlink(temp.path() / "real.json", path);
  EXPECT_EQ(read_helper_state(path), std::nullopt);
  EXPECT_EQ(read_helper_state(temp.path() / "missing.json"), std::nullopt);
}

// A helper's control API, stopping when asked.
class StaleHelper : public ::testing::Test {
 protected:
  FakeOllamaServer helper;
  std::atomic<bool> stopped{false};
  std::atomic<int> reported_pid{::getpid()};

  void SetUp() override {
    helper.set_override([this](const LoggedRequest& request) -> std::optional<std::string> {
      if (stopped) return std::string();  // gone: the connection closes unanswered
      if (request.path == "/control/v1/shutdown") {
        stopped = true;
        return FakeOllamaServer::reply(200, "{\"stopping\":true}");
      }
      return FakeOllamaServer::reply(
          200,
          R"({"format":"vellox-ollama-helper-ready","version":1,"protocol":1,"host":"127.0.0.1","control_port":)" +
              std::to_string(helper.port()) + R"(,"gateway_port":17666,"executable_sha256":")" +
              DIGEST + R"(","pid":)" + std::to_string(reported_pid.load()) +
              R"(,"runtime_schema":2})");
    });
  }
  OllamaHelperConnection record() const {
    return {.endpoint = helper.url(),
            .session_token = TOKEN,
            .pid = ::getpid(),
            .gateway_port = 17666,
            .executable_sha256 = DIGEST};
  }
};

TEST_F(StaleHelper, VerifiesTheWantedHelperOnly) {
  EXPECT_EQ(verify_helper_connection(record(), DIGEST), record());
  EXPECT_EQ(verify_helper_connection(std::nullopt, DIGEST), std::nullopt);
  EXPECT_EQ(verify_helper_connection(record(), std::string(64, 'f')), std::nullopt);
  OllamaHelperConnection other_port = record();
  other_port.gateway_port = 17667;
  EXPECT_EQ(verify_helper_connection(other_port, DIGEST), std::nullopt);
  OllamaHelperConnection bad_token = record();
  bad_token.session_token = "nope";
  EXPECT_EQ(verify_helper_connection(bad_token, DIGEST), std::nullopt);
  reported_pid = 1;
  EXPECT_EQ(verify_helper_connection(record(), DIGEST), std::nullopt);
}

TEST_F(StaleHelper, StopsAStaleHelperOrSaysWhyNot) {
  reported_pid = 1;
  EXPECT_EQ(failure([&] { stop_stale_helper(record()); }),
            "Ollama helper state points to another live process");
  EXPECT_FALSE(stopped);
  reported_pid = ::getpid();
  stop_stale_helper(record());
  EXPECT_TRUE(stopped);
  // Unreachable now: blocked while the recorded process lives, fine once it is gone.
  EXPECT_EQ(failure([&] { stop_stale_helper(record()); }),
            "The previous Ollama helper could not be stopped before migration");
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  OllamaHelperConnection dead = record();
  dead.pid = child;
  EXPECT_NO_THROW(stop_stale_helper(dead));
}

TEST(OllamaHelperProcess, AliveUntilEndedAndReaped) {
  EXPECT_TRUE(process_is_alive(::getpid()));
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(process_is_alive(child));
  ::kill(child, SIGKILL);
  for (int i = 0; i < 200 && process_is_alive(child); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(process_is_alive(child));
}

TEST(OllamaHelperLaunchLock, OneHolderAtATime) {
  base::testing::TempDir temp;
  const fs::path lock_path = temp.path() / "helper-launch.lock";
  {
    const HelperLaunchLock lock(temp.path());
    EXPECT_EQ(base::testing::read_file(lock_path),
              "{\"pid\":" + std::to_string(::getpid()) + "}\n");
    EXPECT_EQ(base::testing::mode_of(lock_path) & 0777, 0600u);
    // While held its time keeps moving, so no waiter ever sees it as abandoned.
    const auto before = base::lstat_path(lock_path)->modification_ns;
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    EXPECT_GT(base::lstat_path(lock_path)->modification_ns, before);
  }
  EXPECT_FALSE(fs::exists(lock_path));

  // A lock left behind 16 s ago is taken at once.
  base::testing::write_file(lock_path, "{\"pid\":1}\n");
  struct timeval old[2] = {{::time(nullptr) - 16, 0}, {::time(nullptr) - 16, 0}};
  ::utimes(lock_path.c_str(), old);
  const auto start = std::chrono::steady_clock::now();
  {
    const HelperLaunchLock lock(temp.path());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // Someone replaced our file: on release theirs stays.
    fs::remove(lock_path);
    base::testing::write_file(lock_path, "{\"pid\":2}\n");
  }
  EXPECT_EQ(base::testing::read_file(lock_path), "{\"pid\":2}\n");
  fs::remove(lock_path);
}

TEST(OllamaHelperLaunchLock, AWaiterGivesUpAfterEightSeconds) {
  base::testing::TempDir temp;
  const HelperLaunchLock held(temp.path());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure([&] { HelperLaunchLock second(temp.path()); }),
            "Ollama helper launch is already in progress");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST(OllamaHelperExecutable, FoundBesideTheServiceAndHashedOnce) {
  base::testing::TempDir temp;
  EXPECT_EQ(resolve_helper_executable_in(temp.path()), std::nullopt);
  const fs::path helper = temp.path() / "vellox-ollama-gateway";
  base::testing::write_file(helper, "#!/bin/sh\n", 0755);
  const auto found = resolve_helper_executable_in(temp.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->sha256, base::sha256_hex(base::as_bytes("#!/bin/sh\n")));
  base::testing::write_file(helper, "#!/bin/sh\nexit 0\n", 0755);  // a new file: hashed again
  EXPECT_EQ(resolve_helper_executable_in(temp.path())->sha256,
            base::sha256_hex(base::as_bytes("#!/bin/sh\nexit 0\n")));
}

TEST(OllamaRuntimePreparation, MigratesWhenNoHelperHoldsTheDatabase) {
  base::testing::TempDir temp;
  const fs::path state = temp.path() / "state";
  const fs::path runtime = ollama_runtime_root(state);
  // A state file left by a helper that is gone: it is dropped and the database migrated.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const OllamaHelperConnection gone{.endpoint = "http://127.0.0.1:1999",
                                    .session_token = TOKEN,
                                    .pid = child,
                                    .gateway_port = 17666,
                                    .executable_sha256 = DIGEST};
  base::testing::write_file(runtime / "helper.json",
                            format::canonical_json(base::Json(gone.document())));
  const PreparedRuntime prepared = prepare_ollama_runtime(state);
  EXPECT_EQ(prepared.helper, std::nullopt);
  EXPECT_FALSE(fs::exists(runtime / "helper.json"));
  EXPECT_FALSE(fs::exists(runtime / "helper-launch.lock"));
  EXPECT_NO_THROW(prepared.database.require_current_schema());
  EXPECT_EQ(prepared.database.path(), runtime / "runtime.db");
}

}  // namespace
}  // namespace vellox::ollama_helper
