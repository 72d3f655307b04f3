/*
 * Tests the staging store, which brings a transport plan's assets from a source into a session
 * folder and publishes them once their bytes are verified. A small plan is built together with the
 * bytes it describes, a fake source serves those bytes, and each fixture pairs the two with a
 * store on a fresh temporary root. Tests then plant files on disk or faults in the source, stage,
 * and compare the error, the quarantine and the published bytes. Single assets resume at an offset
 * the caller gives, while superframes work out their own resume point in whole MiB. The last tests
 * stop staging at file changes and resume it.
 */
#include "vellox-razod-agent/src/transfer/staging/staging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/documents/k2k/k2k.hpp"
#include "vellox-razod-agent/src/models/model_store/testing/catalog_model.hpp"
#include "vellox-razod-agent/src/transfer/staging/testing/fake_source.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vellox_razod_agent::staging {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using base::testing::write_file;
using K = StagingErrorKind;
using model_store::testing::digest;
using model_store::testing::pattern;
using testing::FakeSource;
using transport::TransportAsset;
using transport::TransportPlan;

// A valid session name here is 32 lower-case hex characters; the refusal test derives its bad
// names from this one by changing case or length.
constexpr std::string_view SESSION = "0123456789abcdef0123456789abcdef";
// Superframe staging keeps and reports partial payloads in this unit, so the resume tests choose
// sizes on and just off its multiples.
constexpr std::uint64_t MIB = 1048576;

// Runs `f` and turns a StagingFailure into its comparable error value, with nullopt meaning that
// `f` returned normally. Any exception that is not a StagingFailure passes through and fails the
// test, so an unexpected kind of failure is not mistaken for success.
template <typename F>
std::optional<StagingError> error_of(F&& f) {
  try {
    f();
  } catch (const StagingFailure& failure) {
    return failure.code();
  }
  return std::nullopt;
}

// A valid plan whose one object payload is `payload_bytes` long (a catalog model caps payloads at
// 4 MiB; the staging store takes any size the plan allows).
struct Plan {
  // The plan and the bytes it describes must stay in step: sizes and hashes in `plan` are taken
  // from the strings stored in `bytes`, so changing one alone makes verification fail.
  TransportPlan plan;
  std::map<std::string, std::string> bytes;  // by transport id
};

// Builds three assets in a fixed order: manifest (300 bytes), metadata (70 bytes), payload. Tests
// rely on that order and address them as 0, 1 and 2. With the default fixture payload of 200000
// bytes the total is 200370.
Plan payload_plan(std::uint64_t payload_bytes, std::uint32_t seed = 7) {
  using namespace transport;
  // The three contents use neighbouring seeds, so seed 7 gives patterns 7, 8 and 9, and the
  // artifact and object ids also carry the seed.
  const std::string manifest = pattern(300, seed);
  const std::string metadata = pattern(70, seed + 1);
  const std::string payload = pattern(payload_bytes, seed + 2);
  const std::string artifact = digest("artifact" + std::to_string(seed));
  const std::string object = digest("object" + std::to_string(seed));
  Plan out;
  TransportPlan& plan = out.plan;
  plan.format = std::string(TRANSPORT_PLAN_FORMAT);
  plan.version = TRANSPORT_PLAN_VERSION;
  plan.artifacts = {{.id = artifact,
                     .name = "m",
                     .kind = TransportArtifactKind::Checkpoint,
                     .manifest_size = manifest.size()}};
  // `stored_size` counts the payload alone, while `physical_size` adds the metadata file: 200000
  // and 200070 for the default fixture.
  plan.objects = {{.id = object,
                   .stored_size = payload.size(),
                   .physical_size = payload.size() + metadata.size()}};
  const std::string directory = "objects/" + object.substr(0, 2) + "/" + object + "/";
  const std::vector<std::pair<TransportAsset, std::string>> assets = {
      {{.kind = AssetKind::ArtifactManifest,
        .path = "manifests/" + artifact + ".json",
        .bytes = manifest.size(),
        .sha256 = digest(manifest)},
       manifest},
      {{.kind = AssetKind::ObjectMetadata,
        .path = directory + "metadata.json",
        .bytes = metadata.size(),
        .sha256 = digest(metadata)},
       metadata},
      {{.kind = AssetKind::ObjectPayload,
        .path = directory + "payload",
        .bytes = payload.size(),
        .sha256 = digest(payload)},
       payload},
  };
  for (std::size_t i = 0; i < assets.size(); ++i) {
    // Works on a copy, because the ordinal has to be set before the transport id is computed from
    // the asset. The same id then keys the asset's bytes, which is how a test finds the expected
    // content.
    TransportAsset asset = assets[i].first;
    asset.ordinal = i;
    asset.transport_id = transport::transport_id(asset);
    out.bytes[asset.transport_id] = assets[i].second;
    plan.assets.push_back(asset);
  }
  plan.totals = {.assets = 3, .physical_bytes = manifest.size() + metadata.size() + payload.size()};
  // Computed last, from the plan with its assets and totals already filled in. Superframes copy
  // this id, and staging refuses a frame whose id is a different one.
  plan.revision_id = plan.computed_revision_id();
  return out;
}

// Makes one frame whose ranges cover each asset from 0 to its full length, in plan order.
// `total_bytes` is their sum, 200370 for the default fixture, and the tests use it as the exact
// disk budget for a first staging.
k2k::K2kSuperframe whole_superframe(const TransportPlan& plan, std::uint64_t sequence = 3) {
  k2k::K2kSuperframe frame{.revision_id = plan.revision_id, .sequence = sequence};
  for (const TransportAsset& asset : plan.assets) {
    frame.ranges.push_back({.transport_id = asset.transport_id,
                            .sha256 = asset.sha256,
                            .ordinal = asset.ordinal,
                            .asset_bytes = asset.bytes,
                            .start = 0,
                            .end = asset.bytes});
    frame.total_bytes += asset.bytes;
  }
  return frame;
}

struct Fixture {
  TempDir dir;
  // Members are initialised in the order declared, and that order matters: `root` needs `dir`, the
  // store opens `root`, and the source is built from the bytes in `p`.
  fs::path root = dir.path() / "staging";
  Plan p;
  StagingStore store;
  FakeSource source;

  // The comma expression creates the root directory before the store opens it, since opening a
  // missing root fails with StateMismatch.
  explicit Fixture(std::uint64_t payload_bytes = 200000)
      : p(payload_plan(payload_bytes)),
        store((base::make_directory(root, 0700), StagingStore::open(root))),
        source(p.bytes) {}
  // The default index 2 is the payload, the one asset whose size the fixture's argument controls.
  const TransportAsset& asset(std::size_t i = 2) const { return p.plan.assets[i]; }
  AssetPaths paths(std::size_t i = 2) const { return store.asset_paths(SESSION, asset(i)); }
  // Not const because the map lookup uses operator[], which would insert an empty string for an id
  // it does not hold.
  const std::string& content(std::size_t i = 2) { return p.bytes[asset(i).transport_id]; }
  StagedAsset stage(std::uint64_t offset = 0, std::size_t i = 2) {
    return store.stage_asset(SESSION, asset(i), offset, source, "req-1");
  }
  // Names of the files quarantined for the session. The folder may not exist, and that counts as
  // an empty list, so tests can ask for a size of zero without a special case.
  std::vector<std::string> quarantined() {
    const fs::path q = root / ".razod-quarantine" / std::string(SESSION);
    return fs::exists(q) ? base::testing::names_in(q) : std::vector<std::string>{};
  }
};

TEST(StagingStoreOpen, AcceptsOnlyARealDirectory) {
  TempDir dir;
  base::make_directories(dir.path() / "real" / "root");
  // Two kinds of link are set up: `link` is itself the last part of the path, while `via` is only
  // a parent on the way to a real directory. The first is refused and the second is resolved.
  base::make_symlink(dir.path() / "real" / "root", dir.path() / "link");
  base::make_symlink(dir.path() / "real", dir.path() / "via");
  write_file(dir.path() / "file", "x");
  const auto code = [](const fs::path& path) {
    return error_of([&] { StagingStore::open(path); });
  };
  EXPECT_EQ(code(dir.path() / "missing"), StagingError(K::StateMismatch));
  EXPECT_EQ(code(dir.path() / "link"), StagingError(K::UnsafePath));
  EXPECT_EQ(code(dir.path() / "file"), StagingError(K::UnsafePath));
  const fs::path resolved = base::real_path_strict(dir.path() / "real" / "root");
  EXPECT_EQ(StagingStore::open(dir.path() / "via" / "root").root(), resolved);
  EXPECT_EQ(StagingStore::open(dir.path() / "real" / ".." / "real" / "root").root(), resolved);
  // Opening must not create the root it was asked for.
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(StagingStoreAsset, RefusesBadArgumentsBeforeTouchingTheDisk) {
  Fixture f;
  const std::string long_path(513, 'a');
  // Three near misses of a valid session name: upper-case letters, 31 characters and 33
  // characters.
  const std::vector<std::string> sessions = {"0123456789ABCDEF0123456789abcdef",
                                             std::string(SESSION.substr(1)),
                                             std::string(SESSION) + "0"};
  for (const std::string& session : sessions) {
    EXPECT_EQ(error_of([&] { f.store.stage_asset(session, f.asset(), 0, f.source, "r"); }),
              StagingError(K::Invalid))
        << session;
  }
  for (const std::string& id : std::vector<std::string>{"-r", "a b", std::string(201, 'r')}) {
    EXPECT_EQ(error_of([&] { f.store.stage_asset(SESSION, f.asset(), 0, f.source, id); }),
              StagingError(K::Invalid))
        << id;
  }
  for (const std::string& path :
       std::vector<std::string>{"a//b", "a/", "/a", "a/./b", "a/../b", "a\\b", long_path}) {
    // Only the path of a valid asset is changed, so the refusal comes from that path and not from
    // another field.
    TransportAsset asset = f.asset();
    asset.path = path;
    EXPECT_EQ(error_of([&] { f.store.stage_asset(SESSION, asset, 0, f.source, "r"); }),
              StagingError(K::Invalid))
        << path;
  }
  // The offset may be at most the asset's length; here it is 200001 for 200000 bytes. An offset
  // equal to the length is accepted in a later test, where the partial is complete.
  EXPECT_EQ(error_of([&] { f.stage(f.asset().bytes + 1); }), StagingError(K::Invalid));
  // An empty root and no head request show that the refusals above came before a session folder
  // was made or the source was asked.
  EXPECT_TRUE(base::testing::names_in(f.root).empty());
  EXPECT_EQ(f.source.heads, 0);
  // The longest accepted path: 256 + 1 + 255 = 512 characters, one fewer than the 513 refused
  // above.
  EXPECT_TRUE(is_safe_path(std::string(256, 'a') + "/" + std::string(255, 'b')));
}

TEST(StagingStoreAsset, StagesVerifiedPrivateFilesWhateverTheUmask) {
  Fixture f;
  // A umask of 0 takes no permission bits away, so the private modes checked below must come from
  // the store itself. The umask belongs to the whole process, so it is put back right after
  // staging.
  const ::mode_t old = ::umask(0);
  const StagedAsset staged = f.stage();
  ::umask(old);
  EXPECT_EQ(staged.downloaded_bytes, f.asset().bytes);
  EXPECT_EQ(staged.resume_offset + staged.reused_bytes, 0u);
  EXPECT_EQ(base::testing::read_file(f.paths().final_path), f.content());
  EXPECT_FALSE(fs::exists(f.paths().partial_path));
  EXPECT_EQ(base::testing::mode_of(f.paths().final_path) & 0777, 0600u);
  // Walks from the file's folder up to, but not including, the root, so each folder the store made
  // in between has to be private too.
  for (fs::path at = f.paths().final_path.parent_path(); at != f.root; at = at.parent_path()) {
    EXPECT_EQ(base::testing::mode_of(at) & 0777, 0700u) << at;
  }
  // A second call finds it complete and never asks the source.
  const StagedAsset again = f.stage();
  EXPECT_EQ(again.reused_bytes, f.asset().bytes);
  EXPECT_EQ(f.source.heads, 1);
  EXPECT_EQ(f.store.verified_path(SESSION, f.asset()), f.paths().final_path);
}

TEST(StagingStoreAsset, DecidesFromWhatIsOnDisk) {
  struct Case {
    std::string name;
    // Each case describes the disk before the call and the offset the caller claims. An empty
    // `expected` means that staging succeeds, and then the result is compared with the offset and
    // the content as well.
    std::optional<std::size_t> final_bytes;    // a final file of that many bytes, wrong content
    std::optional<std::size_t> partial_bytes;  // a partial holding that prefix of the asset
    std::uint64_t offset;
    std::optional<StagingError> expected;
    std::size_t quarantined;
  };
  // The offset is the caller's claim about bytes already held, and the disk has to back it. A
  // partial of 5000 bytes with offset 1000 is cut to 1000 and 199000 bytes are fetched, but 100
  // bytes with offset 101 is a mismatch. A bad final file is quarantined either way, and staging
  // goes on only when the offset is 0.
  const std::vector<Case> cases = {
      {"both names", 10, 10, 0, StagingError(K::StateMismatch), 0},
      {"bad final, offset 0: refetched", 10, std::nullopt, 0, std::nullopt, 1},
      {"bad final, offset 1", 10, std::nullopt, 1, StagingError(K::StateMismatch), 1},
      {"nothing and an offset", std::nullopt, std::nullopt, 5, StagingError(K::StateMismatch), 0},
      {"partial shorter than the offset", std::nullopt, 100, 101, StagingError(K::StateMismatch),
       0},
      {"partial longer than the asset", std::nullopt, 200001, 0, StagingError(K::StateMismatch), 0},
      {"partial longer than the offset: cut back", std::nullopt, 5000, 1000, std::nullopt, 0},
      {"complete partial", std::nullopt, 200000, 200000, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    const AssetPaths paths = f.paths();
    if (c.final_bytes) write_file(paths.final_path, std::string(*c.final_bytes, 'z'), 0600);
    if (c.partial_bytes) {
      std::string prefix = f.content().substr(0, *c.partial_bytes);
      // Lengthens only the 200001-byte case, where one 'q' follows the complete content. Other
      // partials stay correct prefixes, so their outcome depends on length and not on wrong bytes.
      prefix.resize(*c.partial_bytes, 'q');
      write_file(paths.partial_path, prefix, 0600);
    }
    std::optional<StagedAsset> staged;
    const auto error = error_of([&] { staged = f.stage(c.offset); });
    EXPECT_EQ(error, c.expected) << c.name;
    EXPECT_EQ(f.quarantined().size(), c.quarantined) << c.name;
    if (!c.expected) {
      EXPECT_EQ(base::testing::read_file(paths.final_path), f.content()) << c.name;
      EXPECT_EQ(staged->resume_offset, c.offset) << c.name;
      EXPECT_EQ(staged->downloaded_bytes, f.asset().bytes - c.offset) << c.name;
    } else if (c.final_bytes && c.partial_bytes) {
      // When both names exist the store does not choose between them: it fails and leaves both
      // files in place.
      EXPECT_TRUE(fs::exists(paths.final_path) && fs::exists(paths.partial_path)) << c.name;
    }
  }
}

TEST(StagingStoreAsset, SourceFaults) {
  struct Case {
    std::string name;
    std::function<void(FakeSource&)> fault;
    StagingError expected;
    // A failing source and bad content are treated differently. Bytes that arrived before a source
    // failure stay as a partial for the next attempt, while a finished download of the wrong
    // length or hash goes to quarantine. Problems found at the head request leave neither.
    bool partial_left;
    std::size_t quarantined;
  };
  const std::vector<Case> cases = {
      {"head announces another size", [](FakeSource& s) { s.announced_bytes = 5; },
       StagingError(K::Integrity), false, 0},
      {"head fails", [](FakeSource& s) { s.head_fails = true; },
       StagingError::source(source::SourceError::Missing), false, 0},
      {"one byte short", [](FakeSource& s) { s.short_by = 1; }, StagingError(K::Integrity), false,
       1},
      {"a flipped byte", [](FakeSource& s) { s.flip_at = 1234; }, StagingError(K::Integrity), false,
       1},
      {"fails part way",
       [](FakeSource& s) {
         // The failure point is also the durable count in the expected error. A single asset
         // reports it to the byte, 70000 here, while superframes round down to whole MiB.
         s.fail_after = 70000;
         s.failure = source::SourceError::Stalled;
       },
       StagingError::interrupted(source::SourceError::Stalled, 70000), true, 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.fault(f.source);
    EXPECT_EQ(error_of([&] { f.stage(); }), c.expected) << c.name;
    EXPECT_EQ(fs::exists(f.paths().partial_path), c.partial_left) << c.name;
    EXPECT_FALSE(fs::exists(f.paths().final_path)) << c.name;
    EXPECT_EQ(f.quarantined().size(), c.quarantined) << c.name;
  }
}

TEST(StagingStoreAsset, AnInterruptedAssetResumesFromItsDurableBytes) {
  Fixture f;
  f.source.fail_after = 70000;
  const auto error = error_of([&] { f.stage(); });
  ASSERT_TRUE(error);
  ASSERT_EQ(error->kind(), K::Interrupted);
  f.source.fail_after.reset();
  // Resumes from the count carried by the error, as a caller would, so the second call fetches the
  // remaining 130000 of 200000 bytes.
  const StagedAsset staged = f.stage(error->durable_bytes());
  EXPECT_EQ(staged.resume_offset, 70000u);
  EXPECT_EQ(staged.downloaded_bytes, f.asset().bytes - 70000);
  EXPECT_EQ(base::testing::read_file(f.paths().final_path), f.content());
}

TEST(StagingStoreAsset, APartialSwappedForALinkBeforeItIsOpenedIsUnsafe) {
  Fixture f;
  TempDir outside;
  // The target holds exactly 100 bytes, the same as the partial and the offset, so a length check
  // could not tell them apart. The open has to fail because the name is now a link.
  write_file(outside.path() / "target", std::string(100, 'o'));
  write_file(f.paths().partial_path, f.content().substr(0, 100), 0600);
  const fs::path partial = f.paths().partial_path;
  // The action runs when a path containing ".part" is about to be opened, after the store has had
  // its chance to look at the real file. That is the moment between check and use that this test
  // covers.
  base::inject_fs_fault({.operation = base::FsOperation::Open,
                         .path_contains = ".part",
                         .action = [&](std::string_view) {
                           fs::remove(partial);
                           fs::create_symlink(outside.path() / "target", partial);
                         }});
  const auto error = error_of([&] { f.stage(100); });
  // Removed before the checks, so that the swap cannot run again during later file access.
  base::clear_fs_faults();
  EXPECT_EQ(error, StagingError(K::UnsafePath));
  // The file outside the root must keep its content: nothing was appended to it or cut from it
  // through the link.
  EXPECT_EQ(base::testing::read_file(outside.path() / "target"), std::string(100, 'o'));
}

TEST(StagingStoreQuarantine, NamesNeverCollideAndTheCapDeletesTheOldest) {
  Fixture f;
  const TransportAsset& asset = f.asset();
  std::uint64_t discarded = 0;
  // Three files of full asset size and a small one go through the same partial path, filled with
  // 'a', 'b', 'c' and 'd' so that the survivors can be told apart by their first byte.
  std::vector<std::uint64_t> sizes = {asset.bytes, asset.bytes, asset.bytes, 10};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    write_file(f.paths().partial_path, std::string(sizes[i], 'a' + i), 0600);
    discarded += f.store.quarantine(SESSION, asset, f.paths().partial_path);
  }
  const std::vector<std::string> held = f.quarantined();
  ASSERT_EQ(held.size(), 2u);
  // The same asset is quarantined repeatedly by one process, so ordinal, transport id and process
  // id are equal for all the files. What follows this prefix has to keep the names apart.
  const std::string prefix = std::to_string(asset.ordinal) + "-" + asset.transport_id + "-" +
                             std::to_string(::getpid()) + "-";
  for (const std::string& name : held) EXPECT_TRUE(name.starts_with(prefix)) << name;
  // The two newest stay: the third file and the small fourth one.
  std::set<std::string> contents;
  for (const std::string& name : held) {
    contents.insert(
        base::testing::read_file(f.root / ".razod-quarantine" / std::string(SESSION) / name)
            .substr(0, 1));
  }
  EXPECT_EQ(contents, (std::set<std::string>{"c", "d"}));
  // The values returned by the calls add up to the store's own counter. Files 'a' and 'b' were
  // deleted, 2 * 200000 bytes, and the 200010 bytes of 'c' and 'd' remain.
  EXPECT_EQ(discarded, 2 * asset.bytes);
  EXPECT_EQ(f.store.discarded_bytes(), 2 * asset.bytes);
  // Nothing at the path is nothing to move.
  EXPECT_EQ(f.store.quarantine(SESSION, asset, f.paths().partial_path), 0u);
}

TEST(StagingStoreSession, VerifiedPathsAndDiscard) {
  Fixture f;
  EXPECT_EQ(error_of([&] { f.store.verified_path(SESSION, f.asset()); }),
            StagingError(K::Integrity));
  // A partial does not count as the asset, so the answer is the same as when nothing is there.
  write_file(f.paths().partial_path, "x", 0600);
  EXPECT_EQ(error_of([&] { f.store.verified_path(SESSION, f.asset()); }),
            StagingError(K::Integrity));
  fs::remove(f.paths().partial_path);
  for (std::size_t i = 0; i < f.p.plan.assets.size(); ++i) f.stage(0, i);
  EXPECT_EQ(f.store.verified_session_path(SESSION, f.p.plan), f.root / std::string(SESSION));
  // Takes the manifest's published file away. One absent asset is enough for the whole session to
  // fail verification.
  f.store.quarantine(SESSION, f.asset(), f.paths(0).final_path);
  EXPECT_EQ(error_of([&] { f.store.verified_session_path(SESSION, f.p.plan); }),
            StagingError(K::Integrity));

  // A session name that is a link to a folder elsewhere removes nothing.
  TempDir elsewhere;
  write_file(elsewhere.path() / "keep", "k");
  // A well-formed session name, so the refusal is about the link and not about the name.
  const std::string other = "fedcba9876543210fedcba9876543210";
  base::make_symlink(elsewhere.path(), f.root / other);
  EXPECT_EQ(error_of([&] { f.store.discard_session(other); }), StagingError(K::UnsafePath));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "keep"));

  f.store.discard_session(SESSION);
  EXPECT_FALSE(fs::exists(f.root / std::string(SESSION)));
  // The manifest quarantined earlier in this test was still there, so this shows that discarding a
  // session also empties its quarantine.
  EXPECT_TRUE(f.quarantined().empty());
  f.store.discard_session(SESSION);  // a missing session is fine
  EXPECT_TRUE(f.store.permits_transport_workers(nullptr, 32));
}

// --- Superframes -------------------------------------------------------------------------------

struct Outcome {
  // On success only `receipt` is set. On failure `error` is set, and `interrupted` and `completed`
  // carry what the failure reports; `events` is filled in both cases as staging goes on.
  std::optional<DurableSuperframeReceipt> receipt;
  std::optional<StagingError> error;
  std::optional<InterruptedAsset> interrupted;
  std::optional<DurableSuperframeReceipt> completed;
  std::vector<DurableProgressEvent> events;
};

// Runs the durable superframe call and collects its result or its failure in one value. Only
// DurableSuperframeFailure is caught, so another exception fails the test.
Outcome durable(Fixture& f, const k2k::K2kSuperframe& frame, std::uint64_t budget,
                SyncPolicy policy = 0) {
  Outcome run;
  try {
    run.receipt = f.store.stage_superframe_durable_observed_detailed_with_progress(
        SESSION, f.p.plan, frame, f.source, "frame-1", nullptr, policy, budget,
        [&](const DurableProgressEvent& event) { run.events.push_back(event); });
  } catch (DurableSuperframeFailure& failure) {
    run.error = failure.error();
    run.interrupted = failure.interrupted();
    // Taking the completed part moves it out of the failure, which is why the exception is caught
    // by non-const reference. A second take has to come back empty.
    run.completed = failure.take_completed();
    EXPECT_FALSE(failure.take_completed());
  }
  return run;
}

TEST(StagingSuperframe, StagesEveryAssetAndReportsItsProgress) {
  Fixture f(5 * MIB);
  const k2k::K2kSuperframe frame = whole_superframe(f.p.plan);
  int observed = 0;
  const source::RequestObserver observer = [&] { ++observed; };
  DurableSuperframeReceipt receipt =
      f.store.stage_superframe_durable_observed_detailed_with_progress(
          SESSION, f.p.plan, frame, f.source, "frame-1", &observer, 2, frame.total_bytes, {});
  // One request serves the whole frame, even though it carries three assets.
  EXPECT_EQ(observed, 1);
  EXPECT_EQ(receipt.sequence, 3u);
  EXPECT_EQ(receipt.timings.completed_assets, 3u);
  EXPECT_GT(receipt.timings.read_nanos, 0u);
  ASSERT_EQ(receipt.assets.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(receipt.assets[i].first, i);
    EXPECT_EQ(receipt.assets[i].second.downloaded_bytes, f.asset(i).bytes);
    EXPECT_EQ(base::testing::read_file(f.paths(i).final_path), f.content(i));
  }
  // Everything is now on disk: reused without a source call or progress.
  const int reads = f.source.reads;
  // A budget of 0 is enough here, because assets already on disk need no new bytes.
  const Outcome again = durable(f, frame, 0);
  ASSERT_TRUE(again.receipt);
  EXPECT_EQ(again.receipt->reused_assets, 3u);
  EXPECT_EQ(f.source.reads, reads);
  EXPECT_TRUE(again.events.empty());
}

TEST(StagingSuperframe, RefusalsBeforeAnyFileOrSourceCall) {
  Fixture f;
  const k2k::K2kSuperframe frame = whole_superframe(f.p.plan);
  // The durable call promises synced files, so it refuses the policy that syncs nothing. The inner
  // call at the end of this test accepts it.
  EXPECT_EQ(durable(f, frame, frame.total_bytes, NO_SYNC_POLICY).error, StagingError(K::Invalid));
  k2k::K2kSuperframe partial = frame;
  // One byte missing at the start or at the end of a single range is enough for a refusal: a
  // durable frame has to cover its assets whole.
  partial.ranges[2].start = 1;
  EXPECT_EQ(durable(f, partial, frame.total_bytes).error, StagingError(K::Invalid));
  partial = frame;
  partial.ranges[2].end -= 1;
  EXPECT_EQ(durable(f, partial, frame.total_bytes).error, StagingError(K::Invalid));
  k2k::K2kSuperframe foreign = frame;
  foreign.revision_id = digest("other");
  EXPECT_EQ(durable(f, foreign, frame.total_bytes).error, StagingError(K::Invalid));
  // The budget is exact: 200370 bytes are needed and 200369 are offered.
  EXPECT_EQ(durable(f, frame, frame.total_bytes - 1).error, StagingError(K::DiskBudget));
  EXPECT_EQ(f.source.reads, 0);
  // The inner staging itself accepts the policy that syncs nothing.
  const StagedSuperframe staged = f.store.stage_superframe_inner(
      SESSION, f.p.plan, frame, f.source, "frame-1", nullptr, NO_SYNC_POLICY, frame.total_bytes);
  EXPECT_EQ(staged.assets.size(), 3u);
}

TEST(StagingSuperframe, PartialsResumeFromTheirLastWholeMebibyte) {
  struct Case {
    std::string name;
    std::uint64_t partial;  // bytes of the payload's partial, a correct prefix
    bool corrupt;           // its bytes are wrong
    std::uint64_t resumed;  // where the payload's fetch starts
    bool reused;
  };
  const std::uint64_t size = 5 * MIB;
  // The superframe caller gives no offset, so the store decides from the partial's length. 3 MiB +
  // 1 loses its last byte and fetching starts at 3 MiB. A partial of full length is hashed
  // instead: if correct it is published with all bytes counted as reused, and if wrong it is
  // quarantined and fetched from 0.
  const std::vector<Case> cases = {
      {"3 MiB + 1 is cut to 3 MiB", 3 * MIB + 1, false, 3 * MIB, false},
      {"exactly 3 MiB is kept", 3 * MIB, false, 3 * MIB, false},
      {"whole and verified is published", size, false, 0, true},
      {"whole but wrong is fetched anew", size, true, 0, false},
  };
  for (const Case& c : cases) {
    Fixture f(size);
    std::string prefix = f.content().substr(0, c.partial);
    // Flips one bit and keeps the length, so only the hash can reveal it.
    if (c.corrupt) prefix[10] ^= 1;
    write_file(f.paths().partial_path, prefix, 0600);
    // The budget is three times the payload, so that it does not decide the outcome of a case.
    const Outcome run = durable(f, whole_superframe(f.p.plan), 3 * size);
    ASSERT_TRUE(run.receipt) << c.name;
    const StagedAsset& payload = run.receipt->assets[2].second;
    EXPECT_EQ(payload.resume_offset, c.resumed) << c.name;
    EXPECT_EQ(payload.reused_bytes, c.reused ? size : 0) << c.name;
    EXPECT_EQ(base::testing::read_file(f.paths().final_path), f.content()) << c.name;
    EXPECT_EQ(f.quarantined().size(), c.corrupt ? 1u : 0u) << c.name;
  }
}

TEST(StagingSuperframe, APartialLongerThanItsAsset) {
  Fixture f;
  write_file(f.paths().partial_path, f.content() + "x", 0600);
  const k2k::K2kSuperframe frame = whole_superframe(f.p.plan);
  // The durable call only reports the oversized partial and leaves it, while the inner call below
  // moves it to quarantine. The durable call therefore has to be tested first, while the file is
  // still there.
  EXPECT_EQ(durable(f, frame, frame.total_bytes).error, StagingError(K::Integrity));
  EXPECT_TRUE(fs::exists(f.paths().partial_path));
  EXPECT_EQ(error_of([&] {
              f.store.stage_superframe_inner(SESSION, f.p.plan, frame, f.source, "frame-1", nullptr,
                                             0, frame.total_bytes);
            }),
            StagingError(K::Integrity));
  EXPECT_FALSE(fs::exists(f.paths().partial_path));
  EXPECT_EQ(f.quarantined().size(), 1u);
  EXPECT_EQ(f.source.reads, 0);
}

TEST(StagingSuperframe, BadStreamsKeepWhatWasPublished) {
  struct Case {
    std::string name;
    std::function<void(FakeSource&, const Fixture&)> fault;
    // Assets are published one by one as the stream passes them, so a later fault does not undo
    // earlier ones. One byte too many is noticed after all three are published, and the frame
    // still fails. A payload lacking its last 10 bytes leaves two published and nothing
    // quarantined, while a complete payload with a wrong byte is quarantined.
    std::size_t completed;  // assets published and reported
    std::size_t quarantined;
  };
  const std::vector<Case> cases = {
      {"one byte too many", [](FakeSource& s, const Fixture&) { s.extra = 1; }, 3, 0},
      {"too few, reported as success", [](FakeSource& s, const Fixture&) { s.short_by = 10; }, 2,
       0},
      {"a corrupted byte in the payload",
       [](FakeSource& s, const Fixture& f) { s.flip_at = f.asset(0).bytes + f.asset(1).bytes + 5; },
       2, 1},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.fault(f.source, f);
    const k2k::K2kSuperframe frame = whole_superframe(f.p.plan);
    const Outcome run = durable(f, frame, frame.total_bytes);
    EXPECT_EQ(run.error, StagingError(K::Integrity)) << c.name;
    ASSERT_TRUE(run.completed) << c.name;
    EXPECT_EQ(run.completed->assets.size(), c.completed) << c.name;
    EXPECT_EQ(run.events.size(), c.completed) << c.name;
    for (std::size_t i = 0; i < c.completed; ++i) {
      EXPECT_EQ(base::testing::read_file(f.paths(i).final_path), f.content(i)) << c.name;
      EXPECT_EQ(run.events[i], (DurableProgressEvent{i, f.asset(i).bytes, false})) << c.name;
    }
    EXPECT_EQ(f.quarantined().size(), c.quarantined) << c.name;
  }
}

TEST(StagingSuperframe, AnInterruptionReportsWholeMebibytesAndResumes) {
  // One failure falls exactly on a MiB boundary and one half a MiB later. Both must report 5 MiB
  // as durable, since the half that follows is not promised.
  for (const std::uint64_t failed_at : {5 * MIB, 5 * MIB + MIB / 2}) {
    Fixture f(20 * MIB);
    const k2k::K2kSuperframe frame = whole_superframe(f.p.plan);
    const std::uint64_t before = f.asset(0).bytes + f.asset(1).bytes;
    // The fake counts bytes over the whole stream, so the 370 bytes of the first two assets are
    // added to reach the wanted place in the payload.
    f.source.fail_after = before + failed_at;
    const Outcome run = durable(f, frame, frame.total_bytes);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->code(), "source_stalled");
    EXPECT_EQ(run.interrupted, (InterruptedAsset{2, 0, 5 * MIB}));
    ASSERT_EQ(run.events.size(), 3u);
    // The last field is true for an asset that is only partly durable; completed assets report
    // false.
    EXPECT_EQ(run.events[2], (DurableProgressEvent{2, 5 * MIB, true}));
    // The next attempt starts at the durable whole MiB and completes with verified bytes.
    f.source.fail_after.reset();
    const Outcome resumed = durable(f, frame, frame.total_bytes);
    ASSERT_TRUE(resumed.receipt);
    EXPECT_EQ(resumed.receipt->assets[2].second.resume_offset, 5 * MIB);
    EXPECT_EQ(resumed.receipt->reused_assets, 2u);
    // Progress counts the bytes of this attempt, 20 - 5 = 15 MiB, and not the size of the asset.
    // The two reused assets produce no event.
    EXPECT_EQ(resumed.events, (std::vector<DurableProgressEvent>{{2, 15 * MIB, false}}));
    EXPECT_EQ(base::sha256_file_hex(f.paths().final_path), f.asset(2).sha256);
  }
}

// A process stopped at any changing file call of a superframe's staging (killed, or with the
// power cut there) leaves what a resumed staging completes into exactly the verified assets.
TEST(StagingCrash, EveryStopResumesToTheVerifiedAssets) {
  TempDir dir;
  // Just over one MiB, so that stops can fall both before and after the payload's first whole MiB.
  const Plan p = payload_plan(MIB + 12345);
  const fs::path workspace = dir.path() / "w";
  const fs::path root = workspace / "staging";
  base::make_directory(workspace, 0700);
  const k2k::K2kSuperframe frame = whole_superframe(p.plan);
  // Opens a new store and source on each run, so a recovery has only the disk to go on, like a
  // restarted process.
  const auto stage = [&] {
    FakeSource source(p.bytes);
    StagingStore::open(root).stage_superframe_durable_observed_detailed_with_progress(
        SESSION, p.plan, frame, source, "frame-1", nullptr, 0, frame.total_bytes, {});
  };
  base::testing::CrashScenario scenario{
      .workspace = workspace,
      .root = root,
      .setup = [&] { base::make_directory(root, 0700); },
      .operation = stage,
      .recover =
          [&] {
            try {
              stage();
            } catch (const DurableSuperframeFailure& failure) {
              throw std::runtime_error(failure.what());
            }
          },
      .stop_at = base::FsOperation::Change,
      .durable_on_return = true,
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
  for (const std::string& failure : outcome.failures) ADD_FAILURE() << failure;
  // Without a lower bound the test would pass with no stops at all, because the next check would
  // compare zero with zero.
  EXPECT_GT(outcome.points, 10u);
  EXPECT_EQ(outcome.ended_new, outcome.points);
}

// The same for one asset read by range: the next call resumes from whatever length the partial
// file has kept, as a caller with that durable offset would.
TEST(StagingCrash, EveryStopOfAnAssetResumesFromItsPartial) {
  TempDir dir;
  const Plan p = payload_plan(300000);
  const TransportAsset& asset = p.plan.assets[2];
  const fs::path workspace = dir.path() / "w";
  const fs::path root = workspace / "staging";
  base::make_directory(workspace, 0700);
  const auto stage = [&](bool resume) {
    FakeSource source(p.bytes);
    const StagingStore store = StagingStore::open(root);
    std::uint64_t offset = 0;
    if (resume) {
      // Reads the partial's own length without following a link. No partial means offset 0, which
      // covers both a stop before any byte was kept and one after the asset was published, when
      // the final file is found complete.
      const std::optional<base::FileStatus> partial =
          base::lstat_path(store.asset_paths(SESSION, asset).partial_path);
      if (partial) offset = partial->size;
    }
    store.stage_asset(SESSION, asset, offset, source, "req-1");
  };
  base::testing::CrashScenario scenario{
      .workspace = workspace,
      .root = root,
      .setup = [&] { base::make_directory(root, 0700); },
      .operation = [&] { stage(false); },
      .recover = [&] { stage(true); },
      .stop_at = base::FsOperation::Change,
      .durable_on_return = true,
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
  for (const std::string& failure : outcome.failures) ADD_FAILURE() << failure;
  EXPECT_GT(outcome.points, 5u);
  EXPECT_EQ(outcome.ended_new, outcome.points);
}

}  // namespace
}  // namespace vellox_razod_agent::staging
