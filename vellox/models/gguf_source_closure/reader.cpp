// Opening and inspecting a closure, the full and single-tensor restores with their publication,
// and receipt replay.
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "base/crypto.hpp"
#include "base/json_checks.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/archive/gguf.hpp"
#include "vellox/models/gguf_source_closure/internal.hpp"

namespace vellox::gguf_source_closure {
namespace {

namespace fs = std::filesystem;
using base::Bytes;
using base::Json;
using base::JsonObject;
using errors::FormatError;
using errors::IntegrityError;
using errors::VelloxError;

// Opens a closure archive together with its source file, then rebuilds the whole target GGUF or
// one tensor of it and returns a receipt. Opening validates the manifest and the source tensors
// and keeps only paths, digests, fingerprints and indexes, not descriptors. Each restore therefore
// reopens both inputs and proves them unchanged before streaming chunks into a temporary file.
// That file gets its final name only after its length and digest match the manifest and the input
// paths are checked once more. Replaying a receipt runs the same restore again and compares the
// new receipt with the old one.
constexpr std::string_view FRAMING = "GGUF source closure ZIP framing is invalid";

std::string text_of(const Json& object, std::string_view key) {
  // The lookup result is dereferenced untested, so the key must be present with a text value;
  // callers pass objects that were validated before.
  return std::string(object.find(key)->as_string_view());
}

// Runs a step of the ZIP reading whose structural failures are framing faults; the checks' own
// errors pass unchanged.
template <typename Step>
auto framed(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const base::ZipError&) {
    std::throw_with_nested(FormatError(std::string(FRAMING)));
  } catch (const std::out_of_range&) {
    std::throw_with_nested(FormatError(std::string(FRAMING)));
  }
}

// Reads the closure structure from the open archive and returns the validated manifest.
Json read_closure(int fd, const GGUFSourceClosureLimits& limits) {
  detail::Package package = framed([&] {
    detail::Package opened;
    // Only the reader is set up here. The member map stays empty until the names have passed the
    // checks below.
    opened.zip = std::make_unique<base::ZipReader>(
        std::shared_ptr<const base::ByteSource>(std::make_shared<base::FileRegionSource>(fd)));
    return opened;
  });
  const std::vector<base::ZipEntry>& entries = package.zip->entries();
  // Runs parallel to `entries`: names[i] belongs to entries[i] in the loops below.
  std::vector<std::string> names;
  names.reserve(entries.size());
  std::unordered_set<std::string> seen;
  for (const base::ZipEntry& entry : entries) {
    names.push_back(framed([&] { return base::zip_entry_text_name(entry); }));
    // Duplicates are refused because the map by name could hold just one of the two entries,
    // leaving it unclear which one the manifest means.
    if (!seen.insert(names.back()).second) {
      throw FormatError("GGUF source closure repeats a ZIP member");
    }
  }
  // With max_records at 10, for example, up to 42 members pass and 43 are refused.
  if (entries.size() > 4 * limits.max_records() + 2) {
    throw FormatError("GGUF source closure ZIP member count exceeds the safety limit");
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    format::validate_member_path(names[i]);
    // The upper 16 bits hold the Unix mode, and 0170000 masks its file type. A mode of 0120777
    // leaves 0120000, a symbolic link, and is refused; 0100644 leaves 0100000 and passes.
    if (((entries[i].external_attr >> 16) & 0170000u) == 0120000u) {
      throw FormatError("GGUF source closure ZIP members must be regular files");
    }
  }
  // The map points into the entry list owned by package.zip, so it is valid only while that reader
  // lives.
  for (std::size_t i = 0; i < entries.size(); ++i) package.members.emplace(names[i], &entries[i]);

  const auto manifest_entry = package.members.find(std::string(MANIFEST));
  // The manifest must be stored without compression (method 0) and without encryption (flag bit
  // 0), and its declared size must fit the limit before anything is read.
  if (manifest_entry == package.members.end() || manifest_entry->second->method != 0 ||
      (manifest_entry->second->flags & 1u) != 0 ||
      manifest_entry->second->uncompressed_size > limits.max_manifest_bytes()) {
    throw FormatError("GGUF source closure manifest is absent or unsafe");
  }
  const Bytes bytes = framed(
      [&] { return package.zip->read(*manifest_entry->second, limits.max_manifest_bytes()); });
  // The whole text is decoded before it is parsed: bytes that are not UTF-8 anywhere are refused
  // as such, even after a repeated key.
  if (!base::is_valid_utf8(base::as_chars(bytes))) {
    // std::throw_with_nested attaches only an exception that is being handled, so the error with
    // the byte offset is thrown and caught at once to become the nested cause.
    try {
      throw std::invalid_argument("manifest is not UTF-8 at byte " +
                                  std::to_string(base::utf8_error_offset(base::as_chars(bytes))));
    } catch (const std::invalid_argument&) {
      std::throw_with_nested(FormatError("GGUF source closure manifest is not valid UTF-8 JSON"));
    }
  }
  Json manifest = detail::parse_manifest_text(base::as_chars(bytes));
  // Runs while `package` is alive, since validation looks up payload members through its map. The
  // package ends with this function.
  detail::validate_source_closure_manifest(manifest, limits, package.members);
  return manifest;
}

// The package reads through the archive's descriptor without owning it. Members are destroyed in
// reverse order, so keeping `package` last makes it go before the descriptor closes.
struct OpenedInputs {
  detail::InputHandle archive;
  detail::InputHandle source;
  detail::Package package;
};

// The output's temporary file beside it, removed unless publication took it.
struct Destination {
  fs::path destination;
  fs::path temporary;
  base::UniqueFd fd;
  bool published = false;

  Destination() = default;
  // Not copyable, because each copy's destructor would try to remove the same temporary file.
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;
  ~Destination() {
    fd.reset();
    // An empty path means the failure came before a temporary was created, so there is nothing to
    // remove.
    if (published || temporary.empty()) return;
    try {
      base::remove_file(temporary);
    } catch (const std::exception&) {  // a clean-up failure must not hide the restore's error
    }
  }
};

// Flushes the temporary's data to stable storage and closes it.
void seal_file(Destination& out) {
  // Must run before publication, so that the final name never refers to data that has not been
  // flushed.
  base::sync_fd(out.fd.get());
  out.fd.close();
}

// Holds no time, path or other value that varies between runs, which lets replay_receipt compare
// whole receipts. "exact" is set without a test, so call this only after length and digest have
// matched.
Json receipt_body(const GGUFSourceClosureReader& reader, std::string_view operation, Json target) {
  const Json& manifest = reader.manifest();
  JsonObject body;
  body.insert_or_assign("archive_sha256", reader.archive_sha256());
  body.insert_or_assign("exact", true);
  body.insert_or_assign("format", RECEIPT_FORMAT);
  body.insert_or_assign("generator_sha256", text_of(*manifest.find("generator"), "sha256"));
  body.insert_or_assign("operation", operation);
  body.insert_or_assign("source_sha256", text_of(*manifest.find("source"), "sha256"));
  body.insert_or_assign("target", std::move(target));
  body.insert_or_assign("version", RECEIPT_VERSION);
  return Json(std::move(body));
}

void report(const RestoreOptions& options, std::uint64_t done, std::uint64_t total) {
  if (options.progress) options.progress(done, total);
}

}  // namespace

// ---- Opening
// ------------------------------------------------------------------------------------------

GGUFSourceClosureReader::GGUFSourceClosureReader(
    fs::path archive_path, fs::path source_path, GGUFSourceClosurePolicy policy, Json manifest,
    std::string archive_sha256, InputFingerprint archive_fingerprint,
    InputFingerprint source_fingerprint,
    std::map<std::string, safetensors::TensorDescriptor> source_index)
    : archive_path_(std::move(archive_path)),
      source_path_(std::move(source_path)),
      policy_(std::move(policy)),
      manifest_(std::move(manifest)),
      archive_sha256_(std::move(archive_sha256)),
      archive_fingerprint_(archive_fingerprint),
      source_fingerprint_(source_fingerprint),
      source_index_(std::move(source_index)) {
  // Runs in the body, once manifest_ has its final place, because the index stores pointers into
  // it.
  index_records();
}

// The index is rebuilt instead of copied: copied pointers would still lead into the other reader's
// manifest and dangle once that reader is gone.
GGUFSourceClosureReader::GGUFSourceClosureReader(const GGUFSourceClosureReader& other)
    : archive_path_(other.archive_path_),
      source_path_(other.source_path_),
      policy_(other.policy_),
      manifest_(other.manifest_),
      archive_sha256_(other.archive_sha256_),
      archive_fingerprint_(other.archive_fingerprint_),
      source_fingerprint_(other.source_fingerprint_),
      source_index_(other.source_index_) {
  index_records();
}

// Here the index moves along with the manifest. This relies on a moved Json keeping its array
// elements at the same addresses; if that changes, the index must be rebuilt as in the copy.
GGUFSourceClosureReader::GGUFSourceClosureReader(GGUFSourceClosureReader&& other) noexcept
    : archive_path_(std::move(other.archive_path_)),
      source_path_(std::move(other.source_path_)),
      policy_(std::move(other.policy_)),
      manifest_(std::move(other.manifest_)),
      archive_sha256_(std::move(other.archive_sha256_)),
      archive_fingerprint_(other.archive_fingerprint_),
      source_fingerprint_(other.source_fingerprint_),
      source_index_(std::move(other.source_index_)),
      records_(std::move(other.records_)) {}

// Maps each tensor name to its record inside manifest_. Anything that replaces or alters manifest_
// must call this again, or the pointers go stale.
void GGUFSourceClosureReader::index_records() {
  records_.clear();
  for (const Json& record : manifest_.find("target")->find("records")->as_array()) {
    records_.emplace(text_of(record, "name"), &record);
  }
}

// Validates the archive first, because its manifest says which source is expected, then the
// source. Both paths are approved before either is opened.
GGUFSourceClosureReader GGUFSourceClosureReader::open(
    const fs::path& archive, const fs::path& source,
    const std::optional<GGUFSourceClosurePolicy>& given) {
  // Without a given policy the default one applies, and its `enabled` flag is tested like that of
  // a given one.
  const GGUFSourceClosurePolicy policy = given.value_or(GGUFSourceClosurePolicy{});
  if (!policy.enabled) throw VelloxError("private GGUF source-closure reader is disabled");
  const GGUFSourceClosureLimits& limits = policy.limits;
  const std::size_t chunk = limits.stream_chunk_bytes();
  fs::path archive_path = detail::approved_path(archive, policy.archive_roots, "archive");
  fs::path source_path = detail::approved_path(source, policy.source_roots, "source");

  detail::InputHandle archive_input = detail::open_private_input(archive_path);
  if (archive_input.fingerprint.size > limits.max_archive_bytes()) {
    throw FormatError("GGUF source closure exceeds the archive safety limit");
  }
  // Digest and manifest come from the same open descriptor, so the recorded SHA-256 belongs to the
  // bytes the manifest was read from.
  std::string archive_sha256 = detail::handle_sha256(archive_input.fd.get(), chunk);
  Json manifest = read_closure(archive_input.fd.get(), limits);
  archive_input.fd.reset();
  // Confirms that the path still leads to the file just read, since restores will open it by path
  // again.
  detail::require_unchanged(archive_path, archive_input.fingerprint);

  detail::InputHandle source_input = detail::open_private_input(source_path);
  if (source_input.fingerprint.size > limits.max_source_bytes()) {
    throw FormatError("GGUF source exceeds the source safety limit");
  }
  const std::string source_sha256 = detail::handle_sha256(source_input.fd.get(), chunk);
  const Json& binding = *manifest.find("source");
  // The manifest names its source by length and SHA-256, and both must match before any tensor
  // contract is compared.
  if (source_input.fingerprint.size != *binding.find("bytes")->to_uint64() ||
      !base::crypto::constant_time_equal(source_sha256, binding.find("sha256")->as_string_view())) {
    throw IntegrityError("authoritative source does not match the closure binding");
  }
  // This opens the source by path, not through the hashed descriptor. The unchanged check that
  // follows ties the parsed header to the file that was hashed.
  const safetensors::SafetensorsIndex header = safetensors::parse_safetensors(source_path);
  source_input.fd.reset();
  detail::require_unchanged(source_path, source_input.fingerprint);

  std::map<std::string, safetensors::TensorDescriptor> source_index;
  for (const safetensors::TensorDescriptor& tensor : header.tensors) {
    source_index.emplace(tensor.name, tensor);
  }
  for (const Json& record : manifest.find("target")->find("records")->as_array()) {
    const Json& contract = *record.find("source");
    // A null source means the record declares no source tensor, so there is no contract to
    // compare.
    if (contract.is_null()) continue;
    const auto found = source_index.find(text_of(contract, "name"));
    if (found == source_index.end()) {
      throw IntegrityError("authoritative source omits a required tensor");
    }
    const safetensors::TensorDescriptor& descriptor = found->second;
    const base::JsonArray& shape = contract.find("shape")->as_array();
    // The rank is compared first, which keeps the loop inside both shapes: [2, 3] against [2, 3,
    // 1] fails here without indexing.
    bool same_shape = shape.size() == descriptor.shape.size();
    for (std::size_t i = 0; same_shape && i < shape.size(); ++i) {
      // to_uint64 gives an optional, and an empty one equals no number, so a value that does not
      // convert counts as a mismatch.
      same_shape = shape[i].to_uint64() == descriptor.shape[i];
    }
    if (!base::is_text(contract.find("dtype"), descriptor.dtype) || !same_shape ||
        contract.find("length")->to_uint64() != descriptor.length) {
      throw IntegrityError("authoritative source tensor contract is incompatible");
    }
  }
  return GGUFSourceClosureReader(std::move(archive_path), std::move(source_path), policy,
                                 std::move(manifest), std::move(archive_sha256),
                                 archive_input.fingerprint, source_input.fingerprint,
                                 std::move(source_index));
}

// Answers from the state kept at opening and does not reopen the archive or the source.
Json GGUFSourceClosureReader::inspect() const {
  std::map<std::string, std::int64_t> counts;
  // A codec seen for the first time starts at zero, so three records with codecs a, a and b give
  // a: 2 and b: 1.
  for (const auto& [name, record] : records_) ++counts[text_of(*record, "codec")];
  JsonObject codec_counts;
  for (const auto& [codec, count] : counts) codec_counts.insert_or_assign(codec, count);
  const Json& generator = *manifest_.find("generator");
  const Json& target = *manifest_.find("target");
  JsonObject document;
  document.insert_or_assign("access", access_contract());
  document.insert_or_assign("archive_sha256", archive_sha256_);
  document.insert_or_assign("codec_counts", Json(std::move(codec_counts)));
  document.insert_or_assign("format", FORMAT);
  document.insert_or_assign("generator", Json(JsonObject{{"id", GENERATOR_ID},
                                                         {"sha256", text_of(generator, "sha256")},
                                                         {"version", GENERATOR_VERSION},
                                                         {"writer", *generator.find("writer")}}));
  document.insert_or_assign("private_reader_only", true);
  document.insert_or_assign("source", *manifest_.find("source"));
  document.insert_or_assign(
      "target", Json(JsonObject{{"bytes", *target.find("bytes")},
                                {"sha256", *target.find("sha256")},
                                {"tensors", static_cast<std::int64_t>(records_.size())}}));
  document.insert_or_assign("version", VERSION);
  return Json(std::move(document));
}

// ---- Restores
// -----------------------------------------------------------------------------------------

namespace {

// Reopens both inputs and proves them byte for byte the ones the reader validated.
OpenedInputs open_inputs(const GGUFSourceClosureReader& reader) {
  // Both files are opened before either is checked, and the same descriptors then serve hashing
  // and restoring, so the bytes used come from the files that were proved.
  const std::size_t chunk = reader.policy().limits.stream_chunk_bytes();
  detail::InputHandle archive = detail::open_private_input(reader.archive_path());
  detail::InputHandle source = detail::open_private_input(reader.source_path());
  // The fingerprints are cheap to compare and catch a replaced file before two whole files are
  // hashed.
  if (archive.fingerprint != reader.archive_fingerprint() ||
      source.fingerprint != reader.source_fingerprint()) {
    throw IntegrityError("GGUF source closure inputs changed after validation");
  }
  const std::string archive_sha256 = detail::handle_sha256(archive.fd.get(), chunk);
  const std::string source_sha256 = detail::handle_sha256(source.fd.get(), chunk);
  if (!base::crypto::constant_time_equal(archive_sha256, reader.archive_sha256()) ||
      !base::crypto::constant_time_equal(
          source_sha256, reader.manifest().find("source")->find("sha256")->as_string_view())) {
    throw IntegrityError("GGUF source closure input digest changed after validation");
  }
  // Opened only after the digests match. It borrows the archive's descriptor, which the move below
  // hands on without closing.
  detail::Package package = detail::open_package(archive.fd.get());
  return {
      .archive = std::move(archive), .source = std::move(source), .package = std::move(package)};
}

// Confines the output and creates its private temporary beside it.
void make_destination(const GGUFSourceClosureReader& reader, const fs::path& output,
                      Destination& out) {
  out.destination = detail::approved_path(output, reader.policy().output_roots, "output");
  // lstat sees the entry itself, so even a link to nowhere would count as an existing destination.
  if (base::lstat_path(out.destination)) {
    throw VelloxError("GGUF source closure restore destination already exists");
  }
  const fs::path parent = out.destination.parent_path();
  // lstat is used here too, so a link to a folder does not pass as a folder.
  const std::optional<base::FileStatus> folder = base::lstat_path(parent);
  if (!folder || !folder->is_directory()) {
    throw VelloxError("GGUF source closure output parent is missing or unsafe");
  }
  // The temporary goes into the output's own folder because hard links and renames work only
  // within one file system.
  base::TempFile temporary = base::create_temp_file(parent, out.destination.filename().string(),
                                                    ".restoring", base::PRIVATE_FILE_MODE);
  // From here on the destructor of `out` removes the file if a later step throws.
  out.temporary = std::move(temporary.path);
  out.fd = std::move(temporary.fd);
  // The mode is set on the open file itself, and the published name refers to that same file, so
  // the output keeps it.
  base::set_permissions_fd(out.fd.get(), base::PRIVATE_FILE_MODE);
}

// Puts the finished temporary in place without ever replacing an entry: a hard link, or where
// the file system has none, a rename that refuses an existing name; then the folder is synced.
void publish(const fs::path& temporary, const fs::path& destination) {
  // Call this only from a catch block, since it nests the exception being handled.
  const auto appeared = [] {
    std::throw_with_nested(
        VelloxError("GGUF source closure restore destination appeared concurrently"));
  };
  try {
    try {
      base::link_path(temporary, destination);
    } catch (const std::system_error& error) {
      const int code = error.code().value();
      if (code == EEXIST) appeared();
      // These codes are taken to mean that hard links are not available here. Other errors are
      // real failures and go to the outer handler.
      if (code != EPERM && code != ENOTSUP && code != EOPNOTSUPP) throw;
      try {
        base::rename_no_replace(temporary, destination);
      } catch (const std::system_error& rename_error) {
        if (rename_error.code().value() == EEXIST) appeared();
        throw;
      }
    }
  } catch (...) {
    // Every failure above arrives here, the "appeared concurrently" error included. The inner try
    // keeps a failed removal from replacing it, and the last throw passes the first error on.
    try {
      base::remove_file(temporary);
    } catch (const std::system_error&) {  // the publication's own error is the one to report
    }
    throw;
  }
  // After a hard link the file has two names; dropping the temporary one leaves the destination
  // alone.
  base::remove_file(temporary);
  // Syncing the file does not cover its folder entry, so the new name needs this sync to survive a
  // crash.
  base::sync_directory(destination.parent_path());
}

}  // namespace

Json GGUFSourceClosureReader::restore(const fs::path& output, const RestoreOptions& options) const {
  Destination out;
  // The output is checked before the inputs are hashed, so a bad destination fails without that
  // cost.
  make_destination(*this, output, out);
  const Json& target = *manifest_.find("target");
  const std::uint64_t declared = *target.find("bytes")->to_uint64();
  const std::size_t chunk = policy_.limits.stream_chunk_bytes();
  OpenedInputs inputs = open_inputs(*this);
  report(options, 0, declared);

  base::Sha256 whole;
  std::uint64_t total = 0;
  // Each piece of output passes through here, which keeps the file, the whole digest and `total`
  // in step. An exception from cancel leaves before the write, and `out` then removes the
  // temporary. `tensor` is null for bytes outside a tensor.
  const auto take = [&](const Bytes& piece, base::Sha256* tensor) {
    if (options.cancel) options.cancel();
    base::write_all(out.fd.get(), piece);
    if (tensor != nullptr) {
      base::sha256_update_both(whole, *tensor, piece);
    } else {
      whole.update(piece);
    }
    total += piece.size();
  };
  const auto stream_payload = [&](const Json& payload) {
    const auto chunks = detail::payload_chunks(inputs.package, payload, chunk);
    // The loop must run until nullopt, because the payload's end checks happen on the pull after
    // the last chunk.
    while (std::optional<Bytes> piece = chunks->next()) {
      take(*piece, nullptr);
      report(options, total, declared);
    }
  };
  // Output is written strictly front to back: the prefix, then each record after its optional gap,
  // then the optional suffix.
  stream_payload(*target.find("prefix"));
  for (const Json& record : target.find("records")->as_array()) {
    if (const Json& gap = *record.find("gap_before"); !gap.is_null()) stream_payload(gap);
    // The bytes written so far must end exactly where the record begins. After a prefix of 100
    // bytes, a record at offset 128 needs a gap of 28.
    if (total != *record.find("offset")->to_uint64()) {
      throw IntegrityError("GGUF source closure restore layout diverged");
    }
    base::Sha256 tensor;
    const std::uint64_t start = total;
    const auto chunks =
        detail::record_chunks(inputs.package, inputs.source.fd.get(), record, source_index_, chunk);
    while (std::optional<Bytes> piece = chunks->next()) {
      take(*piece, &tensor);
      report(options, total, declared);
    }
    // Checking each tensor on its own stops the restore at the first bad one and names it, where
    // the whole digest could only say that something differs.
    if (total - start != *record.find("length")->to_uint64() ||
        !base::crypto::constant_time_equal(tensor.finish_hex(),
                                           record.find("target_sha256")->as_string_view())) {
      throw IntegrityError("restored GGUF tensor " + base::quoted(text_of(record, "name")) +
                           " is not exact");
    }
  }
  if (const Json& suffix = *target.find("suffix"); !suffix.is_null()) stream_payload(suffix);
  // The file must be flushed and closed before it is parsed by path below and published.
  seal_file(out);
  if (total != declared || !base::crypto::constant_time_equal(
                               whole.finish_hex(), target.find("sha256")->as_string_view())) {
    throw IntegrityError("restored GGUF does not match its complete SHA-256");
  }
  // Reads the finished temporary back from disk, so a result that does not parse as GGUF throws
  // before it is published.
  gguf::parse_gguf(out.temporary, {.allow_symlink = false});
  // Last look at both inputs before the output gets its name; a change during streaming discards
  // the result.
  detail::require_unchanged(archive_path_, archive_fingerprint_);
  detail::require_unchanged(source_path_, source_fingerprint_);
  publish(out.temporary, out.destination);
  // Set only once publish has returned. If it throws, the destructor still tries to remove the
  // temporary and ignores an error from that.
  out.published = true;
  return detail::seal_receipt(receipt_body(
      *this, "restore", Json(JsonObject{{"bytes", total}, {"sha256", *target.find("sha256")}})));
}

// Writes the tensor's bytes alone, without prefix, gaps or suffix, so the output is not a GGUF
// file and is not parsed as one. The steps and their order otherwise follow restore.
Json GGUFSourceClosureReader::restore_tensor(std::string_view name, const fs::path& output,
                                             const RestoreOptions& options) const {
  // The name is looked up before anything is created or opened, so an unknown tensor leaves no
  // trace on disk.
  const auto found = records_.find(std::string(name));
  if (found == records_.end()) throw VelloxError("GGUF source closure tensor is not present");
  const Json& record = *found->second;
  Destination out;
  make_destination(*this, output, out);
  OpenedInputs inputs = open_inputs(*this);
  const std::uint64_t length = *record.find("length")->to_uint64();
  report(options, 0, length);

  base::Sha256 digest;
  std::uint64_t size = 0;
  const auto chunks = detail::record_chunks(inputs.package, inputs.source.fd.get(), record,
                                            source_index_, policy_.limits.stream_chunk_bytes());
  while (std::optional<Bytes> piece = chunks->next()) {
    if (options.cancel) options.cancel();
    base::write_all(out.fd.get(), *piece);
    digest.update(*piece);
    size += piece->size();
    report(options, size, length);
  }
  // Finished once and kept, since the same text is compared here and then written to the receipt.
  const std::string sha256 = digest.finish_hex();
  // The length is compared as well as the digest, both against the record in the validated
  // manifest.
  if (size != length ||
      !base::crypto::constant_time_equal(sha256, record.find("target_sha256")->as_string_view())) {
    throw IntegrityError("restored GGUF tensor " + base::quoted(name) + " is not exact");
  }
  seal_file(out);
  detail::require_unchanged(archive_path_, archive_fingerprint_);
  detail::require_unchanged(source_path_, source_fingerprint_);
  publish(out.temporary, out.destination);
  out.published = true;
  return detail::seal_receipt(receipt_body(
      *this, "restore-tensor",
      Json(JsonObject{{"bytes", size}, {"name", std::string(name)}, {"sha256", sha256}})));
}

Json GGUFSourceClosureReader::replay_receipt(const Json& receipt, const fs::path& output) const {
  // Comes first because the lines below read the receipt's fields without testing that they exist.
  verify_gguf_source_closure_receipt(receipt);
  // Compares the three binding digests with this reader's own, so a receipt for other inputs is
  // refused before any restore work starts.
  if (text_of(receipt, "archive_sha256") != archive_sha256_ ||
      text_of(receipt, "source_sha256") != text_of(*manifest_.find("source"), "sha256") ||
      text_of(receipt, "generator_sha256") != text_of(*manifest_.find("generator"), "sha256")) {
    throw IntegrityError("GGUF source closure receipt belongs to other inputs");
  }
  // Performs a real restore, so `output` must not exist yet and must lie under an output root. No
  // options are passed, so a replay reports no progress and cannot be cancelled.
  const Json replayed =
      base::is_text(receipt.find("operation"), "restore")
          ? restore(output)
          : restore_tensor(receipt.find("target")->find("name")->as_string_view(), output);
  // The whole documents are compared, target and operation included. The output has already been
  // published by now and stays in place if they differ.
  if (replayed != receipt) throw IntegrityError("GGUF source closure receipt replay diverged");
  return replayed;
}

}  // namespace vellox::gguf_source_closure
