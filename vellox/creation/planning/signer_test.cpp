// The device signer as a child process: small scripts stand in for the real program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "vellox/creation/planning/planning.hpp"

namespace vellox::planning {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Has the length and alphabet sign() asks for; its content is arbitrary, as the scripts just echo
// it back.
const std::string SIGNATURE(86, 'S');

// Each value is distinct, so the argument test would notice two fields being swapped.
const ProofFields FIELDS{.method = "POST",
                         .path = "/v3/plans",
                         .body_sha256 = std::string(64, 'e'),
                         .timestamp = "1767225600",
                         .nonce = std::string(43, 'N'),
                         .installation_id = "0f8fad5b-d9cb-469f-a165-70867728950e"};

// Writes a shell script and returns its path. The stream is a temporary that closes at the end of
// its statement, so the file is complete and no longer open for writing before anything runs it;
// Linux can refuse to execute a file still open for writing.
std::filesystem::path script(const base::testing::TempDir& dir, const std::string& name,
                             const std::string& body, bool executable = true) {
  const auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), executable ? 0700 : 0600);
  return path;
}

// Puts extra just before the closing brace, so it must start with a comma, as in ,"x":1. The keys
// come in another order than in REPLY_FIELDS, which shows that order does not matter.
std::string reply(const std::string& signature, const std::string& extra = "") {
  return R"({"signature":")" + signature +
         R"(","schema":1,"format":"vellox-installation-signature")" + extra + "}";
}

TEST(PlannerSigner, ReturnsTheSignatureOfAValidReply) {
  base::testing::TempDir dir;
  // The JSON sits in single quotes so the shell leaves its double quotes alone. The newline printf
  // adds shows that white space after the object is accepted.
  const auto printer = script(dir, "signer", "printf '%s\\n' '" + reply(SIGNATURE) + "'");
  EXPECT_EQ(ExternalInstallationProofSigner(printer).sign(FIELDS), SIGNATURE);
  // The interface the product-service clients take; the second name is the same type.
  static_assert(std::is_same_v<MacOSInstallationProofSigner, ExternalInstallationProofSigner>);
}

// The script saves its environment and arguments to two files, then prints a valid reply so that
// sign() returns normally and the files can be compared.
TEST(PlannerSigner, RunsTheProgramWithOnlyItsArgumentsAndPath) {
  base::testing::TempDir dir;
  const auto record = dir / "record";
  const auto recorder = script(dir, "signer",
                               "env > '" + record.string() +
                                   ".env'\n"
                                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                   record.string() +
                                   ".args'\n"
                                   "printf '%s' '" +
                                   reply(SIGNATURE) + "'");
  ::setenv("VELLOX_SERVICE_SECRET", "must-not-leak", 1);
  // The variable set just before exists in this process, so it would show up in the .env file if
  // the child inherited the environment.
  ExternalInstallationProofSigner(recorder).sign(FIELDS);
  std::ifstream args(record.string() + ".args");
  std::vector<std::string> lines;
  for (std::string line; std::getline(args, line);) lines.push_back(line);
  // The script prints one argument per line, so an argument that was split, joined or moved would
  // change this list.
  EXPECT_THAT(lines,
              ::testing::ElementsAre("sign", "--method", "POST", "--path", "/v3/plans",
                                     "--body-sha256", std::string(64, 'e'), "--timestamp",
                                     "1767225600", "--nonce", std::string(43, 'N'),
                                     "--installation-id", "0f8fad5b-d9cb-469f-a165-70867728950e"));
  ::unsetenv("VELLOX_SERVICE_SECRET");
  std::ifstream env(record.string() + ".env");
  std::vector<std::string> variables;
  for (std::string line; std::getline(env, line);) {
    // The shell sets a few of its own (PWD, SHLVL, _); nothing of the service's environment.
    if (!line.starts_with("PWD=") && !line.starts_with("SHLVL=") && !line.starts_with("_="))
      variables.push_back(line);
  }
  // Exactly one variable may be left after the shell's own are filtered out; an extra one fails as
  // surely as a missing PATH.
  EXPECT_THAT(variables, ::testing::ElementsAre("PATH=/usr/bin:/bin:/usr/sbin:/sbin"));
}

// Compares whole messages, so each case also proves which stage refused. Apart from the first, the
// scripts in the table exit with success, leaving only their output to blame.
TEST(PlannerSigner, Refusals) {
  base::testing::TempDir dir;
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  const std::string long_reply(4097, ' ');
  // Each case breaks one rule. The 4097 character reply is valid JSON padded with spaces, printed
  // without a newline, so only its length can refuse it. The slash and padding cases have 85 + 1 =
  // 86 characters, so only the alphabet can. Schema 2 is spelled out because reply() always writes
  // 1.
  const std::vector<Case> cases = {
      {"exit 1", "echo 'device signer rejected request' >&2; exit 1",
       "installation proof signer rejected the request"},
      {"4097 characters",
       "printf '%s' '" + reply(SIGNATURE) + std::string(4097 - reply(SIGNATURE).size(), ' ') + "'",
       "installation proof signer rejected the request"},
      {"not JSON", "echo signature", "installation proof signer returned invalid data"},
      {"array", "echo '[]'", "installation proof signer returned invalid data"},
      {"fourth key", "echo '" + reply(SIGNATURE, ",\"x\":1") + "'",
       "installation proof signer returned invalid data"},
      {"schema 2",
       "echo '{\"format\":\"vellox-installation-signature\",\"schema\":2,\"signature\":\"" +
           SIGNATURE + "\"}'",
       "installation proof signer returned invalid data"},
      {"85 characters", "echo '" + reply(std::string(85, 'S')) + "'",
       "installation proof signer returned invalid data"},
      {"87 characters", "echo '" + reply(std::string(87, 'S')) + "'",
       "installation proof signer returned invalid data"},
      {"slash", "echo '" + reply(std::string(85, 'S') + "/") + "'",
       "installation proof signer returned invalid data"},
      {"padding", "echo '" + reply(std::string(85, 'S') + "=") + "'",
       "installation proof signer returned invalid data"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The index gives each case a script of its own, such as signer0 and signer1, so none
    // overwrites an earlier one.
    const auto path = script(dir, "signer" + std::to_string(i), cases[i].body);
    EXPECT_THAT([&] { ExternalInstallationProofSigner(path).sign(FIELDS); },
                ThrowsMessage<PlannerError>(StrEq(cases[i].message)));
  }
  // Nothing is started without an executable regular file.
  const auto marker = dir / "started";
  // Three ways to fail the check before the spawn: a file with mode 0600, a directory and a path
  // that does not exist. Only the first could create the marker, by running.
  for (const auto& path : {script(dir, "plain", "touch '" + marker.string() + "'", false),
                           dir.path(), dir / "missing"}) {
    EXPECT_THAT([&] { ExternalInstallationProofSigner(path).sign(FIELDS); },
                ThrowsMessage<PlannerError>(StrEq("installation proof signer is unavailable")));
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  // A program the system cannot start at all.
  const auto garbage = dir / "garbage";
  // The literal is split because a hex escape takes every hex digit that follows; in one piece,
  // the E of ELF would become part of it.
  std::ofstream(garbage) << "\x7f"
                            "ELF garbage";
  ::chmod(garbage.c_str(), 0700);
  // Either message is right: the spawn itself may throw, or a child may start and then exit with a
  // failure.
  EXPECT_THAT([&] { ExternalInstallationProofSigner(garbage).sign(FIELDS); },
              ThrowsMessage<PlannerError>(
                  ::testing::AnyOf(StrEq("installation proof signer failed"),
                                   StrEq("installation proof signer rejected the request"))));
}

// Covers the two ways a child could hold up sign(): by filling its pipes, and by not ending in
// time.
TEST(PlannerSigner, ChattyAndSlowChildren) {
  base::testing::TempDir dir;
  // Megabytes on both streams before the answer: read while it runs, nothing blocks.
  const auto chatty =
      script(dir, "chatty",
             "head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero | tr '\\0' x; exit 0");
  // Standard error gets its 3000000 bytes first, so a reader that waited on standard output alone
  // would hang. The script exits with 0, so the refusal comes from the length of the output.
  EXPECT_THAT(
      [&] { ExternalInstallationProofSigner(chatty, std::chrono::seconds(30)).sign(FIELDS); },
      ThrowsMessage<PlannerError>(StrEq("installation proof signer rejected the request")));
  // Keeps both pipes open while it sleeps, so read_output gives up at the deadline with finished
  // still false.
  const auto sleeper = script(dir, "sleeper", "sleep 30");
  // Closes both streams at once, so read_output finishes early and the time-out has to come from
  // wait_for instead.
  const auto closed = script(dir, "closed", "exec >&- 2>&-; sleep 30");
  for (const auto& path : {sleeper, closed}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(
        [&] { ExternalInstallationProofSigner(path, std::chrono::milliseconds(500)).sign(FIELDS); },
        ThrowsMessage<PlannerError>(StrEq("installation proof signer authorization timed out")));
    // Far above the 500 ms time-out to allow for a slow machine, yet well below the 30 second
    // sleep, so it fails if sign() waits for the child to end by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace vellox::planning
