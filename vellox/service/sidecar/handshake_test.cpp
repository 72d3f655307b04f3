/*
 * Checks what the service takes in at start-up: two lines on standard input, first a session token
 * and then a JSON document that selects the agent client, plus a content binding file and the
 * command line. Most tests call the parsers directly, with a temporary file standing in for
 * standard input; one runs the real executable over pipes. Order matters on the stream: the token
 * reader must leave everything after its own line unread, because the connection document follows
 * on the same descriptor. Refusals are compared by exact message, so rewording one in the service
 * fails here.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/service/sidecar/internal.hpp"
#include "vellox/service/sidecar/sidecar.hpp"

namespace {

namespace fs = std::filesystem;
namespace razod = vellox::console::razod;
using base::Json;
using testing::StrEq;
using testing::ThrowsMessage;

// The three values differ in their letter, so a check against one cannot pass with another. Lower
// case matters: 64 capitals are refused in SessionTokenLine.
const std::string TOKEN(64, 'a');
const std::string AGENT_TOKEN(64, 'b');
const std::string MEMBER(64, 'c');

// A descriptor reading `input`, as the service's standard input would.
class Input {
 public:
  // The input goes through a real file, so the reader under test meets an ordinary descriptor that
  // reports end of file after the last byte of the text.
  explicit Input(const std::string& input) {
    const fs::path path = dir_.path() / "stdin";
    base::testing::write_file(path, input);
    fd_ = base::open_file(path, O_RDONLY);
  }
  int fd() const { return fd_.get(); }
  // Reads on from the descriptor's current offset, so the result is exactly what the function
  // under test left unread.
  std::string rest() const { return base::testing::detail::read_all(fd_.get(), "stdin"); }

 private:
  // Declared before the descriptor, so it is destroyed after it: the file is closed first and its
  // folder removed second.
  base::testing::TempDir dir_;
  base::UniqueFd fd_;
};

std::string legacy(const std::string& extra = "") {
  return R"({"available":true,"format":"vellox-razod-connection","version":1,"protocol":2,)"
         R"("endpoint":"http://127.0.0.1:8765","session_token":")" +
         AGENT_TOKEN + "\"" + extra + "}";
}

// Leaves the object open: the caller appends "}" or further members and then the brace. `build`
// and `version` are pasted in as raw JSON, so "7" gives a number, "\"7\"" a string and "true" a
// boolean.
std::string shared(const std::string& product = "ai", const std::string& platform = "linux-x64",
                   const std::string& build = "7", const std::string& version = "2") {
  return R"({"available":true,"format":"vellox-razod-connection","version":)" + version +
         R"(,"protocol":2,"endpoint":"http://127.0.0.1:8765","session_token":")" + AGENT_TOKEN +
         R"(","product":")" + product + R"(","app_version":"1.2.3","app_build":)" + build +
         R"(,"platform":")" + platform + R"(","member_session":")" + MEMBER + "\"";
}

TEST(Handshake, SessionTokenLine) {
  // 66 bytes at most: the line end, or a space and a stray non-ASCII byte that is dropped.
  for (const std::string& line : {TOKEN + "\n", TOKEN + "\r\n", " " + TOKEN + "\n",
                                  TOKEN.substr(0, 10) + "\x80" + TOKEN.substr(10) + "\n"}) {
    SCOPED_TRACE(line);
    Input input(line + "next");
    EXPECT_EQ(sidecar::read_desktop_session_token(input.fd()), TOKEN);
    EXPECT_EQ(input.rest(), "next");  // nothing past the line is taken
  }
  // In turn: end of input at once, the right length in capitals, one character short and one too
  // many. The last is 66 bytes with its line feed, so it is read whole and refused for its length,
  // not cut.
  for (const std::string& line : {std::string(""), std::string(64, 'A') + "\n",
                                  std::string(63, 'a') + "\n", std::string(65, 'a') + "\n"}) {
    SCOPED_TRACE(line);
    Input input(line);
    EXPECT_THAT(
        [&] { sidecar::read_desktop_session_token(input.fd()); },
        ThrowsMessage<sidecar::StartupRefusal>(StrEq("Vellox desktop session is unavailable")));
  }
  // A longer line is cut at 66 bytes; its tail is what the next read sees.
  Input input(std::string(70, 'a') + "\n");
  EXPECT_THROW(sidecar::read_desktop_session_token(input.fd()), sidecar::StartupRefusal);
  // The input is 71 bytes, 70 letters and a line feed; taking 66 of them leaves four letters and
  // the line feed.
  EXPECT_EQ(input.rest(), "aaaa\n");
}

TEST(Handshake, ConnectionDocumentSelectsTheClient) {
  {
    // End of input before any byte means there is no agent, which is not an error. A lone line
    // feed is refused instead, as the first case of ConnectionDocumentRefusals shows.
    Input input("");
    EXPECT_NE(dynamic_cast<razod::UnavailableRazodAgentClient*>(
                  sidecar::read_razod_connection(input.fd()).get()),
              nullptr);
  }
  {
    // The keys stand in another order than in the other documents, so their order must not matter.
    Input input(R"({"version":1,"format":"vellox-razod-connection","available":false})"
                "\n");
    EXPECT_NE(dynamic_cast<razod::UnavailableRazodAgentClient*>(
                  sidecar::read_razod_connection(input.fd()).get()),
              nullptr);
  }
  {
    Input input(legacy() + "\n");
    const auto client = sidecar::read_razod_connection(input.fd());
    const auto* loopback = dynamic_cast<razod::LoopbackRazodAgentClient*>(client.get());
    ASSERT_NE(loopback, nullptr);
    EXPECT_FALSE(loopback->native_requester_only());
    // A version 1 document names no product, so there is nothing to register.
    EXPECT_FALSE(loopback->product_registration().has_value());
    EXPECT_EQ(loopback->port(), 8765);
  }
  // Each document is completed here with its closing brace; the flag is the expected
  // native_requester_only(), which is true just where the document says so.
  for (const auto& [line, native] : std::vector<std::pair<std::string, bool>>{
           {shared("quarn", "windows-x64") + "}", false},
           {shared("ai", "macos-arm64") + R"(,"channel":"lite"})", false},
           {shared() + R"(,"native_requester_only":true})", true}}) {
    SCOPED_TRACE(line);
    Input input(line + "\n");
    const auto client = sidecar::read_razod_connection(input.fd());
    const auto* loopback = dynamic_cast<razod::LoopbackRazodAgentClient*>(client.get());
    ASSERT_NE(loopback, nullptr);
    EXPECT_EQ(loopback->native_requester_only(), native);
    ASSERT_TRUE(loopback->product_registration().has_value());
    EXPECT_EQ(loopback->product_registration()->integer("lease_seconds"), 60);
    EXPECT_EQ(loopback->member_session(), MEMBER);
  }
}

TEST(Handshake, ConnectionDocumentRefusals) {
  constexpr const char* INVALID = "Vellox Razod connection is invalid";
  constexpr const char* UNAVAILABLE = "Vellox Razod connection is unavailable";
  struct Case {
    std::string name, input;
    const char* message;
  };
  const std::string endpoint = "\"endpoint\":\"http://127.0.0.1:8765\"";
  // Swaps the endpoint inside an otherwise valid document, so the address alone can cause the
  // refusal. The search text must match the one in legacy() exactly; if it is not found, replace()
  // throws std::out_of_range.
  const auto with_endpoint = [&](const std::string& value) {
    std::string document = legacy();
    document.replace(document.find(endpoint), endpoint.size(), "\"endpoint\":\"" + value + "\"");
    return document + "\n";
  };
  // Two messages are told apart: "unavailable" when no complete line arrives within 2048 bytes,
  // "invalid" when a line arrives but its content is refused. The replace() counts are exact
  // lengths: 11 for "version":1 with its quotes, 16 for "available":true, and 66 for the quoted
  // 64-character member session.
  const std::vector<Case> cases = {
      {"an empty line", "\n", INVALID},
      {"no line feed", legacy(), UNAVAILABLE},
      {"over 2048 bytes", std::string(2048, ' ') + legacy() + "\n", UNAVAILABLE},
      {"not JSON", "{\n", INVALID},
      {"an array", "[]\n", INVALID},
      {"unavailable with version 2",
       R"({"available":false,"format":"vellox-razod-connection","version":2})"
       "\n",
       INVALID},
      {"unavailable with a fourth key",
       R"({"available":false,"format":"vellox-razod-connection","version":1,"x":1})"
       "\n",
       INVALID},
      {"legacy with version 2",
       legacy().replace(legacy().find("\"version\":1"), 11, "\"version\":2") + "\n", INVALID},
      {"shared with version 1", shared("ai", "linux-x64", "7", "1") + "}\n", INVALID},
      {"available 1", legacy().replace(1, 16, "\"available\":1") + "\n", INVALID},
      {"native not true", shared() + R"(,"native_requester_only":false})" + "\n", INVALID},
      {"native quarn", shared("quarn") + R"(,"native_requester_only":true})" + "\n", INVALID},
      {"native on macOS", shared("ai", "macos-arm64") + R"(,"native_requester_only":true})" + "\n",
       INVALID},
      {"build as text", shared("ai", "linux-x64", "\"7\"") + "}\n", INVALID},
      {"another channel", shared() + R"(,"channel":"beta"})" + "\n", INVALID},
      {"channel and native", shared() + R"(,"channel":"pro","native_requester_only":true})" + "\n",
       INVALID},
      {"build true", shared("ai", "linux-x64", "true") + "}\n", INVALID},
      {"localhost", with_endpoint("http://localhost:8765"), INVALID},
      {"https", with_endpoint("https://127.0.0.1:8765"), INVALID},
      {"no port", with_endpoint("http://127.0.0.1"), INVALID},
      {"a path", with_endpoint("http://127.0.0.1:8765/api"), INVALID},
      {"a query", with_endpoint("http://127.0.0.1:8765/?x=1"), INVALID},
      {"user information", with_endpoint("http://u:p@127.0.0.1:8765"), INVALID},
      {"port 99999", with_endpoint("http://127.0.0.1:99999"), INVALID},
      {"member session null",
       shared().replace(shared().find("\"" + MEMBER + "\""), 66, "null") + "}\n", INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Input input(c.input);
    EXPECT_THAT([&] { sidecar::read_razod_connection(input.fd()); },
                ThrowsMessage<sidecar::StartupRefusal>(StrEq(c.message)));
  }
  // A trailing "/" is the plain origin; exactly 2048 bytes with the line feed are read.
  Input slash(with_endpoint("http://127.0.0.1:8765/"));
  EXPECT_NO_THROW(sidecar::read_razod_connection(slash.fd()));
  std::string padded = legacy();
  // The spaces go between the opening brace and the first key, where JSON allows them. legacy() is
  // 196 bytes, so 1851 spaces bring it to 2047 and the line feed makes 2048.
  padded.insert(1, std::string(2047 - padded.size(), ' '));  // white space is free
  ASSERT_EQ(padded.size() + 1, 2048u);
  Input full(padded + "\n");
  EXPECT_NO_THROW(sidecar::read_razod_connection(full.fd()));
}

TEST(Handshake, ContentBindingMustBeOneCanonicalObjectFile) {
  base::testing::TempDir dir;
  const fs::path file = dir.path() / "vellox-ai-content-binding.json";
  base::testing::write_file(file, "{\"a\":1,\"b\":[true]}\n");
  // Canonical here means sorted keys, no spaces and one line feed at the end; these bytes are the
  // accepted form that the cases below depart from.
  EXPECT_EQ(sidecar::detail::read_content_binding_at(file),
            base::parse_json(R"({"a":1,"b":[true]})"));
  // One departure each: unsorted keys, a space, no line feed, an array, an empty file, a repeated
  // key, and a file of 16393 bytes that is canonical but too long. A refusal is an empty result,
  // not an exception.
  for (const std::string& content :
       {std::string("{\"b\":1,\"a\":1}\n"), std::string("{\"a\": 1}\n"), std::string("{\"a\":1}"),
        std::string("[1]\n"), std::string(""), std::string("{\"a\":1,\"a\":1}\n"),
        "{\"a\":\"" + std::string(16384, 'x') + "\"}\n"}) {
    SCOPED_TRACE(content.substr(0, 40));
    base::testing::write_file(file, content);
    EXPECT_EQ(sidecar::detail::read_content_binding_at(file), std::nullopt);
  }
  // The target is a regular file in canonical form and the link sits at the path that was accepted
  // above, so being a link is what differs. The old file must go first, since create_symlink fails
  // on an existing path.
  base::testing::write_file(dir.path() / "real.json", "{}\n");
  fs::remove(file);
  fs::create_symlink(dir.path() / "real.json", file);
  EXPECT_EQ(sidecar::detail::read_content_binding_at(file), std::nullopt);
  EXPECT_EQ(sidecar::detail::read_content_binding_at(dir.path() / "absent"), std::nullopt);
}

// The refusals as the desktop app sees them: one line on standard error and status 1.
TEST(Handshake, TheServiceRefusesABadHandshakeBeforeOpeningAnything) {
  base::testing::TempDir dir;
  // Never created by the test. The catalog and database paths lie below it, so its absence at the
  // end shows that the service made neither.
  const fs::path state = dir.path() / "state";
  struct Case {
    std::string input, error;
  };
  // The first two inputs fail at the token; the other two pass it and fail at the connection
  // document, which shows the order in which the lines are read.
  for (const Case& c :
       std::vector<Case>{{"", "Vellox desktop session is unavailable\n"},
                         {std::string(64, 'A') + "\n", "Vellox desktop session is unavailable\n"},
                         {TOKEN + "\n" + legacy(), "Vellox Razod connection is unavailable\n"},
                         {TOKEN + "\n[]\n", "Vellox Razod connection is invalid\n"}}) {
    SCOPED_TRACE(c.error);
    base::process::Child child = base::process::Child::spawn(
        {.argv = {VELLOX_SERVICE_EXE, "--catalog", (state / "catalog").string(), "--database",
                  (state / "console.db").string(), "--ui-root", (dir.path() / "ui").string()},
         .stdin_spec = {.kind = base::process::Stream::Pipe},
         .stdout_spec = {.kind = base::process::Stream::Pipe},
         .stderr_spec = {.kind = base::process::Stream::Pipe}});
    base::process::write_to_pipe(child.stdin_pipe().get(), base::as_bytes(c.input));
    // Closing the pipe gives the child its end of input. Without it, the empty input and the
    // document without a line feed would leave the child waiting for more, and the reads below
    // would not end.
    child.stdin_pipe().reset();
    const std::string out = base::testing::detail::read_all(child.stdout_pipe().get(), "out");
    const std::string err = base::testing::detail::read_all(child.stderr_pipe().get(), "err");
    const auto status = child.wait_for(std::chrono::seconds(30));
    // Both the wait and the exit code may be empty, so they are checked before the code is read.
    ASSERT_TRUE(status && status->code);
    EXPECT_EQ(*status->code, 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, c.error);
    EXPECT_FALSE(fs::exists(state));
  }
}

TEST(ServiceCommandLine, ParsesTheServiceOptions) {
  // Covers a value as its own argument and after "=", the short form `--dev` for the option that
  // fills device_signer, and a repeated option, where the last value wins: "c2" replaces "c".
  const sidecar::ServiceOptions options =
      sidecar::parse_service_options({"--catalog", "c", "--database=d", "--ui-root", "u",
                                      "--installation-id", "i", "--dev", "s", "--catalog", "c2"});
  EXPECT_EQ(options.catalog, "c2");
  EXPECT_EQ(options.database, "d");
  EXPECT_EQ(options.ui_root, "u");
  EXPECT_EQ(options.installation_id, "i");
  EXPECT_EQ(options.device_signer, "s");
  // Help is accepted although --database and --ui-root are missing, so the check for required
  // options must not come first.
  EXPECT_TRUE(sidecar::parse_service_options({"--catalog", "c", "-h"}).help);
  EXPECT_EQ(sidecar::parse_service_options({"--catalog", "c", "--database", "d", "--ui-root", "u",
                                            "--build-published-at", "2026-11-11T18:34:05Z"})
                .build_published_at,
            "2026-11-11T18:34:05Z");
  // 2024 is a leap year, so 29 February exists; the same day in 2025 is refused below.
  EXPECT_TRUE(sidecar::valid_build_publication("2024-02-29T23:59:59Z"));
  // Only the form with "T" and a final "Z" passes. Hour 24 is refused, and so is "+00:00",
  // although it names the same offset as "Z".
  for (const char* bad :
       {"2026-11-11 18:34:05Z", "2026-11-11T18:34:05", "2025-02-29T00:00:00Z",
        "2026-13-01T00:00:00Z", "2026-11-11T24:00:00Z", "2026-11-11T18:34:05+00:00"}) {
    EXPECT_FALSE(sidecar::valid_build_publication(bad)) << bad;
  }
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Missing options are named together in a fixed order, and an unknown option is reported along
  // with the value after it. The last case reports the missing options and not the one that was
  // given.
  for (const Case& c : std::vector<Case>{
           {{"--catalog", "c", "--database", "d"},
            "the following arguments are required: --ui-root"},
           {{}, "the following arguments are required: --catalog, --database, --ui-root"},
           {{"--catalog", "c", "--database", "d", "--ui-root", "u", "--port", "1"},
            "unrecognized arguments: --port 1"},
           {{"--catalog", "c", "--database", "d", "--ui-root"},
            "argument --ui-root: expected one argument"},
           {{"--razod-catalog-publish", "x"},
            "the following arguments are required: --catalog, --database, --ui-root"}}) {
    SCOPED_TRACE(c.message);
    EXPECT_THAT([&] { sidecar::parse_service_options(c.args); },
                ThrowsMessage<sidecar::UsageError>(StrEq(c.message)));
  }
}

}  // namespace
