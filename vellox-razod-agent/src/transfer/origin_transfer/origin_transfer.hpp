// How the agent reads model files from their origins, and where they land. An origin adapter (the
// hub over HTTP, its Xet storage, the quarn runtime API, the coordination server's relays) answers
// the head of one origin file and writes byte ranges of it into a writer, cancellable by request
// id. The origin staging store receives those files range by range into "<name>.part" beside the
// final name, resumes after a crash from the durable progress record, verifies size and SHA-256,
// quarantines what is wrong (never deletes it) and publishes a file under its final name only
// once verified. Every call blocks its thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"

namespace vellox_razod_agent::common_compute_resources::core_background {
class NativePublicTransportMemory;
}  // namespace vellox_razod_agent::common_compute_resources::core_background

namespace vellox_razod_agent::origin_transfer {

using origin::OriginFile;
using origin::OriginPlan;
using repository::OriginFileProgress;

// ---- Errors ------------------------------------------------------------------------------------

enum class OriginAdapterError : std::uint8_t {
  Invalid,
  Closed,
  Cancelled,
  Stalled,
  Missing,
  Integrity,
  Unauthorized,
  Storage,
  Io,
};
// "origin_adapter_invalid" ... "origin_adapter_io".
std::string_view code(OriginAdapterError error) noexcept;
// The variant name: "Invalid", "Closed", ...
std::string_view debug_name(OriginAdapterError error) noexcept;

// What adapters throw; what() is the code.
class OriginAdapterFailure : public std::runtime_error {
 public:
  explicit OriginAdapterFailure(OriginAdapterError error);
  OriginAdapterError error() const noexcept { return error_; }

 private:
  OriginAdapterError error_;
};

struct OriginStagingError {
  enum class Kind : std::uint8_t {
    Invalid,
    UnsafePath,
    StateMismatch,
    Integrity,
    Io,
    Adapter,      // the adapter failed before anything durable was written
    Interrupted,  // the adapter failed after `durable_bytes` of the file were written durably
  };
  Kind kind = Kind::Io;
  OriginAdapterError adapter = OriginAdapterError::Io;  // Adapter and Interrupted only
  std::uint64_t durable_bytes = 0;                      // Interrupted only

  static OriginStagingError of(Kind kind) { return {kind}; }
  static OriginStagingError of_adapter(OriginAdapterError error) {
    return {Kind::Adapter, error, 0};
  }
  static OriginStagingError interrupted(OriginAdapterError error, std::uint64_t durable) {
    return {Kind::Interrupted, error, durable};
  }
  friend bool operator==(const OriginStagingError&, const OriginStagingError&) = default;
};
// "origin_staging_invalid" ... "origin_staging_io"; Adapter and Interrupted give the adapter
// error's code.
std::string_view code(const OriginStagingError& error) noexcept;
// "Invalid", "Adapter(Unauthorized)", "Interrupted { error: Stalled, durable_bytes: 1048576 }".
std::string debug_text(const OriginStagingError& error);

// What the staging store throws; what() is the code.
class OriginStagingFailure : public std::runtime_error {
 public:
  explicit OriginStagingFailure(OriginStagingError error);
  const OriginStagingError& error() const noexcept { return error_; }

 private:
  OriginStagingError error_;
};

// ---- Text rules --------------------------------------------------------------------------------

bool is_session_id(std::string_view text) noexcept;  // 32 lower-case hex
bool is_digest(std::string_view text) noexcept;      // 64 lower-case hex
// 1 to 200 bytes of ASCII letters, digits, ".", "_", ":" and "-", the first a letter or digit.
bool is_identifier(std::string_view text) noexcept;
// 1 to 512 bytes; not "." or ".."; no "/", "\" or control character (below 32, 127 to 159).
bool is_path_component(std::string_view text) noexcept;
// 1 to 512 bytes; no leading "/", no "\" or control character; every "/" part a path component.
bool is_safe_path(std::string_view text) noexcept;

// ---- The adapter interface ---------------------------------------------------------------------

struct OriginAdapterCapabilities {
  std::string adapter_id;
  std::string repository;
  std::string resolved_commit;
  bool byte_ranges = false;
  bool resumable = false;
  friend bool operator==(const OriginAdapterCapabilities&,
                         const OriginAdapterCapabilities&) = default;
};

struct OriginFileHead {
  std::string origin_path;
  std::string sha256;
  std::optional<std::string> xet_file_id;
  std::uint64_t bytes = 0;
  friend bool operator==(const OriginFileHead&, const OriginFileHead&) = default;
};

// Where a range read writes. write_all takes the whole slice or throws std::system_error (the
// error number tells a full disk from other failures).
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual void write_all(base::ByteView data) = 0;
};

using CancelFlag = std::atomic<bool>;

// Every operation but the first two throws OriginAdapterFailure. Shareable between threads.
class OriginAdapter {
 public:
  virtual ~OriginAdapter() = default;
  virtual std::string_view adapter_id() const = 0;
  // The largest range one read may cover; none: no limit.
  virtual std::optional<std::uint64_t> maximum_range_bytes() const { return std::nullopt; }
  virtual OriginAdapterCapabilities capabilities() = 0;
  virtual OriginFileHead head(const OriginFile& file) = 0;
  // Cancelled when the flag is set before or after the head.
  virtual OriginFileHead head_with_cancel(const OriginFile& file, const CancelFlag& cancel);
  // Writes bytes [start, end) of the file to `writer`; returns how many it wrote.
  virtual std::uint64_t read_range(const OriginFile& file, std::uint64_t start, std::uint64_t end,
                                   std::string_view request_id, ByteWriter& writer) = 0;
  // Cancelled when the flag is set before, or once the read returns, whatever it returned.
  virtual std::uint64_t read_range_with_cancel(const OriginFile& file, std::uint64_t start,
                                               std::uint64_t end, std::string_view request_id,
                                               ByteWriter& writer, const CancelFlag& cancel);
  // Aborts the in-flight request of that id; an id not in flight is no error.
  virtual void cancel(std::string_view request_id) = 0;
  // One-way: every later operation fails with Closed.
  virtual void close() = 0;
};

// The request registry of an adapter: one cancel channel per in-flight request id.
class OriginRequestRegistry {
 public:
  // The receiving end: `cancelled` turns true on cancel or close; `dropped` once removed.
  struct Channel {
    std::atomic<bool> cancelled = false;
    std::atomic<bool> dropped = false;
  };
  // Closed when `closed` is set; Invalid for an id already registered; Io for a second request
  // when `single` (an adapter that admits one operation at a time).
  std::shared_ptr<const Channel> register_request(std::string_view id,
                                                  const std::atomic<bool>& closed,
                                                  bool single = false);
  void remove(std::string_view id) noexcept;
  void cancel(std::string_view id) noexcept;
  void cancel_all() noexcept;

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Channel>, std::less<>> requests_;
};

// ---- Staging -----------------------------------------------------------------------------------

// A writer over an open file that asks `control` before every write: once it answers false the
// write fails with EACCES ("origin acquisition cancelled") and writes nothing.
class ControlledWriter final : public ByteWriter {
 public:
  ControlledWriter(int fd, std::function<bool()> control) : fd_(fd), control_(std::move(control)) {}
  void write_all(base::ByteView data) override;

 private:
  int fd_;
  std::function<bool()> control_;
};

struct StagedOriginFile {
  std::string artifact_id;
  std::string path;
  std::string origin_path;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::uint64_t resume_offset = 0;     // the durable offset staging started from
  std::uint64_t downloaded_bytes = 0;  // fetched from the adapter by this call
  std::uint64_t reused_bytes = 0;      // taken over from a verified final file
  friend bool operator==(const StagedOriginFile&, const StagedOriginFile&) = default;
};
StagedOriginFile staged(const OriginFile& file, std::uint64_t resume_offset,
                        std::uint64_t downloaded, std::uint64_t reused);

struct OriginFilePaths {
  std::filesystem::path final_path;
  std::filesystem::path partial_path;
};

// The installed-runtime acquisition's control: its cancellation flag and a permission that
// answers true while the acquisition may go on.
struct AcquisitionControl {
  const CancelFlag* cancelled = nullptr;
  std::function<bool()> permitted;
  bool proceed() const;
};

// The memory a native public transport runs on; the resource owner admits it for one job.
using PublicTransportMemory =
    common_compute_resources::core_background::NativePublicTransportMemory;

// What a staging root held under native custody asks of the custody it was retained under. The
// resource owner's factory custody answers it; every answer reads the owner's live state, so a
// check that passed once can fail later.
class OriginStagingCustody {
 public:
  virtual ~OriginStagingCustody() = default;
  // The custody's gate for origin staging.
  virtual bool revalidate_origin_staging() const = 0;
  // The gate, for `root` exactly (compared component by component with the custody's path).
  virtual bool permits_origin_staging(const std::filesystem::path& root) const = 0;
  // The gate, and `memory` belongs to the custody's owner.
  virtual bool origin_staging_public_work(const PublicTransportMemory& memory) const = 0;
  // Whether `memory` still belongs to the custody's owner.
  virtual bool owns_public_memory(const PublicTransportMemory& memory) const = 0;
  // Whether `other` was drawn from the same resource pool under the same owner epoch.
  virtual bool same_binding(const OriginStagingCustody& other) const = 0;
};

// A staging root under native custody: the custody, the root's identity as recorded when the
// binding was made (device, inode, mode, owner) and an open handle on the root, closed with the
// last reference.
class NativeOriginStaging {
 public:
  // Opens the directory at `root` without following a link and records it. UnsafePath for no
  // custody, anything but a directory, or a root the custody does not permit; Io when it cannot
  // be examined.
  static std::shared_ptr<const NativeOriginStaging> create(
      std::shared_ptr<const OriginStagingCustody> custody, const std::filesystem::path& root);

  const std::shared_ptr<const OriginStagingCustody>& custody() const noexcept { return custody_; }
  const std::filesystem::path& root() const noexcept { return root_; }
  // The custody still permits the root, and both the held handle and the root path (not
  // following links) still show the recorded directory: UnsafePath, or Io when the handle cannot
  // be examined.
  void verify() const;

 private:
  NativeOriginStaging(std::shared_ptr<const OriginStagingCustody> custody,
                      std::filesystem::path root, base::UniqueFd handle, base::FileStatus status)
      : custody_(std::move(custody)),
        root_(std::move(root)),
        handle_(std::move(handle)),
        recorded_(status) {}

  std::shared_ptr<const OriginStagingCustody> custody_;
  std::filesystem::path root_;
  base::UniqueFd handle_;
  base::FileStatus recorded_;
};

inline constexpr std::string_view ORIGIN_QUARANTINE_DIRECTORY = ".origin-quarantine";
inline constexpr std::uint64_t VERIFY_BUFFER_BYTES = 1048576;

// Layout under the root: "<session>/origin/<artifact id>/<path>" for a verified file, with
// "<path>.part" beside it while it is written, and ".origin-quarantine/<session>/<ordinal>-
// <artifact id>-<pid>-<sequence>" for a quarantined one. Every method throws OriginStagingFailure.
class OriginStagingStore {
 public:
  // An existing directory (not a link to one); the root is its canonical path.
  static OriginStagingStore open(const std::filesystem::path& root);
  // The store on a root held under native custody. Under it the store never discards a session.
  static OriginStagingStore open_native(std::shared_ptr<const NativeOriginStaging> native);

  const std::filesystem::path& root() const noexcept { return root_; }
  const std::shared_ptr<const NativeOriginStaging>& native() const noexcept { return native_; }
  // The custody check every operation makes first; a store opened by `open` has none.
  void verify_native() const;
  // True only for a store under native custody from the same pool and owner epoch as `binding`
  // whose custody check passes.
  bool native_bound_to(const OriginStagingCustody& binding) const;
  std::uint64_t available_bytes() const;

  // Creates the directories of the file and answers its final and partial paths.
  OriginFilePaths file_paths(std::string_view session_id, const OriginFile& file) const;
  // The final path of a verified file: Integrity when absent, wrong, or with a ".part" beside it.
  std::filesystem::path verified_path(std::string_view session_id, const OriginFile& file) const;
  // Moves the regular file at `path` into the session's quarantine; nothing there is fine.
  void quarantine(std::string_view session_id, const OriginFile& file,
                  const std::filesystem::path& path) const;
  // Removes the session's directory and its quarantine; an absent session is fine.
  void discard_session(std::string_view session_id) const;
  // The handle must be a regular file of `expected_length` whose path lies under the root.
  void validate_open_file(const std::filesystem::path& path, int fd,
                          std::uint64_t expected_length) const;

  // Cuts the partial back to the durable count before a transfer resumes; the bytes cut off.
  std::uint64_t reconcile_partial_to_durable(std::string_view session_id, const OriginFile& file,
                                             std::uint64_t durable_bytes) const;
  StagedOriginFile stage_file_with_cancel(std::string_view session_id, const OriginPlan& plan,
                                          const OriginFile& file,
                                          const OriginFileProgress& progress,
                                          OriginAdapter& adapter, std::string_view request_id,
                                          const CancelFlag& cancel) const;
  StagedOriginFile stage_file_with_control(std::string_view session_id, const OriginPlan& plan,
                                           const OriginFile& file,
                                           const OriginFileProgress& progress,
                                           OriginAdapter& adapter, std::string_view request_id,
                                           const std::function<bool()>& control,
                                           const CancelFlag* cancel) const;

  // Installed runtimes: staging without a progress record (the partial's length is the offset).
  StagedOriginFile stage_installed_file(std::string_view session_id, const OriginPlan& plan,
                                        const OriginFile& file, OriginAdapter& adapter,
                                        const AcquisitionControl& control) const;
  std::uint64_t installed_remaining_bytes(std::string_view session_id,
                                          const std::vector<OriginFile>& files) const;
  // Rebuilds a file from `producer` (which writes its whole content) and publishes it verified.
  // `buffer_bytes` is 65536 or 4194304.
  using Producer = std::function<void(ByteWriter& writer)>;
  void restore_from_transport(std::string_view session_id, const OriginFile& file,
                              const std::function<bool()>& control, std::uint64_t buffer_bytes,
                              const Producer& producer) const;

 private:
  explicit OriginStagingStore(std::filesystem::path root,
                              std::shared_ptr<const NativeOriginStaging> native = nullptr)
      : root_(std::move(root)), native_(std::move(native)) {}
  std::filesystem::path root_;
  std::shared_ptr<const NativeOriginStaging> native_;
};

// Whether the file at `path` has the expected size and SHA-256, read in `buffer_bytes` chunks,
// asking `control` before every read (false: adapter error Cancelled). A file that changes while
// it is read (size or times) answers false. Throws OriginStagingFailure.
bool verified_file_with_buffer(const std::filesystem::path& path, std::uint64_t expected_bytes,
                               std::string_view expected_sha256,
                               const std::function<bool()>& control, std::uint64_t buffer_bytes);

}  // namespace vellox_razod_agent::origin_transfer
