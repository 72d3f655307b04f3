// The executables are only looked at, never changed: they are opened with plain POSIX calls, one
// component at a time relative to the folder before, which base/fs has no form of.
#include "device-signer/src/peer_identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <vector>

#include "device-signer/src/common.hpp"
#include "platform/code_signing.hpp"
#include "platform/processes.hpp"

namespace device_signer::peer_identity {
namespace {

namespace signing = platform::code_signing;
namespace processes = platform::processes;
namespace kernel = platform::kernel_identity;

// Inclusive: a path of 1024 bytes is still accepted, one of 1025 is refused before it is split.
constexpr std::size_t MAX_EXECUTABLE_PATH_BYTES = 1024;

// Both views refer to constant text, so helper_name can hand one out without any question of
// lifetime.
struct HelperRow {
  std::string_view own_identifier;
  std::string_view helper;
};
// The signer's own identifier to its helper executable's name: a constant table.
constexpr std::array<HelperRow, 1> HELPER_NAMES{{{OWN_IDENTIFIER, "VelloxDeviceSigner"}}};

// Applied to folders as well as files, since whoever can write to a folder can replace what lies
// in it. Mode 0755 passes; 0775 fails on the group write bit, and a 1777 folder fails despite its
// sticky bit.
bool protected_entry(const struct stat& status) {
  return (status.st_uid == 0 || status.st_uid == ::geteuid()) &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Looks through the descriptor rather than the path, so the record belongs to the file that was
// opened even if the path has since been given to another.
struct stat fstat_or_refuse(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw Failure();
  return status;
}

// The record of `pid`, which must be that process and run as the effective user throughout.
processes::ProcessRecord process(pid_t pid) {
  // The real and saved user ids count too: a process whose effective id matches but which holds a
  // second identity, as a set-user-id program may, is refused.
  const std::optional<processes::ProcessRecord> record = processes::process_record(pid);
  const uid_t effective = ::geteuid();
  if (!record || record->pid != pid || record->uid != effective || record->real_uid != effective ||
      record->saved_uid != effective) {
    throw Failure();
  }
  return *record;
}

// The path is only text about where the process's program lies; authorize_parent still has to open
// it and compare the file with the one the process is bound to.
std::string process_path(pid_t pid) {
  std::optional<std::string> path = processes::process_path(pid);
  if (!path || path->empty()) throw Failure();
  return std::move(*path);
}

// Ties the identifier to the one accepted team and turns the signing library's error into Failure,
// so that a refusal looks the same whatever its cause.
signing::Requirement requirement(std::string_view identifier) {
  try {
    return signing::compile_requirement(signing::requirement_text(identifier, TEAM_IDENTIFIER));
  } catch (const signing::CodeSigningError&) {
    throw Failure();
  }
}

Identity static_identity(const signing::TrustedSignatures& anchor, const signing::Code& code,
                         const signing::Requirement& requirement) {
  // Validity comes first, so the identifier and team are read from code that has already met the
  // requirement. A missing identifier or team is refused here; the cdhash is passed on unchecked,
  // and authorize_parent tests the parent's.
  try {
    anchor.check_validity(code, requirement);
    signing::SigningInformation information = anchor.signing_information(code);
    if (!information.identifier || !information.team) throw Failure();
    return {.identifier = std::move(*information.identifier),
            .team = std::move(*information.team),
            .cdhash = std::move(information.cdhash)};
  } catch (const signing::CodeSigningError&) {
    throw Failure();
  }
}

// A running program is verified twice: its running code, then the code on disk behind it.
Identity dynamic_identity(const signing::TrustedSignatures& anchor, const signing::Code& code,
                          const signing::Requirement& requirement) {
  try {
    anchor.check_validity(code, requirement);
    // The identity returned, cdhash included, is the one read from the code on disk; the running
    // code contributes its validity check.
    return static_identity(anchor, code.static_code(), requirement);
  } catch (const signing::CodeSigningError&) {
    throw Failure();
  }
}

// An empty buffer counts as zero and gives false.
bool is_nonzero(const base::Bytes& bytes) {
  for (const std::uint8_t byte : bytes) {
    if (byte != 0) return true;
  }
  return false;
}

}  // namespace

// A new Caller value needs its own return here and in signing_identifier: whatever leaves the
// switch gets the agent's name.
std::string_view executable_name(Caller caller) noexcept {
  switch (caller) {
    case Caller::agent:
      break;
  }
  return "vellox-razod-agent";
}

std::string_view signing_identifier(Caller caller) noexcept {
  switch (caller) {
    case Caller::agent:
      break;
  }
  return "vellox-razod-agent";
}

std::optional<std::string_view> helper_name(std::string_view own_identifier) {
  for (const HelperRow& row : HELPER_NAMES) {
    if (row.own_identifier == own_identifier) return row.helper;
  }
  return std::nullopt;
}

std::string resources_path(std::string_view executable, std::string_view own_identifier) {
  const std::optional<std::string_view> helper = helper_name(own_identifier);
  if (!helper) throw Failure();
  // With the helper VelloxDeviceSigner,
  // "/opt/X.app/Contents/Helpers/VelloxDeviceSigner.app/Contents/MacOS/VelloxDeviceSigner" and
  // "/opt/X.app/Contents/Resources/VelloxDeviceSigner" both leave the bundle "/opt/X.app" and so
  // give "/opt/X.app/Contents/Resources".
  const std::string helper_app_ending =
      "/Contents/Helpers/" + std::string(*helper) + ".app/Contents/MacOS/" + std::string(*helper);
  const std::string resources_ending = "/Contents/Resources/" + std::string(*helper);
  std::string_view bundle;
  if (executable.ends_with(helper_app_ending)) {
    bundle = executable.substr(0, executable.size() - helper_app_ending.size());
  } else if (executable.ends_with(resources_ending)) {
    bundle = executable.substr(0, executable.size() - resources_ending.size());
  } else {
    throw Failure();
  }
  // A check of the text alone, without touching the disk. A doubled slash gets through here but is
  // refused by open_secure_executable, which allows no empty component.
  if (!bundle.starts_with('/') || !bundle.ends_with(".app") ||
      bundle.find("/../") != std::string_view::npos ||
      bundle.find("/./") != std::string_view::npos) {
    throw Failure();
  }
  return std::string(bundle) + "/Contents/Resources";
}

base::UniqueFd open_secure_executable(std::string_view path) {
  // The system calls below take C strings, which end at the first NUL: a path holding one would be
  // opened under a shorter name than the one checked.
  if (path.size() > MAX_EXECUTABLE_PATH_BYTES || path.find('\0') != std::string_view::npos) {
    throw Failure();
  }
  std::vector<std::string> pieces;
  // "/a/b" becomes "", "a", "b": the empty first piece marks an absolute path. "/" becomes two
  // empty pieces and "/a/" ends in one, so both are refused below.
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    pieces.emplace_back(
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (pieces.size() < 2 || !pieces[0].empty()) throw Failure();
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (pieces[i].empty() || pieces[i] == "." || pieces[i] == "..") throw Failure();
  }
  // The root folder is held to the same ownership and write rules as the components below it.
  base::UniqueFd current(::open("/", O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!current || !protected_entry(fstat_or_refuse(current.get()))) throw Failure();
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    // O_NOFOLLOW guards just the final component of an open, which is why the path is walked piece
    // by piece. O_NONBLOCK keeps the open from hanging on a FIFO put in the file's place; the
    // regular-file test then refuses it.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
    base::UniqueFd next(::openat(current.get(), pieces[i].c_str(), flags));
    current = std::move(next);  // the folder before is closed here
    if (!current) throw Failure();
    const struct stat status = fstat_or_refuse(current.get());
    if (!protected_entry(status)) throw Failure();
    if (!last && !S_ISDIR(status.st_mode)) throw Failure();
    // A link count above 1 means the file has another name, perhaps in a folder this walk has not
    // checked.
    if (last && (!S_ISREG(status.st_mode) || status.st_nlink != 1 ||
                 (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0 || status.st_size <= 0)) {
      throw Failure();
    }
  }
  return current;
}

// The access time is left out because merely reading the file may move it. The status-change time
// also shows a write whose modification time was set back afterwards.
bool same_file(const struct stat& first, const struct stat& second) noexcept {
  return first.st_dev == second.st_dev && first.st_mode == second.st_mode &&
         first.st_nlink == second.st_nlink && first.st_ino == second.st_ino &&
         first.st_uid == second.st_uid && first.st_gid == second.st_gid &&
         first.st_size == second.st_size && first.st_mtim.tv_sec == second.st_mtim.tv_sec &&
         first.st_mtim.tv_nsec == second.st_mtim.tv_nsec &&
         first.st_ctim.tv_sec == second.st_ctim.tv_sec &&
         first.st_ctim.tv_nsec == second.st_ctim.tv_nsec;
}

BoundParent BoundParent::bind() {
  const pid_t parent_pid = ::getppid();
  // Process 1 is init, which adopts orphans, and 0 means the parent lies outside this pid
  // namespace; neither can be the caller.
  if (parent_pid < 2) throw Failure();
  std::optional<kernel::TaskNameRight> right = kernel::acquire_task_name(parent_pid);
  // Still the parent once the right is held: the right names that process, not a successor.
  if (!right || ::getppid() != parent_pid) throw Failure();
  const std::optional<base::FileIdentity> executable = kernel::task_executable(*right);
  if (!executable) throw Failure();
  return BoundParent(std::move(*right), *executable);
}

void BoundParent::confirm() const {
  // task_executable gives an optional, and an empty one differs from the stored identity, so a
  // parent that can no longer be looked at is refused too.
  if (::getppid() != right_.pid || kernel::task_executable(right_) != executable_) {
    throw Failure();
  }
}

AuthorizedParent authorize_parent(std::string_view own_identifier, Caller caller) {
  // Ownership and process checks here use the effective user, so a run whose real user differs is
  // refused at the start.
  if (::getuid() != ::geteuid()) throw Failure();
  if (!helper_name(own_identifier)) throw Failure();
  // Bound before the first look at the process table, so that what is read by pid from here on can
  // be held against one particular process at the end.
  BoundParent bound = BoundParent::bind();
  const pid_t parent_pid = bound.pid();
  const processes::ProcessRecord parent_record = process(parent_pid);
  const std::string own_path = process_path(::getpid());
  const std::string parent_path = process_path(parent_pid);
  const std::string resources = resources_path(own_path, own_identifier);
  const std::string runtime_ending = "/runtime/" + std::string(executable_name(caller));
  // For the resources folder "/opt/X.app/Contents/Resources" this is
  // "/opt/X.app/Contents/Resources/runtime/vellox-razod-agent".
  const std::string expected_path = resources + runtime_ending;
  if (!parent_path.ends_with(runtime_ending)) throw Failure();

  // The order is fixed: 0 is the signer, 1 the parent, 2 the expected agent. `descriptors` and
  // `records` use the same indices, and the final check relies on 1 being the parent.
  const std::array<const std::string*, 3> paths{&own_path, &parent_path, &expected_path};
  std::array<base::UniqueFd, 3> descriptors;
  std::array<struct stat, 3> records{};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The descriptors stay open until the function ends, so the inode numbers in `records` cannot
    // be freed and given to other files before they are compared again.
    descriptors[i] = open_secure_executable(*paths[i]);
    records[i] = fstat_or_refuse(descriptors[i].get());
  }

  // The anchor of this platform's signatures lies beside the signer (see platform/code_signing).
  std::optional<signing::TrustedSignatures> anchor;
  // Optional because they are built inside the try block but used after it.
  std::optional<signing::Code> own_code, parent_code, expected_code;
  try {
    anchor.emplace(signing::TrustedSignatures::beside(own_path));
    own_code.emplace(signing::Code::running_self());
    parent_code.emplace(signing::Code::running_guest(parent_pid));
    expected_code.emplace(signing::Code::static_at(expected_path));
  } catch (const signing::CodeSigningError&) {
    throw Failure();
  }
  const signing::Requirement own_requirement = requirement(own_identifier);
  const signing::Requirement caller_requirement = requirement(signing_identifier(caller));
  const Identity own = dynamic_identity(*anchor, *own_code, own_requirement);
  const Identity parent = dynamic_identity(*anchor, *parent_code, caller_requirement);
  // The expected agent is not a running process here, so it gets the static check alone, against
  // the same requirement as the parent.
  const Identity expected = static_identity(*anchor, *expected_code, caller_requirement);

  if (!helper_name(own_identifier) || own.identifier != own_identifier) throw Failure();
  for (const Identity* identity : {&own, &parent, &expected}) {
    if (identity->team != TEAM_IDENTIFIER) throw Failure();
  }
  if (parent.identifier != signing_identifier(caller) ||
      expected.identifier != signing_identifier(caller)) {
    throw Failure();
  }
  // The length and non-zero tests come before the comparison, so two empty or blank hashes cannot
  // pass as a match. Equal hashes tie the parent's code to the agent found in the signer's own
  // bundle.
  if ((parent.cdhash.size() != 20 && parent.cdhash.size() != 32) || !is_nonzero(parent.cdhash) ||
      parent.cdhash != expected.cdhash) {
    throw Failure();
  }

  // The same parent, still the signer's parent, running the same file, still valid.
  const processes::ProcessRecord again = process(parent_pid);
  // The start time tells a process from a later one that was given the same pid. A parent that has
  // itself been handed to a new parent since the first look is refused as well.
  if (::getppid() != parent_pid || again.pid != parent_record.pid ||
      again.parent_pid != parent_record.parent_pid || again.uid != parent_record.uid ||
      again.real_uid != parent_record.real_uid || again.saved_uid != parent_record.saved_uid ||
      again.start_seconds != parent_record.start_seconds ||
      again.start_microseconds != parent_record.start_microseconds) {
    throw Failure();
  }
  if (process_path(parent_pid) != parent_path) throw Failure();
  try {
    anchor->check_validity(*parent_code, caller_requirement);
  } catch (const signing::CodeSigningError&) {
    throw Failure();
  }
  // The three executables are still the very files first opened, still reachable safely.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The held descriptor shows whether the file itself was altered; reopening the path shows
    // whether it now leads to another file or passes through a folder that has lost its
    // protection.
    if (!same_file(fstat_or_refuse(descriptors[i].get()), records[i])) throw Failure();
    const base::UniqueFd reopened = open_secure_executable(*paths[i]);
    if (!same_file(fstat_or_refuse(reopened.get()), records[i])) throw Failure();
  }
  // The parent checked is the process bound first, running the very file checked.
  bound.confirm();
  // The signature and file checks went by path and pid, the binding by the process itself.
  // Comparing device and inode joins the two: the file opened at the parent's path must be the one
  // the bound process runs.
  const base::FileIdentity checked{.device = static_cast<std::uint64_t>(records[1].st_dev),
                                   .inode = static_cast<std::uint64_t>(records[1].st_ino)};
  if (checked != bound.executable()) throw Failure();
  // The binding moves into the result, so the caller can confirm the same process again later.
  return AuthorizedParent(caller, std::move(bound));
}

}  // namespace device_signer::peer_identity
