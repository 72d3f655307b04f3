// How the agent's SQLite stores keep the owner starting when their own data has gone bad, and how a
// hash-chained store opens without verifying its whole history each time.
//
// A refusing store. A store whose open finds its own data at fault (corrupt rows, a schema written
// by a newer agent, a broken chain) does not end start-up: `open_or_refusing` attaches it refusing,
// so that its routes answer its fault's code while everything else runs, and writes one event line
// "store_refusing store=<name> kind=<code>". The files are left exactly as they are, for the user
// or a later agent. Any other failure (the store's path not private, a link, a database that cannot
// be opened at all) is handed back and ends start-up as before: those are custody faults.
//
// A store that uses it:
//   - gives its error type a `data_fault(Error) -> std::optional<StoreFault>` (found by ADL) that
//     names the kinds that are faults of its data, with their HTTP status and code;
//   - has a `static Store refusing(StoreFault)` that builds it with a StoreHealth refusing from the
//     start and no connection;
//   - asks its StoreHealth before every operation and answers the fault while one is set.
//
// A chain checkpoint. Beside a chained database lives a private file, "<database>.checkpoint",
// holding the sequence and digest of an event already verified. The store writes it through
// base/fs after each commit (a failed or lost write is only a checkpoint that stays older: the
// chain only grows, so an older one stays true). At open the store checks that the event the
// checkpoint names is stored with that digest and verifies only the events after it; an absent or
// unreadable file means "verify all", so a database from before checkpoints opens as it always did.
// A checkpoint that names an event stored with another digest, or one missing, is a chain failure.
// The whole chain is then verified once more on the owner's background thread
// (`BackgroundVerifier`, started after the ready line): a failure there switches the store to
// refusing with one event line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/sized_thread.hpp"
#include "base/stop_event.hpp"

namespace vellox_razod_agent::store_health {

// A store's refusal: the status and code its routes answer. `code` names a literal of the store's
// error table (static storage).
struct StoreFault {
  int status = 500;
  std::string_view code;
  friend bool operator==(const StoreFault&, const StoreFault&) = default;
};

// Whether a store answers, shared by the store and its background verification. Once refusing it
// stays refusing. Safe to call from any thread.
class StoreHealth {
 public:
  static std::shared_ptr<StoreHealth> healthy() { return std::make_shared<StoreHealth>(); }
  static std::shared_ptr<StoreHealth> refusing(StoreFault fault);

  std::optional<StoreFault> fault() const;
  // Sets the fault unless one is set already; true when this call set it.
  bool refuse(StoreFault fault);

 private:
  mutable std::mutex mutex_;
  std::optional<StoreFault> fault_;
};

// Writes the one event line of a store that refuses: "store_refusing store=<name> kind=<code>".
void report_refusing(std::FILE* events, std::string_view store, const StoreFault& fault);

// Start-up's rule for one store's open (see the top of this file).
template <class Store, class Error>
std::variant<Store, Error> open_or_refusing(std::string_view name,
                                            std::variant<Store, Error> opened, std::FILE* events) {
  if (const Error* error = std::get_if<Error>(&opened)) {
    if (const std::optional<StoreFault> fault = data_fault(*error)) {
      report_refusing(events, name, *fault);
      return Store::refusing(*fault);
    }
  }
  return opened;
}

// ---- Chain checkpoints

struct ChainCheckpoint {
  std::uint64_t sequence = 0;  // at least 1: the checkpoint names a stored event
  std::string tip_sha256;      // that event's digest, 64 lower-case hexadecimal digits
  friend bool operator==(const ChainCheckpoint&, const ChainCheckpoint&) = default;
};

// "<database file name>.checkpoint" in the database's folder.
std::filesystem::path checkpoint_path(const std::filesystem::path& database);

// The checkpoint, or nothing when the file is absent, not a private regular file of this user
// (0600, one link, no symbolic link), over 4096 bytes or not exactly the form `write_checkpoint`
// writes: each means "verify all".
std::optional<ChainCheckpoint> read_checkpoint(const std::filesystem::path& path);

// Publishes the checkpoint whole (temporary, sync, rename), mode 0600; the folder is not synced,
// since a checkpoint a power cut loses leaves an older one, which still holds. Throws
// std::system_error (std::invalid_argument for a sequence of 0 or beyond 2^53 - 1, or a digest not
// of 64 lower-case hexadecimal digits); the previous checkpoint then stays.
void write_checkpoint(const std::filesystem::path& path, const ChainCheckpoint& checkpoint);

// ---- Background verification

// A whole-chain verification: nothing when the chain holds, the store's fault when it does not.
// It reads through a connection of its own, in short read transactions so that the store's
// writers are never held up for long, and gives up (answering nothing) once `stop` is set.
using FullVerification = std::function<std::optional<StoreFault>(const base::StopEvent& stop)>;

// The full verifications start-up defers until its ready line is out: one thread, the stores in
// the order added. A failure switches that store to refusing and writes its event line. Not
// thread-safe itself: the owner's start-up adds, starts and stops it.
class BackgroundVerifier {
 public:
  BackgroundVerifier() = default;
  BackgroundVerifier(BackgroundVerifier&&) = delete;
  ~BackgroundVerifier();  // stops and joins

  void add(std::string store, std::shared_ptr<StoreHealth> health, FullVerification verify);
  // Starts the thread "vellox-store-verify" (nothing to verify: no thread). `events` must outlive
  // the verifier.
  void start(std::FILE* events);
  // Asks the verifications to give up and joins the thread; idempotent.
  void stop();
  // Joins the thread once every verification has ended (tests and benchmarks).
  void wait();

 private:
  struct Entry {
    std::string store;
    std::shared_ptr<StoreHealth> health;
    FullVerification verify;
  };
  std::vector<Entry> entries_;
  base::StopEvent stop_;
  base::SizedThread thread_;
};

}  // namespace vellox_razod_agent::store_health
