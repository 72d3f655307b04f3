/*
 * Builds a small model in a temporary store, indexes it and checks what the resulting source
 * serves and what it refuses. The Served fixture stages the files, commits them to the store and
 * hands out sources whose permission a test can withdraw. StringSink gathers what a read sends and
 * can hold the reader between pieces, which the concurrency test needs, and error_of turns a
 * thrown failure into a value to compare. Tests tamper with the files on disk after the commit to
 * reach the integrity checks, so each one builds its own fixture.
 */
#include "vellox-razod-agent/src/models/model_store/public_peer/public_peer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <thread>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/documents/k2k/k2k.hpp"
#include "vellox-razod-agent/src/models/model_store/testing/catalog_model.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vellox_razod_agent::model_store::public_peer {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using source::SourceError;
using testing::CatalogModel;
using testing::pattern;
using transport::AssetKind;
using transport::TransportAsset;

constexpr std::string_view DOWNLOAD = "0123456789abcdef0123456789abcdef";
// Indexing demands exactly 64 lowercase hexadecimal digits for the peer identity.
const std::string PEER = std::string(64, 'e');

// Gives nullopt when the call succeeds. Only SourceFailure is caught; any other exception escapes
// and fails the test.
template <typename F>
std::optional<SourceError> error_of(F&& f) {
  try {
    f();
  } catch (const source::SourceFailure& failure) {
    return failure.code();
  }
  return std::nullopt;
}

class StringSink final : public source::ByteSink {
 public:
  // Called after each piece is stored, with the number of pieces so far, so the first call gets 1.
  // Blocking in it keeps the read in progress.
  std::function<void(std::size_t)> on_piece;
  void write_all(base::ByteView bytes) override {
    pieces.push_back(bytes.size());
    data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (on_piece) on_piece(pieces.size());
  }
  std::string data;
  std::vector<std::size_t> pieces;
};

// Two files whose path order differs from their plan order; the second has two identical 4 MiB
// chunks and a short tail, the first repeats the same chunk.
std::vector<testing::ModelFile> files() {
  const std::string chunk = pattern(testing::CHUNK, 9);
  return {{"b-weights.bin", chunk + chunk + pattern(1000, 3)},
          {"a-config.json", chunk + "{\"x\":1}"}};
}

// The directory is declared first and so destroyed last, after the store inside it. The permission
// lambda holds a pointer to this object, so it must outlive every source it indexes.
struct Served {
  TempDir dir;
  CatalogModel model;
  std::shared_ptr<ModelStore> store;
  // Atomic because a source may ask for permission on a reader's thread while the test changes it.
  std::atomic<bool> allowed{true};

  explicit Served(std::vector<testing::ModelFile> content = files())
      : model(testing::catalog_model(std::move(content))) {
    const fs::path root = dir.path() / "models";
    base::make_directory(root, 0700);
    // The files are staged beside the store's root, and prepare and commit bring them in from
    // there.
    testing::DirectoryOriginFiles::write(dir.path() / "staged", model);
    store = ModelStore::open(root);
    store
        ->prepare(DOWNLOAD, model.origin, testing::DirectoryOriginFiles(dir.path() / "staged"),
                  nullptr)
        ->commit();
  }
  std::shared_ptr<PublicModelSource> index(std::string* stage = nullptr) {
    return PublicModelSource::index(
        store, model.transport, model.origin, PEER, nullptr, [this] { return allowed.load(); },
        stage);
  }
  // The index follows the origin plan, not the path order: in the default model 0 is
  // b-weights.bin.
  fs::path file(std::size_t i) const {
    return store->model_directory(model.origin.origin_plan_id) / "artifacts" /
           model.origin.files[i].artifact_id / model.origin.files[i].path;
  }
  // The largest asset of a kind (for payloads: a whole 4 MiB chunk).
  const TransportAsset& asset_of(AssetKind kind) const {
    const TransportAsset* best = nullptr;
    for (const TransportAsset& asset : model.transport.assets) {
      // The strict comparison keeps the first of several equally large assets. The result refers
      // into the model, so it is valid only as long as the fixture.
      if (asset.kind == kind && (best == nullptr || asset.bytes > best->bytes)) best = &asset;
    }
    if (best == nullptr) throw std::logic_error("no asset of that kind");
    return *best;
  }
};

TEST(PublicModelSource, ServesEveryAssetOfTheCatalogView) {
  Served s;
  std::string stage;
  const auto source = s.index(&stage);
  // The last label set stays in the string after success.
  EXPECT_EQ(stage, "final_custody");
  EXPECT_EQ(source->source_id(), "peer:" + PEER);
  EXPECT_EQ(source->source_class(), state::SourceClass::Peer);
  const source::SourceCapabilities caps = source->capabilities();
  EXPECT_EQ(caps.revision_id, s.model.transport.revision_id);
  EXPECT_EQ(caps.max_probe_assets, 128u);
  EXPECT_TRUE(caps.supports_head && caps.supports_ranges && caps.supports_probe);
  // Two distinct chunks plus the tails: the repeated chunk is one object.
  EXPECT_EQ(s.model.transport.objects.size(), 3u);
  EXPECT_EQ(source->probe(s.model.transport.revision_id, s.model.transport.assets),
            std::vector<bool>(s.model.transport.assets.size(), true));
  // The default model has three objects, so this walks seven assets: the manifest, three metadata
  // documents and three payloads.
  for (const TransportAsset& asset : s.model.transport.assets) {
    EXPECT_EQ(source->head(asset),
              (source::SourceHead{asset.transport_id, asset.sha256, asset.bytes}));
    StringSink sink;
    EXPECT_EQ(source->read_range(asset, 0, asset.bytes, "r1", sink), asset.bytes);
    EXPECT_EQ(sink.data, s.model.asset_bytes.at(asset.transport_id)) << asset.path;
    for (const std::size_t piece : sink.pieces) EXPECT_LE(piece, 65536u);
  }
  const TransportAsset& payload = s.asset_of(AssetKind::ObjectPayload);
  StringSink middle;
  // The end is exclusive, so 70000 - 10 = 69990 bytes are due. That is more than one piece of
  // 65536, so the range also crosses a piece boundary.
  EXPECT_EQ(source->read_range(payload, 10, 70000, "r2", middle), 69990u);
  EXPECT_EQ(middle.data, s.model.asset_bytes.at(payload.transport_id).substr(10, 69990));
  EXPECT_FALSE(source->supports_k2k_superframes());
  EXPECT_EQ(error_of([&] {
              StringSink sink;
              source->read_superframe(k2k::K2kSuperframe{}, "r3", sink);
            }),
            SourceError::Invalid);
}

TEST(PublicModelSource, IndexingRefusesPlansItCannotServe) {
  Served s;
  // The empty permission counts as granted and the null stage is allowed, so a refusal here comes
  // from the plan itself.
  const auto index_with = [&](const transport::TransportPlan& plan) {
    return error_of([&] {
      PublicModelSource::index(s.store, plan, s.model.origin, PEER, nullptr, {}, nullptr);
    });
  };
  transport::TransportPlan plan = s.model.transport;
  plan.artifacts[0].codec = transport::TransportCodec{"zstd", 1, std::string(64, 'c')};
  // Recomputing the id keeps it in step with the altered plan. The expected Integrity comes from
  // the origin plan's binding, which is checked before the codec would give Invalid.
  plan.revision_id = plan.computed_revision_id();
  EXPECT_EQ(index_with(plan), SourceError::Integrity) << "the origin plan no longer binds";
  // "E" is both too short and in upper case.
  EXPECT_EQ(error_of([&] {
              PublicModelSource::index(s.store, s.model.transport, s.model.origin, "E", nullptr, {},
                                       nullptr);
            }),
            SourceError::Invalid);
  // Permission refused from the outset gives Invalid; Cancelled is kept for a refusal during the
  // work.
  EXPECT_EQ(error_of([&] {
              PublicModelSource::index(
                  s.store, s.model.transport, s.model.origin, PEER, nullptr, [] { return false; },
                  nullptr);
            }),
            SourceError::Invalid);

  // A model whose files are not those the plan names fails at the file's digest.
  Served other;
  base::testing::write_file(other.dir.path() / "x", "y");
  fs::remove(other.file(0));
  std::string content = other.model.files[0].content;
  // One bit changes and the length does not, so the file passes the size check on opening and is
  // refused only once it has been hashed whole.
  content[0] ^= 1;
  base::testing::write_file(other.file(0), content);
  std::string stage;
  EXPECT_EQ(error_of([&] { other.index(&stage); }), SourceError::Integrity);
  EXPECT_EQ(stage, "origin_digest");
  // The first file is still altered, yet Missing is expected: all files are opened before any is
  // hashed.
  fs::remove(other.file(1));
  EXPECT_EQ(error_of([&] { other.index(&stage); }), SourceError::Missing);
  EXPECT_EQ(stage, "existing_model_files");
}

TEST(PublicModelSource, ATouchedFileIsNeverServed) {
  Served s;
  const auto source = s.index();
  const TransportAsset& payload = s.asset_of(AssetKind::ObjectPayload);
  // A new modification time; the bytes stay the same.
  const base::UniqueFd fd = base::open_file(s.file(0), O_WRONLY);
  base::set_times_fd(fd.get(), 1, 1);
  // The head is expected to answer even now, while the probe denies every asset, the documents
  // included, and a read is refused.
  EXPECT_NO_THROW(source->head(payload));
  EXPECT_EQ(source->probe(s.model.transport.revision_id, s.model.transport.assets),
            std::vector<bool>(s.model.transport.assets.size(), false));
  StringSink sink;
  EXPECT_EQ(error_of([&] { source->read_range(payload, 0, payload.bytes, "r", sink); }),
            SourceError::Integrity);
  // The refusal must come before the first piece is sent.
  EXPECT_TRUE(sink.data.empty());
}

// Whatever order a peer asks in, each chunk arrives as its own bytes: a chunk read ahead is only
// sent for the request it was read for, and a file changed after it was read ahead is refused.
TEST(PublicModelSource, ChunksReadAheadServeOnlyTheirOwnRequest) {
  std::string content;
  // Four different seeds keep the chunks distinct, so the file yields four payload objects;
  // repeated chunks would fold into one.
  for (std::uint32_t seed = 1; seed <= 4; ++seed) content += pattern(testing::CHUNK, seed);
  const auto model = [&] { return std::vector<testing::ModelFile>{{"weights.bin", content}}; };
  std::vector<TransportAsset> payloads;
  {
    // This fixture serves only to learn the payload assets. They are copied out, and since the
    // later fixtures build their model from the same content, the same assets are valid there.
    Served s(model());
    for (const TransportAsset& asset : s.model.transport.assets) {
      if (asset.kind == AssetKind::ObjectPayload) payloads.push_back(asset);
    }
  }
  ASSERT_EQ(payloads.size(), 4u);
  // The orders run straight through, backwards, off the sequence after two chunks, back to the
  // start with the last chunk asked twice, and mixed.
  const std::vector<std::vector<std::size_t>> orders = {
      {0, 1, 2, 3}, {3, 2, 1, 0}, {0, 1, 3, 2}, {0, 1, 2, 0, 1, 2, 3, 3}, {1, 2, 0, 3, 1}};
  for (const auto& order : orders) {
    Served s(model());
    const auto source = s.index();
    for (const std::size_t i : order) {
      StringSink sink;
      EXPECT_EQ(source->read_range(payloads[i], 0, payloads[i].bytes, "r", sink),
                payloads[i].bytes);
      // Comparing inside EXPECT_TRUE keeps two strings of 4 MiB out of the failure message.
      EXPECT_TRUE(sink.data == s.model.asset_bytes.at(payloads[i].transport_id))
          << "chunk " << i << " of order " << ::testing::PrintToString(order);
    }
  }
  Served s(model());
  const auto source = s.index();
  // Two reads in sequence set off the read-ahead of the next chunk.
  for (const std::size_t i : {0, 1}) {
    StringSink sink;
    source->read_range(payloads[i], 0, payloads[i].bytes, "r", sink);
  }
  // The third chunk is being read ahead now; then the file changes.
  const base::UniqueFd fd = base::open_file(s.file(0), O_WRONLY);
  base::set_times_fd(fd.get(), 1, 1);
  StringSink sink;
  EXPECT_EQ(error_of([&] { source->read_range(payloads[2], 0, payloads[2].bytes, "r", sink); }),
            SourceError::Integrity);
  EXPECT_TRUE(sink.data.empty());
}

TEST(PublicModelSource, RequestRules) {
  Served s;
  const auto source = s.index();
  const TransportAsset& payload = s.asset_of(AssetKind::ObjectPayload);
  StringSink sink;
  // An empty range is refused rather than answered with zero bytes.
  EXPECT_EQ(error_of([&] { source->read_range(payload, 5, 5, "r", sink); }), SourceError::Invalid);
  EXPECT_EQ(error_of([&] { source->read_range(payload, 0, payload.bytes + 1, "r", sink); }),
            SourceError::Invalid);
  EXPECT_EQ(error_of([&] { source->read_range(payload, 0, 1, std::string(257, 'r'), sink); }),
            SourceError::Invalid);
  TransportAsset altered = payload;
  // The transport id is still a known one; a single differing field is enough for the asset to
  // count as Missing.
  altered.ordinal += 1;
  EXPECT_EQ(error_of([&] { source->head(altered); }), SourceError::Missing);
  // An unknown revision is refused even when no assets are asked about.
  EXPECT_EQ(error_of([&] { source->probe(std::string(64, '0'), {}); }), SourceError::Invalid);
  // One more than the 128 assets a probe may name.
  std::vector<TransportAsset> many(129, payload);
  EXPECT_EQ(error_of([&] { source->probe(s.model.transport.revision_id, many); }),
            SourceError::Invalid);
  EXPECT_NO_THROW(source->cancel("not-registered"));
  // Kept for last, because from here on the source refuses to serve.
  s.allowed = false;
  EXPECT_EQ(error_of([&] { source->head(payload); }), SourceError::Cancelled);
}

TEST(PublicModelSource, AtMostFourReadsAndCancellationBetweenPieces) {
  Served s;
  const auto source = s.index();
  const TransportAsset& payload = s.asset_of(AssetKind::ObjectPayload);
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool release = false;
  std::vector<std::jthread> readers;
  std::vector<std::optional<SourceError>> results(4);
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      StringSink sink;
      sink.on_piece = [&](std::size_t n) {
        // Only the first piece blocks. Each reader then sits in the middle of its read and holds
        // one of the four slots.
        if (n != 1) return;
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
      };
      // Each thread writes only its own element, so the results need no lock.
      results[i] = error_of([&] {
        source->read_range(payload, 0, payload.bytes, "read-" + std::to_string(i), sink);
      });
    });
  }
  {
    std::unique_lock lock(mutex);
    // Without this wait the fifth read could start before all four slots are taken.
    changed.wait(lock, [&] { return waiting == 4; });
  }
  StringSink fifth;
  EXPECT_EQ(error_of([&] { source->read_range(payload, 0, 1, "read-5", fifth); }),
            SourceError::Stalled);
  // This request also reuses the id of a read that is still running.
  EXPECT_EQ(error_of([&] { source->read_range(payload, 0, 1, "read-0", fifth); }),
            SourceError::Stalled);
  // One read is cancelled by its id and the others by closing the source; all four are expected to
  // end as Cancelled.
  source->cancel("read-1");
  source->close();
  {
    const std::lock_guard lock(mutex);
    // Set only after the cancel and the close, so the readers meet them at their next piece. A
    // chunk of 4194304 bytes takes at least 64 pieces, so plenty are still to come.
    release = true;
  }
  changed.notify_all();
  // Destroying a jthread joins it, so all results are written before they are compared.
  readers.clear();
  for (const auto& result : results) EXPECT_EQ(result, SourceError::Cancelled);
  // Calls made after closing get Closed, unlike the reads that were under way.
  EXPECT_EQ(error_of([&] { source->capabilities(); }), SourceError::Closed);
  EXPECT_EQ(error_of([&] { source->head(payload); }), SourceError::Closed);
  EXPECT_EQ(error_of([&] { source->probe(s.model.transport.revision_id, {}); }),
            SourceError::Closed);
}

TEST(PublicModelSource, FreedSlotsAcceptNewReads) {
  Served s;
  const auto source = s.index();
  const TransportAsset& payload = s.asset_of(AssetKind::ObjectPayload);
  // Ten reads exceed the four slots and share one id, so they succeed only if each read gives back
  // both its slot and its id when it ends.
  for (int i = 0; i < 10; ++i) {
    StringSink sink;
    EXPECT_EQ(source->read_range(payload, 0, 100, "same-id", sink), 100u);
  }
}

}  // namespace
}  // namespace vellox_razod_agent::model_store::public_peer
