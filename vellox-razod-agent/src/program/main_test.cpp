// The agent program as its launcher meets it: real processes on one shared root, the token line
// on standard input, the ready line on standard output, and the owner's control API on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/http_connection.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/sqlite.hpp"
#include "base/testing/loopback_http.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/documents/coverage/attestation.hpp"
#include "vellox-razod-agent/src/documents/coverage/testing/issuer.hpp"
#include "vellox-razod-agent/src/documents/smart_offload/testing/requests.hpp"
#include "vellox-razod-agent/src/documents/work_provenance/testing/observations.hpp"
#include "vellox-razod-agent/src/models/resolution_http/resolution_http.hpp"
#include "vellox-razod-agent/src/program/background/testing/fixture.hpp"
#include "vellox-razod-agent/src/program/run.hpp"
#include "vellox-razod-agent/src/resources/content_binding/staging.hpp"
#include "vellox-razod-agent/src/resources/content_binding/testing/binding.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/common_agent_state_store.hpp"
#include "vellox-razod-agent/src/resources/shared_runtime_owner/ready_handshake.hpp"
#include "vellox-razod-agent/src/resources/shared_runtime_owner/shared_runtime_owner.hpp"
#include "vellox-razod-agent/src/stores/compute_substitution/testing/documents.hpp"
#include "vellox-razod-agent/src/transfer/coverage_http/testing/fake_coordination.hpp"
#include "vellox-razod-agent/src/transfer/huggingface_http/testing/fake_origin.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/service/sidecar/sidecar.hpp"

namespace vellox_razod_agent {
namespace {

namespace fs = std::filesystem;
namespace sro = shared_runtime_owner;
using Clock = std::chrono::steady_clock;

// Serves twice: as the timeout await_ready gives the read of the ready line, and as the upper
// bound the first test puts on a whole start. Raising it loosens both.
constexpr auto LAUNCHER_DEADLINE = std::chrono::seconds(15);

// Sorted compact JSON and one line feed, as the agent writes its documents.
std::string control_text(const base::Json& value) {
  // Sorting the keys makes the text independent of insertion order, so a document that went
  // through a client can be compared byte for byte with a literal such as the saved preferences
  // below.
  return base::write_json(value, {.sort_keys = true}) + "\n";
}

// 32 random bytes become 64 hex characters. That length is why the tests read the shared token
// back with substr(0, 64): it cuts off the line feed that ends the ipc-token file.
std::string fresh_token() { return base::hex_encode(base::crypto::random_bytes(32)); }

std::string read_text(const fs::path& path) {
  // A file that cannot be opened gives an empty string and no error, so a missing file and an
  // empty one look alike here. Tests that care about the difference ask fs::exists as well.
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// What a launcher learns from one start of the agent.
struct Launch {
  // Held by pointer so that a Launch can be filled in step by step and moved out of the helpers.
  // It is null until start_agent has spawned the process, and pid() needs it set.
  std::unique_ptr<base::process::Child> child;
  // Empty until await_ready has run, and still empty afterwards when the agent ended or the time
  // ran out without a line. Tests read that emptiness as a refused start.
  std::optional<std::string> ready;  // the ready line, newline included
  // A file and not a pipe, so err() can be called repeatedly, while the agent still runs or after
  // it has gone, without anybody having to drain it.
  fs::path stderr_path;

  // The process this test started. For an owner it equals the pid in the ready line; for a member
  // the ready line carries the owner's pid instead.
  pid_t pid() const { return child->pid(); }
  std::string err() const { return read_text(stderr_path); }
  // Dereferences the ready line, so a caller must know that there is one; port(), member_session()
  // and owner() come through here and share that precondition. The line is parsed anew on each
  // call.
  base::Json ready_document() const { return base::parse_json(*ready); }
  std::uint16_t port() const {
    return static_cast<std::uint16_t>(
        ready_document().as_object().find("port")->to_uint64().value());
  }
  std::string member_session() const {
    return ready_document().as_object().find("member_session")->as_string();
  }
  bool owner() const { return ready_document().as_object().find("owner")->as_bool(); }
};

// Each test gets its own temporary directory and shared root. The usual course is to launch an
// agent, check its ready line, talk to it through control(), release its leases and then wait for
// the process to end. An owner leaves only once no product holds a lease, so a test that registers
// a second product has to release both.
class AgentProgramTest : public ::testing::Test {
 protected:
  // The temporary path is made canonical so that the paths handed to the agent contain no symbolic
  // links. The shared root is only named here, not created: whether the agent creates it is part
  // of what the tests observe.
  AgentProgramTest() : base_(fs::canonical(dir_.path())), root_(base_ / "shared") {}

  // The flag decides which role a launch can complete in this build. With observability disabled
  // an owner starts, but a member is refused because only an owner may bootstrap it; with it left
  // on a member can register, but an owner stops at the missing coverage relay. Tests pick the
  // value by the role they expect.
  std::vector<std::string> arguments(std::string_view product = "quarn",
                                     bool disable_observability = true) const {
    // Two of these values are relied on elsewhere: ai_arguments searches for the literal /bin/true
    // to put the real publisher in its place, and the member test expects 1.4.2 and 42 in the
    // registration body.
    std::vector<std::string> argv = {VELLOX_AGENT_PROGRAM,
                                     "--shared-root",
                                     root_.string(),
                                     "--state-database",
                                     (root_ / "state-v1" / "agent-state.db").string(),
                                     "--catalog",
                                     (base_ / "catalog").string(),
                                     "--catalog-publisher",
                                     "/bin/true",
                                     "--app-version",
                                     "1.4.2",
                                     "--app-build",
                                     "42",
                                     "--product-namespace",
                                     std::string(product)};
    if (disable_observability) argv.emplace_back("--disable-observability");
    return argv;
  }

  // Starts the agent as the desktop app does, with the token line on its input. Children are
  // started on the test's main thread: they die with the thread that started them.
  // The launched program's environment: its home and what a test adds.
  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> all = extra_environment_;
    // Set after the copy of the extra variables, so HOME is the test's directory even if a test
    // put another one in its map.
    all["HOME"] = base_.string();
    return all;
  }
  // Read at each start, so a test has to fill it before launching. It stays in force for later
  // launches until it is assigned again.
  std::map<std::string, std::string> extra_environment_;

  // Returns as soon as the token is written, without waiting for the ready line. Tests that must
  // act while an agent is still starting use this and call await_ready later; the others use
  // launch().
  Launch start_agent(std::vector<std::string> argv, const std::string& token) {
    Launch launched;
    // The counter is raised first, so the first start writes stderr-1 and the next stderr-2. No
    // launch overwrites what an earlier one of the same test said.
    launched.stderr_path = base_ / ("stderr-" + std::to_string(++launches_));
    // This descriptor has to stay open until spawn has handed it to the child. The parent's copy
    // closes when the function returns, which does not affect the child's.
    const base::UniqueFd err = base::open_file(launched.stderr_path, O_WRONLY | O_CREAT | O_TRUNC);
    launched.child = std::make_unique<base::process::Child>(base::process::Child::spawn(
        {.argv = std::move(argv),
         .environment = environment(),
         .stdin_spec = {.kind = base::process::Stream::Pipe},
         .stdout_spec = {.kind = base::process::Stream::Pipe},
         .stderr_spec = {.kind = base::process::Stream::Descriptor, .fd = err.get()},
         .kill_with_parent = true}));
    // The token and its line feed make 65 bytes for a normal token, little enough for a pipe to
    // take at once, so the write does not wait for the agent to begin reading. The input pipe is
    // left open afterwards.
    const std::string line = token + "\n";
    EXPECT_EQ(::write(launched.child->stdin_pipe().get(), line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
    return launched;
  }

  // Reads at most 4096 bytes of its output for the ready line, within 15 seconds.
  static void await_ready(Launch& launched) {
    // Works only on the Launch it is given, which is what lets the race test wait for two agents
    // from two threads. A timeout and an output closed without a line both leave ready empty.
    launched.ready = base::testing::read_line(
        launched.child->stdout_pipe().get(),
        std::chrono::duration_cast<std::chrono::milliseconds>(LAUNCHER_DEADLINE));
  }

  // Blocks until the agent printed its line, closed its output or used up the deadline. When ready
  // is empty the process may still be on its way out, so tests call wait() before reading its exit
  // code.
  Launch launch(std::vector<std::string> argv, const std::string& token) {
    Launch launched = start_agent(std::move(argv), token);
    await_ready(launched);
    return launched;
  }

  // The ready line's rules: nine members in order, no spaces, one line feed.
  void expect_valid_ready(const Launch& launched, bool owner) {
    // Has to come first: the accessors used below dereference the ready line. On failure it shows
    // what the agent wrote to standard error, which normally names the reason.
    ASSERT_TRUE(launched.ready) << launched.err();
    const std::string& line = *launched.ready;
    // The same limit the launcher applies when it reads, so a longer line would be lost to a real
    // launcher even if it were correct JSON.
    EXPECT_LE(line.size(), 4096u);
    EXPECT_EQ(line.find(' '), std::string::npos);
    const base::Json document = launched.ready_document();
    const auto& members = document.as_object();
    const auto pid = static_cast<std::uint32_t>(members.find("pid")->to_uint64().value());
    // The expected record takes session, pid and port from the line itself, but the launcher's pid
    // and the role from the test. Writing it again with ready_line and comparing the bytes
    // therefore proves the member order and the spelling, and the two values the test knows on its
    // own; the checks below cover the values taken from the line.
    const sro::ReadyRecord expected{.member_session = launched.member_session(),
                                    .launcher_pid = static_cast<std::uint32_t>(launched.pid()),
                                    .pid = pid,
                                    .port = launched.port(),
                                    .owner = owner};
    EXPECT_EQ(line, sro::ready_line(expected));
    EXPECT_GE(pid, 1u);
    EXPECT_NE(launched.port(), 0);
    // An equivalence, tested in both directions: an owner must name its own process, and a member
    // must name a process other than itself, namely the owner it joined.
    EXPECT_EQ(pid == static_cast<std::uint32_t>(launched.pid()), owner);
    // A member session is 32 bytes in lowercase hex, hence 64 characters.
    EXPECT_TRUE(base::is_lower_hex(launched.member_session(), 64));
  }

  // One request to the owner's control API as a product would send it.
  std::pair<int, std::string> control(std::uint16_t port, const std::string& token,
                                      std::string_view method, std::string_view path,
                                      std::string_view body = {},
                                      base::http_connection::Headers headers = {}) {
    // Each call opens its own connection, so no request depends on the state an earlier one left
    // on the wire.
    base::http_connection::Connection connection("127.0.0.1", port, 10);
    // The header list was taken by value, so adding the token here leaves the caller's list
    // unchanged and the same product headers can be passed to many calls.
    headers.emplace_back("X-Vellox-Razod-Session", token);
    // A request without a body goes out without a content type, as the GET calls in these tests
    // do.
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    connection.send(method, path, headers, body);
    connection.read_head();
    std::string reply;
    // An empty piece marks the end of the body. Pieces keep their line feed, so a blank line
    // inside a body would not end the loop, and the replies compare equal to literals that end in
    // a line feed. A single line may be up to 1 << 20, that is 1048576, bytes long.
    for (std::string piece; !(piece = connection.read_line(1 << 20)).empty();) reply += piece;
    return {connection.status(), reply};
  }

  // Gives up the lease of a quarn session and returns the HTTP status. The product name stands in
  // both the body and the header, so it cannot release an AI session; those tests send their own
  // request. When the last lease goes this way, the owner shuts down.
  int release(std::uint16_t port, const std::string& token, const std::string& session) {
    return control(port, token, "POST", "/razod/v2/products/release",
                   "{\"format\":\"vellox-razod-product-release\",\"product\":\"quarn\","
                   "\"version\":1}\n",
                   {{"X-Vellox-Product", "quarn"}, {"X-Vellox-Member-Session", session}})
        .first;
  }

  // Whether another process could take the shared root's lock now.
  bool lock_is_free() const {
    // Opened without O_CREAT, so the question itself does not create the lock file. If the file is
    // absent nobody can be holding it, which counts as free.
    const int fd = ::open((root_ / "owner.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    // A non-blocking attempt answers at once instead of waiting for the holder. flock belongs to
    // the open file description, so this fresh open also conflicts with a lock that the test
    // process itself holds through another descriptor.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    // Closing the descriptor has already dropped the lock if the attempt took it, so asking leaves
    // the root free for the next launch.
    return free;
  }

  // The files of a live owner that this test process plays: the lock held, the token and a
  // rendezvous that names `port` and this build of the agent.
  base::UniqueFd play_owner(std::uint16_t port, const std::string& token) {
    // The returned descriptor is the lock. The caller must keep it for as long as the played owner
    // should seem alive; letting it go out of scope hands the root to the next agent.
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms::owner_all);
    // The stream is a temporary that is destroyed at the end of its statement, so the bytes are
    // written and the file closed before the mode is narrowed to 0600.
    const auto write_private = [&](std::string_view name, std::string_view bytes) {
      std::ofstream(root_ / name, std::ios::binary) << bytes;
      fs::permissions(root_ / name, fs::perms::owner_read | fs::perms::owner_write);
    };
    // The lock file has to exist before the open further down, which does not ask for creation.
    write_private("owner.lock", "");
    write_private("ipc-token", token + "\n");
    sro::SharedRuntimeRendezvous rendezvous;
    // The rendezvous names the digest of the very program the tests launch, so a member finds an
    // owner of its own build there.
    const std::string program = read_text(VELLOX_AGENT_PROGRAM);
    rendezvous.agent_sha256 = sro::sha256_hex(base::as_bytes(program));
    // The test's own pid. A member that joins this played owner must print it in its ready line.
    rendezvous.owner_pid = static_cast<std::uint32_t>(::getpid());
    rendezvous.port = port;
    rendezvous.protocol = 2;
    // The digest covers the token alone, although the file holds the token and a line feed.
    // Hashing the file's bytes instead would give a different value.
    rendezvous.token_sha256 = sro::sha256_hex(base::as_bytes(token));
    write_private("owner.json", rendezvous.serialize());
    base::UniqueFd lock = base::open_file(root_ / "owner.lock", O_RDWR);
    // Non-blocking, so a root that someone else already owns shows up as a failed expectation and
    // not as a test that hangs.
    EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    return lock;
  }

  // The AI product's binding: a manifest signed with the tests' seed naming the built service as
  // its catalog publisher, with a version-3 inference authority beside it. The root's development
  // key is that seed, so the agent trusts what the tests sign.
  struct AiBinding {
    // Handed to the agent as --content-binding-manifest. The authority file has to lie in the same
    // folder.
    fs::path manifest;
    // Digest of the service program. The AI owner test derives the place of the staged copy from
    // it.
    std::string publisher_sha256;
    // The exact bytes of the authority file. They are hashed into the manifest and later compared
    // with what the owner serves, so they must not be reformatted in between.
    std::string authority;
  };
  AiBinding prepare_ai_binding() {
    // Call this before the first launch on the root: the development key has to be in place when
    // the agent starts. The root is therefore created here with mode 0700 and not left to the
    // agent.
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms::owner_all);
    const base::Bytes seed = base::hex_decode(content_binding::testing::TEST_SEED);
    // O_EXCL makes the open fail if the root already holds such a key, so this can run once per
    // root and does not replace a key an agent might already be using.
    base::UniqueFd key = base::open_file(root_ / DEVELOPMENT_KEY_FILE, O_WRONLY | O_CREAT | O_EXCL);
    // The key file holds the decoded seed bytes, not their hex text. The coverage test reads the
    // file back and derives the public key straight from those bytes.
    base::write_all(key.get(), seed);
    key.close();
    const fs::path folder = base_ / "binding";
    fs::create_directories(folder);
    AiBinding binding;
    binding.authority = content_binding::testing::authority_document();
    std::ofstream(folder / "inference-authority-v1.json", std::ios::binary) << binding.authority;
    // Must be the digest of the same program that ai_arguments passes as the catalog publisher;
    // the signed manifest and the command line have to agree.
    binding.publisher_sha256 = base::sha256_file_hex(VELLOX_SERVICE_PROGRAM);
    binding.manifest = folder / "manifest.json";
    // The manifest binds both digests under one signature, so publisher and authority must be
    // final before it is made. Changing either afterwards needs a newly signed manifest.
    std::ofstream(binding.manifest, std::ios::binary) << content_binding::testing::signed_manifest(
        binding.publisher_sha256, base::sha256_hex(base::as_bytes(binding.authority)));
    return binding;
  }

  // Builds on the quarn arguments and swaps the placeholder publisher for the built service. The
  // search result is used directly, so arguments() has to go on containing the literal /bin/true.
  std::vector<std::string> ai_arguments(const AiBinding& binding, bool disable_observability) {
    std::vector<std::string> argv = arguments("ai", disable_observability);
    *std::find(argv.begin(), argv.end(), "/bin/true") = VELLOX_SERVICE_PROGRAM;
    argv.insert(argv.end(), {"--content-binding-manifest", binding.manifest.string()});
    return argv;
  }

  // Declared before the paths because members are built in declaration order and base_ is computed
  // from this directory. It is also destroyed after the members below it, which keep files inside
  // it.
  base::testing::TempDir dir_;
  fs::path base_;
  // What the agents share: lock, token, rendezvous and, under state-v1, the databases. The catalog
  // and the standard error files lie beside it in base_, so removing the root leaves them alone.
  fs::path root_;
  // Empty except in the coverage test, which creates it before launching because the agent's
  // environment needs its port.
  std::optional<coverage_http::testing::FakeCoordination> coordination_;
  // Counts starts within one test, only to give each its own standard error file.
  int launches_ = 0;
};

// Follows one owner through its whole life: start, the state it lays out, negotiation, two refused
// rivals, and a release that makes it leave. The rivals come before the release because they have
// to meet a live owner.
TEST_F(AgentProgramTest, TheOwnerIsReadyInTimeServesUntilItsLeaseIsReleasedAndThenLeaves) {
  const std::string token = fresh_token();
  const auto start = Clock::now();
  Launch owner = launch(arguments(), token);
  expect_valid_ready(owner, true);
  EXPECT_LT(Clock::now() - start, LAUNCHER_DEADLINE);
  // The launcher takes the shared token from the file; a new owner's is its own.
  EXPECT_EQ(read_text(root_ / "ipc-token"), token + "\n");
  // Its presence matters for the end of the test, where the same file must have disappeared.
  ASSERT_TRUE(fs::exists(root_ / "owner.json"));
  // Transports are staged where the service's publish mode receives them: inside the catalog.
  EXPECT_TRUE(fs::is_directory(base_ / "catalog" / ".incoming"));
  EXPECT_FALSE(fs::exists(root_ / "state-v1" / "catalog-staging"));
  const auto network = control(owner.port(), token, "GET", "/razod/v2/network");
  ASSERT_EQ(network.first, 200);
  // The owner registered its own product as part of starting; no request in this test has added
  // it.
  EXPECT_NE(network.second.find(R"("product":"quarn")"), std::string::npos);
  EXPECT_NE(network.second.find(R"("platform":"macos-arm64")"), std::string::npos);
  // The reserve opened beside the state database, and the contribution ledger answers.
  EXPECT_NE(network.second.find(R"("enabled":true,"format":"vellox-network-reserve-status")"),
            std::string::npos)
      << network.second;
  EXPECT_TRUE(fs::is_directory(root_ / "state-v1" / "network-reserve" / "objects"));
  const auto contribution = control(owner.port(), token, "GET", "/razod/v2/contribution");
  EXPECT_EQ(contribution.first, 200) << contribution.second;
  EXPECT_NE(contribution.second.find(R"("format":"vellox-razod-contribution")"), std::string::npos);
  EXPECT_NE(contribution.second.find(R"("level":"welcome")"), std::string::npos);
  EXPECT_TRUE(fs::exists(root_ / "state-v1" / "agent-state.contribution.sqlite"));
  // The owner holds its own quarn lease in the common agent state it became the owner of.
  {
    // An out-parameter that needs some kind to be constructed with. The kind given here means
    // nothing unless the open fails, and then the code is printed.
    platform_contract::CommonAgentStateError error(
        platform_contract::CommonAgentStateError::Kind::Storage);
    // A second connection to the database the running owner uses. The enclosing block closes it
    // before the test goes on to release the owner.
    auto state = platform_contract::CommonAgentStateStore::open_existing_resource_connection(
        root_ / "state-v1" / "common-agent-state.sqlite", error);
    ASSERT_TRUE(state) << error.code();
    EXPECT_EQ(state->session_authorized(physical_resources::CommonAgentProduct::Quarn,
                                        owner.member_session(), unix_now(), error),
              true);
  }

  // Products negotiate protocol and state schema with the running owner.
  const std::string offer =
      R"({"adapter_version":1,"audience":"vellox-quarn","authority_domain":)"
      R"("vellox-quarn-adapter-authority-v1","format":"vellox-common-agent-ipc-negotiation",)"
      R"("maximum_protocol":3,"maximum_state_schema":6,"minimum_protocol":1,)"
      R"("minimum_state_schema":6,"product":"quarn","version":1})"
      "\n";
  // The offer spans protocols 1 to 3 and state schema 6 to 6. The owner answers with protocol 2
  // and schema 6, both inside the offered ranges, and the whole receipt is compared byte for byte,
  // line feed included.
  EXPECT_EQ(control(owner.port(), token, "POST", "/razod/v2/negotiate", offer),
            std::make_pair(200, std::string(R"({"adapter_version":1,"component_version":"1.1.0",)"
                                            R"("format":"vellox-common-agent-ipc-negotiation-)"
                                            R"(receipt","product":"quarn","protocol":2,)"
                                            R"("rollback_protocol_floor":2,"state_schema":6,)"
                                            R"("version":1})"
                                            "\n")));
  std::string reserved = offer;
  const std::string quarn = R"("product":"quarn")";
  // The search text includes the key, so only the product member changes. The audience, which also
  // contains the word quarn, stays as it was, and the refusal can be traced to the product name
  // alone.
  reserved.replace(reserved.find(quarn), quarn.size(), R"("product":"fennet")");
  EXPECT_EQ(control(owner.port(), token, "POST", "/razod/v2/negotiate", reserved),
            std::make_pair(403, std::string("{\"error\":\"common_agent_reserved_product\"}\n")));
  // Valid JSON with nearly all members absent, which separates a contract error from a parse
  // error. Only the body is compared here, not the status.
  EXPECT_EQ(control(owner.port(), token, "POST", "/razod/v2/negotiate", "{\"version\":1}\n").second,
            "{\"error\":\"invalid_contract\"}\n");

  // Quarn is registered: another quarn launch is refused by the owner, which goes on serving;
  // a member may not bootstrap observability.
  Launch second = launch(arguments("quarn", false), fresh_token());
  // No ready line may appear for a refused launch, because a launcher would take it as permission
  // to connect.
  EXPECT_FALSE(second.ready);
  EXPECT_EQ(second.child->wait().code, 1);
  EXPECT_EQ(second.err(),
            "Vellox Zirad Arado could not start: shared Zirad Arado rejected product "
            "registration with HTTP 403 Forbidden (network_product_unauthorized)\n");
  // With observability disabled the launch fails on its role as a member and not on the owner's
  // answer, so the message differs from the one above although the product is the same.
  Launch third = launch(arguments("quarn", true), fresh_token());
  EXPECT_EQ(third.child->wait().code, 1);
  EXPECT_EQ(third.err(),
            "Vellox Zirad Arado could not start: observability bootstrap requires owner\n");
  // poll() without a status means the process is still running: neither refused launch took the
  // owner down.
  EXPECT_FALSE(owner.child->poll());

  ASSERT_EQ(release(owner.port(), token, owner.member_session()), 200);
  const auto released = Clock::now();
  // The limit of five seconds only keeps the test from hanging. The real requirement is the
  // tighter bound checked after it.
  const auto status = owner.child->wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(status);
  // The owner looks at its leases once a second, so 2.5 seconds cover one full round and the
  // shutdown itself.
  EXPECT_LT(Clock::now() - released, std::chrono::milliseconds(2500));
  EXPECT_EQ(status->code, 0) << owner.err();
  // The launches refused above are no errors of the owner, so its standard error stays empty as
  // well.
  EXPECT_EQ(owner.err(), "");
  // The rendezvous goes and the token file stays. A leftover rendezvous would point newcomers at a
  // port nobody serves, while the token is replaced by the next owner.
  EXPECT_FALSE(fs::exists(root_ / "owner.json"));
  EXPECT_TRUE(fs::exists(root_ / "ipc-token"));
  EXPECT_TRUE(lock_is_free());
}

// Nobody renews the owner's own lease: it lapses after its 60 s and the owner leaves at its next
// one-second round, clearing the rendezvous and the lock.
TEST_F(AgentProgramTest, AnOwnerWhoseLeaseNobodyRenewsLeavesWhenItLapses) {
  // Taken before the launch, hence earlier than the moment the lease was granted. That makes the
  // lower bound below hold without knowing when exactly the lease began.
  const auto start = Clock::now();
  Launch owner = launch(arguments(), fresh_token());
  expect_valid_ready(owner, true);
  // No status within 50 seconds: an owner that gave up well before its lease lapsed would be
  // caught here.
  EXPECT_FALSE(owner.child->wait_for(std::chrono::seconds(50)));
  // Waits up to 40 seconds more, so about 90 in all. That leaves ample room for the 60 second
  // lease, the next round and a slow machine.
  const auto status = owner.child->wait_for(std::chrono::seconds(40));
  ASSERT_TRUE(status);
  // With a 60 second lease the exit falls at 60 seconds or later after the start; 59 leaves one
  // second of tolerance.
  EXPECT_GT(Clock::now() - start, std::chrono::seconds(59));
  EXPECT_EQ(status->code, 0) << owner.err();
  EXPECT_FALSE(fs::exists(root_ / "owner.json"));
  EXPECT_TRUE(lock_is_free());
}

// The test process plays the owner, so it can see exactly what a member sends and decide what it
// is told. Lock, token and rendezvous come from play_owner, and the port is that of a loopback
// server in this process.
TEST_F(AgentProgramTest, AMemberHandsItsProductToTheOwnerPrintsTheOwnersPlaceAndExits) {
  const std::string token = fresh_token();
  // 60 digits and four letters make 64 lowercase hex characters, so it passes the format check and
  // is still easy to recognise when the member prints it.
  const std::string session = std::string(60, '7') + "abcd";
  // Filled by the server's handler, which refers to it. It is declared before the server so that
  // it outlives it.
  base::testing::HttpRequestSeen seen;
  base::testing::LoopbackHttpServer owner([&](const base::testing::HttpRequestSeen& request) {
    seen = request;
    return base::testing::HttpReply{.body = R"({"member_session":")" + session +
                                            R"(","network":{"products":[{"product":"quarn"}]}})"};
  });
  // Never mentioned again, but it has to live to the end of the test: without the held lock the
  // launched agent would take the root as its owner.
  const base::UniqueFd lock = play_owner(owner.port(), token);
  // A member ignores --port and its own token: it speaks to the owner with the shared one.
  std::vector<std::string> argv = arguments("quarn", false);
  // Port 1 is not the owner's port, so the equality below shows that the member took the port from
  // the rendezvous and not from its arguments.
  argv.insert(argv.end(), {"--port", "1"});
  Launch member = launch(argv, fresh_token());
  expect_valid_ready(member, false);
  EXPECT_EQ(member.port(), owner.port());
  EXPECT_EQ(member.member_session(), session);
  // The pid published by play_owner. The member reports it although the process that printed the
  // line is a different one.
  EXPECT_EQ(member.ready_document().as_object().find("pid")->to_uint64(),
            static_cast<std::uint64_t>(::getpid()));
  // A member has nothing left to do once its line is out. Its lease lives on at the owner without
  // the process.
  EXPECT_EQ(member.child->wait().code, 0) << member.err();
  EXPECT_EQ(member.err(), "");
  EXPECT_EQ(seen.target, "/razod/v2/products");
  // The member was launched with a fresh token of its own, so finding this one proves that it read
  // the shared token file.
  EXPECT_EQ(seen.headers["x-vellox-razod-session"], token);
  // The build went in as the text "42" on the command line and arrives as a JSON number, beside
  // the app version, which stays a string.
  EXPECT_NE(seen.body.find(R"("app_build":42,"app_version":"1.4.2")"), std::string::npos);
  // An AI member needs its content binding before it speaks to the owner.
  seen = {};
  // The record of the last request was cleared just before, so an empty target afterwards means
  // that no request at all reached the owner.
  Launch ai = launch(arguments("ai", false), fresh_token());
  EXPECT_EQ(ai.child->wait().code, 1);
  EXPECT_EQ(ai.err(), "Vellox Zirad Arado could not start: content_binding_manifest_required\n");
  EXPECT_EQ(seen.target, "");
  // Nothing of the owner's was touched.
  EXPECT_EQ(read_text(root_ / "ipc-token"), token + "\n");
  // play_owner creates only the three files of the hand-over. A state directory would mean that
  // the member had opened state that belongs to an owner.
  EXPECT_FALSE(fs::exists(root_ / "state-v1"));
}

// Forces the narrow moment in which a member still reads a rendezvous whose owner is already
// shutting down. The played owner does its leaving inside the request handler, so the timing does
// not depend on sleeps.
TEST_F(AgentProgramTest, AMemberWhoseOwnerIsClosingElectsAgainAndBecomesTheOwner) {
  const std::string token = fresh_token();
  // Declared before the server because the handler refers to it, but filled only after it, since
  // the rendezvous needs the server's port.
  base::UniqueFd lock;
  int requests = 0;
  // The owner refuses as it closes, then withdraws its rendezvous and gives up the lock.
  base::testing::LoopbackHttpServer closing([&](const base::testing::HttpRequestSeen&) {
    // The order matters: the rendezvous is removed, then the lock is freed, and only then does the
    // reply go out. By the time the launch reads the 503 the root is really free, so its next
    // election can succeed.
    ++requests;
    fs::remove(root_ / "owner.json");
    lock.reset();
    return base::testing::HttpReply{.status = 503, .body = R"({"error":"network_product_state"})"};
  });
  // From here on the handler has a lock to give up. No agent has been started yet, so it cannot
  // run earlier.
  lock = play_owner(closing.port(), token);
  // Launched as a member would be (observability on), it takes the free root as its owner: the
  // root answers to its token now. As an owner it then needs the coverage relay, which this
  // build lacks, so it stops there and frees the root again.
  const std::string own = fresh_token();
  Launch next = launch(arguments("quarn", false), own);
  EXPECT_FALSE(next.ready);
  EXPECT_EQ(next.child->wait().code, 1);
  EXPECT_EQ(next.err(), "Vellox Zirad Arado could not start: k2k_relay_unavailable\n");
  // One request and no more: after the refusal the launch elects again and does not repeat its
  // registration with the old owner.
  EXPECT_EQ(requests, 1);
  // Proof that it really became the owner before it stopped: the shared token file now holds its
  // own token in place of the played owner's.
  EXPECT_EQ(read_text(root_ / "ipc-token"), own + "\n");
  EXPECT_TRUE(fs::is_directory(root_ / "state-v1"));
  EXPECT_FALSE(fs::exists(root_ / "owner.json"));
  EXPECT_TRUE(lock_is_free());
}

// Three owners in a row on one root. The first two are killed, so that each successor finds a
// stale rendezvous and not a cleanly released root.
TEST_F(AgentProgramTest, AKilledOwnerLeavesTheRootToTheNextLaunchOnTheSamePortUnlessOneIsGiven) {
  const std::string token = fresh_token();
  Launch first = launch(arguments(), token);
  expect_valid_ready(first, true);
  const std::uint16_t port = first.port();
  // SIGKILL cannot be handled, so the owner gets no chance to remove its rendezvous. The kernel
  // still drops its lock.
  first.child->send_signal(SIGKILL);
  // Waiting for the end makes sure that the lock is gone before the next launch tries to take it.
  first.child->wait();
  // The precondition for the rest: the next launch can only learn the earlier port from this
  // leftover file.
  ASSERT_TRUE(fs::exists(root_ / "owner.json"));
  const std::string next_token = fresh_token();
  Launch next = launch(arguments(), next_token);
  expect_valid_ready(next, true);
  // A product that remembered the old port can reach the new owner there, though it needs the new
  // token.
  EXPECT_EQ(next.port(), port);
  // The dead owner's token no longer passes the gate.
  EXPECT_EQ(control(port, token, "GET", "/razod/v2/network").first, 401);
  next.child->send_signal(SIGKILL);
  next.child->wait();
  // An explicit --port wins over the previous owner's.
  std::uint16_t wanted = 0;
  {
    const base::testing::LoopbackHttpServer probe(
        [](const base::testing::HttpRequestSeen&) { return base::testing::HttpReply{}; });
    // The probe server is used only to be given a free port number. It is destroyed at the end of
    // the block, because the agent could not bind the port while the probe held it.
    wanted = probe.port();
  }
  std::vector<std::string> argv = arguments();
  argv.insert(argv.end(), {"--port", std::to_string(wanted)});
  const std::string last_token = fresh_token();
  Launch last = launch(argv, last_token);
  expect_valid_ready(last, true);
  // The killed owner's rendezvous still names the old port, so this shows that the argument takes
  // precedence over it.
  EXPECT_EQ(last.port(), wanted);
  ASSERT_EQ(release(wanted, last_token, last.member_session()), 200);
  EXPECT_EQ(last.child->wait().code, 0) << last.err();
}

// The outcome of the race is left open and both results are accepted; what is fixed is that one
// launch wins. Four rounds on the same root give the race several chances, and from the second
// round on the agents find the state of a cleanly released owner.
TEST_F(AgentProgramTest, TwoLaunchesAtOnceMakeOneOwner) {
  for (int round = 0; round < 4; ++round) {
    const std::string tokens[2] = {fresh_token(), fresh_token()};
    std::optional<Launch> launched[2];
    // Both processes are started before either ready line is read. Using launch() would let the
    // first become the owner before the second existed, and there would be no race.
    launched[0].emplace(start_agent(arguments(), tokens[0]));
    launched[1].emplace(start_agent(arguments(), tokens[1]));
    // Only the reading moves to another thread. The spawning stays on the main thread, because a
    // child dies with the thread that started it and this thread ends within the round.
    std::thread other([&] { await_ready(*launched[1]); });
    await_ready(*launched[0]);
    other.join();
    // Exactly one won the lock and serves; the other met it as a member, which may not bootstrap
    // observability.
    const int owner = launched[0]->ready ? 0 : 1;
    // If neither launch printed a line, the choice falls on index 1 and this check fails with that
    // agent's standard error. It thus covers the case without a winner too.
    expect_valid_ready(*launched[owner], true);
    // With two entries, 1 - owner is the other one: 0 becomes 1 and 1 becomes 0.
    Launch& member = *launched[1 - owner];
    // If both had become owners, this is where it would show.
    EXPECT_FALSE(member.ready);
    EXPECT_EQ(member.child->wait().code, 1);
    EXPECT_EQ(member.err(),
              "Vellox Zirad Arado could not start: observability bootstrap requires owner\n");
    EXPECT_EQ(read_text(root_ / "ipc-token"), tokens[owner] + "\n");
    // Releasing the winner also prepares the next round, which needs a root that nobody holds.
    ASSERT_EQ(release(launched[owner]->port(), tokens[owner], launched[owner]->member_session()),
              200);
    EXPECT_EQ(launched[owner]->child->wait().code, 0) << launched[owner]->err();
  }
}

// Runs one table of failures, each placed at a different step of the start, and asks the same of
// all: one line of error, exit code 1, a free lock and no rendezvous. A new step that can fail
// belongs in the table as another row.
TEST_F(AgentProgramTest, AStartUpThatFailsAtAnyStepFreesTheRootForTheNextLaunch) {
  const fs::path sd = root_ / "state-v1";
  // A listener that keeps its port, for the step that binds the control server.
  base::testing::LoopbackHttpServer taken(
      [](const base::testing::HttpRequestSeen&) { return base::testing::HttpReply{}; });
  // The rows are written as plain lists of values, so the order of these members is part of the
  // table. Moving one means rewriting the rows.
  struct Case {
    // Only names the case in failure messages.
    const char* step;
    // Damages the restored root or the catalog. It runs after the restore and before the launch,
    // so it can rely on files a clean owner left.
    std::function<void()> arrange;
    // Appended after the normal arguments; only the port case uses it.
    std::vector<std::string> extra;
    std::string product = "quarn";
    // True keeps the start from stopping at the coverage relay, which would otherwise hide the
    // later step a case is about. The relay case sets it to false for that very reason.
    bool disable_observability = true;
    std::string message;  // "" for any failure text
  } cases[] = {
      {"download state",
       [&] {
         // SQLite may keep -wal and -shm files beside a database. They are removed with it, so
         // that the directory put in its place is the only thing the agent finds.
         for (const char* suffix : {"", "-wal", "-shm"})
           fs::remove(sd / ("agent-state.db" + std::string(suffix)));
         // A directory under the database's name cannot be opened as a database file, whatever the
         // permissions of the user running the test.
         fs::create_directory(sd / "agent-state.db");
       },
       {},
       "quarn",
       true,
       ""},
      {"catalog staging",
       [&] {
         // Here a regular file stands where the catalog directory should be, so the staging area
         // cannot be created inside it.
         fs::remove_all(base_ / "catalog");
         std::ofstream(base_ / "catalog") << "x";
       },
       {},
       "quarn",
       true,
       "unsafe catalog root"},
      {"model root",
       [&] {
         fs::remove_all(sd / "agent-state.models");
         // A dangling link: its target is never created. The agent must neither follow it nor
         // create the model root through it.
         fs::create_symlink(base_ / "nowhere", sd / "agent-state.models");
       },
       {},
       "quarn",
       true,
       ""},
      {"control server port",
       [] {},
       {"--port", std::to_string(taken.port())},
       "quarn",
       true,
       "ipc_bind_failed"},
      {"coverage relay", [] {}, {}, "quarn", false, "k2k_relay_unavailable"},
      {"AI content binding", [] {}, {}, "ai", true, "content_binding_manifest_required"},
  };
  // Each case starts from the root as a clean owner left it.
  const fs::path laid_out = base_ / "laid-out";
  {
    const std::string token = fresh_token();
    // Real state is laid out once by a real owner, so the cases damage files in the form the agent
    // itself writes.
    Launch clean = launch(arguments(), token);
    expect_valid_ready(clean, true);
    ASSERT_EQ(release(clean.port(), token, clean.member_session()), 200);
    // The copy has to wait for the exit. While the owner runs, its databases are open and a copy
    // could catch them half written.
    ASSERT_EQ(clean.child->wait().code, 0);
    fs::copy(root_, laid_out, fs::copy_options::recursive);
  }
  for (const Case& c : cases) {
    fs::remove_all(root_);
    // The catalog lies outside the root and one of the cases turns it into a plain file, so it is
    // cleared separately for each case.
    fs::remove_all(base_ / "catalog");
    fs::copy(laid_out, root_, fs::copy_options::recursive);
    // Sets the root's mode to 0700 explicitly, so it does not hang on what the recursive copy
    // gives the new directory.
    fs::permissions(root_, fs::perms::owner_all);
    c.arrange();
    std::vector<std::string> argv = arguments(c.product, c.disable_observability);
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    Launch failed = launch(argv, fresh_token());
    EXPECT_FALSE(failed.ready) << c.step;
    // An exit code of 1 tells an orderly refusal from a crash, which would end the process by a
    // signal.
    EXPECT_EQ(failed.child->wait().code, 1) << c.step;
    const std::string err = failed.err();
    const std::string prefix = "Vellox Zirad Arado could not start: ";
    // The first line feed must be the last character, so the message is exactly one line. For the
    // text "a\n" the size is 2 and the line feed is found at 1.
    EXPECT_TRUE(err.starts_with(prefix) && err.ends_with("\n") && err.find('\n') == err.size() - 1)
        << c.step << ": " << err;
    // Rows with an empty message only have to pass the shape check above, since their wording
    // comes from the system or the database.
    if (!c.message.empty()) {
      EXPECT_EQ(err, prefix + c.message + "\n") << c.step;
    }
    EXPECT_TRUE(lock_is_free()) << c.step;
    EXPECT_FALSE(fs::exists(root_ / "owner.json")) << c.step;
  }
  // After the last failure a launch owns the root as usual.
  fs::remove_all(root_);
  // Starts without any root at all, unlike the cases, and so shows that nothing outside the root,
  // such as the catalog, was left in a state that blocks a normal owner.
  const std::string token = fresh_token();
  Launch owner = launch(arguments(), token);
  expect_valid_ready(owner, true);
  ASSERT_EQ(release(owner.port(), token, owner.member_session()), 200);
  EXPECT_EQ(owner.child->wait().code, 0);
}

// Marks the order of the start: the token line is checked first, then the download state is
// opened, and only then is the common runtime asked for. Each half of the test looks at what
// exists on disk after the refusal.
TEST_F(AgentProgramTest, WithoutASharedRootOnlyTheDownloadStateIsOpened) {
  // Written out in full because arguments() always names a shared root. The database goes to a
  // directory outside the unused root, so the two can be told apart.
  std::vector<std::string> argv = {VELLOX_AGENT_PROGRAM,
                                   "--state-database",
                                   (base_ / "alone" / "agent-state.db").string(),
                                   "--catalog",
                                   (base_ / "catalog").string(),
                                   "--catalog-publisher",
                                   "/bin/true",
                                   "--app-version",
                                   "1.4.2",
                                   "--app-build",
                                   "42",
                                   "--product-namespace",
                                   "quarn"};
  Launch alone = launch(argv, fresh_token());
  EXPECT_FALSE(alone.ready);
  EXPECT_EQ(alone.child->wait().code, 1);
  EXPECT_EQ(
      alone.err(),
      "Vellox Zirad Arado could not start: coverage trust root requires the common runtime\n");
  // The refusal came after this step, so the database is there, although the program as a whole
  // did not start.
  EXPECT_TRUE(fs::exists(base_ / "alone" / "agent-state.db"));
  EXPECT_FALSE(fs::exists(root_));
  // A bad token line is refused before anything is opened.
  Launch refused = launch(arguments(), std::string(64, 'A'));
  // The refused token has the usual 64 characters, so it is not its length that fails; its letters
  // are uppercase.
  EXPECT_EQ(refused.child->wait().code, 1);
  EXPECT_EQ(refused.err(), "Vellox Zirad Arado could not start: invalid session token\n");
  // The rejected launch did name the shared root, yet left no trace of it.
  EXPECT_FALSE(fs::exists(root_));
}

// The owner's last product leaves while another launch starts: the newcomer either joins an owner
// that goes on serving it, or becomes the owner itself. No ready line names an owner that exits.
TEST_F(AgentProgramTest, ALaunchDuringTheOwnersShutdownNeverJoinsAnOwnerThatIsLeaving) {
  // The pauses place the newcomer at different points of the owner's one-second round: right after
  // the release, in its middle and near its end. Both outcomes are possible at each, so the test
  // follows what happened instead of expecting one.
  for (const auto pause : {std::chrono::milliseconds(0), std::chrono::milliseconds(400),
                           std::chrono::milliseconds(900)}) {
    const std::string token = fresh_token();
    Launch owner = launch(arguments(), token);
    expect_valid_ready(owner, true);
    ASSERT_EQ(release(owner.port(), token, owner.member_session()), 200);
    std::this_thread::sleep_for(pause);
    const std::string next_token = fresh_token();
    // Observability stays on so that a launch that joins can finish as a member. If it becomes the
    // owner it stops at the relay instead, which is how the two outcomes are told apart.
    Launch next = launch(arguments("quarn", false), next_token);
    if (next.ready) {
      // It registered quarn with the owner, which must still serve it.
      expect_valid_ready(next, false);
      // The member process ends here, but the lease it obtained must keep the owner alive.
      EXPECT_EQ(next.child->wait().code, 0);
      // Longer than one round of the owner. Had it already decided to leave without counting the
      // new member, it would be gone by now.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      EXPECT_FALSE(owner.child->poll()) << "the owner left a member it had just accepted";
      const auto network = control(owner.port(), token, "GET", "/razod/v2/network");
      EXPECT_NE(network.second.find(R"("product":"quarn")"), std::string::npos);
      // The release uses the newcomer's session, since the owner's own was given up before the
      // pause. It is the last lease, so the owner may leave now.
      ASSERT_EQ(release(owner.port(), token, next.member_session()), 200);
    } else {
      // It found the root free and took it as owner (then stopped at the relay this build lacks).
      EXPECT_EQ(next.child->wait().code, 1);
      EXPECT_EQ(next.err(), "Vellox Zirad Arado could not start: k2k_relay_unavailable\n");
      // The token file tells who owned the root last, here the newcomer.
      EXPECT_EQ(read_text(root_ / "ipc-token"), next_token + "\n");
    }
    // Reached from both branches: in the first the owner leaves because of the release just made,
    // in the second it had already let go of the root.
    const auto status = owner.child->wait_for(std::chrono::seconds(5));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << owner.err();
    EXPECT_TRUE(lock_is_free());
  }
}

// Joins two programs' halves of one contract: the service's client is built from the document the
// desktop app would pass, and it talks to a real owner. A change to the document or the renewal on
// one side alone shows up here.
TEST_F(AgentProgramTest, TheServicesClientRenewsAgainstTheOwnerFromItsConnectionDocument) {
  namespace razod = vellox::console::razod;
  const std::string sent = fresh_token();
  Launch owner = launch(arguments(), sent);
  expect_valid_ready(owner, true);
  // What the desktop app hands the service: the owner's endpoint, the token from the file and
  // the owner's own quarn session.
  const std::string token = read_text(root_ / "ipc-token").substr(0, 64);
  // Put together as text with sorted keys, no spaces and a final line feed, the form the agent
  // writes its own documents in.
  const std::string document =
      R"({"app_build":42,"app_version":"1.4.2","available":true,"endpoint":"http://127.0.0.1:)" +
      std::to_string(owner.port()) + R"(","format":"vellox-razod-connection","member_session":")" +
      owner.member_session() +
      R"(","platform":"macos-arm64","product":"quarn","protocol":2,"session_token":")" + token +
      R"(","version":2})" + "\n";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The whole document goes into the pipe before anybody reads it, which works because it is far
  // smaller than a pipe's buffer. Closing the write end afterwards gives the reader its end of
  // input.
  ASSERT_EQ(::write(fds[1], document.data(), document.size()),
            static_cast<ssize_t>(document.size()));
  ::close(fds[1]);
  const auto client = std::dynamic_pointer_cast<razod::LoopbackRazodAgentClient>(
      ::sidecar::read_razod_connection(fds[0]));
  ::close(fds[0]);
  // Null if no client came back or it is of another type. The rest of the test calls through it.
  ASSERT_TRUE(client);
  std::string previous = owner.member_session();
  // Three rounds, so that a session which itself came from a renewal is renewed again. The value
  // compared against moves along with each round.
  for (int renewal = 0; renewal < 3; ++renewal) {
    const razod::Record network = client->renew_product_lease();
    // Still one product: a renewal replaces the lease and does not register quarn a second time.
    EXPECT_EQ(network.list("products").size(), 1u);
    ASSERT_TRUE(client->member_session());
    EXPECT_NE(*client->member_session(), previous);
    previous = *client->member_session();
  }
  EXPECT_EQ(client->status().text("format"), "vellox-razod-agent-status");
  // A pull reaches the agent, whose content gate admits only the AI product's bound catalog.
  const razod::Record command(base::parse_json(
      R"({"format":"vellox-razod-pull-request","version":2,"source":{"provider":"huggingface",)"
      R"("repository":"owner/name","requested_revision":"main"},"mode":"auto","target":"cache"})"));
  // The call is expected to throw, so reaching the line after it is the failure. An exception of
  // another type would leave the try block uncaught and fail the test too.
  try {
    client->start_download(command, "key-0001-abcdefgh");
    ADD_FAILURE() << "a quarn product started a download";
  } catch (const razod::RazodAgentError& error) {
    // The client's own words for the agent's 403 "content_namespace_forbidden".
    EXPECT_STREQ(error.what(), "Zirad Arado rejected the member session");
  }
  // Released through the client, because it holds the session of the last renewal. The release()
  // helper would have to be given that session and not the one from the ready line.
  EXPECT_TRUE(client->release_product_lease().list("products").empty());
  const auto status = owner.child->wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << owner.err();
  EXPECT_FALSE(fs::exists(root_ / "owner.json"));
}

// The service's resource preference calls, through its own client, against the real owner: the
// agent answers from its common state database, which keeps the setting across a restart.
TEST_F(AgentProgramTest, TheServicesResourcePreferencesAreTheAgentsStoredOnes) {
  namespace razod = vellox::console::razod;
  // The same hand-over as in the test above, wrapped because this test connects to two owners one
  // after the other. It uses EXPECT throughout: the ASSERT macros return without a value and
  // cannot stand in a function that returns the client.
  const auto connect = [&](const Launch& owner) {
    const std::string token = read_text(root_ / "ipc-token").substr(0, 64);
    const std::string document =
        R"({"app_build":42,"app_version":"1.4.2","available":true,"endpoint":"http://127.0.0.1:)" +
        std::to_string(owner.port()) +
        R"(","format":"vellox-razod-connection","member_session":")" + owner.member_session() +
        R"(","platform":"macos-arm64","product":"quarn","protocol":2,"session_token":")" + token +
        R"(","version":2})" + "\n";
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], document.data(), document.size()),
              static_cast<ssize_t>(document.size()));
    ::close(fds[1]);
    auto client = std::dynamic_pointer_cast<razod::LoopbackRazodAgentClient>(
        ::sidecar::read_razod_connection(fds[0]));
    ::close(fds[0]);
    return client;
  };
  // The first argument is the generation the writer believes is current, the second the one limit
  // the test varies. The memory limit of 1073741824 bytes is 1 GiB, 1024 * 1024 * 1024.
  const auto update = [](int expected, bool gpu) {
    return razod::Record(base::parse_json(
        R"({"expected_generation":)" + std::to_string(expected) +
        R"(,"format":"vellox-common-resource-preferences-update","limits":{"gpu_enabled":)" +
        (gpu ? "true" : "false") +
        R"(,"maximum_cpu_threads":2,"maximum_ram_bytes":1073741824},"version":1})"));
  };
  const std::string saved =
      "{\"format\":\"vellox-common-resource-preferences\",\"generation\":1,\"limits\":{"
      "\"gpu_enabled\":false,\"maximum_cpu_threads\":2,\"maximum_ram_bytes\":1073741824},"
      "\"version\":1}\n";
  {
    Launch owner = launch(arguments(), fresh_token());
    expect_valid_ready(owner, true);
    const auto client = connect(owner);
    ASSERT_TRUE(client);
    // A store nobody has written to reports generation 0, and this is the number the first update
    // has to name.
    EXPECT_EQ(client->resource_preferences().raw().at("generation"), base::Json(0));
    // The update names generation 0 and the answer carries generation 1, as the saved text
    // expects. The raw record is written again in sorted form so that the comparison covers each
    // member.
    EXPECT_EQ(control_text(client->update_resource_preferences(update(0, false)).raw()), saved);
    // A writer that saw generation 0 and wants another setting has lost the race.
    try {
      // Names generation 0 again while the store is at 1. It also asks for a different GPU
      // setting, so an update that slipped through would be visible after the restart.
      client->update_resource_preferences(update(0, true));
      ADD_FAILURE() << "a stale update was taken";
    } catch (const razod::RazodAgentError& error) {
      EXPECT_STREQ(error.what(), "common_resource_preferences_generation_conflict");
    }
    EXPECT_TRUE(client->release_product_lease().list("products").empty());
    const auto status = owner.child->wait_for(std::chrono::seconds(5));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << owner.err();
  }
  // A new process with a new token on the same root. The first owner had left before, so this one
  // opens the database and does not become a member.
  Launch again = launch(arguments(), fresh_token());
  expect_valid_ready(again, true);
  const auto client = connect(again);
  ASSERT_TRUE(client);
  // The same text, generation 1 included: a restart neither resets the setting nor counts as a
  // change, and the refused update left no trace.
  EXPECT_EQ(control_text(client->resource_preferences().raw()), saved);
  EXPECT_TRUE(client->release_product_lease().list("products").empty());
  const auto status = again.child->wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << again.err();
}

// An owner that appears late and then never answers: the member's whole hand-over, election wait
// included, ends inside the launcher's 15 seconds.
TEST_F(AgentProgramTest, AMemberGivesUpWithinTheLaunchersTime) {
  // A port that takes connections into its backlog and never answers them.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one at bind. getsockname reads the chosen
  // number back for the rendezvous.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
  // Listening without ever calling accept is enough: the kernel completes connections up to the
  // backlog, so the member connects and then waits for an answer that does not come.
  ASSERT_EQ(::listen(silent, 64), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string token = fresh_token();
  // Holding the lock keeps the member from electing itself. It has to remain held until the member
  // has given up.
  base::UniqueFd lock = play_owner(ntohs(address.sin_port), token);
  // The rendezvous is published only 2.5 seconds after the member started.
  const std::string rendezvous = read_text(root_ / "owner.json");
  // Leaves a root that is locked but names no owner, the state in which a member has to wait
  // during the election.
  fs::remove(root_ / "owner.json");
  const auto start = Clock::now();
  // start_agent and not launch(), because the test has to publish the rendezvous while the member
  // is still waiting.
  Launch member = start_agent(arguments("quarn", false), fresh_token());
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  {
    // The content is exactly what play_owner wrote, mode included, so its late arrival is the only
    // unusual thing about it.
    std::ofstream(root_ / "owner.json", std::ios::binary) << rendezvous;
    fs::permissions(root_ / "owner.json", fs::perms::owner_read | fs::perms::owner_write);
  }
  await_ready(member);
  EXPECT_FALSE(member.ready);
  EXPECT_EQ(member.child->wait().code, 1);
  const auto took = Clock::now() - start;
  // One second less than the launcher's 15, so the launcher still receives the exit and the
  // message instead of running into its own timeout.
  EXPECT_LT(took, std::chrono::milliseconds(14000));
  // The lower bound shows that the member really waited. With 2.5 seconds spent before the
  // rendezvous appeared, it must have gone on for at least 7.5 more with the silent owner.
  EXPECT_GE(took, std::chrono::milliseconds(10000));
  const std::string err = member.err();
  EXPECT_TRUE(err.starts_with("Vellox Zirad Arado could not start: ")) << err;
  ::close(silent);
}

// Covers what an AI owner adds to a quarn owner: the staged binding on disk, the authority route,
// and a catalog that the AI product may list, first by plain request and then through the
// service's client.
TEST_F(AgentProgramTest, TheAiOwnerStagesItsBindingServesItsAuthorityAndOpensItsCatalog) {
  namespace razod = vellox::console::razod;
  const AiBinding binding = prepare_ai_binding();
  const std::string sent = fresh_token();
  Launch owner = launch(ai_arguments(binding, true), sent);
  expect_valid_ready(owner, true);
  // The publisher and the authority were copied into the root's private tree.
  const fs::path staged = content_binding::adapter_path(root_, binding.publisher_sha256);
  // Compared for equality, so group or other permissions of any kind on the staged publisher fail
  // the test, as would a missing execute permission for the owner.
  EXPECT_EQ(fs::status(staged).permissions(), fs::perms::owner_all);
  EXPECT_EQ(base::sha256_file_hex(staged), binding.publisher_sha256);
  // The digest of the authority is part of its directory's name, so a different authority would be
  // staged beside this one and not over it.
  const std::string authority_sha256 = base::sha256_hex(base::as_bytes(binding.authority));
  EXPECT_EQ(read_text(staged.parent_path() / ("inference-authority-" + authority_sha256) /
                      "inference-authority-v1.json"),
            binding.authority);

  const std::string token = read_text(root_ / "ipc-token").substr(0, 64);
  // Product and session are sent together with each product request. The token alone proves access
  // to the control API but does not say for whom the request is made.
  const base::http_connection::Headers ai = {{"X-Vellox-Product", "ai"},
                                             {"X-Vellox-Member-Session", owner.member_session()}};
  const auto [status, document] =
      control(owner.port(), token, "GET", "/razod/v2/inference/authority", {}, ai);
  EXPECT_EQ(status, 200);
  // The route must return the signed document's own bytes. Parsing it and writing it again could
  // change them and with them the digest in the manifest.
  EXPECT_EQ(document, binding.authority);
  // The catalog is bound for the AI product: its downloads are its own to list.
  EXPECT_EQ(control(owner.port(), token, "GET", "/razod/v2/downloads", {}, ai).first, 200);

  // What the desktop app hands the service: the owner's endpoint and the owner's own AI session.
  const std::string connection =
      R"({"app_build":42,"app_version":"1.4.2","available":true,"endpoint":"http://127.0.0.1:)" +
      std::to_string(owner.port()) + R"(","format":"vellox-razod-connection","member_session":")" +
      owner.member_session() +
      R"(","platform":"macos-arm64","product":"ai","protocol":2,"session_token":")" + token +
      R"(","version":2})" + "\n";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], connection.data(), connection.size()),
            static_cast<ssize_t>(connection.size()));
  ::close(fds[1]);
  const auto client = std::dynamic_pointer_cast<razod::LoopbackRazodAgentClient>(
      ::sidecar::read_razod_connection(fds[0]));
  ::close(fds[0]);
  ASSERT_TRUE(client);
  // Succeeding without an exception is the point. The list itself is not examined, as nothing has
  // been downloaded.
  EXPECT_NO_THROW(client->downloads());
  EXPECT_TRUE(client->release_product_lease().list("products").empty());
  const auto exited = owner.child->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 0) << owner.err();
}

// The running AI owner answers the coverage routes from its own store: an attestation under the
// build's coverage key is authorized, committed once, the removal can no longer be aborted, and the
// object comes back through the coordination server and its restore is committed.
TEST_F(AgentProgramTest, TheAiOwnerOffloadsAndRematerializesUnderItsCoverageKey) {
  const AiBinding binding = prepare_ai_binding();
  // A development build reaches the coordination server where the test puts it.
  coordination_.emplace(base_);
  // Set before the launch, since the environment is read when the process starts, and after the
  // server exists, since its port and certificate path go in here. The host name is the issuer's,
  // the same one the attestations below carry.
  extra_environment_ = {{"VELLOX_COORDINATION_HOST", std::string(coverage::testing::TEST_ISSUER)},
                        {std::string(development_reach::ADDRESS_VARIABLE),
                         "127.0.0.1:" + std::to_string(coordination_->origin().port())},
                        {std::string(development_reach::CA_FILE_VARIABLE),
                         coordination_->origin().ca_path().string()}};
  Launch owner = launch(ai_arguments(binding, true), fresh_token());
  expect_valid_ready(owner, true);
  const std::string token = read_text(root_ / "ipc-token").substr(0, 64);
  const base::http_connection::Headers ai = {{"X-Vellox-Product", "ai"},
                                             {"X-Vellox-Member-Session", owner.member_session()}};
  // A development build trusts its own key in every role, coverage included.
  const std::string seed = read_text(root_ / std::string(DEVELOPMENT_KEY_FILE));
  // The keyring takes a fixed array of 32 bytes, so the derived public key is copied into one.
  std::array<std::uint8_t, 32> development_key{};
  const auto derived = base::crypto::ed25519_public_key(base::as_bytes(seed));
  std::copy(derived.begin(), derived.end(), development_key.begin());
  // The fake server has to verify attestations too. It is given the development key under the id
  // used for production coverage, matching the key the attestations are signed with below.
  coordination_->trust(std::get<coverage::CoverageKeyring>(coverage::CoverageKeyring::create(
      {{std::string(coverage::PRODUCTION_COVERAGE_KEY_ID), development_key}})));
  // Issued five seconds in the past, so that a small difference between clocks or a slow step does
  // not make it look as if it came from the future.
  coverage::CoverageAttestationEnvelope removal =
      coverage::testing::issue({.content = "offloaded payload",
                                .issued = unix_now() - 5,
                                .issuer = std::string(coverage::testing::TEST_ISSUER)});
  // Signed over again with the root's own seed. Without this step the attestation would be in the
  // same position as the foreign one at the end, which is refused.
  coverage::testing::sign_with_seed(removal, base::as_bytes(seed));
  const std::string id = removal.payload.attestation_id;
  const std::string k2k = "/razod/v2/k2k/coverage/";
  // First of two steps: the authorization only starts the removal, as the state in its receipt
  // says. It becomes final with the commit that follows.
  auto [status, receipt] = control(owner.port(), token, "POST", k2k + "authorizations",
                                   coverage::testing::authorization_request(removal), ai);
  EXPECT_EQ(status, 200) << receipt;
  EXPECT_NE(receipt.find("\"state\":\"started\""), std::string::npos) << receipt;
  // std::tie assigns to the names bound above, since a structured binding would declare new ones.
  std::tie(status, receipt) = control(owner.port(), token, "POST", k2k + "authorizations/commit",
                                      coverage::testing::commit_request(id), ai);
  EXPECT_EQ(status, 200) << receipt;
  // The same id that was just committed, so the 409 is about the order of the steps and not about
  // an unknown attestation.
  EXPECT_EQ(control(owner.port(), token, "POST", k2k + "authorizations/abort",
                    coverage::testing::abort_request(id), ai)
                .first,
            409);
  // The object comes back through the coordination server, as bytes that hash to the attestation.
  coverage::CoverageAttestationEnvelope restore =
      coverage::testing::issue({.content = "offloaded payload",
                                .issued = unix_now() - 1,
                                .issuer = std::string(coverage::testing::TEST_ISSUER)});
  // A separate attestation for the same content. It needs its own signature and has its own id,
  // which the restore's commit has to name.
  coverage::testing::sign_with_seed(restore, base::as_bytes(seed));
  // The server must hold the object before the request is made. The bytes are placed under the
  // second placement of the attestation, index 1.
  coordination_->hold(restore.payload.placements[1].placement_id, "offloaded payload");
  std::tie(status, receipt) = control(owner.port(), token, "POST", k2k + "rematerializations",
                                      coverage::testing::restore_request(restore), ai);
  EXPECT_EQ(status, 200) << receipt;
  // The reply is the object itself and not a JSON receipt, so its digest can be compared directly
  // with the attested one.
  EXPECT_EQ(coverage::sha256_hex(receipt), restore.payload.sha256);
  std::tie(status, receipt) =
      control(owner.port(), token, "POST", k2k + "rematerializations/commit",
              coverage::testing::restore_commit_request(restore.payload.attestation_id), ai);
  EXPECT_EQ(status, 200) << receipt;
  // Another key's attestation is refused and leaves nothing behind.
  coverage::CoverageAttestationEnvelope foreign =
      coverage::testing::issue({.content = "other payload",
                                .asset = "other",
                                .issued = unix_now() - 5,
                                .issuer = std::string(coverage::testing::TEST_ISSUER)});
  // Used as issued, without being signed by the root's key. Everything else about it follows the
  // same pattern as the accepted ones, so the 400 comes down to the signature.
  EXPECT_EQ(control(owner.port(), token, "POST", k2k + "authorizations",
                    coverage::testing::authorization_request(foreign), ai)
                .first,
            400);
  EXPECT_TRUE(fs::exists(root_ / "coverage-authorizations.sqlite"));
  // Written out here because the release() helper names quarn. It is the owner's only lease, so it
  // leaves afterwards.
  EXPECT_EQ(control(owner.port(), token, "POST", "/razod/v2/products/release",
                    "{\"format\":\"vellox-razod-product-release\",\"product\":\"ai\","
                    "\"version\":1}\n",
                    ai)
                .first,
            200);
  const auto exited = owner.child->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 0) << owner.err();
}

// The service's own client posts a pull to the AI owner, which resolves it with the coordination
// server and downloads it from the hub: both stood in by one loopback server that this
// development build reaches through its address and certificate authority override.
TEST_F(AgentProgramTest, TheAiOwnerResolvesAndDownloadsTheServicesPullThroughItsNetworkOverride) {
  namespace razod = vellox::console::razod;
  namespace fake = huggingface_http::testing;
  namespace fixture = background::testing;
  const AiBinding binding = prepare_ai_binding();
  // Taken from the built-in endpoint, so the agent runs with its normal host names. Only where
  // they lead is changed, through the environment.
  const std::string coordination =
      resolution_http::parse_endpoint(resolution_http::built_in_endpoint()).host;
  const huggingface_http::OriginSettings built_in;
  // One server answers for both hosts, hence the two names: the agent still checks that the
  // certificate fits the host it believes it is calling.
  fake::FakeOrigin hosts(base_, {coordination, built_in.hub_host});
  // 300 and 5000 bytes with different letters, so the two files differ in content as well as in
  // size and cannot be mistaken for each other in staging.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"config.json", fixture::content(300, 'c')}, {"model.gguf", fixture::content(5000, 'g')}};
  // Built only to learn the repository and the resolved commit under which the hub has to offer
  // the files. The reply to the agent is made separately from the command it sends.
  const fixture::TestPull expected = fixture::test_pull(state::testing::hub_command(), files);
  for (const auto& [path, content] : files) {
    hosts.add_file(expected.command.source.repository, expected.origin.resolved_commit, path,
                   {.content = content});
  }
  // Decides by method and path: a POST to the resolve path is the coordination server's, and
  // everything else goes to the hub. It is installed before the launch, so the agent meets no
  // server without a handler.
  hosts.set_handler([&](const fake::SeenRequest& request) {
    if (request.method == "POST" && request.target == resolution_http::RESOLVE_PATH) {
      fake::FakeReply reply;
      const auto command = state::PullCommand::read(base::parse_json(request.body));
      // A body that is not a valid pull command gets a 400, which would end the download as failed
      // and not leave the test without an answer.
      if (!command) {
        reply.status = 400;
        return reply;
      }
      // Signed with the root's development key, which the tests' seed is.
      reply.headers = {{"Content-Type", std::string(resolution_http::RESOLUTION_CONTENT_TYPE)}};
      // Made from the command received and not from the expected one, so the signed resolution
      // answers what the agent really asked. The key id and the key have to belong together for
      // the agent to accept it.
      reply.body = fixture::signed_resolution(fixture::test_pull(*command, files),
                                              std::string(DEVELOPMENT_RESOLUTION_KEY_ID),
                                              content_binding::testing::test_key());
      return reply;
    }
    // A copy, because hub_reply knows the hub by the fake's own name while the agent asks for the
    // built-in one. The recorded request keeps the real host, which is checked further down.
    fake::SeenRequest at_hub = request;
    at_hub.host = fake::HUB_HOST;
    return hosts.hub_reply(at_hub);
  });
  // Both variables are needed together: the address leads the agent here, and the certificate file
  // lets it accept this server's certificate.
  extra_environment_ = {
      {std::string(development_reach::ADDRESS_VARIABLE),
       "127.0.0.1:" + std::to_string(hosts.port())},
      {std::string(development_reach::CA_FILE_VARIABLE), hosts.ca_path().string()}};
  Launch owner = launch(ai_arguments(binding, true), fresh_token());
  expect_valid_ready(owner, true);

  const std::string token = read_text(root_ / "ipc-token").substr(0, 64);
  const std::string connection =
      R"({"app_build":42,"app_version":"1.4.2","available":true,"endpoint":"http://127.0.0.1:)" +
      std::to_string(owner.port()) + R"(","format":"vellox-razod-connection","member_session":")" +
      owner.member_session() +
      R"(","platform":"macos-arm64","product":"ai","protocol":2,"session_token":")" + token +
      R"(","version":2})" + "\n";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], connection.data(), connection.size()),
            static_cast<ssize_t>(connection.size()));
  ::close(fds[1]);
  const auto client = std::dynamic_pointer_cast<razod::LoopbackRazodAgentClient>(
      ::sidecar::read_razod_connection(fds[0]));
  ::close(fds[0]);
  ASSERT_TRUE(client);
  const razod::Record command(base::parse_json(
      R"({"format":"vellox-razod-pull-request","version":2,"source":{"provider":"huggingface",)"
      R"("repository":"owner/name","requested_revision":"main"},"mode":"auto","target":"cache"})"));
  const razod::Record started = client->start_download(command, "key-0001-abcdefgh");
  // The id is the only link between this request and the entry in the list that is polled below.
  const std::string id = started.raw().at("id").as_string();
  std::string state;
  // A generous limit for a small transfer. It only bounds the wait: running into it leaves the
  // last state seen, and the comparison below reports that.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    const razod::Record listed = client->downloads();
    // The list is searched by id and not by position, so further entries would not disturb the
    // test.
    for (const base::Json& download : listed.raw().at("downloads").as_array()) {
      if (download.at("id").as_string() == id) state = download.at("status").as_string();
    }
    // All three are final, so a failed or cancelled download is reported at once and does not use
    // up the 60 seconds.
    if (state == "completed" || state == "failed" || state == "cancelled") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(state, "completed") << base::write_json(client->downloads().raw()) << owner.err();
  // One resolution, and every file read from the hub once at least, through the override.
  std::size_t resolutions = 0;
  // A set, because a file may be requested more than once, in parts for example, without that
  // being an error. What counts is which files were read.
  std::set<std::string> read;
  for (const fake::SeenRequest& request : hosts.requests()) {
    if (request.target == resolution_http::RESOLVE_PATH) {
      ++resolutions;
      EXPECT_EQ(request.header("content-type"),
                std::optional<std::string>(resolution_http::REQUEST_CONTENT_TYPE));
    } else if (request.method == "GET") {
      // The original host of the request, not the rewritten one. It shows that the agent addressed
      // the hub by its real name even though it was led to this server.
      EXPECT_EQ(request.host, built_in.hub_host);
      // Keeps what follows the last slash, so a target that ends in /model.gguf is entered as
      // model.gguf.
      read.insert(request.target.substr(request.target.rfind('/') + 1));
    }
  }
  // Exactly one: the agent works from the first resolution for both files and does not ask again
  // for each.
  EXPECT_EQ(resolutions, 1u);
  EXPECT_EQ(read, (std::set<std::string>{"config.json", "model.gguf"}));
  // A cache download from its origin stays in the origin staging beside the state database.
  std::set<std::string> stored;
  for (const auto& entry :
       fs::recursive_directory_iterator(root_ / "state-v1" / "agent-state.staging")) {
    // Staged files are compared by content, so the test does not depend on how the agent names or
    // nests them.
    if (entry.is_regular_file()) stored.insert(read_text(entry.path()));
  }
  for (const auto& [path, content] : files) EXPECT_TRUE(stored.contains(content)) << path;
  EXPECT_TRUE(client->release_product_lease().list("products").empty());
  const auto exited = owner.child->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 0) << owner.err();
}

// The override is the build's own setting: a development build refuses one it cannot honour, and
// the root is free again afterwards.
TEST_F(AgentProgramTest, AnOwnerGivenANetworkOverrideItCannotHonourDoesNotStart) {
  // One variable, a value that cannot be used, and the exact message expected for it. Both
  // messages repeat the value, so the person who set it can see what was read.
  const struct {
    const char* variable;
    std::string value;
    std::string error;
  } cases[] = {
      {"VELLOX_RAZOD_NETWORK_ADDRESS", "10.0.0.1:443", "network address is invalid: 10.0.0.1:443"},
      {"VELLOX_RAZOD_NETWORK_CA_FILE", (base_ / "missing.pem").string(),
       "network certificate authority is unusable: " + (base_ / "missing.pem").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    // Replaces the whole map, so each case runs with one variable only and cannot fail because of
    // the one before.
    extra_environment_ = {{c.variable, c.value}};
    // Ordinary owner arguments on which other tests start without trouble, so the override is the
    // only reason left for a refusal.
    Launch refused = launch(arguments(), fresh_token());
    EXPECT_FALSE(refused.ready);
    EXPECT_EQ(refused.child->wait().code, 1);
    EXPECT_EQ(refused.err(), "Vellox Zirad Arado could not start: " + c.error + "\n");
    EXPECT_TRUE(lock_is_free());
  }
}

// Two products under one owner of the other kind: the quarn owner has no binding of its own, and
// the AI member brings the content claim with it. The owner may not leave until both leases are
// released.
TEST_F(AgentProgramTest, AnAiMemberClaimsItsContentThroughAQuarnOwner) {
  // Has to come before the owner starts, because it also writes the development key into the root,
  // and the owner needs that key to accept what the member brings.
  const AiBinding binding = prepare_ai_binding();
  Launch owner = launch(arguments("quarn", true), fresh_token());
  expect_valid_ready(owner, true);
  // The flag is false here, as for any launch that is to finish as a member.
  Launch member = launch(ai_arguments(binding, false), fresh_token());
  expect_valid_ready(member, false);
  EXPECT_EQ(member.port(), owner.port());
  // Joining gives the member a session of its own. Requests for AI content must carry that one and
  // not the owner's.
  EXPECT_NE(member.member_session(), owner.member_session());
  EXPECT_EQ(member.child->wait().code, 0) << member.err();
  // The owner bound the member's catalog: the member's session lists the AI downloads.
  const std::string token = read_text(root_ / "ipc-token").substr(0, 64);
  // The member process has already ended. Its session goes on being valid at the owner, which is
  // what a desktop app relies on after reading the ready line.
  EXPECT_EQ(
      control(owner.port(), token, "GET", "/razod/v2/downloads", {},
              {{"X-Vellox-Product", "ai"}, {"X-Vellox-Member-Session", member.member_session()}})
          .first,
      200);
  // A manifest changed after signing stops the member before it speaks to the owner.
  const AiBinding other = [&] {
    AiBinding changed = binding;
    std::string text = read_text(binding.manifest);
    // The 20 characters replaced are the key with its quotes (17), the colon, the opening quote
    // and the letter a. Only that last letter changes, so the document keeps its length and form
    // and just its signature no longer fits.
    text.replace(text.find("\"source_revision\":\"a"), 20, "\"source_revision\":\"b");
    // Written into the same folder, so the authority file still lies beside it and cannot be the
    // reason for the refusal.
    changed.manifest = base_ / "binding" / "changed.json";
    std::ofstream(changed.manifest, std::ios::binary) << text;
    return changed;
  }();
  Launch refused = launch(ai_arguments(other, false), fresh_token());
  EXPECT_FALSE(refused.ready);
  EXPECT_EQ(refused.child->wait().code, 1);
  EXPECT_EQ(refused.err(), "Vellox Zirad Arado could not start: content_binding_signature\n");
  // Both products released, the owner leaves.
  EXPECT_EQ(
      control(owner.port(), token, "POST", "/razod/v2/products/release",
              "{\"format\":\"vellox-razod-product-release\",\"product\":\"ai\","
              "\"version\":1}\n",
              {{"X-Vellox-Product", "ai"}, {"X-Vellox-Member-Session", member.member_session()}})
          .first,
      200);
  // The last lease. Before the AI release this would not have been enough to let the owner go.
  EXPECT_EQ(release(owner.port(), token, owner.member_session()), 200);
  const auto exited = owner.child->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 0) << owner.err();
}

// The substitution routes of the running owner, for an AI member beside a quarn owner: the
// authority's documents are signed with the root's development key, which the tests' seed is.
TEST_F(AgentProgramTest, AnAiMembersSubstitutionSessionReservesItsDemandAndOutlivesARestart) {
  namespace cs = compute_substitution;
  const AiBinding binding = prepare_ai_binding();
  const base::testing::Ed25519TestKey development(content_binding::testing::TEST_SEED);
  // Takes the document by value and returns the signed copy, so one helper serves demands and cost
  // manifests alike and leaves the original as it was.
  const auto signed_by_development = [&](auto document) {
    document.key_id = std::string(DEVELOPMENT_RESOLUTION_KEY_ID);
    cs::testing::sign(document, development);
    return document;
  };
  // Read once, so the times in the accepted and in the refused request are based on the same
  // moment.
  const std::uint64_t now = unix_now();
  // Kept as text and posted unchanged to both owners. Building it again after the restart would
  // put other times into it, and it would no longer be the same request.
  const std::string body =
      control_text(cs::testing::session_request(
                       {signed_by_development(cs::testing::demand("a", 6, now + 600)),
                        signed_by_development(cs::testing::demand("b", 4, now + 900))},
                       "resolution key", signed_by_development(cs::testing::cost_manifest(10)))
                       .to_json());
  // A cost manifest under the development key's id but signed with another key is refused.
  const std::string foreign = [&] {
    // Its key id claims the development key, so the id alone does not give it away; the signature
    // has to be checked against that key to notice the difference.
    cs::SignedComputeCostManifest manifest = cs::testing::cost_manifest(10);
    manifest.key_id = std::string(DEVELOPMENT_RESOLUTION_KEY_ID);
    cs::testing::sign(manifest);
    return control_text(cs::testing::session_request(
                            {signed_by_development(cs::testing::demand("a", 6, now + 600))},
                            "resolution key", manifest)
                            .to_json());
  }();
  // Launches a member, waits for it to end and returns the headers that speak for it. The lease
  // remains at the owner, so each call has to be matched by release_ai before the owner can stop.
  const auto ai_member = [&](const Launch& owner) {
    Launch member = launch(ai_arguments(binding, false), fresh_token());
    EXPECT_TRUE(member.ready) << member.err();
    EXPECT_EQ(member.port(), owner.port());
    EXPECT_EQ(member.child->wait().code, 0) << member.err();
    return base::http_connection::Headers{{"X-Vellox-Product", "ai"},
                                          {"X-Vellox-Member-Session", member.member_session()}};
  };
  const auto release_ai = [&](const Launch& owner, const std::string& token,
                              const base::http_connection::Headers& ai) {
    EXPECT_EQ(control(owner.port(), token, "POST", "/razod/v2/products/release",
                      "{\"format\":\"vellox-razod-product-release\",\"product\":\"ai\","
                      "\"version\":1}\n",
                      ai)
                  .first,
              200);
  };
  // Call it after release_ai: the owner's own lease is the last one then, and the wait would
  // otherwise run out with the owner still serving.
  const auto stop = [&](Launch& owner, const std::string& token) {
    EXPECT_EQ(release(owner.port(), token, owner.member_session()), 200);
    const auto exited = owner.child->wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->code, 0) << owner.err();
  };

  // Declared outside the block, since they carry the first owner's answer over to the second.
  std::string started;
  std::string session_id;
  {
    Launch owner = launch(arguments("quarn", true), fresh_token());
    expect_valid_ready(owner, true);
    const std::string token = read_text(root_ / "ipc-token").substr(0, 64);
    const base::http_connection::Headers ai = ai_member(owner);
    // Sent before the good request and with the same resolution key text. That the good one is
    // then accepted with 201 shows that the refused one did not occupy the key.
    EXPECT_EQ(
        control(owner.port(), token, "POST", "/razod/v2/community-compute/sessions", foreign, ai),
        std::make_pair(400, std::string("{\"error\":\"compute_substitution_invalid_"
                                        "signature\"}\n")));
    const auto answer =
        control(owner.port(), token, "POST", "/razod/v2/community-compute/sessions", body, ai);
    ASSERT_EQ(answer.first, 201) << answer.second;
    started = answer.second;
    const base::Json status = base::parse_json(started);
    EXPECT_EQ(status.at("state").as_string(), "returning_compute");
    // The two demands of 6 and 4 add up to 10. All of it is reserved at once, so the required and
    // the reserved units are equal.
    EXPECT_EQ(status.at("required_units").to_uint64(), 10u);
    EXPECT_EQ(status.at("reserved_units").to_uint64(), 10u);
    session_id = status.at("session_id").as_string();
    const std::string path = "/razod/v2/community-compute/sessions/" + session_id;
    // Reading the session returns the very bytes that creating it did, which is the basis for the
    // comparisons after the restart.
    EXPECT_EQ(control(owner.port(), token, "GET", path, {}, ai), std::make_pair(200, started));
    // The quarn product does not see the AI product's session.
    EXPECT_EQ(control(owner.port(), token, "GET", path, {},
                      {{"X-Vellox-Product", "quarn"},
                       {"X-Vellox-Member-Session", owner.member_session()}})
                  .first,
              404);
    // The AI lease goes first, then stop releases the owner's and waits for the exit. The state on
    // disk is closed before the next owner opens it.
    release_ai(owner, token, ai);
    stop(owner, token);
  }
  Launch owner = launch(arguments("quarn", true), fresh_token());
  expect_valid_ready(owner, true);
  const std::string token = read_text(root_ / "ipc-token").substr(0, 64);
  // A new member with a new session. The stored session is found all the same, so it belongs to
  // the product and not to the member session that created it.
  const base::http_connection::Headers ai = ai_member(owner);
  EXPECT_EQ(control(owner.port(), token, "GET",
                    "/razod/v2/community-compute/sessions/" + session_id, {}, ai),
            std::make_pair(200, started));
  // Started again, the same request is the same session.
  EXPECT_EQ(
      control(owner.port(), token, "POST", "/razod/v2/community-compute/sessions", body, ai).second,
      started);
  release_ai(owner, token, ai);
  stop(owner, token);
}

// The stores as a product meets them through the running owner, across its restarts.
class AgentStoresTest : public AgentProgramTest {
 protected:
  fs::path ledger() const { return root_ / "work-provenance" / "work-provenance.sqlite3"; }
  // Lies beside the ledger under the same name with a suffix. Removing it is allowed and makes the
  // next start verify the chain from its beginning.
  fs::path checkpoint() const {
    return root_ / "work-provenance" / "work-provenance.sqlite3.checkpoint";
  }
  // An empty key leaves the header out altogether. Observations are sent with one, while previews
  // are recognised by the request id in their body.
  static base::http_connection::Headers member_of(const Launch& owner, std::string key = {}) {
    base::http_connection::Headers headers = {{"X-Vellox-Product", "quarn"},
                                              {"X-Vellox-Member-Session", owner.member_session()}};
    if (!key.empty()) headers.emplace_back("Idempotency-Key", std::move(key));
    return headers;
  }
  // The key makes a repeat recognisable: the same body under the same key gets the earlier answer
  // and adds no second event.
  std::pair<int, std::string> observe(const Launch& owner, const std::string& token,
                                      const std::string& body, const std::string& key) {
    return control(owner.port(), token, "POST", "/razod/v2/work-provenance/observations", body,
                   member_of(owner, key));
  }
  std::pair<int, std::string> preview(const Launch& owner, const std::string& token,
                                      const std::string& body) {
    return control(owner.port(), token, "POST", "/razod/v2/smart-offload/previews", body,
                   member_of(owner));
  }
  std::pair<int, std::string> fetch(const Launch& owner, const std::string& token,
                                    const std::string& plan_id) {
    return control(owner.port(), token, "GET", "/razod/v2/smart-offload/previews/" + plan_id, {},
                   member_of(owner));
  }
  // Releases the owner's lease and waits for it to leave; what it wrote to standard error.
  std::string stop(Launch& owner, const std::string& token) {
    // Returns the standard error text and does not judge it, because some tests expect an empty
    // one and others the lines of a refusing store.
    EXPECT_EQ(release(owner.port(), token, owner.member_session()), 200);
    const auto status = owner.child->wait_for(std::chrono::seconds(10));
    EXPECT_TRUE(status && status->code == 0) << owner.err();
    return owner.err();
  }
  // Use it only between owners, when no agent has the database open. The statement has to change
  // exactly one row, so an edit whose condition matches nothing is noticed at once, and without
  // the commit it would be lost.
  static void change(const fs::path& database, const std::string& sql) {
    base::sqlite::Connection db = base::sqlite::Connection::open(database);
    EXPECT_EQ(db.execute(sql), 1) << sql;
    db.commit();
  }
};

TEST_F(AgentStoresTest, AWorkObservationRecordedBeforeARestartVerifiesAfterIt) {
  namespace wp = work_provenance;
  const std::string token = fresh_token();
  const std::string body = wp::testing::body_of(wp::testing::archive_observation());
  std::string first;
  {
    Launch owner = launch(arguments(), token);
    expect_valid_ready(owner, true);
    const auto recorded = observe(owner, token, body, "observation-key-1");
    ASSERT_EQ(recorded.first, 200) << recorded.second;
    // Kept as text, since the later owners must return the same bytes and not merely an equivalent
    // receipt.
    first = recorded.second;
    EXPECT_EQ(stop(owner, token), "");
  }
  const auto receipt = wp::WorkObservationReceipt::read(base::parse_json(first));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->sequence, 1u);
  // Restarted, the ledger opens from its checkpoint; then with none, verifying from the start.
  // Either way the earlier answer comes back and the chain goes on from it.
  for (const bool with_checkpoint : {true, false}) {
    SCOPED_TRACE(with_checkpoint ? "from the checkpoint" : "from the start");
    // Each owner that stops leaves a checkpoint behind. The second pass depends on this, as it
    // removes the file to force the full verification.
    ASSERT_TRUE(fs::exists(checkpoint()));
    if (!with_checkpoint) fs::remove(checkpoint());
    Launch owner = launch(arguments(), token);
    expect_valid_ready(owner, true);
    // A replay, so nothing is added to the chain. The sequence number 2 found below confirms it:
    // by then this observation has been sent three times and still counts as one event.
    EXPECT_EQ(observe(owner, token, body, "observation-key-1"), std::make_pair(200, first));
    if (!with_checkpoint) {
      const auto next =
          observe(owner, token, wp::testing::body_of(wp::testing::archive_observation("second")),
                  "observation-key-2");
      ASSERT_EQ(next.first, 200) << next.second;
      const auto second = wp::WorkObservationReceipt::read(base::parse_json(next.second));
      ASSERT_TRUE(second);
      EXPECT_EQ(second->sequence, 2u);
      // The new event names the digest of the first one, recorded two restarts earlier, so the
      // chain is continued and not begun again.
      EXPECT_EQ(second->previous_event_sha256, receipt->event_sha256);
    }
    EXPECT_EQ(stop(owner, token), "");
  }
}

TEST_F(AgentStoresTest, ASmartOffloadPreviewIsAnsweredOncePerRequestIdAndFetchedAgainByPlanId) {
  namespace so = smart_offload;
  const std::string token = fresh_token();
  std::string decided;
  std::string plan_id;
  {
    Launch owner = launch(arguments(), token);
    expect_valid_ready(owner, true);
    const std::string body = so::testing::canonical_text(so::testing::k2k_request(unix_now()));
    const auto created = preview(owner, token, body);
    ASSERT_EQ(created.first, 200) << created.second;
    decided = created.second;
    // The plan id can be computed from the request's canonical text. The test does so on its own
    // and then looks for it in the answer.
    plan_id = so::testing::label_digest(body);
    EXPECT_NE(decided.find("\"plan_id\":\"" + plan_id + "\""), std::string::npos);
    // The body is the same string, not a newly built one: a later timestamp would make it a
    // different request under the same id.
    EXPECT_EQ(preview(owner, token, body), std::make_pair(200, decided));
    EXPECT_EQ(fetch(owner, token, plan_id), std::make_pair(200, decided));
    // The same request id with other facts is refused; the first answer stays.
    auto other = so::testing::k2k_request(unix_now());
    // The request id is the same as before and one fact is turned round, which must count as a
    // conflict and not as a repeat.
    other.artifact.custody_allowed = false;
    EXPECT_EQ(
        preview(owner, token, so::testing::canonical_text(other)),
        std::make_pair(409, std::string("{\"error\":\"smart_offload_idempotency_conflict\"}\n")));
    EXPECT_EQ(stop(owner, token), "");
  }
  Launch owner = launch(arguments(), token);
  expect_valid_ready(owner, true);
  // The restarted owner answers from its database, and the refused request has not replaced the
  // stored decision.
  EXPECT_EQ(fetch(owner, token, plan_id), std::make_pair(200, decided));
  EXPECT_EQ(stop(owner, token), "");
}

TEST_F(AgentStoresTest,
       AFlippedByteInAStoredRowIsAnsweredWithItsStoresCorruptCodeAndTheOwnerStarts) {
  namespace so = smart_offload;
  namespace wp = work_provenance;
  const std::string token = fresh_token();
  std::string plan_id;
  {
    Launch owner = launch(arguments(), token);
    expect_valid_ready(owner, true);
    // Two observations are recorded on purpose. The checkpoint then stands at the second event,
    // which leaves the first one as a place for damage that the open does not look at.
    ASSERT_EQ(observe(owner, token, wp::testing::body_of(wp::testing::archive_observation("a")),
                      "observation-key-a")
                  .first,
              200);
    ASSERT_EQ(observe(owner, token, wp::testing::body_of(wp::testing::archive_observation("b")),
                      "observation-key-b")
                  .first,
              200);
    // The only preview in this database. The edit of the stored decision below has no condition
    // and relies on there being one row.
    const std::string body = so::testing::canonical_text(so::testing::k2k_request(unix_now()));
    ASSERT_EQ(preview(owner, token, body).first, 200);
    plan_id = so::testing::label_digest(body);
    // The owner has to be gone before the databases are edited, and its orderly exit is what
    // leaves the checkpoint at the second event.
    EXPECT_EQ(stop(owner, token), "");
  }
  // One byte of the first receipt, which the checkpoint (at the second) passes over at open, and
  // one of the stored decision.
  change(ledger(),
         "UPDATE work_provenance_event SET receipt_json=CAST(replace(CAST(receipt_json AS TEXT),"
         "'pending','pendinG') AS BLOB) WHERE sequence=1");
  // Only the last letter of the word changes, E to F, so the length stays the same. The column
  // holds bytes, so it is read as text for the replacement and turned back into a blob afterwards.
  change(root_ / "state-v1" / "agent-state.db",
         "UPDATE smart_offload_preview SET decision_json=CAST(replace(CAST(decision_json AS TEXT),"
         "'FREE_RECOVERABLE','FREE_RECOVERABLF') AS BLOB)");
  // Taken after the edit, as the reference for the end of the test.
  const std::string damaged = read_text(ledger());
  const std::string refusing =
      "store_refusing store=work_provenance kind=work_provenance_corrupt\n";
  const std::pair<int, std::string> corrupt{500, "{\"error\":\"work_provenance_corrupt\"}\n"};
  const std::string next = wp::testing::body_of(wp::testing::archive_observation("c"));
  {
    Launch owner = launch(arguments(), token);
    expect_valid_ready(owner, true);
    // The whole chain is verified once the ready line is out, and the ledger then refuses.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // The verification runs behind the ready line, so its message can come a little later. The
    // loop ends with the message or after ten seconds, and the comparison that follows decides.
    while (owner.err() != refusing && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(owner.err(), refusing);
    // A correct new observation is refused as well: the ledger as a whole stops accepting once its
    // chain does not verify.
    EXPECT_EQ(observe(owner, token, next, "observation-key-c"), corrupt);
    // The damaged decision is noticed when it is read. It does not appear on standard error, where
    // only the ledger's line is expected up to the end of this owner.
    EXPECT_EQ(fetch(owner, token, plan_id),
              std::make_pair(500, std::string("{\"error\":\"smart_offload_state_corrupt\"}\n")));
    // Everything else serves.
    EXPECT_EQ(control(owner.port(), token, "GET", "/razod/v2/network").first, 200);
    EXPECT_EQ(stop(owner, token), refusing);
  }
  // Without the checkpoint the open finds the damage itself, before the ready line; a preview
  // store of a newer agent refuses with its own code.
  fs::remove(checkpoint());
  // Raises the stored schema number to 2, which the agent treats as written by a newer one.
  change(root_ / "state-v1" / "agent-state.db",
         "UPDATE smart_offload_metadata SET schema_version=2");
  Launch owner = launch(arguments(), token);
  expect_valid_ready(owner, true);
  // No polling is needed this time: both stores are examined while opening, so both lines are
  // there once the ready line has come. The preview store reports first.
  EXPECT_EQ(owner.err(),
            "store_refusing store=smart_offload kind=smart_offload_future_schema\n" + refusing);
  EXPECT_EQ(observe(owner, token, next, "observation-key-c"), corrupt);
  // Uses another request id, so the answer cannot be that of a stored preview. The status is 503
  // here and 500 for damage, which lets a product tell a newer store from a broken one.
  EXPECT_EQ(preview(owner, token,
                    so::testing::canonical_text(so::testing::k2k_request(unix_now(), "r2"))),
            std::make_pair(503, std::string("{\"error\":\"smart_offload_future_schema\"}\n")));
  // The text returned is not needed, since the two lines were compared above. The owner must have
  // stopped before the ledger file is read again.
  stop(owner, token);
  EXPECT_EQ(read_text(ledger()), damaged);  // nothing repaired
}

}  // namespace
}  // namespace vellox_razod_agent
