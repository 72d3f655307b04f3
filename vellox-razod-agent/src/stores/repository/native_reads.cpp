// The repository under the native core's factory custody: the control listing inside its fixed
// reservation, the admitted full read of one row, and the ledger of what the custody granted.
// Every size is measured by SQL before a document is loaded, and memory is admitted before it is
// decoded.
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "vellox-razod-agent/src/stores/repository/native_memory.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"

namespace vellox_razod_agent::repository {
namespace {

// The first seven columns stand in the order decode_control reads them; the id comes last, for the
// caller's own comparison. INDEXED BY makes SQLite refuse the statement when that index cannot be
// used, instead of silently choosing another plan.
constexpr std::string_view CONTROL_LISTING =
    "SELECT idempotency_key,command_json,command_sha256,record_json,record_sha256,active_closure,"
    "generation,id FROM download_state INDEXED BY download_state_created_idx ORDER BY "
    "created_at,id";
// The same seven columns as the listing, so one decoder serves both. The id is left out because
// the caller already has it to compare with.
constexpr std::string_view CONTROL_ROW =
    "SELECT idempotency_key,command_json,command_sha256,record_json,record_sha256,active_closure,"
    "generation FROM download_state WHERE id=?1";

void corrupt_unless(bool holds) {
  if (!holds) fail(RepositoryError::Corrupt);
}

bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

// Reads map their failures alike: a value that will not convert is Corrupt, the database Storage.
template <class F>
auto read(F&& body) {
  // Calls nest: decode_control runs its own read inside the listing's. Passing RepositoryFailure
  // on first keeps the inner code, such as Storage from compact_control_strings, from being turned
  // into Corrupt by the last handler.
  try {
    return body();
  } catch (const RepositoryFailure&) {
    throw;
  } catch (const state::AgentFailure&) {
    fail(RepositoryError::Corrupt);
  } catch (const base::sqlite::Error&) {
    fail(RepositoryError::Storage);
  } catch (const std::exception&) {
    fail(RepositoryError::Corrupt);
  }
}

// A deferred read transaction that rolls back unless committed.
class ReadTransaction {
 public:
  // A plain BEGIN is deferred in SQLite: the snapshot is fixed by the first SELECT and holds until
  // the end. This is what lets a measurement and the read after it speak of the same rows.
  explicit ReadTransaction(base::sqlite::Connection& connection) : connection_(connection) {
    read([&] {
      connection_.execute_statements("BEGIN");
      return 0;
    });
    open_ = true;
  }
  ~ReadTransaction() {
    if (open_) base::sqlite::rollback_quietly(connection_);
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  // When COMMIT fails, open_ stays true and the destructor still rolls back.
  void commit() {
    read([&] {
      connection_.execute_statements("COMMIT");
      return 0;
    });
    open_ = false;
  }

 private:
  base::sqlite::Connection& connection_;
  bool open_ = false;
};

// Returns a view and not a copy, so decode_control copies the key it keeps.
std::string_view utf8_text(const base::sqlite::Value& value) {
  corrupt_unless(value.is_text());
  return value.text();
}

// The limit is the largest size measured earlier, so a document longer than the budget was
// computed for is Corrupt. An empty blob is refused as well.
std::string blob_within(const base::sqlite::Value& value, std::uint64_t largest) {
  corrupt_unless(value.is_blob());
  const base::Bytes& bytes = value.blob();
  corrupt_unless(!bytes.empty() && bytes.size() <= largest);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The total counts lengths, not capacities, as shrink_to_fit is only a request to the library.
void shrink(std::string& text, std::uint64_t& total) {
  text.shrink_to_fit();
  total += text.size();
}

void shrink_source(state::PullSource& source, std::uint64_t& total) {
  shrink(source.provider, total);
  shrink(source.repository, total);
  shrink(source.requested_revision, total);
  if (source.selection && source.selection->path) shrink(*source.selection->path, total);
}

// Counts what a writer gives it, up to a limit.
class Count final : public state::CompactSink {
 public:
  // Stores no bytes. Passing the limit throws from write, which stops the serializer early instead
  // of letting it run through an oversized document.
  Count(std::uint64_t start, std::uint64_t limit) : bytes_(start), limit_(limit) {}
  void write(std::string_view bytes) override {
    std::uint64_t next = 0;
    if (!add(bytes_, bytes.size(), next) || next > limit_) {
      throw std::length_error("document limit");
    }
    bytes_ = next;
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t bytes_;
  std::uint64_t limit_;
};

// With a limit of L, compact text of L - 2 bytes counts as L - 1 with its line feed and is
// accepted. Text of L - 1 bytes reaches L without a throw from the sink, and the comparison after
// the write refuses it.
template <class Document>
std::uint64_t counted_size(const Document& document) {
  Count count(1, MAX_STORED_DOCUMENT_BYTES);  // 1: the canonical document's final line feed
  try {
    document.write_compact(count);
  } catch (const std::exception&) {
    fail(RepositoryError::Corrupt);
  }
  // Reaching the limit is refused as well: the stored form may not pass it.
  if (count.bytes() >= MAX_STORED_DOCUMENT_BYTES) fail(RepositoryError::Corrupt);
  return count.bytes();
}

}  // namespace

namespace native_memory {

// Checks the type and size of each column before decoding it. The raw document copies are locals
// and go when the call returns, so a listing keeps only the decoded records.
RepositoryControlRecord decode_control(const base::sqlite::Row& row, std::uint64_t largest) {
  return read([&] {
    RepositoryControlRecord control;
    const std::string_view key = utf8_text(row[0]);
    corrupt_unless(state::is_identifier(key));
    control.idempotency_key = std::string(key);
    const std::string command = blob_within(row[1], largest);
    control.command = decode_command(command, utf8_text(row[2]));
    const std::string record = blob_within(row[3], largest);
    control.record = decode_record(record, utf8_text(row[4]));
    // Comes after both decodes because it takes the key, the command and the record together.
    validate_new_record(control.idempotency_key, control.command, control.record);
    const std::string_view closure = utf8_text(row[5]);
    // The geometry query only limits the closure to 1 to 9 bytes; the accepted words are settled
    // here.
    if (closure == "transport") {
      control.active_closure = DownloadClosure::Transport;
    } else if (closure == "origin") {
      control.active_closure = DownloadClosure::Origin;
    } else {
      fail(RepositoryError::Corrupt);
    }
    // The type is tested before the value is read, and the sign before the cast to unsigned.
    corrupt_unless(row[6].is_integer() && row[6].integer() >= 0);
    control.generation = static_cast<std::uint64_t>(row[6].integer());
    // Comes last, when all strings of the record are in place to be counted.
    compact_control_strings(control);
    return control;
  });
}

// A total of 7,051 bytes passes and 7,052 is refused. The error is Storage because the record may
// be well formed and still not fit the allowance reserved for it. A string field added to the
// record has to be added here too, or it goes uncounted.
void compact_control_strings(RepositoryControlRecord& control) {
  std::uint64_t total = 0;
  shrink(control.idempotency_key, total);
  shrink(control.command.format, total);
  shrink_source(control.command.source, total);
  state::DownloadRecord& record = control.record;
  shrink(record.format, total);
  shrink(record.id, total);
  shrink_source(record.source, total);
  shrink(record.stage, total);
  shrink(record.created_at, total);
  // Absent texts cost nothing; the pointers let the strings be shrunk in place.
  for (std::optional<std::string>* text :
       {&record.resolved_revision, &record.started_at, &record.finished_at}) {
    if (*text) shrink(**text, total);
  }
  if (total >= CONTROL_STRING_BYTES) fail(RepositoryError::Storage);
}

}  // namespace native_memory

namespace admitted {

std::uint64_t serialized_size(const state::PullCommand& command) { return counted_size(command); }
std::uint64_t serialized_size(const state::DownloadRecord& record) { return counted_size(record); }

}  // namespace admitted

// ---- The repository's native reads ----

void SqliteStateRepository::require_native_control_memory() {
  // Without custody there is no one to grant memory, so the call fails before memory_ is touched.
  if (!custody_) fail(RepositoryError::Storage);
  revalidate_or(RepositoryError::UnsafePath);
  std::lock_guard<std::mutex> lock(memory_->mutex);
  // The reservation is requested once and then kept. The lock spans the test and the request, so
  // two threads cannot both take one. The custody is revalidated again just before the request,
  // this time answering Storage.
  if (!memory_->control) {
    revalidate_or(RepositoryError::Storage);
    memory_->control = custody_->control_memory(native_memory::CONTROL_RESERVATION_BYTES);
    if (!memory_->control) fail(RepositoryError::Storage);
  }
  // Asked on every call, since a grant already held may have lost its permission.
  if (!memory_->control->currently_permitted()) fail(RepositoryError::Storage);
}

// Secures the reservation, measures the table, checks the budget, and only then decodes rows, all
// in one transaction so that the measured count and largest size hold for the listing.
std::vector<RepositoryControlRecord> SqliteStateRepository::native_control_records() {
  require_native_control_memory();
  ReadTransaction transaction(connection_);
  const native_memory::ControlGeometry geometry = native_memory::control_geometry(connection_);
  native_memory::check_control_geometry(geometry.count, geometry.total, geometry.largest);
  std::vector<RepositoryControlRecord> records;
  // The count is at most 1,000 here, because the budget check has refused anything above it.
  records.reserve(geometry.count);
  // The statement lives inside this body and is therefore gone before the commit.
  read([&] {
    // One row at a time: the listing never holds more than the records it decoded.
    base::sqlite::Statement statement = connection_.prepare(CONTROL_LISTING);
    while (statement.step()) {
      corrupt_unless(records.size() < native_memory::MOST_CONTROL_RECORDS);
      const base::sqlite::Row row = statement.row();
      RepositoryControlRecord control = native_memory::decode_control(row, geometry.largest);
      // The id column must agree with the id inside the decoded record.
      corrupt_unless(utf8_text(row[7]) == control.record.id);
      records.push_back(std::move(control));
    }
    return 0;
  });
  transaction.commit();
  // Permission may have been withdrawn during the read; in that case the decoded records are
  // dropped and not returned.
  require_native_control_memory();
  return records;
}

void SqliteStateRepository::admit_native_document_geometry(std::string_view id,
                                                           const DocumentSizes& sizes) {
  if (!custody_ || !custody_->documents_permitted()) fail(RepositoryError::Storage);
  const std::uint64_t need = native_memory::document_need(sizes);
  // Held through the custody's answer, so that two requests for one download cannot both be
  // granted the same difference.
  std::lock_guard<std::mutex> lock(memory_->mutex);
  auto entry = memory_->documents.find(id);
  if (entry == memory_->documents.end()) {
    entry = memory_->documents
                .emplace(std::string(id), native_memory::NativeRepositoryMemory::DocumentMemory{})
                .first;
  }
  native_memory::NativeRepositoryMemory::DocumentMemory& memory = entry->second;
  // Every earlier grant must still be permitted, even when the admitted amount already covers the
  // need.
  for (const auto& grant : memory.grants) {
    if (!grant->currently_permitted()) fail(RepositoryError::Storage);
  }
  // Only the difference is requested. A row first read with 300 document bytes was admitted with
  // 8,428,208; at 400 bytes it needs 8,441,408, so 13,200 more are asked for. A smaller row gives
  // nothing back.
  if (memory.admitted >= need) return;
  std::shared_ptr<const RepositoryMemoryGrant> grant =
      custody_->document_memory(id, need - memory.admitted);
  if (!grant) fail(RepositoryError::Storage);
  memory.grants.push_back(std::move(grant));
  // Raised only once the grant is stored, so a refusal leaves the ledger's amount as it was.
  memory.admitted = need;
}

// Measures the row, admits memory for it, then loads it, inside one transaction.
std::optional<StoredDownload> SqliteStateRepository::native_work_record(std::string_view id) {
  if (!custody_ || !custody_->documents_permitted()) fail(RepositoryError::Storage);
  require_native_control_memory();
  ReadTransaction transaction(connection_);
  const std::optional<DocumentSizes> measured = native_memory::measure_documents(connection_, id);
  if (!measured) {
    // A missing row is a normal result, so the transaction is committed rather than left to roll
    // back.
    transaction.commit();
    return std::nullopt;
  }
  admit_native_document_geometry(id, *measured);
  // The callback is handed the sizes found by the read itself and compares them with the measured
  // ones before the read is accepted.
  std::optional<StoredDownload> stored =
      get_admitted(id, [&](const DocumentSizes& sizes) -> std::optional<RepositoryError> {
        // The row changed between measuring and reading.
        if (sizes != *measured) return RepositoryError::Conflict;
        // The sizes are equal at this point and already admitted, so this call asks for no more
        // memory but checks the permissions again.
        admit_native_document_geometry(id, sizes);
        return std::nullopt;
      });
  transaction.commit();
  return stored;
}

std::optional<std::vector<RepositoryControlRecord>> SqliteStateRepository::control_records() {
  // No value means the repository has no custody; an empty list means it has one and holds no
  // downloads.
  if (!custody_) return std::nullopt;
  return native_control_records();
}

std::optional<ControlCustodyHandle> SqliteStateRepository::control_custody() {
  if (!custody_) return std::nullopt;
  revalidate_or(RepositoryError::UnsafePath);
  revalidate_or(RepositoryError::Storage);
  ControlCustodyHandle custody = custody_->control_custody();
  // A null handle becomes Storage, so callers see either no custody at all or a usable handle.
  if (!custody) fail(RepositoryError::Storage);
  return custody;
}

std::optional<RepositoryControlRecord> SqliteStateRepository::native_control_row(
    std::string_view id) {
  revalidate_or(RepositoryError::UnsafePath);
  require_native_control_memory();
  ReadTransaction transaction(connection_);
  // The whole table is measured even for one row, so a malformed row elsewhere, or a table over
  // budget, refuses this read too.
  const native_memory::ControlGeometry geometry = native_memory::control_geometry(connection_);
  native_memory::check_control_geometry(geometry.count, geometry.total, geometry.largest);
  std::optional<RepositoryControlRecord> control = read([&] {
    std::optional<RepositoryControlRecord> found;
    const std::optional<base::sqlite::Row> row =
        connection_.query_one(CONTROL_ROW, {base::sqlite::Value(id)});
    if (row) {
      found = native_memory::decode_control(*row, geometry.largest);
      // The query matched the id column; this ties the decoded record to the same id.
      corrupt_unless(found->record.id == id);
    }
    return found;
  });
  transaction.commit();
  return control;
}

// Judges the table as it would be after a write, by adding the planned rows and bytes to the
// measured ones. With 1,000 rows stored, one more gives 1,001 and Storage. It opens no
// transaction, so the measured numbers last only as long as the one the caller runs it in.
void SqliteStateRepository::check_control_budget(std::uint64_t added_rows,
                                                 std::uint64_t added_bytes,
                                                 std::uint64_t largest_added) {
  const native_memory::ControlGeometry geometry = native_memory::control_geometry(connection_);
  std::uint64_t count = 0, total = 0;
  // Sums that overflow cannot describe a real table, hence Corrupt and not Storage.
  if (!add(geometry.count, added_rows, count) || !add(geometry.total, added_bytes, total)) {
    fail(RepositoryError::Corrupt);
  }
  native_memory::check_control_geometry(count, total, std::max(geometry.largest, largest_added));
}

}  // namespace vellox_razod_agent::repository
