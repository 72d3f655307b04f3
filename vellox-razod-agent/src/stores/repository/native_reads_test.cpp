/*
 * Exercises the SQLite repository with a custody object that grants memory in bytes and records
 * each request. The tests insert download rows, read or change them, then compare the custody's
 * logged asks and reserved total with sizes measured from the stored rows. Flags on the shared
 * custody state close its gate or withdraw grants, which shows the error a caller then gets.
 * Further tests cover the control budget, pruning in a full store, repositories opened without
 * native custody, and the size helpers the accounting rests on. Most tests insert first, because
 * that is when the control reservation is taken.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/stores/repository/native_memory.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/stores/repository/testing/byte_budget_custody.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"

namespace vellox_razod_agent::repository {
namespace {

using state::DownloadRecord;
using state::DownloadStatus;
using state::testing::hub_command;
using testing::ByteBudgetRepositoryCustody;

constexpr char CREATED[] = "2026-12-28T05:43:13.120Z";
constexpr char STARTED[] = "2026-12-28T05:43:14.120Z";
constexpr std::uint64_t MIB = 1048576;

// Turns a thrown RepositoryFailure into a value that can be compared. An empty result means the
// call returned normally. Another kind of exception is not caught here, so it fails the test
// instead of passing as a repository error.
template <class F>
std::optional<RepositoryError> error_of(F&& call) {
  try {
    call();
    return std::nullopt;
  } catch (const RepositoryFailure& failure) {
    return failure.error();
  }
}

// Repeats one character 32 times, the length the id column demands. The character has to be a
// lowercase hex digit, or the table's CHECK refuses the row.
std::string id_of(char c) { return std::string(32, c); }

DownloadRecord queued(const std::string& id) {
  return DownloadRecord::queued(hub_command(), id, CREATED);
}

// Takes the record by value, so the caller's copy keeps its queued state. Setting started_at also
// makes the stored JSON longer, which the memory test relies on when it expects a further ask.
DownloadRecord resolving(DownloadRecord record) {
  record.status = DownloadStatus::Resolving;
  record.stage = "resolving";
  record.started_at = STARTED;
  return record;
}

// Builds on resolving, so started_at is set as well. The transport bytes are what is left after
// local reuse: 100 physical bytes with 30 reused leave 30 in local_reused_bytes and 70 to
// transport.
DownloadRecord downloading(const state::ResolvedPull& resolved, DownloadRecord record) {
  record = resolving(std::move(record));
  record.status = DownloadStatus::Downloading;
  record.stage = "downloading";
  record.resolved_revision = resolved.resolved_revision;
  record.logical_bytes = resolved.logical_bytes;
  record.required_transport_bytes = resolved.physical_bytes - resolved.local_reused_bytes;
  record.local_reused_bytes = resolved.local_reused_bytes;
  return record;
}

// Member order matters. The path is built from dir and the custody from the path, and destruction
// runs in reverse, so the repository closes before the temporary directory goes. The repository is
// optional so that a test can destroy it early and still read the custody's state.
struct Native {
  base::testing::TempDir dir;
  std::filesystem::path db = dir.path() / "state-v1" / "agent-state.db";
  std::shared_ptr<ByteBudgetRepositoryCustody> custody =
      std::make_shared<ByteBudgetRepositoryCustody>(db, 256 * MIB);
  std::optional<SqliteStateRepository> repository;

  Native() { repository.emplace(SqliteStateRepository::open_native(db, custody)); }
  ByteBudgetRepositoryCustody::State& state() { return *custody->state(); }
  // What a row's documents need, measured by SQLite itself.
  std::uint64_t need(const std::string& id) {
    // Measures the row as it is now, so a test must call this after the change it wants to
    // measure. Document columns that may be NULL are coalesced to 0, since one NULL would make the
    // whole sum NULL. The row must exist, because the result is dereferenced unchecked.
    const auto row = repository->connection().query_one(
        "SELECT length(command_json)+length(record_json)+coalesce(length(resolution_json),0)+"
        "coalesce(length(transport_plan_json),0)+coalesce(length(origin_plan_json),0)+"
        "coalesce(length(signed_resolution_json),0) FROM download_state WHERE id=?1",
        {base::sqlite::Value(id)});
    // Each stored byte counts 132 times, on top of a fixed 8 MiB per row. A row with 2,000 bytes
    // of documents needs 264,000 + 8,388,608 = 8,652,608 bytes.
    return static_cast<std::uint64_t>((*row)[0].integer()) * 132 + 8 * MIB;
  }
};

TEST(NativeRepository, ReadsAdmitTheirMemoryOnceAndOnlyWhatIsNew) {
  Native native;
  SqliteStateRepository& repository = *native.repository;
  EXPECT_TRUE(repository.native_custody());
  const state::PullCommand command = hub_command();
  const resolution::ResolutionEnvelope envelope = state::testing::signed_envelope(command);
  repository.insert("key-1", command, queued(id_of('1')));
  repository.insert("key-2", command, queued(id_of('2')));
  // The insert takes the control reservation for its budget check; nothing else is reserved.
  EXPECT_EQ(native.state().control_asks,
            std::vector<std::uint64_t>{native_memory::CONTROL_RESERVATION_BYTES});
  EXPECT_TRUE(native.state().document_asks.empty());

  const std::optional<std::vector<RepositoryControlRecord>> controls = repository.control_records();
  ASSERT_TRUE(controls);
  ASSERT_EQ(controls->size(), 2u);
  EXPECT_EQ((*controls)[0], (RepositoryControlRecord{"key-1", command, queued(id_of('1')),
                                                     DownloadClosure::Transport, 0}));
  EXPECT_EQ((*controls)[1].record.id, id_of('2'));
  EXPECT_TRUE(native.state().document_asks.empty());  // the listing reads no full row

  const std::uint64_t queued_need = native.need(id_of('1'));
  ASSERT_TRUE(repository.get(id_of('1')));
  ASSERT_TRUE(repository.get(id_of('1')));
  using Ask = std::pair<std::string, std::uint64_t>;
  // Two reads, one ask: the grant from the first get stays with the repository and covers the
  // second.
  EXPECT_EQ(native.state().document_asks, (std::vector<Ask>{{id_of('1'), queued_need}}));

  // The record alone is replaced on the control path, without reading the row in full.
  repository.replace(resolving(queued(id_of('1'))), std::nullopt);
  EXPECT_EQ(native.state().document_asks.size(), 1u);
  // Measured between the replace and the signed commit, because the commit loads the row at this
  // size before it stores the larger one.
  const std::uint64_t resolving_need = native.need(id_of('1'));
  // The signed commit loads the (larger) row first; its resolution makes it larger again, and each
  // time only the difference is asked for.
  repository.commit_signed_resolution(downloading(envelope.resolved_pull(), queued(id_of('1'))),
                                      envelope.resolved_pull(), envelope);
  const std::uint64_t resolved_need = native.need(id_of('1'));
  const std::optional<StoredDownload> stored = repository.get(id_of('1'));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->signed_resolution, envelope);
  EXPECT_EQ(repository.assets(id_of('1')).size(), 1u);
  EXPECT_EQ(repository.origin_files(id_of('1')).size(), 1u);
  // The three asks add up to resolved_need: A, then B - A, then C - B. The reads of the row, its
  // assets and its origin files after the commit add nothing, as the grant already covers the row
  // at its largest.
  EXPECT_EQ(native.state().document_asks,
            (std::vector<Ask>{{id_of('1'), queued_need},
                              {id_of('1'), resolving_need - queued_need},
                              {id_of('1'), resolved_need - resolving_need}}));

  const std::vector<StoredDownload> listed = repository.list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], *stored);
  // Listing reads both rows in full, but the first is already paid for, so the newest ask is for
  // the second row alone.
  EXPECT_EQ(native.state().document_asks.back(), (Ask{id_of('2'), native.need(id_of('2'))}));
  EXPECT_EQ(native.state().reserved,
            native_memory::CONTROL_RESERVATION_BYTES + resolved_need + native.need(id_of('2')));
  // The local reference dangles from here on. Only the custody state, which the fixture owns
  // separately, may still be used.
  native.repository.reset();
  EXPECT_EQ(native.state().reserved, 0u);  // everything goes with the repository
  EXPECT_EQ(native.state().control_asks.size(), 1u);
}

// Each case starts from a fresh store holding one row, changes the custody state and then runs a
// single operation. A closed gate gives UnsafePath, while refused or withdrawn memory gives
// Storage, so callers can tell the two apart.
TEST(NativeRepository, EveryReadRechecksItsCustodyAndItsGrants) {
  struct Case {
    const char* name;
    std::function<void(ByteBudgetRepositoryCustody::State&)> change;
    std::function<void(SqliteStateRepository&)> operation;
    RepositoryError error;
  };
  const auto get = [](SqliteStateRepository& r) { r.get(id_of('1')); };
  const auto listing = [](SqliteStateRepository& r) { r.control_records(); };
  const Case cases[] = {
      {"gate closed: get", [](auto& s) { s.gate = false; }, get, RepositoryError::UnsafePath},
      {"gate closed: list", [](auto& s) { s.gate = false; },
       [](SqliteStateRepository& r) { r.list(); }, RepositoryError::UnsafePath},
      {"gate closed: control records", [](auto& s) { s.gate = false; }, listing,
       RepositoryError::UnsafePath},
      {"gate closed: insert", [](auto& s) { s.gate = false; },
       [](SqliteStateRepository& r) { r.insert("key-9", hub_command(), queued(id_of('9'))); },
       RepositoryError::UnsafePath},
      {"gate closed: progress rows", [](auto& s) { s.gate = false; },
       [](SqliteStateRepository& r) { r.assets(id_of('1')); }, RepositoryError::UnsafePath},
      {"gate closed: control custody", [](auto& s) { s.gate = false; },
       [](SqliteStateRepository& r) { r.control_custody(); }, RepositoryError::UnsafePath},
      {"documents not permitted", [](auto& s) { s.documents = false; }, get,
       RepositoryError::Storage},
      {"grants withdrawn: get", [](auto& s) { s.withdrawn = true; }, get, RepositoryError::Storage},
      {"grants withdrawn: control records", [](auto& s) { s.withdrawn = true; }, listing,
       RepositoryError::Storage},
      {"no memory left for the documents",
       [](auto& s) { s.budget = native_memory::CONTROL_RESERVATION_BYTES; }, get,
       RepositoryError::Storage},
      {"no control custody to give", [](auto&) {},
       [](SqliteStateRepository& r) { r.control_custody(); }, RepositoryError::Storage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Native native;
    // The insert must come before the change. It needs an open gate and takes the control
    // reservation, so the withdrawn cases test a grant that was already held, and the budget case
    // leaves nothing over for documents.
    native.repository->insert("key-1", hub_command(), queued(id_of('1')));
    c.change(native.state());
    EXPECT_EQ(error_of([&] { c.operation(*native.repository); }), c.error);
  }
  // A budget that still holds lets the same reads through.
  Native native;
  native.repository->insert("key-1", hub_command(), queued(id_of('1')));
  // The exact sum of the control reservation and this row's documents, with no byte to spare. It
  // can only be worked out after the insert, because need reads the stored row.
  native.state().budget = native_memory::CONTROL_RESERVATION_BYTES + native.need(id_of('1'));
  EXPECT_TRUE(native.repository->get(id_of('1')));
  // An unknown id is an empty result, not an error, even with the budget fully used.
  EXPECT_FALSE(native.repository->get(id_of('8')));
}

// Over-budget and malformed rows are found by SQL, before any document is loaded.
TEST(NativeRepository, TheControlBudgetRefusesBeforeAnyDocumentIsRead) {
  struct Case {
    const char* name;
    const char* damage;
    RepositoryError error;
  };
  const Case cases[] = {
      // 175,000 x 132 + 8 MiB + 2 records is above the 31,391,744 bytes of the reservation.
      {"a record of 175,000 bytes", "UPDATE download_state SET record_json=zeroblob(175000)",
       RepositoryError::Storage},
      {"an empty creation time", "UPDATE download_state SET created_at=''",
       RepositoryError::Corrupt},
  };
  // For the first case, 175,000 x 132 is 23,100,000, and 8,388,608 more makes 31,488,608. That is
  // already 96,864 bytes over the reservation before the records are added.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Native native;
    native.repository->insert("key-1", hub_command(), queued(id_of('1')));
    native.repository->connection().execute("PRAGMA ignore_check_constraints=ON");
    native.repository->connection().execute(c.damage);
    // Listing, full reads and inserts must all stop with the same error, so one bad row blocks new
    // work too.
    EXPECT_EQ(error_of([&] { native.repository->control_records(); }), c.error);
    EXPECT_EQ(error_of([&] { native.repository->list(); }), c.error);
    EXPECT_EQ(
        error_of([&] { native.repository->insert("key-2", hub_command(), queued(id_of('2'))); }),
        c.error);
    // The refused insert left nothing behind: only the first row is stored.
    EXPECT_EQ(native.repository->connection()
                  .query_one("SELECT count(*) FROM download_state")
                  ->
                  operator[](0)
                  .integer(),
              1);
  }
}

// A full store takes a new pull only by pruning one: the pruned row makes room in the control
// budget, so the oldest finished download can give way under native custody too.
TEST(NativeRepository, AFullStoreTakesANewPullOnlyInPlaceOfAPrunedOne) {
  Native native;
  SqliteStateRepository& repository = *native.repository;
  repository.insert("key-1", hub_command(), queued(id_of('1')));
  // 999 more light rows, copied in one statement (their documents are never decoded here).
  repository.connection().execute(
      "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO download_state (id, idempotency_key, command_json, command_sha256, record_json, "
      "record_sha256, generation, created_at, updated_at, active_closure) "
      "SELECT printf('%032x', i), 'key-' || i, command_json, command_sha256, record_json, "
      "record_sha256, 0, created_at, updated_at, active_closure FROM download_state, n");
  // The copies have i from 2 to 1000. Their ids are zero-padded hex, so i = 255 gives 30 zeros and
  // then ff, and none equals the first row's id of 32 ones. Their keys run from key-2 to key-1000,
  // clear of key-1 as the UNIQUE constraint requires.
  ASSERT_EQ(native_memory::control_geometry(repository.connection()).count, 1000u);
  // This would be row 1001, and it is refused for lack of budget.
  EXPECT_EQ(error_of([&] { repository.insert("key-new", hub_command(), queued(id_of('f'))); }),
            RepositoryError::Storage);
  repository.insert_pruning("key-new", hub_command(), queued(id_of('f')), id_of('1'), 0);
  // One row out and one in leaves the count at 1000, so pruning never takes the store over its
  // limit.
  EXPECT_EQ(native_memory::control_geometry(repository.connection()).count, 1000u);
  EXPECT_FALSE(repository.get(id_of('1')));
  EXPECT_TRUE(repository.get(id_of('f')));
}

// Without native custody, the optional queries answer with nullopt, and the calls that need native
// memory throw Storage. Callers must therefore tell nullopt apart from an empty store.
TEST(NativeRepository, PlainRepositoriesHaveNoControlRecordsNorCustody) {
  base::testing::TempDir dir;
  SqliteStateRepository repository =
      SqliteStateRepository::open_selected(dir.path() / "agent-state.db", std::nullopt);
  repository.insert("key-1", hub_command(), queued(id_of('1')));
  EXPECT_FALSE(repository.native_custody());
  EXPECT_EQ(repository.control_records(), std::nullopt);  // none, not an empty list
  EXPECT_EQ(repository.control_custody(), std::nullopt);
  EXPECT_EQ(error_of([&] { repository.native_work_record(id_of('1')); }), RepositoryError::Storage);
  EXPECT_EQ(error_of([&] { repository.require_native_control_memory(); }),
            RepositoryError::Storage);
}

TEST(AdmittedSizes, CountedSizesAreTheCanonicalLengths) {
  // The quote and the backslash must be escaped in JSON, so a size counted from the raw characters
  // would come out too small here.
  state::PullCommand selected = hub_command("owner/na\"me\\x");
  selected.source.selection = state::PullSelection{state::PullSelectionMode::File, "a/b.gguf"};
  DownloadRecord record = downloading(
      state::testing::signed_envelope(hub_command()).resolved_pull(), queued(id_of('1')));
  // With this set, the loop below compares one record with its later fields filled in and one that
  // is only queued, so optional fields are counted both when present and when absent.
  record.finished_at = STARTED;
  for (const state::PullCommand& command : {hub_command(), selected}) {
    EXPECT_EQ(admitted::serialized_size(command), encode_document(command.to_json()).bytes.size());
  }
  for (const DownloadRecord& r : {queued(id_of('1')), record}) {
    EXPECT_EQ(admitted::serialized_size(r), encode_document(r.to_json()).bytes.size());
  }
}

TEST(ControlStrings, AllowanceOfOneControlRecord) {
  RepositoryControlRecord control{"key-1", hub_command(), queued(id_of('1')),
                                  DownloadClosure::Transport, 0};
  // Makes the capacity far larger than the five characters of the key, so the check below can see
  // whether compacting gives memory back.
  control.idempotency_key.reserve(4096);
  EXPECT_FALSE(error_of([&] { native_memory::compact_control_strings(control); }));
  EXPECT_LT(control.idempotency_key.capacity(), 4096u);  // its spare capacity released
  std::uint64_t used = 0;
  for (const std::string* text :
       {&control.idempotency_key, &control.command.format, &control.command.source.provider,
        &control.command.source.repository, &control.command.source.requested_revision,
        &control.record.format, &control.record.id, &control.record.source.provider,
        &control.record.source.repository, &control.record.source.requested_revision,
        &control.record.stage, &control.record.created_at}) {
    used += text->size();
  }
  // The stage's own length is already in used, so appending this many characters brings the sum of
  // the listed strings to one byte under CONTROL_STRING_BYTES, which is accepted. The single
  // character pushed next reaches the limit itself and is refused, so the bound is exclusive.
  control.record.stage.append(native_memory::CONTROL_STRING_BYTES - 1 - used, 's');
  EXPECT_FALSE(error_of([&] { native_memory::compact_control_strings(control); }));
  control.record.stage.push_back('s');
  EXPECT_EQ(error_of([&] { native_memory::compact_control_strings(control); }),
            RepositoryError::Storage);
}

}  // namespace
}  // namespace vellox_razod_agent::repository
