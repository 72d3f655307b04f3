/*
 * Lets processes that share a private directory agree on one owner through a file lock, while the
 * others become members that read the owner's token and rendezvous. An election checks the root,
 * retains its directory chain, opens the lock file and tries the lock, repeating while an owner
 * exists but is not ready. The internal routines throw a private failure type, which the public
 * functions turn into results. The owner checks its custody around writes and withdraws its
 * rendezvous before it unlocks.
 */
#include "vellox-razod-agent/src/resources/shared_runtime_owner/shared_runtime_owner.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/json_checks.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"

namespace vellox_razod_agent::shared_runtime_owner {
namespace {

using Error = SharedRuntimeOwnerError;
namespace rd = retained_directory;

// A failure inside one of the routines below; turned into the result at each public entry.
struct OwnerFailure {
  Error error;
};

// OwnerFailure does not derive from std::exception, so a fail() inside a try block passes the
// std::system_error and std::exception handlers around it and keeps its own code.
[[noreturn]] void fail(Error error) { throw OwnerFailure{error}; }

// Status following links; false for any failure (a missing entry above all).
bool status_readable(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// The mode must match exactly: missing permission bits are refused just as extra ones are, and the
// entry must belong to the effective user.
bool private_entry(const base::FileStatus& status, unsigned mode) {
  return (status.mode & base::PERMISSION_BITS) == mode && status.owner == ::geteuid();
}

// Status without following links; a failure (a missing entry too) is `Io`.
base::FileStatus lstat_or_io(const std::filesystem::path& path) {
  try {
    const auto status = base::lstat_path(path);
    if (!status) fail(Error::Io);
    return *status;
  } catch (const std::system_error&) {
    fail(Error::Io);
  }
}

// Reads a private file whole. Its type, size, mode and owner are checked by name before opening,
// without following links, and again on the open descriptor, since the name may lead to another
// file by then.
base::Bytes read_private(const std::filesystem::path& path, std::uint64_t limit) {
  const auto acceptable = [limit](const base::FileStatus& status) {
    return status.is_regular() && status.size <= limit &&
           private_entry(status, base::PRIVATE_FILE_MODE);
  };
  if (!acceptable(lstat_or_io(path))) fail(Error::UnsafeFile);
  base::UniqueFd fd;
  base::FileStatus opened;
  try {
    fd = base::open_file(path, O_RDONLY);
    opened = base::stat_fd(fd.get());
  } catch (const std::system_error&) {
    fail(Error::Io);
  }
  if (!acceptable(opened)) fail(Error::UnsafeFile);
  std::optional<base::Bytes> bytes;
  try {
    // The limit is applied once more while reading, because the file can grow after its size was
    // checked. No bytes at all counts as UnsafeFile, like a file found too large above.
    bytes = base::read_fd_bounded(fd.get(), limit);
  } catch (const std::system_error&) {
    fail(Error::Io);
  }
  if (!bytes) fail(Error::UnsafeFile);
  return std::move(*bytes);
}

// The file holds 64 lowercase hex digits and one newline. A longer file already fails in
// read_private as UnsafeFile; a shorter one, a missing newline or another character is
// InvalidToken.
std::string read_token(const std::filesystem::path& path) {
  const base::Bytes bytes = read_private(path, TOKEN_FILE_BYTES);
  if (bytes.size() != TOKEN_FILE_BYTES || bytes.back() != '\n') fail(Error::InvalidToken);
  std::string token(bytes.begin(), bytes.end() - 1);
  if (!valid_token(token)) fail(Error::InvalidToken);
  return token;
}

// Replaces a file of the root in one step: the content goes to a temporary name in the same
// directory, is synced and then renamed, so a reader finds the old content or the new, not a part.
// Both names share a directory because a rename cannot cross file systems.
void write_atomic(const std::filesystem::path& root, std::string_view name,
                  std::string_view bytes) {
  std::uint64_t random = 0;
  try {
    // Packs eight random bytes into one number, first byte highest: 0x01 followed by 0x02 gives
    // 0x0102. With the process id it keeps simultaneous writers apart.
    for (const std::uint8_t byte : base::crypto::random_bytes(8)) random = (random << 8) | byte;
  } catch (const std::exception&) {
    fail(Error::Io);
  }
  const std::filesystem::path temporary =
      root /
      ("." + std::string(name) + "." + std::to_string(::getpid()) + "." + std::to_string(random));
  const std::filesystem::path final_path = root / name;
  try {
    // O_EXCL makes an existing entry of that name an error instead of writing into it.
    base::UniqueFd fd = base::open_file(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    base::write_all(fd.get(), base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size()));
    // Synced before the rename, so that after a crash the final name does not lead to content that
    // had not reached the disk.
    base::sync_fd(fd.get());
    fd.close();
  } catch (const std::system_error&) {
    fail(Error::Io);
  }
  try {
    base::rename_path(temporary, final_path);
  } catch (const std::system_error&) {
    // A failed clean-up is swallowed; the caller is told of the failed rename, which is what
    // matters.
    try {
      base::remove_file(temporary);
    } catch (const std::system_error&) {
    }
    fail(Error::Io);
  }
  try {
    // The name now leads to the renamed file; its mode is made exact whatever the umask was.
    base::UniqueFd fd = base::open_file(final_path, O_RDONLY);
    base::set_permissions_fd(fd.get(), base::PRIVATE_FILE_MODE);
    // Makes the rename itself durable. A failure in this last block is reported as Io although the
    // final name already leads to the new content.
    base::sync_directory(root);
  } catch (const std::system_error&) {
    fail(Error::Io);
  }
}

// Creates a missing root but does not repair an existing one: a wrong mode or another owner is
// UnsafeRoot. The status is read without following links, so a root that is itself a link is
// refused even if its target would pass.
void ensure_root(const std::filesystem::path& root) {
  base::FileStatus status;
  if (!status_readable(root)) {
    try {
      base::make_directories(root, base::PRIVATE_DIRECTORY_MODE);
    } catch (const std::system_error&) {
      fail(Error::Io);
    }
    status = lstat_or_io(root);
  } else {
    try {
      const auto found = base::lstat_path(root);
      // The root was there a moment ago, so its absence now means it changed under the check and
      // counts as UnsafeRoot, not Io.
      if (!found) fail(Error::UnsafeRoot);
      status = *found;
    } catch (const std::system_error&) {
      fail(Error::UnsafeRoot);
    }
  }
  if (!status.is_directory() || !private_entry(status, base::PRIVATE_DIRECTORY_MODE)) {
    fail(Error::UnsafeRoot);
  }
}

// Runs a throwing routine and turns its failure into the error alternative of the result. Other
// exceptions, such as std::bad_alloc, pass through.
template <class T, class F>
OwnerResult<T> guarded(F&& body) {
  try {
    return body();
  } catch (const OwnerFailure& failure) {
    return failure.error;
  }
}

// The same for routines without a value, where none stands for success.
template <class F>
OwnerOutcome guarded_outcome(F&& body) {
  try {
    body();
    return std::nullopt;
  } catch (const OwnerFailure& failure) {
    return failure.error;
  }
}

// Opens the lock file without locking it; attempt() does that. The custody is verified first
// because the file is reached by name, and that name must still lead into the retained root.
base::UniqueFd open_lock_file(const rd::RetainedDirectoryCustody& custody,
                              const std::filesystem::path& root) {
  if (!custody.verify(root)) fail(Error::UnsafeRoot);
  const std::filesystem::path path = root / OWNER_LOCK;
  if (status_readable(path)) {
    const base::FileStatus status = lstat_or_io(path);
    // The lock file carries no content, so a size other than zero marks it as something else.
    if (!status.is_regular() || status.size != 0 ||
        !private_entry(status, base::PRIVATE_FILE_MODE)) {
      fail(Error::UnsafeFile);
    }
  }
  base::UniqueFd fd;
  base::FileStatus opened;
  try {
    // Without O_EXCL, several processes starting at once can open the same file, and the lock, not
    // its creation, decides which one becomes owner.
    fd = base::open_file(path, O_RDWR | O_CREAT, base::PRIVATE_FILE_MODE);
    opened = base::stat_fd(fd.get());
  } catch (const std::system_error&) {
    fail(Error::Io);
  }
  // Covers a file that was created or exchanged after the check by name.
  if (!opened.is_regular() || !private_entry(opened, base::PRIVATE_FILE_MODE)) {
    fail(Error::UnsafeFile);
  }
  return fd;
}

// A stale rendezvous is removed whether or not it validates; only a valid one lends its port.
std::optional<std::uint16_t> take_stale_rendezvous(const std::filesystem::path& root,
                                                   std::string_view token, std::uint64_t protocol,
                                                   std::string_view agent_sha256) {
  const std::filesystem::path path = root / OWNER_RENDEZVOUS;
  if (!status_readable(path)) return std::nullopt;
  const base::FileStatus status = lstat_or_io(path);
  // A file of the wrong kind, size, mode or owner stops the election and stays where it is;
  // removal below is for private files whose content is merely out of date or unreadable as a
  // rendezvous.
  if (!status.is_regular() || status.size > MAX_RENDEZVOUS_BYTES ||
      !private_entry(status, base::PRIVATE_FILE_MODE)) {
    fail(Error::UnsafeFile);
  }
  const base::Bytes bytes = read_private(path, MAX_RENDEZVOUS_BYTES);
  std::optional<std::uint16_t> previous;
  const auto rendezvous = SharedRuntimeRendezvous::parse(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Validation includes the agent's hash and the protocol, so a port left by another build is not
  // handed on.
  if (rendezvous && rendezvous->validate(token, protocol, agent_sha256))
    previous = rendezvous->port;
  try {
    base::remove_file(path);
  } catch (const std::system_error&) {
    fail(Error::Io);
  }
  return previous;
}

// One try at the election. The custody and the lock are moved from on the owner path alone, while
// OwnerNotReady, the failure that leads to another try, arises on the member path; a repeated call
// therefore finds both intact.
SharedRuntimeElection attempt(const std::filesystem::path& root,
                              std::optional<rd::RetainedDirectoryCustody>& custody,
                              base::UniqueFd& lock, std::string_view token, std::uint64_t protocol,
                              const std::string& agent_sha256) {
  if (!custody->verify(root)) fail(Error::UnsafeRoot);
  // LOCK_NB makes a held lock return at once, so that this process can go on as a member instead
  // of waiting for the owner to end.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
    // No owner runs while the lock is free, so nobody still relies on the token a previous
    // owner answered to: the new owner answers to this launch's token alone, and a token that
    // leaked while an old port stood open is worth nothing now. The stale rendezvous is judged
    // by the token it was written for.
    const std::filesystem::path token_path = root / IPC_TOKEN;
    // With no token file the launch's own token stands in. A leftover rendezvous is still removed
    // then, even if it does not validate against it.
    const std::string previous_token =
        status_readable(token_path) ? read_token(token_path) : std::string(token);
    // The old rendezvous goes before the new token is written, so a process that has read the new
    // token does not meet the old rendezvous and take it for invalid.
    const auto previous = take_stale_rendezvous(root, previous_token, protocol, agent_sha256);
    std::string shared_token(token);
    // The second condition is for the missing file: previous_token was then filled from this
    // launch's token, both are equal, and the comparison alone would skip the write.
    if (previous_token != shared_token || !status_readable(token_path)) {
      write_atomic(root, IPC_TOKEN, shared_token + "\n");
    }
    auto owner =
        std::make_shared<SharedRuntimeOwner>(root, std::move(*custody), std::move(shared_token),
                                             agent_sha256, previous, std::move(lock));
    // A moved-from optional still counts as filled, so it is emptied by hand.
    custody.reset();
    if (!owner->verify_retained_custody()) fail(Error::UnsafeRoot);  // the drop unlocks
    return owner;
  }
  // errno still comes from flock here. EWOULDBLOCK means another process holds the lock; anything
  // else is a real failure and must not lead to the member path.
  if (errno != EWOULDBLOCK) fail(Error::Io);
  const std::filesystem::path token_path = root / IPC_TOKEN;
  // An owner takes the lock before it writes the token and publishes its rendezvous later still,
  // so a missing file just means too early and is retried.
  if (!status_readable(token_path)) fail(Error::OwnerNotReady);
  std::string shared_token = read_token(token_path);
  const std::filesystem::path rendezvous_path = root / OWNER_RENDEZVOUS;
  if (!status_readable(rendezvous_path)) fail(Error::OwnerNotReady);
  const base::Bytes bytes = read_private(rendezvous_path, MAX_RENDEZVOUS_BYTES);
  const auto rendezvous = SharedRuntimeRendezvous::parse(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Unlike a missing rendezvous, one that does not match is final: waiting would not turn an owner
  // of another build or protocol into a fitting one.
  if (!rendezvous || !rendezvous->validate(shared_token, protocol, agent_sha256)) {
    fail(Error::InvalidRendezvous);
  }
  // Verified again after the reads, so that token and rendezvous are not accepted if the root was
  // exchanged in the meantime.
  if (!custody->verify(root)) fail(Error::UnsafeRoot);
  return SharedRuntimeMember{*rendezvous, std::move(shared_token)};
}

// Repeats the operation while it fails with OwnerNotReady and the deadline has not passed; other
// failures go on at once. The clock is read after a failure, so even an expired deadline allows
// one try, and the last pause may end slightly past it.
template <class F>
auto ready_operation(F&& operation, std::chrono::steady_clock::time_point deadline,
                     const ElectionWait& wait) {
  while (true) {
    try {
      return operation();
    } catch (const OwnerFailure& failure) {
      if (failure.error != Error::OwnerNotReady || std::chrono::steady_clock::now() >= deadline) {
        throw;
      }
    }
    wait(ELECTION_RETRY);
  }
}

std::string_view text_of(const base::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// These texts reach the user: the rollback command prints them on its failure line, so changing
// one changes visible output. The return after the switch serves values outside the enumeration.
std::string_view display_text(SharedRuntimeOwnerError error) {
  switch (error) {
    case Error::UnsafeRoot:
      return "shared_runtime_unsafe_root";
    case Error::UnsafeFile:
      return "shared_runtime_unsafe_file";
    case Error::InvalidToken:
      return "shared_runtime_invalid_token";
    case Error::OwnerNotReady:
      return "shared_runtime_owner_not_ready";
    case Error::InvalidRendezvous:
      return "shared_runtime_invalid_rendezvous";
    case Error::Io:
      return "shared_runtime_io";
  }
  return "shared_runtime_io";
}

// The enumerator's own name, kept apart from the user-facing text of display_text.
std::string_view debug_name(SharedRuntimeOwnerError error) {
  switch (error) {
    case Error::UnsafeRoot:
      return "UnsafeRoot";
    case Error::UnsafeFile:
      return "UnsafeFile";
    case Error::InvalidToken:
      return "InvalidToken";
    case Error::OwnerNotReady:
      return "OwnerNotReady";
    case Error::InvalidRendezvous:
      return "InvalidRendezvous";
    case Error::Io:
      return "Io";
  }
  return "Io";
}

std::string sha256_hex(base::ByteView bytes) { return base::sha256_hex(bytes); }

// Uppercase digits are refused, so equal values have one spelling and can be compared as plain
// text. The rollback command uses this for its SHA-256 arguments as well.
bool valid_token(std::string_view token) {
  if (token.size() != 64) return false;
  for (const char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The keys written here must be exactly those parse() expects; a new member has to be added to
// both, or the reader rejects what the owner publishes.
std::string SharedRuntimeRendezvous::serialize() const {
  base::Json object = base::Json::object();
  object["agent_capability"] = agent_capability;
  object["agent_sha256"] = agent_sha256;
  object["contract"] = contract;
  object["format"] = format;
  object["host"] = host;
  object["owner_pid"] = static_cast<unsigned long long>(owner_pid);
  object["port"] = static_cast<unsigned long long>(port);
  object["protocol"] = static_cast<unsigned long long>(protocol);
  object["token_sha256"] = token_sha256;
  object["version"] = static_cast<unsigned long long>(version);
  return base::write_json(object) + "\n";
}

// Checks form alone, meaning the JSON, the set of keys, the types and the number ranges. Whether
// the values fit this build and token is left to validate().
std::optional<SharedRuntimeRendezvous> SharedRuntimeRendezvous::parse(std::string_view text) {
  base::Json value;
  try {
    value = base::parse_json(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // An exact set of keys also guarantees that the find() calls below return a member; they are
  // dereferenced without a null check.
  if (!base::has_exactly_keys(
          value, {"agent_capability", "agent_sha256", "contract", "format", "host", "owner_pid",
                  "port", "protocol", "token_sha256", "version"})) {
    return std::nullopt;
  }
  SharedRuntimeRendezvous out;
  const auto text_member = [&value](std::string_view key, std::string& into) {
    const base::Json* member = value.find(key);
    if (!member->is_string()) return false;
    into = member->as_string();
    return true;
  };
  // The maximum is tested on the 64-bit value before it is narrowed: a port of 65536 is refused
  // here, whereas the cast further down would turn it into 0.
  const auto number_member = [&value](std::string_view key, std::uint64_t maximum,
                                      std::uint64_t& into) {
    const auto number = value.find(key)->to_uint64();
    if (!number || *number > maximum) return false;
    into = *number;
    return true;
  };
  std::uint64_t owner_pid = 0;
  std::uint64_t port = 0;
  if (!text_member("agent_capability", out.agent_capability) ||
      !text_member("agent_sha256", out.agent_sha256) || !text_member("contract", out.contract) ||
      !text_member("format", out.format) || !text_member("host", out.host) ||
      !number_member("owner_pid", UINT32_MAX, owner_pid) ||
      !number_member("port", UINT16_MAX, port) ||
      !number_member("protocol", UINT64_MAX, out.protocol) ||
      !text_member("token_sha256", out.token_sha256) ||
      !number_member("version", UINT64_MAX, out.version)) {
    return std::nullopt;
  }
  out.owner_pid = static_cast<std::uint32_t>(owner_pid);
  out.port = static_cast<std::uint16_t>(port);
  return out;
}

// True when the record was written for this token, protocol and agent build. The token is compared
// through its hash because the file does not contain the token itself.
bool SharedRuntimeRendezvous::validate(std::string_view token, std::uint64_t expected_protocol,
                                       std::string_view expected_agent_sha256) const {
  // A default-constructed record supplies the constant members, so the values that publish()
  // leaves untouched are also the ones demanded here.
  const SharedRuntimeRendezvous fixed;
  return agent_capability == fixed.agent_capability && contract == fixed.contract &&
         format == fixed.format && host == fixed.host && agent_sha256 == expected_agent_sha256 &&
         version == 1 && protocol == expected_protocol && owner_pid != 0 && port != 0 &&
         token_sha256 == sha256_hex(base::ByteView(
                             reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
}

OwnerOutcome ensure_private_root(const std::filesystem::path& root) {
  return guarded_outcome([&] { ensure_root(root); });
}

OwnerResult<base::Bytes> read_private_file(const std::filesystem::path& path, std::uint64_t limit) {
  return guarded<base::Bytes>([&] { return read_private(path, limit); });
}

OwnerResult<std::string> read_private_token(const std::filesystem::path& path) {
  return guarded<std::string>([&] { return read_token(path); });
}

OwnerOutcome write_private_atomic(const std::filesystem::path& root, std::string_view name,
                                  std::string_view bytes) {
  return guarded_outcome([&] { write_atomic(root, name, bytes); });
}

// Identifies the build by the content of the running executable. Owner and members compare this
// hash, so processes of two different builds do not join each other.
OwnerResult<std::string> agent_executable_sha256() {
  return guarded<std::string>([]() -> std::string {
    std::filesystem::path executable;
    try {
      executable = base::process::current_executable();
    } catch (const std::exception&) {
      fail(Error::Io);
    }
    if (!lstat_or_io(executable).is_regular()) fail(Error::UnsafeFile);
    base::Sha256 digest;
    try {
      const base::ReadableFile file = base::open_read_only(executable, base::Links::Follow);
      std::array<std::uint8_t, 65536> block{};
      // Reads in blocks of 64 KiB to keep memory use constant; a count of zero is the end of the
      // file and ends the loop.
      while (const std::size_t count = base::read_some(file.fd.get(), block)) {
        digest.update(base::ByteView(block.data(), count));
      }
    } catch (const std::system_error&) {
      fail(Error::Io);
    }
    return digest.finish_hex();
  });
}

SharedRuntimeOwner::SharedRuntimeOwner(std::filesystem::path root,
                                       rd::RetainedDirectoryCustody custody, std::string token,
                                       std::string agent_sha256,
                                       std::optional<std::uint16_t> previous_port,
                                       base::UniqueFd lock)
    : root_(std::move(root)),
      custody_(std::move(custody)),
      token_(std::move(token)),
      agent_sha256_(std::move(agent_sha256)),
      previous_port_(previous_port),
      lock_(std::move(lock)) {}

SharedRuntimeOwner::~SharedRuntimeOwner() {
  // The rendezvous goes while the lock is still held. After unlocking, a new owner could already
  // have published its own under the same name.
  withdraw_rendezvous();
  // Unlocks explicitly, since closing alone would leave the lock in place while a forked child
  // still held a copy of the descriptor.
  if (lock_) ::flock(lock_.get(), LOCK_UN);
}

// Removes the rendezvous if it is this owner's own. As it runs in the destructor it throws
// nothing, and an unreadable or foreign file is left alone.
void SharedRuntimeOwner::withdraw_rendezvous() noexcept {
  try {
    if (verify_retained_custody()) {
      const std::filesystem::path path = root_ / OWNER_RENDEZVOUS;
      const auto bytes = read_private_file(path, MAX_RENDEZVOUS_BYTES);
      if (const auto* content = std::get_if<base::Bytes>(&bytes)) {
        const auto rendezvous = SharedRuntimeRendezvous::parse(text_of(*content));
        // Process id, build and token hash must all match. A process id alone can be reused, so a
        // file left by an earlier process could carry the same number.
        if (rendezvous && rendezvous->owner_pid == static_cast<std::uint32_t>(::getpid()) &&
            rendezvous->agent_sha256 == agent_sha256_ &&
            rendezvous->token_sha256 ==
                sha256_hex(base::ByteView(reinterpret_cast<const std::uint8_t*>(token_.data()),
                                          token_.size())) &&
            verify_retained_custody()) {
          base::remove_file(path);
        }
      }
    }
  } catch (const std::exception&) {
    // Leaves the file in place; the next owner's election removes it.
  }
}

// Tells whether this object still owns the root it was elected for: the retained directories are
// unchanged, the root is still private, and the lock file's name still leads to the locked
// descriptor.
bool SharedRuntimeOwner::verify_retained_custody() const {
  if (!custody_.verify(root_)) return false;
  struct stat status {};
  // The mask 07777 includes the set-id and sticky bits, so a root with one of them added no longer
  // matches.
  if (::lstat(root_.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      (status.st_mode & 07777) != base::PRIVATE_DIRECTORY_MODE || status.st_uid != ::geteuid()) {
    return false;
  }
  // For "/a/shared" this looks at "/a" and then "/", refusing a link or anything else that is not
  // a directory.
  for (std::filesystem::path at = rd::absolute_path(root_); at.has_relative_path();) {
    at = at.parent_path();
    struct stat ancestor {};
    if (::lstat(at.c_str(), &ancestor) != 0 || !S_ISDIR(ancestor.st_mode)) return false;
  }
  // The lock belongs to the open file, not to its name. If the lock file were deleted and created
  // anew, another process could lock the new one and there would be two owners; comparing device
  // and inode reveals that.
  struct stat by_path {};
  struct stat by_lock {};
  if (!lock_ || ::lstat((root_ / OWNER_LOCK).c_str(), &by_path) != 0 ||
      ::fstat(lock_.get(), &by_lock) != 0) {
    return false;
  }
  const auto private_lock = [](const struct stat& s) {
    return s.st_uid == ::geteuid() && (s.st_mode & 07777) == base::PRIVATE_FILE_MODE;
  };
  // A link count of one rules out both a second name for the file and a file already removed,
  // whose count is zero.
  return S_ISREG(by_path.st_mode) && by_path.st_size == 0 && by_path.st_nlink == 1 &&
         by_lock.st_nlink == 1 && by_path.st_dev == by_lock.st_dev &&
         by_path.st_ino == by_lock.st_ino && private_lock(by_path) && private_lock(by_lock);
}

OwnerResult<SharedRuntimeRendezvous> SharedRuntimeOwner::publish(std::uint16_t port,
                                                                 std::uint64_t protocol) {
  return guarded<SharedRuntimeRendezvous>([&] {
    if (!verify_retained_custody()) fail(Error::UnsafeRoot);
    // validate() refuses port 0, so publishing it would leave members with a rendezvous they
    // cannot use.
    if (port == 0) fail(Error::InvalidRendezvous);
    SharedRuntimeRendezvous rendezvous;
    rendezvous.agent_sha256 = agent_sha256_;
    rendezvous.owner_pid = static_cast<std::uint32_t>(::getpid());
    rendezvous.port = port;
    rendezvous.protocol = protocol;
    rendezvous.token_sha256 = sha256_hex(
        base::ByteView(reinterpret_cast<const std::uint8_t*>(token_.data()), token_.size()));
    const std::string bytes = rendezvous.serialize();
    // Readers refuse a file above this size, so the writer must not produce one.
    if (bytes.size() > MAX_RENDEZVOUS_BYTES) fail(Error::InvalidRendezvous);
    write_atomic(root_, OWNER_RENDEZVOUS, bytes);
    // Checked once more because the write went by path: success is reported if the root is still
    // the retained one afterwards.
    if (!verify_retained_custody()) fail(Error::UnsafeRoot);
    return rendezvous;
  });
}

OwnerOutcome SharedRuntimeOwner::bootstrap_disabled_observability() {
  return guarded_outcome([&] {
    if (!verify_retained_custody()) fail(Error::UnsafeRoot);
    const std::filesystem::path path = root_ / TELEMETRY_PREFERENCE;
    // Written when missing and not overwritten otherwise. The read below then covers both cases,
    // so an existing file with another content ends in UnsafeFile.
    if (!status_readable(path))
      write_atomic(root_, TELEMETRY_PREFERENCE, DISABLED_TELEMETRY_PREFERENCE);
    // The limit is the length of the expected text, so a longer file is refused before its content
    // is compared.
    const base::Bytes bytes = read_private(path, DISABLED_TELEMETRY_PREFERENCE.size());
    if (text_of(bytes) != DISABLED_TELEMETRY_PREFERENCE) fail(Error::UnsafeFile);
    if (!verify_retained_custody()) fail(Error::UnsafeRoot);
  });
}

// Supplies a real sleep as the pause; the variant below takes the pause as a parameter, so a
// caller can retry without sleeping.
OwnerResult<SharedRuntimeElection> elect_shared_runtime(const std::filesystem::path& root,
                                                        std::string_view token,
                                                        std::uint64_t protocol) {
  return elect_shared_runtime_with_wait(root, token, protocol, [](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
  });
}

OwnerResult<SharedRuntimeElection> elect_shared_runtime_with_wait(const std::filesystem::path& root,
                                                                  std::string_view token,
                                                                  std::uint64_t protocol,
                                                                  const ElectionWait& wait) {
  // The token is checked and the executable hashed before the root is touched, so a failure in
  // either creates no directory.
  if (!valid_token(token)) return Error::InvalidToken;
  auto digest = agent_executable_sha256();
  if (const auto* error = std::get_if<Error>(&digest)) return *error;
  const std::string agent_sha256 = std::get<std::string>(std::move(digest));
  return guarded<SharedRuntimeElection>([&]() -> SharedRuntimeElection {
    ensure_root(root);
    std::optional<rd::RetainedDirectoryCustody> custody = rd::RetainedDirectoryCustody::open(root);
    if (!custody) fail(Error::UnsafeRoot);
    // One deadline for both steps, so their waiting does not add up. open_lock_file does not
    // report OwnerNotReady, which leaves the waiting to attempt().
    const auto deadline = std::chrono::steady_clock::now() + ELECTION_WAIT;
    base::UniqueFd lock =
        ready_operation([&] { return open_lock_file(*custody, root); }, deadline, wait);
    // The lock descriptor closes with `lock` on every failure and on the member path.
    return ready_operation(
        [&] { return attempt(root, custody, lock, token, protocol, agent_sha256); }, deadline,
        wait);
  });
}

}  // namespace vellox_razod_agent::shared_runtime_owner
