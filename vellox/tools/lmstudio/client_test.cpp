/*
 * Tests the client that drives the `lms` command line: finding the binary, running it, reading its
 * JSON, and the server, import and model operations built on that. A test puts an executable in a
 * temporary folder, either a shell script or a FakeLms, builds an LMSClient on it, and compares
 * the returned JSON, the error text and the commands the fake recorded. Replies and configuration
 * for the fake must be set before the client call they shape, and the call log cleared before a
 * sequence is compared exactly. PATH, HOME and the working folder belong to the whole process, so
 * tests that change them do so for a limited scope.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"
#include "vellox/tools/testing/fake_lms.hpp"

namespace vellox::lmstudio {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::testing::ScopedEnvironment;
using base::testing::TempDir;
using errors::VelloxError;
using ::testing::ElementsAre;
using testing::FakeLms;
using testing::FakeLmsReply;
using Calls = std::vector<std::vector<std::string>>;

// A shell script standing in for `lms` where the fake's fixed replies are not enough.
fs::path script(const fs::path& path, const std::string& body, unsigned mode = 0755) {
  // The interpreter line is added here, so the body is plain shell commands. Writing to a path
  // already used replaces the script, which lets a loop give one "lms" a new behaviour per case.
  base::testing::write_file(path, "#!/bin/sh\n" + body + "\n", mode);
  return path;
}

// The message of the VelloxError `action` throws, and whether a cause is nested in it.
struct Failure {
  // Also carries the marker texts of failure_of, so an unexpected outcome shows up as a readable
  // mismatch.
  std::string message;
  bool nested = false;
};
// Turns the outcome of a call into a value that can be compared. An action that throws nothing
// gives "no failure", and another std::exception gives its text behind a prefix, so neither can
// equal an expected client message.
template <class Action>
Failure failure_of(Action&& action) {
  try {
    action();
  } catch (const VelloxError& error) {
    Failure out{error.what(), false};
    try {
      // Does nothing when the error carries no std::nested_exception, so the flag stays false.
      // Otherwise the cause is thrown again and caught just below, whatever its type.
      std::rethrow_if_nested(error);
    } catch (...) {
      out.nested = true;
    }
    return out;
  } catch (const std::exception& error) {
    return {std::string("unexpected exception: ") + error.what(), false};
  }
  return {"no failure", false};
}

// Every block sets or unsets VELLOX_LMS_BINARY itself, so a value from the developer's shell
// cannot decide the result.
TEST(FindLmsBinary, TakesTheOnlyCandidateItIsGivenAndSearchesOtherwise) {
  TempDir dir;
  const fs::path bin = dir / "bin";
  base::testing::make_dir(bin);
  const fs::path real = script(dir / "real-lms", "exit 0");
  // The entry on PATH is a link, so a result equal to the target shows that the finder resolves
  // links and does not return the path it looked up.
  fs::create_symlink(real, bin / "lms");
  const fs::path plain = script(dir / "not-executable", "exit 0", 0644);
  const fs::path home = dir / "home";
  base::testing::make_dir(home);
  // Both search roots point into the temporary folder, so an `lms` installed on the machine
  // running the tests cannot be picked up.
  ScopedEnvironment env({{"PATH", bin.string()}, {"HOME", home.string()}});

  {
    SCOPED_TRACE("the variable names a file that cannot run: no fallback to PATH");
    ScopedEnvironment set({{"VELLOX_LMS_BINARY", plain.string()}});
    EXPECT_EQ(find_lms_binary(), std::nullopt);
    // The constructor itself refuses when no binary is found, so no client exists without one that
    // passed the check.
    EXPECT_EQ(failure_of([] { LMSClient client; }).message,
              "LM Studio CLI is not installed or executable");
  }
  {
    SCOPED_TRACE("an empty variable is unset: PATH, and a link there resolves to its target");
    ScopedEnvironment set({{"VELLOX_LMS_BINARY", std::string()}});
    EXPECT_EQ(find_lms_binary(), real);
    EXPECT_EQ(LMSClient().binary(), real);
  }
  {
    SCOPED_TRACE("an explicit path is the only candidate, even empty or a folder");
    ScopedEnvironment set({{"VELLOX_LMS_BINARY", std::nullopt}});
    // An empty path passed as an argument differs from no argument. PATH still offers a runnable
    // `lms` here, so nullopt proves that no search took place.
    EXPECT_EQ(find_lms_binary(fs::path()), std::nullopt);
    // On a folder the execute bit means permission to enter it, so a test of that bit alone would
    // not rule this candidate out.
    EXPECT_EQ(find_lms_binary(bin), std::nullopt);
    EXPECT_EQ(find_lms_binary(dir / "missing"), std::nullopt);
    EXPECT_EQ(find_lms_binary(plain), std::nullopt);
    EXPECT_EQ(find_lms_binary(bin / "lms"), real);
  }
  {
    SCOPED_TRACE("nothing on PATH: the home candidates in order, \"~\" expanded");
    ScopedEnvironment set({{"VELLOX_LMS_BINARY", std::nullopt}, {"PATH", (dir / "none").string()}});
    EXPECT_EQ(find_lms_binary(), std::nullopt);
    base::testing::make_dir(home / ".lmstudio");
    base::testing::make_dir(home / ".lmstudio/bin");
    // The .exe is created first and found on its own; once a plain `lms` appears beside it, that
    // one wins. Creating them the other way round would not show the order.
    const fs::path exe = script(home / ".lmstudio/bin/lms.exe", "exit 0");
    EXPECT_EQ(find_lms_binary(), exe);
    const fs::path lms = script(home / ".lmstudio/bin/lms", "exit 0");
    EXPECT_EQ(find_lms_binary(), lms);
    // An explicit path gets the "~" expansion too, and it picks the .exe although the search would
    // now prefer `lms`.
    EXPECT_EQ(find_lms_binary(fs::path("~/.lmstudio/bin/lms.exe")), exe);
  }
}

// An empty PATH entry (leading, trailing or doubled ":") names no folder, not the working one: an
// "lms" planted wherever the service runs is never picked.
TEST(FindLmsBinary, EmptySearchPathEntriesAreNotTheWorkingFolder) {
  TempDir dir;
  const fs::path work = dir / "work";
  base::testing::make_dir(work);
  script(work / "lms", "exit 0");
  const fs::path home = dir / "home";
  base::testing::make_dir(home);
  const fs::path bin = dir / "bin";
  base::testing::make_dir(bin);
  const fs::path previous = fs::current_path();
  // The planted `lms` lies in the working folder, so reading an empty entry as "." would find it.
  // The checks up to the restore at the end use EXPECT, which carries on after a failure, so later
  // tests do not inherit this folder.
  fs::current_path(work);
  // A lone ":" is two empty entries; the others put the empty entry first, last and in the middle.
  // The named folders do not exist, so a hit could come only from the working folder.
  for (const std::string& path :
       {std::string(":"), ":" + (dir / "none").string(), (dir / "none").string() + ":",
        std::string("/nowhere::/nothing")}) {
    SCOPED_TRACE(path);
    ScopedEnvironment env(
        {{"PATH", path}, {"HOME", home.string()}, {"VELLOX_LMS_BINARY", std::nullopt}});
    EXPECT_EQ(find_lms_binary(), std::nullopt);
  }
  const fs::path real = script(bin / "lms", "exit 0");
  {
    // Two empty entries come before the real folder: they must be skipped without ending the
    // search.
    ScopedEnvironment env({{"PATH", "::" + bin.string()},
                           {"HOME", home.string()},
                           {"VELLOX_LMS_BINARY", std::nullopt}});
    EXPECT_EQ(find_lms_binary(), real);
  }
  fs::current_path(previous);
}

// Covers the order in which a finished child is judged: the size of its output, then its exit
// status, then whether stdout decodes as UTF-8.
TEST(LmsRun, JudgesSizeBeforeStatusAndReportsFailuresAsTheClientSays) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> arguments;
    std::string message;
    bool nested;
  };
  const std::string limit = std::to_string(MAX_CLI_OUTPUT);
  // One byte past the bound is the smallest output that must be refused; the bound itself is
  // accepted further down.
  const std::string over = std::to_string(MAX_CLI_OUTPUT + 1);
  // In the first case the script also exits 3, yet the size message is expected, so size outranks
  // status. "kill -9 $$" makes the shell kill itself, giving -9, and its empty stderr leaves the
  // first argument as the detail. The octal escape 377 is byte 0xFF, which UTF-8 never contains:
  // in stderr it is replaced so the error can still be shown, while in stdout it is an error with
  // the decoding failure nested.
  for (const Case& c : std::vector<Case>{
           {"stdout over the bound, even with a failing status",
            "head -c " + over + " /dev/zero; exit 3",
            {"ls"},
            "LM Studio CLI output exceeds the safety limit",
            false},
           {"stderr over the bound",
            "head -c " + over + " /dev/zero >&2",
            {"ls"},
            "LM Studio CLI output exceeds the safety limit",
            false},
           {"non-zero exit, stderr trimmed",
            "printf '  no server \\n' >&2; exit 4",
            {"server", "stop"},
            "LM Studio CLI exited 4: no server",
            false},
           {"non-zero exit with empty stderr names the first argument",
            "exit 1",
            {"server", "stop"},
            "LM Studio CLI exited 1: server",
            false},
           {"stderr that is not UTF-8 shows U+FFFD",
            "printf 'bad \\377 byte' >&2; exit 2",
            {"ls"},
            "LM Studio CLI exited 2: bad \xEF\xBF\xBD byte",
            false},
           {"a signal gives its negated number",
            "kill -9 $$",
            {"ls"},
            "LM Studio CLI exited -9: ls",
            false},
           {"stdout that is not UTF-8",
            "printf '[\"\\377\"]'",
            {"ls", "--json"},
            "LM Studio CLI output is not UTF-8",
            true},
       }) {
    SCOPED_TRACE(c.name);
    const LMSClient client(script(dir / "lms", c.body));
    const Failure failure = failure_of([&] { client.run(c.arguments); });
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.nested, c.nested);
  }

  SCOPED_TRACE("exactly the bound passes; a byte-order mark is kept");
  // Zero bytes are valid UTF-8, so nothing but the size is under test here.
  const LMSClient at_limit(script(dir / "lms", "head -c " + limit + " /dev/zero"));
  EXPECT_EQ(at_limit.run({"ls"}).size(), MAX_CLI_OUTPUT);
  // The octal escapes spell the bytes EF BB BF. Because run leaves them in place, the JSON readers
  // see the mark and refuse it, as their own test expects.
  const LMSClient bom(script(dir / "lms", "printf '\\357\\273\\277x'"));
  EXPECT_EQ(bom.run({"ls"}), "\xEF\xBB\xBFx");
}

TEST(LmsRun, KillsAChildPastItsTimeLimitAndNamesTheArguments) {
  TempDir dir;
  const fs::path marker = dir / "finished";
  // The second constructor argument is the time limit in seconds: 0.3 against a script that sleeps
  // for 5.
  const LMSClient client(script(dir / "lms", "sleep 5; touch '" + marker.string() + "'"), 0.3);
  const auto started = std::chrono::steady_clock::now();
  const Failure failure = failure_of([&] { client.run({"load", "a b"}); });
  // The 3 seconds lie between the limit and the sleep: wide enough for a slow machine, yet too
  // short for a client that waited for the script.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // The arguments are joined with single spaces and not quoted, so "a b" cannot be told from two
  // arguments in the message.
  EXPECT_EQ(failure.message, "LM Studio CLI failed to execute: load a b");
  EXPECT_TRUE(failure.nested);
  // The call's own limit replaces the client's.
  EXPECT_EQ(failure_of([&] { client.run({"ls"}, 0.1); }).message,
            "LM Studio CLI failed to execute: ls");

  SCOPED_TRACE("an executable that went away cannot start");
  // The client has to be built while the file exists, since construction checks the binary.
  // Removing it afterwards leaves the start of the process as the step that fails.
  const LMSClient gone(script(dir / "gone", "exit 0"));
  fs::remove(dir / "gone");
  EXPECT_EQ(failure_of([&] {
              gone.run({"ps", "--json"});
            }).message,
            "LM Studio CLI failed to execute: ps --json");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(LmsJsonReaders, AcceptOnlyStrictListsAndObjects) {
  TempDir dir;
  FakeLms fake(dir.path());
  LMSClient client(fake.binary());
  struct Case {
    std::string name;
    std::string output;
    std::string message;  // empty: accepted
    bool nested = false;
  };
  // Text that is not a single JSON document fails with the parser's error nested. Valid JSON of
  // the wrong shape, or with a repeated key, fails with a plain message. One bad element spoils
  // the whole list: "[{}, 1]" is refused, not cut down to its first entry.
  for (const Case& c : std::vector<Case>{
           {"empty list", "[]\n", ""},
           {"an object is no list", "{}", "LM Studio CLI returned an invalid model list"},
           {"a number in the list", "[{}, 1]", "LM Studio CLI returned an invalid model list"},
           {"a repeated key deep inside", R"([{"a": {"b": [{"id": 1, "id": 2}]}}])",
            "LM Studio JSON repeats key 'id'"},
           {"a key holding a quote is shown in double quotes", R"([{"it's": 1, "it's": 2}])",
            "LM Studio JSON repeats key \"it's\""},
           {"byte-order mark", "\xEF\xBB\xBF[]", "LM Studio CLI returned invalid JSON", true},
           {"not JSON", "models: none", "LM Studio CLI returned invalid JSON", true},
           {"two documents", "[] []", "LM Studio CLI returned invalid JSON", true},
       }) {
    SCOPED_TRACE(c.name);
    // The bytes go out as given, so a case can hold output that no JSON writer would produce.
    fake.set_reply("ls", {.stdout_bytes = c.output});
    if (c.message.empty()) {
      EXPECT_EQ(client.models(), Json::array());
      continue;
    }
    const Failure failure = failure_of([&] { client.models(); });
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.nested, c.nested);
  }
  // Fields the client does not know, and the types inside them, must survive: 1 stays an integer,
  // 2.5 a fraction and null a null.
  fake.set_reply("ps", {.stdout_bytes = R"([{"identifier": "x", "extra": [1, 2.5, null]}])"});
  EXPECT_EQ(client.loaded(), base::parse_json(R"([{"identifier": "x", "extra": [1, 2.5, null]}])"));
  // A list is valid JSON but not the object a status must be, so the message differs from that of
  // a malformed status below.
  fake.set_reply("server-status", {.stdout_bytes = "[]"});
  EXPECT_EQ(failure_of([&] { client.server_status(); }).message,
            "LM Studio CLI returned an invalid object");
  // The version is plain text, not JSON, and is returned with the surrounding white space removed.
  fake.set_reply("--version", {.stdout_bytes = "  lms 0.3.1\n"});
  EXPECT_EQ(client.version(), "lms 0.3.1");
}

TEST(LmsServer, StatusIsCheckedInEitherState) {
  TempDir dir;
  FakeLms fake(dir.path());
  const LMSClient client(fake.binary());
  // The port must be an integer from 1 to 65535 even when the server is stopped, so 0 and 65536
  // fall just outside. The values true and 1234.0 are not accepted as integers, nor the string
  // "true" as a boolean, and both members are required.
  for (const std::string status : {
           R"({"running": false, "port": 0})",
           R"({"running": true, "port": 65536})",
           R"({"running": true, "port": true})",
           R"({"running": true, "port": 1234.0})",
           R"({"running": false})",
           R"({"running": "true", "port": 1234})",
           R"({"port": 1234})",
       }) {
    SCOPED_TRACE(status);
    fake.set_reply("server-status", {.stdout_bytes = status});
    EXPECT_EQ(failure_of([&] { client.server_status(); }).message,
              "LM Studio server status is malformed");
  }
  // 65535 is the highest port accepted. The result drops the extra member and puts "running"
  // before "port", whatever order the command printed.
  fake.set_reply("server-status",
                 {.stdout_bytes = R"({"port": 65535, "extra": 1, "running": false})"});
  EXPECT_EQ(write_json(client.server_status()), R"({"running":false,"port":65535})");

  SCOPED_TRACE("a wait of 0 seconds makes one query");
  fake.clear_calls();
  // The state is looked at before the deadline is tested, so a zero timeout still gives one query
  // and not an immediate failure.
  EXPECT_EQ(failure_of([&] { client.wait_for_server(true, {.timeout_seconds = 0}); }).message,
            "LM Studio server did not start in time");
  EXPECT_EQ(fake.calls(), (Calls{{"server", "status", "--json"}}));
}

TEST(LmsServer, StartsOnlyOnLoopbackAndConfirmsByPolling) {
  TempDir dir;
  FakeLms fake(dir.path());
  LMSClient client(fake.binary());
  // Only the literal addresses pass: "localhost" is refused although it usually means loopback. A
  // port outside 1 to 65535 gets the same message as a bad address.
  for (const ServerStartOptions& refused : std::vector<ServerStartOptions>{
           {.port = 1234, .bind = "0.0.0.0"},
           {.port = 1234, .bind = "localhost"},
           {.port = 0, .bind = "127.0.0.1"},
           {.port = 65536, .bind = "::1"},
       }) {
    SCOPED_TRACE(refused.bind + ":" + std::to_string(refused.port));
    EXPECT_EQ(failure_of([&] { client.start_server(refused); }).message,
              "Vellox may start LM Studio only on a loopback address");
  }
  EXPECT_TRUE(fake.calls().empty());

  // The server reports running only at the third look.
  fake.set_config(JsonObject{{"start_after_looks", 2}});
  EXPECT_EQ(write_json(client.start_server({.port = 4321, .bind = "::1"})),
            R"({"running":true,"port":4321,"started_by_vellox":true})");
  // With parentheses this is the count constructor: three copies of one command. Two looks find
  // the server still down and the third finds it running.
  const Calls status(3, {"server", "status", "--json"});
  Calls expected = {{"server", "start", "--port", "4321", "--bind", "::1"}};
  expected.insert(expected.end(), status.begin(), status.end());
  EXPECT_EQ(fake.calls(), expected);

  fake.clear_calls();
  EXPECT_EQ(write_json(client.stop_server()),
            R"({"running":false,"port":4321,"stopped_by_vellox":true})");
  // Stopping is confirmed as well: a status query follows the stop command, and the result comes
  // back with the stop flag added.
  EXPECT_EQ(fake.calls(), (Calls{{"server", "stop"}, {"server", "status", "--json"}}));

  SCOPED_TRACE("a server on another port fails the start and is left running");
  // Makes the fake come up on 1235, which is not the port the default options ask for.
  fake.set_config(JsonObject{{"start_port", 1235}});
  fake.clear_calls();
  EXPECT_EQ(failure_of([&] { client.start_server(); }).message,
            "LM Studio server started on an unexpected port");
  // One start and one status query: a wrong port ends the wait at once, and no stop is sent to a
  // server that may belong to someone else.
  EXPECT_EQ(fake.calls().size(), 2u);
  EXPECT_EQ(write_json(client.server_status()), R"({"running":true,"port":1235})");
}

// Gives the import tests a source file and a models folder that the fake imports into, both inside
// one temporary folder.
class LmsImport : public ::testing::Test {
 protected:
  LmsImport() : fake(dir.path()), client(fake.binary()) {
    base::testing::make_dir(dir / "src");
    base::testing::write_file(source, "GGUF model bytes");
    fake.set_config(JsonObject{{"models_root", models.string()}});
  }
  // Must stay the first member: the fake, the client and both paths are built from it, and members
  // are initialised in the order they are declared.
  TempDir dir;
  FakeLms fake;
  LMSClient client;
  fs::path source = dir / "src" / "Model-Q4.gguf";
  fs::path models = dir / "models";
};

// Bad input is refused with no command run. The first case is wrong twice, in strategy and in
// source, and expects the strategy message, which fixes the order of those two checks.
TEST_F(LmsImport, RefusesBadInputInOrderBeforeAnyCommand) {
  base::testing::write_file(dir / "src/x.bin", "x");
  // The name ends in .gguf but the target does not. The check has to look at the resolved path,
  // and the message names that path.
  base::testing::make_symlink(dir / "src/x.bin", dir / "src/x.gguf");
  base::testing::make_dir(dir / "src/folder.gguf");
  // std::filesystem takes a name with only a leading dot as a stem without an extension, so this
  // file does not count as a .gguf.
  base::testing::write_file(dir / "src/.gguf", "x");
  const std::string not_gguf = "LM Studio import source is not a GGUF: ";
  struct Case {
    std::string name;
    fs::path path;
    std::string user_repo;
    std::string strategy;
    ImportOptions options;
    std::string message;
  };
  const std::string repo = "pub/repo";
  // Apart from the first, each case breaks a single rule, so its message can come only from that
  // rule. A repository needs exactly one slash with text on both sides, and a backslash does not
  // stand in for it.
  for (const Case& c : std::vector<Case>{
           {"strategy in another case, source missing",
            dir / "missing",
            repo,
            "Copy",
            {},
            "LM Studio import requires an explicit safe strategy"},
           {"unlisted strategy",
            source,
            repo,
            "move",
            {},
            "LM Studio import requires an explicit safe strategy"},
           {"a link named .gguf to a .bin names its target",
            dir / "src/x.gguf",
            repo,
            "copy",
            {},
            not_gguf + (dir / "src/x.bin").string()},
           {"a folder",
            dir / "src/folder.gguf",
            repo,
            "copy",
            {},
            not_gguf + (dir / "src/folder.gguf").string()},
           {"a name that is only an extension",
            dir / "src/.gguf",
            repo,
            "copy",
            {},
            not_gguf + (dir / "src/.gguf").string()},
           {"missing file",
            dir / "src/none.gguf",
            repo,
            "copy",
            {},
            not_gguf + (dir / "src/none.gguf").string()},
           {"no slash",
            source,
            "pub",
            "copy",
            {},
            "LM Studio user repository must be publisher/repository"},
           {"empty repository",
            source,
            "pub/",
            "copy",
            {},
            "LM Studio user repository must be publisher/repository"},
           {"empty publisher",
            source,
            "/repo",
            "copy",
            {},
            "LM Studio user repository must be publisher/repository"},
           {"three parts",
            source,
            "pub/repo/x",
            "copy",
            {},
            "LM Studio user repository must be publisher/repository"},
           {"backslash",
            source,
            "pub\\repo",
            "copy",
            {},
            "LM Studio user repository must be publisher/repository"},
           {"negative wait",
            source,
            repo,
            "copy",
            {.index_wait_seconds = -0.5},
            "LM Studio index wait values must be positive"},
           {"zero poll",
            source,
            repo,
            "copy",
            {.index_poll_seconds = 0},
            "LM Studio index wait values must be positive"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of([&] {
                client.import_model(c.path, c.user_repo, c.strategy, c.options);
              }).message,
              c.message);
  }
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(LmsImport, ImportsAndWaitsForTheIndex) {
  // HOME is moved to the source folder so that "~/Upper.GGUF" names the file written next.
  ScopedEnvironment env({{"HOME", (dir / "src").string()}});
  base::testing::write_file(dir / "src/Upper.GGUF", "GGUF");
  // Listed only at the third look: home folder expanded, extension compared without case.
  fake.set_config(JsonObject{{"models_root", models.string()}, {"index_after_looks", 2}});
  const Json result =
      client.import_model("~/Upper.GGUF", "pub/repo", "hard-link", {.index_poll_seconds = 0.01});
  const fs::path real = dir / "src/Upper.GGUF";
  EXPECT_EQ(result.at("source"), Json(real.string()));
  EXPECT_EQ(result.at("expected_relative_path"), Json("pub/repo/Upper.GGUF"));
  EXPECT_EQ(result.at("imported_models").size(), 1u);
  EXPECT_EQ(result.at("imported_models").at(0).at("path"), Json("pub/repo/Upper.GGUF"));
  EXPECT_EQ(result.at("indexed"), Json(true));
  EXPECT_EQ(result.at("mapping_verified"), Json(true));
  EXPECT_EQ(result.at("output"),
            Json("Imported " + real.string() + " to " + (models / "pub/repo/Upper.GGUF").string()));
  // The entry is missing from the first two looks, so at least two poll pauses of 0.01 seconds lie
  // in the measured wait.
  EXPECT_GT(result.at("index_wait_elapsed_seconds").as_float(), 0.0);
  // Compares the member names in sequence: the order of the result is checked along with its
  // content.
  std::vector<std::string> members;
  for (const auto& member : result.as_object()) members.emplace_back(member.key);
  EXPECT_THAT(members, ElementsAre("source", "user_repo", "expected_relative_path", "strategy",
                                   "dry_run", "output", "imported_models", "indexed",
                                   "index_wait_elapsed_seconds", "mapping_verified"));
  // Two names of one file share an inode number, which a copy would not. Both paths lie in the
  // same temporary folder, as hard links cannot cross file systems.
  struct stat a = {}, b = {};
  ASSERT_EQ(::stat(real.c_str(), &a), 0);
  ASSERT_EQ(::stat((models / "pub/repo/Upper.GGUF").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);  // a hard link, the source kept
  const Calls calls = fake.calls();
  // One import and three looks at the list. ASSERT stops the test here on another count, before
  // the indexing below could run past the end.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"import", real.string(), "--user-repo", "pub/repo",
                                                "--hard-link", "--yes"}));
  EXPECT_EQ(calls[3], (std::vector<std::string>{"ls", "--json"}));
}

TEST_F(LmsImport, MatchesEveryListedIdentityWithoutCaseAndKeepsEntriesAsPrinted) {
  // The import's own entry stays unlisted; the list already names the file in other spellings.
  fake.set_config(JsonObject{{"models_root", models.string()}, {"index_after_looks", 100}});
  // In JSON the doubled backslash is one, so the first path matches once separators and case are
  // evened out. The second entry has a number as its path and matches through
  // indexedModelIdentifier. The third names another file and must be left out.
  const Json listed = base::parse_json(R"([
    {"path": "PUB\\REPO\\MODEL-Q4.GGUF", "modelKey": "one"},
    {"path": 7, "indexedModelIdentifier": "pub/repo/model-q4.gguf"},
    {"path": "pub/repo/other.gguf"}
  ])");
  fake.set_models(listed);
  // A wait of 0 still reads the list once, which is enough because the matching entries are there
  // from the start.
  const Json result = client.import_model(source, "pub/repo", "copy", {.index_wait_seconds = 0});
  EXPECT_EQ(result.at("imported_models"), Json(JsonArray{listed.at(0), listed.at(1)}));
  EXPECT_EQ(result.at("expected_relative_path"), Json("pub/repo/Model-Q4.gguf"));
  EXPECT_EQ(base::testing::read_file(models / "pub/repo/Model-Q4.gguf"), "GGUF model bytes");
}

TEST_F(LmsImport, NoMatchInTimeIsNoFailureAndADryRunReadsNoList) {
  fake.set_config(JsonObject{{"models_root", models.string()}, {"index_after_looks", 100}});
  // At one look per 0.05 seconds, a wait of 0.2 allows about five, far from the 100 the fake
  // needs. The call must return normally with "indexed" false.
  const Json late = client.import_model(source, "pub/repo", "symbolic-link",
                                        {.index_wait_seconds = 0.2, .index_poll_seconds = 0.05});
  EXPECT_EQ(late.at("indexed"), Json(false));
  EXPECT_EQ(late.at("mapping_verified"), Json(false));
  EXPECT_EQ(late.at("imported_models"), Json::array());
  EXPECT_GE(late.at("index_wait_elapsed_seconds").as_float(), 0.2);
  EXPECT_EQ(fs::read_symlink(models / "pub/repo/Model-Q4.gguf"), source);

  fake.clear_calls();
  // The single recorded command shows that a dry run never reads the list, so "indexed" is false
  // while "mapping_verified" is still true.
  const Json dry = client.import_model(source, "pub/dry", "copy", {.dry_run = true});
  EXPECT_EQ(fake.calls(), (Calls{{"import", source.string(), "--user-repo", "pub/dry", "--copy",
                                  "--yes", "--dry-run"}}));
  EXPECT_EQ(dry.at("dry_run"), Json(true));
  EXPECT_EQ(dry.at("indexed"), Json(false));
  EXPECT_EQ(dry.at("mapping_verified"), Json(true));
  EXPECT_EQ(dry.at("index_wait_elapsed_seconds"), Json(0.0));
  EXPECT_FALSE(fs::exists(models / "pub/dry"));

  SCOPED_TRACE("a failing look at the list ends the import with its error");
  fake.set_reply("ls", {.stdout_bytes = "{}"});
  EXPECT_EQ(failure_of([&] { client.import_model(source, "pub/third", "copy"); }).message,
            "LM Studio CLI returned an invalid model list");
  // The list is read after the import command has run, so its error leaves the imported file in
  // place: nothing is rolled back.
  EXPECT_TRUE(fs::exists(models / "pub/third/Model-Q4.gguf"));
}

TEST(LmsModels, LoadsAndUnloadsWithTheirArguments) {
  TempDir dir;
  FakeLms fake(dir.path());
  LMSClient client(fake.binary());
  fake.set_models(base::parse_json(R"([{"modelKey": "pub/repo/m", "path": "pub/repo/m.gguf"}])"));

  EXPECT_EQ(failure_of([&] { client.load("pub/repo/m", {.context_length = 0}); }).message,
            "LM Studio context length must be positive");
  EXPECT_TRUE(fake.calls().empty());

  // An estimate loads nothing, so no `ps` follows, and "loaded" is null instead of an empty list.
  const Json estimate = client.load("pub/repo/m", {.context_length = 8192, .estimate_only = true});
  EXPECT_EQ(
      fake.calls(),
      (Calls{{"load", "pub/repo/m", "--yes", "--context-length", "8192", "--estimate-only"}}));
  EXPECT_EQ(write_json(estimate),
            R"({"model_key":"pub/repo/m","identifier":null,"estimate_only":true,)"
            R"("output":"Estimated memory for pub/repo/m: 1 GB","loaded":null})");

  fake.clear_calls();
  // After a real load the client asks `ps` and reports the entry with the identifier it requested.
  const Json loaded = client.load("pub/repo/m", {.identifier = "vx-1", .gpu = "max"});
  EXPECT_EQ(fake.calls(),
            (Calls{{"load", "pub/repo/m", "--yes", "--identifier", "vx-1", "--gpu", "max"},
                   {"ps", "--json"}}));
  EXPECT_EQ(loaded.at("identifier"), Json("vx-1"));
  EXPECT_EQ(loaded.at("output"), Json("Model loaded: vx-1"));
  ASSERT_EQ(loaded.at("loaded").size(), 1u);
  EXPECT_EQ(loaded.at("loaded").at(0).at("identifier"), Json("vx-1"));

  fake.clear_calls();
  client.load("pub/repo/m");
  // Options left unset add no arguments. The front entry is compared because a `ps` query comes
  // after the load.
  EXPECT_EQ(fake.calls().front(), (std::vector<std::string>{"load", "pub/repo/m", "--yes"}));

  fake.clear_calls();
  const Json unloaded = client.unload("vx-1");
  EXPECT_EQ(fake.calls(), (Calls{{"unload", "vx-1"}, {"ps", "--json"}}));
  // What remains is the model from the load without options, which goes by its model key as
  // identifier. Unloading vx-1 must not touch it.
  EXPECT_EQ(write_json(unloaded.at("loaded")),
            R"([{"type":"llm","modelKey":"pub/repo/m","identifier":"pub/repo/m",)"
            R"("indexedModelIdentifier":null,"path":"pub/repo/m.gguf"}])");
  // The fake's own refusal: its exit status and stderr reach the caller through the general
  // wording for a failed command.
  EXPECT_EQ(failure_of([&] { client.unload("vx-1"); }).message,
            "LM Studio CLI exited 1: No loaded model with identifier vx-1");

  // The capabilities follow from the flags the import command offers: two of the four are listed,
  // so the other two read false.
  fake.set_config(JsonObject{{"import_flags", JsonArray{"--copy", "--symbolic-link"}}});
  EXPECT_EQ(write_json(client.import_capabilities()),
            R"({"dry_run":false,"copy":true,"hard_link":false,"symbolic_link":true})");
}

// A key, identifier or gpu setting that `lms` would read as an option, or that holds a control
// character, is refused before anything runs; names that merely hold a "-" or non-ASCII letters
// pass.
TEST(LmsModels, RefusesUnsafeKeysAndIdentifiersBeforeRunning) {
  TempDir dir;
  FakeLms fake(dir.path());
  LMSClient client(fake.binary());
  // The explicit length of 7 keeps the zero byte inside the string; without it the text would end
  // at "pub/m". The last value holds U+0085, a control character that takes two bytes in UTF-8, so
  // a check of single ASCII bytes would miss it.
  const std::string unsafe[] = {"-h",       "--yes",    "-",          std::string("pub/m\0x", 7),
                                "pub/m\nx", "pub/m\tx", "pub/m\x7fx", "pub/m\xc2\x85x"};
  for (const std::string& value : unsafe) {
    // Prints control characters as escapes, so a failing case can be told from the others in the
    // log.
    SCOPED_TRACE(::testing::PrintToString(value));
    EXPECT_EQ(failure_of([&] { client.load(value); }).message,
              "LM Studio model key is not a safe argument");
    EXPECT_EQ(failure_of([&] { client.load("pub/repo/m", {.identifier = value}); }).message,
              "LM Studio identifier is not a safe argument");
    EXPECT_EQ(failure_of([&] { client.unload(value); }).message,
              "LM Studio identifier is not a safe argument");
    EXPECT_EQ(failure_of([&] { client.load("pub/repo/m", {.gpu = value}); }).message,
              "LM Studio gpu setting is not a safe argument");
  }
  // The gpu setting is 1 to 64 characters; "--estimate-only" would have made the load an estimate.
  for (const std::string& value :
       {std::string(), std::string(65, 'a'), std::string("--estimate-only"), std::string("-1")}) {
    SCOPED_TRACE(::testing::PrintToString(value));
    EXPECT_EQ(failure_of([&] { client.load("pub/repo/m", {.gpu = value}); }).message,
              "LM Studio gpu setting is not a safe argument");
  }
  EXPECT_TRUE(fake.calls().empty());

  fake.set_models(
      base::parse_json(R"([{"modelKey": "pub/some-model-Q4", "path": "pub/some-model-Q4.gguf"}])"));
  client.load("pub/some-model-Q4", {.identifier = "vx-\xc3\xa9t\xc3\xa9"});
  EXPECT_EQ(fake.calls().front(),
            (std::vector<std::string>{"load", "pub/some-model-Q4", "--yes", "--identifier",
                                      "vx-\xc3\xa9t\xc3\xa9"}));
  // 64 characters of two bytes each, and a fraction, are settings like any other.
  std::string wide;
  // Builds 64 characters in 128 bytes. It must pass, which shows that the limit of 64 counts
  // characters and not bytes.
  for (int i = 0; i < 64; ++i) wide += "\xc3\xa9";
  for (const std::string& value : {wide, std::string("0.5")}) {
    fake.clear_calls();
    client.load("pub/some-model-Q4", {.gpu = value});
    EXPECT_EQ(fake.calls().front(),
              (std::vector<std::string>{"load", "pub/some-model-Q4", "--yes", "--gpu", value}));
  }
}

}  // namespace
}  // namespace vellox::lmstudio
