// The running program's identity: the main executable held open (`Image`), the set of images the
// dynamic loader reports (`LoadedImageSet`), the running code's signing identity, the mapped
// main image, and the `Program` that assembles them and re-proves them on demand. Checks answer a
// status byte: SAME, or a ProgramError value. Nothing here throws but std::bad_alloc.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "platform/loaded_images.hpp"
#include "vellox-razod-agent/src/resources/native_process_scope/native_process_scope.hpp"

namespace vellox_razod_agent::native_running_program::macos {

inline constexpr std::uint8_t SAME = 255;

enum class ProgramError : std::uint8_t {
  Unsupported = 0,
  Unavailable = 1,
  UnsafeImage = 2,
  Changed = 3,
  Bounds = 4,
  LoaderEnvironment = 5,
};
std::string_view debug_name(ProgramError error);
inline constexpr std::uint8_t status_of(ProgramError error) {
  return static_cast<std::uint8_t>(error);
}

inline constexpr std::size_t MAX_IMAGE_PATH_BYTES = 4096;
inline constexpr std::size_t MAX_IMAGE_COMPONENTS = 128;
inline constexpr std::uint64_t MAX_IMAGE_BYTES = 536870912;

// Whether any environment variable's name begins with "DYLD_" or "LD_".
bool loader_environment_present();

// An executable file held open with the chain of folders from "/" down to it.
class Image {
 public:
  // Opens `path` (absolute, plain components, no ".."), checks it is a regular file of one link,
  // executable, not writable by group or others, of 1 byte to 512 MiB, and hashes it.
  static std::optional<Image> open(std::string_view path, ProgramError& error);
  std::uint8_t revalidate() const;
  base::Json facts() const;  // {"path","device","inode","bytes","mode","sha256","uid"}
  // The file is root's and every folder above it root's and writable by nobody else, with no
  // extended access list on any of them (UnsafeImage otherwise; Unavailable when a list cannot be
  // read).
  std::uint8_t require_root_custody() const;
  // The same file, by its identity record (device, inode, size, mode, owner, times).
  bool same_file_as(const Image& other) const;
  const std::string& path() const { return path_; }
  int fd() const { return file_.get(); }
  const base::FileStatus& status() const { return status_; }

 private:
  struct Folder {
    std::string path;
    base::UniqueFd fd;
    base::FileStatus status;
  };
  std::string path_;
  std::vector<Folder> folders_;
  base::UniqueFd file_;
  base::FileStatus status_;
  std::string sha256_;
};

inline constexpr std::size_t LOADED_IMAGE_SLOTS = 512;

// A snapshot of the images the dynamic loader reports as loaded.
struct LoadedImageSet {
  std::vector<std::uintptr_t> headers;  // in slot order
  std::uint64_t generation = 0;
  pid_t pid = 0;
  static std::optional<LoadedImageSet> capture(ProgramError& error);
  std::uint8_t revalidate() const;
};

namespace loaded_images {
// The loader's callbacks (and the tests' way to play the loader).
void added(const void* header, std::intptr_t slide);
void removed(const void* header, std::intptr_t slide);
}  // namespace loaded_images

// The running code's signing identity. On Linux the signature is the trusted table's row for the
// executable's digest (platform/code_signing): status bit 0x1 is "valid", set only with a row and
// while no tracer is attached. The digest is taken once; a re-capture reads it again only when
// the running file's status differs, as the kernel keeps a running code's hash.
struct DynamicCodeIdentity {
  base::Bytes unique_hash;
  std::uint32_t flags = 0;
  std::uint32_t status = 0;
  base::FileStatus file;  // of the running executable, for re-capture
  static std::optional<DynamicCodeIdentity> capture(const std::string& signatures_table,
                                                    ProgramError& error);
  base::Json facts() const;
  friend bool operator==(const DynamicCodeIdentity& a, const DynamicCodeIdentity& b) {
    return a.unique_hash == b.unique_hash && a.flags == b.flags && a.status == b.status;
  }
};

// The regions holding the loaded images' headers, and the main image's.
struct MappedImageSet {
  std::vector<platform::loaded_images::MappedRegion> regions;
  static std::optional<MappedImageSet> observe(const LoadedImageSet& loaded, ProgramError& error);
};
struct MappedMainImage {
  platform::loaded_images::MappedRegion region;
  std::array<std::uint8_t, 32> header{};
  // The main image's header must lie in a region backed by `image`'s file, and its first 32
  // bytes equal the file's 64-bit executable header.
  static std::optional<MappedMainImage> check(const Image& image, ProgramError& error);
  friend bool operator==(const MappedMainImage&, const MappedMainImage&) = default;
};

struct ProgramOptions {
  std::string signatures_table;  // the trusted table of code signatures
};

// A start-up failure line's writer: (stage, error name).
using FailureReport = std::function<void(std::string_view stage, std::string_view error)>;

// The installed programme's main artifact, from which the running program must run.
struct InstalledOrigin {
  Image image;
  std::string binding_sha256;
  base::Json facts() const;
};

// An extended access list on the descriptor (POSIX ACL entries beyond the mode bits): UnsafeImage;
// Unavailable when it cannot be read; SAME when there is none.
std::uint8_t require_no_extended_acl(int fd);

class Program {
 public:
  // Captures the running program, reporting a failed step's stage and error name.
  static std::optional<Program> capture_observed(const ProgramOptions& options,
                                                 const FailureReport& report, ProgramError& error);
  std::uint8_t revalidate() const;
  // The program still runs as captured and its executable is the installed origin's file, held
  // in root's custody, with the same binding digest.
  std::uint8_t revalidate_origin(const InstalledOrigin& origin) const;
  // The document that describes the running program; written with keys in byte order.
  base::Json facts() const;
  // The digest binding the main image's facts and the code-signing facts.
  const std::string& facts_sha256() const { return facts_sha256_; }
  const std::string& binding_sha256() const { return facts_sha256_; }

 private:
  Program() = default;
  std::optional<Image> main_;
  DynamicCodeIdentity code_;
  LoadedImageSet loaded_;
  MappedImageSet mapped_;
  MappedMainImage mapped_main_;
  std::string boot_sha256_;
  native_process_scope::NativeProcessScope scope_;
  std::string facts_sha256_;
  ProgramOptions options_;
};

// The kernel's path of the running executable, in a 4096-byte buffer.
std::optional<std::string> kernel_image_path(ProgramError& error);

}  // namespace vellox_razod_agent::native_running_program::macos
