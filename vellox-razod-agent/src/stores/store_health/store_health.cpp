/*
 * Keeps the first fault found in a store, saves the tip of a chain in a small checkpoint file, and
 * runs full verifications in the background. A store and the verifier share one health object,
 * whose mutex lets the thread set a fault while others read it. Stores are added first, then one
 * thread checks them in turn and reports each fault it is the first to record. Checkpoints are
 * read strictly: whatever differs from the exact text the writer makes counts as no checkpoint.
 */
#include "vellox-razod-agent/src/stores/store_health/store_health.hpp"

#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"

namespace vellox_razod_agent::store_health {
namespace {

// The largest range in which a JSON reader that uses doubles still holds each integer exactly.
constexpr std::uint64_t MAX_SEQUENCE = 9007199254740991ull;  // 2^53 - 1
constexpr std::size_t MAX_CHECKPOINT_BYTES = 4096;
constexpr std::string_view CHECKPOINT_FORMAT = "vellox-chain-checkpoint";

std::string checkpoint_text(const ChainCheckpoint& checkpoint) {
  // Members in byte order of their names, no white space, one line feed: the one text read back.
  return "{\"format\":\"" + std::string(CHECKPOINT_FORMAT) +
         "\",\"sequence\":" + std::to_string(checkpoint.sequence) + ",\"tip_sha256\":\"" +
         checkpoint.tip_sha256 + "\",\"version\":1}\n";
}

}  // namespace

std::shared_ptr<StoreHealth> StoreHealth::refusing(StoreFault fault) {
  auto health = std::make_shared<StoreHealth>();
  health->refuse(fault);
  return health;
}

std::optional<StoreFault> StoreHealth::fault() const {
  const std::lock_guard guard(mutex_);
  return fault_;
}

// The first fault stays and later ones are dropped. True goes only to the caller that set it,
// which lets the verifier report a fault once.
bool StoreHealth::refuse(StoreFault fault) {
  const std::lock_guard guard(mutex_);
  if (fault_) return false;
  fault_ = fault;
  return true;
}

void report_refusing(std::FILE* events, std::string_view store, const StoreFault& fault) {
  if (events == nullptr) return;
  // The views need not end in a zero byte, so their lengths are passed along.
  std::fprintf(events, "store_refusing store=%.*s kind=%.*s\n", static_cast<int>(store.size()),
               store.data(), static_cast<int>(fault.code.size()), fault.code.data());
  std::fflush(events);
}

// Appends to the full file name and does not replace the extension: state.db gives
// state.db.checkpoint in the same folder.
std::filesystem::path checkpoint_path(const std::filesystem::path& database) {
  return database.parent_path() / (database.filename().string() + ".checkpoint");
}

std::optional<ChainCheckpoint> read_checkpoint(const std::filesystem::path& path) {
  try {
    base::ReadableFile file = base::open_regular_file(path, base::Links::Refuse);
    // Accepts only a file of the current user with mode exactly 0600 and a single link. The mask
    // 07777 includes the set-id and sticky bits.
    if (file.status.owner != ::geteuid() || (file.status.mode & 07777) != 0600 ||
        file.status.link_count != 1 || file.status.size > MAX_CHECKPOINT_BYTES) {
      return std::nullopt;
    }
    // Bounded again, because the file may have grown since its size was taken.
    const std::optional<base::Bytes> bytes =
        base::read_fd_bounded(file.fd.get(), MAX_CHECKPOINT_BYTES);
    if (!bytes) return std::nullopt;
    const std::string text(bytes->begin(), bytes->end());
    const base::Json value = base::parse_json(text);
    const base::Json* sequence = value.is_object() ? value.find("sequence") : nullptr;
    const base::Json* tip = value.is_object() ? value.find("tip_sha256") : nullptr;
    if (sequence == nullptr || !sequence->is_integer() || tip == nullptr || !tip->is_string()) {
      return std::nullopt;
    }
    ChainCheckpoint checkpoint;
    checkpoint.tip_sha256 = tip->as_string();
    if (!base::is_lower_hex(checkpoint.tip_sha256, 64)) return std::nullopt;
    const std::optional<std::uint64_t> number = sequence->to_uint64();
    if (!number) return std::nullopt;
    checkpoint.sequence = *number;
    if (checkpoint.sequence == 0 || checkpoint.sequence > MAX_SEQUENCE) return std::nullopt;
    // Writing the values out again and comparing catches extra members, another order, white
    // space, and a wrong format or version, which are not checked one by one.
    if (checkpoint_text(checkpoint) != text) return std::nullopt;
    return checkpoint;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_checkpoint(const std::filesystem::path& path, const ChainCheckpoint& checkpoint) {
  // The same limits as in read_checkpoint, so a value it would refuse is never written.
  if (checkpoint.sequence == 0 || checkpoint.sequence > MAX_SEQUENCE ||
      !base::is_lower_hex(checkpoint.tip_sha256, 64)) {
    throw std::invalid_argument("chain checkpoint out of range");
  }
  const std::string text = checkpoint_text(checkpoint);
  // Whole or not at all, but its folder is not synced: the database was committed durably before,
  // so a checkpoint a power cut takes back leaves an older one, or none, and either still holds.
  base::FilePublication publication(path, {.mode = 0600, .sync_folder = false});
  publication.write(base::as_bytes(text));
  publication.commit();
}

// The thread uses this object, so it has to end before the members go away.
BackgroundVerifier::~BackgroundVerifier() { stop(); }

// Call before start: the thread walks entries_ without a lock.
void BackgroundVerifier::add(std::string store, std::shared_ptr<StoreHealth> health,
                             FullVerification verify) {
  entries_.push_back(Entry{std::move(store), std::move(health), std::move(verify)});
}

void BackgroundVerifier::start(std::FILE* events) {
  if (entries_.empty() || thread_.joinable()) return;
  thread_ = base::SizedThread::start(0, "vellox-store-verify", [this, events] {
    for (Entry& entry : entries_) {
      if (stop_.is_set()) return;
      // A store already refusing has nothing left to find.
      if (entry.health->fault()) continue;
      std::optional<StoreFault> fault;
      try {
        fault = entry.verify(stop_);
      } catch (const std::exception&) {
        // A verification that cannot read proves nothing either way; the store keeps answering
        // and its own operations report what they meet.
        continue;
      }
      // A result that arrives after a stop request is dropped, as the run may have been cut short.
      if (fault && !stop_.is_set() && entry.health->refuse(*fault)) {
        report_refusing(events, entry.store, *fault);
      }
    }
  });
}

void BackgroundVerifier::stop() {
  // The flag is set before joining; otherwise the join would last until the remaining stores were
  // checked.
  stop_.set();
  if (thread_.joinable()) thread_.join();
}

// Joins without asking for a stop, so the run goes through to its end.
void BackgroundVerifier::wait() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace vellox_razod_agent::store_health
