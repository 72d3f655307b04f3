// Tests only: one node of a two-node model transfer over TLS, run as its own process so that a test
// can SIGKILL it mid-transfer. Plans come from "<work>/transport.json" and "<work>/origin.json".
//
//   serve <work> [--die-after-bytes N] [--flip-payload-byte]
//     indexes the materialized model of "<work>/models" and serves it over the public model TLS
//     server on 127.0.0.1 with a fresh self-signed certificate ("<work>/cert.der"); prints
//     "ready <endpoint> <certificate sha256>" and serves until standard input closes. The faults
//     kill the process once N payload bytes have left, or change one byte of every payload.
//   fetch <work> <endpoint> <certificate sha256> [--die-at-write N] [--die-at-commit]
//     with the ticket "<work>/ticket", probes every asset, reads the artifact manifest by a range
//     read and the rest by K2K superframes of at most 8 MiB into "<work>/staging", recording
//     durable progress in "<work>/agent-state.db"; then rebuilds the model files from the staged
//     catalog view and commits them into "<work>/models". Prints "staged <ordinal> resume=R
//     downloaded=D reused=U" per staged asset and "committed <origin plan id>" at the end (exit 0);
//     a failed superframe prints "failed <code>" (exit 3). The faults kill the process at the N-th
//     write of a partial file, or right before the model's publishing rename.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/tls_server.hpp"
#include "vellox-razod-agent/src/documents/k2k/k2k.hpp"
#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/resolution/testing/documents.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/models/model_store/model_store.hpp"
#include "vellox-razod-agent/src/models/model_store/public_peer/public_peer.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/stores/state/agent.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/peer_http_source.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/tls_peer_server.hpp"
#include "vellox-razod-agent/src/transfer/staging/staging.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace vellox_razod_agent;
namespace fs = std::filesystem;

// Reaches clients as part of the source name: the tickets in transfer_test.cpp are made out to
// "peer:" followed by these 64 characters, so the two have to change together.
constexpr char SERVED_IDENTITY[] =
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// Has to equal the issuer that transfer_test.cpp writes into its tickets.
constexpr char TICKET_ISSUER[] = "vellox-coordinator";
// The receiver's own label for the source. Starting an attempt and committing its result both pass
// it, and it is not the served identity above.
constexpr char SOURCE_ID[] = "peer-a";
// 8 * 1048576 bytes. It bounds the sum of the asset sizes in one superframe, and a sum of exactly
// this value still fits.
constexpr std::uint64_t SUPERFRAME_LIMIT = 8388608;

// Also used for binary files, since the string keeps each byte, zeros included. A file above 2^28
// = 268435456 bytes throws, which main turns into exit code 1.
std::string read_text(const fs::path& path) {
  const std::optional<base::Bytes> bytes = base::read_file_bounded(path, 1u << 28);
  if (!bytes) throw std::runtime_error("too large: " + path.string());
  return std::string(bytes->begin(), bytes->end());
}

struct Plans {
  transport::TransportPlan transport;
  origin::OriginPlan origin;
};

// The transport plan comes first because parsing the origin plan takes the parsed transport plan
// as an argument.
Plans load(const fs::path& work) {
  Plans plans;
  plans.transport = transport::parse_transport_plan(read_text(work / "transport.json"));
  plans.origin = origin::parse_origin_plan(read_text(work / "origin.json"), plans.transport);
  return plans;
}

// std::endl flushes each line. The tests read standard output through a pipe, where a buffered
// "ready" line would keep the parent waiting and a SIGKILL would lose lines not yet written.
void say(const std::string& line) { std::cout << line << std::endl; }

// ---- serve --------------------------------------------------------------------------------------

// The served source, with the faults a misbehaving peer shows.
class FaultySource final : public source::Source {
 public:
  // Without a value in die_after the source never kills the process. With flip also false, it
  // passes the inner source's bytes on unchanged.
  FaultySource(source::SharedSource inner, std::optional<std::uint64_t> die_after, bool flip)
      : inner_(std::move(inner)), die_after_(die_after), flip_(flip) {}

  std::string source_id() const override { return inner_->source_id(); }
  state::SourceClass source_class() const override { return inner_->source_class(); }
  source::SourceCapabilities capabilities() override { return inner_->capabilities(); }
  std::vector<bool> probe(std::string_view revision_id,
                          std::span<const transport::TransportAsset> assets) override {
    return inner_->probe(revision_id, assets);
  }
  source::SourceHead head(const transport::TransportAsset& asset) override {
    return inner_->head(asset);
  }
  // Puts a sink of its own between the inner source and the caller's sink, so both faults act on
  // bytes already read from the store. Only object payloads are affected; manifests pass through
  // as they are.
  std::uint64_t read_range(const transport::TransportAsset& asset, std::uint64_t start,
                           std::uint64_t end, std::string_view request_id,
                           source::ByteSink& sink) override {
    const bool payload = asset.kind == transport::AssetKind::ObjectPayload;
    // Offset within the asset of the next piece. The callback can run several times per read, so
    // it advances this after each piece to keep the flip position tied to the asset and not to the
    // piece.
    std::uint64_t at = start;
    source::CallbackSink faulty([&](base::ByteView bytes) {
      // The flip changes this copy, which leaves the inner source's buffer untouched.
      std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
      // Flips the lowest bit of the byte at asset offset 100, in whichever piece holds it. With
      // pieces of 64 bytes read from 0, the second starts at 64 and spans 64 to 127, so copy[36]
      // changes. A read that does not cover offset 100 stays unchanged.
      if (flip_ && payload && at <= 100 && 100 < at + copy.size()) copy[100 - at] ^= 0x01;
      if (payload && die_after_) {
        // The piece is counted before it is handed on, so the one that takes the total above the
        // limit is never written and at most N payload bytes reach the sinks. SIGKILL cannot be
        // caught, so no destructor or connection shutdown runs.
        sent_ += copy.size();
        if (sent_ > *die_after_) ::raise(SIGKILL);
      }
      at += copy.size();
      sink.write_all(copy);
    });
    return inner_->read_range(asset, start, end, request_id, faulty);
  }
  void cancel(std::string_view request_id) override { inner_->cancel(request_id); }
  void close() override { inner_->close(); }

 private:
  source::SharedSource inner_;
  std::optional<std::uint64_t> die_after_;
  bool flip_;
  // Payload bytes over all reads of this source, not per request. It is atomic so that reads on
  // different threads add to one total.
  std::atomic<std::uint64_t> sent_{0};
};

// Sets up everything before it prints the ready line, because the parent takes that line as leave
// to connect. The main thread then only waits for its input to end.
int serve(const fs::path& work, std::optional<std::uint64_t> die_after, bool flip) {
  const Plans plans = load(work);
  const auto store = model_store::ModelStore::open(work / "models");
  std::string stage;
  const auto indexed = model_store::public_peer::PublicModelSource::index(
      store, plans.transport, plans.origin, SERVED_IDENTITY, nullptr, {}, &stage);
  const base::SelfSignedCertificate certificate = base::make_self_signed_certificate("127.0.0.1");
  // Written before the ready line: the test copies this file to node B as soon as it has seen that
  // line.
  base::atomic_write_file(work / "cert.der", certificate.certificate_der);
  // The server gets only the public half of the test key, under the key id that the test's tickets
  // carry. Tickets signed with another key would not match it.
  peer_http::PublicModelServerSetup setup{
      .source = std::make_shared<FaultySource>(indexed, die_after, flip),
      .plan = plans.transport,
      .ticket_keys = {{state::testing::TEST_KEY_ID, state::testing::test_key().public_key()}},
      .address = "127.0.0.1",
      .certificate_der = certificate.certificate_der,
      .private_key_der = certificate.private_key_der,
      .memory = std::nullopt,
      .ticket_issuer = TICKET_ISSUER,
      .clock = nullptr};
  // Endpoint and fingerprint in the ready line are read from the bound server, so binding has to
  // come first.
  peer_http::TlsPeerServer server = peer_http::TlsPeerServer::bind_public_model(std::move(setup));
  say("ready " + server.endpoint() + " " + server.certificate_sha256());
  std::string ignored;
  // What is read does not matter, only the end of input. The parent holds the other end of the
  // pipe, so the server also stops when the parent closes it by exiting.
  while (std::getline(std::cin, ignored)) {
  }
  server.stop();
  return 0;
}

// ---- fetch --------------------------------------------------------------------------------------

resolution::ResolutionEnvelope signed_resolution(const state::PullCommand& command,
                                                 const Plans& plans) {
  // One clock reading serves both times, which makes the resolution valid for exactly 3600
  // seconds.
  const std::uint64_t issued = state::testing::unix_now();
  resolution::ResolutionPayload payload{.resolution_id = {},
                                        .request = command,
                                        .transport = plans.transport,
                                        .origin = plans.origin,
                                        .policy = resolution::testing::sample_policy(),
                                        .issued_unix = issued,
                                        .expires_unix = issued + 3600};
  // Computed once the other fields are set and while the id itself is still empty. A field changed
  // after this line would no longer agree with the id.
  payload.resolution_id = payload.computed_resolution_id();
  resolution::ResolutionEnvelope envelope{.format = std::string(resolution::RESOLUTION_FORMAT),
                                          .version = resolution::RESOLUTION_VERSION,
                                          .key_id = state::testing::TEST_KEY_ID,
                                          .algorithm = resolution::ResolutionAlgorithm::Ed25519,
                                          .payload = std::move(payload),
                                          .signature = {}};
  // Signing comes last, when the payload with its id has been moved into the envelope and only the
  // signature is still empty. The signature is stored as base64url text.
  const auto signature = state::testing::test_key().sign(envelope.signing_bytes());
  envelope.signature = base::base64url_encode(base::ByteView(signature.data(), signature.size()));
  return envelope;
}

// Translates the staging store's result into the agent's record, where the names differ:
// resume_offset becomes start_offset, downloaded_bytes becomes transferred_bytes and reused_bytes
// becomes prestaged_bytes.
state::StagedAsset for_state(const staging::StagedAsset& staged) {
  return {.transport_id = staged.transport_id,
          .path = staged.path,
          .sha256 = staged.sha256,
          .bytes = staged.bytes,
          .start_offset = staged.resume_offset,
          .transferred_bytes = staged.downloaded_bytes,
          .prestaged_bytes = staged.reused_bytes};
}

// transfer_test.cpp parses this line with sscanf, so wording, order and spacing must match the
// pattern there.
void report(std::uint64_t ordinal, const staging::StagedAsset& staged) {
  say("staged " + std::to_string(ordinal) + " resume=" + std::to_string(staged.resume_offset) +
      " downloaded=" + std::to_string(staged.downloaded_bytes) +
      " reused=" + std::to_string(staged.reused_bytes));
}

// The origin staging store as preparation reads it, over the files rebuilt from the catalog view.
class RebuiltFiles final : public model_store::VerifiedOriginFiles {
 public:
  explicit RebuiltFiles(fs::path root) : root_(std::move(root)) {}
  // Hashes the file anew on each call, so a rebuilt file that differs from the origin plan is
  // refused here with a staging integrity error. The layout, artifact id and then file path, is
  // the one rebuild() writes.
  fs::path verified_path(std::string_view, const origin::OriginFile& file) const override {
    const fs::path path = root_ / file.artifact_id / file.path;
    if (base::sha256_file_hex(path) != file.sha256) {
      throw model_store::ModelMaterializationFailure(
          model_store::map_staging_error("origin_staging_integrity"));
    }
    return path;
  }
  // Nothing to discard per session: fetch() removes the whole rebuilt tree before it builds a new
  // one.
  void discard_session(std::string_view) const override {}

 private:
  fs::path root_;
};

// The model files from the verified manifest record and chunk payloads of the session.
void rebuild(const staging::StagingStore& store, const std::string& id, const Plans& plans,
             const fs::path& into) {
  // Holds pointers into plans.transport.assets, so the plans must stay unchanged while it is in
  // use. The lookups below use at(), which throws for a path the plan does not contain.
  std::map<std::string, const transport::TransportAsset*> by_path;
  for (const transport::TransportAsset& asset : plans.transport.assets)
    by_path[asset.path] = &asset;
  // Only the first artifact of the plan is rebuilt; a plan without artifacts throws here.
  const std::string artifact = plans.transport.artifacts.at(0).id;
  // The manifest record names the files, and for each file the digests of its chunks in file
  // order.
  const base::Json record = base::parse_json(
      read_text(store.verified_path(id, *by_path.at("manifests/" + artifact + ".json"))));
  for (const base::Json& entry : record.at("content").at("entries").as_array()) {
    const fs::path target = into / artifact / entry.at("path").as_string();
    base::make_directories(target.parent_path(), 0700);
    base::FilePublication publication(target);
    // Chunks are appended in the order listed, which restores the file. A digest listed twice is
    // simply read and written twice.
    for (const base::Json& chunk : entry.at("chunks").as_array()) {
      const std::string& digest = chunk.as_string();
      // The path starts with the first two digits of the digest: "ab12..." gives
      // "objects/ab/ab12.../payload".
      const std::string payload = "objects/" + digest.substr(0, 2) + "/" + digest + "/payload";
      const std::string bytes = read_text(store.verified_path(id, *by_path.at(payload)));
      publication.write(base::as_bytes(bytes));
    }
    publication.commit();
  }
}

int fetch(const fs::path& work, const std::string& endpoint, const std::string& certificate_sha,
          std::optional<std::uint64_t> die_at_write, bool die_at_commit) {
  // Armed before anything else in this function, so the count covers each write to a path
  // containing ".part" that this process makes.
  if (die_at_write) {
    base::inject_fs_fault({.operation = base::FsOperation::Write,
                           .nth = *die_at_write,
                           .path_contains = ".part",
                           .action = [](std::string_view) { ::raise(SIGKILL); }});
  }
  const Plans plans = load(work);
  const std::string ticket = read_text(work / "ticket");
  const std::string certificate = read_text(work / "cert.der");
  const auto source = peer_http::PeerHttpSource::open_tls(
      endpoint, ticket, base::as_bytes(certificate), certificate_sha, plans.transport, SOURCE_ID,
      state::SourceClass::Peer);
  // The state database outlives the process. That is what lets a second run with the same work
  // directory continue after a kill or a failure.
  state::Agent agent = state::Agent::with_repository(
      state::testing::test_resolver(), std::make_unique<state::SystemIds>(0),
      state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
      repository::SqliteStateRepository::open_selected(work / "agent-state.db", std::nullopt));
  const state::PullCommand command =
      state::testing::hub_command(plans.origin.repository, state::Target::Model);
  // Command and key are the same on each run, so a rerun goes on with the earlier download and its
  // id. The steps below therefore ask for the current status instead of assuming a fresh start.
  const std::string id = agent.enqueue_download_inner(command, "model-transfer").record.id;
  if (agent.download(id).status == state::DownloadStatus::Queued) agent.begin_resolution(id);
  // Skipped on a rerun that is already past this status, so an accepted resolution is not replaced
  // by one with new times.
  if (agent.download(id).status == state::DownloadStatus::Resolving) {
    agent.accept_owned_resolution_bytes(
        id, {.bytes = signed_resolution(command, plans).canonical_bytes()});
  }
  const staging::StagingStore store = staging::StagingStore::open(work / "staging");
  const std::vector<transport::TransportAsset>& assets = plans.transport.assets;

  if (agent.download(id).status == state::DownloadStatus::Downloading) {
    // Probes the plan in batches of 128: 300 assets would go out as 128, 128 and 44. A single
    // absent asset ends the run with code 3 before any attempt is started.
    for (std::size_t at = 0; at < assets.size(); at += 128) {
      const std::size_t n = std::min<std::size_t>(128, assets.size() - at);
      for (const bool present :
           source->probe(plans.transport.revision_id, std::span(assets).subspan(at, n))) {
        if (!present) {
          say("failed absent");
          return 3;
        }
      }
    }
    // The artifact manifest by a range read.
    repository::AssetProgress first = agent.asset_progress(id, 0);
    if (first.state != repository::AssetProgressState::Verified) {
      // The returned row says how many bytes an earlier run made durable, and stage_asset starts
      // from that offset.
      first = agent.begin_asset_attempt(id, 0, SOURCE_ID);
      try {
        const staging::StagedAsset staged =
            store.stage_asset(id, assets[0], first.completed_bytes, *source, "range-0");
        // The state is updated only after the asset has been staged. A kill between the two leaves
        // the database behind the staged files, never ahead of them.
        agent.commit_staged_asset(id, 0, SOURCE_ID, state::SourceClass::Peer, for_state(staged));
        report(0, staged);
      } catch (const staging::StagingFailure& failure) {
        const staging::StagingError& error = failure.code();
        // Records only the growth since the attempt began. With 1048576 bytes known and 3145728
        // durable, the range starts at 1048576 and is 2097152 long. The comparison also keeps the
        // unsigned difference from wrapping when nothing was gained.
        if (error.kind() == staging::StagingErrorKind::Interrupted &&
            error.durable_bytes() > first.completed_bytes) {
          agent.record_asset_transfer_range(id, 0, state::SourceClass::Peer, first.completed_bytes,
                                            error.durable_bytes() - first.completed_bytes);
        }
        say("failed " + std::string(error.code()));
        return 3;
      }
    }
    // Everything else by superframes of at most 8 MiB.
    std::uint64_t sequence = 0;
    // The header does not advance next; the packing loop inside does, so each frame begins where
    // the one before stopped.
    for (std::size_t next = 1; next < assets.size();) {
      k2k::K2kSuperframe frame{.revision_id = plans.transport.revision_id, .sequence = sequence++};
      // Fills the frame in plan order and stops at the first asset that would exceed the limit.
      // Three assets of 3 MiB give a frame of two, since 9 MiB is too much, and the third opens
      // the next frame.
      for (; next < assets.size() && frame.total_bytes + assets[next].bytes <= SUPERFRAME_LIMIT;
           ++next) {
        // Uses the position in the plan as the ordinal, so the plan must list its assets in
        // ordinal order. Verified assets are passed over and add nothing to the frame size.
        if (agent.asset_progress(id, next).state == repository::AssetProgressState::Verified) {
          continue;
        }
        const transport::TransportAsset& asset = assets[next];
        // The range names the whole asset even if part of it is staged already. Where staging
        // really resumed comes back as resume_offset in the receipt.
        frame.ranges.push_back({.transport_id = asset.transport_id,
                                .sha256 = asset.sha256,
                                .ordinal = asset.ordinal,
                                .asset_bytes = asset.bytes,
                                .start = 0,
                                .end = asset.bytes});
        frame.total_bytes += asset.bytes;
      }
      // A frame stays empty when the rest of the plan is verified already. Nothing is requested
      // for it, and the outer condition then ends the loop.
      if (frame.ranges.empty()) continue;
      std::vector<std::uint64_t> ordinals;
      for (const k2k::K2kRange& range : frame.ranges) ordinals.push_back(range.ordinal);
      // All ordinals of the frame are marked as attempted in one call, before the first byte is
      // requested.
      agent.begin_superframe_attempt(id, ordinals, SOURCE_ID);
      // Shared by the success path and the failure path, which may also hold a receipt for the
      // assets finished before the error. One call hands over all entries of a receipt together.
      const auto commit = [&](const staging::DurableSuperframeReceipt& receipt) {
        state::DurableSuperframeReceipt durable{
            .download_id = id, .revision_id = receipt.revision_id, .marker = receipt.sync_policy};
        for (const auto& [ordinal, staged] : receipt.assets) {
          durable.entries.emplace_back(ordinal, for_state(staged));
          report(ordinal, staged);
        }
        agent.commit_durable_superframe(id, SOURCE_ID, state::SourceClass::Peer,
                                        std::move(durable));
      };
      try {
        commit(store.stage_superframe_durable_observed_detailed_with_progress(
            id, plans.transport, frame, *source, "frame-" + std::to_string(frame.sequence), nullptr,
            0, frame.total_bytes, {}));
      } catch (staging::DurableSuperframeFailure& failure) {
        // Assets that were completed before the failure are kept: they are committed first and are
        // not fetched again by the next run.
        if (std::optional<staging::DurableSuperframeReceipt> done = failure.take_completed()) {
          commit(*done);
        }
        if (const auto& interrupted = failure.interrupted()) {
          // The asset cut off in the middle keeps its durable part. Its row is read afresh, and
          // only the bytes beyond completed_bytes are recorded, as for the manifest above.
          const repository::AssetProgress row = agent.asset_progress(id, interrupted->ordinal);
          if (interrupted->to > row.completed_bytes) {
            agent.record_asset_transfer_range(id, interrupted->ordinal, state::SourceClass::Peer,
                                              row.completed_bytes,
                                              interrupted->to - row.completed_bytes);
          }
        }
        say("failed " + std::string(failure.error().code()));
        return 3;
      }
    }
    // Called for its check, the returned path is not needed. If it throws, the download stays in
    // Downloading, because begin_verification has not run yet.
    store.verified_session_path(id, plans.transport);
    agent.begin_verification(id);
  }
  if (agent.download(id).status == state::DownloadStatus::Verifying) {
    agent.begin_materialization(id);
  }
  if (agent.download(id).status == state::DownloadStatus::Materializing) {
    const fs::path rebuilt = work / "rebuilt";
    // Clears what a run killed during materialization may have left, so that the tree holds only
    // files of this run.
    base::remove_tree(rebuilt);
    rebuild(store, id, plans, rebuilt);
    // Armed after the rebuild, so the kill strikes when commit() renames the prepared directory,
    // whose temporary name contains ".materializing-".
    if (die_at_commit) {
      base::inject_fs_fault({.operation = base::FsOperation::Rename,
                             .path_contains = ".materializing-",
                             .action = [](std::string_view) { ::raise(SIGKILL); }});
    }
    const auto models = model_store::ModelStore::open(work / "models");
    // The temporary RebuiltFiles lives until the end of this full expression and so covers both
    // prepare and commit. complete() follows, so a kill in between leaves the status at
    // Materializing and the next run repeats this block.
    models->prepare(id, plans.origin, RebuiltFiles(rebuilt), nullptr)->commit();
    agent.complete(id);
  }
  // Also reached when an earlier run had finished the download. No block above is entered then, so
  // this is the only line printed.
  say("committed " + plans.origin.origin_plan_id);
  return 0;
}

// Returns the value after the first occurrence of the flag. A flag in last place has no value and
// counts as not given; text that is not a number makes stoull throw, which ends in exit code 1.
std::optional<std::uint64_t> number_after(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (flag == argv[i]) return std::stoull(argv[i + 1]);
  }
  return std::nullopt;
}

bool has(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (flag == argv[i]) return true;
  }
  return false;
}

}  // namespace

// Exit codes tell the tests how a run ended: 0 for success, 3 for a transfer that failed in an
// expected way, 2 for wrong arguments, and 1 for any other exception, with its message on standard
// error.
int main(int argc, char** argv) {
  try {
    if (argc >= 3 && std::string_view(argv[1]) == "serve") {
      return serve(argv[2], number_after(argc, argv, "--die-after-bytes"),
                   has(argc, argv, "--flip-payload-byte"));
    }
    if (argc >= 5 && std::string_view(argv[1]) == "fetch") {
      return fetch(argv[2], argv[3], argv[4], number_after(argc, argv, "--die-at-write"),
                   has(argc, argv, "--die-at-commit"));
    }
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "transfer child: %s\n", error.what());
    return 1;
  }
}
