// The broker's caller check: the process that started the signer must be the network agent
// installed in the same application bundle as the signer, signed with the same team. It looks at
// the parent in the process table, at the three executables involved (the signer's own, the
// running parent's and the one the bundle layout says the parent must be) through safe opens,
// and at their signatures; then it looks again, so that a change between the first look and the
// decision is refused.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/fs.hpp"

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

// Proof that the parent was authorized, handed to the broker. Only authorize_parent makes one.
class AuthorizedParent {
 public:
  Caller caller() const noexcept { return caller_; }
  pid_t parent_pid() const noexcept { return parent_pid_; }

 private:
  friend AuthorizedParent authorize_parent(std::string_view own_identifier, Caller caller);
  AuthorizedParent(Caller caller, pid_t parent_pid) : caller_(caller), parent_pid_(parent_pid) {}
  Caller caller_;
  pid_t parent_pid_;
};

// Authorizes the parent process as `caller` for a signer whose own code-signing identifier is
// `own_identifier`. Throws Failure on any refusal, with every descriptor it opened closed. Reads
// no input, takes no lock and touches no keychain item.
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
