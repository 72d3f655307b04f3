/*
 * These tests run the agent's start-up in pieces and then as a whole. The first group calls single
 * steps directly, such as argument parsing, the token line, the runtime roots, the keyrings and
 * the content binding manifest, and compares the text of the StartupError they throw. The second
 * group calls `run` with real pipes or temporary files and with services that write into a shared
 * journal, so the order of start, stop, close and destruction can be compared line by line. Where
 * the owner must keep running, it gets its own thread and ends when the test releases its lease
 * over the control port.
 */
#include "vellox-razod-agent/src/program/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/http_connection.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/ed25519.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/compute/network_runtime/testing/authorizations.hpp"
#include "vellox-razod-agent/src/control/ipc/ipc.hpp"
#include "vellox-razod-agent/src/control/ipc/testing/raw_client.hpp"
#include "vellox-razod-agent/src/documents/discovery/discovery.hpp"
#include "vellox-razod-agent/src/documents/resolution/testing/documents.hpp"
#include "vellox-razod-agent/src/program/ai_public_source/publisher/public_model_peer.hpp"
#include "vellox-razod-agent/src/program/ai_public_source/source_graph.hpp"
#include "vellox-razod-agent/src/resources/content_binding/staging.hpp"
#include "vellox-razod-agent/src/resources/content_binding/testing/binding.hpp"
#include "vellox-razod-agent/src/resources/shared_runtime_owner/shared_runtime_owner.hpp"
#include "vellox-razod-agent/src/stores/network_observability/network_observability.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/testing/peer_fixture.hpp"

namespace vellox_razod_agent {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The list holds strict name and value pairs, which `without` relies on when it steps through it
// in twos. The database lies under `/r/state-v1`, so adding `--shared-root /r` is accepted.
// Product, port and shared root are left out so that their defaults can be seen.
const Args REQUIRED = {"--state-database",    "/r/state-v1/agent-state.db",
                       "--catalog",           "/c",
                       "--catalog-publisher", "/bin/service",
                       "--app-version",       "1.2.3",
                       "--app-build",         "5"};

// The extra arguments go after the base ones. An option that REQUIRED already holds is therefore
// met a second time, which is how the duplicate cases arise: adding `--app-build 6` after the
// existing 5 gives "duplicate app build".
Args with(Args extra, const Args& base = REQUIRED) {
  Args all = base;
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

// Every argument of REQUIRED except the option `name` and its value.
Args without(std::string_view name, Args extra = {}) {
  Args all;
  // A step of two keeps names and values apart, so a value that happens to equal `name` is not
  // mistaken for the option.
  for (std::size_t i = 0; i < REQUIRED.size(); i += 2) {
    if (REQUIRED[i] == name) continue;
    all.push_back(REQUIRED[i]);
    all.push_back(REQUIRED[i + 1]);
  }
  // The replacement for a removed option comes last, so its value is judged after the other
  // required options have been taken.
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

// An empty result means the arguments were accepted. Other exception types are not caught here, so
// a parser that let a number conversion error escape would fail the test instead of looking like a
// refusal.
std::string refusal(const Args& arguments) {
  try {
    parse_options(arguments);
    return "";
  } catch (const StartupError& error) {
    return error.what();
  }
}

unsigned mode_of(const fs::path& path) {
  // `lstat` looks at the entry itself, so a symbolic link in place of a directory would show the
  // link's own mode and not that of its target.
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  // The mask drops the file type but keeps the set-user, set-group and sticky bits. A comparison
  // with 0700 therefore also proves that none of those three is set.
  return status.st_mode & 07777;
}

// The table pins the edges of each value. A port runs from 1 to 65535 and a build from 1 to
// 1000000000, both with at most one leading plus. A version needs three numeric parts, and a part
// of ten digits is refused while "0.0.0" passes. Paths are compared by their components, so
// `/r//state-v1/agent-state.db` still lies under `/r`.
TEST(CommandLine, EveryRuleAndItsMessage) {
  // The byte 0xff cannot occur in UTF-8. As a port it must give the ordinary "invalid port", so
  // undecodable text needs no error of its own.
  const std::string invalid_utf8 = "\xff";
  struct Case {
    Args arguments;
    // An empty message stands for acceptance, matching what `refusal` returns. Since one message
    // is compared per case, a case with several faults also fixes which check comes first: a
    // missing database is reported before a manifest given for the wrong product.
    std::string message;
  } cases[] = {
      {REQUIRED, ""},
      {with({"--port", "0"}), "invalid port"},
      {with({"--port", "65536"}), "invalid port"},
      {with({"--port", "+80"}), ""},
      {with({"--port", "++80"}), "invalid port"},
      {with({"--port", "8 0"}), "invalid port"},
      {with({"--port", "99999999999999999999999"}), "invalid port"},
      {with({"--port", invalid_utf8}), "invalid port"},
      {with({"--port"}), "missing port"},
      {without("--app-build", {"--app-build", "0"}), "invalid app build"},
      {without("--app-build", {"--app-build", "1000000001"}), "invalid app build"},
      {without("--app-build", {"--app-build", "+1000000000"}), ""},
      {with({"--app-build", "6"}), "duplicate app build"},
      {without("--app-version", {"--app-version", "1.2"}), "invalid app version"},
      {without("--app-version", {"--app-version", "1.2.3.4"}), "invalid app version"},
      {without("--app-version", {"--app-version", "1.2a.3"}), "invalid app version"},
      {without("--app-version", {"--app-version", "1.2.1234567890"}), "invalid app version"},
      {without("--app-version", {"--app-version", "1..3"}), "invalid app version"},
      {without("--app-version", {"--app-version", "0.0.0"}), ""},
      {with({"--product-namespace", "AI"}), "invalid product namespace"},
      {with({"--product-namespace", "fennet"}), "inactive product namespace"},
      {with({"--product-namespace", "quarn", "--product-namespace", "ai"}),
       "duplicate product namespace"},
      {with({"--product-namespace"}), "missing product namespace"},
      {with({"--disable-observability", "--disable-observability"}),
       "duplicate observability override"},
      {with({"--port=80"}), "unknown argument"},
      {with({"-p"}), "unknown argument"},
      {with({"extra"}), "unknown argument"},
      {with({"--catalog", "/d"}), "duplicate catalog"},
      {with({"--shared-root", "/r", "--shared-root", "/r"}), "duplicate shared root"},
      {with({"--content-binding-manifest", "/m", "--content-binding-manifest", "/m"}),
       "duplicate content binding manifest"},
      {with({"--content-binding-manifest"}), "missing content binding manifest"},
      {without("--state-database"), "missing state database"},
      {without("--catalog"), "missing catalog"},
      {without("--catalog-publisher"), "missing catalog publisher"},
      {without("--app-version"), "missing app version"},
      {without("--app-build"), "missing app build"},
      {with({"--shared-root", "/r"}), ""},
      {with({"--shared-root", "/r//"}), ""},
      {with({"--shared-root", "/r/"}), ""},
      {without("--state-database",
               {"--state-database", "/r//state-v1/agent-state.db", "--shared-root", "/r"}),
       ""},
      {without("--state-database",
               {"--state-database", "/r/state-v1/other.db", "--shared-root", "/r"}),
       "state database is outside the shared root"},
      // The checks after the last argument run in a fixed order.
      {without("--catalog", {"--product-namespace", "quarn", "--content-binding-manifest", "/m"}),
       "content binding is restricted to AI"},
      {Args{"--product-namespace", "quarn", "--content-binding-manifest", "/m"},
       "missing state database"},
  };
  // The arguments are joined into the failure text because the cases share one assertion and would
  // otherwise be hard to tell apart.
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& argument : c.arguments) shown += argument + " ";
    EXPECT_EQ(refusal(c.arguments), c.message) << shown;
  }
}

// Here `--catalog` swallows the following `--port` as its value, and the later `--port 80` and
// `--port 81` are read as options. The port is the exception to the duplicate rule: the second
// value replaces the first, so 81 remains.
TEST(CommandLine, ValuesAreTakenAsGivenAndTheLastPortCounts) {
  // A value is the next argument, whatever it looks like.
  const Options options = parse_options(
      {"--catalog", "--port", "--state-database", "/r/state-v1/agent-state.db", "--port", "80",
       "--port", "81", "--catalog-publisher", "/p", "--app-version", "1.2.3", "--app-build", "7",
       "--product-namespace", "quarn", "--disable-observability", "--shared-root", "/r"});
  EXPECT_EQ(options.catalog, fs::path("--port"));
  EXPECT_EQ(options.port, 81);
  EXPECT_EQ(options.app_build, 7u);
  EXPECT_EQ(options.product, network_runtime::NetworkProductNamespace::Quarn);
  EXPECT_TRUE(options.disable_observability);
  EXPECT_EQ(options.shared_root, fs::path("/r"));
  // The defaults are checked on the bare required set. An explicit `--port 0` is refused in the
  // table above, so a port of 0 in the options can come only from leaving the argument out.
  const Options plain = parse_options(REQUIRED);
  EXPECT_EQ(plain.product, network_runtime::NetworkProductNamespace::Ai);
  EXPECT_EQ(plain.port, 0);
  EXPECT_FALSE(plain.shared_root);
}

// The accepted form is 64 lowercase hexadecimal digits followed directly by a newline. Uppercase
// digits, a carriage return, one digit too few or too many, and a letter past `f` all give the
// same message, so the refusal does not tell which rule was broken.
TEST(SessionTokenLine, OnlyTheExactLineIsAcceptedAndNothingAfterItIsRead) {
  const std::string good(64, 'a');
  struct Case {
    std::string input;
    std::string message;
  } cases[] = {
      {"", "invalid session token"},
      {good, "invalid session token"},
      {std::string(64, 'A') + "\n", "invalid session token"},
      {good + "\r\n", "invalid session token"},
      {std::string(63, 'a') + "\n", "invalid session token"},
      {good + "a\n", "invalid session token"},
      {std::string(63, 'a') + "g\n", "invalid session token"},
      {good + "\n", ""},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The trailing text shows where reading stops. It also changes the short inputs: a token
    // without its newline is followed by `r` in the 65th place, and the empty case becomes four
    // bytes and then end of input.
    const std::string sent = c.input + "rest";
    // The whole input is well below a pipe's capacity, so writing it before anyone reads cannot
    // block. Closing the write end afterwards is what gives the short cases an end of input;
    // without it the reader could wait for more bytes.
    ASSERT_EQ(::write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    ::close(fds[1]);
    std::string message;
    try {
      // When the reader throws, the comparison is not reached and the message is checked below
      // instead. When it returns, the token must come back without its newline.
      EXPECT_EQ(read_session_token(fds[0]), good);
    } catch (const StartupError& error) {
      message = error.what();
    }
    EXPECT_EQ(message, c.message) << c.input;
    if (c.message.empty()) {
      // The buffer is larger than the four bytes expected, so both kinds of mistake show. A reader
      // that fetched ahead would leave fewer than four bytes, and one that stopped before the
      // newline would leave five.
      char rest[8] = {};
      EXPECT_EQ(::read(fds[0], rest, sizeof rest), 4);
      EXPECT_EQ(std::string(rest, 4), "rest");
    }
    ::close(fds[0]);
  }
  std::string message;
  try {
    // A descriptor of -1 makes the read itself fail. That has its own message, so a launcher can
    // tell a broken input from a malformed token.
    read_session_token(-1);
  } catch (const StartupError& error) {
    message = error.what();
  }
  EXPECT_EQ(message, "session token unavailable");
}

TEST(RuntimeRoots, ModelAndStagingRootsAreMadeOnceBesideTheDatabase) {
  base::testing::TempDir dir;
  // Neither the database nor its parent exists yet. The functions work from the path alone: the
  // extension of `agent-state.db` is replaced, which gives `agent-state.models` and
  // `agent-state.staging` beside it.
  const fs::path db = dir.path() / "state-v1" / "agent-state.db";
  // The parent is not made for them.
  EXPECT_THROW(ensure_model_root(db), std::system_error);
  fs::create_directory(db.parent_path());
  EXPECT_EQ(ensure_model_root(db), db.parent_path() / "agent-state.models");
  EXPECT_EQ(mode_of(db.parent_path() / "agent-state.models"), 0700u);
  // A plain file takes the staging name first. The call still returns the path and leaves the file
  // in place, so an existing entry is neither replaced nor checked for being a directory at this
  // step.
  std::ofstream(db.parent_path() / "agent-state.staging") << "a file";
  EXPECT_EQ(ensure_staging_root(db), db.parent_path() / "agent-state.staging");
  EXPECT_TRUE(fs::is_regular_file(db.parent_path() / "agent-state.staging"));
  // A second call on an existing root succeeds and gives the same path, which a restart on the
  // same database depends on.
  EXPECT_EQ(ensure_model_root(db), db.parent_path() / "agent-state.models");
}

TEST(RuntimeRoots, TheCatalogStagingRootIsARealDirectory) {
  base::testing::TempDir dir;
  const fs::path root = dir.path() / "catalog-staging";
  // One call makes both levels, the root and `.incoming` inside it, and returns the inner one. The
  // mode is checked on both because a private inner directory under an open parent could still be
  // renamed by others.
  EXPECT_EQ(ensure_catalog_staging_root(root), root / ".incoming");
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / ".incoming"), 0700u);
  EXPECT_EQ(ensure_catalog_staging_root(root), root / ".incoming");

  const fs::path linked = dir.path() / "linked";
  // The link points at a root that was just accepted. The refusal can therefore come only from the
  // link itself and not from its target's contents or mode.
  fs::create_directory_symlink(root, linked);
  // The message is returned because the two levels are told apart by it: one text names the
  // catalog root and the other the staging root inside it.
  const auto refusal_of = [](const fs::path& path) {
    try {
      ensure_catalog_staging_root(path);
      return std::string();
    } catch (const StartupError& error) {
      return std::string(error.what());
    }
  };
  EXPECT_EQ(refusal_of(linked), "unsafe catalog root");
  // This root is a real directory, so the first check passes and the linked `.incoming` is what
  // gets refused. Checking the outer level alone would let staged files land somewhere else.
  const fs::path other = dir.path() / "other";
  fs::create_directory(other);
  fs::create_directory_symlink(root / ".incoming", other / ".incoming");
  EXPECT_EQ(refusal_of(other), "unsafe catalog staging root");
  const fs::path plain = dir.path() / "plain";
  std::ofstream(plain) << "x";
  EXPECT_EQ(refusal_of(plain), "unsafe catalog root");
}

// The roles differ in two ways, the key id they carry and the message for a bad key. The two
// coverage roles share both, while content binding has its own. A key that decodes to 31 bytes is
// refused as firmly as an empty one.
TEST(BuiltInKeyrings, EachRoleChecksItsStoredKey) {
  const std::string key = "xujt58ITnO/StUflHbJgSj1i+1gpc9w91Jcqzmj0eG8=";
  const std::string short_key = "xujt58ITnO/StUflHbJgSj1i+1gpc9w91Jcqzmj0eA==";  // 31 bytes
  struct Case {
    KeyringRole role;
    std::string stored;
    std::string message;
  } cases[] = {
      {KeyringRole::ContentBinding, key, ""},
      {KeyringRole::Coverage, key, ""},
      {KeyringRole::CoverageRelay, key, ""},
      {KeyringRole::ContentBinding, short_key, "invalid content binding public key"},
      {KeyringRole::Coverage, short_key, "invalid coverage public key"},
      {KeyringRole::CoverageRelay, "", "invalid coverage public key"},
  };
  for (const Case& c : cases) {
    std::string message;
    try {
      const BuiltInKeyring keyring = build_keyring(c.role, c.stored);
      EXPECT_EQ(keyring.key_id, c.role == KeyringRole::ContentBinding
                                    ? "k2k-content-binding-prod-2026-08-v1"
                                    : "vx-coverage-prod-ed25519-2026-08");
      // Comparing the first byte shows that the keyring holds the decoded key and not the first
      // character of its base64 text.
      EXPECT_EQ(keyring.key[0], 0xc6);
    } catch (const StartupError& error) {
      message = error.what();
    }
    EXPECT_EQ(message, c.message) << c.stored;
  }
  // Text that is not base64 must also end in a StartupError, so a decoder's own exception type
  // does not reach the caller.
  EXPECT_THROW(build_keyring(KeyringRole::Coverage, "not base64!"), StartupError);
  // A development key is usable in every role, and the compute authority repeats the
  // resolution key.
  std::array<std::uint8_t, 32> public_key{};
  // The decoded bytes are a temporary that lives until the end of this statement, so copying
  // straight from it is valid. `copy_n` does no bounds check and relies on the decoded key having
  // at least 32 bytes.
  std::copy_n(base::base64_decode(key).begin(), 32, public_key.begin());
  const ProductKeys keys = development_keys(public_key);
  EXPECT_EQ(product_content_binding_keyring(keys).key, public_key);
  EXPECT_EQ(product_coverage_keyring(keys).key, public_key);
  EXPECT_EQ(product_coverage_relay_keyring(keys).key, public_key);
  const resolution::ResolutionKeyring resolution = product_resolution_keyring(keys);
  EXPECT_EQ(resolution.keys().begin()->first, DEVELOPMENT_RESOLUTION_KEY_ID);
  const BuiltInKeyring compute = compute_authority_keyring(resolution);
  EXPECT_EQ(compute.key, public_key);
  EXPECT_EQ(compute.key_id, resolution.keys().begin()->first);
  ProductKeys unusable = keys;
  // The length is right for 32 bytes in hexadecimal, but `G` is not a hexadecimal digit. The case
  // therefore tests the alphabet and not the length.
  unusable.resolution_public_key = std::string(64, 'G');
  try {
    product_resolution_keyring(unusable);
    // Reaching this line means the unusable key was accepted. Without it, a call that did not
    // throw would pass unnoticed, since the message check sits in the handler.
    ADD_FAILURE();
  } catch (const StartupError& error) {
    EXPECT_STREQ(error.what(), "invalid embedded Razod public key");
  }
}

TEST(ContentBindingManifest, OnlyASmallRegularFileIsReadVerifiedAndItsPublisherStaged) {
  base::testing::TempDir dir;
  // Canonical paths hold no symbolic links. A temporary directory can itself be reached through
  // one, and this test wants links to matter only where it creates them.
  const fs::path root = fs::canonical(dir.path()) / "root";
  fs::create_directory(root);
  // The mode is replaced and not extended, so whatever the umask left for group and others is
  // removed and the root becomes 0700.
  fs::permissions(root, fs::perms::owner_all);
  const fs::path publisher = fs::canonical(dir.path()) / "publisher";
  std::ofstream(publisher) << "#!/bin/sh\n";
  // The digest covers the exact bytes written to the publisher file. The manifest signs this
  // digest, which ties it to one publisher, and the staged copy is later looked up by it.
  const std::string publisher_sha256 = base::sha256_hex(base::as_bytes(std::string("#!/bin/sh\n")));
  const BuiltInKeyring trusted{.key_id = std::string(content_binding::testing::KEY_ID),
                               .key = content_binding::testing::test_key().public_key()};
  // Root and publisher stay the same for each call, so a difference in the result comes from the
  // manifest or the keyring alone. An empty string means that staging succeeded.
  const auto refusal_for = [&](std::optional<fs::path> manifest, const BuiltInKeyring& keyring) {
    Options options;
    options.content_binding_manifest = std::move(manifest);
    options.catalog_publisher = publisher;
    try {
      prepare_ai_content_binding(root, options, keyring, false);
      return std::string();
    } catch (const StartupError& error) {
      return std::string(error.what());
    }
  };
  const fs::path at_bound = dir.path() / "at-bound.json";
  // The size limit is inclusive. With 16384 bytes the file is read and fails later because blanks
  // are no document, while 16385 bytes are refused as unsafe before the content matters. The
  // stream is a temporary, so the file is complete when the statement ends.
  std::ofstream(at_bound) << std::string(16384, ' ');
  const fs::path over = dir.path() / "over.json";
  std::ofstream(over) << std::string(16385, ' ');
  const fs::path link = dir.path() / "link.json";
  // The link leads to a file that passes the reading step, so "unsafe" here is due to the link and
  // not to the size of what it points at.
  fs::create_symlink(at_bound, link);
  const fs::path good = dir.path() / "manifest.json";
  std::ofstream(good) << content_binding::testing::signed_manifest(publisher_sha256);
  EXPECT_EQ(refusal_for(std::nullopt, trusted), "content_binding_manifest_required");
  EXPECT_EQ(refusal_for(dir.path() / "missing.json", trusted), "content_binding_manifest_missing");
  EXPECT_EQ(refusal_for(over, trusted), "content_binding_manifest_unsafe");
  EXPECT_EQ(refusal_for(link, trusted), "content_binding_manifest_unsafe");
  EXPECT_EQ(refusal_for(dir.path(), trusted), "content_binding_manifest_unsafe");
  // A readable manifest reaches verification: blanks are no document, another key is not trusted.
  EXPECT_EQ(refusal_for(at_bound, trusted), "content_binding_invalid");
  // The key bytes are the trusted ones and only the id differs. The answer is "unknown key" and
  // not a bad signature, so the id named in the manifest decides which key is tried.
  EXPECT_EQ(refusal_for(good, BuiltInKeyring{.key_id = "another-key", .key = trusted.key}),
            "content_binding_unknown_key");
  // After all these refusals the root must still be untouched. The directory appears only once a
  // manifest has been verified, so a failed start leaves no half-made state.
  EXPECT_FALSE(fs::exists(root / "state-v1"));
  EXPECT_EQ(refusal_for(good, trusted), "");
  // The staged copy lies at a path derived from the root and the digest. Reading it back proves
  // that the publisher's content was copied, not just that a file was made.
  EXPECT_EQ(base::testing::read_file(content_binding::adapter_path(root, publisher_sha256)),
            "#!/bin/sh\n");
  // A binding without an inference authority needs no authority file to stage.
  Options options;
  options.content_binding_manifest = good;
  EXPECT_NO_THROW(prepare_ai_inference_authority(root, options, base::testing::read_file(good),
                                                 trusted, nullptr));
}

// ---- The owner's services, started and stopped in order ----------------------------------------

// A service that writes what happens to it into a shared journal.
class JournaledService final : public StartedService {
 public:
  JournaledService(std::string name, std::vector<std::string>& journal, fs::path rendezvous,
                   std::mutex& mutex)
      : name_(std::move(name)),
        journal_(journal),
        rendezvous_(std::move(rendezvous)),
        mutex_(mutex) {}
  // The destructor is journaled apart from `close`, so the tests can see that a service is
  // destroyed right after closing and before the next one closes.
  ~JournaledService() override { note("dropped"); }
  // This merely records the request. In the expected journals it appears for the compute service
  // alone, ahead of its close, while the others are closed without one.
  void request_stop() override { note("stop requested"); }
  void close() override {
    // Whether members could still find the owner while this service closed.
    note(fs::exists(rendezvous_) ? "closed while published" : "closed after withdrawal");
  }

 private:
  // The owner may run on a thread of its own, and services share one journal, so entries are added
  // under the lock. The lock is also what keeps two entries from being written into the vector at
  // once.
  void note(std::string_view what) {
    std::lock_guard lock(mutex_);
    journal_.push_back(name_ + " " + std::string(what));
  }
  std::string name_;
  // The journal and the mutex are borrowed from the fixture. They must outlive the service,
  // because its destructor still writes a last entry.
  std::vector<std::string>& journal_;
  fs::path rendezvous_;
  std::mutex& mutex_;
};

// The worker's inventory when nothing finished may be shared.
class NoCandidates final : public ai_public_source::publisher::PublicModelInventory {
 public:
  std::optional<std::string> generation() override { return std::nullopt; }
  std::optional<state::PublicModelOffer> candidate(
      const ai_public_source::publisher::PublicModelPeerRead&) override {
    return std::nullopt;
  }
};

class OwnerServicesTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so `dir_` exists before `base_`
  // resolves it and `base_` before `root_` is built on it. The shared root is only named here; the
  // owner under test has to create it.
  OwnerServicesTest() : base_(fs::canonical(dir_.path())), root_(base_ / "shared") {}

  // By default the peer is unavailable and the relay starts. `relay_fails` makes the relay throw,
  // which aborts start-up, and `peer_starts` gives a peer that runs. The checks inside the
  // factories run while the owner starts, so they see the context as a real service would.
  StartupServices journaled(bool relay_fails = false, bool peer_starts = false) {
    StartupServices services;
    const auto make = [this](std::string name) {
      return [this, name](ServiceContext& context) -> std::unique_ptr<StartedService> {
        EXPECT_EQ(context.shared_root, root_);
        EXPECT_TRUE(context.agent);
        EXPECT_TRUE(fs::is_directory(context.catalog_staging_root));
        // The shared agent is behind its lock and usable from a service.
        EXPECT_TRUE(context.agent->lock().has_value());
        EXPECT_FALSE(context.model_peer_sharing());  // quarn only, reserve disabled
        EXPECT_TRUE(context.model_store);
        EXPECT_TRUE(context.source_graph);
        // The worker fills in the inventory through the shared context. It has to start before the
        // peer for a later service to find it there.
        if (name == "worker") context.public_model_inventory = std::make_shared<NoCandidates>();
        if (name == "peer") {
          // The peer starts under the node's key, already bound into the source graph.
          EXPECT_TRUE(context.network_signing_key.has_value());
          // An EXPECT does not stop the function, so the optional is tested again before it is
          // read. The stored key also serves as proof that a peer was started, since nothing else
          // sets it.
          if (context.network_signing_key) peer_key_ = context.network_signing_key->public_key();
          // The owner has bound the node's own identity before this point. Binding another one
          // must throw, which shows that the binding cannot be changed by a service.
          EXPECT_THROW(context.source_graph->bind_local_peer(std::string(64, '0')),
                       discovery::DiscoveryFailure);
        }
        return std::make_unique<JournaledService>(name, journal_, root_ / "owner.json", mutex_);
      };
    };
    services.background_worker = make("worker");
    services.installed_compute = make("compute");
    if (peer_starts) {
      // `make` is captured by value because it is a local of this function, and the factory is
      // called long after the function has returned.
      services.public_model_peer = [make](ServiceContext& context) -> ServiceStart {
        return make("peer")(context);
      };
    } else {
      // Being unavailable is a returned value and not an exception. The owner reports the reason
      // and goes on without a peer, in contrast to the relay below, whose exception ends the
      // start.
      services.public_model_peer = [](ServiceContext&) -> ServiceStart {
        return ServiceUnavailable{"source_io"};
      };
    }
    if (relay_fails) {
      services.coverage_relay = [](ServiceContext&) -> std::unique_ptr<StartedService> {
        throw StartupError("coverage relay transport unavailable");
      };
    } else {
      services.coverage_relay = make("relay");
    }
    services.heartbeat = make("heartbeat");
    return services;
  }

  // The database path must lie under the shared root or the parser refuses the arguments. No port
  // is given, so tests take the port from the ready line.
  std::vector<std::string> owner_arguments() const {
    return {"--shared-root",       root_.string(),
            "--state-database",    (root_ / "state-v1" / "agent-state.db").string(),
            "--catalog",           (base_ / "catalog").string(),
            "--catalog-publisher", "/bin/true",
            "--app-version",       "1.0.0",
            "--app-build",         "3",
            "--product-namespace", "quarn"};
  }

  // This member must stay ahead of the two paths, which are built from it. Being declared first it
  // is also destroyed last, so the directory outlives everything below it.
  base::testing::TempDir dir_;
  fs::path base_;
  fs::path root_;
  std::mutex mutex_;
  std::vector<std::string> journal_;
  std::optional<std::array<std::uint8_t, 32>> peer_key_;
};

// What the running owner answers a session holder on its control port.
struct Served {
  std::uint16_t port = 0;
  std::string token;
  std::string member_session;
};
using WhileReady = std::function<void(const Served&)>;

// Runs an owner with `services` until its own lease is released; what it wrote on standard
// error. `while_ready` runs once the ready line is out, with the port, the token and the owner's
// own member session.
std::string serve_until_released(const std::vector<std::string>& arguments,
                                 const StartupServices& services, std::string& failure,
                                 const WhileReady& while_ready = {}) {
  // One pipe carries the token to the owner and the other brings back the ready line. A pipe suits
  // the output because reading it waits until the owner is ready, so no polling is needed.
  int input[2];
  int output[2];
  EXPECT_EQ(::pipe(input), 0);
  EXPECT_EQ(::pipe(output), 0);
  const std::string token(64, 'd');
  // The 65 bytes are the 64 digits and the newline that the token reader requires. The write end
  // stays open until the owner has been joined.
  EXPECT_EQ(::write(input[1], (token + "\n").data(), 65), 65);
  // The stream takes over the descriptor, so closing the stream closes `output[1]`. That is why
  // this end is missing from the list closed at the bottom.
  std::FILE* out = ::fdopen(output[1], "w");
  std::FILE* err = std::tmpfile();
  // `run` does not return until the owner stops, so it needs a thread while this one plays the
  // client. The captures are references to locals, which the join below keeps alive long enough.
  std::thread owner([&] {
    try {
      run(arguments, RunStreams{.input = input[0], .out = out, .err = err}, services);
    } catch (const std::exception& error) {
      // An exception that left the thread function would terminate the whole test program, so it
      // is turned into text for the caller.
      failure = error.what();
    }
    // Closing the stream ends the read loop below when start-up fails before a ready line. Without
    // it the reader would wait for a byte that no one will write.
    std::fclose(out);
  });
  std::string ready;
  // Reading byte by byte stops exactly at the newline and also ends when the pipe is closed. In
  // the latter case `ready` may stay empty, and the client part is skipped.
  for (char c = 0; c != '\n' && ::read(output[0], &c, 1) == 1;) ready.push_back(c);
  if (!ready.empty()) {
    const base::Json line = base::parse_json(ready);
    const auto port = line.as_object().find("port")->to_uint64().value();
    const std::string session = line.as_object().find("member_session")->as_string();
    // The callback must run before the release below, because the release ends the owner and with
    // it the control port.
    if (while_ready) while_ready(Served{static_cast<std::uint16_t>(port), token, session});
    base::http_connection::Connection connection("127.0.0.1", static_cast<std::uint16_t>(port), 10);
    // The owner's own session is the lease that keeps it running. Releasing it starts the orderly
    // shutdown, so the join below can finish.
    connection.send("POST", "/razod/v2/products/release",
                    {{"X-Vellox-Razod-Session", token},
                     {"Content-Type", "application/json"},
                     {"X-Vellox-Product", "quarn"},
                     {"X-Vellox-Member-Session", session}},
                    "{\"format\":\"vellox-razod-product-release\",\"product\":\"quarn\","
                    "\"version\":1}\n");
    connection.read_head();
    EXPECT_EQ(connection.status(), 200);
  }
  // After the join, `failure`, the journal and the error stream can be read without a lock,
  // because the owner's thread has ended.
  owner.join();
  // The position is at the end of what the owner wrote, so it has to go back to the start before
  // reading. At most 255 bytes are returned, enough for the one line these tests expect.
  std::rewind(err);
  char said[256] = {};
  const std::size_t length = std::fread(said, 1, sizeof said - 1, err);
  std::fclose(err);
  for (const int fd : {input[0], input[1], output[0]}) ::close(fd);
  return std::string(said, length);
}

TEST_F(OwnerServicesTest, AFailedPeerIsReportedAndTheShutdownStopsEveryServiceInOrder) {
  std::string failure;
  EXPECT_EQ(serve_until_released(owner_arguments(), journaled(), failure),
            "public_model_peer_start_unavailable source_io\n");
  EXPECT_EQ(failure, "");
  // Compute is asked to stop first, so its work can wind down while the rest is still up. Closing
  // then goes compute, relay, heartbeat and worker, with the worker last although it started
  // first. The peer is absent because it never started.
  EXPECT_EQ(journal_, (std::vector<std::string>{
                          "compute stop requested",
                          "compute closed after withdrawal",
                          "compute dropped",
                          "relay closed after withdrawal",
                          "relay dropped",
                          "heartbeat closed after withdrawal",
                          "heartbeat dropped",
                          "worker closed after withdrawal",
                          "worker dropped",
                      }));
  EXPECT_FALSE(fs::exists(root_ / "owner.json"));
}

// The agent trusts no key whose private half is published. The program the development run
// starts carries none of the tests' key; a build without the maker's keys trusts only the key pair
// it made on this machine, so a resolution, a peer ticket or a content binding signed with the
// tests' seed is refused, under its own key id or the development one.
TEST_F(OwnerServicesTest, NoDocumentSignedWithThePublishedTestSeedIsTrusted) {
  namespace rt = resolution::testing;
  const std::array<std::uint8_t, 32>& published = rt::test_key().public_key();
  // The built program is searched as plain bytes for the test key in hexadecimal and base64 and
  // for its key id. This catches a test key compiled into the agent, which checks on the keyring
  // alone might miss.
  const std::string program = base::testing::read_file(VELLOX_AGENT_PROGRAM);
  for (const std::string& text : {base::hex_encode(published), base::base64_encode(published),
                                  std::string(rt::TEST_KEY_ID)}) {
    EXPECT_EQ(program.find(text), std::string::npos) << text;
  }
  if (const std::optional<ProductKeys> maker = maker_keys()) {
    EXPECT_NE(maker->resolution_public_key, base::hex_encode(published));
    EXPECT_NE(maker->content_binding_public_key, base::base64_encode(published));
    EXPECT_NE(maker->coverage_public_key, base::base64_encode(published));
  }

  StartupServices services = journaled();
  std::optional<resolution::ResolutionKeyring> trusted;
  // The initialiser copies the old factory into `worker` before the assignment replaces it.
  // Calling `services.background_worker` from inside would call this lambda again without end.
  services.background_worker = [&, worker = services.background_worker](ServiceContext& context) {
    // The keyring is copied out because the context belongs to the running owner, while the checks
    // below are made after it has stopped.
    trusted.emplace(context.resolution_keyring);
    return worker(context);
  };
  std::string failure;
  serve_until_released(owner_arguments(), services, failure);
  EXPECT_EQ(failure, "");
  ASSERT_TRUE(trusted);
  // The keys are read again from the same root after the owner has ended. In a development build
  // they must match what the owner trusted, which shows that the seed is reused and not made anew.
  const ProductKeys keys = product_keys(root_);
  if (!maker_keys()) {
    // The development key pair, made at first use and kept for the next start.
    const fs::path seed_file = root_ / DEVELOPMENT_KEY_FILE;
    EXPECT_EQ(mode_of(seed_file), 0600u);
    const std::string seed = base::testing::read_file(seed_file);
    ASSERT_EQ(seed.size(), 32u);
    // The file holds the raw 32 bytes while the helper takes hexadecimal. Rebuilding the key pair
    // from the stored seed lets the test sign as this machine would.
    const base::testing::Ed25519TestKey own(base::hex_encode(base::as_bytes(seed)));
    ASSERT_EQ(trusted->keys().size(), 1u);
    EXPECT_EQ(*trusted->find(DEVELOPMENT_RESOLUTION_KEY_ID), own.public_key());
    EXPECT_EQ(keys.resolution_public_key, base::hex_encode(own.public_key()));
    // What the machine's own key signs is accepted: the refusals below are the key's.
    EXPECT_NO_THROW(resolution::parse_resolution_envelope(
        rt::sign(rt::sample_payload(), own, std::string(DEVELOPMENT_RESOLUTION_KEY_ID))
            .canonical_bytes(),
        *trusted, rt::ISSUED + 1));
    const transport::TransportPlan plan = rt::sample_transport_plan();
    const std::string bearer = peer_http::testing::ticket_authorization(
        {.endpoint = "https://127.0.0.1:8443",
         .revision_id = plan.revision_id,
         .transport_ids = {plan.assets.front().transport_id},
         .key = &own,
         .key_id = std::string(DEVELOPMENT_RESOLUTION_KEY_ID)});
    // The first seven characters are the scheme and the space, as in "Bearer ", and what follows
    // is the encoded ticket.
    const base::Bytes ticket = peer_ticket::decode_peer_ticket_capability(bearer.substr(7));
    EXPECT_NO_THROW(peer_ticket::parse_peer_ticket(
        std::string_view(reinterpret_cast<const char*>(ticket.data()), ticket.size()),
        trusted->peer_ticket_keyring(), rt::ISSUED + 1, plan.revision_id,
        "https://127.0.0.1:8443"));
  }
  // An empty result means the document was accepted. The signing key is the tests' key throughout
  // and only the claimed id changes, so the two calls below reach two different checks.
  const auto resolution_refusal = [&](std::string key_id) {
    try {
      resolution::parse_resolution_envelope(
          rt::sign(rt::sample_payload(), rt::test_key(), std::move(key_id)).canonical_bytes(),
          *trusted, rt::ISSUED + 1);
      return std::optional<resolution::ResolutionError>();
    } catch (const resolution::ResolutionFailure& refused) {
      return std::optional(refused.code());
    }
  };
  // The id is taken from the trusted keyring, so the same check works for a development build and
  // for one with the maker's keys.
  const std::string own_id = trusted->keys().begin()->first;
  EXPECT_EQ(resolution_refusal(std::string(rt::TEST_KEY_ID)),
            resolution::ResolutionError::UnknownKey);
  // Under a known id the lookup succeeds and the signature check has to refuse. Under the tests'
  // id the lookup already fails, so testing that one alone would say nothing about signatures.
  EXPECT_EQ(resolution_refusal(own_id), resolution::ResolutionError::InvalidSignature);

  const transport::TransportPlan plan = rt::sample_transport_plan();
  const std::string endpoint = "https://127.0.0.1:8443";
  const peer_ticket::PeerTicketKeyring tickets = trusted->peer_ticket_keyring();
  // The tickets repeat the same pair of checks, since they use a keyring derived from the
  // resolution one. No key is passed to the helper here, so it signs with its default, unlike the
  // accepted ticket above.
  for (const auto& [key_id, refusal] :
       {std::pair(std::string(rt::TEST_KEY_ID), peer_ticket::PeerTicketError::UnknownKey),
        std::pair(own_id, peer_ticket::PeerTicketError::InvalidSignature)}) {
    const std::string bearer = peer_http::testing::ticket_authorization(
        {.endpoint = endpoint,
         .revision_id = plan.revision_id,
         .transport_ids = {plan.assets.front().transport_id},
         .key_id = key_id});
    const base::Bytes ticket = peer_ticket::decode_peer_ticket_capability(bearer.substr(7));
    std::optional<peer_ticket::PeerTicketError> refused;
    try {
      peer_ticket::parse_peer_ticket(
          std::string_view(reinterpret_cast<const char*>(ticket.data()), ticket.size()), tickets,
          rt::ISSUED + 1, plan.revision_id, endpoint);
    } catch (const peer_ticket::PeerTicketFailure& failure) {
      // Inside this handler `failure` is the caught exception and hides the outer string of the
      // same name.
      refused = failure.code();
    }
    EXPECT_EQ(refused, refusal) << key_id;
  }
  // The content binding and coverage keys are the same machine's key, never the tests'.
  for (const BuiltInKeyring& keyring :
       {product_content_binding_keyring(keys), product_coverage_keyring(keys),
        product_coverage_relay_keyring(keys)}) {
    EXPECT_NE(keyring.key, published);
    EXPECT_EQ(keyring.key, trusted->keys().begin()->second);
  }
}

// A member that finds the rendezvous may still ask the peer for something, so the order of closing
// and withdrawal is visible from outside. The other services are closed after `owner.json` is
// gone; the peer is the one closed while it is still there.
TEST_F(OwnerServicesTest, TheRunningPeerClosesBeforeTheRendezvousIsWithdrawn) {
  std::string failure;
  EXPECT_EQ(serve_until_released(owner_arguments(), journaled(false, true), failure), "");
  EXPECT_EQ(failure, "");
  // The range below takes four entries, and forming that iterator on a shorter journal would be
  // undefined. The assertion therefore has to stop the test.
  ASSERT_GE(journal_.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(journal_.begin(), journal_.begin() + 4),
            (std::vector<std::string>{"compute stop requested", "peer closed while published",
                                      "peer dropped", "compute closed after withdrawal"}));
}

// Start-up fails here, so `run` throws on the test's own thread and no client is needed. Standard
// output is a temporary file, whose position afterwards tells whether anything was written.
TEST_F(OwnerServicesTest, AServiceThatCannotStartStopsTheOnesStartedBeforeIt) {
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::write(input[1], (std::string(64, 'e') + "\n").data(), 65), 65);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::string failure;
  try {
    run(owner_arguments(), RunStreams{.input = input[0], .out = out, .err = err}, journaled(true));
  } catch (const StartupError& error) {
    failure = error.what();
  }
  EXPECT_EQ(failure, "coverage relay transport unavailable");
  EXPECT_EQ(std::ftell(out), 0);  // no ready line
  std::fclose(out);
  std::fclose(err);
  // The heartbeat is absent because it starts after the relay. The services that did start go
  // through the same stop, close and destroy order as in a normal shutdown, and the rendezvous is
  // withdrawn on this path too.
  EXPECT_EQ(journal_, (std::vector<std::string>{
                          "compute stop requested",
                          "compute closed after withdrawal",
                          "compute dropped",
                          "worker closed after withdrawal",
                          "worker dropped",
                      }));
  // The root is free for the next launch.
  const auto next = shared_runtime_owner::elect_shared_runtime(root_, std::string(64, 'f'), 2);
  // The result is a variant inside a variant. The outer check must stop the test, since `std::get`
  // would throw on the other alternative. Holding an owner in the inner one means this call won
  // the election and did not find a previous owner still in place.
  ASSERT_TRUE(std::holds_alternative<shared_runtime_owner::SharedRuntimeElection>(next));
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<shared_runtime_owner::SharedRuntimeOwner>>(
      std::get<shared_runtime_owner::SharedRuntimeElection>(next)));
  ::close(input[0]);
  ::close(input[1]);
}

TEST_F(OwnerServicesTest, TheNodeKeyIsMadeOnceAndNamesTheQuarnParticipant) {
  const fs::path key_file = root_ / "state-v1" / "network-observability-ed25519";
  std::string participant;
  std::string failure;
  serve_until_released(owner_arguments(), journaled(false, true), failure,
                       [&](const Served& served) {
                         // The participant document is available only while the owner runs, so it
                         // is fetched in the callback and examined after the shutdown.
                         base::http_connection::Connection connection("127.0.0.1", served.port, 10);
                         connection.send("GET", "/razod/v2/quarn/participant",
                                         {{"X-Vellox-Razod-Session", served.token},
                                          {"X-Vellox-Product", "quarn"},
                                          {"X-Vellox-Member-Session", served.member_session}},
                                         "");
                         connection.read_head();
                         EXPECT_EQ(connection.status(), 200);
                         participant = connection.read_line(65536);
                       });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(mode_of(key_file), 0600u);
  const network_observability::NetworkSigningKey key =
      network_observability::read_signing_key(key_file);
  ASSERT_TRUE(peer_key_.has_value());
  // The key the peer received, the key in the file and the subject in the document must agree. The
  // subject is the SHA-256 of the public key in hexadecimal, so it can be recomputed from the file
  // alone.
  EXPECT_EQ(*peer_key_, key.public_key());
  const base::Json document = base::parse_json(participant);
  EXPECT_EQ(document.at("peer_subject").as_string(), base::sha256_hex(key.public_key()));
  EXPECT_EQ(document.at("platform_arch").as_string(), "macos-arm64");

  // The next owner of the same root keeps the node's identity.
  const std::string seed = base::testing::read_file(key_file);
  // The second run uses the same root with a fresh set of services. Equal seed bytes afterwards
  // prove that the existing key was loaded and not replaced.
  serve_until_released(owner_arguments(), journaled(false, true), failure);
  EXPECT_EQ(base::testing::read_file(key_file), seed);
}

TEST_F(OwnerServicesTest, AKeyFileOthersCanReadEndsStartUpBeforeAnyPeerStarts) {
  const fs::path key_file = root_ / "state-v1" / "network-observability-ed25519";
  std::string first;
  // The first run makes the key file with its proper mode. Its peer is unavailable, so `peer_key_`
  // stays empty and can later show whether the second run started a peer.
  serve_until_released(owner_arguments(), journaled(), first);
  ASSERT_EQ(first, "");
  // `permissions` replaces the mode by default, so 0600 becomes exactly 0644. The content is
  // unchanged, and the readable bits are the sole reason for the refusal.
  fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
  // The first run has filled the journal with its own shutdown, which would otherwise stand before
  // the entries compared below.
  journal_.clear();
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::write(input[1], (std::string(64, 'e') + "\n").data(), 65), 65);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::string failure;
  try {
    run(owner_arguments(), RunStreams{.input = input[0], .out = out, .err = err},
        journaled(false, true));
  } catch (const StartupError& error) {
    failure = error.what();
  }
  EXPECT_EQ(failure, "network_observability_state");
  EXPECT_FALSE(peer_key_.has_value());
  // The worker had started; nothing after the key did.
  EXPECT_EQ(journal_, (std::vector<std::string>{
                          "compute stop requested", "compute closed after withdrawal",
                          "compute dropped", "worker closed after withdrawal", "worker dropped"}));
  EXPECT_EQ(std::ftell(out), 0);
  // Start-up refuses the file but does not tighten its mode. A key that others could read may
  // already be known, and narrowing the mode would hide that.
  EXPECT_EQ(mode_of(key_file), 0644u);  // left as it was
  std::fclose(out);
  std::fclose(err);
  ::close(input[0]);
  ::close(input[1]);
}

TEST_F(OwnerServicesTest, TheBuiltInOwnerThatObservesStopsWithoutTheCoverageRelay) {
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::write(input[1], (std::string(64, 'e') + "\n").data(), 65), 65);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::string failure;
  try {
    // The real service set is used here, so nothing is journaled. The outcome is judged by the
    // error, the empty output, the key file and whether the root can be elected again.
    run(owner_arguments(), RunStreams{.input = input[0], .out = out, .err = err},
        StartupServices::built_in());
  } catch (const StartupError& error) {
    failure = error.what();
  }
  // The worker and the public model peer started and were stopped again; the node's identity
  // stays for the next start.
  EXPECT_EQ(failure, "k2k_relay_unavailable");
  EXPECT_EQ(std::ftell(out), 0);
  EXPECT_EQ(mode_of(root_ / "state-v1" / "network-observability-ed25519"), 0600u);
  std::fclose(out);
  std::fclose(err);
  // Winning a new election shows that the failed start released its claim on the root, although
  // the services here write no journal that could show it.
  const auto next = shared_runtime_owner::elect_shared_runtime(root_, std::string(64, 'f'), 2);
  ASSERT_TRUE(std::holds_alternative<shared_runtime_owner::SharedRuntimeElection>(next));
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<shared_runtime_owner::SharedRuntimeOwner>>(
      std::get<shared_runtime_owner::SharedRuntimeElection>(next)));
  ::close(input[0]);
  ::close(input[1]);
}

TEST_F(OwnerServicesTest, TheRunningOwnerRoutesLocalizeAndCoverageToTheirBodyClasses) {
  std::string failure;
  std::string localize;
  std::string coverage;
  std::string unauthorized_localize;
  serve_until_released(owner_arguments(), journaled(), failure, [&](const Served& served) {
    const std::uint16_t port = served.port;
    const std::string& token = served.token;
    const std::string& session = served.member_session;
    // The common headers end after their last line and not with a blank one. Each request adds its
    // own headers and then the empty line that closes the head.
    const std::string head =
        "Host: 127.0.0.1:" + std::to_string(port) + "\r\nX-Vellox-Razod-Session: " + token +
        "\r\nX-Vellox-Product: quarn\r\nX-Vellox-Member-Session: " + session + "\r\n";
    // Each request has its own connection, and the reply is read until the other side closes it.
    // Raw bytes are used because the upgrade request needs exact control over its headers.
    const auto exchange = [&](const std::string& bytes) {
      const int fd = ipc::testing::connect_loopback(port);
      ipc::testing::send_bytes(fd, bytes);
      std::string reply = ipc::testing::read_to_end(fd);
      ::close(fd);
      return reply;
    };
    const std::string upgrade =
        "POST /razod/v2/localize/bootstrap HTTP/1.1\r\n" + head +
        "Content-Length: 0\r\nConnection: upgrade\r\nUpgrade: vellox-localize-v1\r\n\r\n";
    // Without the product's compute authorization the member has no localize context.
    unauthorized_localize = exchange(upgrade);
    const std::string authorization = ipc::control_canonical(
        network_runtime::testing::authorization(network_runtime::NetworkProductNamespace::Quarn)
            .to_json());
    // The reply is dropped because its effect is checked instead: the same upgrade bytes give 403
    // before this request and 503 after it.
    exchange("POST /razod/v2/compute/product-authorizations HTTP/1.1\r\n" + head +
             "Content-Type: application/json\r\nContent-Length: " +
             std::to_string(authorization.size()) + "\r\n\r\n" + authorization);
    localize = exchange(upgrade);
    // The body `{}` is two bytes, matching the declared length. The refusal therefore concerns the
    // right to make the request and not a body that was cut short.
    coverage = exchange("POST /razod/v2/k2k/coverage/authorizations HTTP/1.1\r\n" + head +
                        "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(ipc::testing::status_of(unauthorized_localize), 403);
  EXPECT_EQ(ipc::testing::body_of(unauthorized_localize),
            "{\"error\":\"common_compute_requester_unauthorized\"}\n");
  // An admitted member meets the build's localize service, which has no usable release.
  EXPECT_EQ(ipc::testing::status_of(localize), 503);
  EXPECT_EQ(ipc::testing::body_of(localize),
            "{\"error\":\"localize_product_service_acquisition_unavailable\"}\n");
  // No AI member and no content binding authority: the coverage gate refuses.
  EXPECT_EQ(ipc::testing::status_of(coverage), 403);
  EXPECT_EQ(ipc::testing::body_of(coverage), "{\"error\":\"k2k_coverage_removal_unauthorized\"}\n");
}

TEST_F(OwnerServicesTest, TheRunningOwnerRoutesRequesterAndInferenceToTheirBodyClasses) {
  std::string failure;
  std::string quarn_requester;
  std::string ai_requester;
  std::string cancel;
  std::string authority;
  serve_until_released(owner_arguments(), journaled(), failure, [&](const Served& served) {
    const std::uint16_t port = served.port;
    const std::string& token = served.token;
    const std::string& session = served.member_session;
    // The product is a parameter here while token and session stay the same. This lets one session
    // speak under two product names, so the answers differ by the product header alone.
    const auto head = [&](std::string_view product) {
      return "Host: 127.0.0.1:" + std::to_string(port) + "\r\nX-Vellox-Razod-Session: " + token +
             "\r\nX-Vellox-Product: " + std::string(product) +
             "\r\nX-Vellox-Member-Session: " + session + "\r\n";
    };
    const auto exchange = [&](const std::string& bytes) {
      const int fd = ipc::testing::connect_loopback(port);
      ipc::testing::send_bytes(fd, bytes);
      std::string reply = ipc::testing::read_to_end(fd);
      ::close(fd);
      return reply;
    };
    const auto post = [&](std::string_view path, std::string_view product,
                          const std::string& body) {
      return exchange("POST " + std::string(path) + " HTTP/1.1\r\n" + head(product) +
                      "Content-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    post("/razod/v2/compute/product-authorizations", "quarn",
         ipc::control_canonical(network_runtime::testing::authorization(
                                    network_runtime::NetworkProductNamespace::Quarn)
                                    .to_json()));
    const std::string command =
        "{\"command\":{\"operation\":\"advance\"},\"format\":"
        "\"vellox-common-compute-requester-request\",\"version\":1}\n";
    // The same command is sent twice. As quarn it passes the membership check and meets the
    // unavailable service; as AI it is turned away at that check, because the session belongs to a
    // quarn member.
    quarn_requester = post("/razod/v2/compute/requester", "quarn", command);
    ai_requester = post("/razod/v2/compute/requester", "ai", command);
    cancel = post("/razod/v2/inference/cancel", "ai",
                  "{\"format\":\"vellox-native-inference-cancel\",\"request_id\":"
                  "\"0123abcd-0123-4567-89ab-0123456789ab\",\"version\":1}\n");
    // A GET has no body, so the headers are followed by the blank line alone and no length is
    // declared.
    authority = exchange("GET /razod/v2/inference/authority HTTP/1.1\r\n" + head("ai") + "\r\n");
  });
  EXPECT_EQ(failure, "");
  // The quarn member is a requester; the build's requester service refuses its command.
  EXPECT_EQ(ipc::testing::status_of(quarn_requester), 503);
  EXPECT_EQ(ipc::testing::body_of(quarn_requester),
            "{\"error\":\"common_compute_requester_unavailable\"}\n");
  // The owner's session is no AI member's: the AI body classes refuse it.
  EXPECT_EQ(ipc::testing::body_of(ai_requester),
            "{\"error\":\"common_compute_requester_unauthorized\"}\n");
  // The three AI routes refuse the same session with different error texts. The exact body
  // therefore shows which route handled the request, which a status code alone would not.
  EXPECT_EQ(ipc::testing::body_of(cancel), "{\"error\":\"unauthorized\"}\n");
  EXPECT_EQ(ipc::testing::body_of(authority), "{\"error\":\"inference_authority_unauthorized\"}\n");
}

}  // namespace
}  // namespace vellox_razod_agent
