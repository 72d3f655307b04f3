// The signer program run as a child of this test, which plays the desktop application or the
// local service by the signature the trusted table gives this test's executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"
#include "device-signer/src/broker/key_storage.hpp"
#include "device-signer/src/common.hpp"
#include "device-signer/src/signer.hpp"
#include "device-signer/src/testing/p256.hpp"
#include "device-signer/src/testing/signed_tree.hpp"
#include "platform/keychain.hpp"

namespace device_signer {
namespace {

namespace fs = std::filesystem;
using testing::SignedTree;

// A lower-case UUID of version 4: the third group starts with 4 and the fourth with a. The refusal
// test changes just those digits, or the case, to get rejected forms.
const std::string ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Stands for a body digest: 64 lower-case hex digits, the length of a SHA-256 in hex. No body is
// ever hashed here; the signer gets only the digest.
const std::string BODY = std::string(64, 'e');
// Ten decimal digits. The signer checks this form and not the clock, so a fixed value keeps
// working.
const std::string TIME = "1767225600";
// 43 characters of the base64url alphabet, including - and _, which is the unpadded length of 32
// bytes. A nonce of 42 characters is rejected.
const std::string NONCE = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234";

// A complete, valid sign call for `path`. Tests edit the result by position: 2 is the method, 4
// the path, 6 the body digest, 8 the timestamp and 10 the nonce, so a change of order here would
// make them edit the wrong argument.
std::vector<std::string> sign_arguments(const std::string& path, const std::string& nonce = NONCE) {
  return {"sign", "--method",    "POST", "--path",  path,  "--body-sha256",
          BODY,   "--timestamp", TIME,   "--nonce", nonce, "--installation-id",
          ID};
}

// Each test gets its own bundle with the test build of the signer and its own keychain folder. The
// signer judges its parent process, and a direct run makes that parent this test's executable, so
// a test changes who is calling by writing a new signature table and not by starting another
// program.
class SignerProgram : public ::testing::Test {
 protected:
  // Leaves the desktop application as the caller, since it is the one allowed to use the
  // public-key verb. Tests that need another caller sign again.
  void SetUp() override {
    signer_ = tree_.install(VELLOX_TEST_SIGNER,
                            "Vellox.app/Contents/Helpers/VelloxDeviceSigner.app/Contents/MacOS/"
                            "VelloxDeviceSigner");
    parent_as(DESKTOP_IDENTIFIER);
  }

  // Signs this test's executable, the signer's parent, as `identifier` with `team`.
  void parent_as(std::string_view identifier,
                 std::optional<std::string> team = std::string(TEAM_IDENTIFIER),
                 std::string own_identifier = std::string(OWN_IDENTIFIER)) {
    // The table is written afresh with these two rows and replaces the one before, so a test that
    // needs further rows, such as one for an agent, must call SignedTree::sign itself with the
    // full list.
    SignedTree::sign(signer_, {{.file = signer_, .identifier = own_identifier},
                               {.file = base::process::current_executable(),
                                .identifier = std::string(identifier),
                                .team = std::move(team)}});
  }

  // Starts the signer as a direct child, which is what makes this test the parent it checks. The
  // keychain variable points the test build at this fixture's folder, so successive runs within
  // one test share their keys.
  base::process::CapturedRun run(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{signer_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return base::process::run_captured(
        {.argv = argv,
         .environment = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                         {"VELLOX_TEST_KEYCHAIN", keychain_root().string()}}});
  }

  // A refused run: the one line on standard error, nothing on standard output, status 1.
  void expect_rejected(const std::vector<std::string>& arguments) const {
    // The same line is expected for a malformed command, a wrong caller and a bad signature, so a
    // caller learns nothing about which check refused it.
    const base::process::CapturedRun result = run(arguments);
    EXPECT_EQ(result.status.code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "device signer rejected request\n");
  }

  // The answer of a successful run, which must be one JSON object and one line feed.
  base::Json answer(const std::vector<std::string>& arguments) const {
    const base::process::CapturedRun result = run(arguments);
    EXPECT_EQ(result.status.code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.ends_with("}\n")) << result.out;
    // Together with the ending checked above, exactly one line feed means that the object is on a
    // single line with nothing after it.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
    // The JSON is compact. This also means that no value in an answer may contain a space.
    EXPECT_EQ(result.out.find(' '), std::string::npos);
    EXPECT_LE(result.out.size(), 1024u);  // the smaller of the two callers' bounds
    return base::parse_json(result.out);
  }

  // SetUp does not create this folder. Tests rely on that: if it is still absent after a refused
  // run, the signer never got as far as making a key.
  fs::path keychain_root() const { return home_ / "keychain"; }
  // The keychain tag under which the signer files the installation key: the prefix followed by the
  // installation ID, as raw bytes without a terminator. It has to match the signer's own tag, or
  // the tests would look for a key that the signer does not use.
  static base::Bytes tag() {
    const std::string text = std::string(INSTALLATION_TAG_PREFIX) + ID;
    return base::Bytes(text.begin(), text.end());
  }
  // The store is a parameter because the same tag can exist in both the file-based and the
  // data-protection keychain, as the enclave test sets up.
  static platform::keychain::KeyQuery query(platform::keychain::Store store) {
    return {.application_tag = tag(), .store = store};
  }
  // The marker is a password item next to the key, filed under the installation ID. Its content is
  // the SHA-256 of the key's public point, which ties it to one particular key.
  static platform::keychain::PasswordQuery marker() {
    return {.service = std::string(ACCESS_MARKER_SERVICE),
            .account = ID,
            .store = platform::keychain::Store::file_based};
  }
  // Gives empty bytes when the key has no external form, so that a comparison with a decoded
  // 65-byte point fails as an ordinary expectation.
  static base::Bytes point_of(const platform::keychain::Key& key) {
    return key.public_key_external_representation().value_or(base::Bytes());
  }

  SignedTree tree_;
  // Apart from the bundle: holds the keychain folders, the runtime folder for the broker's lock
  // and the captured output files.
  base::testing::TempDir home_;
  fs::path signer_;
};

// The parent is signed as the desktop application throughout, so the caller would be accepted and
// the refusals come from the arguments.
TEST_F(SignerProgram, RefusesMalformedCommandLines) {
  // The identifiers in this list are near misses of ID: upper case, version digit 6 in place of 4,
  // variant digit c in place of a, and braces around it. The option cases cover a missing value, a
  // missing --, an empty value, a repeat and an unknown name.
  const std::vector<std::vector<std::string>> cases{
      {},
      {"public-key"},
      {"private-key", "--installation-id", ID},
      {"public-key", "--installation-id"},
      {"public-key", "installation-id", ID},
      {"public-key", "--installation-id", ""},
      {"public-key", "--installation-id", ID, "--installation-id", ID},
      {"public-key", "--installation-id", ID, "--extra", "x"},
      {"public-key", "--installation-id", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
      {"public-key", "--installation-id", "0f8fad5b-d9cb-669f-a165-70867728950e"},
      {"public-key", "--installation-id", "0f8fad5b-d9cb-469f-c165-70867728950e"},
      {"public-key", "--installation-id", "{" + ID + "}"},
      {"sign", "--installation-id", ID},
      [] {
        auto args = sign_arguments("/v1/league/heartbeats");
        // Position 2 is the method, which must be POST in upper case.
        args[2] = "post";
        return args;
      }(),
      sign_arguments("/v1/league/heartbeats/"),
      sign_arguments("/v1/league/other"),
      [] {
        auto args = sign_arguments("/v1/league/heartbeats");
        // All required options are present, so the unknown one alone causes the refusal.
        args.insert(args.end(), {"--extra", "x"});
        return args;
      }(),
      [] {
        auto args = sign_arguments("/v1/league/heartbeats");
        // Position 6 is the body digest. The length of 64 is kept, so only the upper case is at
        // fault.
        args[6] = std::string(64, 'E');
        return args;
      }(),
      [] {
        auto args = sign_arguments("/v1/league/heartbeats");
        // Position 8 is the timestamp, here nine digits where ten are required.
        args[8] = "176722560";
        return args;
      }(),
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    expect_rejected(arguments);
  }
}

TEST_F(SignerProgram, PublicKeyIsStableAndSignaturesVerifyOverTheProofMessage) {
  // This first run creates the key in an empty keychain; the later runs in this test must find
  // that same key.
  const base::Json first = answer({"public-key", "--installation-id", ID});
  EXPECT_EQ(first.at("format").as_string(), "vellox-installation-key");
  EXPECT_EQ(first.at("schema"), base::Json(1));
  EXPECT_EQ(first.at("assurance").as_string(), "keychain");
  // The five members are format, schema, assurance, public_key and fingerprint. A new member in
  // the answer has to be added here on purpose.
  EXPECT_EQ(first.as_object().size(), 5u);
  const std::string& public_key = first.at("public_key").as_string();
  // 87 base64url characters without padding are 65 bytes: the 0x04 that marks an uncompressed
  // P-256 point, then two coordinates of 32 bytes. The assertion stops the test before point[0] is
  // read from a key of the wrong length.
  ASSERT_EQ(public_key.size(), 87u);
  const base::Bytes point = base::base64url_decode(public_key);
  EXPECT_EQ(point[0], 0x04);
  EXPECT_EQ(first.at("fingerprint").as_string(), fingerprint(point));
  // A separate process gives an equal answer, so the key was stored and not made anew for each
  // run.
  EXPECT_EQ(answer({"public-key", "--installation-id", ID}), first);

  // The options in another order, and a timestamp of ten zeros: only the form is checked.
  parent_as(SERVICE_IDENTIFIER);
  const base::Json signed_answer =
      answer({"sign", "--nonce", NONCE, "--installation-id", ID, "--timestamp", "0000000000",
              "--body-sha256", BODY, "--path", "/v3/plans", "--method", "POST"});
  EXPECT_EQ(signed_answer.at("format").as_string(), "vellox-installation-signature");
  EXPECT_EQ(signed_answer.at("schema"), base::Json(1));
  EXPECT_EQ(signed_answer.as_object().size(), 3u);
  const std::string& signature = signed_answer.at("signature").as_string();
  // 86 base64url characters are 64 bytes, the two 32-byte halves of a raw P-256 signature and not
  // a DER encoding, whose length varies.
  ASSERT_EQ(signature.size(), 86u);
  // The signed text has a fixed order, whatever the order of the options: version line, method,
  // path, body digest, timestamp, nonce and installation ID, each ended by a line feed. A verifier
  // must build exactly these bytes.
  const std::string message = "vellox-installation-proof-v1\nPOST\n/v3/plans\n" + BODY +
                              "\n0000000000\n" + NONCE + "\n" + ID + "\n";
  EXPECT_TRUE(testing::verify_p256(point, message, base::base64url_decode(signature)));
  // Without the last line feed the signature must not verify, which shows that the final one is
  // part of the message.
  EXPECT_FALSE(testing::verify_p256(point, message.substr(0, message.size() - 1),
                                    base::base64url_decode(signature)));
}

TEST_F(SignerProgram, EachPathExpectsItsOwnCaller) {
  struct Case {
    std::string_view parent;
    std::string path;
    bool accepted;
  };
  // The league paths belong to the desktop application and the other accepted ones to the local
  // service. Neither may sign for the other's, and the agent's identifier gets no signature from
  // the sign verb even for a path that the service may use.
  for (const Case& c : std::vector<Case>{
           {DESKTOP_IDENTIFIER, "/v1/league/heartbeats", true},
           {DESKTOP_IDENTIFIER, "/v1/league/submissions", true},
           {DESKTOP_IDENTIFIER, "/v2/plans", false},
           {DESKTOP_IDENTIFIER, "/v1/feedback", false},
           {SERVICE_IDENTIFIER, "/v1/league/heartbeats", false},
           {SERVICE_IDENTIFIER, "/v1/protected-storage/custody/release", true},
           {SERVICE_IDENTIFIER, "/v4/family-sessions", true},
           {"vellox-razod-agent", "/v3/plans", false},
       }) {
    SCOPED_TRACE(std::string(c.parent) + " " + c.path);
    // Each row signs the parent anew, because the table still holds the caller of the previous
    // row.
    parent_as(c.parent);
    if (c.accepted) {
      EXPECT_EQ(answer(sign_arguments(c.path)).at("signature").as_string().size(), 86u);
    } else {
      expect_rejected(sign_arguments(c.path));
    }
  }
  parent_as(SERVICE_IDENTIFIER);
  // The service may sign for its paths but may not ask for the public key; that verb is for the
  // desktop application.
  expect_rejected({"public-key", "--installation-id", ID});
}

// The command is valid in each run and the parent's identifier is the right one, so the outcome
// depends on the team, on the signer's own identifier or on the missing row.
TEST_F(SignerProgram, RefusesParentsAndSignersOfAnotherSignature) {
  for (const auto& [team, own] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {"ABCDEFGHIJ", std::string(OWN_IDENTIFIER)},              // another team
           {std::nullopt, std::string(OWN_IDENTIFIER)},              // ad-hoc signed
           {std::string(TEAM_IDENTIFIER), "ai.vellox.local.other"},  // a signer of another name
       }) {
    SCOPED_TRACE(own + " " + team.value_or("none"));
    // The third argument changes the signer's own row: a signer whose identifier is not the
    // expected one refuses even a properly signed parent.
    parent_as(DESKTOP_IDENTIFIER, team, own);
    expect_rejected({"public-key", "--installation-id", ID});
  }
  // No table row at all: the parent is unsigned.
  SignedTree::sign(signer_, {{.file = signer_, .identifier = std::string(OWN_IDENTIFIER)}});
  expect_rejected({"public-key", "--installation-id", ID});
  // Nothing was created for a refused caller.
  EXPECT_FALSE(fs::exists(keychain_root()));
}

TEST_F(SignerProgram, AMalformedNonceStillCreatesTheKeyWithItsMarker) {
  // The nonce has 42 characters, one short. Its form is looked at only after the key has been
  // found or made, so this rejected call leaves a key behind, unlike a call by a refused parent.
  expect_rejected(sign_arguments("/v1/league/heartbeats", std::string(42, 'n')));
  platform::keychain::Keychain store(keychain_root());
  std::vector<platform::keychain::Key> keys;
  ASSERT_EQ(store.find_keys(query(platform::keychain::Store::file_based), keys),
            platform::keychain::Status::success);
  // One key and no more, so the rejected run did not leave a second one that a later lookup could
  // pick instead.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].attributes()->label, KEY_LABEL);
  const base::Json later = answer({"public-key", "--installation-id", ID});
  // The next valid run adopts the key that the rejected run made.
  EXPECT_EQ(base::base64url_decode(later.at("public_key").as_string()), point_of(keys[0]));
  const base::Sha256Digest digest = base::sha256(point_of(keys[0]));
  base::Bytes stored_marker;
  EXPECT_EQ(store.read_password(marker(), stored_marker), platform::keychain::Status::success);
  // The marker holds the 32 raw bytes of the digest, not its hex text.
  EXPECT_EQ(stored_marker, base::Bytes(digest.begin(), digest.end()));
  // Private files of the owner only, as the keychain's stand-in requires.
  for (const auto& entry : fs::recursive_directory_iterator(keychain_root())) {
    const auto permissions = entry.status().permissions();
    EXPECT_EQ(permissions & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
        << entry.path();
  }
}

// Marks the data-protection key items of the store as held by the Secure Enclave, which this
// platform cannot create.
void move_into_enclave(const fs::path& root) {
  for (const auto& entry : fs::directory_iterator(root)) {
    // The folder also holds files that are not items, such as the lock file.
    if (entry.path().extension() != ".item") continue;
    std::string text = base::testing::read_file(entry.path());
    const std::size_t line = text.find('\n');
    // Only the first line is searched, so bytes of the item's content cannot be taken for the
    // store's name. Items of the file-based keychain are left alone.
    if (text.substr(0, line).find("\"store\":\"data-protection\"") == std::string::npos) continue;
    const std::size_t token = text.find("\"token\":\"none\"");
    // Fails when the token is missing as well as when it lies beyond the first line, since a
    // failed find gives the largest value. The replacement below therefore starts at a real
    // position.
    ASSERT_LT(token, line);
    // 14 is the length of the text being replaced, \"token\":\"none\" with its quotes: 7 for the
    // name, 1 for the colon and 6 for the value.
    text.replace(token, 14, "\"token\":\"secure-enclave\"");
    base::testing::write_file(entry.path(), text, 0600);
  }
}

// The steps build on one another in a single keychain: first only a file-based key, then a
// data-protection key beside it, then that same key marked as held by the enclave.
TEST_F(SignerProgram, FindsEnclaveKeysFirstAndRebuildsAccessOfUnmarkedKeys) {
  namespace keychain = platform::keychain;
  keychain::Keychain store(keychain_root());
  // A file-keychain key whose marker names another key: its access is rebuilt, the run succeeds,
  // and the old marker stays.
  const std::optional<keychain::Key> file_key =
      store.create_random_key({.application_tag = tag(),
                               .label = std::string(KEY_LABEL),
                               .store = keychain::Store::file_based});
  ASSERT_TRUE(file_key);
  // As long as a real SHA-256 digest, so the marker is well formed and differs from the right one
  // only in its content.
  const base::Bytes wrong_marker(32, 0xab);
  ASSERT_EQ(store.add_password(marker(), wrong_marker, "", ""), keychain::Status::success);
  std::optional<std::string> access;
  EXPECT_EQ(keychain::read_key_access(store, query(keychain::Store::file_based), access),
            keychain::Status::success);
  // The key was created without access settings, so there is none yet. This is the starting point
  // that makes the later value evidence of the signer's work.
  EXPECT_EQ(access, std::nullopt);
  const base::Json file_answer = answer({"public-key", "--installation-id", ID});
  EXPECT_EQ(base::base64url_decode(file_answer.at("public_key").as_string()), point_of(*file_key));
  EXPECT_EQ(file_answer.at("assurance").as_string(), "keychain");
  EXPECT_EQ(keychain::read_key_access(store, query(keychain::Store::file_based), access),
            keychain::Status::success);
  // The signer's run has set the access, described by the key's label, although the marker did not
  // match.
  EXPECT_EQ(access, std::string(KEY_LABEL));
  base::Bytes stored_marker;
  EXPECT_EQ(store.read_password(marker(), stored_marker), keychain::Status::success);
  EXPECT_EQ(stored_marker, wrong_marker);

  // A key in the data-protection keychain wins; one held by the Secure Enclave says so.
  const std::optional<keychain::Key> protected_key = store.create_random_key(
      {.application_tag = tag(), .label = "elsewhere", .access_group = "QJ4WMR7KZN.group"});
  ASSERT_TRUE(protected_key);
  const base::Json protected_answer = answer({"public-key", "--installation-id", ID});
  EXPECT_EQ(protected_answer.at("assurance").as_string(), "keychain");
  EXPECT_EQ(base::base64url_decode(protected_answer.at("public_key").as_string()),
            point_of(*protected_key));
  move_into_enclave(keychain_root());
  const base::Json enclave_answer = answer({"public-key", "--installation-id", ID});
  EXPECT_EQ(enclave_answer.at("assurance").as_string(), "secure-enclave");
  // Marking the key changes the assurance alone; the public key must stay the same.
  EXPECT_EQ(enclave_answer.at("public_key"), protected_answer.at("public_key"));
}

TEST_F(SignerProgram, RunsThatRaceToCreateTheKeyEndWithOneKey) {
  // Sized before the threads start and not resized after, because each thread writes its result
  // into its own element through a reference.
  std::vector<base::process::CapturedRun> runs(6);
  {
    // The inner block ends the life of the jthreads, which join on destruction, so every result is
    // complete before the loop below reads it.
    std::vector<std::jthread> threads;
    for (auto& result : runs) {
      threads.emplace_back([&] { result = run({"public-key", "--installation-id", ID}); });
    }
  }
  for (const auto& result : runs) {
    EXPECT_EQ(result.status.code, 0) << result.err;
    // Equal output byte for byte means equal public keys: a run that loses the race must answer
    // with the winner's key and not with one of its own.
    EXPECT_EQ(result.out, runs.front().out);
  }
}

TEST_F(SignerProgram, TheInstalledProgramAnswersInTheSameForms) {
  // The program as shipped, with the user's own keychain: only runs refused before any key is
  // looked at, so that the test never reaches that keychain.
  const fs::path shipped = tree_.install(
      VELLOX_DEVICE_SIGNER,
      "Shipped.app/Contents/Helpers/VelloxDeviceSigner.app/Contents/MacOS/VelloxDeviceSigner");
  // Only the signer has a row, so this test, its parent, counts as unsigned. That is what keeps
  // the well-formed calls below from reaching the user's keychain; a row for the parent must not
  // be added here.
  SignedTree::sign(shipped, {{.file = shipped, .identifier = std::string(OWN_IDENTIFIER)}});
  // An empty command, one call of each desktop verb and one broker call, so that both modes are
  // seen to refuse in the same form.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {},
           {"public-key", "--installation-id", ID},
           sign_arguments("/v3/plans"),
           {"common-compute-identity", "--installation-id", ID}}) {
    std::vector<std::string> argv{shipped.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const base::process::CapturedRun result = base::process::run_captured(
        {.argv = argv, .environment = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}}});
    EXPECT_EQ(result.status.code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, REJECTION_LINE);
  }
}

TEST_F(SignerProgram, TheAgentsBrokerCallsNameTheKeyTheDesktopVerbsMade) {
  // The agent of the same bundle, a shell that starts the signer and waits for it.
  const fs::path agent =
      tree_.install("/bin/sh", "Vellox.app/Contents/Resources/runtime/vellox-razod-agent");
  // The whole table is written at once because the test calls the signer in two roles: directly as
  // the desktop application and through the shell as the agent.
  SignedTree::sign(signer_, {{.file = signer_, .identifier = std::string(OWN_IDENTIFIER)},
                             {.file = agent, .identifier = "vellox-razod-agent"},
                             {.file = base::process::current_executable(),
                              .identifier = std::string(DESKTOP_IDENTIFIER),
                              .team = std::string(TEAM_IDENTIFIER)}});
  // Must come before the broker calls, since this run makes the installation key that they are
  // expected to name.
  base::Json installation = answer({"public-key", "--installation-id", ID});

  const fs::path runtime = home_.path() / "run";
  fs::create_directory(runtime);
  // Sets exactly owner-only access, whatever the umask left, for the folder in which the broker
  // keeps its lock.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  // The shell is the agent, so the signer has to be its child: the command after the semicolon
  // keeps the shell from replacing itself with the signer, and passes the signer's status on. $0,
  // $1 and $2 are the signer, the method and the installation ID.
  const auto broker = [&](const std::string& method) {
    return base::process::run_captured(
        {.argv = {agent.string(), "-c", "\"$0\" \"$1\" --installation-id \"$2\"; exit $?",
                  signer_.string(), method, ID},
         .environment = {{"PATH", "/usr/bin:/bin"},
                         {"XDG_RUNTIME_DIR", runtime.string()},
                         {"VELLOX_TEST_KEYCHAIN", keychain_root().string()}}});
  };
  const base::process::CapturedRun first = broker("common-compute-identity");
  ASSERT_EQ(first.status.code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  base::Json identity = base::parse_json(first.out);
  EXPECT_EQ(identity["format"].as_string(), "vellox-common-compute-native-identity");
  EXPECT_EQ(identity["installation_id"].as_string(), ID);
  EXPECT_EQ(identity["installation_signing_key"]["public_key"].as_string(),
            installation["public_key"].as_string());
  EXPECT_EQ(identity["installation_signing_key"]["fingerprint"].as_string(),
            installation["fingerprint"].as_string());
  // The broker signs with a key of its own and only names the installation key.
  EXPECT_NE(identity["common_signing_key"]["public_key"].as_string(),
            installation["public_key"].as_string());
  // The broker's keys, made by the first call, are the same ones the next call finds.
  EXPECT_EQ(broker("common-compute-identity").out, first.out);

  // The desktop application is not the agent: its broker call is refused.
  expect_rejected({"common-compute-identity", "--installation-id", ID});
}

// A parent checked and authorized that runs another program while its call is under way: the
// call fails once its answer is written, and the exit status tells the caller so. The signer is
// held past its caller check by a lock that the test holds meanwhile: the broker's identity
// lock, or the keychain's lock taken when the installation key is first made.
TEST_F(SignerProgram, ACallFailsWhenItsParentRunsAnotherProgramMeanwhile) {
  // Two shells, so that their signatures differ: the agent of the bundle and the desktop
  // application.
  const fs::path agent =
      tree_.install("/bin/dash", "Vellox.app/Contents/Resources/runtime/vellox-razod-agent");
  const fs::path desktop = tree_.install("/bin/bash", "Vellox.app/Contents/MacOS/Vellox");
  SignedTree::sign(signer_, {{.file = signer_, .identifier = std::string(OWN_IDENTIFIER)},
                             {.file = agent, .identifier = "vellox-razod-agent"},
                             {.file = desktop, .identifier = std::string(DESKTOP_IDENTIFIER)},
                             {.file = base::process::current_executable(),
                              .identifier = std::string(DESKTOP_IDENTIFIER)}});
  answer({"public-key", "--installation-id", ID});  // the installation key the broker names
  const fs::path runtime = home_.path() / "run";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path out = home_.path() / "out";
  const fs::path err = home_.path() / "err";
  // Resolved in full because /proc shows the real file of a running program; a path through a link
  // such as /bin would never compare equal.
  const fs::path sleep = fs::canonical("/bin/sleep");

  struct Case {
    std::string name;
    fs::path parent;
    std::vector<std::string> arguments;
    // The desktop cases each use a new folder, as the signer waits for the keychain's lock only
    // while it makes a missing key. The broker cases use the keychain that already has one.
    fs::path keychain;
    std::function<base::UniqueFd()> hold;  // the lock the signer waits for past its check
    bool exec;                             // the parent runs another program meanwhile
    // Text that the written answer must contain, even in the cases where the call fails.
    std::string answer_part;
  };
  // Takes the lock through the broker's own function, so the test and the signer meet on the same
  // file.
  const auto identity_lock = [&] { return broker::acquire_identity_lock(runtime.string()); };
  const auto keychain_lock = [](const fs::path& root) {
    return [root] {
      // Nothing has used this root before, so the keychain is opened first and the lock file
      // inside it is taken after that.
      platform::keychain::Keychain made(root);
      return base::lock_private_file(root / ".lock", true);
    };
  };
  const std::vector<std::string> identity_call{"common-compute-identity", "--installation-id", ID};
  const std::vector<std::string> key_call{"public-key", "--installation-id", ID};
  for (const Case& c : std::vector<Case>{
           {"broker, the agent stays", agent, identity_call, keychain_root(), identity_lock, false,
            "common-compute-native-identity"},
           {"broker, the agent execs", agent, identity_call, keychain_root(), identity_lock, true,
            "common-compute-native-identity"},
           {"desktop verb, the parent stays", desktop, key_call, home_.path() / "fresh-1",
            keychain_lock(home_.path() / "fresh-1"), false, "vellox-installation-key"},
           {"desktop verb, the parent execs", desktop, key_call, home_.path() / "fresh-2",
            keychain_lock(home_.path() / "fresh-2"), true, "vellox-installation-key"},
       }) {
    SCOPED_TRACE(c.name);
    // Must be held before the signer starts, or the signer could finish before the parent changes.
    base::UniqueFd lock = c.hold();
    std::vector<std::string> argv{
        c.parent.string(), "-c",
        std::string("\"$0\" \"$@\" >\"$VX_OUT\" 2>\"$VX_ERR\" &\necho \"$!\"\nread go\n") +
            (c.exec ? "exec /bin/sleep 60" : "wait \"$!\""),
        signer_.string()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    base::process::Child shell =
        base::process::Child::spawn({.argv = argv,
                                     .environment = {{"PATH", "/usr/bin:/bin"},
                                                     {"XDG_RUNTIME_DIR", runtime.string()},
                                                     {"VELLOX_TEST_KEYCHAIN", c.keychain.string()},
                                                     {"VX_OUT", out.string()},
                                                     {"VX_ERR", err.string()}},
                                     .stdin_spec = {.kind = base::process::Stream::Pipe},
                                     .stdout_spec = {.kind = base::process::Stream::Pipe}});
    // The line carries the signer's process ID, which the test needs because the signer is the
    // shell's child and not its own.
    const std::optional<std::string> line =
        base::testing::read_line(shell.stdout_pipe().get(), base::testing::STEP_BOUND);
    ASSERT_TRUE(line);
    const pid_t signer = std::stoi(*line);
    // Waits until a process is queued on the lock's inode. The signer is then past its first look
    // at the parent and has not answered yet; changing the parent any earlier would test that
    // first check instead.
    ASSERT_TRUE(base::testing::eventually(
        [&] { return base::testing::flock_waiter_on(base::stat_fd(lock.get()).inode); }));
    base::process::write_to_pipe(shell.stdin_pipe().get(), base::as_bytes("go\n"));
    if (c.exec) {
      // An exec keeps the process ID, so the change shows only in the program behind it. The lock
      // may not be released before then, or the signer could look at the parent while it is still
      // the shell.
      ASSERT_TRUE(base::testing::eventually([&] {
        std::error_code ignored;
        return fs::read_symlink("/proc/" + std::to_string(shell.pid()) + "/exe", ignored) == sleep;
      }));
    }
    // Lets the signer go on: it finishes the call, writes the answer and looks at its parent once
    // more.
    lock.reset();
    ASSERT_TRUE(base::testing::eventually([&] { return base::testing::process_ended(signer); }));
    // The signer's status is not read here. The rejection line stands for the failure, and an
    // empty file for a call whose parent stayed.
    EXPECT_EQ(base::testing::read_file(err), c.exec ? std::string(REJECTION_LINE) : "");
    // The answer went out before the last look at the parent.
    EXPECT_THAT(base::testing::read_file(out), ::testing::HasSubstr(c.answer_part));
    // In the exec cases the process is now a sleep of 60 seconds, which would otherwise outlast
    // the test case.
    shell.stop();
  }
}

TEST_F(SignerProgram, BrokerModeIsChosenByTheFirstArgumentAlone) {
  // Even a broker-looking call with desktop options goes to the broker, whose caller check
  // refuses this parent before any key is looked at.
  expect_rejected({"common-compute-public-key", "--installation-id", ID});
  // The prefix with no method name after it and no options gets the same refusal.
  expect_rejected({"common-compute-"});
  // Neither call went as far as making a keychain folder.
  EXPECT_FALSE(fs::exists(keychain_root()));
}

}  // namespace
}  // namespace device_signer
