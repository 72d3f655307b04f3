// Two agent processes on loopback: node A serves a materialized model over its public model TLS
// server, node B (certificate pinned, ticket signed by the test coordination key) probes, reads a
// range and K2K superframes into its staging store, records durable progress in its state
// database and commits the model into its own model store. Then the same transfer with either
// process SIGKILLed at chosen points, and with a peer that sends wrong bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <sstream>
#include <thread>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/testing/files.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/documents/peer_ticket/peer_ticket.hpp"
#include "vellox-razod-agent/src/models/model_store/model_store.hpp"
#include "vellox-razod-agent/src/models/model_store/testing/catalog_model.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/peer_http_source.hpp"
#include "vellox-razod-agent/src/transfer/staging/staging.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vellox_razod_agent::staging {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using model_store::testing::CatalogModel;
using model_store::testing::pattern;

constexpr std::uint64_t MIB = 1048576;
// Has to stay "peer:" plus the SERVED_IDENTITY of transfer_child.cpp, because the tickets name
// this source.
const std::string SERVED_SOURCE = "peer:" + std::string(64, 'a');

// The large file has 9 * 1048576 + 1234 = 9438418 bytes, more than the 8388608 a superframe may
// hold, so it cannot travel in a single frame. The odd 1234 bytes keep its size off a MiB
// boundary.
CatalogModel transfer_model() {
  return model_store::testing::catalog_model({{"model.safetensors", pattern(9 * MIB + 1234, 1)},
                                              {"config.json", "{\"layers\":2}"},
                                              {"tokenizer.json", pattern(300000, 2)}});
}

// Both nodes get the same canonical bytes, under the file names the child process expects in its
// work directory.
void write_plans(const fs::path& work, const CatalogModel& model) {
  base::make_directories(work, 0700);
  base::atomic_write_file(work / "transport.json",
                          base::as_bytes(model.transport.canonical_bytes()));
  base::atomic_write_file(work / "origin.json", base::as_bytes(model.origin.canonical_bytes()));
}

// A running node A.
struct Server {
  base::process::Child child;
  std::string endpoint;
  std::string certificate_sha256;
};

// Starts the child and returns once it accepts connections. The caller has to keep the returned
// Server for as long as it fetches, since the child stops serving when the pipe to its standard
// input closes.
Server serve(const fs::path& work, std::vector<std::string> faults = {}) {
  std::vector<std::string> argv = {VELLOX_STAGING_TRANSFER_CHILD, "serve", work.string()};
  argv.insert(argv.end(), faults.begin(), faults.end());
  Server server{base::process::Child::spawn({.argv = argv,
                                             .stdin_spec = {base::process::Stream::Pipe},
                                             .stdout_spec = {base::process::Stream::Pipe},
                                             .stderr_spec = {base::process::Stream::Inherit}}),
                {},
                {}};
  const std::optional<std::string> line =
      base::testing::read_line(server.child.stdout_pipe().get(), std::chrono::seconds(60));
  // No line within 60 seconds, or an output that ended early, is an error here. The child's own
  // message then shows on the inherited standard error.
  if (!line) throw std::runtime_error("node A did not become ready");
  std::istringstream words(*line);
  std::string ready;
  words >> ready >> server.endpoint >> server.certificate_sha256;
  // A SHA-256 in hexadecimal has 64 digits. The check catches a cut or different line before its
  // words are used as endpoint and pin.
  if (ready != "ready" || server.certificate_sha256.size() != 64) {
    throw std::runtime_error("node A said " + *line);
  }
  return server;
}

// The capability the coordination server would hand node B for node A: every asset, probe and
// read, valid for 100 seconds.
std::string ticket(const CatalogModel& model, const std::string& endpoint,
                   std::uint64_t byte_quota = 1ull << 30) {
  using namespace peer_ticket;
  // Issued one second in the past, so the ticket is already valid when the server sees it.
  const std::uint64_t now = state::testing::unix_now();
  PeerTicketPayload payload;
  payload.format = PEER_TICKET_PAYLOAD_FORMAT;
  payload.version = PEER_TICKET_VERSION;
  payload.issuer = "vellox-coordinator";
  payload.source_id = SERVED_SOURCE;
  payload.audience = std::string(64, 'b');
  payload.revision_id = model.transport.revision_id;
  payload.endpoint = endpoint;
  payload.operations = {PeerTicketOperation::Probe, PeerTicketOperation::Read};
  for (const auto& asset : model.transport.assets)
    payload.transport_ids.push_back(asset.transport_id);
  // The ids are brought into ascending order before the ticket id and the signature are computed,
  // as both depend on the payload's content.
  std::sort(payload.transport_ids.begin(), payload.transport_ids.end());
  payload.byte_quota = byte_quota;
  payload.issued_unix = now - 1;
  payload.expires_unix = now + 100;
  payload.nonce = base::random_hex(16);
  // Follows all other fields, the nonce included. The random nonce gives two tickets for the same
  // endpoint and second different contents.
  payload.ticket_id = payload.computed_ticket_id();
  PeerTicketEnvelope envelope{.format = std::string(PEER_TICKET_FORMAT),
                              .version = PEER_TICKET_VERSION,
                              .key_id = state::testing::TEST_KEY_ID,
                              .payload = std::move(payload)};
  // The envelope is signed while its signature field is still empty. Afterwards the complete
  // envelope is encoded once more, which turns the ticket into one piece of text for a file or a
  // request.
  const auto signature = state::testing::test_key().sign(envelope.signing_bytes());
  envelope.signature = base::base64url_encode(base::ByteView(signature.data(), signature.size()));
  return base::base64url_encode(base::as_bytes(envelope.canonical_bytes()));
}

// Result of one fetch process. The status tells an exit code, such as 3 for a failed transfer,
// from a signal, such as the SIGKILL of an injected fault.
struct Fetched {
  base::process::ExitStatus status;
  std::string out;
  std::string err;
  // From the "staged" lines: bytes fetched in all, and the resume offsets above 0.
  std::uint64_t downloaded = 0;
  std::vector<std::uint64_t> resumed;
};

// Work directories of both nodes, kept for the whole test so that a second fetch finds the state
// of the first. Members are initialized in the order declared: dir has to precede a and b, which
// are built from its path.
struct Nodes {
  TempDir dir;
  CatalogModel model = transfer_model();
  fs::path a = dir.path() / "a";
  fs::path b = dir.path() / "b";

  // Both nodes know the plans, but only A gets the model itself, materialized through the regular
  // prepare and commit. B starts with empty directories.
  Nodes() {
    write_plans(a, model);
    write_plans(b, model);
    base::make_directory(a / "models", 0700);
    base::make_directory(b / "models", 0700);
    base::make_directory(b / "staging", 0700);
    model_store::testing::DirectoryOriginFiles::write(a / "origin-files", model);
    model_store::ModelStore::open(a / "models")
        ->prepare("fedcba9876543210fedcba9876543210", model.origin,
                  model_store::testing::DirectoryOriginFiles(a / "origin-files"), nullptr)
        ->commit();
  }

  // Runs one fetch process on node B and waits for it to end. Certificate and ticket are renewed
  // each time, because each server start makes a new certificate and may get another port, and the
  // ticket names the endpoint.
  Fetched fetch(const Server& server, std::vector<std::string> faults = {}) {
    fs::copy_file(a / "cert.der", b / "cert.der", fs::copy_options::overwrite_existing);
    base::atomic_write_file(b / "ticket", base::as_bytes(ticket(model, server.endpoint)));
    std::vector<std::string> argv = {VELLOX_STAGING_TRANSFER_CHILD, "fetch", b.string(),
                                     server.endpoint, server.certificate_sha256};
    argv.insert(argv.end(), faults.begin(), faults.end());
    const base::process::CapturedRun run = base::process::run_captured(
        {.argv = argv,
         .environment = base::process::current_environment(),
         .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120)});
    Fetched fetched{run.status, run.out, run.err};
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      unsigned long long ordinal = 0, resume = 0, downloaded = 0, reused = 0;
      // Only lines with all four numbers count. "staged 3 resume=1048576 downloaded=500 reused=0"
      // adds 500 bytes and one resume offset, while "committed" and "failed" lines give fewer
      // conversions and are skipped.
      if (std::sscanf(line.c_str(), "staged %llu resume=%llu downloaded=%llu reused=%llu", &ordinal,
                      &resume, &downloaded, &reused) != 4) {
        continue;
      }
      fetched.downloaded += downloaded;
      if (resume > 0) fetched.resumed.push_back(resume);
    }
    return fetched;
  }

  // A committed model lies in a directory named after its origin plan id, so the directory's
  // existence shows that the commit took place.
  fs::path model_directory(const fs::path& node) const {
    return node / "models" / model.origin.origin_plan_id;
  }
  // The session directory is the one with a name of 32 characters, which leaves out others such as
  // ".razod-quarantine". The result is empty if nothing has been staged yet.
  std::string session() const {
    const auto names = base::testing::names_in(b / "staging");
    for (const std::string& name : names) {
      if (name.size() == 32) return name;
    }
    return {};
  }
  // Node B holds the model A holds: the same manifest bytes, and a tree that verifies.
  void expect_same_model() {
    EXPECT_EQ(base::testing::read_file(model_directory(b) / "vellox-model.json"),
              base::testing::read_file(model_directory(a) / "vellox-model.json"));
    EXPECT_NO_THROW(model_store::verify_materialized_model(
        model_directory(b), model_store::model_manifest(model.origin), model.origin));
    // Hashes each staged file again and compares it with the plan, so the test does not rest on
    // the states recorded in node B's database.
    const StagingStore store = StagingStore::open(b / "staging");
    for (const auto& asset : model.transport.assets) {
      EXPECT_EQ(base::sha256_file_hex(store.verified_path(session(), asset)), asset.sha256);
    }
  }
  std::uint64_t transport_bytes() const { return model.transport.totals.physical_bytes; }
};

// Asks for both exit code 0 and the line with this model's plan id, so a commit of some other plan
// would not pass.
bool committed(const Fetched& fetched, const CatalogModel& model) {
  return fetched.status.success() &&
         fetched.out.find("committed " + model.origin.origin_plan_id) != std::string::npos;
}

TEST(StagingTransfer, TwoNodesMoveAModelAndEveryAssetIsVerified) {
  Nodes nodes;
  Server a = serve(nodes.a);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(a.endpoint.rfind("https://127.0.0.1:", 0), 0u);
  const Fetched fetched = nodes.fetch(a);
  ASSERT_TRUE(committed(fetched, nodes.model)) << fetched.out << fetched.err;
  EXPECT_NE(fetched.out.find("staged 0 resume=0 downloaded="), std::string::npos)
      << "the artifact manifest comes by a range read";
  // Equality shows that each asset was fetched exactly once: a repeated range would raise the sum,
  // a missing one would lower it.
  EXPECT_EQ(fetched.downloaded, nodes.transport_bytes());
  EXPECT_TRUE(fetched.resumed.empty());
  nodes.expect_same_model();
  // Again: everything is verified already, nothing is fetched.
  const Fetched again = nodes.fetch(a);
  EXPECT_TRUE(committed(again, nodes.model)) << again.out << again.err;
  EXPECT_EQ(again.downloaded, 0u);
}

TEST(StagingTransfer, AServerKilledMidSuperframeLeavesADurablePartialThatResumes) {
  Nodes nodes;
  // The limit of 6291456 bytes is below both the superframe limit of 8388608 and the size of the
  // model, so the server dies with the transfer unfinished. More than 4 MiB of it must prove
  // durable below; the rest may be lost with the connection.
  Server dying = serve(nodes.a, {"--die-after-bytes", std::to_string(6 * MIB)});
  const Fetched first = nodes.fetch(dying);
  EXPECT_EQ(first.status.code, 3) << first.out << first.err;
  EXPECT_NE(first.out.find("failed source_"), std::string::npos) << first.out;
  // Confirms that the server ended by the injected kill and not by an error of its own.
  EXPECT_EQ(dying.child.wait().signal, SIGKILL);

  // A new process with a new certificate and without faults. Node B's staging store and database
  // are those of the failed run.
  Server a = serve(nodes.a);
  const Fetched resumed = nodes.fetch(a);
  ASSERT_TRUE(committed(resumed, nodes.model)) << resumed.out << resumed.err;
  // What the first attempt made durable is neither lost nor fetched again.
  EXPECT_LT(resumed.downloaded, nodes.transport_bytes() - 4 * MIB);
  // Each byte is counted once. An asset of 3 MiB cut off at 1 MiB has no "staged" line in the
  // first run; the second reports 2 MiB downloaded and a resume offset of 1 MiB, which add up to
  // 3.
  EXPECT_EQ(first.downloaded + resumed.downloaded +
                std::accumulate(resumed.resumed.begin(), resumed.resumed.end(), std::uint64_t{0}),
            nodes.transport_bytes());
  nodes.expect_same_model();
}

TEST(StagingTransfer, AReceiverKilledMidAssetResumesFromTheDurableOffset) {
  Nodes nodes;
  Server a = serve(nodes.a);
  // Counts writes to partial files only, so the kill comes while an asset is being received. The
  // server is not touched and serves the second run too.
  const Fetched killed = nodes.fetch(a, {"--die-at-write", "100"});
  EXPECT_EQ(killed.status.signal, SIGKILL) << killed.out << killed.err;
  const Fetched resumed = nodes.fetch(a);
  ASSERT_TRUE(committed(resumed, nodes.model)) << resumed.out << resumed.err;
  // Exactly one asset was partly durable at the kill. Assets finished before it are not staged
  // again, and those after it start from 0.
  ASSERT_EQ(resumed.resumed.size(), 1u) << resumed.out;
  EXPECT_GE(resumed.resumed[0], MIB);
  EXPECT_EQ(resumed.resumed[0] % MIB, 0u) << "durable partial progress counts whole MiB";
  nodes.expect_same_model();
}

TEST(StagingTransfer, WrongBytesAreQuarantinedAndTheDownloadStaysSound) {
  Nodes nodes;
  Server lying = serve(nodes.a, {"--flip-payload-byte"});
  const Fetched first = nodes.fetch(lying);
  EXPECT_EQ(first.status.code, 3) << first.out << first.err;
  EXPECT_NE(first.out.find("failed staging_integrity"), std::string::npos) << first.out;
  const fs::path quarantine = nodes.b / "staging" / ".razod-quarantine" / nodes.session();
  // One entry, although the server alters more than one payload: the fetch gives up at the first
  // failed superframe instead of asking for the rest.
  EXPECT_EQ(base::testing::names_in(quarantine).size(), 1u);
  lying.child.stop();

  // The honest server meets the same staging store, so this run also shows that the quarantined
  // bytes do not find their way into the model.
  Server a = serve(nodes.a);
  const Fetched second = nodes.fetch(a);
  ASSERT_TRUE(committed(second, nodes.model)) << second.out << second.err;
  nodes.expect_same_model();
}

TEST(StagingTransfer, AKillBetweenPreparationAndRenameLeavesNoVisibleHalfModel) {
  Nodes nodes;
  Server a = serve(nodes.a);
  const Fetched killed = nodes.fetch(a, {"--die-at-commit"});
  EXPECT_EQ(killed.status.signal, SIGKILL) << killed.out << killed.err;
  // The final name appears only through the rename, so a kill right before it must leave no
  // directory there.
  EXPECT_FALSE(fs::exists(nodes.model_directory(nodes.b)));
  // What is left may only carry the temporary prefix, which tells an unfinished directory from a
  // model.
  for (const std::string& name : base::testing::names_in(nodes.b / "models")) {
    EXPECT_TRUE(name.starts_with(".materializing-")) << name;
  }
  // Goes on from the recorded status: the staged files are still there, so only the rebuild and
  // the commit are repeated.
  const Fetched second = nodes.fetch(a);
  ASSERT_TRUE(committed(second, nodes.model)) << second.out << second.err;
  EXPECT_EQ(second.downloaded, 0u) << "the staged assets were verified already";
  nodes.expect_same_model();
}

TEST(StagingTransfer, ATicketsByteQuotaHoldsAcrossTheWire) {
  Nodes nodes;
  Server a = serve(nodes.a);
  const std::string certificate = base::testing::read_file(nodes.a / "cert.der");
  // Opens the source in the test process, without a fetch child, so that single reads and their
  // errors can be checked directly. The ticket allows 100 bytes in all.
  const auto source = peer_http::PeerHttpSource::open_tls(
      a.endpoint, ticket(nodes.model, a.endpoint, 100), base::as_bytes(certificate),
      a.certificate_sha256, nodes.model.transport, "peer-a", state::SourceClass::Peer);
  const transport::TransportAsset& asset = nodes.model.transport.assets.back();
  const std::string& bytes = nodes.model.asset_bytes.at(asset.transport_id);
  std::string got;
  source::CallbackSink sink([&](base::ByteView piece) {
    got.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  });
  // 60 and 40 bytes use up the quota of 100 exactly. They go out as separate requests, so the
  // server has to add them up per ticket and not per request.
  EXPECT_EQ(source->read_range(asset, 0, 60, "quota-1", sink), 60u);
  EXPECT_EQ(source->read_range(asset, 60, 100, "quota-2", sink), 40u);
  EXPECT_EQ(got, bytes.substr(0, 100));
  try {
    // A single byte more has to be refused. The size check at the end shows that the sink received
    // nothing from this request.
    source->read_range(asset, 100, 101, "quota-3", sink);
    ADD_FAILURE() << "the 101st byte was served";
  } catch (const source::SourceFailure& failure) {
    EXPECT_EQ(failure.code(), source::SourceError::Invalid) << "403 ticket_quota_exceeded";
  }
  EXPECT_EQ(got.size(), 100u);
}

// Four clients, each from an address of its own, hold the four places of node A's server (a
// connection waiting for its TLS handshake counts); a fifth is closed at once, the four stay.
TEST(StagingTransfer, AFifthSimultaneousClientIsClosedAtOnce) {
  Nodes nodes;
  Server a = serve(nodes.a);
  const std::uint16_t port =
      static_cast<std::uint16_t>(std::stoi(a.endpoint.substr(a.endpoint.rfind(':') + 1)));
  const auto connect_from = [&](const std::string& local) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{.sin_family = AF_INET};
    ::inet_pton(AF_INET, local.c_str(), &from.sin_addr);
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(port)};
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
  };
  // Whether the server closed the connection within `wait`.
  const auto closed_within = [](int fd, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    // A timeout counts as still open. If the socket is readable, recv tells the cases apart: 0 is
    // an orderly close, -1 a reset, and a received byte means that the server is still talking.
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
  };
  std::vector<base::UniqueFd> held;
  for (int i = 2; i <= 5; ++i) held.push_back(connect_from("127.0.0." + std::to_string(i)));
  // connect() succeeds as soon as the kernel has queued the connection, before the server has
  // accepted it. The pause lets the server take in all four, so that the fifth finds the places
  // occupied.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const base::UniqueFd fifth = connect_from("127.0.0.6");
  EXPECT_TRUE(closed_within(fifth.get(), 2000));
  // The four have sent no handshake, yet each must remain open for a further 100 ms after the
  // fifth was turned away.
  for (const base::UniqueFd& fd : held) EXPECT_FALSE(closed_within(fd.get(), 100));
}

}  // namespace
}  // namespace vellox_razod_agent::staging
