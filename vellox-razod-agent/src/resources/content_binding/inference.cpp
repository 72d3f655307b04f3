/*
 * Stages an inference authority document into a directory named by its digest, and later opens it
 * together with the publisher program it belongs to. Both paths take the same course: bind the
 * file to a status snapshot, reserve memory for its size, read and hash it through the bound
 * descriptor, then check nesting before parsing. The memory lease and the file snapshots are
 * checked again between steps, because either can change while the work runs. Staging writes to a
 * temporary directory and publishes it with one rename. Failures come back as error values, and
 * some lease and owner failures also write a line to stderr.
 */
#include "vellox-razod-agent/src/resources/content_binding/inference.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/common_compute_installed_runner/ai_consumer.hpp"
#include "vellox-razod-agent/src/documents/common_compute_installed_runner/mlx_cpu_program.hpp"
#include "vellox-razod-agent/src/documents/transport/document.hpp"
#include "vellox-razod-agent/src/resources/content_binding/documents.hpp"

namespace vellox_razod_agent::content_binding {
namespace {

namespace fs = std::filesystem;
using base::Json;
constexpr ContentBindingError INVALID = ContentBindingError::Invalid;
constexpr ContentBindingError UNSAFE = ContentBindingError::UnsafeAdapter;
constexpr ContentBindingError STORAGE = ContentBindingError::Storage;
constexpr std::uint64_t BASE_MEMORY_BYTES = 16777216;
constexpr std::uint64_t MEMORY_PER_BYTE = 128;

// The views need not end in a NUL, so their lengths are passed through "%.*s". With an empty error
// the " error=" part is left out and the line ends after the stage.
void admission_line(std::string_view stage, std::string_view error = {}) {
  std::fprintf(stderr, "initial_authority_admission_failed stage=%.*s%s%.*s\n",
               static_cast<int>(stage.size()), stage.data(),
               error.empty() ? "" : " error=", static_cast<int>(error.size()), error.data());
  std::fflush(stderr);
}

// The returned Check holds a value on every call, which is why callers may dereference it at once
// to get the error.
Check memory_permission_lost() {
  admission_line("memory-permission");
  return STORAGE;
}

// Lowest byte first and eight bytes for any value, so the field has a fixed width in a hashed
// label: 258 becomes 02 01 followed by six zero bytes.
void append_u64_le(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::optional<base::Bytes> random_16() {
  try {
    return base::crypto::random_bytes(16);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The status is that of the path itself and not of a link's target, so a symbolic link fails the
// regular-file and directory tests. A lookup that throws gives nullopt, which callers handle like
// a missing status.
std::optional<base::FileStatus> own_status(const fs::path& path) {
  try {
    return base::lstat_path(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

struct KindRules {
  // Largest accepted size in bytes, applied to the status and again to the running total while
  // reading.
  std::uint64_t limit;
  // When true the file must belong to the effective user; when false root may own it too.
  bool user_only;
  unsigned bits;  // exact low nine bits, or 0 for "no write for group or others"
  // Whether `read_bytes` returns the content. When false the bytes are only hashed and counted,
  // and the returned string is empty.
  bool keep;
};

KindRules rules_of(BoundFile::Kind kind) {
  switch (kind) {
    case BoundFile::Kind::StagingSource:
      return {MAX_AUTHORITY_BYTES, false, 0, true};
    case BoundFile::Kind::AuthorityDocument:
      return {MAX_AUTHORITY_BYTES, true, 0600, true};
    case BoundFile::Kind::PublisherProgram:
      return {MAX_PUBLISHER_BYTES, true, 0700, false};
  }
  // Reached for a value outside the enum. The limit of 0 together with the minimum size of 1 in
  // `passes_rules` means no file can pass.
  return {0, true, 0, false};
}

bool passes_rules(const base::FileStatus& status, BoundFile::Kind kind) {
  const KindRules rules = rules_of(kind);
  const std::uint32_t uid = ::geteuid();
  // One link means no second name for the same inode. The mask 022 tests write permission for
  // group and others: 0644 & 022 is 0 and passes, while 0664 & 022 is 020 and is refused. An empty
  // file is refused as well.
  if (!status.is_regular() || status.link_count != 1 || status.size < 1 ||
      status.size > rules.limit || (status.mode & 022) != 0) {
    return false;
  }
  // The conditional covers the whole expression: with `user_only` the owner must be the effective
  // user, otherwise an owner that is neither root nor that user is refused.
  if (rules.user_only ? status.owner != uid : status.owner != 0 && status.owner != uid) {
    return false;
  }
  return rules.bits == 0 || (status.mode & 0777) == rules.bits;
}

// Comparing the status change time as well as the modification time catches a rewrite that keeps
// the size and puts the old modification time back. Device and inode catch another file put under
// the same name.
bool same_snapshot(const base::FileStatus& a, const base::FileStatus& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mode == b.mode &&
         a.owner == b.owner && a.link_count == b.link_count &&
         a.modification_ns == b.modification_ns && a.status_change_ns == b.status_change_ns;
}

// Component by component, as paths are compared everywhere in the tree.
bool same_components(const fs::path& a, const fs::path& b) {
  // Normalising is purely textual, so "/a/./b" equals "/a/b" but symbolic links are not resolved.
  return a.lexically_normal() == b.lexically_normal();
}

std::optional<Json> parse_document(std::string_view bytes) {
  return transport::document::read_one_value(bytes);
}

}  // namespace

// ---- Paths and document checks ---------------------------------------------------------------

Check direct_path(const fs::path& path) {
  // A returned error means refusal, so callers read `if (direct_path(...))` as "not acceptable".
  // The last component itself is not looked up, which lets staging check a target directory that
  // does not exist yet.
  if (!path.is_absolute()) return UNSAFE;
  for (const fs::path& part : path) {
    if (part == "." || part == "..") return UNSAFE;
  }
  // For "/a/b/c" this looks at "/a/b", "/a" and "/", and a link or a missing directory among them
  // refuses the path. The root test comes after the status check so that the root is examined too,
  // and it ends the loop because the root's parent is the root again.
  for (fs::path ancestor = path.parent_path();; ancestor = ancestor.parent_path()) {
    const std::optional<base::FileStatus> status = own_status(ancestor);
    if (!status || !status->is_directory()) return UNSAFE;
    if (ancestor == ancestor.root_path()) break;
  }
  return std::nullopt;
}

// Builds the path from the two digests without touching the disk: the directory sits beside the
// publisher program, so documents for one publisher share a parent and differ by their own digest.
Result<fs::path> authority_path(const fs::path& state_root, const VerifiedContentBinding& binding) {
  if (!binding.inference_authority_sha256) return INVALID;
  const fs::path publisher = adapter_path(state_root, binding.publisher_sha256);
  const fs::path directory = publisher.parent_path();
  if (directory.empty()) return STORAGE;
  return directory / ("inference-authority-" + *binding.inference_authority_sha256) /
         std::string(AUTHORITY_FILE);
}

// Bounds the nesting before the parser sees the text. It only counts brackets outside strings and
// does not match their kinds, so "[}" passes here and is left to the parser in
// `validate_document`.
bool validate_structure(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > MAX_AUTHORITY_BYTES) return false;
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : bytes) {
    if (in_string) {
      // A backslash makes the next character plain text. In `"a\"{"` the escaped quote does not
      // end the string, so the brace after it is not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // Tested before the increment, so a depth of exactly MAX_AUTHORITY_DEPTH is accepted and one
      // more is refused.
      if (depth >= MAX_AUTHORITY_DEPTH) return false;
      ++depth;
    } else if (c == '}' || c == ']') {
      // The depth is unsigned and would wrap round to a huge value if a closing bracket came
      // first.
      if (depth == 0) return false;
      --depth;
    }
  }
  return depth == 0 && !in_string && !escaped;
}

// Returns an error or nullopt for acceptance. Callers run `validate_structure` first, so that the
// nesting is already bounded when the text is parsed.
Check validate_document(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > MAX_AUTHORITY_BYTES) return INVALID;
  const std::optional<Json> value = parse_document(bytes);
  if (!value || !value->is_object()) return INVALID;
  const Json* format = value->find("format");
  const Json* version = value->find("version");
  if (!format || !format->is_string() || format->as_string_view() != "vellox-inference-authority" ||
      !version || !version->is_integer()) {
    return INVALID;
  }
  const std::optional<std::uint64_t> number = version->to_uint64();
  if (!number || *number < 1 || *number > 3) return INVALID;
  // The parsed value is written again and must reproduce the input byte for byte. Other spacing or
  // member order is refused this way, so one value has one accepted text and hence one digest.
  const auto canonical = canonical_document(*value);
  if (!std::holds_alternative<std::string>(canonical) ||
      std::get<std::string>(canonical) != bytes) {
    return INVALID;
  }
  namespace runner = common_compute_installed_runner;
  // The validators return something truthy on refusal. Version 1 runs neither, version 2 the
  // first, and version 3 both.
  if (*number >= 2 && runner::mlx_cpu_program::validate_authority_metadata(*value)) return INVALID;
  if (*number == 3 && runner::ai_consumer::validate_authority_profiles(*value)) return INVALID;
  return std::nullopt;
}

// ---- Memory -----------------------------------------------------------------------------------

Result<std::shared_ptr<InitialAuthorityMemory>> InitialAuthorityMemory::reserve_for(
    const InitialAuthorityOwner& owner, const VerifiedContentBinding& binding, std::uint64_t size,
    std::string_view domain) {
  // The size is checked before the arithmetic below, so the product stays bounded by
  // MAX_AUTHORITY_BYTES.
  if (!binding.inference_authority_sha256 || size < 1 || size > MAX_AUTHORITY_BYTES) return INVALID;
  if (!owner.resource_owner) return STORAGE;
  const std::optional<base::Bytes> nonce = random_16();
  if (!nonce) return STORAGE;
  // A fixed base plus 128 bytes for each document byte: a document of 1000 bytes reserves 16777216
  // + 128000 = 16905216 bytes.
  const std::uint64_t bytes = BASE_MEMORY_BYTES + MEMORY_PER_BYTE * size;
  // The claim key is the hash of the domain, a NUL, both digests, the two sizes and the random
  // bytes. The NUL marks where the variable-length domain ends. The random bytes give two
  // reservations for the same document different keys.
  std::string label(domain);
  label.push_back('\0');
  label += binding.publisher_sha256;
  label += *binding.inference_authority_sha256;
  append_u64_le(label, size);
  append_u64_le(label, bytes);
  label.append(reinterpret_cast<const char*>(nonce->data()), nonce->size());
  const std::string key = base::sha256_hex(base::as_bytes(label));
  CommonComputeResourceOwner resource_owner = *owner.resource_owner;
  common_compute_resources::ResourceError error{};
  std::shared_ptr<CommonComputeMemoryLease> claim = resource_owner.reserve_in_process_memory(
      physical_resources::CommonAgentProduct::Ai, key, bytes, error);
  if (!claim) {
    admission_line("memory-reservation", physical_resources::debug_name(error));
    return STORAGE;
  }
  std::shared_ptr<InitialAuthorityMemory> memory(new InitialAuthorityMemory(
      std::move(resource_owner), owner.database, owner.owner_identity, std::move(claim)));
  // A granted claim may already have lost its permission, so it is tested before the object is
  // handed out.
  if (!memory->permitted()) return *memory_permission_lost();
  return memory;
}

// A missing claim counts as not permitted, so callers need no separate null test.
bool InitialAuthorityMemory::permitted() const { return claim_ && claim_->currently_permitted(); }

Check InitialAuthorityMemory::require() const {
  if (!permitted()) return memory_permission_lost();
  return std::nullopt;
}

// The database path and the epoch are compared first, and a difference there returns false without
// a line on stderr. The line is written only when the owners match but one of the leases has
// lapsed.
bool InitialAuthorityMemory::same_owner(const InitialAuthorityMemory& other) const {
  if (!same_components(database_, other.database_) || epoch_ != other.epoch_) return false;
  if (!permitted() || !other.permitted()) {
    memory_permission_lost();
    return false;
  }
  return true;
}

Result<InitialAuthorityOwner> from_live_resource_owner(const CommonComputeResourceOwner& owner) {
  CommonComputeResourceOwner copy = owner;
  // The adopted binding is verified before an identity is built from it, so a result from here
  // stands for an owner that passed at this moment.
  if (const auto error = copy.verify_adopted_binding()) {
    admission_line("owner-identity", physical_resources::debug_name(*error));
    return STORAGE;
  }
  return InitialAuthorityOwner{.owner_identity = owner.owner_id(),
                               .resource_owner = owner,
                               .database = owner.state_root() / "common-agent-state.sqlite"};
}

// ---- Bound files ------------------------------------------------------------------------------

Result<BoundFile> BoundFile::open(const fs::path& path, std::string_view sha256, Kind kind) {
  // Opens and binds the file but checks only the form of the digest, 64 lower-case hex digits. The
  // content is compared with it later, in `read_bytes`.
  if (direct_path(path)) return UNSAFE;
  const std::optional<base::FileStatus> status = own_status(path);
  if (!status || !base::is_lower_hex(sha256, 64) || !passes_rules(*status, kind)) return UNSAFE;
  BoundFile file;
  try {
    // With O_NONBLOCK, opening a path that has become a FIFO since its status was taken returns at
    // once instead of waiting for a writer.
    file.fd_ = base::open_file(path, O_RDONLY | O_NONBLOCK);
  } catch (const std::system_error&) {
    return UNSAFE;
  }
  file.path_ = path;
  file.snapshot_ = *status;
  file.kind_ = kind;
  // The snapshot was taken by path before the open. Revalidating now compares it with the
  // descriptor as well, so a file exchanged between the two steps is refused.
  if (file.revalidate()) return UNSAFE;
  return file;
}

// Requires three views to agree: the snapshot from opening, the path as it is now, and the open
// descriptor. A replaced file differs at the path, and an edit in place differs from the snapshot.
Check BoundFile::revalidate() const {
  if (direct_path(path_) || !fd_) return UNSAFE;
  const std::optional<base::FileStatus> status = own_status(path_);
  if (!status || !passes_rules(*status, kind_) || !same_snapshot(*status, snapshot_)) return UNSAFE;
  base::FileStatus open{};
  try {
    open = base::stat_fd(fd_.get());
  } catch (const std::system_error&) {
    return UNSAFE;
  }
  if (!same_snapshot(open, *status)) return UNSAFE;
  return std::nullopt;
}

// Reads on from the descriptor's current offset and does not rewind, so one BoundFile yields its
// content once; a second call would count 0 bytes and return UNSAFE. A null `memory` skips the
// lease checks.
Result<std::string> BoundFile::read_bytes(std::string_view sha256,
                                          const InitialAuthorityMemory* memory) {
  if (const Check error = revalidate()) return *error;
  if (memory && !memory->permitted()) return *memory_permission_lost();
  const KindRules rules = rules_of(kind_);
  base::Sha256 digest;
  std::string out;
  base::Bytes buffer(STAGING_CHUNK_BYTES);
  std::uint64_t total = 0;
  while (true) {
    if (memory && !memory->permitted()) return *memory_permission_lost();
    std::size_t n = 0;
    try {
      n = base::read_some(fd_.get(), buffer);
    } catch (const std::system_error&) {
      return STORAGE;
    }
    if (n == 0) break;
    total += n;
    // Stops a file that grows while it is read, before the excess is hashed or stored.
    if (total > rules.limit) return UNSAFE;
    const base::ByteView piece(buffer.data(), n);
    digest.update(piece);
    if (rules.keep) out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  }
  // The count must equal the snapshot's size and the hash the expected digest. The revalidation
  // after it catches a change made while the loop ran.
  if (total != snapshot_.size || digest.finish_hex() != sha256) return UNSAFE;
  if (const Check error = revalidate()) return *error;
  if (memory) {
    if (const Check error = memory->require()) return *error;
  }
  return out;
}

// ---- The opened authority ---------------------------------------------------------------------

Result<std::shared_ptr<const BoundInferenceAuthority>> BoundInferenceAuthority::open(
    const fs::path& state_root, const VerifiedContentBinding& binding,
    const std::optional<InitialAuthorityOwner>& owner) {
  using Opened = std::shared_ptr<const BoundInferenceAuthority>;
  // A binding without an authority is a success with a null pointer, so callers must tell that
  // apart from both an error and an opened authority.
  if (!binding.inference_authority_sha256) return Opened();
  if (!owner) return STORAGE;
  const std::string& digest = *binding.inference_authority_sha256;
  Result<fs::path> path = authority_path(state_root, binding);
  if (auto* error = std::get_if<ContentBindingError>(&path)) return *error;
  Result<BoundFile> document =
      BoundFile::open(std::get<fs::path>(path), digest, BoundFile::Kind::AuthorityDocument);
  if (auto* error = std::get_if<ContentBindingError>(&document)) return *error;
  // Memory is reserved from the size in the snapshot, before a byte of either file is read. The
  // lease then covers the reads and the parsing that follow.
  auto memory = InitialAuthorityMemory::reserve_for(
      *owner, binding, std::get<BoundFile>(document).size(), OPEN_DOMAIN);
  if (auto* error = std::get_if<ContentBindingError>(&memory)) return *error;
  const auto& held = std::get<std::shared_ptr<InitialAuthorityMemory>>(memory);
  Result<BoundFile> publisher =
      BoundFile::open(adapter_path(state_root, binding.publisher_sha256), binding.publisher_sha256,
                      BoundFile::Kind::PublisherProgram);
  if (auto* error = std::get_if<ContentBindingError>(&publisher)) return *error;
  // The publisher is read only to prove its digest: its kind keeps no content, so the string in
  // `hashed` is empty.
  Result<std::string> hashed =
      std::get<BoundFile>(publisher).read_bytes(binding.publisher_sha256, held.get());
  if (auto* error = std::get_if<ContentBindingError>(&hashed)) return *error;
  Result<std::string> bytes = std::get<BoundFile>(document).read_bytes(digest, held.get());
  if (auto* error = std::get_if<ContentBindingError>(&bytes)) return *error;
  if (const Check error = held->require()) return *error;
  const std::string& text = std::get<std::string>(bytes);
  if (!validate_structure(text)) return INVALID;
  if (const Check error = validate_document(text)) return *error;
  // Parsing takes time, so both files and the lease are checked once more before the object that
  // vouches for them is made.
  if (const Check error = std::get<BoundFile>(publisher).revalidate()) return *error;
  if (const Check error = std::get<BoundFile>(document).revalidate()) return *error;
  if (const Check error = held->require()) return *error;
  // The files are moved in with their descriptors open, which is what lets `check` compare them
  // again later. `text` refers to the string moved here and must not be used afterwards.
  return Opened(new BoundInferenceAuthority(
      std::move(std::get<BoundFile>(publisher)), std::move(std::get<BoundFile>(document)),
      binding.publisher_sha256, digest, std::move(std::get<std::string>(bytes)), held));
}

// The lease is tested on both sides of the file checks, since it can lapse while they run. Nothing
// is read or hashed again; the files are judged by their status alone.
Check BoundInferenceAuthority::check() const {
  if (!memory_) return STORAGE;
  if (const Check error = memory_->require()) return error;
  if (const Check error = publisher_.revalidate()) return error;
  if (const Check error = document_.revalidate()) return error;
  return memory_->require();
}

bool BoundInferenceAuthority::same_document(const BoundInferenceAuthority& other) const {
  // The digests come first, so a plain mismatch ends the comparison without touching the disk. The
  // two full checks run last, and an error from either makes the answer false.
  return authority_sha256_ == other.authority_sha256_ &&
         publisher_sha256_ == other.publisher_sha256_ && memory_ && other.memory_ &&
         memory_->same_owner(*other.memory_) && !check() && !other.check();
}

bool BoundInferenceAuthority::matches_publisher(const fs::path& path,
                                                std::string_view sha256) const {
  // Path and digest are compared before the lease, so asking about another publisher is an
  // ordinary false with no line on stderr.
  if (!same_components(publisher_.path(), path) || publisher_sha256_ != sha256 || !memory_) {
    return false;
  }
  if (!memory_->permitted()) {
    memory_permission_lost();
    return false;
  }
  return !publisher_.revalidate() && !document_.revalidate();
}

namespace {

// Carries a memory lease behind the MemoryHold interface. It shares ownership of the lease, so the
// lease object lives at least as long as the hold.
class ResponseHold final : public VerifiedInferenceAuthority::MemoryHold {
 public:
  // The claim must not be null, because `currently_permitted` dereferences it; the function below
  // tests this before making the hold.
  explicit ResponseHold(std::shared_ptr<CommonComputeMemoryLease> claim)
      : claim_(std::move(claim)) {}
  bool currently_permitted() const override { return claim_->currently_permitted(); }

 private:
  std::shared_ptr<CommonComputeMemoryLease> claim_;
};

}  // namespace

std::shared_ptr<VerifiedInferenceAuthority::MemoryHold>
BoundInferenceAuthority::reserve_http_response_memory() const {
  // Every failure gives nullptr. The authority is checked before the reservation and again after
  // it, so a hold is returned only if files and lease were still good once the memory was granted.
  if (check() || bytes_.empty() || bytes_.size() > MAX_AUTHORITY_BYTES) return nullptr;
  const std::optional<base::Bytes> nonce = random_16();
  if (!nonce) return nullptr;
  // The same layout as the key in `reserve_for`, with another domain. The reserved amount is a
  // fixed RESPONSE_MEMORY_BYTES and does not grow with the document.
  std::string label(RESPONSE_DOMAIN);
  label.push_back('\0');
  label += publisher_sha256_;
  label += authority_sha256_;
  append_u64_le(label, bytes_.size());
  append_u64_le(label, RESPONSE_MEMORY_BYTES);
  label.append(reinterpret_cast<const char*>(nonce->data()), nonce->size());
  common_compute_resources::ResourceError error{};
  std::shared_ptr<CommonComputeMemoryLease> claim = memory_->owner().reserve_in_process_memory(
      physical_resources::CommonAgentProduct::Ai, base::sha256_hex(base::as_bytes(label)),
      RESPONSE_MEMORY_BYTES, error);
  if (!claim) return nullptr;
  // Two leases matter here: the new one for the response and the older one covering the document
  // itself.
  if (!claim->currently_permitted() || !memory_->permitted()) {
    memory_permission_lost();
    return nullptr;
  }
  if (check()) return nullptr;
  return std::make_shared<ResponseHold>(std::move(claim));
}

// ---- Staging ----------------------------------------------------------------------------------

Result<fs::path> stage(const fs::path& state_root, const fs::path& source,
                       const VerifiedContentBinding& binding,
                       const std::optional<InitialAuthorityOwner>& owner) {
  // 1 to 6.
  if (!binding.inference_authority_sha256) return INVALID;
  const std::string& digest = *binding.inference_authority_sha256;
  Result<BoundFile> opened = BoundFile::open(source, digest, BoundFile::Kind::StagingSource);
  if (auto* error = std::get_if<ContentBindingError>(&opened)) return *error;
  BoundFile& file = std::get<BoundFile>(opened);
  // Tested after the source file, so a bad source is reported as such even when there is no owner.
  if (!owner) return STORAGE;
  auto reserved = InitialAuthorityMemory::reserve_for(*owner, binding, file.size(), STAGING_DOMAIN);
  if (auto* error = std::get_if<ContentBindingError>(&reserved)) return *error;
  const std::shared_ptr<InitialAuthorityMemory> memory =
      std::get<std::shared_ptr<InitialAuthorityMemory>>(reserved);
  Result<std::string> read = file.read_bytes(digest, memory.get());
  if (auto* error = std::get_if<ContentBindingError>(&read)) return *error;
  const std::string& bytes = std::get<std::string>(read);
  if (!memory->permitted()) return *memory_permission_lost();
  // 7 to 9.
  if (!validate_structure(bytes)) return INVALID;
  if (const Check error = validate_document(bytes)) return *error;
  if (const Check error = memory->require()) return *error;
  if (const Check error = file.revalidate()) return *error;
  // 10, 11.
  Result<fs::path> located = authority_path(state_root, binding);
  if (auto* error = std::get_if<ContentBindingError>(&located)) return *error;
  const fs::path target = std::get<fs::path>(located);
  // Opens the target afresh with its own descriptor, then compares size, digest and bytes with the
  // source. It serves both a document staged earlier and the one just published.
  const auto verify_target = [&]() -> Check {
    if (const Check error = memory->require()) return error;
    Result<BoundFile> staged = BoundFile::open(target, digest, BoundFile::Kind::AuthorityDocument);
    if (auto* error = std::get_if<ContentBindingError>(&staged)) return *error;
    if (std::get<BoundFile>(staged).size() != file.size()) return UNSAFE;
    Result<std::string> copy = std::get<BoundFile>(staged).read_bytes(digest, memory.get());
    if (auto* error = std::get_if<ContentBindingError>(&copy)) return *error;
    if (std::get<std::string>(copy) != bytes) return UNSAFE;
    return memory->require();
  };
  bool inspect_failed = false;
  try {
    // Calls the lookup directly rather than through `own_status`, which would make a failed lookup
    // look like an absent target. A target that exists is verified and returned, so staging the
    // same document again succeeds without writing; a different one is an error and is not
    // overwritten.
    if (base::lstat_path(target)) {
      if (const Check error = verify_target()) return *error;
      if (const Check error = memory->require()) return *error;
      return target;
    }
  } catch (const std::system_error&) {
    inspect_failed = true;
  }
  if (inspect_failed) return STORAGE;
  // 12, 13.
  const fs::path directory = target.parent_path();
  const fs::path publisher_directory = directory.parent_path();
  if (directory.empty() || publisher_directory.empty()) return STORAGE;
  if (const Check error = memory->require()) return *error;
  if (const Check error = create_private_tree(publisher_directory)) return *error;
  // The directory's parents exist only after the line above, so this check cannot come earlier.
  if (const Check error = direct_path(directory)) return *error;
  const std::optional<base::Bytes> nonce = random_16();
  if (!nonce) return STORAGE;
  // The temporary directory is a sibling of the final one, which keeps the rename within one
  // parent directory. The random name keeps concurrent stagers apart.
  const fs::path temp_directory =
      publisher_directory / (".inference-authority-" + base::hex_encode(*nonce) + ".tmp");
  if (const Check error = create_private_tree(temp_directory)) return *error;
  const fs::path temp_file = temp_directory / std::string(AUTHORITY_FILE);
  // 14.
  const auto publish = [&]() -> Result<fs::path> {
    if (const Check error = memory->require()) return *error;
    try {
      // O_EXCL refuses a file that is already there, and 0600 is the exact mode that
      // `verify_target` demands of an authority document.
      base::UniqueFd out = base::open_file(temp_file, O_WRONLY | O_CREAT | O_EXCL, 0600);
      base::write_all(out.get(), base::as_bytes(bytes));
      // The order makes the result durable: file content first, then the temporary directory's
      // entry, then the rename, and last the parent directory that holds the new name.
      base::sync_fd(out.get());
      out.close();
    } catch (const std::system_error&) {
      return STORAGE;
    }
    if (const Check error = memory->require()) return *error;
    if (const Check error = file.revalidate()) return *error;
    try {
      base::sync_directory(temp_directory);
    } catch (const std::system_error&) {
      return STORAGE;
    }
    if (const Check error = memory->require()) return *error;
    bool renamed = true;
    try {
      // Renaming the whole directory makes the document appear complete or not at all. A non-empty
      // directory already at the target makes the rename fail.
      base::rename_path(temp_directory, directory);
    } catch (const std::system_error&) {
      renamed = false;  // another stager published first: what is there must be the same
    }
    if (!renamed) {
      if (const Check error = verify_target()) return *error;
    }
    // Runs after a successful rename too, so the path is returned only once the document at its
    // final place has been read back and matched.
    if (const Check error = verify_target()) return *error;
    try {
      base::sync_directory(publisher_directory);
    } catch (const std::system_error&) {
      return STORAGE;
    }
    if (const Check error = memory->require()) return *error;
    return target;
  };
  Result<fs::path> result = publish();
  // 15.
  try {
    // After a successful rename neither temporary path exists and both steps do nothing. Otherwise
    // the file goes first, because the directory must be empty to be removed. Failures are ignored
    // so that they do not replace the result.
    if (own_status(temp_file)) base::remove_file(temp_file);
  } catch (const std::system_error&) {
  }
  try {
    if (own_status(temp_directory)) base::remove_empty_directory(temp_directory);
  } catch (const std::system_error&) {
  }
  return result;
}

Result<fs::path> stage_verified_ai_inference_authority(const fs::path& state_root,
                                                       const fs::path& source,
                                                       const VerifiedContentBinding& binding) {
  if (!binding.inference_authority_sha256) return INVALID;
  const fs::path database = state_root / "state-v1" / "common-agent-state.sqlite";
  platform_contract::CommonAgentStateError state_error(
      platform_contract::CommonAgentStateError::Kind::Storage);
  std::unique_ptr<platform_contract::CommonAgentStateStore> store =
      platform_contract::CommonAgentStateStore::open_existing_resource_connection(database,
                                                                                  state_error);
  if (!store) return STORAGE;
  std::string epoch;
  try {
    const auto row = store->connection().query_one(
        "SELECT epoch FROM physical_resource_owner WHERE singleton=1");
    // A missing row or an epoch that is not text means the database names no usable owner.
    if (!row || !(*row)[0].is_text()) return STORAGE;
    epoch = (*row)[0].text();
  } catch (const std::exception&) {
    return STORAGE;
  }
  common_compute_resources::ResourceError error{};
  // Takes over the store, so the epoch has to be read from its connection before this call.
  std::optional<CommonComputeResourceOwner> owner =
      CommonComputeResourceOwner::from_owned_existing_ai_state(
          std::move(store), epoch, common_compute_resources::OwnerSeams::host(), error);
  if (!owner) return STORAGE;
  return stage(state_root, source, binding,
               InitialAuthorityOwner{
                   .owner_identity = epoch, .resource_owner = *owner, .database = database});
}

Result<fs::path> stage_verified_ai_inference_authority_with_owner(
    const fs::path& state_root, const fs::path& source, const VerifiedContentBinding& binding,
    const CommonComputeResourceOwner& owner) {
  if (!binding.inference_authority_sha256) return INVALID;
  Result<InitialAuthorityOwner> identity = from_live_resource_owner(owner);
  if (auto* error = std::get_if<ContentBindingError>(&identity)) return *error;
  const InitialAuthorityOwner& adopted = std::get<InitialAuthorityOwner>(identity);
  // The owner's database path was built from its own state root. For a `state_root` of "/s" that
  // root must therefore be "/s/state-v1", or the owner belongs to another tree and its lease would
  // not cover this one.
  if (!same_components(adopted.database, state_root / "state-v1" / "common-agent-state.sqlite")) {
    admission_line("root-binding");
    return STORAGE;
  }
  return stage(state_root, source, binding, adopted);
}

}  // namespace vellox_razod_agent::content_binding
