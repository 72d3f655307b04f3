/*
 * The tests drive the SQLite-backed download store through its public calls and also open the same
 * file over a second plain connection, which lets them damage rows the store itself would refuse
 * to write. A record moves from queued to resolving to downloading through small builders, and
 * each builder starts from the previous stage so that the fields a write may not change stay
 * equal. The fixture gives each test its own directory and database path. Failures are compared as
 * error values, because the split between corrupt, conflict, storage and path errors is part of
 * what is being checked. The last tests need no database: they pin the exact bytes of a stored
 * document and the starting state of progress rows.
 */
#include "vellox-razod-agent/src/stores/repository/repository.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/sha256.hpp"
#include "base/sqlite.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/stores/repository/testing/byte_budget_custody.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"

namespace vellox_razod_agent::repository {
namespace {

using state::DownloadRecord;
using state::DownloadStatus;
using state::testing::hub_command;

// The two times lie one second apart, so a record whose created_at is set to STARTED is otherwise
// valid but no longer matches its stored row.
constexpr char CREATED[] = "2026-12-28T05:43:13.120Z";
constexpr char STARTED[] = "2026-12-28T05:43:14.120Z";

// Turns a thrown RepositoryFailure into a value that EXPECT_EQ can compare. A call that succeeds
// gives nullopt, and an exception of another type is not caught here, so it fails the test instead
// of passing for a refusal.
template <class F>
std::optional<RepositoryError> error_of(F&& call) {
  try {
    call();
    return std::nullopt;
  } catch (const RepositoryFailure& failure) {
    return failure.error();
  }
}

// The id is a repeated digit, so a test gets a second distinct download by passing 32 copies of
// another digit. The source, mode and target come from the same hub_command() that is inserted
// next to the record, which validate_new_record requires.
DownloadRecord queued(const std::string& id = std::string(32, '1')) {
  return DownloadRecord::queued(hub_command(), id, CREATED);
}

// Works on a copy and leaves id, source and created_at alone, so the result passes
// validate_immutable_record against the queued row it replaces.
DownloadRecord resolving(DownloadRecord record = queued()) {
  record.status = DownloadStatus::Resolving;
  record.stage = "resolving";
  record.started_at = STARTED;
  return record;
}

// The record the signed commit of the test resolution expects.
DownloadRecord downloading(const state::ResolvedPull& resolved, DownloadRecord record = queued()) {
  record = resolving(record);
  record.status = DownloadStatus::Downloading;
  record.stage = "downloading";
  record.resolved_revision = resolved.resolved_revision;
  record.logical_bytes = resolved.logical_bytes;
  // The same subtraction that commit_signed_resolution and validate_active_closure make: bytes
  // already held locally are not counted as bytes still to transfer.
  record.required_transport_bytes = resolved.physical_bytes - resolved.local_reused_bytes;
  record.local_reused_bytes = resolved.local_reused_bytes;
  return record;
}

// Copies a row into plain values, which can be compared as a whole and also bound again as
// statement parameters.
std::vector<base::sqlite::Value> values_of(const base::sqlite::Row& row) {
  std::vector<base::sqlite::Value> values;
  for (std::size_t i = 0; i < row.size(); ++i) values.push_back(row[i]);
  return values;
}

// Documents have to be bound as blobs: the screening in get_admitted refuses a document column
// that holds text, even when the bytes are right.
base::Bytes blob(const std::string& text) { return base::Bytes(text.begin(), text.end()); }

class RepositoryTest : public ::testing::Test {
 protected:
  // Nothing in the fixture creates the directories a and b, so opening the store has to make them.
  std::filesystem::path db() const { return dir_.path() / "a" / "b" / "agent-state.db"; }
  SqliteStateRepository open() { return SqliteStateRepository::open_selected(db(), std::nullopt); }
  // A connection that goes round the repository's checks. It sees the same file, so what it
  // commits is what the next open() finds.
  base::sqlite::Connection raw() { return base::sqlite::Connection::open(db()); }

  base::testing::TempDir dir_;
};

TEST_F(RepositoryTest, OpeningCreatesAPrivateFileAtTheCurrentSchema) {
  SqliteStateRepository repository = open();
  struct stat info {};
  ASSERT_EQ(::stat(db().c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permission bits; 0600 leaves reading and
  // writing to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(repository.connection().query_one("PRAGMA user_version")->operator[](0).integer(), 4);
  EXPECT_EQ(repository.connection().query_one("PRAGMA journal_mode")->operator[](0).text(), "wal");
  // SQLite keeps this setting per connection, not in the file. The delete in insert_pruning relies
  // on it, since progress rows are removed by a cascading foreign key.
  EXPECT_EQ(repository.connection().query_one("PRAGMA foreign_keys")->operator[](0).integer(), 1);
  // Names starting with sqlite_ are left out because SQLite makes them itself, for example the
  // automatic indexes behind unique columns.
  const std::vector<base::sqlite::Row> objects = repository.connection().query(
      "SELECT name FROM sqlite_master WHERE type IN ('table', 'index') AND name NOT LIKE "
      "'sqlite_%' ORDER BY name");
  std::vector<std::string> names;
  for (const auto& row : objects) names.push_back(row[0].text());
  EXPECT_EQ(names,
            (std::vector<std::string>{"asset_progress", "asset_progress_state_idx",
                                      "download_state", "download_state_created_idx",
                                      "origin_file_progress", "origin_file_progress_state_idx"}));
  // The byte length of texts and blobs, whatever the installed SQLite offers.
  const base::sqlite::Row lengths =
      *repository.connection().query_one("SELECT octet_length('h\xC3\xA4'), octet_length(x'0001')");
  // The letter h takes one byte and the accented letter two in UTF-8, which makes 3; a count of
  // characters would give 2.
  EXPECT_EQ(lengths[0].integer(), 3);
  EXPECT_EQ(lengths[1].integer(), 2);
}

TEST_F(RepositoryTest, RefusedPathsAndSchemas) {
  { open(); }
  // Read permission for group and others is enough to be refused, even though the contents are
  // still a valid database.
  std::filesystem::permissions(db(), std::filesystem::perms(0644));
  EXPECT_EQ(error_of([&] { open(); }), RepositoryError::UnsafePath);
  std::filesystem::permissions(db(), std::filesystem::perms(0600));

  // The link points at a database that opens normally by its own path, with its mode restored
  // above, so the link itself is the only reason left for the refusal.
  const std::filesystem::path link = dir_.path() / "link.db";
  std::filesystem::create_symlink(db(), link);
  EXPECT_EQ(error_of([&] { SqliteStateRepository::open_selected(link, std::nullopt); }),
            RepositoryError::UnsafePath);
  EXPECT_EQ(error_of([&] { SqliteStateRepository::open_selected("", std::nullopt); }),
            RepositoryError::UnsafePath);
  {
    // A custody that refuses stops the opening before the file is touched, or right after.
    auto custody = std::make_shared<testing::ByteBudgetRepositoryCustody>(db(), 0);
    custody->state()->gate = false;
    EXPECT_EQ(error_of([&] { SqliteStateRepository::open_native(db(), custody); }),
              RepositoryError::UnsafePath);
    EXPECT_EQ(error_of([&] { SqliteStateRepository::open_selected(db(), custody); }),
              RepositoryError::UnsafePath);
    // The gate is opened again so that the missing installed value is the only thing that can
    // cause the next refusal.
    custody->state()->gate = true;
    custody->state()->installed = std::nullopt;
    EXPECT_EQ(error_of([&] { SqliteStateRepository::open_native(db(), custody); }),
              RepositoryError::UnsafePath);
  }

  {
    base::sqlite::Connection connection = raw();
    // One more than the current version 4, as a newer program would leave it. The refusal must
    // also leave the number alone, which the last check of this test confirms.
    connection.execute_statements("PRAGMA user_version = 5");
  }
  EXPECT_EQ(error_of([&] { open(); }), RepositoryError::FutureSchema);
  EXPECT_EQ(raw().query_one("PRAGMA user_version")->operator[](0).integer(), 5);
}

TEST_F(RepositoryTest, OlderSchemaMigratesKeepingItsRowsAndAFailedStepStaysUndone) {
  // A version-2 database holding one download, as an older agent left it.
  {
    // The row is written through the current schema first and the schema is then cut back
    // underneath it, which yields a real older row without keeping a database file in the tree.
    SqliteStateRepository fresh = open();
    const DownloadRecord record = queued();
    fresh.insert("key-1", hub_command(), record);
  }
  {
    base::sqlite::Connection connection = raw();
    connection.execute_statements(
        "ALTER TABLE download_state DROP COLUMN signed_resolution_json;"
        "ALTER TABLE download_state DROP COLUMN signed_resolution_sha256;"
        "ALTER TABLE download_state DROP COLUMN active_closure;"
        "ALTER TABLE download_state DROP COLUMN origin_plan_json;"
        "ALTER TABLE download_state DROP COLUMN origin_plan_sha256;"
        "DROP TABLE origin_file_progress; PRAGMA user_version = 2;"
        // A table in the way makes migration 3 fail part way.
        "CREATE TABLE origin_file_progress (x INTEGER);");
  }
  EXPECT_EQ(error_of([&] { open(); }), RepositoryError::Storage);
  {
    base::sqlite::Connection connection = raw();
    // The version is still 2 and the new column is absent, so the work done before the failure was
    // rolled back together with it.
    EXPECT_EQ(connection.query_one("PRAGMA user_version")->operator[](0).integer(), 2);
    EXPECT_FALSE(connection.query_one(
        "SELECT 1 FROM pragma_table_info('download_state') WHERE name = 'origin_plan_json'"));
    // With the obstacle gone the next open starts again from version 2 and can finish.
    connection.execute_statements("DROP TABLE origin_file_progress");
  }
  SqliteStateRepository repository = open();
  const std::optional<StoredDownload> stored = repository.get(std::string(32, '1'));
  ASSERT_TRUE(stored);
  // The old row had no closure column, so the migration has to supply transport; the added
  // document columns stay NULL and read back as empty optionals.
  EXPECT_EQ(stored->active_closure, DownloadClosure::Transport);
  EXPECT_FALSE(stored->origin_plan || stored->signed_resolution);
  EXPECT_EQ(repository.connection().query_one("PRAGMA user_version")->operator[](0).integer(), 4);
}

TEST_F(RepositoryTest, StoredBytesAreCheckedAndNeverRepaired) {
  {
    SqliteStateRepository repository = open();
    repository.insert("key-1", hub_command(), queued());
  }
  // Kept as raw values so that each round of the loop can put the good bytes back before applying
  // its own damage.
  const base::sqlite::Row original =
      *raw().query_one("SELECT record_json, record_sha256, command_json FROM download_state");
  const std::string record_json(original[0].blob().begin(), original[0].blob().end());
  struct Case {
    const char* name;
    std::string sql;
    base::sqlite::Params params;
  };
  auto respaced = record_json;
  // Adds one space after the first member name, as in {"a": 1 for {"a":1. The document still
  // parses to the same value, but it is no longer in the canonical form.
  respaced.replace(respaced.find("\":"), 2, "\": ");
  std::string no_newline = record_json;
  no_newline.pop_back();
  // Gives the altered bytes a matching digest, so the digest check passes and the canonical form
  // check is the one that has to refuse them.
  auto with_digest = [](const std::string& bytes) {
    return base::sha256_hex(base::as_bytes(bytes));
  };
  // Each case breaks one rule of decode_row. In the last one the closure text is a value the
  // reader knows, and the row is refused because it holds no origin plan for that closure.
  const std::vector<Case> cases{
      {"digest changed", "UPDATE download_state SET record_sha256 = ?1", {std::string(64, '0')}},
      {"spaced document with its digest",
       "UPDATE download_state SET record_json = ?1, record_sha256 = ?2",
       {blob(respaced), with_digest(respaced)}},
      {"no final line feed",
       "UPDATE download_state SET record_json = ?1, record_sha256 = ?2",
       {blob(no_newline), with_digest(no_newline)}},
      {"plan without digest", "UPDATE download_state SET transport_plan_json = x'00'", {}},
      {"unknown closure", "UPDATE download_state SET active_closure = 'origin'", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      base::sqlite::Connection connection = raw();
      // Resets the columns the cases touch, so damage from an earlier round cannot be the cause of
      // a later refusal.
      connection.execute(
          "UPDATE download_state SET record_json = ?1, record_sha256 = ?2, "
          "transport_plan_json = NULL, active_closure = 'transport'",
          {original[0], original[1]});
      connection.execute(c.sql, c.params);
      connection.commit();
    }
    // Taken after the damage and before the store is opened, so the comparison at the end of the
    // round covers opening as well as the four reads.
    const auto before = values_of(*raw().query_one("SELECT * FROM download_state"));
    SqliteStateRepository repository = open();
    EXPECT_EQ(error_of([&] { repository.get(std::string(32, '1')); }), RepositoryError::Corrupt);
    EXPECT_EQ(error_of([&] { repository.list(); }), RepositoryError::Corrupt);
    // The admission here permits everything, so the error can come only from the row.
    EXPECT_EQ(error_of([&] {
                repository.get_admitted(std::string(32, '1'), [](const DocumentSizes&) {
                  return std::optional<RepositoryError>();
                });
              }),
              RepositoryError::Corrupt);
    // Start-up still reads the row, without its decoded form.
    const std::vector<LoadedRow> rows = repository.list_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, std::string(32, '1'));
    EXPECT_EQ(rows[0].idempotency_key, "key-1");
    // The row is returned without a decoded download, while id, key and command still come back
    // because their own columns are intact.
    EXPECT_FALSE(rows[0].stored);
    EXPECT_EQ(rows[0].command, hub_command());
    EXPECT_EQ(values_of(*raw().query_one("SELECT * FROM download_state")), before);
  }
}

// The admitted read gives the six document sizes to its admission before and after decoding, and
// screens the columns against their caps before anything is parsed.
TEST_F(RepositoryTest, AdmittedReadScreensSizesBeforeParsing) {
  const std::string id(32, '1');
  const state::PullCommand command = hub_command();
  const resolution::ResolutionEnvelope envelope = state::testing::signed_envelope(command);
  {
    // Takes the row through the whole path to a committed resolution, which fills all six document
    // columns and gives a size above zero for each.
    SqliteStateRepository repository = open();
    repository.insert("key-1", command, queued());
    repository.replace(resolving(), std::nullopt);
    repository.commit_signed_resolution(downloading(envelope.resolved_pull()),
                                        envelope.resolved_pull(), envelope);
  }
  // For a blob, length() counts bytes. The columns are selected in the order in which
  // DocumentSizes is indexed: command, record, resolution, transport plan, origin plan, signed
  // resolution.
  const base::sqlite::Row lengths = *raw().query_one(
      "SELECT length(command_json), length(record_json), length(resolution_json), "
      "length(transport_plan_json), length(origin_plan_json), length(signed_resolution_json) "
      "FROM download_state");
  DocumentSizes expected{};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    expected[i] = static_cast<std::uint64_t>(lengths[i].integer());
  }
  std::vector<DocumentSizes> seen;
  const Admission record = [&](const DocumentSizes& sizes) {
    seen.push_back(sizes);
    return std::optional<RepositoryError>();
  };
  SqliteStateRepository repository = open();
  EXPECT_EQ(repository.get_admitted(id, record), repository.get(id));
  // Two equal entries show that admission was asked twice with the same sizes, once before
  // decoding and once after.
  EXPECT_EQ(seen, (std::vector<DocumentSizes>{expected, expected}));
  seen.clear();
  // A missing row ends the read before admission is asked, so nothing is recorded.
  EXPECT_EQ(repository.get_admitted(std::string(32, '2'), record), std::nullopt);
  EXPECT_TRUE(seen.empty());
  // The error the admission returns reaches the caller unchanged.
  EXPECT_EQ(error_of([&] {
              repository.get_admitted(id, [](const DocumentSizes&) {
                return std::optional(RepositoryError::Conflict);
              });
            }),
            RepositoryError::Conflict);

  // One byte over the cap, and stored below with its correct digest, so the length is the only
  // thing wrong with the column pair.
  const std::string oversized(DOCUMENT_SIZE_CAPS[0] + 1, ' ');
  struct Case {
    const char* name;
    std::string sql;
    base::sqlite::Params params;
  };
  for (const Case& c : std::vector<Case>{
           {"command over its cap",
            "UPDATE download_state SET command_json = ?1, command_sha256 = ?2",
            {blob(oversized), base::sha256_hex(base::as_bytes(oversized))}},
           {"digest in capitals",
            "UPDATE download_state SET record_sha256 = upper(record_sha256)",
            {}},
           {"key not an identifier", "UPDATE download_state SET idempotency_key = 'a b'", {}},
       }) {
    SCOPED_TRACE(c.name);
    // Taken before the damage here, unlike in the test above, because it serves to restore the row
    // at the end of the round.
    const auto before = values_of(*raw().query_one("SELECT * FROM download_state"));
    {
      base::sqlite::Connection connection = raw();
      connection.execute(c.sql, c.params);
      connection.commit();
    }
    seen.clear();
    EXPECT_EQ(error_of([&] { open().get_admitted(id, record); }), RepositoryError::Corrupt);
    // The row was refused while its columns were screened, so admission never saw its sizes.
    EXPECT_TRUE(seen.empty());
    base::sqlite::Connection connection = raw();
    connection.execute("DELETE FROM download_state");
    std::string insert = "INSERT INTO download_state VALUES (";
    // Builds ?1, ?2 and so on, one placeholder per column. The insert names no columns, so it
    // depends on SELECT * giving the values in table order.
    for (std::size_t i = 0; i < before.size(); ++i)
      insert += (i ? ", ?" : "?") + std::to_string(i + 1);
    insert += ")";
    connection.execute(insert, before);
    connection.commit();
  }
}

TEST_F(RepositoryTest, WritesGuardTheirRows) {
  SqliteStateRepository repository = open();
  const DownloadRecord record = queued();
  repository.insert("key-1", hub_command(), record);
  // The id is new and only the key repeats, so the refusal comes from the key. The engine's
  // constraint error reaches the caller as Conflict through run_write.
  EXPECT_EQ(
      error_of([&] { repository.insert("key-1", hub_command(), queued(std::string(32, '2'))); }),
      RepositoryError::Conflict);
  // A key that is too long or starts with a hyphen is refused as Corrupt by validate_new_record,
  // before a transaction is opened.
  EXPECT_EQ(error_of([&] {
              repository.insert(std::string(201, 'k'), hub_command(), queued(std::string(32, '3')));
            }),
            RepositoryError::Corrupt);
  EXPECT_EQ(
      error_of([&] { repository.insert("-key", hub_command(), queued(std::string(32, '3'))); }),
      RepositoryError::Corrupt);

  DownloadRecord moved = record;
  moved.created_at = STARTED;
  EXPECT_EQ(error_of([&] { repository.replace(moved, std::nullopt); }), RepositoryError::Conflict);
  EXPECT_EQ(error_of([&] { repository.replace(queued(std::string(32, '9')), std::nullopt); }),
            RepositoryError::Conflict);  // no such row

  repository.replace(resolving(), std::nullopt);
  // Insertion writes generation 0 and the one successful replace raises it to 1; the refused
  // writes above left it alone.
  EXPECT_EQ(repository.get(record.id)->generation, 1u);
  EXPECT_EQ(repository.list().size(), 1u);

  // Closure switches only while downloading.
  EXPECT_EQ(error_of([&] {
              repository.replace_record_and_closure(resolving(), DownloadClosure::Origin);
            }),
            RepositoryError::Conflict);
}

TEST_F(RepositoryTest, SignedResolutionCommitWritesEverythingOnce) {
  SqliteStateRepository repository = open();
  const state::PullCommand command = hub_command();
  const resolution::ResolutionEnvelope envelope = state::testing::signed_envelope(command);
  const state::ResolvedPull resolved = envelope.resolved_pull();
  const DownloadRecord record = queued();
  repository.insert("key-1", command, record);

  // Still queued: refused, nothing written.
  EXPECT_EQ(error_of([&] {
              repository.commit_signed_resolution(downloading(resolved), resolved, envelope);
            }),
            RepositoryError::Conflict);
  repository.replace(resolving(), std::nullopt);
  DownloadRecord wrong = downloading(resolved);
  // One byte more than physical minus reused bytes is enough for a refusal, and the empty asset
  // list afterwards shows that no progress row was left behind.
  wrong.required_transport_bytes += 1;
  EXPECT_EQ(error_of([&] { repository.commit_signed_resolution(wrong, resolved, envelope); }),
            RepositoryError::Conflict);
  EXPECT_TRUE(repository.assets(record.id).empty());

  repository.commit_signed_resolution(downloading(resolved), resolved, envelope);
  const StoredDownload stored = *repository.get(record.id);
  EXPECT_EQ(stored.resolution, resolved);
  EXPECT_EQ(stored.transport_plan, envelope.payload.transport);
  EXPECT_EQ(stored.origin_plan, envelope.payload.origin);
  EXPECT_EQ(stored.signed_resolution, envelope);
  ASSERT_EQ(repository.assets(record.id).size(), 1u);
  ASSERT_EQ(repository.origin_files(record.id).size(), 1u);
  EXPECT_EQ(repository.origin_files(record.id)[0].state, AssetProgressState::Pending);

  // The stored record is already downloading, so a repeat of the very same commit is refused
  // rather than accepted as a harmless retry.
  EXPECT_EQ(error_of([&] {
              repository.commit_signed_resolution(downloading(resolved), resolved, envelope);
            }),
            RepositoryError::Conflict);

  // A progress row replacement must raise the generation by exactly one.
  AssetProgress row = repository.assets(record.id)[0];
  // The stored generation is 0. Setting 2 is refused, stepping back to 1 is accepted, and the next
  // attempt uses the correct 2 but changes the expected size, which a replacement may not do.
  row.selected_source = "origin-hub";
  row.generation += 2;
  EXPECT_EQ(error_of([&] { repository.replace_asset(row); }), RepositoryError::Conflict);
  row.generation -= 1;
  repository.replace_asset(row);
  row.expected_bytes += 1;
  row.generation += 1;
  EXPECT_EQ(error_of([&] { repository.replace_asset(row); }), RepositoryError::Conflict);

  // Origin back to transport is refused; the switch needs the transport bytes discarded.
  DownloadRecord rebased = downloading(resolved);
  // Nothing has been downloaded yet, so the discarded count of zero already equals the downloaded
  // count, and only the required bytes have to change to the origin plan's total.
  rebased.required_transport_bytes = envelope.payload.origin.totals.physical_bytes;
  repository.replace_record_and_closure(rebased, DownloadClosure::Origin);
  EXPECT_EQ(
      error_of([&] { repository.replace_record_and_closure(rebased, DownloadClosure::Transport); }),
      RepositoryError::Conflict);
  EXPECT_EQ(repository.get(record.id)->active_closure, DownloadClosure::Origin);
}

TEST(CanonicalDocuments, ExactBytesAndDigest) {
  state::PullCommand command = hub_command();
  // The path mixes a tab, two control bytes, a two-byte UTF-8 letter, a quote and a backslash, to
  // fix how each is written.
  command.source.selection =
      state::PullSelection{state::PullSelectionMode::File, "dir/\t\x01\x7f\xC3\xA4\"q\\.gguf"};
  const EncodedDocument document = encode_document(command.to_json());
  EXPECT_EQ(document.bytes,
            R"({"format":"vellox-razod-pull-request","mode":"auto","source":{"provider":)"
            R"("huggingface","repository":"owner/name","requested_revision":"main",)"
            R"("selection":{"mode":"file","path":"dir/\t\u0001)"
            "\x7f\xC3\xA4"
            R"(\"q\\.gguf"}},"target":"cache","version":2})"
            "\n");
  EXPECT_EQ(document.sha256, base::sha256_hex(base::as_bytes(document.bytes)));
  EXPECT_EQ(decode_command(document.bytes, document.sha256), command);
  // The compact text the counters see differs only in member order.
  EXPECT_EQ(command.compact_json().size() + 1, document.bytes.size());
}

TEST(ProgressRows, InitialRowsAndChecks) {
  const std::string id(32, '1');
  transport::TransportAsset empty{.ordinal = 0,
                                  .kind = transport::AssetKind::ObjectMetadata,
                                  .transport_id = std::string(64, 'a'),
                                  .path = "a/./b",
                                  .bytes = 0,
                                  .sha256 = std::string(64, 'b')};
  const std::vector<AssetProgress> assets = initial_asset_progress(id, {empty});
  // An asset of zero bytes has nothing to fetch, so it starts as complete but still waits for
  // verification.
  EXPECT_EQ(assets[0].state, AssetProgressState::CompleteUnverified);
  EXPECT_EQ(assets[0].completed_bytes, 0u);

  origin::OriginFile file{.ordinal = 0,
                          .artifact_id = std::string(64, 'a'),
                          .path = "ok",
                          .origin_path = "ok",
                          .bytes = 0,
                          .sha256 = std::string(64, 'b'),
                          .xet_file_id = std::nullopt};
  // An origin file of zero bytes starts as Pending all the same, unlike the asset above.
  EXPECT_EQ(initial_origin_file_progress(id, {file})[0].state, AssetProgressState::Pending);
  // These cover an empty segment, the two dot segments, an absolute path, a backslash and a
  // control character. The asset above was accepted with a/./b, so this rule is applied to origin
  // files and not to assets.
  for (const char* bad : {"a//b", "a/./b", "a/../b", "/a", "a\\b", "a\tb"}) {
    SCOPED_TRACE(bad);
    origin::OriginFile unsafe = file;
    unsafe.path = bad;
    EXPECT_EQ(error_of([&] { initial_origin_file_progress(id, {unsafe}); }),
              RepositoryError::Corrupt);
  }
  AssetProgress quarantined = assets[0];
  quarantined.state = AssetProgressState::Quarantined;
  quarantined.completed_bytes = quarantined.expected_bytes;
  EXPECT_EQ(quarantined.resume_offset(), 0u);
  // The Verified state needs a verification time beside it; the initial row has none, so changing
  // the state alone makes the row invalid.
  AssetProgress verified_without_time = assets[0];
  verified_without_time.state = AssetProgressState::Verified;
  EXPECT_EQ(error_of([&] { validate_asset_progress(verified_without_time); }),
            RepositoryError::Corrupt);
}

}  // namespace
}  // namespace vellox_razod_agent::repository
