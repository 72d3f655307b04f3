// The broker's caller check: the process that started the signer must be the network agent
// installed in the same application bundle as the signer, signed with the same team. It binds
// to the parent process first, then looks at it in the process table, at the three executables
// involved (the signer's own, the running parent's and the one the bundle layout says the parent
// must be) through safe opens, and at their signatures; then it looks again, so that a change
// between the first look and the decision is refused. The entry confirms the parent once more
// after the answer is out.
//
// What Linux cannot show: which program the parent ran when it started the signer. A process
// that starts the signer and then execs the real agent, keeping the signer's pipes in another
// process, is the agent by every look the signer can take. The macOS audit token's pid version
// changes at exec; nothing of the kind is kept here.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "platform/kernel_identity.hpp"

namespace device_signer::peer_identity {

// The programs that may call the broker.
enum class Caller { agent };

// The executable name the caller's process must run, and its code-signing identifier.
std::string_view executable_name(Caller caller) noexcept;
std::string_view signing_identifier(Caller caller) noexcept;

// Every refusal: it tells no cause, and all its values are alike.
class Failure : public std::runtime_error {
 public:
  Failure() : std::runtime_error("unauthorized") {}
  friend bool operator==(const Failure&, const Failure&) noexcept { return true; }
};

// The signing identity read from a code object.
struct Identity {
  std::string identifier;
  std::string team;
  base::Bytes cdhash;
};

// The signer's parent, held from the first look on by a reference to the process itself (a
// pidfd, platform::kernel_identity's task name right), with the executable file it ran then. A
// process that took over the parent's pid is never taken for it, and a parent that has since
// run another executable (an exec) is no longer the parent that was checked.
class BoundParent {
 public:
  // Binds to the current parent. Throws Failure when there is none to bind: the signer was left
  // to init, or the parent cannot be looked at.
  static BoundParent bind();
  pid_t pid() const noexcept { return right_.pid; }
  const base::FileIdentity& executable() const noexcept { return executable_; }
  // Throws Failure unless the bound process is alive, still the signer's parent, and runs the
  // same executable file as when bound.
  void confirm() const;

 private:
  BoundParent(platform::kernel_identity::TaskNameRight right, base::FileIdentity executable)
      : right_(std::move(right)), executable_(executable) {}
  platform::kernel_identity::TaskNameRight right_;
  base::FileIdentity executable_;
};

// Proof that the parent was authorized, handed to the broker. Only authorize_parent makes one.
class AuthorizedParent {
 public:
  Caller caller() const noexcept { return caller_; }
  pid_t parent_pid() const noexcept { return parent_.pid(); }
  // The parent is still the one authorized (BoundParent::confirm). The entry calls it once the
  // answer is written: a parent that changed meanwhile fails the run. Throws Failure.
  void confirm() const { parent_.confirm(); }

 private:
  friend AuthorizedParent authorize_parent(std::string_view own_identifier, Caller caller);
  AuthorizedParent(Caller caller, BoundParent parent)
      : caller_(caller), parent_(std::move(parent)) {}
  Caller caller_;
  BoundParent parent_;
};

// Authorizes the parent process as `caller` for a signer whose own code-signing identifier is
// `own_identifier`, bound to the parent first (BoundParent) and confirmed at the end. Throws
// Failure on any refusal, with every descriptor it opened closed. Reads no input, takes no lock
// and touches no keychain item.
AuthorizedParent authorize_parent(std::string_view own_identifier, Caller caller);

// ---- Pieces, exposed for their tests ----

// The helper executable name for a signer's own identifier: "VelloxDeviceSigner" for
// "ai.vellox.local.device-signer"; none for any other.
std::optional<std::string_view> helper_name(std::string_view own_identifier);

// The bundle's Contents/Resources folder for the signer at `executable`, which must lie at
// Contents/Helpers/<helper>.app/Contents/MacOS/<helper> or at Contents/Resources/<helper> of a
// bundle whose path is absolute, ends in ".app" and holds no "/../" or "/./". Throws Failure.
std::string resources_path(std::string_view executable, std::string_view own_identifier);

// Opens an executable at an absolute path one component at a time, relative to its folder and
// never following a link: every component must be owned by root or the effective user without
// group or other write permission, every one but the last a folder, the last a regular file
// with one link, an execute bit and a size above 0. Throws Failure.
base::UniqueFd open_secure_executable(std::string_view path);

// Whether two status records describe the same unchanged file: device, mode, link count, inode,
// owner, group, size, modification and status-change times.
bool same_file(const struct stat& first, const struct stat& second) noexcept;

}  // namespace device_signer::peer_identity
