// Two agent nodes in two processes: A pulls a public model from the hub and its public model peer
// announces it; B pulls the same model, finds A through signed discovery, fetches every asset from
// A by transport and hands it to the service's catalog through its publish mode. The nodes need an
// announceable address, so the test runs in a network namespace of its own whose loopback device
// also carries 10.77.0.9.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"
#include "vellox-razod-agent/src/documents/discovery/discovery.hpp"
#include "vellox-razod-agent/src/models/resolution_http/testing/coordination_fake.hpp"
#include "vellox-razod-agent/src/program/ai_public_source/ai_public_source.hpp"
#include "vellox-razod-agent/src/program/ai_public_source/testing/two_agents.hpp"
#include "vellox-razod-agent/src/transfer/huggingface_http/testing/fake_origin.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/testing/peer_fixture.hpp"

namespace vellox_razod_agent::ai_public_source {
namespace {

namespace fs = std::filesystem;
namespace fake = huggingface_http::testing;
namespace two = testing;
using base::Json;
using namespace std::chrono_literals;

constexpr const char* IN_NAMESPACE = "VELLOX_TWO_AGENTS_IN_NAMESPACE";
constexpr const char* NAMESPACE_SETUP = "ip link set lo up && ip addr add 10.77.0.9/8 dev lo";

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The coordination server's public-peers endpoint: it takes only requests whose signature
// verifies under the key they name, keeps each node's last announcement, and answers a discovery
// with every other node that announced the plan, each with a ticket for the asking node.
class PublicPeers {
 public:
  explicit PublicPeers(std::uint64_t physical_bytes) : physical_bytes_(physical_bytes) {}

  fake::FakeReply answer(const fake::SeenRequest& request) {
    fake::FakeReply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    const std::string prefix = "/v1/ai/public-peers/";
    if (request.method != "POST" || request.target.rfind(prefix, 0) != 0) {
      reply.status = 404;  // the AI public relay holds nothing here
      return reply;
    }
    const std::string operation = request.target.substr(prefix.size());
    const std::optional<Json> payload = verified_payload(request, operation);
    if (!payload) {
      reply.status = 400;
      reply.body = "{\"error\":\"invalid_request\"}";
      return reply;
    }
    const std::string subject = payload->at("peer_subject").as_string();
    const std::lock_guard lock(mutex_);
    if (operation == "announce") {
      announcements_.insert_or_assign(subject, payload->at("announcement"));
      reply.body = "{}";
      return reply;
    }
    if (operation != "discover") {
      reply.body = "{}";
      return reply;
    }
    discovered_by_.push_back(subject);
    const std::uint64_t now = unix_now();
    discovery::DiscoverySnapshot snapshot{
        .format = std::string(discovery::DISCOVERY_SNAPSHOT_FORMAT),
        .version = discovery::DISCOVERY_SNAPSHOT_VERSION,
        .revision_id = payload->at("transport_revision_id").as_string(),
        .issued_unix = now,
        .expires_unix = now + 119,
        .candidates = {}};
    for (const auto& [peer, announced] : announcements_) {
      if (peer == subject || announced.at("revision_id").as_string() != snapshot.revision_id) {
        continue;
      }
      peer_http::testing::TicketSpec ticket;
      ticket.endpoint = announced.at("endpoint").as_string();
      ticket.revision_id = snapshot.revision_id;
      for (const Json& id : announced.at("transport_ids").as_array()) {
        ticket.transport_ids.push_back(id.as_string());
      }
      ticket.byte_quota = 3 * physical_bytes_;
      ticket.issued_unix = now - 1;
      ticket.issuer = fake::COORDINATION_HOST;
      ticket.source_id = announced.at("source_id").as_string();
      ticket.audience = subject;
      ticket.nonce_seed = subject + std::to_string(now);
      snapshot.candidates.push_back(
          {.source_id = ticket.source_id,
           .source_class = state::SourceClass::Peer,
           .endpoint = ticket.endpoint,
           .capability = peer_http::testing::ticket_authorization(ticket).substr(7),
           .tls = discovery::DiscoveryTls{
               .certificate_der_b64 = announced.at("tls").at("certificate_der_b64").as_string(),
               .certificate_sha256 = announced.at("tls").at("certificate_sha256").as_string()}});
    }
    reply.body = snapshot.canonical_bytes();
    return reply;
  }

  std::map<std::string, Json> announcements() const {
    const std::lock_guard lock(mutex_);
    return announcements_;
  }
  std::vector<std::string> discovered_by() const {
    const std::lock_guard lock(mutex_);
    return discovered_by_;
  }

 private:
  // The payload of a request in the public-peer media type, signed by the key it carries for the
  // operation it is posted to; nothing otherwise.
  static std::optional<Json> verified_payload(const fake::SeenRequest& request,
                                              const std::string& operation) {
    if (request.header("content-type") != "application/vnd.vellox.ai-public-peer-v1+json" ||
        request.header("accept") != "application/json") {
      return std::nullopt;
    }
    try {
      Json envelope = base::parse_json(request.body);
      if (envelope.at("format").as_string() != "vellox-ai-public-peer-request" ||
          envelope.at("algorithm").as_string() != "ed25519") {
        return std::nullopt;
      }
      const base::Bytes key = base::base64_decode(envelope.at("public_key_b64").as_string());
      const base::Bytes signature = base::base64url_decode(envelope.at("signature").as_string());
      envelope.as_object().erase("signature");
      const std::string signed_bytes = public_peer_signed_bytes(envelope);
      const Json& payload = envelope.at("payload");
      if (key.size() != 32 ||
          !base::crypto::ed25519_verify_strict(key, base::as_bytes(signed_bytes), signature) ||
          payload.at("peer_subject").as_string() != base::sha256_hex(key) ||
          payload.at("operation").as_string() != operation) {
        return std::nullopt;
      }
      return payload;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  std::uint64_t physical_bytes_;
  mutable std::mutex mutex_;
  std::map<std::string, Json> announcements_;
  std::vector<std::string> discovered_by_;
};

// One agent node, its lines on standard output read one at a time.
struct Node {
  base::process::Child child;

  std::string line(std::chrono::milliseconds timeout) {
    const auto got = base::testing::read_line(child.stdout_pipe().get(), timeout);
    return got ? got->substr(0, got->size() - 1) : std::string("(none)");
  }
};

Node start_node(const fs::path& folder, const fake::FakeOrigin& hosts, const std::string& resolve,
                const std::string& catalog, const std::string& target) {
  fs::create_directories(folder);
  base::process::SpawnOptions options;
  options.argv = {VELLOX_PUBLIC_PEER_AGENT_CHILD,
                  folder.string(),
                  hosts.ca_path().string(),
                  std::to_string(hosts.port()),
                  resolve,
                  VELLOX_SERVICE_PROGRAM,
                  catalog,
                  target};
  options.environment = base::process::current_environment();
  options.stdin_spec = {base::process::Stream::Pipe};
  options.stdout_spec = {base::process::Stream::Pipe};
  options.stderr_spec = {base::process::Stream::Inherit};
  return Node{base::process::Child::spawn(options)};
}

// The hub's file reads: GETs of the model's files at the hub or its content host.
std::size_t hub_reads(const fake::FakeOrigin& hosts) {
  std::size_t reads = 0;
  for (const fake::SeenRequest& request : hosts.requests()) {
    if (request.method == "GET" && request.host != fake::COORDINATION_HOST) ++reads;
  }
  return reads;
}

// Whether A still serves when B pulls, or has gone after its last announcement.
enum class Serving : std::uint8_t { Yes, GoneAfterAnnouncing };

void two_agents_in_this_namespace(Serving serving) {
  base::testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const model_store::testing::CatalogModel model = two::test_model();

  fake::FakeOrigin hosts(base);
  for (const auto& file : model.files) {
    hosts.add_file(two::MODEL_REPOSITORY, model.origin.resolved_commit, file.path,
                   {.content = file.content, .via_cdn = file.path == "model.safetensors"});
  }
  PublicPeers peers(model.transport.totals.physical_bytes);
  hosts.set_handler([&](const fake::SeenRequest& request) {
    if (request.host == fake::COORDINATION_HOST) return peers.answer(request);
    return hosts.hub_reply(request);
  });
  resolution_http::testing::CoordinationFake resolve(
      [](const resolution_http::testing::SeenRequest& request) {
        const auto command = state::PullCommand::read(base::parse_json(request.body));
        if (!command) return resolution_http::testing::reply(400, "application/json", "{}\n");
        return resolution_http::testing::reply(
            200, std::string(resolution_http::RESOLUTION_CONTENT_TYPE),
            two::public_resolution(*command).canonical_bytes());
      });

  // A: the model from the hub, then shared.
  Node a = start_node(base / "a", hosts, resolve.endpoint(), "-", "model");
  const std::string a_line = a.line(30s);
  ASSERT_EQ(a_line.rfind("peer ", 0), 0u) << a_line;
  const std::string a_id = a_line.substr(5);
  EXPECT_EQ(a.line(120s), "done completed - peer_bytes=0 adaptive_rounds=0");
  ASSERT_TRUE(base::testing::eventually([&] { return peers.announcements().contains(a_id); },
                                        std::chrono::seconds(30)));
  const Json announced = peers.announcements().at(a_id);
  EXPECT_EQ(announced.at("endpoint").as_string().rfind("https://10.77.0.9:", 0), 0u);
  EXPECT_EQ(announced.at("revision_id").as_string(), model.transport.revision_id);
  const std::size_t reads_by_a = hub_reads(hosts);
  EXPECT_GE(reads_by_a, model.files.size());

  if (serving == Serving::GoneAfterAnnouncing) {
    a.child.stdin_pipe().reset();
    ASSERT_TRUE(a.child.wait_for(30s).value_or(base::process::ExitStatus{}).success());
  }

  // B: the same model, by transport from A, into the service's catalog.
  const fs::path catalog = base / "catalog";
  fs::create_directories(catalog);
  Node b = start_node(base / "b", hosts, resolve.endpoint(), catalog.string(), "cache");
  const std::string b_line = b.line(30s);
  ASSERT_EQ(b_line.rfind("peer ", 0), 0u) << b_line;
  const std::string b_id = b_line.substr(5);
  const std::string b_done = b.line(180s);
  const std::vector<std::string> discovered = peers.discovered_by();
  EXPECT_NE(std::find(discovered.begin(), discovered.end(), b_id), discovered.end());
  if (serving == Serving::GoneAfterAnnouncing) {
    // The announced peer no longer answers: the pull takes its origin plan, once, from the hub,
    // and an origin download is not handed to the catalog.
    EXPECT_EQ(b_done, "done completed - peer_bytes=0 adaptive_rounds=0");
    EXPECT_EQ(hub_reads(hosts), 2 * reads_by_a);
    EXPECT_FALSE(fs::exists(catalog / "manifests"));
    EXPECT_TRUE(b.child.wait_for(30s).value_or(base::process::ExitStatus{}).success());
    return;
  }
  // Every byte came from A, in adaptive superframe rounds.
  EXPECT_EQ(
      b_done.rfind("done completed - peer_bytes=" +
                       std::to_string(model.transport.totals.physical_bytes) + " adaptive_rounds=",
                   0),
      0u)
      << b_done;
  EXPECT_EQ(b_done.find("adaptive_rounds=0"), std::string::npos) << b_done;
  EXPECT_TRUE(b.child.wait_for(30s).value_or(base::process::ExitStatus{}).success());

  // B read nothing from the hub.
  EXPECT_EQ(hub_reads(hosts), reads_by_a);
  // The catalog holds every asset of the plan, byte for byte.
  for (const transport::TransportAsset& asset : model.transport.assets) {
    const fs::path stored = catalog / asset.path;
    ASSERT_TRUE(fs::is_regular_file(stored)) << asset.path;
    EXPECT_EQ(base::sha256_hex(base::as_bytes(std::string_view(base::testing::read_file(stored)))),
              asset.sha256)
        << asset.path;
  }

  a.child.stdin_pipe().reset();
  EXPECT_TRUE(a.child.wait_for(30s).value_or(base::process::ExitStatus{}).success());
}

// Runs `test` of this suite again inside a network namespace of its own; false when none can be
// made here.
bool ran_in_namespace(const std::string& test) {
  const auto in_namespace = [](const std::string& then) {
    base::process::CaptureOptions options;
    options.argv = {"/usr/bin/unshare", "-rn", "/bin/sh", "-c",
                    std::string(NAMESPACE_SETUP) + " && " + then};
    options.environment = base::process::current_environment();
    options.environment[IN_NAMESPACE] = "1";
    options.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(8);
    return base::process::run_captured(options);
  };
  if (!in_namespace("true").status.success()) return false;
  const base::process::CapturedRun run =
      in_namespace("exec '" + base::process::current_executable().string() +
                   "' --gtest_filter=TwoAgents." + test);
  EXPECT_TRUE(run.status.success()) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out << run.err;
  return true;
}

TEST(TwoAgents, APublicPeerServesAnotherNodesPullIntoTheServiceCatalog) {
  if (std::getenv(IN_NAMESPACE) != nullptr) return two_agents_in_this_namespace(Serving::Yes);
  if (!ran_in_namespace("APublicPeerServesAnotherNodesPullIntoTheServiceCatalog")) {
    GTEST_SKIP() << "no network namespace can be made here";
  }
}

TEST(TwoAgents, APeerGoneSinceItsAnnouncementLeavesThePullToTheOrigin) {
  if (std::getenv(IN_NAMESPACE) != nullptr) {
    return two_agents_in_this_namespace(Serving::GoneAfterAnnouncing);
  }
  if (!ran_in_namespace("APeerGoneSinceItsAnnouncementLeavesThePullToTheOrigin")) {
    GTEST_SKIP() << "no network namespace can be made here";
  }
}

}  // namespace
}  // namespace vellox_razod_agent::ai_public_source
