/*
 * Runs the parent side of the pack child against small shell scripts that play the child. Each
 * script is written into a temporary folder, and most of them go through run_child, which folds
 * the driver's outcome into one Outcome of error text, result and progress, so that a test can
 * compare all three. The helper choice is checked separately with a table of settings and program
 * paths. Where the driver has to end a running child, the script leaves its process id in a file,
 * and the test asks the system whether that process is gone.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"

namespace vellox::zediduradi_bundle {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::testing::make_dir;
using base::testing::make_symlink;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;

// Returns the path so that the call can be nested in another. The default mode carries the execute
// bit, which both the helper check and the start of the child need.
fs::path write_script(const fs::path& path, std::string_view body, unsigned mode = 0755) {
  write_file(path, "#!/bin/sh\n" + std::string(body) + "\n", mode);
  return path;
}

// What a run of the driver gave: the error's kind and message, or the result.
struct Outcome {
  std::string error;  // "<kind>: <message>", empty on success
  std::optional<Json> result;
  // Completed and total counts in the order the driver reported them; they stay filled when the
  // run fails later.
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
};

// The two paths need not exist, because the driver only passes them on as arguments. Exceptions
// other than the two service errors, such as a failed start, go on to the test.
Outcome run_child(const fs::path& script, const base::Cancel& cancel = {}) {
  Outcome outcome;
  const auto record = [&](std::int64_t done, std::int64_t total) {
    outcome.progress.emplace_back(done, total);
  };
  try {
    outcome.result =
        detail::isolated_pack(script, "/src/model.gguf", "/dst/payload", record, cancel);
  } catch (const errors::IntegrityError& error) {
    outcome.error = std::string("IntegrityError: ") + error.what();
  } catch (const errors::VelloxError& error) {
    outcome.error = std::string("VelloxError: ") + error.what();
  }
  return outcome;
}

// Signal 0 delivers nothing and only asks whether the process exists. ESRCH alone counts as gone,
// since a refusal for lack of permission still means there is a process. A child that was killed
// but not yet waited for also counts as alive, so a false answer shows that it was reaped too.
bool process_alive(const fs::path& pid_file) {
  const pid_t pid = std::stoi(read_file(pid_file));
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// About the least the driver accepts as a success: an object under "result" whose source_sha256 is
// present and not null. The driver does not look at the form of the digest, so "ab" will do.
constexpr const char* RESULT =
    R"({"type":"result","result":{"source_sha256":"ab","archive_bytes":7}})";

// Rows that expect a helper from a setting are paired with a program that does not qualify by
// name, so the setting must have decided. Rows with a bad setting are paired with the real service
// name, so that a fallback to it would show.
TEST(PackChildChoice, TakesOnlyAnExecutableFileAndTheServiceByName) {
  TempDir dir;
  const fs::path tool = write_script(dir / "tool", "exit 0");
  make_symlink(tool, dir / "linked-tool");
  write_file(dir / "plain", "#!/bin/sh\n", 0644);
  make_dir(dir / "folder");
  make_dir(dir / "bin");
  const fs::path service = write_script(dir / "bin/vellox-service", "exit 0");
  // The name is compared in lower case, but the path handed back keeps its own spelling.
  const fs::path shouting = write_script(dir / "bin/VELLOX-Service.EXE", "exit 0");
  const fs::path dev = write_script(dir / "bin/vellox-service-dev", "exit 0");
  // Matches the service name once lowered, so the missing execute bit alone rejects it. It is a
  // separate file from bin/vellox-service only on a case-sensitive file system.
  write_file(dir / "bin/Vellox-Service", "#!/bin/sh\n", 0644);
  // The link is resolved before the name is compared, so "runner" qualifies through its target.
  make_symlink(service, dir / "bin/runner");
  base::testing::ScopedEnvironment home({{"HOME", dir.path().string()}});
  // Chosen paths come back with links resolved, and the temporary folder may itself lie behind
  // one, so the expected paths start from its canonical form.
  const fs::path root = fs::canonical(dir.path());
  struct Case {
    std::optional<std::string> configured;
    fs::path executable;
    std::optional<fs::path> chosen;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, service, root / "bin/vellox-service"},
           {"", service, root / "bin/vellox-service"},
           {std::nullopt, shouting, root / "bin/VELLOX-Service.EXE"},
           {std::nullopt, dev, std::nullopt},
           {std::nullopt, dir / "bin/Vellox-Service", std::nullopt},  // not executable
           {std::nullopt, dir / "bin/runner", root / "bin/vellox-service"},
           {std::nullopt, tool, std::nullopt},
           {tool.string(), dev, root / "tool"},
           {"~/tool", dev, root / "tool"},
           {(dir / "linked-tool").string(), dev, root / "tool"},
           {(dir / "missing").string(), service, std::nullopt},
           {(dir / "plain").string(), service, std::nullopt},
           {(dir / "folder").string(), service, std::nullopt},
       }) {
    SCOPED_TRACE(c.configured.value_or("<unset>") + " / " + c.executable.string());
    EXPECT_EQ(detail::pack_helper_for(c.configured, c.executable), c.chosen);
  }
  // The test program is no service: without a setting nothing qualifies.
  base::testing::ScopedEnvironment unset({{"VELLOX_ZEDIDURADI_PACK_HELPER", std::nullopt}});
  EXPECT_EQ(detail::pack_helper(), std::nullopt);
  base::testing::ScopedEnvironment set({{"VELLOX_ZEDIDURADI_PACK_HELPER", tool.string()}});
  EXPECT_EQ(detail::pack_helper(), root / "tool");
}

TEST(PackChildDriver, FollowsTheLineProtocolAndTheExitStatus) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: success
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    std::optional<std::string> result;
  };
  // Used alone and ahead of other lines, to show that progress queued before a failure still
  // reaches the callback.
  const std::string progress_line = R"({"type":"progress","completed_bytes":5,"total_bytes":9})";
  // Queued lines are handled before the exit status is judged, so "oops" with exit 3 reports the
  // malformed line, not the failed pack. An error stream of blanks trims to nothing and becomes
  // "unknown error". The count 10.0 is refused because it is not an integer, and
  // 99999999999999999999 because it exceeds the signed 64-bit limit of about 9.2e18.
  const std::vector<Case> cases = {
      {"the last result wins",
       "echo '{\"type\":\"result\",\"result\":{\"source_sha256\":\"first\"}}'; echo '" +
           std::string(RESULT) + "'",
       "",
       {},
       R"({"source_sha256":"ab","archive_bytes":7})"},
      {"progress passes unchanged, unknown members ignored",
       "echo '" + progress_line +
           "'; echo '{\"type\":\"progress\",\"completed_bytes\":-5,\"total_bytes\":3,\"x\":1}'; "
           "echo '" +
           RESULT + "'",
       "",
       {{5, 9}, {-5, 3}},
       R"({"source_sha256":"ab","archive_bytes":7})"},
      {"queued progress comes before the exit status",
       "echo '" + progress_line + "'; echo '  disk full ' >&2; exit 1",
       "VelloxError: isolated intramodel pack failed: disk full",
       {{5, 9}},
       std::nullopt},
      {"an empty error stream",
       "exit 1",
       "VelloxError: isolated intramodel pack failed: unknown error",
       {},
       std::nullopt},
      {"death by a signal",
       "echo ' ' >&2; kill -9 $$",
       "VelloxError: isolated intramodel pack failed: unknown error",
       {},
       std::nullopt},
      {"a protocol error comes before the exit status",
       "echo 'oops'; exit 3",
       "IntegrityError: isolated intramodel receipt is malformed",
       {},
       std::nullopt},
      {"no result",
       "exit 0",
       "IntegrityError: isolated intramodel result is incomplete",
       {},
       std::nullopt},
      {"a null source digest",
       "echo '{\"type\":\"result\",\"result\":{\"source_sha256\":null}}'",
       "IntegrityError: isolated intramodel result is incomplete",
       {},
       std::nullopt},
      {"a blank line",
       "echo",
       "IntegrityError: isolated intramodel receipt is malformed",
       {},
       std::nullopt},
      {"a fractional count",
       "echo '{\"type\":\"progress\",\"completed_bytes\":10.0,\"total_bytes\":3}'",
       "IntegrityError: isolated intramodel progress is malformed",
       {},
       std::nullopt},
      {"a missing count",
       "echo '{\"type\":\"progress\",\"completed_bytes\":1}'",
       "IntegrityError: isolated intramodel progress is malformed",
       {},
       std::nullopt},
      {"a count beyond 64 bits",
       "echo '{\"type\":\"progress\",\"completed_bytes\":1,\"total_bytes\":99999999999999999999}'",
       "IntegrityError: isolated intramodel progress is malformed",
       {},
       std::nullopt},
      {"another type",
       "echo '{\"type\":\"hello\"}'",
       "IntegrityError: isolated intramodel receipt is unsupported",
       {},
       std::nullopt},
      {"no type",
       "echo '{\"result\":{}}'",
       "IntegrityError: isolated intramodel receipt is unsupported",
       {},
       std::nullopt},
      {"a result that is an array",
       "echo '{\"type\":\"result\",\"result\":[]}'",
       "IntegrityError: isolated intramodel receipt is unsupported",
       {},
       std::nullopt},
      {"a line that is no object",
       "echo '[1]'",
       "IntegrityError: isolated intramodel receipt is unsupported",
       {},
       std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Numbered file names keep the scripts apart without putting the case names, which contain
    // spaces and commas, into paths.
    const Outcome outcome = run_child(write_script(dir / ("child" + std::to_string(i)), c.body));
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.progress, c.progress);
    if (c.result) {
      ASSERT_TRUE(outcome.result.has_value());
      // Compared as parsed JSON, not as text from the child.
      EXPECT_EQ(*outcome.result, base::parse_json(*c.result));
    }
  }
}

// printf repeats its format for each argument, so every one ends in a bar and an extra or missing
// argument would show. cat reads the input to its end, and the empty file proves that the child
// got no data there.
TEST(PackChildDriver, StartsTheChildWithItsCommandLineAndNoInput) {
  TempDir dir;
  const fs::path script = write_script(dir / "child",
                                       "printf '%s|' \"$0\" \"$@\" > \"$(dirname \"$0\")/args\"; "
                                       "cat > \"$(dirname \"$0\")/input\"; echo '" +
                                           std::string(RESULT) + "'");
  const Outcome outcome = run_child(script);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(read_file(dir / "args"),
            script.string() + "|--intramodel-pack|/src/model.gguf|/dst/payload|");
  EXPECT_EQ(read_file(dir / "input"), "");
  // A program that cannot be started surfaces as the system's error, before there is any output to
  // judge, and not as one of the service errors.
  EXPECT_THROW(detail::isolated_pack(dir / "missing", "a", "b", {}, {}), std::system_error);
}

// The error stream is written first, so a driver that read only the output would leave the child
// stuck there. Its 3000000 bytes also exceed the 1 MiB that is kept; the rest must still be read
// and dropped. The 5000 progress lines have over 200 bytes each, more than 1000000 bytes in all.
TEST(PackChildDriver, AChattyChildNeverBlocksOnItsPipes) {
  TempDir dir;
  // Far more than a pipe holds on both streams before the child can exit.
  const fs::path script = write_script(
      dir / "child",
      "head -c 3000000 /dev/zero | tr '\\0' e >&2\n"
      "i=0; while [ $i -lt 5000 ]; do "
      "echo '{\"type\":\"progress\",\"completed_bytes\":1,\"total_bytes\":2,\"pad\":\"" +
          std::string(200, 'p') + "\"}'; i=$((i+1)); done\necho '" + RESULT + "'");
  const Outcome outcome = run_child(script);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.progress.size(), 5000u);
}

TEST(PackChildDriver, FailuresWhileRunningStopTheChild) {
  TempDir dir;
  // A type the driver knows nothing of, to show that an exception from the callback comes through
  // unchanged.
  struct Cancelled {};
  struct Case {
    std::string name;
    std::string body;
    bool cancel;
  };
  // exec keeps the shell's process id, so the recorded number belongs to the sleep itself. The
  // last script ignores TERM, so it goes away only if the stop moves on to a stronger signal.
  for (const Case& c : std::vector<Case>{
           {"cancelled at once", "echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 60", true},
           {"a protocol error", "echo $$ > \"$(dirname \"$0\")/pid\"; echo bad; exec sleep 60",
            false},
           {"a child that ignores the termination signal",
            "trap '' TERM; echo $$ > \"$(dirname \"$0\")/pid\"; echo bad; "
            "while :; do sleep 0.1; done",
            false},
       }) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / c.name;
    make_dir(folder);
    const fs::path script = write_script(folder / "child", c.body);
    int calls = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    // The driver calls this before it handles lines in each round, so the wait also holds back the
    // "bad" line until the process id is written. The redirection creates the file before echo
    // fills it, hence the check for content.
    const auto cancel = [&] {
      // Waits for the child to have started, so that the stop has a process to end.
      if (!base::testing::eventually(
              [&] { return fs::exists(folder / "pid") && !read_file(folder / "pid").empty(); })) {
        ADD_FAILURE() << "the child never started";
        throw Cancelled{};
      }
      ++calls;
      if (c.cancel) throw Cancelled{};
    };
    const auto call = [&] {
      detail::isolated_pack(
          script, "s", "d", [&](std::int64_t a, std::int64_t b) { progress.emplace_back(a, b); },
          cancel);
    };
    if (c.cancel) {
      EXPECT_THROW(call(), Cancelled);
      EXPECT_EQ(calls, 1);
    } else {
      EXPECT_THROW(call(), errors::IntegrityError);
    }
    EXPECT_TRUE(progress.empty());
    // Asked right after the exception arrives, so the driver must have ended and reaped the child
    // before rethrowing.
    EXPECT_FALSE(process_alive(folder / "pid"));
  }
}

// The background sleep inherits both pipes and keeps them open for 30 seconds after the child has
// exited. The driver waits at most its 3 second grace for the streams to end, then takes the
// result line already queued. The sleep's own process id is saved so that the test can end it
// afterwards.
TEST(PackChildDriver, AGrandchildHoldingThePipesDelaysTheResultOnlyBriefly) {
  TempDir dir;
  const fs::path script =
      write_script(dir / "child", "sleep 30 & echo $! > \"$(dirname \"$0\")/pid\"; echo '" +
                                      std::string(RESULT) + "'");
  const Outcome outcome = run_child(script);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.result->at("archive_bytes"), Json(7));
  ::kill(std::stoi(read_file(dir / "pid")), SIGKILL);
}

}  // namespace
}  // namespace vellox::zediduradi_bundle
