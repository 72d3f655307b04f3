/*
 * Drives localize sessions end to end: a loopback server runs over an agent set up in a temporary
 * directory, and raw sockets send it hand-built upgrade requests and frames. The fixture
 * authorizes one member, points HOME at a private state tree and puts a fake in place of the
 * localize service. A test sets the fake's answers before it opens a session, then compares what
 * the socket returns and what the fake recorded. A session thread can outlive its last frame, so
 * several tests wait for the permits to return. Path normalization is tested apart, without a
 * server.
 */
#include "vellox-razod-agent/src/control/ipc/localize/localize.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/compute/network_runtime/testing/authorizations.hpp"
#include "vellox-razod-agent/src/control/ipc/testing/raw_client.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"

namespace vellox_razod_agent::ipc::localize {
namespace {

namespace lr = localize_runtime;
namespace nr = network_runtime;
using namespace std::chrono_literals;
using ipc::testing::connect_loopback;
using ipc::testing::read_bytes;
using ipc::testing::read_head;
using ipc::testing::send_bytes;
using ipc::testing::status_of;

// Given to the server at bind and sent back in head_lines, so requests get past the control
// connection's own session check and reach the localize code.
const std::string TOKEN(64, 'a');

// Writes the kind byte, the length in four bytes with the highest first, then the payload. The
// length is a separate argument so that a test can announce more than it sends: 6291457 becomes 00
// 60 00 01 with no payload behind it.
std::string frame(std::uint8_t kind, std::string_view payload, std::uint32_t length) {
  std::string out(1, static_cast<char>(kind));
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  out.append(payload);
  return out;
}
// The honest form, with the length taken from the payload: kind 0x00 with "{}" gives 00 00 00 00
// 02 7b 7d.
std::string frame(std::uint8_t kind, std::string_view payload) {
  return frame(kind, payload, static_cast<std::uint32_t>(payload.size()));
}

struct Frame {
  int kind = -1;  // -1: the connection ended first
  std::string payload;
};
// The casts to uint8_t matter: on a platform with signed char, an error frame's 0xFF would
// otherwise come out as -1, the mark for an ended connection, and a length byte from 0x80 up would
// spoil the sum. A payload cut short is not flagged, so tests compare the payload as well.
Frame read_frame(int fd) {
  const std::string head = read_bytes(fd, 5);
  if (head.size() != 5) return {};
  std::uint32_t length = 0;
  for (int i = 1; i < 5; ++i) length = (length << 8) | static_cast<std::uint8_t>(head[i]);
  return {static_cast<std::uint8_t>(head[0]), read_bytes(fd, length)};
}

// The keys stand in sorted order, the order FakeRuntime::canonical_document produces with
// sort_keys.
std::string error_document(std::string_view code) {
  return "{\"error_code\":\"" + std::string(code) +
         "\",\"format\":\"vellox-localize-installed-error-v1\",\"version\":1}";
}

// Bytes that stay permitted for good, so a refusal seen in these tests does not come from the
// document itself.
class Owned final : public lr::LocalizeOwnedBytes {
 public:
  explicit Owned(std::string bytes) : bytes_(std::move(bytes)) {}
  const std::string& bytes() const override { return bytes_; }
  std::optional<lr::LocalizeProductServiceError> ensure_permitted() const override {
    return std::nullopt;
  }

 private:
  std::string bytes_;
};

class Release final : public lr::LocalizeInstalledBootstrapRelease {
 public:
  lr::Result<std::string> release_sha256() const override { return std::string(64, 'e'); }
};

// Reports the directory it was built with as the state directory in its bindings. The runtime test
// places its configuration paths relative to that same directory.
class Authority final : public lr::LocalizeInstalledAuthority {
 public:
  explicit Authority(std::filesystem::path dir) : dir_(std::move(dir)) {}
  lr::Result<lr::LocalizeBindings> bindings() const override {
    return lr::LocalizeBindings{.state_dir = dir_, .digests = {std::string(64, 'd')}};
  }

 private:
  std::filesystem::path dir_;
};

// Carries nothing; it exists so that open_bound_with_host_for_platform has an object to return and
// serve_localize_runtime_job one to receive.
class Service final : public lr::LocalizeProductService {};

// A localize service that succeeds: it records what it was given and answers what the test set.
class FakeRuntime final : public lr::LocalizeRuntime {
 public:
  std::filesystem::path authority_dir;
  // The answer of a provision, returned without a size check, so a test can make it larger than a
  // result frame may be. Like the other settings it is not under the mutex and must be set before
  // the session opens.
  std::string provisioned = "{\"provisioned\":true}";
  // Returned by parse_client_config as the service configuration's path, which lets a test choose
  // a place inside or outside the authority's directory.
  std::filesystem::path runtime_config;
  // Bootstrap runs this with the member host when set.
  std::function<lr::Result<lr::Owned>(lr::LocalizeWorkerHost&)> bootstrap;

  // Guards the recorded fields below, which the session thread writes while the test's thread may
  // read them.
  std::mutex mutex;
  std::string request;
  std::string download_input;
  bool download_cancel = false;
  std::string runtime_input;

  // Succeeds without using the host, so with this fake an admission is not refused for want of a
  // release.
  lr::Result<std::shared_ptr<lr::LocalizeInstalledBootstrapRelease>>
  installed_quarn_localize_bootstrap_release(lr::LocalizeWorkerHost&) override {
    return std::make_shared<Release>();
  }
  lr::Result<std::shared_ptr<lr::LocalizeInstalledAuthority>> select_localize_installed_authority(
      const std::filesystem::path&, const lr::LocalizeInstalledBootstrapRelease&,
      const std::string&, const std::filesystem::path&, std::uint64_t,
      lr::LocalizeWorkerHost&) override {
    return std::make_shared<Authority>(authority_dir);
  }
  lr::Result<std::shared_ptr<lr::LocalizeInstalledAuthority>>
  select_localize_retained_cleanup_authority(const std::filesystem::path&,
                                             const lr::LocalizeInstalledBootstrapRelease&,
                                             const std::string&, const std::filesystem::path&,
                                             const std::string& bytes,
                                             lr::LocalizeWorkerHost&) override {
    // Records the request as the provision call does, so a test can see which bytes reached the
    // service.
    std::lock_guard lock(mutex);
    request = bytes;
    return std::make_shared<Authority>(authority_dir);
  }
  lr::Result<lr::Owned> bootstrap_localize_product_authority_with_worker_host(
      const lr::LocalizeBindings&, const std::filesystem::path&, const std::filesystem::path&,
      std::uint64_t, lr::LocalizeWorkerHost& host) override {
    // The test's function gets the real member host, which is how a test can use memory holds and
    // spawn from inside a running session.
    if (bootstrap) return bootstrap(host);
    return std::make_shared<Owned>("{\"bootstrapped\":true}");
  }
  lr::Result<lr::Owned> provision_localize_runtime_job_with_worker_host(
      const lr::LocalizeBindings&, const std::filesystem::path&, const std::filesystem::path&,
      const std::string& bytes, std::uint64_t, lr::LocalizeWorkerHost&) override {
    std::lock_guard lock(mutex);
    request = bytes;
    return std::make_shared<Owned>(provisioned);
  }
  lr::Result<lr::Owned> recover_localize_runtime_job(
      const lr::LocalizeBindings&, const std::filesystem::path&, const std::string& bytes,
      lr::LocalizeWorkerHost&, LocalizeRuntimeTerminalOutcome outcome, std::uint64_t) override {
    // The request is pasted in unquoted and must be JSON itself: outcome Timeout with {"job":7}
    // gives {"recovered":"Timeout","request":{"job":7}}.
    return std::make_shared<Owned>("{\"recovered\":\"" + std::string(lr::name(outcome)) + "\"," +
                                   "\"request\":" + bytes + "}");
  }
  // Reads its input to the end before it answers, so a client has to shut down its sending side or
  // this call keeps waiting. The answer "served" is written raw, without a frame header.
  lr::DownloadOutcome serve_download(const lr::LocalizeBindings&, const std::filesystem::path&,
                                     const std::filesystem::path&, std::uint64_t,
                                     lr::ByteInput& input, lr::RuntimeWriter& writer, bool cancel,
                                     lr::LocalizeWorkerHost&) override {
    std::string seen;
    std::uint8_t buffer[4096];
    for (;;) {
      const std::size_t got = input.read(buffer);
      if (got == 0) break;
      seen.append(reinterpret_cast<const char*>(buffer), got);
    }
    {
      // The lock covers the recording alone and is released before the write, which may block on
      // the client.
      std::lock_guard lock(mutex);
      download_input = seen;
      download_cancel = cancel;
    }
    const std::string done = "served";
    writer.write_all({reinterpret_cast<const std::uint8_t*>(done.data()), done.size()});
    return lr::DownloadServed{};
  }
  lr::Result<lr::Owned> admit_localize_document(const std::string& bytes,
                                                lr::LocalizeWorkerHost&) override {
    return std::make_shared<Owned>(bytes);
  }
  lr::Result<lr::LocalizeProductClientConfig> parse_client_config(const std::string&,
                                                                  std::size_t) override {
    return lr::LocalizeProductClientConfig{.common_service_config_path = runtime_config,
                                           .common_service_config_sha256 = std::string(64, 'c')};
  }
  lr::Result<std::shared_ptr<lr::LocalizeProductService>> open_bound_with_host_for_platform(
      const std::filesystem::path&, const std::string&, lr::LocalizeWorkerHost&, bool) override {
    return std::make_shared<Service>();
  }
  std::optional<lr::LocalizeProductServiceError> serve_localize_runtime_job(
      lr::LocalizeProductService&, lr::ByteInput& reader, lr::RuntimeWriter& writer) override {
    // Takes exactly the five bytes that follow the request frame and echoes them raw. Getting
    // "hello" back shows that the session consumed its own frame and nothing beyond it.
    std::uint8_t buffer[5];
    reader.read_exact(buffer);
    {
      std::lock_guard lock(mutex);
      runtime_input.assign(reinterpret_cast<const char*>(buffer), 5);
    }
    writer.write_all(buffer);
    return std::nullopt;
  }
  lr::Result<std::string> canonical_document(const base::Json& value) override {
    return base::write_json(value, {.sort_keys = true});
  }
};

// Gives each test a fresh server, agent, member and HOME. The server's state is reachable from the
// tests, which count its permits and swap its localize service.
class LocalizeSessionTest : public ::testing::Test {
 protected:
  // The order matters: the member session must exist before compute is authorized for it, the
  // agent must be complete before it is moved into the shared one, and the fake must be in place
  // before a client connects.
  void SetUp() override {
    // Kept so that TearDown can tell a HOME that was unset from one that had a value.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    home_ = dir_.path() / "home";
    state_parent_ = home_ / "Library/Application Support/Vellox Quarn/State-v1";
    // Directories are created with the umask's mode, often 0755, so the chmod calls after this
    // shut them to group and others. A state parent left open would stop the sessions with an
    // unsafe path error.
    std::filesystem::create_directories(state_parent_ / "common-localize-v2");
    ::chmod(state_parent_.c_str(), 0700);
    ::chmod((state_parent_ / "common-localize-v2").c_str(), 0700);
    ::setenv("HOME", home_.c_str(), 1);
    std::filesystem::create_directories(dir_.path() / "bin" / "runtime");
    // Named but not created on disk; the runtime test is served from a path below it all the same.
    fake_->authority_dir = state_parent_ / "common-localize-v2" / "generation-1";

    auto downloads = std::make_unique<state::Agent>(state::Agent::with_repository(
        state::testing::test_resolver(), std::make_unique<state::SystemIds>(),
        state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
        repository::SqliteStateRepository::open_selected(dir_.path() / "state" / "agent-state.db",
                                                         std::nullopt)));
    const auto primary = nr::NetworkProductRegistration::primary(nr::NetworkProductNamespace::Quarn,
                                                                 "1.2.3", 7, "linux-x64");
    nr::SharedNetworkAgent shared =
        nr::SharedNetworkAgent::new_leased(std::move(downloads), primary, now());
    platform_contract::CommonAgentStateError error(
        platform_contract::CommonAgentStateError::Kind::Storage);
    auto store = platform_contract::CommonAgentStateStore::open(
        dir_.path() / "common" / "common-agent-state.sqlite", error);
    shared = std::move(shared).with_common_state_store(std::move(store), now());
    shared.set_program_path(dir_.path() / "bin" / "vellox-razod-agent");
    member_ = *shared.own_member_session();
    // Authorizes the same product and member session that member_lines sends.
    shared.ipc_authorize_common_compute(
        nr::testing::authorization(nr::NetworkProductNamespace::Quarn), "quarn", member_, now());
    agent_ = std::make_shared<SharedAgent>(std::move(shared));
    // Port 0 lets the system pick a free port, which head_lines then reads from the server.
    server_ = LoopbackIpcServer::bind_shared_on_port(agent_, TOKEN, 0);
    server_->state().localize = fake_;
  }

  void TearDown() override {
    // The server goes first, since admission derives its paths from HOME and must not see it
    // change.
    server_.reset();
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  static std::uint64_t now() { return nr::testing::unix_now(); }

  std::string head_lines() const {
    return "Host: 127.0.0.1:" + std::to_string(server_->port()) +
           "\r\nX-Vellox-Razod-Session: " + TOKEN + "\r\n";
  }
  std::string member_lines() const {
    return "X-Vellox-Product: quarn\r\nX-Vellox-Member-Session: " + member_ + "\r\n";
  }
  // "Upgrade" is capitalized in the Connection header on purpose of no check: that value is
  // compared without case, while the protocol name has to be exact.
  static std::string upgrade_lines() {
    return "Content-Length: 0\r\nConnection: Upgrade\r\nUpgrade: vellox-localize-v1\r\n";
  }
  std::string upgrade(std::string_view suffix) const {
    return "POST /razod/v2/localize/" + std::string(suffix) + " HTTP/1.1\r\n" + head_lines() +
           member_lines() + upgrade_lines() + "\r\n";
  }

  // Connects, sends the upgrade and answers the connection with its 101 head read, or -1.
  int open_session(std::string_view suffix, std::string_view after = "") {
    const int fd = connect_loopback(server_->port());
    send_bytes(fd, upgrade(suffix) + std::string(after));
    const std::string head = read_head(fd);
    // A head other than 101 fails the test but does not stop it here; the caller sees -1 and stops
    // with its own assertion. On success the caller owns the descriptor and closes it.
    EXPECT_EQ(status_of(head), 101) << head;
    if (status_of(head) != 101) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // The permits come back once the session thread has ended.
  void expect_permits_back() {
    // The client can read the last frame before the session thread has reset its permit, so a
    // single look could fail by chance. This polls up to 200 times at 10 ms, about two seconds.
    for (int i = 0; i < 200 && server_->state().request_class.available() != 2; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(server_->state().request_class.available(), 2u);
  }

  base::testing::TempDir dir_;
  std::optional<std::string> saved_home_;
  std::filesystem::path home_;
  std::filesystem::path state_parent_;
  std::string member_;
  std::shared_ptr<FakeRuntime> fake_ = std::make_shared<FakeRuntime>();
  std::shared_ptr<SharedAgent> agent_;
  std::unique_ptr<LoopbackIpcServer> server_;
};

// The head cases depart from a valid request in one respect each and expect 400; the member cases
// keep the head valid and expect 403, since operation runs before the member is looked at.
TEST_F(LocalizeSessionTest, AdmissionRefusesBadHeadsAndMembersBeforeAnyUpgrade) {
  const std::string head = head_lines();
  const std::string members = member_lines();
  const std::string upgrades = upgrade_lines();
  const std::string target = "/razod/v2/localize/provision";
  // Adds the valid host and token lines, leaving the member and upgrade lines to the case.
  const auto post = [&](const std::string& path, const std::string& lines) {
    return "POST " + path + " HTTP/1.1\r\n" + head + lines + "\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* code;
  };
  const char* invalid = "localize_product_service_invalid_arguments";
  const std::vector<Case> cases = {
      {"keep-alive and upgrade",
       post(target, members + "Content-Length: 0\r\nConnection: keep-alive, upgrade\r\n"
                              "Upgrade: vellox-localize-v1\r\n"),
       400, invalid},
      {"two connection headers", post(target, members + upgrades + "Connection: upgrade\r\n"), 400,
       invalid},
      {"upgrade in other letter case",
       post(target, members + "Content-Length: 0\r\nConnection: upgrade\r\n"
                              "Upgrade: Vellox-Localize-V1\r\n"),
       400, invalid},
      {"query", post(target + "?x=1", members + upgrades), 400, invalid},
      {"content-length 00",
       post(target, members + "Content-Length: 00\r\nConnection: upgrade\r\n"
                              "Upgrade: vellox-localize-v1\r\n"),
       400, invalid},
      {"transfer-encoding", post(target, members + upgrades + "Transfer-Encoding: chunked\r\n"),
       400, invalid},
      {"expect", post(target, members + upgrades + "Expect: 100-continue\r\n"), 400, invalid},
      {"GET", "GET " + target + " HTTP/1.1\r\n" + head + members + upgrades + "\r\n", 400, invalid},
      {"HTTP/1.0", "POST " + target + " HTTP/1.0\r\n" + head + members + upgrades + "\r\n", 400,
       invalid},
      {"no operation", post("/razod/v2/localize", members + upgrades), 400, invalid},
      {"unknown operation", post("/razod/v2/localize/recover-success", members + upgrades), 400,
       invalid},
      {"product ai",
       post(target,
            "X-Vellox-Product: ai\r\nX-Vellox-Member-Session: " + member_ + "\r\n" + upgrades),
       403, "common_compute_requester_unauthorized"},
      {"member session of 513 bytes",
       post(target, "X-Vellox-Product: quarn\r\nX-Vellox-Member-Session: " + std::string(513, 'a') +
                        "\r\n" + upgrades),
       403, "common_compute_requester_unauthorized"},
      {"a member session the agent never issued",
       post(target, "X-Vellox-Product: quarn\r\nX-Vellox-Member-Session: " + std::string(64, '0') +
                        "\r\n" + upgrades),
       403, "common_compute_requester_unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_loopback(server_->port());
    send_bytes(fd, c.request);
    // Reading to the end also shows that a refused connection is closed and not left open for
    // frames.
    const std::string reply = ipc::testing::read_to_end(fd);
    ::close(fd);
    EXPECT_EQ(status_of(reply), c.status);
    // Matching from the blank line on pins the whole body, not just its last part.
    EXPECT_TRUE(reply.ends_with("\r\n\r\n{\"error\":\"" + std::string(c.code) + "\"}\n")) << reply;
  }
  // A path that only continues the word is no localize request.
  const int fd = connect_loopback(server_->port());
  send_bytes(fd, post("/razod/v2/localizer", members + upgrades));
  EXPECT_EQ(status_of(ipc::testing::read_to_end(fd)), 404);
  ::close(fd);
  // Checked without polling: these refusals come before the step that takes a permit, so none was
  // ever out.
  EXPECT_EQ(server_->state().request_class.available(), 2u);
}

TEST_F(LocalizeSessionTest, ProvisionSwitchesProtocolsAndAnswersOneResultFrame) {
  const int fd = connect_loopback(server_->port());
  // The request frame may follow the head at once.
  send_bytes(fd, upgrade("provision") + frame(0x00, "{\"job\":1}"));
  // The head is compared byte for byte, so the order of the headers in dispatch's answer counts
  // too.
  EXPECT_EQ(read_head(fd),
            "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\n"
            "upgrade: vellox-localize-v1\r\ncache-control: no-store\r\n\r\n");
  const Frame result = read_frame(fd);
  EXPECT_EQ(result.kind, 0x10);
  EXPECT_EQ(result.payload, fake_->provisioned);
  EXPECT_EQ(read_frame(fd).kind, -1);  // one operation, then the session ends
  ::close(fd);
  {
    std::lock_guard lock(fake_->mutex);
    EXPECT_EQ(fake_->request, "{\"job\":1}");
  }
  expect_permits_back();
}

// The accepted lengths run from 1 to 6291456 bytes. The oversized case sends the five header bytes
// alone, so a session that waited for the payload before checking the length would not answer.
TEST_F(LocalizeSessionTest, FirstFrameIsBoundedBeforeItsPayloadIsRead) {
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"kind 0x01", frame(0x01, "{}"), false},
      {"length 0", frame(0x00, ""), false},
      {"length 6291457", frame(0x00, "", 6291457), false},
      {"length 6291456", frame(0x00, std::string(6291456, 'x')), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = open_session("provision");
    ASSERT_GE(fd, 0);
    send_bytes(fd, c.bytes);
    const Frame answer = read_frame(fd);
    if (c.accepted) {
      EXPECT_EQ(answer.kind, 0x10);
      std::lock_guard lock(fake_->mutex);
      // The whole payload reached the service, not just a first part of it.
      EXPECT_EQ(fake_->request.size(), 6291456u);
    } else {
      EXPECT_EQ(answer.kind, 0xFF);
      EXPECT_EQ(answer.payload, error_document("localize_product_service_invalid_arguments"));
    }
    ::close(fd);
    // Waits for the earlier session to finish, so that the next case does not compete with it for
    // one of the two permits.
    expect_permits_back();
  }
}

// 64 MiB is 67108864 bytes. With one byte more, the first frame to arrive is already the error, so
// no part of the large result was sent ahead of it.
TEST_F(LocalizeSessionTest, ResultFrameHoldsAtMostSixtyFourMebibytes) {
  for (const std::size_t size : {std::size_t{67108864}, std::size_t{67108865}}) {
    SCOPED_TRACE(size);
    fake_->provisioned.assign(size, 'r');
    const int fd = open_session("provision", frame(0x00, "{}"));
    ASSERT_GE(fd, 0);
    const Frame answer = read_frame(fd);
    if (size == 67108864) {
      EXPECT_EQ(answer.kind, 0x10);
      EXPECT_EQ(answer.payload.size(), size);
    } else {
      EXPECT_EQ(answer.kind, 0xFF);
      EXPECT_EQ(answer.payload, error_document("localize_product_service_too_large"));
    }
    ::close(fd);
  }
}

// The session reads the request frame itself and still passes it on. The service sees the 22 bytes
// of the frame, header included, followed by the 10 of "next-bytes".
TEST_F(LocalizeSessionTest, CancelDownloadHandsTheServiceTheRequestFrameAndWhatFollows) {
  const std::string request = frame(0x00, "{\"download\":\"d1\"}");
  const int fd = open_session("cancel-download", request + "next-bytes");
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_WR);
  // Ends only because the sending side was shut down just before, as the fake reads until its
  // input is over.
  EXPECT_EQ(read_bytes(fd, 6), "served");
  ::close(fd);
  expect_permits_back();
  std::lock_guard lock(fake_->mutex);
  EXPECT_EQ(fake_->request, "{\"download\":\"d1\"}");
  EXPECT_EQ(fake_->download_input, request + "next-bytes");
  EXPECT_TRUE(fake_->download_cancel);
}

// The outcome comes from the path's "recover-timeout"; the request's payload does not mention it.
TEST_F(LocalizeSessionTest, RecoverReadsItsRequestAndNamesItsOutcome) {
  const int fd = open_session("recover-timeout", frame(0x00, "{\"job\":7}"));
  ASSERT_GE(fd, 0);
  const Frame answer = read_frame(fd);
  EXPECT_EQ(answer.kind, 0x10);
  EXPECT_EQ(answer.payload, "{\"recovered\":\"Timeout\",\"request\":{\"job\":7}}");
  ::close(fd);
}

// The configuration must lie strictly below runtime-jobs. The climbing case begins with that
// directory's text but resolves to service.json beside generation-1, so a plain prefix comparison
// would let it through.
TEST_F(LocalizeSessionTest, RuntimeJobRunsOnlyFromItsAuthoritysRuntimeJobs) {
  struct Case {
    const char* name;
    std::filesystem::path config;
    bool served;
  };
  const std::filesystem::path jobs = fake_->authority_dir / "runtime-jobs";
  const std::vector<Case> cases = {
      {"inside", jobs / "job-1" / "service.json", true},
      {"the directory itself", jobs, false},
      {"beside it", fake_->authority_dir / "elsewhere" / "service.json", false},
      {"climbing out", jobs / ".." / ".." / "service.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->runtime_config = c.config;
    const int fd = open_session("runtime", frame(0x00, "{}") + "hello");
    ASSERT_GE(fd, 0);
    if (c.served) {
      EXPECT_EQ(read_bytes(fd, 5), "hello");
    } else {
      const Frame answer = read_frame(fd);
      EXPECT_EQ(answer.kind, 0xFF);
      EXPECT_EQ(answer.payload, error_document("localize_product_service_invalid_binding"));
    }
    ::close(fd);
  }
}

TEST_F(LocalizeSessionTest, StateParentOpenToOthersOrReachedThroughALinkStopsTheSession) {
  // The state parent is judged after the 101, so the refusal arrives as an error frame. "no
  // session" keeps a failed admission apart from both expected answers.
  const auto refused = [&] {
    const int fd = open_session("bootstrap");
    if (fd < 0) return std::string("no session");
    const Frame answer = read_frame(fd);
    ::close(fd);
    return answer.payload;
  };
  const std::string unsafe = error_document("localize_product_service_unsafe_path");
  ::chmod(state_parent_.c_str(), 0755);
  EXPECT_EQ(refused(), unsafe);
  ::chmod(state_parent_.c_str(), 0700);
  // The counter-check: with the mode back at 0700 the same request gets past the path check, so
  // the refusal before it came from the mode.
  EXPECT_NE(refused(), unsafe);
  // The same tree reached through a symbolic link above the state parent.
  const std::filesystem::path real = dir_.path() / "real-home";
  // The tree moves elsewhere and a link takes its place. The directories behind it keep mode 0700,
  // so what is refused here is the link above the state parent.
  std::filesystem::rename(home_ / "Library", real);
  std::filesystem::create_directories(home_);
  std::filesystem::create_directory_symlink(real, home_ / "Library");
  EXPECT_EQ(refused(), unsafe);
}

// The member is released about 100 ms into a bootstrap that works for a second. The supervisor
// notices at one of its 250 ms rounds and closes the gate, so the fake wakes to a host that
// refuses.
TEST_F(LocalizeSessionTest, WithdrawnMemberCancelsTheSessionWithoutAnErrorFrame) {
  std::atomic<bool> held{false};
  std::atomic<bool> refused_after{false};
  fake_->bootstrap = [&](lr::LocalizeWorkerHost& host) -> lr::Result<lr::Owned> {
    // Holds memory through the member host until the gate closes.
    const auto hold = host.reserve_request_memory(4096).hold;
    held = hold != nullptr;
    // Works on for a second, well past the supervisor's next round.
    std::this_thread::sleep_for(1s);
    // Covers both sides of the gate: the hold granted earlier has lost its permission, and new
    // requests for memory or a worker are turned down.
    refused_after = hold && !hold->currently_permitted() &&
                    !host.reserve_request_memory(4096).hold && host.spawn({}) == 0;
    // A failure after the cancellation must reach the log but not the client.
    return lr::LocalizeProductServiceError(lr::ServiceError::Internal);
  };
  ::testing::internal::CaptureStderr();
  const int fd = open_session("bootstrap");
  ASSERT_GE(fd, 0);
  // Leaves the bootstrap time to take its hold while the member is still permitted.
  std::this_thread::sleep_for(100ms);
  {
    // The guard is confined to this block because the supervisor needs the same lock to learn that
    // the member is gone.
    auto guard = agent_->lock();
    ASSERT_TRUE(guard);
    nr::NetworkProductRelease release{.format = "vellox-razod-product-release",
                                      .product = nr::NetworkProductNamespace::Quarn,
                                      .version = 1};
    (*guard)->ipc_release_product(release, member_, now());
  }
  const Frame answer = read_frame(fd);  // the connection closes without a frame
  ::close(fd);
  // The permit is reset after the failure is logged, so its return means both log lines are
  // written. It also means the fake no longer uses this test's local variables, which it captured
  // by reference.
  expect_permits_back();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(held);
  EXPECT_EQ(answer.kind, -1);
  EXPECT_TRUE(refused_after);
  // The three flags name the reason: the 90 seconds are far off, the memory lease still stands,
  // and the member is what was lost.
  EXPECT_NE(log.find("common_localize_stream_cancelled operation=Bootstrap deadline=false "
                     "member_permitted=false memory_permitted=true\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("common_localize_operation_failed operation=Bootstrap "
                     "error_code=localize_product_service_internal\n"),
            std::string::npos)
      << log;
}

// The client sends nothing after the upgrade, so begun stays false and the ten second limit
// applies.
TEST_F(LocalizeSessionTest, RuntimeWithoutItsFirstFrameInTenSecondsIsCancelled) {
  ::testing::internal::CaptureStderr();
  const int fd = open_session("runtime");
  ASSERT_GE(fd, 0);
  const auto started = std::chrono::steady_clock::now();
  const Frame answer = read_frame(fd);
  const auto waited = std::chrono::steady_clock::now() - started;
  ::close(fd);
  expect_permits_back();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.kind, -1);
  // The client's clock starts when it has read the head, which can be slightly after the
  // supervisor's, hence 9.5 seconds and not 10. The upper bound leaves room for a 250 ms round and
  // a slow machine.
  EXPECT_GE(waited, 9500ms);
  EXPECT_LT(waited, 12s);
  EXPECT_NE(log.find("common_localize_stream_cancelled operation=Runtime deadline=true "
                     "member_permitted=true memory_permitted=true\n"),
            std::string::npos)
      << log;
}

// The test itself takes both permits, which leaves the session none and makes the refusal certain
// without a race between clients.
TEST_F(LocalizeSessionTest, SessionsShareTheTwoStreamedExchangePermits) {
  auto first = server_->state().request_class.try_take();
  auto second = server_->state().request_class.try_take();
  const int fd = connect_loopback(server_->port());
  send_bytes(fd, upgrade("bootstrap"));
  const std::string reply = ipc::testing::read_to_end(fd);
  ::close(fd);
  EXPECT_EQ(status_of(reply), 429);
  EXPECT_TRUE(reply.ends_with("{\"error\":\"common_compute_requester_busy\"}\n"));
  // One returned permit is enough, although the first is still held.
  second.reset();
  const int admitted = open_session("bootstrap");
  ASSERT_GE(admitted, 0);
  EXPECT_EQ(read_frame(admitted).payload, "{\"bootstrapped\":true}");
  ::close(admitted);
}

// These refusals come before the 101 and so are plain HTTP answers. A missing and a relative HOME
// both give no usable state path.
TEST_F(LocalizeSessionTest, ProductWithoutLocalizeServiceOrSafeHomeRefusesAtAdmission) {
  const auto answer = [&] {
    const int fd = connect_loopback(server_->port());
    send_bytes(fd, upgrade("bootstrap"));
    std::string reply = ipc::testing::read_to_end(fd);
    ::close(fd);
    return reply;
  };
  ::unsetenv("HOME");
  std::string reply = answer();
  EXPECT_EQ(status_of(reply), 400);
  EXPECT_TRUE(reply.ends_with("{\"error\":\"localize_product_service_unsafe_path\"}\n")) << reply;
  ::setenv("HOME", "relative/home", 1);
  EXPECT_EQ(status_of(answer()), 400);
  ::setenv("HOME", home_.c_str(), 1);
  // The release is requested before the paths are worked out, so this 503 is the service's own
  // answer and does not depend on HOME.
  server_->state().localize = std::make_shared<lr::UnavailableLocalizeRuntime>();
  reply = answer();
  EXPECT_EQ(status_of(reply), 503);
  EXPECT_TRUE(
      reply.ends_with("{\"error\":\"localize_product_service_acquisition_unavailable\"}\n"));
  // All these refusals happened after a permit was taken; dispatch gave it back on returning,
  // before the reply was sent.
  EXPECT_EQ(server_->state().request_class.available(), 2u);
}

TEST(LocalizePaths, NormalAbsoluteRefusesWhatCouldMisleadAPathCheck) {
  struct Case {
    std::string path;
    bool normal;
  };
  // The limit counts the slash: 4095 letters make 4096 bytes and pass, one more fails. C2 85 is
  // valid UTF-8 for a control character that a test for bytes below 0x20 would miss, while FF
  // occurs nowhere in UTF-8. The literal is split after \x85 because the following "e" is a hex
  // digit and would be read into the escape.
  const std::vector<Case> cases = {
      {"/home/user/Library/State", true},
      {"/home/./user", false},
      {"/home/../etc", false},
      {"home/user", false},
      {"/" + std::string(4096, 'a'), false},
      {"/" + std::string(4095, 'a'), true},
      {"/home/us\ter", false},
      {"/home/us\xc2\x85"
       "er",
       false},  // U+0085
      {"/home/caf\xc3\xa9", true},
      {"/home/\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(normal_absolute(c.path), c.normal);
  }
}

}  // namespace
}  // namespace vellox_razod_agent::ipc::localize
