/*
 * Checks the reserve store in both of its forms, mostly against real files. The disabled form is
 * driven directly, while the open one runs through a fixture that gives each test its own
 * directory and a free-space figure shared between test and store, so disk pressure can be staged
 * without filling a disk. Time is passed in as plain numbers, so expiry and retention need no
 * waiting. A restart is played by destroying a store and opening the same root again, and a crash
 * by killing a forked child in the middle of an admission. After such steps the object files are
 * compared with the budget's entries.
 */
#include "vellox-razod-agent/src/stores/network_reserve_store/network_reserve_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <variant>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/documents/network_reserve/testing/placements.hpp"

namespace vellox_razod_agent::network_reserve_store {
namespace {

using E = NetworkReserveStoreError;

TEST(DisabledReserve, ReportsItselfDisabledWithTheConfiguredCapacityInDocumentOrder) {
  auto made = NetworkReserveStore::disabled(NetworkReserveConfig::product());
  ASSERT_TRUE(std::holds_alternative<NetworkReserveStore>(made));
  const NetworkReserveStore& store = std::get<NetworkReserveStore>(made);
  EXPECT_FALSE(store.available());
  // The comparison is on the whole text, so renaming, reordering or adding a member breaks it, not
  // only a changed value.
  EXPECT_EQ(base::write_json(store.snapshot().to_json()),
            "{\"format\":\"vellox-network-reserve-status\",\"version\":1,\"enabled\":false,"
            "\"maximum_bytes\":104857600,\"payload_capacity_bytes\":100663296,\"used_bytes\":0,"
            "\"object_count\":0,\"counters\":{\"placements_accepted\":0,"
            "\"placements_rejected\":0,\"bytes_admitted\":0,\"bytes_evicted\":0,"
            "\"bytes_served\":0}}");
  // The configured capacity shows through even though nothing can be held.
  NetworkReserveConfig one_byte;
  // One byte is the lowest capacity accepted.
  one_byte.payload_capacity_bytes = 1;
  auto small = NetworkReserveStore::disabled(one_byte);
  ASSERT_TRUE(std::holds_alternative<NetworkReserveStore>(small));
  EXPECT_EQ(std::get<NetworkReserveStore>(small).snapshot().payload_capacity_bytes, 1u);
}

TEST(DisabledReserve, CapacityOutsideItsRangeCannotEvenMakeADisabledStore) {
  // The two values lie just outside each end of the range: 0 and 104857601.
  for (const std::uint64_t capacity : {std::uint64_t{0}, MAXIMUM_BYTES + 1}) {
    NetworkReserveConfig config;
    config.payload_capacity_bytes = capacity;
    auto made = NetworkReserveStore::disabled(config);
    ASSERT_TRUE(std::holds_alternative<E>(made)) << capacity;
    EXPECT_EQ(std::get<E>(made), E::InvalidState);
  }
  NetworkReserveConfig largest;
  // The upper end is inclusive: 104857600 is accepted although the product configuration asks for
  // only 100663296.
  largest.payload_capacity_bytes = MAXIMUM_BYTES;
  EXPECT_TRUE(std::holds_alternative<NetworkReserveStore>(NetworkReserveStore::disabled(largest)));
}

// Grants everything, so a refusal seen with this admission cannot be blamed on the admission
// itself.
class Permitted final : public CoverageRelayAdmission {
 public:
  bool currently_permitted() const override { return true; }
  bool belongs_to_owner(
      const common_compute_resources::CommonComputeResourceOwner&) const override {
    return true;
  }
};

// Refusals of an admission are counted in memory only, never in a database.
TEST(DisabledReserve, RefusesEveryUseAndCountsOnlyRejectedAdmissions) {
  NetworkReserveStore store =
      std::get<NetworkReserveStore>(NetworkReserveStore::disabled(NetworkReserveConfig::product()));
  const auto before = store.snapshot();
  auto pressure = store.maintain_pressure();
  ASSERT_TRUE(std::holds_alternative<E>(pressure));
  EXPECT_EQ(std::get<E>(pressure), E::Unavailable);
  // The identifiers and the digest stay empty here, which makes this the malformed request of the
  // loop below.
  CoverageRelayObjectRequest request;
  request.product_namespace = "quarn";
  request.bytes = 4;
  request.now_unix = 1000;
  const Permitted admission;
  for (const CoverageRelayAdmission* given :
       {static_cast<const CoverageRelayAdmission*>(nullptr),
        static_cast<const CoverageRelayAdmission*>(&admission)}) {
    // Malformed or well formed, a request finds the store switched off.
    auto read = store.read_exact_transport_for(request, false, given);
    ASSERT_TRUE(std::holds_alternative<E>(read));
    EXPECT_EQ(std::get<E>(read), E::Unavailable);
    // A copy is filled in, so that the second pass still starts from the malformed request.
    CoverageRelayObjectRequest formed = request;
    formed.asset_id = formed.placement_id = formed.revision_id = formed.transport_id =
        formed.sha256 = std::string(64, 'a');
    auto missing = store.read_exact_transport_for(formed, false, given);
    ASSERT_TRUE(std::holds_alternative<E>(missing));
    EXPECT_EQ(std::get<E>(missing), E::Unavailable);
    // The job is default-constructed, yet the answer is Unavailable and not InvalidPlacement: the
    // switched-off state is what gets reported.
    auto admitted = store.admit_with_custody({}, "t", "abcd", true, 1000, given);
    ASSERT_TRUE(std::holds_alternative<E>(admitted));
    EXPECT_EQ(std::get<E>(admitted), E::Unavailable);
  }
  // Comparing whole snapshots proves that nothing else moved. The loop ran twice with one
  // admission each, giving 2 rejections; its four refused reads and the refused pressure step left
  // no trace.
  NetworkReserveStoreSnapshot expected = before;
  expected.counters.placements_rejected = 2;
  EXPECT_EQ(store.snapshot(), expected);
  // A relay admission that supplies nothing is refused before anything is counted.
  auto empty = store.admit_with_custody({}, "t", "", true, 1000, &admission);
  // Which error comes back is left open here; what matters is that the rejection count stays at 2.
  ASSERT_TRUE(std::holds_alternative<E>(empty));
  EXPECT_EQ(store.snapshot(), expected);
}

TEST(DisabledReserve, ErrorTexts) {
  const std::pair<E, std::string_view> table[] = {
      {E::UnsafeRoot, "network_reserve_store_unsafe_root"},
      {E::Database, "network_reserve_store_database"},
      {E::InvalidState, "network_reserve_store_invalid_state"},
      {E::InvalidPlacement, "network_reserve_store_invalid_placement"},
      {E::MissingAsset, "network_reserve_store_missing_asset"},
      {E::DuplicateAsset, "network_reserve_store_duplicate_asset"},
      {E::AssetMismatch, "network_reserve_store_asset_mismatch"},
      {E::Replay, "network_reserve_store_replay"},
      {E::Unavailable, "network_reserve_store_unavailable"},
      {E::DiskPressure, "network_reserve_store_disk_pressure"},
      {E::Io, "network_reserve_store_io"},
  };
  for (const auto& [error, text] : table) {
    EXPECT_EQ(code(error), text);
    // The exception's message is the same text as the code, so a log of what() and a reported code
    // can be matched.
    EXPECT_EQ(std::string(NetworkReserveStoreFailure(error).what()), text);
  }
}

}  // namespace
}  // namespace vellox_razod_agent::network_reserve_store

// ---- The enabled store --------------------------------------------------------------------------

namespace vellox_razod_agent::network_reserve_store {
namespace {

using network_reserve::NetworkReservePlacementEnvelope;
using network_reserve::testing::PlacementMaker;
// A fixed Unix time in seconds; the tests pass it, or small offsets from it, wherever the store
// asks for the time.
constexpr std::uint64_t NOW = 1800000000;

// Free space as the test says; an empty answer fails like statvfs.
class FixedSpace final : public AvailableSpaceProbe {
 public:
  // The figure is held by shared pointer, so a test that changes it also changes what an already
  // open store measures next.
  explicit FixedSpace(std::shared_ptr<std::optional<std::uint64_t>> bytes)
      : bytes_(std::move(bytes)) {}
  ReserveResult<std::uint64_t> available_space(const std::filesystem::path&) const override {
    // The first dereference reaches the shared optional, the second its number. An optional
    // without a value stands for a failed measurement, which is different from zero bytes free.
    if (!*bytes_) return E::Io;
    return **bytes_;
  }

 private:
  std::shared_ptr<std::optional<std::uint64_t>> bytes_;
};

// GoogleTest builds a new fixture for each test, so roots and placements never leak from one test
// to another, while several opens within one test work on the same root.
class ReserveStoreTest : public ::testing::Test {
 protected:
  // A subdirectory of the temporary directory, so that the first open has to create the root
  // itself.
  std::filesystem::path root() const { return dir_.path() / "network-reserve"; }
  NetworkReserveStore open(NetworkReserveConfig config = {}) {
    auto made = NetworkReserveStore::open_with_space_probe(root(), config,
                                                           std::make_shared<FixedSpace>(space_));
    // A function that returns a value cannot use ASSERT macros. The failure is recorded with its
    // code, then thrown, because there is no store to hand back.
    if (const auto* error = std::get_if<E>(&made)) {
      ADD_FAILURE() << code(*error);
      throw NetworkReserveStoreFailure(*error);
    }
    return std::get<NetworkReserveStore>(std::move(made));
  }
  // Pairs each object with its asset by digest, so callers need not know the order of the assets
  // in the placement. The result follows the order of `objects`; an object that matches no asset
  // is left out. The entries only view the strings in `objects`, which must outlive their use.
  static std::vector<SuppliedObject> supplied(const NetworkReservePlacementEnvelope& placement,
                                              const std::vector<std::string>& objects) {
    std::vector<SuppliedObject> out;
    for (const std::string& object : objects) {
      for (const auto& asset : placement.payload.assets) {
        if (asset.sha256 == base::sha256_hex(network_reserve::testing::view(object))) {
          out.push_back({asset.transport_id, object});
        }
      }
    }
    return out;
  }
  // Builds the request that matches one asset of the placement, so a test can then spoil a single
  // member. The asset id is a fixed 64-character filler, not taken from the placement.
  static CoverageRelayObjectRequest request(const NetworkReservePlacementEnvelope& placement,
                                            std::size_t asset, std::uint64_t now) {
    const auto& p = placement.payload;
    return {.product_namespace = p.product_namespace,
            .asset_id = std::string(64, '5'),
            .placement_id = p.placement_id,
            .revision_id = p.revision_id,
            .transport_id = p.assets[asset].transport_id,
            .sha256 = p.assets[asset].sha256,
            .bytes = p.assets[asset].bytes,
            .now_unix = now};
  }
  // Every row has its file and every file its row.
  void expect_files_match_rows(const NetworkReserveStore& store) {
    // File names are compared with entry ids as sets, so an orphaned object, a leftover temporary
    // file or a lost file each shows up as a difference. The rows are taken from the store's
    // in-memory budget, not read again from the database.
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(root() / "objects")) {
      files.insert(entry.path().filename().string());
    }
    std::set<std::string> rows;
    for (const auto& [id, entry] : store.budget().entries()) rows.insert(id);
    EXPECT_EQ(files, rows);
  }

  base::testing::TempDir dir_;
  // 1 TiB free, so space is no obstacle until a test lowers the figure.
  std::shared_ptr<std::optional<std::uint64_t>> space_ =
      std::make_shared<std::optional<std::uint64_t>>(std::uint64_t{1} << 40);
  PlacementMaker maker_;
};

TEST_F(ReserveStoreTest, ANewRootIsPrivateAndEnabled) {
  NetworkReserveStore store = open();
  for (const auto& [path, mode] : {std::pair{root(), 0700u}, std::pair{root() / "objects", 0700u},
                                   std::pair{root() / "network-reserve.sqlite3", 0600u}}) {
    struct stat entry {};
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray
    // special bit fails the check too.
    ASSERT_EQ(::stat(path.c_str(), &entry), 0) << path;
    EXPECT_EQ(entry.st_mode & 07777, mode) << path;
  }
  const NetworkReserveStoreSnapshot status = store.snapshot();
  EXPECT_TRUE(status.enabled);
  EXPECT_EQ(status.used_bytes, 0u);
  EXPECT_EQ(status.payload_capacity_bytes, PAYLOAD_CAPACITY_BYTES);
}

TEST_F(ReserveStoreTest, UnsafeRootsAreRefused) {
  // Each case starts from a newly created root, since the damage of the case before would
  // otherwise cause the refusal. The first store is closed before `spoil` runs, so the result
  // comes from the second open alone. An empty optional means that the open succeeded.
  const auto refused = [&](const std::function<void()>& spoil) {
    std::filesystem::remove_all(root());
    { NetworkReserveStore made = open(); }
    spoil();
    auto made = NetworkReserveStore::open_with_space_probe(root(), {},
                                                           std::make_shared<FixedSpace>(space_));
    return std::holds_alternative<E>(made) ? std::optional<E>(std::get<E>(made)) : std::nullopt;
  };
  EXPECT_EQ(refused([&] { std::filesystem::permissions(root(), std::filesystem::perms(0755)); }),
            E::UnsafeRoot);
  // A private root is not enough; the database file's own mode counts as well.
  EXPECT_EQ(refused([&] {
              std::filesystem::permissions(root() / "network-reserve.sqlite3",
                                           std::filesystem::perms(0644));
            }),
            E::UnsafeRoot);
  // A directory among the objects stops the open, unlike a leftover private regular file, which
  // the open deletes.
  EXPECT_EQ(refused([&] { std::filesystem::create_directory(root() / "objects" / "sub"); }),
            E::UnsafeRoot);
  // The link itself is the offence; a check that followed it would be looking at the target
  // instead.
  EXPECT_EQ(
      refused([&] { std::filesystem::create_symlink("/etc/passwd", root() / "objects" / "link"); }),
      E::UnsafeRoot);
}

TEST_F(ReserveStoreTest, APlacementIsHeldReadBackAndNeverAdmittedTwice) {
  const std::vector<std::string> objects = {"object one", "object number two"};
  const NetworkReservePlacementEnvelope placement = maker_.make(objects, NOW);
  {
    NetworkReserveStore store = open();
    auto admitted = store.admit_with_custody(placement, supplied(placement, objects), NOW, nullptr);
    ASSERT_TRUE(std::holds_alternative<NetworkReserveStoreSnapshot>(admitted))
        << code(std::get<E>(admitted));
    const auto& status = std::get<NetworkReserveStoreSnapshot>(admitted);
    EXPECT_EQ(status.object_count, 2u);
    // 10 + 17 = 27 bytes: only payload is counted, not the database or file overhead.
    EXPECT_EQ(status.used_bytes, objects[0].size() + objects[1].size());
    EXPECT_EQ(status.counters.placements_accepted, 1u);
    expect_files_match_rows(store);

    // The same placement again is a replay, counted as a rejection.
    auto again =
        store.admit_with_custody(placement, supplied(placement, objects), NOW + 1, nullptr);
    ASSERT_TRUE(std::holds_alternative<E>(again));
    EXPECT_EQ(std::get<E>(again), E::Replay);
    EXPECT_EQ(store.snapshot().counters.placements_rejected, 1u);

    auto read = store.read_exact_transport(request(placement, 0, NOW + 2));
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    const std::string& bytes = std::get<std::string>(read);
    // The order of assets in the placement is not assumed, so asset 0 may be either object.
    EXPECT_TRUE(bytes == objects[0] || bytes == objects[1]);
    EXPECT_EQ(store.snapshot().counters.bytes_served, bytes.size());
    CoverageRelayObjectRequest wrong = request(placement, 0, NOW);
    // An upper-case letter cannot occur in a lower-case hex digest, so this change is sure to make
    // it differ. All else in the request stays right.
    wrong.sha256[0] = 'A';
    EXPECT_EQ(std::get<E>(store.read_exact_transport(wrong)), E::AssetMismatch);
    // Retention ends at `retain_until_unix` itself, so a read in that very second finds nothing.
    // The object is not removed by it: the reopened store below still counts 2.
    EXPECT_EQ(std::get<E>(store.read_exact_transport(
                  request(placement, 0, placement.payload.retain_until_unix))),
              E::MissingAsset);
  }
  // The ledger and the counters survive a restart.
  NetworkReserveStore reopened = open();
  EXPECT_EQ(reopened.snapshot().object_count, 2u);
  // Still 1: the replay was counted, while the two failed reads were not rejections of a
  // placement.
  EXPECT_EQ(reopened.snapshot().counters.placements_rejected, 1u);
  auto replayed =
      reopened.admit_with_custody(placement, supplied(placement, objects), NOW + 3, nullptr);
  ASSERT_TRUE(std::holds_alternative<E>(replayed));
  EXPECT_EQ(std::get<E>(replayed), E::Replay);
}

TEST_F(ReserveStoreTest, SuppliedObjectsMustBeThePlacementsOwn) {
  NetworkReserveStore store = open();
  const std::vector<std::string> objects = {"alpha", "beta"};
  const NetworkReservePlacementEnvelope placement = maker_.make(objects, NOW);
  auto twice = supplied(placement, objects);
  twice.push_back(twice.front());
  auto short_one = supplied(placement, {objects[0]});
  auto changed = supplied(placement, objects);
  const std::string other = "alphA";
  // Same length as "alpha", so a size check alone would let it pass and the digest has to catch
  // it. Index 0 is "alpha" because `supplied` keeps the order of its objects.
  changed[0].bytes = other;
  // The last case supplies the right objects and fails on time alone: a placement is already
  // refused in the second it expires.
  const struct {
    const char* name;
    std::vector<SuppliedObject> objects;
    std::uint64_t now;
    E error;
  } cases[] = {
      {"twice", twice, NOW, E::DuplicateAsset},
      {"one short", short_one, NOW, E::MissingAsset},
      {"a byte changed", changed, NOW, E::AssetMismatch},
      {"at its expiry", supplied(placement, objects), placement.payload.expires_unix,
       E::InvalidPlacement},
  };
  // One store and one placement serve all the cases, and each must still report its own error
  // after the refusals before it.
  for (const auto& c : cases) {
    auto result = store.admit_with_custody(placement, c.objects, c.now, nullptr);
    ASSERT_TRUE(std::holds_alternative<E>(result)) << c.name;
    EXPECT_EQ(std::get<E>(result), c.error) << c.name;
  }
  EXPECT_EQ(store.snapshot().counters.placements_rejected, 4u);
  EXPECT_EQ(store.snapshot().object_count, 0u);
  expect_files_match_rows(store);
}

// The reserve never holds more than its capacity: older replicas make room, and the floor of free
// space refuses placements and gives bytes back under pressure.
TEST_F(ReserveStoreTest, LimitsHoldUnderCapacityAndUnderDiskPressure) {
  NetworkReserveConfig config;
  // Two 40-byte objects fit in 100 bytes (80), a third would make 120, so from the third placement
  // on each admission has to evict one.
  config.payload_capacity_bytes = 100;
  config.minimum_free_bytes = 1000;
  NetworkReserveStore store = open(config);
  std::uint64_t now = NOW;
  for (unsigned i = 0; i < 6; ++i) {
    const std::string object(40, static_cast<char>('a' + i));
    const NetworkReservePlacementEnvelope placement = maker_.make({object}, now, i + 1);
    auto admitted =
        store.admit_with_custody(placement, supplied(placement, {object}), now, nullptr);
    // The streamed text is evaluated only when the assertion fails, so taking the error out of the
    // variant does not throw on success.
    ASSERT_TRUE(std::holds_alternative<NetworkReserveStoreSnapshot>(admitted))
        << i << " " << code(std::get<E>(admitted));
    EXPECT_LE(store.snapshot().used_bytes, 100u);
    now += 10;
  }
  EXPECT_EQ(store.snapshot().object_count, 2u);
  // Six admitted less two still held leaves four evictions, 160 bytes.
  EXPECT_EQ(store.snapshot().counters.bytes_evicted, 4u * 40u);
  expect_files_match_rows(store);

  // Too little free space: the placement is refused and nothing is written.
  *space_ = 999;
  const std::string late(40, 'z');
  const NetworkReservePlacementEnvelope refused = maker_.make({late}, now, 99);
  auto pressed = store.admit_with_custody(refused, supplied(refused, {late}), now, nullptr);
  ASSERT_TRUE(std::holds_alternative<E>(pressed));
  // 999 is one byte below the floor of 1000, enough to refuse the placement.
  EXPECT_EQ(std::get<E>(pressed), E::DiskPressure);
  expect_files_match_rows(store);
  // Below the floor the pressure step gives back what covers the deficit.
  *space_ = 1000 - 30;
  ASSERT_TRUE(std::holds_alternative<NetworkReserveStoreSnapshot>(store.maintain_pressure()));
  // The deficit is 1000 - 970 = 30 bytes, which one 40-byte replica covers, so one of the two
  // stays. The probe goes on answering 970 after the eviction, so a step that repeated until the
  // floor was met would empty the reserve.
  EXPECT_EQ(store.snapshot().object_count, 1u);
  expect_files_match_rows(store);
  // A probe that fails switches the store off for good.
  space_->reset();
  // The first call reports the cause, Io; later ones report only Unavailable. The snapshot in
  // between still works and shows the store as disabled.
  EXPECT_EQ(std::get<E>(store.maintain_pressure()), E::Io);
  EXPECT_FALSE(store.snapshot().enabled);
  EXPECT_EQ(std::get<E>(store.maintain_pressure()), E::Unavailable);
}

TEST(ReserveFloor, TheLargerOfOneGibibyteAndTwoPercent) {
  EXPECT_EQ(reserve_floor_bytes(0), 1073741824u);
  // 2% of 10 GiB is about 0.2 GiB, so the 1 GiB minimum wins; for 1000 GiB the share is 20 GiB.
  // The two meet at 50 GiB.
  EXPECT_EQ(reserve_floor_bytes(10 * 1073741824ULL), 1073741824u);
  EXPECT_EQ(reserve_floor_bytes(1000 * 1073741824ULL), 20 * 1073741824ULL);
  const NetworkReserveConfig product = product_reserve_config(1000 * 1073741824ULL);
  EXPECT_EQ(product.payload_capacity_bytes, PAYLOAD_CAPACITY_BYTES);
  EXPECT_TRUE(product.enabled);
}

// Stages three kinds of damage while no store is open: a row without its file, a file whose
// content no longer fits its row, and a file without a row.
TEST_F(ReserveStoreTest, OpeningReconcilesFilesAndRows) {
  const std::vector<std::string> objects = {"kept", "to lose", "to spoil"};
  const NetworkReservePlacementEnvelope placement = maker_.make(objects, NOW);
  {
    NetworkReserveStore store = open();
    ASSERT_TRUE(std::holds_alternative<NetworkReserveStoreSnapshot>(
        store.admit_with_custody(placement, supplied(placement, objects), NOW, nullptr)));
  }
  // Finds an object's file by computing its entry id, which is also its file name. An object
  // outside the placement gives an empty path.
  const auto file_of = [&](const std::string& object) {
    for (const auto& asset : placement.payload.assets) {
      if (asset.sha256 == base::sha256_hex(network_reserve::testing::view(object))) {
        return root() / "objects" /
               network_reserve::network_reserve_entry_id("quarn", maker_.policy,
                                                         asset.transport_id);
      }
    }
    return std::filesystem::path();
  };
  std::filesystem::remove(file_of("to lose"));
  {
    std::ofstream spoil(file_of("to spoil"), std::ios::binary | std::ios::trunc);
    // Still 8 bytes, and truncating keeps the file's mode, so only the content gives the damage
    // away.
    spoil << "to spoiL";
  }
  const std::filesystem::path stray = root() / "objects" / ".left-by-a-crash.1.tmp";
  { std::ofstream(stray) << "partial"; }
  // The stream creates the file with a mode set by the umask; making it private leaves the missing
  // row as the only thing out of place.
  std::filesystem::permissions(stray, std::filesystem::perms(0600));
  NetworkReserveStore store = open();
  EXPECT_EQ(store.snapshot().object_count, 1u);
  EXPECT_FALSE(std::filesystem::exists(stray));
  expect_files_match_rows(store);
  // Deleting a held object by hand is found at its next read and switches the reserve off.
  std::filesystem::remove(file_of("kept"));
  for (std::size_t i = 0; i < 3; ++i) {
    // Picks out "kept" by its size, as the others have 7 and 8 bytes and the asset order is not
    // assumed.
    if (placement.payload.assets[i].bytes == 4) {
      // The row still says that the object is held, so its absence is treated as damage to the
      // root and not as MissingAsset.
      EXPECT_EQ(std::get<E>(store.read_exact_transport(request(placement, i, NOW))), E::UnsafeRoot);
    }
  }
  EXPECT_FALSE(store.snapshot().enabled);
}

// A process killed inside an admission, once its evictions are committed and its new object is
// written but before its rows are: the next open deletes the unrecorded file, keeps the evictions,
// and the placement can still be admitted.
TEST_F(ReserveStoreTest, AKilledAdmissionIsReconciledAtTheNextOpen) {
  NetworkReserveConfig config;
  // The old and the new object have 60 bytes each, 120 together, so the new one can enter only
  // after the old one is evicted.
  config.payload_capacity_bytes = 100;
  const std::string old_object(60, 'o');
  const NetworkReservePlacementEnvelope old_placement = maker_.make({old_object}, NOW, 1);
  {
    NetworkReserveStore store = open(config);
    ASSERT_TRUE(std::holds_alternative<NetworkReserveStoreSnapshot>(store.admit_with_custody(
        old_placement, supplied(old_placement, {old_object}), NOW, nullptr)));
  }
  const std::string object(60, 'n');
  const NetworkReservePlacementEnvelope placement = maker_.make({object}, NOW + 10, 2);
  for (const char* point :
       {"network-reserve-admission-evicted", "network-reserve-admission-written"}) {
    // The parent has no store open at this moment, which matters because a SQLite connection must
    // not be carried across a fork. The child opens its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      NetworkReserveStore store =
          std::get<NetworkReserveStore>(NetworkReserveStore::open_with_space_probe(
              root(), config, std::make_shared<FixedSpace>(space_)));
      // Set after the child's open, so only the admission can reach the point, and set only in the
      // child, so the parent's later opens run undisturbed. SIGKILL cannot be caught: no
      // destructor, rollback or cleanup runs.
      base::inject_fs_fault({.operation = base::FsOperation::Point,
                             .path_contains = point,
                             .action = [](std::string_view) { ::raise(SIGKILL); }});
      (void)store.admit_with_custody(placement, supplied(placement, {object}), NOW + 10, nullptr);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that never reached the named point would exit normally with 0; this check keeps such
    // a run from passing as a crash.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point;
    NetworkReserveStore store = open(config);
    // Zero in both passes for different reasons: the first commits the eviction and dies before
    // writing, while the second starts from the emptied reserve and dies with a file that has no
    // row.
    EXPECT_EQ(store.snapshot().object_count, 0u) << point;  // the old replica made room
    expect_files_match_rows(store);
  }
  NetworkReserveStore store = open(config);
  auto admitted =
      store.admit_with_custody(placement, supplied(placement, {object}), NOW + 11, nullptr);
  // Success here, and not Replay, shows that neither killed attempt left the placement recorded as
  // consumed.
  ASSERT_TRUE(std::holds_alternative<NetworkReserveStoreSnapshot>(admitted))
      << code(std::get<E>(admitted));
  EXPECT_EQ(store.snapshot().object_count, 1u);
  expect_files_match_rows(store);
}

}  // namespace
}  // namespace vellox_razod_agent::network_reserve_store
