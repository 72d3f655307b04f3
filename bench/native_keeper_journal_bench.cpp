// The hot paths of the native pool keeper's journal, each beside the plain work it cannot avoid,
// in the same run:
// - an append (verification before and after, one frame and one anchor slot, each synced)
//   against writing and syncing the same frame and slot bytes to two files;
// - the verification every keeper operation runs first, over an active bank of 1 MiB and 8 MiB,
//   against reading the same bank and hashing it once with SHA-256;
// - decoding one claim event (reader and the exact re-encoding) against base::parse_json of the
//   same payload.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/journal/journal.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/journal/testing/journal_files.hpp"

namespace {

namespace keeper = vellox_razod_agent::physical_resources::native_keeper;
namespace journal = keeper::journal;
namespace pr = vellox_razod_agent::physical_resources;

// The reservation id is padded to 64 characters whatever n is: 7 gives 63 letters 'a' and "7", 12
// gives 62 and "12". A 64-bit number has at most 20 digits, so the padding length cannot go below
// zero, and different numbers give different ids.
pr::ResourceClaim claim_of(std::uint64_t n) {
  pr::ResourceClaim claim;
  std::string id = std::to_string(n);
  claim.request.reservation_id = std::string(64 - id.size(), 'a') + id;
  claim.request.context_sha256 = std::string(64, 'c');
  claim.request.resources = {.cpu_threads = 2, .ram_bytes = 4096, .gpu_memory_bytes = {}};
  claim.owner_epoch = std::string(64, 'e');
  claim.held = claim.request.resources;
  claim.updated_unix = 1700000000;
  return claim;
}

// The claim names no previous revision, so events for different n stand alone and can be appended
// in a row without looking up earlier ones.
keeper::Event event_of(std::uint64_t n) {
  return keeper::Event::claim(
      keeper::ClaimChange{.previous_revision = std::nullopt, .claim = claim_of(n)});
}

// A fresh pool in its own folder.
struct Pool {
  std::filesystem::path folder;
  journal::JournalPaths paths;
  std::optional<journal::Journal> journal;

  // The folder depends only on the name, so two pools of one name must not be alive together: the
  // second would delete the first one's files. Removing the folder first clears what an
  // interrupted run left behind.
  explicit Pool(const std::string& name) {
    folder = std::filesystem::current_path() / ("keeper-journal-bench-" + name);
    std::filesystem::remove_all(folder);
    paths = journal::testing::create_journal(folder, journal::testing::sample_header());
    keeper::KeeperError error{};
    journal = journal::Journal::open(paths, journal::MAX_BANK, error);
  }
  // The body runs before the members are destroyed, so the files are unlinked while the journal
  // object still exists, which POSIX allows.
  ~Pool() { std::filesystem::remove_all(folder); }
};

void BM_Append(benchmark::State& state) {
  // Held in an optional so that the loop can replace a full pool with a fresh one.
  std::optional<Pool> pool(std::in_place, "append");
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Numbering goes on across pools, so no reservation id repeats within a run.
    if (pool->journal->append(event_of(++n)) == keeper::KeeperError::JournalFull) {
      state.PauseTiming();
      // The old pool has to go before the new one is built: both use the same folder, and a later
      // destructor would delete the new journal.
      pool.reset();
      pool.emplace("append");
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Append)->Unit(benchmark::kMicrosecond);

void BM_AppendBaseline(benchmark::State& state) {
  Pool pool("append-baseline");
  keeper::KeeperError error{};
  // Encoded once outside the loop, so the loop times only writes and syncs.
  const journal::EncodedFrame frame = *journal::encode(event_of(1), keeper::Tip{}, error);
  const auto slot = journal::slot(journal::Anchor{.tip = frame.tip, .generation = 1, .bank = 0});
  base::UniqueFd bank = base::open_file(pool.folder / "raw-bank", O_RDWR | O_CREAT);
  base::UniqueFd anchors = base::open_file(pool.folder / "raw-anchors", O_RDWR | O_CREAT);
  std::uint64_t offset = 0;
  for (auto _ : state) {
    base::write_all_at(bank.get(), frame.frame, offset);
    base::sync_fd(bank.get());
    base::write_all_at(anchors.get(), slot, 0);
    base::sync_fd(anchors.get());
    // Wraps at 8 MiB to bound the file. With a frame of 1000 bytes at offset 8388000, the next
    // offset is 8389000 % 8388608 = 392. A write that starts just below the limit may run past it
    // by less than one frame.
    offset = (offset + frame.frame.size()) % (8u << 20);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendBaseline)->Unit(benchmark::kMicrosecond);

// Fills the pool's active bank with about `bytes` of claim records, written without syncs.
void fill(Pool& pool, std::uint64_t bytes) {
  base::UniqueFd bank = base::open_file(pool.paths.bank0, O_RDWR);
  // Continues from the journal's own tip, so the new records follow what the bank already holds.
  keeper::Tip tip = pool.journal->tip();
  keeper::KeeperError error{};
  // Stops at the first record that reaches the wanted length, so the bank ends up slightly larger
  // than asked, not smaller.
  for (std::uint64_t n = 1; tip.length < bytes; ++n) {
    // Each frame is encoded against the tip left by the one before and written at that tip's
    // length, so the frames must be made in order.
    const journal::EncodedFrame frame = *journal::encode(event_of(n), tip, error);
    base::write_all_at(bank.get(), frame.frame, tip.length);
    tip = frame.tip;
  }
  base::UniqueFd anchors = base::open_file(pool.paths.anchors, O_RDWR);
  // The records were written around the journal object, so the anchor must be rewritten to name
  // the new tip; otherwise it would still describe the bank before the fill.
  const journal::Anchor anchor{.tip = tip, .generation = 2, .bank = 0};
  base::write_all_at(anchors.get(), journal::slot(anchor), 0);
  // Reopening replaces the object that still holds the old tip; callers read the filled length
  // from the new one.
  pool.journal = journal::Journal::open(pool.paths, journal::MAX_BANK, error);
}

void BM_VerifyRecords(benchmark::State& state) {
  Pool pool("verify");
  fill(pool, static_cast<std::uint64_t>(state.range(0)));
  // A result that tests true means failure. This unmeasured check keeps the benchmark from timing
  // a verification that stops early on a bad bank.
  if (pool.journal->verify_records()) state.SkipWithError("the filled pool does not verify");
  for (auto _ : state) benchmark::DoNotOptimize(pool.journal->verify_records());
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(pool.journal->tip().length));
}
BENCHMARK(BM_VerifyRecords)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

void BM_VerifyBaseline(benchmark::State& state) {
  Pool pool("verify");
  fill(pool, static_cast<std::uint64_t>(state.range(0)));
  const base::UniqueFd bank = base::open_file(pool.paths.bank0, O_RDONLY);
  // The same length that verification reports as its bytes, so the two throughputs compare
  // directly.
  const std::uint64_t length = pool.journal->tip().length;
  std::vector<std::uint8_t> buffer(journal::MAX_FRAME);
  for (auto _ : state) {
    base::Sha256 digest;
    for (std::uint64_t offset = 0; offset < length; offset += buffer.size()) {
      // The last read can return less than a full buffer, so only the bytes actually read are
      // hashed.
      const std::size_t got = base::read_at(bank.get(), buffer, offset);
      digest.update(base::ByteView(buffer.data(), got));
    }
    benchmark::DoNotOptimize(digest.finish());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(length));
}
BENCHMARK(BM_VerifyBaseline)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

void BM_DecodeEvent(benchmark::State& state) {
  // Encoded once before timing; the baseline parses the same event 7, so both process identical
  // bytes.
  const std::string payload = *event_of(7).encode();
  keeper::KeeperError error{};
  for (auto _ : state)
    benchmark::DoNotOptimize(journal::decode_event(base::as_bytes(payload), error));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_DecodeEvent);

void BM_DecodeBaseline(benchmark::State& state) {
  const std::string payload = *event_of(7).encode();
  for (auto _ : state) benchmark::DoNotOptimize(base::parse_json(payload));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_DecodeBaseline);

}  // namespace

// Stands outside the unnamed namespace because it defines main.
BENCHMARK_MAIN();
