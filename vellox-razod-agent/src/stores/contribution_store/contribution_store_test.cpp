/*
 * Checks the contribution ledger from the outside: downloads, uploads, availability grants and
 * declined offers go in, and snapshots report the allowance left, the balance and the level. Times
 * are handed over as arguments, so windows and grace periods of days are crossed without waiting.
 * Some tests drive the store directly; others go through the controller, which turns a finished
 * download record into settlements. Stores opened within one test share that test's file, which is
 * how reopening, damaged files and replays are covered.
 */
#include "vellox-razod-agent/src/stores/contribution_store/contribution_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"

namespace vellox_razod_agent::contribution_store {
namespace {

using E = ContributionError;
constexpr std::uint64_t GIB = 1073741824;
// Equals 2027-01-15T08:00:00Z, the finish time that completed() writes, so settlements timed from
// either one agree.
constexpr std::uint64_t T0 = 1800000000;

template <class F>
E error_of(F f) {
  try {
    f();
  } catch (const ContributionFailure& failure) {
    return failure.error();
  }
  // Reached when f returns normally. ADD_FAILURE has already failed the test, so the Storage below
  // merely satisfies the return type; no test here expects that code.
  ADD_FAILURE() << "no error";
  return E::Storage;
}

// GoogleTest builds a new fixture for each test, so each starts with an empty directory, while a
// second open() inside one test meets the file the first one left.
class ContributionStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "agent-state.contribution.sqlite"; }
  std::unique_ptr<SqliteContributionStore> open(ContributionPolicy policy = {}) {
    return SqliteContributionStore::open(file(), policy, T0);
  }
  static state::DownloadRecord completed(std::string id, std::uint64_t peer,
                                         std::uint64_t uploaded = 0) {
    state::DownloadRecord record;
    record.id = std::move(id);
    record.status = state::DownloadStatus::Completed;
    record.sources.peer_bytes = peer;
    record.sources.origin_bytes = 7 * GIB;  // never counted
    record.uploaded_bytes = uploaded;
    record.finished_at = "2027-01-15T08:00:00Z";
    return record;
  }

  base::testing::TempDir dir_;
};

TEST_F(ContributionStoreTest, FreshStoreWelcomesAndADebitPastTheAllowanceTurnsLow) {
  auto store = open();
  const ContributionSnapshot fresh = store->snapshot(T0, std::nullopt);
  // Comparing the whole text pins the field names, their order, the nulls and the default policy.
  // The balance of an unused store is the 200 GiB allowance itself.
  EXPECT_EQ(base::write_json(fresh.to_json()),
            "{\"format\":\"vellox-razod-contribution\",\"version\":1,\"level\":\"welcome\","
            "\"exemption\":null,\"window_seconds\":2592000,\"opening_total_bytes\":214748364800,"
            "\"opening_remaining_bytes\":214748364800,\"accelerated_received_bytes\":0,"
            "\"karma_debit_bytes\":0,\"useful_uploaded_bytes\":0,"
            "\"verified_availability_bytes\":0,\"declined_opportunities\":0,"
            "\"karma_balance_bytes\":214748364800,\"low_since_unix\":null,"
            "\"evaluated_unix\":1800000000}");
  // The allowance pays first: of 300 GiB it covers 200 and drops to 0, and the other 100 GiB
  // become debit, giving a balance of -100 GiB.
  store->settle_download("download:a", 300 * GIB, T0);
  // The same event again changes nothing; with other bytes or another kind it conflicts.
  store->settle_download("download:a", 300 * GIB, T0 + 5);
  EXPECT_EQ(error_of([&] { store->settle_download("download:a", GIB, T0); }), E::Conflict);
  EXPECT_EQ(error_of([&] { store->settle_upload("download:a", 300 * GIB, T0); }), E::Conflict);
  const ContributionSnapshot low = store->snapshot(T0 + 10, std::nullopt);
  EXPECT_EQ(low.level, ContributionLevel::Low);
  EXPECT_EQ(low.opening_remaining_bytes, 0u);
  EXPECT_EQ(low.karma_debit_bytes, 100 * GIB);
  EXPECT_EQ(low.karma_balance_bytes, -static_cast<std::int64_t>(100 * GIB));
  // Uploads make up for it; the allowance is never refilled.
  store->settle_upload("u1", 101 * GIB, T0 + 20);
  const ContributionSnapshot healthy = store->snapshot(T0 + 30, std::nullopt);
  EXPECT_EQ(healthy.level, ContributionLevel::Healthy);
  EXPECT_EQ(healthy.karma_balance_bytes, static_cast<std::int64_t>(GIB));
  // Once the window has passed both events are gone.
  const ContributionSnapshot later = store->snapshot(T0 + 2592000 + 20, std::nullopt);
  // The upload was booked at T0 + 20 and is exactly 2592000 s old here, so an event of exactly the
  // window's age no longer counts.
  EXPECT_EQ(later.karma_debit_bytes, 0u);
  EXPECT_EQ(later.useful_uploaded_bytes, 0u);
  EXPECT_EQ(later.opening_remaining_bytes, 0u);
  EXPECT_EQ(later.level, ContributionLevel::Healthy);
}

TEST_F(ContributionStoreTest, OriginBackedOnlyAfterTheGraceAndNeverWithAnExemption) {
  auto store = open();
  store->settle_download("download:a", 201 * GIB, T0);
  for (const char* id : {"d1", "d2", "d3"}) store->record_declined_opportunity(id, T0);
  const ContributionSnapshot first = store->snapshot(T0 + 1, std::nullopt);
  EXPECT_EQ(first.level, ContributionLevel::Low);
  // The grace period counts from the first snapshot that sees the low level, at T0 + 1, not from
  // the debit at T0.
  EXPECT_EQ(first.low_since_unix, T0 + 1);
  // At T0 + 604800 the low level is 604799 s old, one second short of the 604800 s grace; the next
  // second completes it.
  EXPECT_EQ(store->snapshot(T0 + 604800, std::nullopt).level, ContributionLevel::Low);
  EXPECT_EQ(store->snapshot(T0 + 604801, std::nullopt).level, ContributionLevel::OriginBacked);
  const ContributionSnapshot exempt =
      store->snapshot(T0 + 604802, ContributionExemption::MeteredNetwork);
  // An exemption takes the level back from origin-backed to low and clears the start of the low
  // period, though the debit is unchanged.
  EXPECT_EQ(exempt.level, ContributionLevel::Low);
  EXPECT_FALSE(exempt.low_since_unix);
  EXPECT_EQ(base::write_json(exempt.to_json().at("exemption")), "\"metered_network\"");
}

TEST_F(ContributionStoreTest, AvailabilityIsCappedWithinTheWindow) {
  auto store = open();
  store->grant_availability("g1", 20 * GIB, T0);
  store->grant_availability("g2", 10 * GIB, T0 + 1);
  const ContributionSnapshot now = store->snapshot(T0 + 2, std::nullopt);
  // 30 GiB were granted and 25 count. The balance stays at the 200 GiB allowance, so this credit
  // adds nothing on top of it here.
  EXPECT_EQ(now.verified_availability_bytes, 25 * GIB);
  EXPECT_EQ(now.karma_balance_bytes, static_cast<std::int64_t>(200 * GIB));
}

TEST_F(ContributionStoreTest, ArgumentsAndFilesThatAreRefused) {
  auto store = open();
  const struct {
    const char* name;
    std::function<void()> call;
    E error;
  } cases[] = {
      {"id of 201 bytes", [&] { store->settle_download(std::string(201, 'a'), 1, T0); },
       E::Invalid},
      {"upper case", [&] { store->settle_download("Download:a", 1, T0); }, E::Invalid},
      {"slash", [&] { store->settle_download("download/a", 1, T0); }, E::Invalid},
      {"upload of nothing", [&] { store->settle_upload("u", 0, T0); }, E::Invalid},
      {"availability of nothing", [&] { store->grant_availability("g", 0, T0); }, E::Invalid},
      {"time past the database", [&] { store->snapshot(~std::uint64_t{0}, std::nullopt); },
       E::Overflow},
  };
  // The last case passes 2^64 - 1, which a signed 64-bit SQLite integer cannot hold, so it is
  // reported as Overflow and not as Invalid.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.error) << c.name;
  // A download of 0 bytes is accepted, unlike an upload or grant of 0, and leaves the allowance
  // whole.
  store->settle_download("download:zero", 0, T0);
  EXPECT_EQ(store->snapshot(T0, std::nullopt).opening_remaining_bytes, 214748364800u);
  // Closes the database first, because the code below rewrites and removes the file behind it.
  store.reset();

  ContributionPolicy bad;
  bad.origin_grace_seconds = bad.window_seconds + 1;
  EXPECT_EQ(error_of([&] { open(bad); }), E::Invalid);

  const auto corrupt = [&](const char* sql) {
    {
      // The inner block closes this connection before the store opens the same file.
      auto connection = base::sqlite::Connection::open(file());
      connection.execute_script(sql);
    }
    return error_of([&] { open(); });
  };
  EXPECT_EQ(corrupt("PRAGMA user_version = 2"), E::Corrupt);
  // The table's own checks keep a second row and remaining above total out of a store's file, so
  // write files that lack them and see the open refuse.
  for (const char* rows : {"(1, 1, 1, NULL, 0, 0), (2, 1, 1, NULL, 0, 0)", "(1, 1, 2, NULL, 0, 0)",
                           "(1, 2, 1, NULL, 5, 4)"}) {
    // The sidecars go with the database: a leftover -wal holds pages of the old file and must not
    // meet the new one.
    for (const std::string suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(file().string() + suffix);
    }
    {
      auto connection = base::sqlite::Connection::open(file());
      connection.execute_script(
          std::string("CREATE TABLE contribution_state (singleton INTEGER, "
                      "opening_total_bytes INTEGER, opening_remaining_bytes INTEGER, "
                      "low_since_unix INTEGER, created_unix INTEGER, updated_unix INTEGER); "
                      "INSERT INTO contribution_state VALUES ") +
          rows + "; PRAGMA user_version = 1");
    }
    // The first set has two rows, the second has 2 bytes remaining of a total of 1, and the third
    // was updated at 4 but created at 5.
    EXPECT_EQ(error_of([&] { open(); }), E::Corrupt) << rows;
  }

  const std::filesystem::path elsewhere = dir_.path() / "real";
  std::filesystem::create_directory(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, dir_.path() / "linked");
  EXPECT_EQ(
      error_of([&] { SqliteContributionStore::open(dir_.path() / "linked" / "c.sqlite", {}, T0); }),
      E::Invalid);
  // This link dangles, as real/x does not exist; a check that followed links would report no file
  // and let one be created at the target.
  std::filesystem::create_symlink(elsewhere / "x", dir_.path() / "c.sqlite");
  EXPECT_EQ(error_of([&] { SqliteContributionStore::open(dir_.path() / "c.sqlite", {}, T0); }),
            E::Invalid);
}

TEST_F(ContributionStoreTest, TheFileAndItsSidecarsArePrivate) {
  auto store = open();
  // The write and the still open store keep -wal and -shm in place; SQLite normally removes both
  // when the last connection closes.
  store->settle_upload("u", 1, T0);
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    struct stat entry {};
    ASSERT_EQ(::stat((file().string() + suffix).c_str(), &entry), 0) << suffix;
    EXPECT_EQ(entry.st_mode & 0777, 0600u) << suffix;
  }
  EXPECT_EQ(contribution_store_path("/x/agent-state.db"), "/x/agent-state.contribution.sqlite");
}

TEST(CompletionTime, OnlyUtcTimesOfTheCalendar) {
  // Time 0 is a valid result, so a failed parse is told apart by the empty optional and not by the
  // value.
  EXPECT_EQ(parse_completion_time("1970-01-01T00:00:00Z"), 0u);
  EXPECT_EQ(parse_completion_time("2024-02-29T10:00:00Z"), 1709200800u);
  EXPECT_EQ(parse_completion_time("2024-02-29T10:00:00.123456Z"), 1709200800u);
  // 2023 has no 29 February, a decimal point needs digits after it, and +00:00 is refused though
  // it means the same as Z.
  for (const char* bad :
       {"2023-02-29T10:00:00Z", "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+00:00",
        "1969-12-31T23:59:59Z", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z",
        "2024-01-01 00:00:00Z", "2024-04-31T00:00:00Z"}) {
    EXPECT_FALSE(parse_completion_time(bad)) << bad;
  }
}

TEST_F(ContributionStoreTest, ARecordSettlesOnceWithinTheWindowAndNotAtAllAfterIt) {
  ContributionController controller(open());
  const std::uint64_t finished = *parse_completion_time("2027-01-15T08:00:00Z");
  state::DownloadRecord record = completed("a1", 10 * GIB, 2 * GIB);
  record.sources.discarded_bytes = GIB;
  const ContributionSnapshot once =
      controller.settle_completed_download_at(record, finished, finished + 60);
  // 10 GiB from peers less 1 GiB discarded gives 9; the 7 GiB from the origin stay out. That
  // leaves 191 GiB of the allowance.
  EXPECT_EQ(once.accelerated_received_bytes, 9 * GIB);
  EXPECT_EQ(once.opening_remaining_bytes, 200 * GIB - 9 * GIB);
  EXPECT_EQ(once.useful_uploaded_bytes, 2 * GIB);
  const ContributionSnapshot twice =
      controller.settle_completed_download_at(record, finished, finished + 120);
  EXPECT_EQ(twice.opening_remaining_bytes, once.opening_remaining_bytes);
  EXPECT_EQ(twice.karma_balance_bytes, once.karma_balance_bytes);

  // Settled 2592000 s after it finished, this download is just outside the window, so the call
  // succeeds but books nothing.
  const state::DownloadRecord old = completed("old", 5 * GIB);
  EXPECT_EQ(controller.settle_completed_download_at(old, finished, finished + 2592000)
                .opening_remaining_bytes,
            200 * GIB - 9 * GIB);
  // A finish time may lie up to 300 s ahead of the clock: 301 is refused, 300 accepted, and the
  // refusal does not spoil the later attempt.
  const state::DownloadRecord ahead = completed("ahead", 1);
  EXPECT_EQ(
      error_of([&] { controller.settle_completed_download_at(ahead, finished + 301, finished); }),
      E::Clock);
  controller.settle_completed_download_at(ahead, finished + 300, finished);
  state::DownloadRecord running = completed("run", 1);
  running.status = state::DownloadStatus::Downloading;
  EXPECT_EQ(error_of([&] { controller.settle_completed_download_at(running, finished, finished); }),
            E::Invalid);
  running.status = state::DownloadStatus::Completed;
  running.finished_at = "2027-01-15T08:00:00+00:00";
  EXPECT_EQ(error_of([&] { controller.settle_completed_download_from_record(running); }),
            E::Invalid);
}

// A later download's settlement prunes an earlier one's events a little before the earlier one
// leaves the window; settling the earlier record again (as every start does) must not take its
// bytes from the allowance a second time.
TEST_F(ContributionStoreTest, APrunedSettlementIsStillAReplayWhileItsDownloadIsInTheWindow) {
  const std::uint64_t window = 2592000;
  const state::DownloadRecord first = completed("first", 10 * GIB);
  const state::DownloadRecord second = completed("second", GIB);
  std::uint64_t remaining_after_both = 0;
  {
    // The controller owns the store, so leaving this block closes the database and the replay
    // below starts from what was written to the file.
    ContributionController controller(open());
    controller.settle_completed_download_at(first, T0, T0 + 10);
    // Finished 200 s ahead of a clock 100 s before the first leaves the window.
    remaining_after_both =
        controller.settle_completed_download_at(second, T0 + window + 100, T0 + window - 100)
            .opening_remaining_bytes;
  }
  EXPECT_EQ(remaining_after_both, 200 * GIB - 11 * GIB);
  ContributionController reopened(open());
  // The first download is 50 s short of leaving the window here. Measured back from the second's
  // finish time, the window begins at T0 + 100 and already excludes it, so a replay check resting
  // on the events alone would charge the 10 GiB again.
  const ContributionSnapshot again =
      reopened.settle_completed_download_at(first, T0, T0 + window - 50);
  EXPECT_EQ(again.opening_remaining_bytes, remaining_after_both);
}

}  // namespace
}  // namespace vellox_razod_agent::contribution_store
