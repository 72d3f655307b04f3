/*
 * Drives the download agent against a real database file in a temporary directory and checks
 * records, progress rows and thrown errors after each step. A pull goes through enqueue,
 * resolution, asset attempts and commits, verification, materialization for a model, and
 * completion, and the tests stop it at different points on that path. Opening another Agent on the
 * same file shows whether what was stored equals what was in memory. Damage is written through a
 * raw SQLite connection between two openings, because an agent reads the rows only when it is
 * built. The last test replaces the orderly restart with a child process killed at random moments.
 */
#include "vellox-razod-agent/src/stores/state/agent.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/process.hpp"
#include "base/sqlite.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"

namespace vellox_razod_agent::state {
namespace {

using repository::AssetProgressState;
using repository::DownloadClosure;
using repository::SqliteStateRepository;
using testing::hub_command;
using testing::public_envelope;
using testing::signed_bytes;

// Ids counted up from 1, so that tests know them.
class CountingIds final : public IdSource {
 public:
  // Pads the counter with zeros on the left to 32 characters, so the first id is 31 zeros and a 1.
  // Every Agent from open() gets its own counter starting there, so a test that creates downloads
  // from two agents on one database would ask for the same id twice.
  std::string next_id() override {
    ++next_;
    std::string text = std::to_string(next_);
    return std::string(32 - text.size(), '0') + text;
  }

 private:
  std::uint64_t next_ = 0;
};

// Turns the outcome of a call into a value that can be compared: the error of an AgentFailure, or
// nullopt when the call returned. Any other exception passes through and fails the test. The call
// really runs, so one that is wrongly accepted also leaves its change in the store.
template <class F>
std::optional<AgentError> error_of(F&& call) {
  try {
    call();
    return std::nullopt;
  } catch (const AgentFailure& failure) {
    return failure.error();
  }
}

class AgentTest : public ::testing::Test {
 protected:
  // Tests touch this path with a raw connection only after open() has run once, since the tables
  // they write to come from that first opening.
  std::filesystem::path db() const { return dir_.path() / "state-v1" / "agent-state.db"; }
  // Each call loads a new Agent from the file. Agents opened earlier keep the records they loaded
  // and do not see rows that are written later by another connection.
  Agent open() {
    return Agent::with_repository(testing::test_resolver(), std::make_unique<CountingIds>(),
                                  PRODUCT_CACHE_LIMIT_BYTES, Mode::Auto,
                                  SqliteStateRepository::open_selected(db(), std::nullopt));
  }

  // The framework builds one fixture per test, so every test starts with an empty directory and no
  // downloads.
  base::testing::TempDir dir_;
};

TEST(SystemSources, ClockTextAndIds) {
  SystemClock clock;
  const std::string now = clock.now();
  // Fatal on purpose: the fixed positions below would read past the end of a shorter text. In
  // "2026-12-28T05:43:13.120Z" the T is at index 10, the dot at 19 and the Z at 23.
  ASSERT_EQ(now.size(), 24u);
  EXPECT_TRUE(is_timestamp(now));
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], '.');
  EXPECT_EQ(now.back(), 'Z');
  SystemIds ids(0);
  const std::string first = ids.next_id();
  const std::string second = ids.next_id();
  EXPECT_TRUE(is_lower_hex(first, 32));
  // Both ids may fall on the same clock reading in the same process; the counter in the hashed
  // input is what keeps them apart.
  EXPECT_NE(first, second);
  // A counter at its maximum has no next value. The source must refuse here, since wrapping round
  // would lead it back to counter values it may have used already.
  SystemIds exhausted(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(error_of([&] { exhausted.next_id(); }), AgentError::InvalidDownloadId);
}

// The key decides whether a call creates a download or finds one. The test covers the repeat, the
// finished download, the second key and the refusals, all on one agent so that each case meets the
// state left by the earlier ones.
TEST_F(AgentTest, EnqueueIsIdempotentByKey) {
  Agent agent = open();
  const PullCommand command = hub_command();
  const Enqueued first = agent.enqueue_download_inner(command, "key-1");
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.record.status, DownloadStatus::Queued);
  EXPECT_EQ(first.record.stage, "queued");
  // A queued download has not begun, so none of the fields filled by later stages may be set yet.
  EXPECT_FALSE(first.record.started_at || first.record.resolved_revision ||
               first.record.finished_at || first.record.error);

  const Enqueued again = agent.enqueue_download_inner(command, "key-1");
  EXPECT_FALSE(again.created);
  // The whole record is compared, not only its id, so a repeat that changed a stored field would
  // show here.
  EXPECT_EQ(again.record, first.record);
  // A terminal download is still the answer for its key.
  agent.cancel(first.record.id);
  EXPECT_EQ(agent.enqueue_download_inner(command, "key-1").record.status,
            DownloadStatus::Cancelled);
  // Two keys with equal commands are two downloads.
  EXPECT_TRUE(agent.enqueue_download_inner(command, "key-2").created);

  // The first variant is a valid command that differs from the stored one in its mode alone; the
  // second is no valid command at all.
  PullCommand direct = command;
  direct.mode = Mode::Direct;
  PullCommand invalid = command;
  invalid.source.repository = "bad";
  struct Case {
    const char* name;
    PullCommand command;
    std::string key;
    AgentError error;
  };
  // The first row shows that the comparison behind a key covers the mode and not just the
  // repository. The last row breaks both arguments at once, which pins down the order of the
  // checks: the command is judged before the key.
  for (const Case& c : std::vector<Case>{
           {"same key, other mode", direct, "key-1", AgentError::IdempotencyConflict},
           {"201-byte key", command, std::string(201, 'k'), AgentError::InvalidIdempotencyKey},
           {"key starting with a dash", command, "-key", AgentError::InvalidIdempotencyKey},
           {"bad command before bad key", invalid, "-key", AgentError::InvalidCommand},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { agent.enqueue_download_inner(c.command, c.key); }), c.error);
  }
  // Only "key-1" and "key-2" made downloads; the four refused calls must not leave a record
  // behind.
  EXPECT_EQ(agent.downloads().downloads.size(), 2u);
}

TEST_F(AgentTest, AgentAloneFailsANewPullAtOnce) {
  Agent agent = open();
  const DownloadRecord record = agent.ipc_start_download(hub_command(), "key-1");
  EXPECT_EQ(record.status, DownloadStatus::Failed);
  EXPECT_EQ(record.error, PublicError::OriginUnavailable);
  // Both times are set, so the pull was begun and then closed. A pull stopped while still queued
  // would have no started_at.
  EXPECT_TRUE(record.started_at && record.finished_at);
  // A repeated start answers the stored record unchanged.
  EXPECT_EQ(agent.ipc_start_download(hub_command(), "key-1"), record);
}

// Three downloads are stopped in three ways to separate what cancel may still change and what may
// be resumed: one never begun, one failed for lack of storage, one failed in verification.
TEST_F(AgentTest, CancelAndResume) {
  Agent agent = open();
  const std::string queued = agent.enqueue_download_inner(hub_command("o/a"), "a").record.id;
  const std::string storage = agent.enqueue_download_inner(hub_command("o/b"), "b").record.id;
  const std::string verify = agent.enqueue_download_inner(hub_command("o/c"), "c").record.id;
  // The first download is left out on purpose: it must stay without started_at for the refused
  // resume further down.
  for (const std::string& id : {storage, verify}) agent.begin_resolution(id);
  agent.fail_internal(storage, PublicError::StorageUnavailable);
  const DownloadRecord verification_failed =
      agent.fail_internal(verify, PublicError::VerificationFailed);

  // A verification failure is final, so cancel answers the record as it is. The storage failure
  // below can still be taken up again, so there cancel does change the status and clears the
  // error.
  EXPECT_EQ(agent.cancel(verify), verification_failed);  // unchanged
  const DownloadRecord cancelled = agent.cancel(storage);
  EXPECT_EQ(cancelled.status, DownloadStatus::Cancelled);
  EXPECT_FALSE(cancelled.error);
  // An id in upper-case digits matches no stored id and is answered as not found, not as a
  // malformed argument.
  EXPECT_EQ(error_of([&] { agent.cancel(std::string(32, 'A')); }), AgentError::DownloadNotFound);

  // Resuming clears finished_at and the cancel request but keeps the original started_at. The
  // download is then resolving again, which is why the second resume is an invalid transition.
  const DownloadRecord resumed = agent.resume_after_storage_available(storage);
  EXPECT_EQ(resumed.status, DownloadStatus::Resolving);
  EXPECT_FALSE(resumed.finished_at || resumed.cancel_requested);
  EXPECT_EQ(resumed.started_at, cancelled.started_at);
  EXPECT_EQ(error_of([&] { agent.resume_after_storage_available(storage); }),
            AgentError::InvalidTransition);

  // Cancelled while queued: a resolving record without started_at is no valid record.
  agent.cancel(queued);
  EXPECT_EQ(error_of([&] { agent.resume_after_storage_available(queued); }),
            AgentError::StateCorrupt);
  // The refused resume must leave memory untouched as well. That holds because a changed record is
  // validated and stored before it replaces the one in memory.
  EXPECT_EQ(agent.download(queued).status, DownloadStatus::Cancelled);

  // Everything reads back the same after a restart.
  const DownloadList before = agent.downloads();
  // The new agent is built while the first is still alive, so the comparison sets the first one's
  // memory against what the database holds.
  const DownloadList after = open().downloads();
  EXPECT_EQ(after.downloads, before.downloads);
  const AgentStatus status = open().status();
  // Only the resumed download is active; the other two are failed and cancelled. Nothing was
  // completed, so no verified bytes are counted.
  EXPECT_EQ(status.active_downloads, 1u);
  EXPECT_EQ(status.cache.verified_bytes, 0u);
  EXPECT_EQ(status.cache.limit_bytes, PRODUCT_CACHE_LIMIT_BYTES);
}

// Fills the store to MAX_DOWNLOADS and checks who has to give way. The rows start out queued, so
// at first nothing may be dropped.
TEST_F(AgentTest, CapacityIsOneThousandDownloadsAndFinishedOnesMakeRoom) {
  // This agent only brings the database and its tables into being. It loaded an empty store and is
  // not used again.
  Agent agent = open();
  // One transaction for all rows keeps the setup fast; the agent reads them at start.
  {
    base::sqlite::Connection raw = base::sqlite::Connection::open(db());
    raw.execute_statements("BEGIN");
    for (int i = 0; i < 1000; ++i) {
      const PullCommand command = hub_command("o/m" + std::to_string(i));
      std::string id = std::to_string(i + 1);
      // Row i gets the decimal i + 1 filled up with the letter a: i = 3 has key "k3" and an id of
      // 31 a's and a 4. The result is still lower-case hex and cannot meet the zero-padded ids of
      // CountingIds.
      id = std::string(32 - id.size(), 'a') + id;
      const DownloadRecord record = DownloadRecord::queued(command, id, "2026-12-28T05:43:13.120Z");
      // The documents go through the repository's own encoder so that the stored digests fit the
      // bytes. With digests that do not fit, the rows would load as damaged and the test would
      // measure something else.
      const auto c = repository::encode_document(command.to_json());
      const auto r = repository::encode_document(record.to_json());
      auto blob = [](const std::string& text) { return base::Bytes(text.begin(), text.end()); };
      raw.execute(
          "INSERT INTO download_state (id, idempotency_key, command_json, command_sha256, "
          "record_json, record_sha256, generation, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?7)",
          {id, "k" + std::to_string(i), blob(c.bytes), c.sha256, blob(r.bytes), r.sha256,
           record.created_at});
    }
    // The rows become visible to other connections only with this commit, so it has to come before
    // the next open().
    raw.commit();
  }
  Agent full = open();
  EXPECT_EQ(full.downloads().downloads.size(), 1000u);
  // All thousand downloads are active, and an active one is never dropped for a newcomer.
  EXPECT_EQ(error_of([&] { full.enqueue_download_inner(hub_command("o/new"), "new"); }),
            AgentError::CapacityExceeded);
  // A known key is answered before room is looked for, so a full store still serves repeated
  // requests.
  EXPECT_FALSE(full.enqueue_download_inner(hub_command("o/m7"), "k7").created);

  // A finished download makes room: it goes with its key, and its id is not found any more.
  const std::string finished = std::string(31, 'a') + "4";  // the download of "k3"
  // Cancelling frees no place by itself; it makes the download finished, and the next enqueue then
  // drops it.
  full.cancel(finished);
  EXPECT_TRUE(full.enqueue_download_inner(hub_command("o/new"), "new").created);
  EXPECT_EQ(error_of([&] { full.download(finished); }), AgentError::DownloadNotFound);
  // The key went with its download, so this counts as a new pull. The place was taken by "new" and
  // all thousand are active again, hence the refusal instead of the old cancelled record.
  EXPECT_EQ(error_of([&] { full.enqueue_download_inner(hub_command("o/m3"), "k3"); }),
            AgentError::CapacityExceeded);
  Agent reopened = open();
  // 999 of the first rows and the new one: the drop and the insert both reached the database.
  EXPECT_EQ(reopened.downloads().downloads.size(), 1000u);
  EXPECT_EQ(error_of([&] { reopened.download(finished); }), AgentError::DownloadNotFound);

  // A damaged row shows as failed but is kept: it never makes room.
  const std::string damaged = std::string(31, 'a') + "9";
  {
    base::sqlite::Connection raw = base::sqlite::Connection::open(db());
    // The record text stays and only its digest is replaced, so the two no longer match while the
    // command of the row still reads.
    raw.execute("UPDATE download_state SET record_sha256 = ?1 WHERE id = ?2",
                {std::string(64, '0'), damaged});
    raw.commit();
  }
  Agent damaged_store = open();
  EXPECT_EQ(damaged_store.download(damaged).error, PublicError::StateCorrupt);
  // The damaged row reads as failed, which is otherwise a finished status, and the other 999 are
  // queued. A choice by status alone would delete the damaged row and accept this call.
  EXPECT_EQ(error_of([&] { damaged_store.enqueue_download_inner(hub_command("o/next"), "next"); }),
            AgentError::CapacityExceeded);
  EXPECT_EQ(damaged_store.download(damaged).error, PublicError::StateCorrupt);
}

// Each block opens its own agent and lets it go at the end, so every stage has to work from what
// the previous one stored.
TEST_F(AgentTest, PullToCompletionAcrossRestarts) {
  const PullCommand command = hub_command("owner/name", Target::Model);
  std::string id;
  {
    Agent agent = open();
    id = agent.enqueue_download_inner(command, "key-1").record.id;
    EXPECT_EQ(agent.begin_resolution(id).first.status, DownloadStatus::Resolving);
    // This one call verifies the signed bytes, stores the plans and moves the record on to
    // downloading. The 512 bytes are what the transport asset costs to fetch, the 4096 the size of
    // the content it stands for.
    const DownloadRecord resolved = agent.accept_owned_resolution_bytes(id, signed_bytes(command));
    EXPECT_EQ(resolved.status, DownloadStatus::Downloading);
    EXPECT_EQ(resolved.resolved_revision, std::string(40, 'c'));
    EXPECT_EQ(resolved.required_transport_bytes, 512u);
    EXPECT_EQ(resolved.logical_bytes, 4096u);
  }
  {
    // Both plans, the envelope and the initial progress rows were committed together.
    Agent agent = open();
    EXPECT_EQ(agent.download(id).status, DownloadStatus::Downloading);
    EXPECT_EQ(agent.transport_plan(id).totals.physical_bytes, 512u);
    EXPECT_EQ(agent.origin_plan(id).files.size(), 1u);
    EXPECT_EQ(agent.resolved_pull(id).assets, 1u);
    const auto assets = agent.asset_progresses(id);
    ASSERT_EQ(assets.size(), 1u);
    EXPECT_EQ(assets[0].state, AssetProgressState::Pending);
    // The origin rows exist from the start although the transport assets are being used, so a
    // later fallback finds them in place.
    ASSERT_TRUE(agent.repository().origin_file(id, 0));

    // This attempt outlives the agent: the next block commits the asset without beginning a new
    // one.
    agent.begin_asset_attempt(id, 0, "origin-hub");
    agent.record_asset_transfer_range(id, 0, SourceClass::Origin, 0, 100);
    // Only 100 of the 512 bytes are there and the asset is not verified, so the download may not
    // leave the transfer stage.
    EXPECT_EQ(error_of([&] { agent.begin_verification(id); }), AgentError::AccountingIncomplete);
  }
  {
    Agent agent = open();
    const repository::AssetProgress asset = agent.asset_progress(id, 0);
    EXPECT_EQ(asset.resume_offset(), 100u);
    // The staged counts have to explain the whole asset: start 100 plus 412 transferred plus 0
    // prestaged gives the expected 512. The 100 bytes from before the restart were counted when
    // their range was recorded and appear only as the start offset.
    agent.commit_staged_asset(id, 0, "origin-hub", SourceClass::Origin,
                              {.transport_id = asset.transport_id,
                               .path = asset.path,
                               .sha256 = asset.expected_sha256,
                               .bytes = asset.expected_bytes,
                               .start_offset = 100,
                               .transferred_bytes = asset.expected_bytes - 100,
                               .prestaged_bytes = 0});
    EXPECT_EQ(agent.begin_verification(id).status, DownloadStatus::Verifying);
  }
  {
    Agent agent = open();
    // A model must be materialized between verification and completion, so completing it straight
    // from verifying is refused.
    EXPECT_EQ(error_of([&] { agent.complete(id); }), AgentError::InvalidTransition);
    agent.begin_materialization(id);
    const DownloadRecord done = agent.complete(id);
    EXPECT_EQ(done.status, DownloadStatus::Completed);
    EXPECT_TRUE(done.finished_at);
  }
  Agent agent = open();
  EXPECT_EQ(agent.download(id).status, DownloadStatus::Completed);
  // The cache counts the 512 transport bytes that were verified, not the 4096 logical ones.
  EXPECT_EQ(agent.status().cache.verified_bytes, 512u);
  // The completed model is usable through its signed plan, and it is no quarn artifact.
  EXPECT_EQ(agent.verified_materialized_model_plan(id), agent.origin_plan(id));
  // The download is sound and completed, but a model does not qualify here, so the refusal is
  // about its kind and not about damage.
  EXPECT_EQ(error_of([&] { agent.verified_quarn_binary_resolution(id, false); }),
            AgentError::InvalidTransition);
}

TEST_F(AgentTest, OriginFallbackCountsTransportBytesAsDiscarded) {
  const PullCommand command = hub_command();
  Agent agent = open();
  const std::string id = agent.enqueue_download_inner(command, "key-1").record.id;
  agent.begin_resolution(id);
  agent.accept_owned_resolution_bytes(id, signed_bytes(command));
  // The peer delivers 100 of 512 bytes before the download gives up on the transport assets.
  agent.begin_asset_attempt(id, 0, "peer-a");
  agent.record_asset_transfer_range(id, 0, SourceClass::Peer, 0, 100);

  // The 100 bytes are not taken back but move to the discarded count, and the requirement changes
  // from 512 transport bytes to the 4096 bytes of the origin file.
  const DownloadRecord rebased = agent.activate_origin_fallback(id);
  EXPECT_EQ(rebased.sources.discarded_bytes, 100u);
  EXPECT_EQ(rebased.required_transport_bytes, 4096u);
  EXPECT_EQ(agent.activate_origin_fallback(id), rebased);  // repeated: unchanged
  // From here on the origin files are the active closure and the transport assets are shut, so
  // even a correct attempt on asset 0 is refused.
  EXPECT_EQ(agent.active_closure(id), DownloadClosure::Origin);
  EXPECT_EQ(error_of([&] { agent.begin_asset_attempt(id, 0, "peer-a"); }),
            AgentError::InvalidTransition);

  agent.begin_origin_file_attempt(id, 0, "hub");
  agent.record_origin_file_transfer_range(id, 0, 0, 4096);
  // All 4096 bytes are recorded, yet the file was never committed as staged. Received bytes alone
  // do not open verification.
  EXPECT_EQ(error_of([&] { agent.begin_verification(id); }), AgentError::AccountingIncomplete);
  Agent reopened = open();  // the origin accounting holds across a restart
  // The total keeps the discarded part: 100 from the peer plus 4096 from the origin.
  EXPECT_EQ(reopened.download(id).downloaded_bytes, 4196u);
}

// A resolution that cannot be accepted does not throw: the call answers a failed record. Bytes
// that parse but do not fit the pull, the signature or the time window are denied by policy, while
// bytes that do not parse count as a failed operation.
TEST_F(AgentTest, SignedResolutionMustBelongToThePull) {
  Agent agent = open();
  const PullCommand command = hub_command();
  struct Case {
    const char* name;
    std::string bytes;
    PublicError error;
  };
  // Differs from the pull in its target only, so the case shows that the target takes part in the
  // match.
  PullCommand other_target = command;
  other_target.target = Target::Model;
  std::string tampered = testing::signed_envelope(command).canonical_bytes();
  // Flipping the lowest bit turns a digit into its neighbour, such as 4 into 5 or 9 into 8. The
  // text keeps its length and stays valid JSON, so the case reaches the signature check instead of
  // failing in the parser.
  tampered[tampered.find(",", tampered.find("\"issued_unix\":")) - 1] ^= 1;  // its last digit
  const std::uint64_t long_ago = testing::unix_now() - 10 * 86400;
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {"signed for another target",
            testing::signed_envelope(command, testing::unix_now(), &other_target).canonical_bytes(),
            PublicError::PolicyDenied},
           {"signed for another pull", signed_bytes(hub_command("owner/other")).bytes,
            PublicError::PolicyDenied},
           {"signature broken", tampered, PublicError::PolicyDenied},
           {"window passed", testing::signed_envelope(command, long_ago).canonical_bytes(),
            PublicError::PolicyDenied},
           {"not JSON", "{", PublicError::OperationFailed},
       }) {
    SCOPED_TRACE(c.name);
    // Every case needs a fresh key; a used one would answer the failed download of the case
    // before.
    const std::string id =
        agent.enqueue_download_inner(command, "k-" + std::to_string(++n)).record.id;
    agent.begin_resolution(id);
    const DownloadRecord failed = agent.accept_owned_resolution_bytes(id, {.bytes = c.bytes});
    EXPECT_EQ(failed.status, DownloadStatus::Failed);
    EXPECT_EQ(failed.error, c.error);
    // A refused resolution must leave no progress rows, since they are stored together with the
    // accepted plans or not at all.
    EXPECT_TRUE(agent.repository().assets(id).empty());
  }
}

// Drives a new pull of `command` to completion; returns its id.
std::string complete_pull(Agent& agent, const PullCommand& command, const std::string& key,
                          std::optional<std::string> envelope = std::nullopt) {
  const std::string id = agent.enqueue_download_inner(command, key).record.id;
  agent.begin_resolution(id);
  // Without an envelope from the caller the command is signed here by the default helper. Tests
  // that depend on the permitted sources or the size pass their own.
  const DownloadRecord resolved = agent.accept_owned_resolution_bytes(
      id, {.bytes = envelope ? *envelope : signed_bytes(command).bytes});
  // The key is printed because one test calls this several times. The check does not stop the
  // function, so later steps may report further failures after it.
  EXPECT_EQ(resolved.error, std::nullopt) << key;
  // Commits every asset in full from offset 0 with no range recorded before. The commit therefore
  // has to credit all the bytes itself, or verification would be refused below.
  for (const repository::AssetProgress& asset : agent.asset_progresses(id)) {
    agent.begin_asset_attempt(id, asset.ordinal, "origin-hub");
    agent.commit_staged_asset(id, asset.ordinal, "origin-hub", SourceClass::Origin,
                              {.transport_id = asset.transport_id,
                               .path = asset.path,
                               .sha256 = asset.expected_sha256,
                               .bytes = asset.expected_bytes,
                               .start_offset = 0,
                               .transferred_bytes = asset.expected_bytes,
                               .prestaged_bytes = 0});
  }
  agent.begin_verification(id);
  // A pull for the cache goes from verifying straight to completed; only a model has the extra
  // stage.
  if (command.target == Target::Model) agent.begin_materialization(id);
  agent.complete(id);
  return id;
}

// Every stored column of one row, as bytes.
std::vector<std::string> raw_row(const std::filesystem::path& db, const std::string& id) {
  base::sqlite::Connection raw = base::sqlite::Connection::open(db);
  // quote() writes each value as an SQL literal, so text, blobs and NULL stay distinct. It also
  // keeps the joined result usable: joining with a bare NULL, such as the resolution of a queued
  // download, would make the whole expression NULL.
  const auto row = raw.query_one(
      "SELECT quote(idempotency_key) || quote(command_json) || quote(command_sha256) || "
      "quote(record_json) || quote(record_sha256) || quote(resolution_json) || "
      "quote(signed_resolution_json) || quote(generation) || quote(updated_at) "
      "FROM download_state WHERE id = ?1",
      {base::sqlite::Value(id)});
  std::vector<std::string> out;
  if (row) out.push_back((*row)[0].text());
  // Progress rows follow in a fixed order, by table and then by ordinal, so that two snapshots can
  // be compared as plain vectors. A table name cannot be bound as a parameter and is therefore put
  // into the text from this list.
  for (const char* table : {"asset_progress", "origin_file_progress"}) {
    for (const auto& progress :
         raw.query(std::string("SELECT quote(completed_bytes) || quote(state) || quote(generation) "
                               "FROM ") +
                       table + " WHERE download_id = ?1 ORDER BY ordinal",
                   {base::sqlite::Value(id)})) {
      out.push_back(progress[0].text());
    }
  }
  return out;
}

// One damaged or unverifiable row no longer stops the agent: each is kept exactly as stored,
// listed as failed with "state_corrupt" and never resumed, offered or used, while the healthy
// downloads beside it go on.
TEST_F(AgentTest, DamagedRowsAreKeptListedAndNeverUsed) {
  std::string old_model, broken_record, broken_plan, broken_all, downloading, queued;
  {
    Agent agent = open();
    old_model = complete_pull(agent, hub_command("owner/old", Target::Model), "old");
    // Completed after the old model, so it is the newest completed one until its record is
    // damaged. The later check of the newest model depends on this order.
    broken_record = complete_pull(agent, hub_command("owner/new", Target::Model), "new");
    broken_plan = agent.enqueue_download_inner(hub_command("owner/plan"), "plan").record.id;
    // Left unfinished at downloading, which is what earns this row the full check when the agent
    // loads.
    agent.begin_resolution(broken_plan);
    agent.accept_owned_resolution_bytes(broken_plan, signed_bytes(hub_command("owner/plan")));
    broken_all = agent.enqueue_download_inner(hub_command("owner/all"), "all").record.id;
    downloading = agent.enqueue_download_inner(hub_command("owner/ok"), "ok").record.id;
    agent.begin_resolution(downloading);
    agent.accept_owned_resolution_bytes(downloading, signed_bytes(hub_command("owner/ok")));
    queued = agent.enqueue_download_inner(hub_command("owner/queued"), "queued").record.id;
  }
  {
    base::sqlite::Connection raw = base::sqlite::Connection::open(db());
    const std::string zeros(64, '0');
    raw.execute("UPDATE download_state SET record_sha256 = ?1 WHERE id = ?2",
                {zeros, broken_record});
    // The progress row no longer matches its plan: only the full check of an active one sees it.
    raw.execute(
        "UPDATE asset_progress SET expected_bytes = expected_bytes + 1 WHERE "
        "download_id = ?1",
        {base::sqlite::Value(broken_plan)});
    // With the command digest wrong too, not even the command of this row can be read, so no
    // record can be shown for it.
    raw.execute("UPDATE download_state SET record_sha256 = ?1, command_sha256 = ?1 WHERE id = ?2",
                {zeros, broken_all});
    raw.commit();
  }
  std::vector<std::vector<std::string>> before;
  for (const std::string& id : {broken_record, broken_plan, broken_all}) {
    // The snapshot is taken before the next agent opens, so anything that loading itself wrote to
    // a damaged row would show in the final comparison.
    before.push_back(raw_row(db(), id));
  }

  Agent agent = open();
  struct Case {
    const char* name;
    std::string id;
    DownloadStatus status;
    std::optional<PublicError> error;
  };
  for (const Case& c : std::vector<Case>{
           {"sound old model", old_model, DownloadStatus::Completed, std::nullopt},
           {"finished, record damaged", broken_record, DownloadStatus::Failed,
            PublicError::StateCorrupt},
           {"active, progress off its plan", broken_plan, DownloadStatus::Failed,
            PublicError::StateCorrupt},
           {"sound active", downloading, DownloadStatus::Downloading, std::nullopt},
           {"sound queued", queued, DownloadStatus::Queued, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    const DownloadRecord record = agent.download(c.id);
    EXPECT_EQ(record.status, c.status);
    EXPECT_EQ(record.error, c.error);
    if (c.error) {
      EXPECT_EQ(json_text(*record.error), "state_corrupt");
      EXPECT_EQ(record.to_json().at("error").as_string(), "state_corrupt");
      // Calls that would work on the download, use it or write to it answer StateCorrupt. Resume
      // judges the status shown first and finds no transition from it. Cancel treats the record
      // like any finished failure and hands it back.
      EXPECT_EQ(error_of([&] { agent.prepare_download_for_work(c.id); }), AgentError::StateCorrupt);
      EXPECT_EQ(error_of([&] { agent.resume_after_storage_available(c.id); }),
                AgentError::InvalidTransition);
      EXPECT_EQ(agent.cancel(c.id), record);  // answered, nothing written
      EXPECT_EQ(error_of([&] { agent.verified_materialized_model_plan(c.id); }),
                AgentError::StateCorrupt);
      EXPECT_EQ(error_of([&] { agent.fail_internal(c.id, PublicError::OperationFailed); }),
                AgentError::StateCorrupt);
    }
  }
  // A row of which nothing reads is not listed, but keeps its key and its place.
  EXPECT_EQ(agent.downloads().downloads.size(), 5u);
  EXPECT_EQ(error_of([&] { agent.download(broken_all); }), AgentError::DownloadNotFound);
  // The key stays taken although the download cannot be shown. Treating it as free would start a
  // second download beside the damaged row.
  EXPECT_EQ(error_of([&] { agent.enqueue_download_inner(hub_command("owner/all"), "all"); }),
            AgentError::StateCorrupt);
  // The model offered to peers is the newest sound one, not the damaged newer one.
  EXPECT_EQ(newest_completed_model(agent.downloads().downloads)->id, old_model);
  EXPECT_EQ(agent.verified_materialized_model_plan(old_model), agent.origin_plan(old_model));
  // These are the downloading and the queued one. The row with the damaged progress is still
  // stored as downloading but counts as failed.
  EXPECT_EQ(agent.status().active_downloads, 2u);
  // Only the old model contributes its 512 bytes; the completed download with the damaged record
  // adds nothing.
  EXPECT_EQ(agent.status().cache.verified_bytes, 512u);

  // The sound downloads go on, and nothing of the damaged rows was rewritten.
  agent.begin_resolution(queued);
  agent.begin_asset_attempt(downloading, 0, "origin-hub");
  agent.record_asset_transfer_range(downloading, 0, SourceClass::Origin, 0, 10);
  std::vector<std::vector<std::string>> after;
  for (const std::string& id : {broken_record, broken_plan, broken_all}) {
    after.push_back(raw_row(db(), id));
  }
  EXPECT_EQ(after, before);
  Agent reopened = open();
  EXPECT_EQ(reopened.download(broken_plan).error, PublicError::StateCorrupt);
  EXPECT_EQ(reopened.download(downloading).downloaded_bytes, 10u);
}

// A release that retires the key a finished download was signed with still starts; the download
// is refused where it is used, while an unfinished one signed with that key is failed.
TEST_F(AgentTest, RetiredResolutionKeyDeniesUseNotStart) {
  const PullCommand model = hub_command("owner/name", Target::Model);
  std::string completed, active;
  {
    Agent agent = open();
    completed = complete_pull(agent, model, "done");
    active = agent.enqueue_download_inner(hub_command("owner/active"), "active").record.id;
    agent.begin_resolution(active);
    agent.accept_owned_resolution_bytes(active, signed_bytes(hub_command("owner/active")));
  }
  const base::testing::Ed25519TestKey next_key(std::string(64, '7'));
  const std::vector<std::pair<std::string, resolution::Ed25519PublicKey>> keys{
      {"next-resolution-key", next_key.public_key()}};
  // The same set-up as open() except for the resolver, whose keyring holds only the next key. The
  // stored signatures are intact but name a key this agent does not know.
  Agent agent = Agent::with_repository(
      std::make_unique<runtime_resolution::SignedResolutionResolver>(
          runtime_resolution::NoResolutionSource{}, resolution::ResolutionKeyring::create(keys),
          std::make_unique<runtime_resolution::SystemResolutionClock>()),
      std::make_unique<CountingIds>(), PRODUCT_CACHE_LIMIT_BYTES, Mode::Auto,
      SqliteStateRepository::open_selected(db(), std::nullopt));
  // A finished download is not verified in full at start, so it still lists as completed and is
  // refused only when its plan is asked for. The active one below is checked at start and shows as
  // failed.
  EXPECT_EQ(agent.download(completed).status, DownloadStatus::Completed);
  EXPECT_EQ(error_of([&] { agent.verified_materialized_model_plan(completed); }),
            AgentError::StateCorrupt);
  EXPECT_EQ(agent.download(active).error, PublicError::StateCorrupt);
}

// An admission looks at the sizes of a row's documents before they are read: nullopt lets the read
// go on, an error refuses it. This one lets every row through.
const repository::Admission admit_all = [](const repository::DocumentSizes&) {
  return std::optional<repository::RepositoryError>();
};

// Only the newest of the four newest completed public models that permit peers and keep within
// the public bound is offered; the relay needs "relay" and exactly the signed command and plans.
TEST_F(AgentTest, PublicModelOfferAndRelayPermission) {
  using S = resolution::AuthorizedSourceClass;
  Agent agent = open();
  EXPECT_EQ(agent.public_model_generation(), std::nullopt);
  EXPECT_EQ(agent.public_model_offer(admit_all), std::nullopt);

  const PullCommand offered = hub_command("owner/offered", Target::Model);
  const resolution::ResolutionEnvelope offered_envelope =
      public_envelope(offered, {S::Origin, S::Peer});
  // Needs its own envelope, because the default one does not permit peers and the model would
  // never be offered.
  const std::string offered_id =
      complete_pull(agent, offered, "offered", offered_envelope.canonical_bytes());
  const PublicModelOffer expected{.command = offered,
                                  .transport_plan = offered_envelope.payload.transport,
                                  .origin_plan = offered_envelope.payload.origin};
  EXPECT_EQ(agent.public_model_offer(admit_all), expected);
  EXPECT_EQ(agent.public_model_generation(), offered_id);
  EXPECT_EQ(agent.verified_materialized_model_plan_admitted(offered_id, admit_all),
            offered_envelope.payload.origin);
  // The repository error given by the admission reaches the caller as the agent's own: Conflict
  // becomes StateConflict, and further down Storage becomes RepositoryStorage.
  EXPECT_EQ(error_of([&] {
              agent.verified_materialized_model_plan_admitted(
                  offered_id, [](const repository::DocumentSizes&) {
                    return std::optional(repository::RepositoryError::Conflict);
                  });
            }),
            AgentError::StateConflict);

  // Newer downloads that do not qualify are skipped; a cache pull is no candidate at all.
  const PullCommand relay_only = hub_command("owner/relay", Target::Model);
  // Permits the relay but not peers: the offer has to skip it, while the relay checks at the end
  // rely on it.
  const resolution::ResolutionEnvelope relay_envelope =
      public_envelope(relay_only, {S::Origin, S::Relay});
  const std::string relay_id =
      complete_pull(agent, relay_only, "relay", relay_envelope.canonical_bytes());
  // Permits every source used here and fails on size alone, being one byte over the 8388608 that
  // the public bound still accepts.
  const PullCommand oversized = hub_command("owner/big", Target::Model);
  complete_pull(
      agent, oversized, "big",
      public_envelope(oversized, {S::Origin, S::Peer, S::Relay}, 8388609).canonical_bytes());
  const std::string origin_only =
      complete_pull(agent, hub_command("owner/plain", Target::Model), "plain");
  complete_pull(
      agent, hub_command("owner/cache"), "cache",
      public_envelope(hub_command("owner/cache"), {S::Origin, S::Peer}).canonical_bytes());
  // The generation follows the newest completed model whether or not it can be offered. The cache
  // pull completed after it does not count.
  EXPECT_EQ(agent.public_model_generation(), origin_only);
  // The search runs through plain, big and relay before it reaches the offered model, which is the
  // fourth and last one examined.
  EXPECT_EQ(agent.public_model_offer(admit_all), expected);
  // The admission sees the six document sizes; its refusal is the answer.
  std::vector<repository::DocumentSizes> seen;
  EXPECT_EQ(error_of([&] {
              agent.public_model_offer([&](const repository::DocumentSizes& sizes) {
                seen.push_back(sizes);
                return std::optional(repository::RepositoryError::Storage);
              });
            }),
            AgentError::RepositoryStorage);
  // One entry shows that the refusal ended the search at the first candidate; going on would have
  // asked once for each of the four.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_GT(seen[0][3], 0u);
  EXPECT_GT(seen[0][5], 0u);
  // A fourth newer candidate pushes the qualifying one out of the four examined.
  complete_pull(agent, hub_command("owner/plain2", Target::Model), "plain2");
  // The four newest are now plain2, plain, big and relay, and none of them qualifies. The offered
  // model is still sound but stands fifth.
  EXPECT_EQ(agent.public_model_offer(admit_all), std::nullopt);

  const transport::TransportPlan& plan = relay_envelope.payload.transport;
  const origin::OriginPlan& origin = relay_envelope.payload.origin;
  origin::OriginPlan other_origin = origin;
  // One changed path is enough to make this another plan. Together with the changed revision below
  // it shows that the comparison covers the contents and not just the repository.
  other_origin.files[0].path = "other.gguf";
  PullCommand other_command = relay_only;
  other_command.source.requested_revision = "dev";
  struct Case {
    const char* name;
    std::string id;
    PullCommand command;
    origin::OriginPlan origin;
    bool permitted;
  };
  for (const Case& c : std::vector<Case>{
           {"signed for the relay", relay_id, relay_only, origin, true},
           {"another origin plan", relay_id, relay_only, other_origin, false},
           {"another command", relay_id, other_command, origin, false},
           {"no relay in its policy", offered_id, offered, offered_envelope.payload.origin, false},
       }) {
    SCOPED_TRACE(c.name);
    // The offered download is asked with its own transport plan, so the missing relay permission
    // is the one reason left for its refusal.
    const transport::TransportPlan& t =
        c.id == offered_id ? offered_envelope.payload.transport : plan;
    EXPECT_EQ(agent.permits_model_relay(c.id, c.command, t, c.origin), c.permitted);
  }
  // A download that exists but does not qualify is answered with false; an id that does not exist
  // is an error.
  EXPECT_EQ(
      error_of([&] { agent.permits_model_relay(std::string(32, 'f'), relay_only, plan, origin); }),
      AgentError::DownloadNotFound);
}

// A superframe opens its assets together and commits them in one write; a refused receipt counts
// nothing and changes no row.
TEST_F(AgentTest, SuperframeAttemptsAndDurableCommits) {
  const PullCommand command = hub_command("owner/frames", Target::Model);
  const resolution::ResolutionEnvelope envelope =
      public_envelope(command, {resolution::AuthorizedSourceClass::Origin});
  std::string id;
  {
    Agent agent = open();
    id = agent.enqueue_download_inner(command, "frames").record.id;
    agent.begin_resolution(id);
    agent.accept_owned_resolution_bytes(id, {.bytes = envelope.canonical_bytes()});
    const auto before = agent.asset_progresses(id);
    // Three bad lists: a repeated ordinal, no ordinal, and one outside the plan. In the last,
    // asset 1 would be fine by itself, so the unchanged rows afterwards show that nothing is
    // opened unless all can be.
    EXPECT_EQ(error_of([&] {
                agent.begin_superframe_attempt(id, {1, 2, 1}, "peer-a");
              }),
              AgentError::InvalidAsset);
    EXPECT_EQ(error_of([&] { agent.begin_superframe_attempt(id, {}, "peer-a"); }),
              AgentError::InvalidAsset);
    EXPECT_EQ(error_of([&] {
                agent.begin_superframe_attempt(id, {1, 9}, "peer-a");
              }),
              AgentError::InvalidAsset);
    EXPECT_EQ(agent.asset_progresses(id), before);
    // The rows come back in the order asked for, so ordinal 2 is first. An attempt count of 1
    // confirms that the refused calls did not count as attempts.
    const auto opened = agent.begin_superframe_attempt(id, {2, 1}, "peer-a");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].ordinal, 2u);
    EXPECT_EQ(opened[1].attempts, 1u);
    EXPECT_EQ(opened[1].selected_source, "peer-a");
  }
  // The receipts are judged by a new agent, so the attempts opened above have to be found in the
  // database.
  Agent agent = open();
  const transport::TransportPlan& plan = envelope.payload.transport;
  // Builds a receipt entry that matches the plan exactly, with the whole asset transferred from
  // offset 0. The faulty receipts below are copies of a good one with a single thing wrong.
  const auto staged = [&](std::uint64_t ordinal) {
    const transport::TransportAsset& asset = plan.assets[ordinal];
    return std::pair{ordinal, StagedAsset{.transport_id = asset.transport_id,
                                          .path = asset.path,
                                          .sha256 = asset.sha256,
                                          .bytes = asset.bytes,
                                          .start_offset = 0,
                                          .transferred_bytes = asset.bytes,
                                          .prestaged_bytes = 0}};
  };
  const DurableSuperframeReceipt good{.download_id = id,
                                      .revision_id = plan.revision_id,
                                      .entries = {staged(1), staged(2)},
                                      .marker = 0};
  DurableSuperframeReceipt other_revision = good;
  other_revision.revision_id = std::string(64, '0');
  DurableSuperframeReceipt refused_marker = good;
  refused_marker.marker = REFUSED_SUPERFRAME_MARKER;
  DurableSuperframeReceipt empty = good;
  empty.entries.clear();
  DurableSuperframeReceipt unopened = good;
  unopened.entries.push_back(staged(0));  // never attempted from this source
  DurableSuperframeReceipt repeated = good;
  repeated.entries.push_back(staged(1));
  DurableSuperframeReceipt wrong_digest = good;
  wrong_digest.entries[1].second.sha256 = std::string(64, '0');
  DurableSuperframeReceipt short_count = good;
  // The start offset and both counts now add up to one byte less than the size.
  short_count.entries[0].second.transferred_bytes -= 1;
  struct Case {
    const char* name;
    DurableSuperframeReceipt receipt;
    std::string source;
  };
  const auto rows_before = agent.asset_progresses(id);
  // Each receipt has to be refused as a whole, even where its other entries are correct. The last
  // case uses the good receipt but names a source other than the one that opened the attempts.
  for (const Case& c : std::vector<Case>{{"another revision", other_revision, "peer-a"},
                                         {"refused marker", refused_marker, "peer-a"},
                                         {"no entries", empty, "peer-a"},
                                         {"an asset not opened", unopened, "peer-a"},
                                         {"a repeated asset", repeated, "peer-a"},
                                         {"another digest", wrong_digest, "peer-a"},
                                         {"bytes that do not add up", short_count, "peer-a"},
                                         {"another source", good, "peer-b"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] {
                agent.commit_durable_superframe(id, c.source, SourceClass::Peer, c.receipt);
              }),
              AgentError::InvalidAsset);
  }
  EXPECT_EQ(agent.asset_progresses(id), rows_before);
  EXPECT_EQ(agent.download(id).downloaded_bytes, 0u);

  const auto [record, rows] =
      agent.commit_durable_superframe(id, "peer-a", SourceClass::Peer, good);
  // The two assets of the frame bring 64 and 1000 bytes, all credited to the peer. Asset 0 is not
  // part of the frame and adds nothing.
  EXPECT_EQ(record.downloaded_bytes, 64u + 1000u);
  EXPECT_EQ(record.sources.peer_bytes, 64u + 1000u);
  ASSERT_EQ(rows.size(), 2u);
  for (const repository::AssetProgress& row : rows) {
    EXPECT_EQ(row.state, AssetProgressState::Verified);
    EXPECT_EQ(row.completed_bytes, row.expected_bytes);
    // One shared time for both rows fits the single write; separate commits could have stamped
    // them differently.
    EXPECT_EQ(row.verified_at, rows[0].verified_at);
  }
  EXPECT_EQ(
      error_of([&] { agent.commit_durable_superframe(id, "peer-a", SourceClass::Peer, good); }),
      AgentError::InvalidAsset);  // already verified
  Agent reopened = open();
  EXPECT_EQ(reopened.download(id), record);
  // The receipt listed asset 1 before asset 2, so the second row returned belongs to ordinal 2.
  EXPECT_EQ(reopened.asset_progress(id, 2), rows[1]);
}

TEST(PublicPlanBound, LimitsOfAPublicPlan) {
  using S = resolution::AuthorizedSourceClass;
  const PullCommand command = hub_command("owner/name", Target::Model);
  // Takes the pull apart from the envelope so that a case can pass a command other than the one
  // signed.
  const auto bounded = [&](const resolution::ResolutionEnvelope& envelope,
                           const PullCommand& pull) {
    return native_public_plan_bounded(pull, envelope.payload.transport, envelope.payload.origin,
                                      envelope.resolved_pull());
  };
  PullCommand direct = command;
  direct.mode = Mode::Direct;
  PullCommand cache = command;
  cache.target = Target::Cache;
  EXPECT_TRUE(bounded(public_envelope(command, {S::Origin}), command));
  // The limit is inclusive: 8388608, which is 8 times 1024 times 1024, still passes, and one more
  // does not.
  EXPECT_TRUE(bounded(public_envelope(command, {S::Origin}, 8388608), command));
  EXPECT_FALSE(bounded(public_envelope(command, {S::Origin}, 8388609), command));
  EXPECT_FALSE(bounded(public_envelope(command, {S::Origin}), direct));
  EXPECT_FALSE(bounded(public_envelope(command, {S::Origin}), cache));
  EXPECT_FALSE(bounded(testing::signed_envelope(command), command));  // origin-only, no objects
  const resolution::ResolutionEnvelope envelope = public_envelope(command, {S::Origin});
  ResolvedPull reused = envelope.resolved_pull();
  // A single byte reused locally already disqualifies the pull, although the command and both
  // plans are unchanged.
  reused.local_reused_bytes = 1;
  EXPECT_FALSE(native_public_plan_bounded(command, envelope.payload.transport,
                                          envelope.payload.origin, reused));
  ResolvedPull scoped = envelope.resolved_pull();
  // Only the scope text changes here; a pull scoped to the origin alone is not a public one.
  scoped.policy_scope = "origin-only:" + std::string(64, 'a');
  EXPECT_FALSE(native_public_plan_bounded(command, envelope.payload.transport,
                                          envelope.payload.origin, scoped));
}

// Kills the driver at random points of its loop, 200 times; every reopening must find a store
// that passes every check, with memory equal to the database and nothing committed lost. A driver
// that finished its downloads is checked the same way and the next round starts a new database.
TEST_F(AgentTest, SurvivesKillsAtRandomPoints) {
  // A fixed seed repeats the same sequence of delays on every run. Where a kill lands in the
  // driver still depends on scheduling.
  std::mt19937 random(20261228);
  std::uniform_int_distribution<int> delay_us(0, 40000);
  std::size_t last_count = 0;
  int kills = 0;
  int finished = 0;
  int logs_left = 0;
  // Counts kills and not rounds: a driver that finishes before its signal does not count, so there
  // may be more than 200 rounds.
  while (kills < 200) {
    SCOPED_TRACE(kills);
    base::process::Child child =
        base::process::Child::spawn({.argv = {VELLOX_DOWNLOAD_STATE_TEST_CHILD, db().string()},
                                     .stdout_spec = {.kind = base::process::Stream::Pipe},
                                     .stderr_spec = {.kind = base::process::Stream::Inherit}});
    // The delay starts only once the driver reports that it is running. Otherwise many kills would
    // fall into process start-up and hit no write.
    const std::optional<std::string> ready =
        base::testing::read_line(child.stdout_pipe().get(), std::chrono::seconds(30));
    ASSERT_EQ(ready, "ready\n");
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    // SIGKILL cannot be caught, so the driver gets no chance to finish a write or close its
    // database.
    child.send_signal(SIGKILL);
    const base::process::ExitStatus status = child.wait();
    // Killed or finished are the two accepted endings. An exit with a failure code means that the
    // driver met an error of its own.
    ASSERT_TRUE(status.signal || status.success()) << "the driver failed";
    kills += status.signal ? 1 : 0;
    // The killed writer leaves its log beside the database; opening recovers it.
    const std::filesystem::path log = db().string() + "-wal";
    // Has to be measured before the agent opens below, since that opening recovers the log and may
    // empty or remove it.
    if (std::filesystem::exists(log) && std::filesystem::file_size(log) > 0) ++logs_left;

    Agent agent = open();
    // The rows are read from the database and compared with the agent's memory. A set refuses a
    // value it already holds, so a repeated id or key shows as a failed insert.
    const std::vector<repository::StoredDownload> rows = agent.repository().list();
    std::set<std::string> ids;
    std::set<std::string> keys;
    for (const repository::StoredDownload& row : rows) {
      EXPECT_TRUE(ids.insert(row.record.id).second);
      EXPECT_TRUE(keys.insert(row.idempotency_key).second);
      EXPECT_EQ(agent.download(row.record.id), row.record);
      // The total and the counts per source are stored in one record, so they must agree whatever
      // moment the kill hit.
      EXPECT_EQ(row.record.downloaded_bytes, row.record.sources.downloaded());
    }
    EXPECT_EQ(agent.downloads().downloads.size(), rows.size());
    // Rounds share one database until a driver finishes, so a smaller count than in the last round
    // would mean that a committed download was lost.
    EXPECT_GE(rows.size(), last_count);
    last_count = rows.size();
    if (status.success()) {
      for (const DownloadRecord& record : agent.downloads().downloads) {
        EXPECT_EQ(record.status, DownloadStatus::Completed);
      }
      ++finished;
      // The next round begins with an empty database; keeping the old count would make its
      // comparison fail.
      last_count = 0;
      // The log and the shared-memory file have to go with the database. A log left behind would
      // lie beside a new database it does not belong to.
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(db().string() + suffix);
      }
    }
  }
  // The kills fell between writes of every kind: whole runs were completed in between.
  EXPECT_GT(finished, 0);
  // At least one kill must have left a log with content, or recovery on opening would never have
  // been put to the test.
  EXPECT_GT(logs_left, 0);
}

}  // namespace
}  // namespace vellox_razod_agent::state
