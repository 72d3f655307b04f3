#include "vellox/tools/huggingface_download/huggingface_download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/loopback_http.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::huggingface_download {
namespace {

using base::testing::HttpReply;
using base::testing::HttpRequestSeen;
using base::testing::LoopbackHttpServer;
using base::testing::TempDir;
using namespace std::chrono_literals;

// Both values satisfy the identity rule of the request: 64 lower-case hex digits for the nonce and
// 40 hex digits for the revision. The refusal cases break them by one property at a time.
const std::string NONCE(64, 'a');
const std::string SHA = "0123456789abcdef0123456789abcdef01234567";

// The destination is pasted in without JSON escaping, and `token` is raw JSON, so a text token
// brings its own quotes ("\"secret\""). `extra` lands just before the closing brace and must start
// with a comma.
std::string request_line(const std::string& destination, const std::string& extra = "",
                         const std::string& token = "null") {
  return R"({"version":1,"nonce":")" + NONCE + R"(","repo_id":"org/model","revision":")" + SHA +
         R"(","destination":")" + destination + R"(","offline":false,"token":)" + token + extra +
         "}\n";
}

// Sets an environment variable for the life of the object (children copy the environment).
using base::testing::ScopedEnv;

// A hub with one repository at SHA holding two files; it records the credentials it was sent.
struct FakeHub {
  // The handler uses this list and the mutex, so both are declared before the server: they exist
  // before a request can arrive and are destroyed only after the server is gone.
  std::vector<std::string> authorizations;
  std::mutex mutex;
  LoopbackHttpServer server{[this](const HttpRequestSeen& r) {
    {
      std::lock_guard lock(mutex);
      const auto auth = r.headers.find("authorization");
      // A request without the header is recorded as an empty string, so the list has one entry per
      // request, including those for the redirect target.
      authorizations.push_back(auth == r.headers.end() ? "" : auth->second);
    }
    // Targets are compared whole. A request for another revision matches no branch and ends in the
    // 404 below, which is what the unknown-revision test relies on.
    if (r.target == "/api/models/org/model/revision/" + SHA) {
      return HttpReply{
          .body = R"({"sha":")" + SHA +
                  R"(","siblings":[{"rfilename":"config.json"},{"rfilename":"sub/w.bin"}]})"};
    }
    if (r.target == "/org/model/resolve/" + SHA + "/config.json") return HttpReply{.body = "{}"};
    // The second file is reachable only through a relative redirect, so its body arrives only if
    // the client follows the redirect and resolves "/cdn/w" against this server.
    if (r.target == "/org/model/resolve/" + SHA + "/sub/w.bin") {
      return HttpReply{.status = 302, .headers = {{"Location", "/cdn/w"}}};
    }
    if (r.target == "/cdn/w") return HttpReply{.body = "weights"};
    return HttpReply{.status = 404};
  }};
};

struct ChildRun {
  std::string output;
  base::process::ExitStatus status;
};

// Runs the stand-in service in the child mode with `input` on its standard input.
ChildRun run_child(const std::string& input, bool close_input = true,
                   std::chrono::milliseconds close_after = 0ms) {
  // All three streams are pipes, so the test sees every byte the child writes and decides itself
  // when the child's input ends.
  base::process::Child child =
      base::process::Child::spawn({.argv = {VELLOX_SNAPSHOT_CHILD, "--huggingface-snapshot"},
                                   .environment = base::process::current_environment(),
                                   .stdin_spec = {.kind = base::process::Stream::Pipe},
                                   .stdout_spec = {.kind = base::process::Stream::Pipe},
                                   .stderr_spec = {.kind = base::process::Stream::Pipe}});
  // The whole input is written before any output is read. That suits a single short request line;
  // a large input with a child that does not read it would block here.
  base::process::write_to_pipe(
      child.stdin_pipe().get(),
      base::ByteView(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  // Leaves the child time to read its request and start working before its input ends, so that the
  // end arrives in the middle of the work.
  if (close_after.count() > 0) std::this_thread::sleep_for(close_after);
  // With `close_input` false the pipe stays open until the child has exited. After a valid request
  // the end of input makes the child quit with status 75, so a run that should finish must keep it
  // open.
  if (close_input) child.stdin_pipe().reset();
  std::string output;
  std::uint8_t buffer[4096];
  // A read of 0 bytes is the end of the stream, reached once no process holds the write end any
  // more. The exit status is collected only after that, so a child with much to say is not left
  // blocked on a full pipe.
  for (std::size_t n; (n = base::read_some(child.stdout_pipe().get(), buffer)) > 0;) {
    output.append(reinterpret_cast<const char*>(buffer), n);
  }
  EXPECT_EQ(base::read_some(child.stderr_pipe().get(), buffer), 0u);  // nothing on standard error
  return {output, child.wait()};
}

// The unchanged line is accepted first, so each refusal below is down to the one edit made to it.
TEST(SnapshotRequest, RefusesEveryBrokenRuleWithItsOwnText) {
  const std::string ok = request_line("/d");
  EXPECT_NO_THROW(detail::request(ok));
  std::string padded = ok;
  // The spaces go in front of the final "}\n", where JSON allows them, which makes a valid line of
  // exactly 16384 bytes. The first case below adds one more space and is refused at 16385.
  padded.insert(padded.size() - 2, MAX_REQUEST_BYTES - ok.size(), ' ');
  ASSERT_EQ(padded.size(), MAX_REQUEST_BYTES);
  EXPECT_NO_THROW(detail::request(padded));
  // Replaces the first occurrence only. `from` must occur in the line, otherwise `replace` throws
  // std::out_of_range and the test stops on that rather than on the rule.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string line = ok;
    line.replace(line.find(from), from.size(), to);
    return line;
  };
  struct Case {
    std::string line;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {std::string(padded).insert(1, " "), "invalid download request size"},
           {ok.substr(0, ok.size() - 1), "invalid download request size"},
           {"", "invalid download request size"},
           {request_line("/d", R"(,"nonce":")" + NONCE + "\""),
            "duplicate download protocol field"},
           {request_line("/d", R"(,"x":{"a":1,"a":1})"), "duplicate download protocol field"},
           {request_line("/d", R"(,"extra":1)"), "invalid download request fields"},
           {"[]\n", "invalid download request fields"},
           {with("\"version\":1", "\"version\":true"), "invalid download protocol version"},
           {with("\"version\":1", "\"version\":1.0"), "invalid download protocol version"},
           {with("\"version\":1", "\"version\":2"), "invalid download protocol version"},
           {with(NONCE, std::string(64, 'A')), "invalid download identity"},
           {with(SHA, SHA.substr(1)), "invalid download identity"},
           {with("\"org/model\"", "\"\""), "invalid download path"},
           {with("\"org/model\"", "\"a\\u0000b\""), "invalid download path"},
           {with("\"/d\"", "\"d\""), "invalid download options"},
           {with("\"offline\":false", "\"offline\":0"), "invalid download options"},
           {with("\"token\":null", "\"token\":0"), "invalid download credential"},
           {with("\"token\":null", "\"token\":[]"), "invalid download credential"},
       }) {
    // The trace is cut at 120 characters because the first line is over 16 KB long.
    SCOPED_TRACE(c.line.substr(0, 120));
    EXPECT_THAT([&] { detail::request(c.line); },
                ::testing::ThrowsMessage<std::invalid_argument>(::testing::StrEq(c.message)));
  }
  // The accepted credentials are null, both booleans and text, the empty text included. The number
  // and the array above are refused.
  for (const char* token : {"\"\"", "true", "false", "\"secret\""}) {
    EXPECT_NO_THROW(detail::request(with("\"token\":null", std::string("\"token\":") + token)));
  }
  // Upper-case digits are accepted in the revision, while the same change to the nonce is refused
  // above.
  EXPECT_NO_THROW(detail::request(with(SHA, "0123456789ABCDEF0123456789abcdef01234567")));
}

TEST(SnapshotChild, DownloadsFromTheHubAndAnswersOnlyOnItsChannel) {
  TempDir dir;
  FakeHub hub;
  const ScopedEnv endpoint("HF_ENDPOINT", hub.server.url(""));
  const ScopedEnv mode("VELLOX_TEST_CHILD", "print");
  // The input stays open, since closing it after this valid request would end the child with
  // status 75 before the download is done.
  const ChildRun run = run_child(request_line((dir / "snap").string(), "", "\"secret\""), false);
  // The comparison is exact: one answer line with the request's nonce and not a byte more on
  // standard output.
  EXPECT_EQ(run.output, R"({"version":1,"nonce":")" + NONCE +
                            R"(","status":"complete"})"
                            "\n");
  EXPECT_EQ(run.status.code, 0);
  // These bytes come from the redirect target, so they show that the redirect was followed and the
  // subfolder was made.
  EXPECT_EQ(*base::read_file_bounded(dir / "snap/sub/w.bin", 100),
            (base::Bytes{'w', 'e', 'i', 'g', 'h', 't', 's'}));
  EXPECT_TRUE(std::filesystem::exists(dir / "snap/config.json"));
  // At least one request must carry the token. The test does not demand it of each request.
  EXPECT_THAT(hub.authorizations, ::testing::Contains("Bearer secret"));
}

TEST(SnapshotChild, FailuresAnswerFailedAndAParentThatLeavesEndsTheChild) {
  TempDir dir;
  FakeHub hub;
  const ScopedEnv endpoint("HF_ENDPOINT", hub.server.url(""));
  {
    // No request could be read, so there is no nonce to echo and the answer carries null. The
    // input is closed here too, yet the status is 1 and not 75, because the end of input counts
    // only after a valid request.
    const ChildRun run = run_child("not json\n");
    EXPECT_EQ(run.output, "{\"version\":1,\"nonce\":null,\"status\":\"failed\"}\n");
    EXPECT_EQ(run.output.size(), 45u);
    EXPECT_EQ(run.status.code, 1);
  }
  // Once a request is understood, a failure echoes its nonce, so the parent can match the answer
  // to the request.
  const std::string failed = R"({"version":1,"nonce":")" + NONCE +
                             R"(","status":"failed"})"
                             "\n";
  {
    const ScopedEnv mode("VELLOX_TEST_CHILD", "escape");
    const ChildRun run = run_child(request_line((dir / "snap").string()), false);
    EXPECT_EQ(run.output, failed);
    EXPECT_EQ(run.status.code, 1);
  }
  {  // unknown revision at the hub
    // Forty "f" digits pass the request rules, so this failure comes from the hub's 404 and not
    // from the parser.
    std::string line = request_line((dir / "x").string());
    line.replace(line.find(SHA), SHA.size(), std::string(40, 'f'));
    const ChildRun run = run_child(line, false);
    EXPECT_EQ(run.status.code, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "x/config.json"));
  }
  {
    const ScopedEnv mode("VELLOX_TEST_CHILD", "hang");
    // The input ends 100 ms after a valid request while the child hangs. Status 75 with empty
    // output shows that it quit at once and did not go through the "failed" answer.
    const ChildRun run = run_child(request_line((dir / "snap").string()), true, 100ms);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.status.code, 75);
  }
}

// ---- Parent side
// ----------------------------------------------------------------------------------

std::filesystem::path fixture() { return VELLOX_SNAPSHOT_CHILD; }

TEST(SnapshotDownloadIsolated, DownloadsThroughTheChildAndReturnsTheResolvedDestination) {
  TempDir dir;
  FakeHub hub;
  const ScopedEnv endpoint("HF_ENDPOINT", hub.server.url(""));
  std::filesystem::create_directory(dir / "real");
  // The destination is given through this link, so the returned path shows whether links were
  // resolved: "link/snap" has to come back as "real/snap".
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  int cancels = 0;
  const auto result =
      snapshot_download_isolated("org/model", SHA, dir / "link/snap", false, std::string("secret"),
                                 [&] { ++cancels; }, {.executable = fixture()});
  EXPECT_EQ(result, std::filesystem::canonical(dir / "real") / "snap");
  EXPECT_TRUE(std::filesystem::exists(dir / "real/snap/sub/w.bin"));
  // Four is the least possible: one call before any work, one before the output file is made, at
  // least one turn of the wait, and one after the child exits.
  EXPECT_GE(cancels, 4);
}

TEST(SnapshotDownloadIsolated, JudgesTheChildsAnswerStrictly) {
  TempDir dir;
  const std::string complete = R"({"version":1,"nonce":"{nonce}","status":"complete"})";
  struct Case {
    const char* name;
    std::string reply;
    int status;
    const char* message;
    // Output past the bound that the wait sees while the child still runs fails earlier.
    const char* early_message = nullptr;
  };
  // The text is 51 bytes and 52 with its newline, so 2048 - 52 - 57 = 1939 spaces follow. The
  // 7-byte placeholder becomes 64 digits, which brings the reply to 2048 bytes exactly.
  std::string padded = complete + "\n";
  padded.append(MAX_RESPONSE_BYTES - padded.size() - 57, ' ');  // the nonce adds 57 bytes
  // Output that cannot be read as strict JSON is "invalid", while a readable answer that is not
  // exactly the expected one "did not complete". A correct answer with exit status 1 also fails,
  // since both have to agree.
  for (const Case& c : std::vector<Case>{
           {"another nonce", R"({"version":1,"nonce":")" + NONCE + R"(","status":"complete"})", 0,
            "Hugging Face download did not complete"},
           {"a fourth member", R"({"version":1,"nonce":"{nonce}","status":"complete","x":1})", 0,
            "Hugging Face download did not complete"},
           {"version true", R"({"version":true,"nonce":"{nonce}","status":"complete"})", 0,
            "Hugging Face download did not complete"},
           {"failed", R"({"version":1,"nonce":"{nonce}","status":"failed"})", 1,
            "Hugging Face download did not complete"},
           {"complete but status 1", complete, 1, "Hugging Face download did not complete"},
           {"repeated member", R"({"version":1,"version":1,"nonce":"{nonce}","status":"complete"})",
            0, "Hugging Face download response is invalid"},
           {"no output", "", 0, "Hugging Face download response is invalid"},
           {"one byte too many", padded + " ", 0,
            "Hugging Face download response exceeds its private boundary",
            "Hugging Face download protocol failed"},
       }) {
    SCOPED_TRACE(c.name);
    const ScopedEnv mode("VELLOX_TEST_CHILD", "reply");
    const ScopedEnv reply("VELLOX_TEST_REPLY", c.reply);
    const ScopedEnv status("VELLOX_TEST_STATUS", std::to_string(c.status));
    EXPECT_THAT(
        [&] {
          snapshot_download_isolated("org/model", SHA, dir / "d", false, nullptr, [] {},
                                     {.executable = fixture()});
        },
        ::testing::ThrowsMessage<errors::VelloxError>(
            ::testing::AnyOf(::testing::StrEq(c.message),
                             ::testing::StrEq(c.early_message ? c.early_message : c.message))));
  }
  {  // exactly the bound is read and parsed
    const ScopedEnv mode("VELLOX_TEST_CHILD", "reply");
    const ScopedEnv reply("VELLOX_TEST_REPLY", padded);
    const ScopedEnv status("VELLOX_TEST_STATUS", "0");
    EXPECT_EQ(snapshot_download_isolated("org/model", SHA, dir / "d", false, nullptr, [] {},
                                         {.executable = fixture()}),
              std::filesystem::canonical(dir.path()) / "d");
  }
}

TEST(SnapshotDownloadIsolated, RefusesBeforeStartingAndStopsTheChildOnCancel) {
  TempDir dir;
  // Not derived from std::exception, so it reaches the test only if the exception of `cancel` is
  // passed on unchanged and not wrapped.
  struct Stop {};
  // A cancel that fails at once starts nothing.
  EXPECT_THROW(snapshot_download_isolated("org/model", SHA, dir / "d", false, nullptr,
                                          [] { throw Stop{}; }, {.executable = fixture()}),
               Stop);
  // A full copy of the working child, so its name is the only thing wrong with it.
  std::filesystem::copy_file(fixture(), dir / "other-name");
  std::filesystem::copy_file(fixture(), dir / "VELLOX-SERVICE.EXE");
  std::filesystem::permissions(dir / "VELLOX-SERVICE.EXE", std::filesystem::perms::owner_all);
  struct Case {
    const char* name;
    std::string repo;
    std::filesystem::path executable;
    const char* message;
  };
  // The oversized request also names the wrongly named executable, yet the size error is expected:
  // the request is measured before the executable is judged.
  for (const Case& c : std::vector<Case>{
           {"another name", "org/model", dir / "other-name",
            "Hugging Face download requires the installed private service"},
           {"missing", "org/model", dir / "vellox-service",
            "Hugging Face download runtime is unavailable"},
           {"relative", "org/model", "vellox-service",
            "Hugging Face download runtime is unavailable"},
           {"request too long", std::string(MAX_REQUEST_BYTES, 'r'), dir / "other-name",
            "Hugging Face download request exceeds its private boundary"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(
        [&] {
          snapshot_download_isolated(c.repo, SHA, dir / "d", false, nullptr, [] {},
                                     {.executable = c.executable});
        },
        ::testing::ThrowsMessage<errors::VelloxError>(::testing::StrEq(c.message)));
  }
  {  // upper case and ".exe" are the service too
    const ScopedEnv mode("VELLOX_TEST_CHILD", "reply");
    const ScopedEnv reply("VELLOX_TEST_REPLY",
                          R"({"version":1,"nonce":"{nonce}","status":"complete"})");
    const ScopedEnv status("VELLOX_TEST_STATUS", "0");
    EXPECT_NO_THROW(snapshot_download_isolated("org/model", SHA, dir / "d", false, nullptr, [] {},
                                               {.executable = dir / "VELLOX-SERVICE.EXE"}));
  }
  for (const char* child_mode : {"hang", "stubborn"}) {
    SCOPED_TRACE(child_mode);
    const ScopedEnv mode("VELLOX_TEST_CHILD", child_mode);
    // The stubborn child is stopped only once it ignores the signal, however slow its start.
    const std::filesystem::path ready =
        dir.path().parent_path() / (dir.path().filename().string() + "-ready");
    // The file lies beside the temporary folder and not inside it, so TempDir does not remove it;
    // the test does that at its end.
    const ScopedEnv ready_env("VELLOX_TEST_READY", ready.string());
    const bool wait_ready = std::string(child_mode) == "stubborn";
    int turns = 0;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(snapshot_download_isolated("org/model", SHA, dir / "d", false, nullptr,
                                            [&] {
                                              // The first two calls come before the child is
                                              // started, so the fifth falls into the wait, with a
                                              // child there to stop. `turns` is counted on every
                                              // call, even while the ready file is still missing.
                                              if (++turns >= 5 &&
                                                  (!wait_ready || std::filesystem::exists(ready)))
                                                throw Stop{};
                                            },
                                            {.executable = fixture()}),
                 Stop);
    // The time includes starting the child, so only a lower bound is tested, and only for the
    // stubborn child.
    const auto took = std::chrono::steady_clock::now() - started;
    // A child that ignores the terminate signal is killed after the two-second grace.
    if (std::string(child_mode) == "stubborn") {
      EXPECT_GE(took, 2s);
    }
  }
  std::filesystem::remove(dir.path().parent_path() / (dir.path().filename().string() + "-ready"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()) || !std::filesystem::exists(dir / "d/x"));
}

}  // namespace
}  // namespace vellox::huggingface_download
