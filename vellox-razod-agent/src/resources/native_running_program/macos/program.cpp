/*
 * Captures evidence that ties the running process to its executable file, and checks later that
 * the evidence still holds. Program::capture_observed gathers the signature identity, the loaded
 * images and their mappings, the boot, the process and the main image in turn, hashes part of it
 * into a binding digest, and ends with a full revalidate. That method observes the same things
 * again and compares them with the stored values, and revalidate_origin builds on it to compare an
 * installed file with the running one. Work stops at the first mismatch, which is returned as a
 * ProgramError or its status byte.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <exception>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "platform/code_signing.hpp"
#include "vellox-razod-agent/src/documents/native_boot_identity/native_boot_identity.hpp"
#include "vellox-razod-agent/src/resources/native_process_scope/native_process_scope.hpp"
#include "vellox-razod-agent/src/resources/native_running_program/macos/macos.hpp"

namespace vellox_razod_agent::native_running_program::macos {
namespace {

using native_boot_identity::NativeBootIdentity;
using native_process_scope::NativeProcessScope;
using native_process_scope::NativeScopeError;
namespace signing = platform::code_signing;

// Set by read_signature and required by DynamicCodeIdentity::capture, so a captured identity
// carries this bit.
constexpr std::uint32_t STATUS_VALID = 0x1;
constexpr std::uint8_t CHANGED = status_of(ProgramError::Changed);

// No tracer attached: the anti-debugging condition of a valid running code.
bool traced() {
  // Doubt counts as traced: a status file that can't be read, a missing field, an empty value and
  // an exception give true.
  try {
    const std::optional<base::Bytes> status =
        base::read_file_bounded("/proc/self/status", 64 * 1024);
    if (!status) return true;
    const std::string text(status->begin(), status->end());
    // The leading newline ties the match to the start of a line, so the same word inside another
    // field's value is not taken for the field.
    const std::size_t at = text.find("\nTracerPid:");
    if (at == std::string::npos) return true;
    // The search text is 11 characters long with its newline and colon, so this is the first
    // character after the colon. For "TracerPid:\t0" the tab is skipped and '0' means no tracer;
    // for "\t4321" the '4' means traced. One digit is enough because process numbers are printed
    // without leading zeros.
    std::size_t value = at + 11;
    while (value < text.size() && (text[value] == '\t' || text[value] == ' ')) ++value;
    return value >= text.size() || text[value] != '0';
  } catch (const std::exception&) {
    return true;
  }
}

std::optional<base::FileStatus> running_file() {
  struct stat now {};
  // stat follows this link to the file being executed, even when its path has since been renamed
  // or given to another file.
  if (::stat("/proc/self/exe", &now) != 0) return std::nullopt;
  base::FileStatus status;
  status.device = static_cast<std::uint64_t>(now.st_dev);
  status.inode = static_cast<std::uint64_t>(now.st_ino);
  status.mode = now.st_mode;
  status.size = static_cast<std::uint64_t>(now.st_size);
  // Seconds and nanoseconds become one number: 5 s and 20 ns give 5000000020.
  status.modification_ns = now.st_mtim.tv_sec * 1000000000LL + now.st_mtim.tv_nsec;
  status.status_change_ns = now.st_ctim.tv_sec * 1000000000LL + now.st_ctim.tv_nsec;
  return status;
}

// The status change time matters beside the modification time: a program can set the latter back
// with ordinary calls, but doing so moves the former. A changed mode or link count moves it as
// well.
bool same_file(const base::FileStatus& a, const base::FileStatus& b) {
  return a.device == b.device && a.inode == b.inode && a.mode == b.mode && a.size == b.size &&
         a.modification_ns == b.modification_ns && a.status_change_ns == b.status_change_ns;
}

struct Read {
  base::Bytes hash;
  std::uint32_t status = 0;
};

std::optional<Read> read_signature(const std::string& table, ProgramError& error) {
  try {
    const signing::TrustedSignatures trusted = signing::TrustedSignatures::load(table);
    const signing::Code code = signing::Code::running_self();
    const signing::SigningInformation information = trusted.signing_information(code);
    // The digest must have 1 to 64 bytes; outside that the result is Bounds, while a table or
    // signature that throws gives UnsafeImage.
    if (information.cdhash.empty() || information.cdhash.size() > 64) {
      error = ProgramError::Bounds;
      return std::nullopt;
    }
    Read read{.hash = information.cdhash, .status = 0};
    // A missing identifier or an attached tracer does not fail the read. It leaves the bit clear,
    // and capture turns that into UnsafeImage.
    if (information.identifier && !traced()) read.status |= STATUS_VALID;
    return read;
  } catch (const std::exception&) {
    error = ProgramError::UnsafeImage;
    return std::nullopt;
  }
}

}  // namespace

std::optional<DynamicCodeIdentity> DynamicCodeIdentity::capture(const std::string& table,
                                                                ProgramError& error) {
  // The file's status is taken before and after the signature is read, so a file altered in
  // between can't pair an old status with a new digest.
  const std::optional<base::FileStatus> before = running_file();
  if (!before) {
    error = ProgramError::Unavailable;
    return std::nullopt;
  }
  const std::optional<Read> first = read_signature(table, error);
  if (!first) return std::nullopt;
  if ((first->status & STATUS_VALID) == 0) {
    error = ProgramError::UnsafeImage;
    return std::nullopt;
  }
  const std::optional<base::FileStatus> after = running_file();
  // The tracer is looked for again because one may have attached since read_signature checked.
  if (!after || !same_file(*before, *after) || traced()) {
    error = ProgramError::Changed;
    return std::nullopt;
  }
  return DynamicCodeIdentity{
      .unique_hash = first->hash, .flags = 0, .status = first->status, .file = *before};
}

base::Json DynamicCodeIdentity::facts() const {
  std::string hex;
  static constexpr char DIGITS[] = "0123456789abcdef";
  for (const std::uint8_t byte : unique_hash) {
    // High half first: the byte 0xa3 becomes "a3".
    hex += DIGITS[byte >> 4];
    hex += DIGITS[byte & 15];
  }
  return base::JsonObject{{"cdhash", hex}, {"flags", flags}, {"status", status}};
}

std::optional<MappedImageSet> MappedImageSet::observe(const LoadedImageSet& loaded,
                                                      ProgramError& error) {
  MappedImageSet set;
  // Regions are stored in the order of the headers, which lets revalidate compare the two lists
  // position by position. A header that no region contains fails the whole set.
  for (const std::uintptr_t header : loaded.headers) {
    const auto region = platform::loaded_images::region_of(reinterpret_cast<const void*>(header));
    if (!region) {
      error = ProgramError::Changed;
      return std::nullopt;
    }
    set.regions.push_back(*region);
  }
  return set;
}

std::optional<MappedMainImage> MappedMainImage::check(const Image& image, ProgramError& error) {
  const void* header = platform::loaded_images::main_image_header();
  const auto region = header ? platform::loaded_images::region_of(header) : std::nullopt;
  // Device and inode show that the mapping comes from the opened file itself, not from another
  // file under the same path. This also handles a null header, which yields no region.
  if (!region || region->device != image.status().device || region->inode != image.status().inode) {
    error = ProgramError::Changed;
    return std::nullopt;
  }
  MappedMainImage main{.region = *region, .header = {}};
  std::array<std::uint8_t, 32> file{};
  // Reads through the descriptor already held, so a file swapped in at the path is not what gets
  // compared.
  if (!base::read_exact_at(image.fd(), file, 0)) {
    error = ProgramError::Changed;
    return std::nullopt;
  }
  // Copied from memory only after a region was found for this address. The 32 bytes must equal the
  // file's first 32, so a header altered in memory or on disk gives Changed.
  std::memcpy(main.header.data(), header, main.header.size());
  // A 64-bit executable: ELF magic, class 64 (macOS: the arm64 Mach-O header).
  const bool executable64 =
      file[0] == 0x7f && file[1] == 'E' && file[2] == 'L' && file[3] == 'F' && file[4] == 2;
  if (!executable64 || main.header != file) {
    error = ProgramError::Changed;
    return std::nullopt;
  }
  return main;
}

std::optional<Program> Program::capture_observed(const ProgramOptions& options,
                                                 const FailureReport& report, ProgramError& error) {
  // Sets the caller's error and reports the stage in one step, so the report and the returned
  // error agree.
  const auto fail = [&](std::string_view stage, ProgramError why) -> std::optional<Program> {
    error = why;
    report(stage, debug_name(why));
    return std::nullopt;
  };
  Program program;
  program.options_ = options;
  if (loader_environment_present())
    return fail("loader_environment", ProgramError::LoaderEnvironment);
  ProgramError step{};
  std::optional<DynamicCodeIdentity> code =
      DynamicCodeIdentity::capture(options.signatures_table, step);
  if (!code) return fail("dynamic_code_signature", step);
  program.code_ = *code;
  std::optional<LoadedImageSet> loaded = LoadedImageSet::capture(step);
  if (!loaded) return fail("loaded_image_set", step);
  program.loaded_ = *loaded;
  // Works from the loaded set stored just above, so that capture has to come first.
  std::optional<MappedImageSet> mapped = MappedImageSet::observe(program.loaded_, step);
  if (!mapped) return fail("mapped_image_set", step);
  program.mapped_ = *mapped;
  const std::optional<NativeBootIdentity> boot = NativeBootIdentity::current();
  if (!boot) return fail("boot_identity", ProgramError::Unavailable);
  program.boot_sha256_ = boot->sha256;
  NativeScopeError scope_error{};
  const auto scope = NativeProcessScope::capture_current_process(scope_error);
  if (!scope) return fail("process_identity", ProgramError::Unavailable);
  program.scope_ = *scope;
  const std::optional<std::string> path = kernel_image_path(step);
  if (!path) return fail("kernel_image_path", step);
  // The path comes from the kernel and not from the program's arguments, which the starter of the
  // process can choose.
  program.main_ = Image::open(*path, step);
  if (!program.main_) return fail("image_open", step);
  std::optional<MappedMainImage> main = MappedMainImage::check(*program.main_, step);
  if (!main) return fail("mapped_main", step);
  program.mapped_main_ = *main;
  try {
    // Only the signature and main image facts enter the binding digest. Boot and process are left
    // out, so they have no effect on it.
    const base::Json facts = base::JsonObject{{"dynamic_code", program.code_.facts()},
                                              {"main_image", program.main_->facts()}};
    // Sorted keys fix the byte order of the text; without them the digest could depend on how the
    // object was built.
    const std::string text = base::write_json(facts, {.sort_keys = true});
    program.facts_sha256_ = base::sha256_hex(
        base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  } catch (const std::exception&) {
    error = ProgramError::Unavailable;
    return std::nullopt;
  }
  // The parts were captured one after another, so this pass confirms that they still hold together
  // before the program is handed out. The cast below relies on a status other than SAME being a
  // ProgramError value.
  const std::uint8_t again = program.revalidate();
  if (again != SAME) return fail("programme_revalidate", static_cast<ProgramError>(again));
  return program;
}

std::uint8_t Program::revalidate() const {
  // The loaded set is checked first and again at the end, so an image loaded while the other
  // checks run is still noticed.
  if (loaded_.revalidate() != SAME) return CHANGED;
  if (loader_environment_present()) return status_of(ProgramError::LoaderEnvironment);
  const std::optional<NativeBootIdentity> boot = NativeBootIdentity::current();
  if (!boot || boot->sha256 != boot_sha256_) return CHANGED;
  NativeScopeError scope_error{};
  const auto scope = NativeProcessScope::capture_current_process(scope_error);
  if (!scope) return status_of(ProgramError::Unavailable);
  if (!(*scope == scope_)) return CHANGED;
  ProgramError step{};
  const std::optional<std::string> path = kernel_image_path(step);
  // main_ is tested here because the steps below dereference it. The path must also match as text,
  // so a renamed executable counts as changed.
  if (!path || !main_ || *path != main_->path()) return CHANGED;
  if (main_->revalidate() != SAME) return CHANGED;
  // Re-captured identity: the digest is read again only when the running file changed.
  const std::optional<base::FileStatus> file = running_file();
  if (!file || !same_file(*file, code_.file) || traced()) return CHANGED;
  const std::optional<MappedMainImage> main = MappedMainImage::check(*main_, step);
  if (!main || !(*main == mapped_main_)) return CHANGED;
  const std::optional<MappedImageSet> mapped = MappedImageSet::observe(loaded_, step);
  if (!mapped || mapped->regions != mapped_.regions) return CHANGED;
  if (loaded_.revalidate() != SAME) return CHANGED;
  return SAME;
}

std::uint8_t Program::revalidate_origin(const InstalledOrigin& origin) const {
  // Each helper's own status is passed on, so the order decides what a caller sees: a running
  // program that changed is reported before an origin in poor custody.
  if (const std::uint8_t running = revalidate(); running != SAME) return running;
  if (const std::uint8_t held = origin.image.revalidate(); held != SAME) return held;
  if (const std::uint8_t custody = origin.image.require_root_custody(); custody != SAME) {
    return custody;
  }
  // The checks above take time: the file must not have moved meanwhile.
  if (const std::uint8_t again = origin.image.revalidate(); again != SAME) return again;
  // Both conditions are needed: the origin must be the very file that is running, and its recorded
  // digest must be the one computed at capture. An identical copy elsewhere fails the first.
  if (!main_ || !origin.image.same_file_as(*main_) || origin.binding_sha256 != facts_sha256_) {
    return status_of(ProgramError::Changed);
  }
  return SAME;
}

// The false flags are constants, not results. They stay false even after revalidate_origin has
// returned SAME.
base::Json Program::facts() const {
  return base::JsonObject{
      {"binding_sha256", facts_sha256_},
      {"boot_sha256", boot_sha256_},
      {"dynamic_code_signature", code_.facts()},
      {"future_dynamic_load_closure_qualified", false},
      {"installed_origin_qualified", false},
      {"loaded_image_closure_complete", false},
      {"loaded_image_count", loaded_.headers.size()},
      {"loaded_image_set_generation_bound", true},
      {"main_image", main_ ? main_->facts() : base::Json(nullptr)},
      {"mapped_header_observation_count", mapped_.regions.size()},
      {"process", scope_.to_json()},
      {"stage", "macos-kernel-main-vnode-and-process-custody"},
      {"whole_core_worker_control_programme_qualified", false},
  };
}

// Reports the stored digest and image facts without checking them; the comparison with a running
// program happens in Program::revalidate_origin.
base::Json InstalledOrigin::facts() const {
  return base::JsonObject{
      {"binding_sha256", binding_sha256},
      {"dependency_closure_qualified", false},
      {"installed_control_profile_available", false},
      {"installed_programme_admission", false},
      {"main_image", image.facts()},
      {"stage", "macos-root-protected-main-artifact-custody-only"},
  };
}

}  // namespace vellox_razod_agent::native_running_program::macos
