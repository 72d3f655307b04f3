/*
 * Builds registered text capsules from sets of GGUF files and later checks that the files on disk
 * still match what was registered. register_bundle takes one snapshot of a member before parsing
 * it and another after, derives an identity from the parsed indexes, and hashes the results into a
 * public capsule id and a private fingerprint. The registry validates such registrations again and
 * hands them out by capsule id. revalidate repeats the snapshot, parse, snapshot sequence and
 * compares the outcome with the stored snapshots and fingerprint. Member order matters throughout:
 * files, snapshots, digests and indexes are matched by position.
 */
#include "vellox/inference/capsules.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"

namespace vellox::inference::capsules {

namespace fs = std::filesystem;
using base::Json;

namespace {

// The length is given explicitly because the text starts with a NUL, at which a plain C-string
// constructor would stop and yield an empty view. The two NULs and 16 visible characters make 18.
constexpr std::string_view SAMPLE_DOMAIN_TAG{"\0vellox-sample-v1\0", 18};

// The path without a trailing separator, as a comparison by components expects.
fs::path without_trailing_separator(fs::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  // /models/ has an empty filename and is cut to /models, while a bare / has no relative part and
  // is returned as it is.
  return path;
}

// Compares whole components, so /models-old is not inside /models although the text begins alike.
// A path equal to the root counts as inside. The root must have no trailing separator, since that
// would add an empty last component that matches nothing below it.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

// This document holds the absolute path and feeds private_capsule_fingerprint, so adding or
// renaming a key changes that fingerprint for the same files.
Json PrivateFileSnapshot::private_dict() const {
  return base::JsonObject{{"path", path.string()},
                          {"device", device},
                          {"inode", inode},
                          {"bytes", bytes},
                          {"modified_ns", modified_ns},
                          {"changed_ns", changed_ns},
                          {"sample_sha256", sample_sha256},
                          {"fingerprint", fingerprint}};
}

namespace detail {

// Returns exactly the requested number of bytes or throws, looping because one read may deliver
// fewer than asked for. A size of zero gives an empty result without touching the descriptor.
base::Bytes read_exact_at(int fd, std::int64_t size, std::int64_t offset) {
  // Must come before the casts below: a negative size turned into an unsigned one would ask for an
  // enormous buffer.
  if (size < 0 || offset < 0) throw CapsuleChangedError("capsule sample range is invalid");
  base::Bytes out(static_cast<std::size_t>(size));
  std::size_t consumed = 0;
  while (consumed < out.size()) {
    std::size_t got = 0;
    try {
      got = base::read_at(fd, std::span(out).subspan(consumed),
                          static_cast<std::uint64_t>(offset) + consumed);
    } catch (const std::system_error&) {
      std::throw_with_nested(CapsuleChangedError("capsule sample cannot be read"));
    }
    // Zero bytes means end of file, as when the file shrank after its size was taken. Without this
    // test the loop would never advance or finish.
    if (got == 0) throw CapsuleChangedError("capsule sample ended unexpectedly");
    consumed += got;
  }
  return out;
}

// Identifies a file by its status and a hash of its two ends, which keeps the cost constant for
// very large models. The bytes between the samples are not hashed, so a change there shows only
// through the size and the timestamps.
PrivateFileSnapshot snapshot(const fs::path& path) {
  if (!path.is_absolute())
    throw CapsuleChangedError("capsule member is not a direct absolute file");
  // The link itself is examined, not its target. A path that yields no status is not refused by
  // this test but goes on to the open.
  const std::optional<base::FileStatus> link = base::lstat_path(path);
  if (link && (link->mode & S_IFMT) == S_IFLNK) {
    throw CapsuleChangedError("capsule member is not a direct absolute file");
  }
  // Non-blocking and no final link: a FIFO or a link swapped in after the test cannot stall or
  // redirect the open. The descriptor closes on every way out.
  const base::ReadableFile file = base::open_read_only(path, base::Links::Refuse);
  const base::FileStatus& status = file.status;
  if (!status.is_regular() || status.size == 0) {
    throw CapsuleChangedError("capsule member is not a non-empty regular file");
  }
  const auto size = static_cast<std::int64_t>(status.size);
  // With a sample limit of S, a file of 3S bytes contributes bytes 0 to S and 2S to 3S. A file of
  // S/2 bytes contributes its whole content twice, and one between S and 2S has overlapping
  // samples.
  const std::int64_t sample = std::min<std::int64_t>(FILE_SAMPLE_BYTES, size);
  const base::Bytes first = read_exact_at(file.fd.get(), sample, 0);
  // A file shorter than the sample limit would give a negative offset, which read_exact_at
  // refuses, so the offset is held at zero.
  const base::Bytes last = read_exact_at(
      file.fd.get(), sample, std::max<std::int64_t>(size - std::int64_t{FILE_SAMPLE_BYTES}, 0));
  base::Sha256 hash;
  hash.update(first);
  // The tag marks the boundary between the two samples. The sequence of first sample, tag and last
  // sample is part of the digest and cannot be rearranged without changing every fingerprint.
  hash.update(base::as_bytes(SAMPLE_DOMAIN_TAG));
  hash.update(last);
  PrivateFileSnapshot result;
  result.path = path;
  result.device = status.device;
  result.inode = status.inode;
  result.bytes = status.size;
  result.modified_ns = status.modification_ns;
  result.changed_ns = status.status_change_ns;
  result.sample_sha256 = hash.finish_hex();
  // The path is left out, so the fingerprint that goes into the public capsule neither reveals nor
  // directly depends on where the file lives. Device, inode and times are included, so a
  // byte-identical copy still gets another fingerprint.
  const Json document = base::JsonObject{{"format", "vellox-file-fingerprint"},
                                         {"version", 1},
                                         {"device", result.device},
                                         {"inode", result.inode},
                                         {"bytes", result.bytes},
                                         {"modified_ns", result.modified_ns},
                                         {"changed_ns", result.changed_ns},
                                         {"sample_sha256", result.sample_sha256}};
  result.fingerprint = "file-v1:" + format::sha256_bytes(format::canonical_json(document));
  return result;
}

// Returns the root in absolute, link-free form without a trailing separator, which is the form
// starts_with_components needs for its root argument.
fs::path approved_root(const fs::path& value) {
  // The separator is removed before the status call because a trailing slash makes lstat follow a
  // final link, which would hide the link from the next test. If the user prefix cannot be
  // expanded, the value is used as given.
  const fs::path requested =
      without_trailing_separator(fs::absolute(base::expand_user(value).value_or(value)));
  const std::optional<base::FileStatus> status = base::lstat_path(requested);
  if (!status || (status->mode & S_IFMT) == S_IFLNK || !status->is_directory()) {
    throw CapsuleRegistryError("approved model root is missing or unsafe");
  }
  fs::path resolved;
  try {
    resolved = base::real_path_strict(requested);
  } catch (const std::system_error&) {
    std::throw_with_nested(CapsuleRegistryError("approved model root cannot be resolved"));
  }
  // Catches links in parent directories, which the test of the last component cannot see: if
  // /data/link points to /srv, then /data/link/models resolves to /srv/models and is refused. A
  // path containing .. differs from its resolved form too and is also refused.
  if (resolved != requested) {
    throw CapsuleRegistryError("approved model root must not traverse symbolic links");
  }
  return resolved;
}

// Only the path is resolved here; the roots must already be in the form approved_root returns. An
// empty list gives false, so callers for whom roots are optional test for emptiness first. Being
// noexcept, the function reports a failed resolution as false.
bool within_approved_roots(const fs::path& path, const std::vector<fs::path>& roots) noexcept {
  std::error_code error;
  const fs::path resolved = base::real_path_strict(path, error);
  if (error || resolved.empty()) return false;
  return std::any_of(roots.begin(), roots.end(),
                     [&](const fs::path& root) { return starts_with_components(resolved, root); });
}

// Architecture, context length and chat template come from the first index alone, while tensor
// types and the schema digest cover all of them. An empty list makes at(0) throw
// std::out_of_range.
GgufCapsuleIdentity gguf_capsule_identity(const std::vector<gguf::GGUFIndex>& indexes) {
  const gguf::GGUFIndex& first = indexes.at(0);
  GgufCapsuleIdentity identity;
  const gguf::MetadataValue architecture = first.metadata_value("general.architecture");
  const std::string* name = std::get_if<std::string>(&architecture);
  // Decoding serves two purposes: it rejects a name that is not UTF-8, and it lets the limit of
  // 128 count characters rather than bytes. A name of 128 two-byte characters therefore passes.
  const std::optional<std::vector<char32_t>> characters =
      name ? base::decode_utf8(*name) : std::nullopt;
  if (!characters || characters->empty() || characters->size() > 128) {
    throw CapsuleRegistryError("GGUF architecture metadata is missing or invalid");
  }
  identity.architecture = *name;

  // The key depends on the architecture just read: llama leads to llama.context_length.
  const gguf::MetadataValue context = first.metadata_value(*name + ".context_length");
  std::optional<std::int64_t> tokens;
  if (const auto* value = std::get_if<std::int64_t>(&context)) tokens = *value;
  // The bound is tested while the value is still unsigned, since a huge one could turn negative in
  // the cast. A value above the bound leaves tokens empty and is refused below.
  if (const auto* value = std::get_if<std::uint64_t>(&context)) {
    if (*value <= static_cast<std::uint64_t>(MAX_TRAINING_CONTEXT)) {
      tokens = static_cast<std::int64_t>(*value);
    }
  }
  if (!tokens || *tokens < 1 || *tokens > MAX_TRAINING_CONTEXT) {
    throw CapsuleRegistryError("GGUF training context metadata is missing or invalid");
  }
  identity.training_context = *tokens;

  bool found = false;
  // The keys are tried in order of preference, and the first one present decides. If its value is
  // invalid, validation throws instead of falling back to the next key.
  for (std::string_view key : CHAT_TEMPLATE_KEYS) {
    const gguf::MetadataValue value = first.metadata_value(key);
    if (std::holds_alternative<std::monostate>(value)) continue;
    const std::string* text = std::get_if<std::string>(&value);
    // A value of another kind is refused as the template it stands in for.
    identity.chat_template = validate_dialogue_template(text ? Json(*text) : Json(0));
    found = true;
    break;
  }
  if (!found) throw CapsuleRegistryError("GGUF has no stock-compatible scalar chat template");

  std::set<std::string> dtypes;
  base::JsonArray shards;
  for (std::size_t ordinal = 0; ordinal < indexes.size(); ++ordinal) {
    base::JsonArray tensors;
    // Only name, type, shape and length enter the schema, so the digest describes the tensor
    // layout and says nothing about the weights. Tensors keep the order of the index, which
    // therefore affects the digest.
    for (const gguf::GGUFTensor& tensor : indexes[ordinal].tensors) {
      dtypes.insert(tensor.dtype);
      base::JsonArray shape;
      for (const std::uint64_t dimension : tensor.shape) shape.emplace_back(dimension);
      tensors.push_back(base::JsonObject{{"name", tensor.name},
                                         {"type_id", tensor.type_id},
                                         {"shape", Json(std::move(shape))},
                                         {"length", tensor.length}});
    }
    // The ordinal and the nesting by shard mean that the same tensors divided differently among
    // files give another digest.
    shards.push_back(base::JsonObject{{"ordinal", ordinal}, {"tensors", Json(std::move(tensors))}});
  }
  if (dtypes.empty()) throw CapsuleRegistryError("GGUF bundle contains no tensors");
  for (const std::string& dtype : dtypes) {  // std::set of UTF-8 sorts by code point
    // Tensors of types Q4_K, F32 and F32 give F32+Q4_K: the set drops the repeat and fixes the
    // order, and no separator precedes the first name.
    if (!identity.quantization.empty()) identity.quantization += "+";
    identity.quantization += dtype;
  }
  if (identity.quantization.size() > 128) {
    throw CapsuleRegistryError("GGUF quantization summary is too large");
  }
  identity.tensor_schema_sha256 = format::sha256_bytes(
      format::canonical_json(base::JsonObject{{"format", "vellox-gguf-tensor-schema"},
                                              {"version", 0},
                                              {"shards", Json(std::move(shards))}}));
  return identity;
}

// Binds the public capsule document to the private snapshots, including their paths. Both
// registration and revalidation compute it here, so the stored and the fresh value are comparable.
std::string private_capsule_fingerprint(const contracts::TextCapsuleV0& capsule,
                                        const std::vector<PrivateFileSnapshot>& snapshots,
                                        const std::vector<std::string>& origin_sha256) {
  base::JsonArray files;
  for (const PrivateFileSnapshot& snapshot : snapshots) files.push_back(snapshot.private_dict());
  Json document = base::JsonObject{{"format", "vellox-private-capsule-fingerprint"},
                                   {"version", 0},
                                   {"capsule", capsule.to_dict()},
                                   {"files", Json(std::move(files))}};
  // The key is added only when digests exist, so a capsule without them hashes a document with no
  // such key rather than one with an empty list.
  if (!origin_sha256.empty()) {
    base::JsonArray digests(origin_sha256.begin(), origin_sha256.end());
    document.as_object().insert_or_assign("origin_file_sha256", Json(std::move(digests)));
  }
  return format::sha256_bytes(format::canonical_json(document));
}

// The order of the files is significant: it sets the ordinals, enters the capsule id, and makes
// the first member the source of the metadata.
RegisteredTextCapsule register_bundle(const std::vector<fs::path>& files,
                                      const BundleRegistration& bundle) {
  if (files.empty() || files.size() > contracts::MAX_CAPSULE_FILES) {
    throw CapsuleRegistryError("GGUF bundle has an unsupported member count");
  }
  std::vector<PrivateFileSnapshot> snapshots;
  std::vector<gguf::GGUFIndex> indexes;
  std::set<std::pair<std::uint64_t, std::uint64_t>> identities;
  for (const fs::path& member : files) {
    // Containment is settled before the member is opened or parsed.
    if (!within_approved_roots(member, {bundle.approved_root})) {
      throw CapsuleRegistryError("GGUF member is outside the approved model root");
    }
    PrivateFileSnapshot before, after;
    gguf::GGUFIndex index;
    try {
      // The parser opens the path on its own, so equal snapshots on both sides are what ties the
      // parsed index to the recorded file.
      before = snapshot(member);
      index = gguf::parse_gguf(member);
      after = snapshot(member);
    } catch (const errors::FormatError&) {
      std::throw_with_nested(CapsuleRegistryError("GGUF member could not be safely inspected"));
    } catch (const errors::IntegrityError&) {
      std::throw_with_nested(CapsuleRegistryError("GGUF member could not be safely inspected"));
    } catch (const std::system_error&) {
      std::throw_with_nested(CapsuleRegistryError("GGUF member could not be safely inspected"));
    }
    if (before != after) throw CapsuleRegistryError("GGUF member changed while it was inventoried");
    // Device and inode identify the physical file, so two hard links with different names are
    // caught as one member listed twice.
    if (!identities.insert({after.device, after.inode}).second) {
      throw CapsuleRegistryError("GGUF bundle aliases a duplicate physical member");
    }
    snapshots.push_back(std::move(after));
    indexes.push_back(std::move(index));
  }
  const GgufCapsuleIdentity identity = gguf_capsule_identity(indexes);
  const std::string template_sha256 = format::sha256_bytes(identity.chat_template);
  base::JsonArray fingerprints;
  base::JsonArray file_documents;
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    fingerprints.emplace_back(snapshots[i].fingerprint);
    file_documents.push_back(contracts::TextCapsuleFileV0{
        static_cast<std::int64_t>(i), static_cast<std::int64_t>(snapshots[i].bytes),
        snapshots[i].fingerprint}
                                 .to_dict());
  }
  // The display name is not part of the id, so renaming a bundle keeps it, whereas another source
  // identity or another member order changes it. Because file fingerprints depend on inode and
  // times, copying the files also produces a new id.
  const std::string capsule_id = format::sha256_bytes(format::canonical_json(
      base::JsonObject{{"format", "vellox-text-capsule-identity"},
                       {"version", 0},
                       {"source_class", bundle.source_class},
                       {"source_identity", bundle.source_identity},
                       {"files", Json(std::move(fingerprints))},
                       {"architecture", identity.architecture},
                       {"quantization", identity.quantization},
                       {"training_context", identity.training_context},
                       {"tensor_schema_sha256", identity.tensor_schema_sha256},
                       {"dialogue_template_sha256", template_sha256}}));
  RegisteredTextCapsule registration;
  registration.capsule = contracts::TextCapsuleV0::from_dict(base::JsonObject{
      {"format", "vellox-text-capsule"},
      {"version", 0},
      {"capsule_id", capsule_id},
      {"display_name", bundle.display_name},
      {"source_class", bundle.source_class},
      {"identity_strength", "file_fingerprint"},
      {"files", Json(std::move(file_documents))},
      {"gguf", base::JsonObject{{"architecture", identity.architecture},
                                {"quantization", identity.quantization},
                                {"training_context", identity.training_context},
                                {"tensor_schema_sha256", identity.tensor_schema_sha256}}},
      {"dialogue_profile", STOCK_DIALOGUE_PROFILE}});
  // Taking the paths from the snapshots keeps both lists in step, which validate checks position
  // by position.
  for (const PrivateFileSnapshot& taken : snapshots)
    registration.private_files.push_back(taken.path);
  registration.private_fingerprint =
      private_capsule_fingerprint(registration.capsule, snapshots, bundle.expected_sha256);
  registration.dialogue_template = identity.chat_template;
  registration.dialogue_template_sha256 = template_sha256;
  registration.approved_roots = {bundle.approved_root};
  // The snapshots may be moved only now, after the paths, file documents and private fingerprint
  // have been taken from them.
  registration.snapshots = std::move(snapshots);
  registration.expected_sha256 = bundle.expected_sha256;
  registration.validate();
  return registration;
}

}  // namespace detail

// A registration that fails validation or repeats an id aborts the whole construction, so no
// partly filled registry results.
TextCapsuleRegistry::TextCapsuleRegistry(std::vector<RegisteredTextCapsule> registrations) {
  for (RegisteredTextCapsule& registration : registrations) {
    registration.validate();
    // The id is copied because the registration that owns it is moved away in the same call that
    // stores the id.
    const std::string id = registration.capsule.capsule_id;
    if (std::any_of(entries_.begin(), entries_.end(),
                    [&](const auto& entry) { return entry.first == id; })) {
      throw CapsuleRegistryError("capsule registry contains a duplicate identity");
    }
    entries_.emplace_back(id, std::move(registration));
  }
}

// Returns a reference into the registry's own storage, so the registry must outlive its use. An
// unknown id throws rather than giving an empty result.
const RegisteredTextCapsule& TextCapsuleRegistry::resolve(const std::string& capsule_id) const {
  for (const auto& [id, registration] : entries_) {
    if (id == capsule_id) return registration;
  }
  throw CapsuleRegistryError("capsule is not present in the approved registry");
}

TextCapsuleRegistry TextCapsuleRegistry::from_lmstudio(const fs::path& models_root) {
  const fs::path root = detail::approved_root(models_root);
  // No command-line client at all: no lookup of a path, the environment or PATH.
  const Json inventory =
      lmstudio::inventory_lmstudio({.cli = lmstudio::NoCommandLineClient{}, .models_root = root});
  // A missing field becomes the text None, a string is taken as it is, and another value is
  // written as JSON, so the number 7 becomes 7 in text. The result for the id field feeds the
  // capsule id, so changing this conversion changes ids.
  const auto as_text = [](const Json* value) {
    if (value == nullptr) return std::string("None");
    return value->is_string() ? value->as_string() : base::write_json(*value);
  };
  std::vector<RegisteredTextCapsule> registrations;
  const Json* bundles = inventory.find("gguf_bundles");
  for (const Json& entry :
       bundles && bundles->is_array() ? bundles->as_array() : base::JsonArray{}) {
    const Json* complete = entry.find("complete");
    // A bundle counts as complete only with an explicit true; a missing or non-boolean flag skips
    // it.
    if (complete == nullptr || !complete->is_bool() || !complete->as_bool()) continue;
    std::vector<fs::path> members;
    for (const Json& item : entry.at("files").as_array()) {
      members.push_back(fs::absolute(fs::path(item.at("path").as_string())));
    }
    // The try covers one bundle at a time, so a registry error drops that bundle and the scan goes
    // on with the next. Exceptions unrelated to that type still leave the function.
    try {
      registrations.push_back(
          detail::register_bundle(members, {.approved_root = root,
                                            .display_name = as_text(entry.find("name")),
                                            .source_class = "lmstudio",
                                            .source_identity = as_text(entry.find("id"))}));
    } catch (const CapsuleRegistryError&) {
      // A bundle that cannot be registered is simply not offered.
    }
  }
  // This runs outside the try above, so two bundles with the same capsule id fail the whole call
  // instead of being skipped.
  return TextCapsuleRegistry(std::move(registrations));
}

// Returns a reference into the argument. When a temporary is passed, the text must be copied
// within the same expression.
const std::string& validate_dialogue_template(const Json& value) {
  if (!value.is_string() || value.as_string_view().empty() ||
      value.as_string_view().find('\0') != std::string_view::npos) {
    throw CapsuleRegistryError("GGUF chat template is missing or invalid");
  }
  if (!base::is_valid_utf8(value.as_string_view())) {
    throw CapsuleRegistryError("GGUF chat template is not valid Unicode");
  }
  // The limit counts bytes, not characters.
  if (value.as_string_view().size() > MAX_DIALOGUE_TEMPLATE_BYTES) {
    throw CapsuleRegistryError("GGUF chat template exceeds the stock profile limit");
  }
  return value.as_string();
}

// Checks that the parts of the registration agree with each other, then that each member is still
// an acceptable path. File contents are not read here; revalidate does that.
void RegisteredTextCapsule::validate() const {
  using contracts::InferenceContractError;
  if (!contracts::matches_sha256_pattern(private_fingerprint)) {
    throw InferenceContractError("registered capsule fingerprint is invalid");
  }
  if (private_files.size() != capsule.files.size()) {
    throw InferenceContractError("registered capsule file count does not match");
  }
  // Snapshots are optional, but when there are some, each member must have one.
  if (!snapshots.empty() && snapshots.size() != private_files.size()) {
    throw InferenceContractError("registered capsule snapshot count does not match");
  }
  // Origin digests are all or nothing: three files need three well-formed digests or none.
  if (!expected_sha256.empty() &&
      (expected_sha256.size() != private_files.size() ||
       !std::all_of(expected_sha256.begin(), expected_sha256.end(),
                    [](const std::string& d) { return contracts::matches_sha256_pattern(d); }))) {
    throw InferenceContractError("registered capsule origin digests are invalid");
  }
  // An empty string counts as absent for both fields, so the next test demands a template and a
  // digest together or neither.
  const bool has_template = dialogue_template && !dialogue_template->empty();
  const bool has_digest = dialogue_template_sha256 && !dialogue_template_sha256->empty();
  if (has_template != has_digest) {
    throw InferenceContractError("registered capsule dialogue identity is incomplete");
  }
  // A template that is set but empty gets past the pairing test and is refused here, so having no
  // template must be expressed by leaving the field unset.
  if (dialogue_template) {
    validate_dialogue_template(Json(*dialogue_template));
    if (format::sha256_bytes(*dialogue_template) != dialogue_template_sha256.value_or("")) {
      throw InferenceContractError("registered capsule dialogue digest does not match");
    }
  }
  std::vector<fs::path> roots;
  // Roots are examined anew on each call, which notices a root that has since been removed or
  // replaced by a link.
  for (const fs::path& root : approved_roots) roots.push_back(detail::approved_root(root));
  for (std::size_t i = 0; i < private_files.size(); ++i) {
    const fs::path& member = private_files[i];
    // The search covers only earlier members: the third path is compared with the first two, so a
    // repeat is reported at its second occurrence.
    if (!member.is_absolute() ||
        std::find(private_files.begin(), private_files.begin() + static_cast<long>(i), member) !=
            private_files.begin() + static_cast<long>(i)) {
      throw InferenceContractError("registered capsule contains an unsafe private file");
    }
    // Having no roots switches the containment test off, whereas within_approved_roots would
    // reject every member for an empty list.
    if (!roots.empty() && !detail::within_approved_roots(member, roots)) {
      throw InferenceContractError("registered capsule file is outside approved roots");
    }
    const std::optional<base::FileStatus> link = base::lstat_path(member);
    std::error_code error;
    // This test follows links, so the separate link status is needed to tell a direct file from a
    // link to one. The error code keeps a failed lookup from throwing and lets it count as not
    // regular.
    const bool regular = fs::is_regular_file(member, error);
    if (!link || (link->mode & S_IFMT) == S_IFLNK || !regular) {
      throw InferenceContractError("registered capsule contains an unsafe private file");
    }
    if (!snapshots.empty() && snapshots[i].path != member) {
      throw InferenceContractError("registered capsule snapshot path does not match");
    }
  }
}

// Returns freshly parsed indexes in member order, so that a caller works from what was just
// checked.
std::vector<gguf::GGUFIndex> RegisteredTextCapsule::revalidate() const {
  try {
    validate();
  } catch (const contracts::InferenceContractError&) {
    std::throw_with_nested(CapsuleChangedError("capsule registration can no longer be validated"));
  } catch (const std::system_error&) {
    std::throw_with_nested(CapsuleChangedError("capsule registration can no longer be validated"));
  }
  // With no snapshots there is nothing to compare, so an empty result means the contents were not
  // inspected, not that the capsule has no files.
  if (snapshots.empty()) return {};
  std::vector<fs::path> roots;
  for (const fs::path& root : approved_roots) roots.push_back(detail::approved_root(root));
  std::vector<gguf::GGUFIndex> indexes;
  std::vector<PrivateFileSnapshot> current;
  for (std::size_t i = 0; i < private_files.size(); ++i) {
    const fs::path& member = private_files[i];
    try {
      if (!roots.empty() && !detail::within_approved_roots(member, roots)) {
        throw CapsuleChangedError("capsule member moved outside an approved root");
      }
      PrivateFileSnapshot before = detail::snapshot(member);
      // The size is compared first because a mismatch makes parsing pointless.
      if (static_cast<std::int64_t>(before.bytes) != capsule.files[i].bytes) {
        throw CapsuleChangedError("capsule member size changed");
      }
      gguf::GGUFIndex index = gguf::parse_gguf(member);
      PrivateFileSnapshot after = detail::snapshot(member);
      if (before != after)
        throw CapsuleChangedError("capsule member changed while it was inspected");
      // The earlier comparison shows the file held still during parsing; this one shows it is the
      // registered file. Times and inode belong to the snapshot, so merely touching a file is
      // enough to fail.
      if (after != snapshots[i]) throw CapsuleChangedError("capsule member identity changed");
      indexes.push_back(std::move(index));
      current.push_back(std::move(after));
    } catch (const errors::FormatError&) {
      std::throw_with_nested(CapsuleChangedError("capsule member could not be safely revalidated"));
    } catch (const errors::IntegrityError&) {
      std::throw_with_nested(CapsuleChangedError("capsule member could not be safely revalidated"));
    } catch (const std::system_error&) {
      std::throw_with_nested(CapsuleChangedError("capsule member could not be safely revalidated"));
    }
  }
  // Also covers the capsule document and the origin digests, which the comparisons of single files
  // do not reach.
  if (detail::private_capsule_fingerprint(capsule, current, expected_sha256) !=
      private_fingerprint) {
    throw CapsuleChangedError("capsule bundle fingerprint changed");
  }
  return indexes;
}

// Extends the public document with the dialogue profile and the template digest, which is null
// when there is none. The template text, the private paths and the private fingerprint are not
// added.
Json RegisteredTextCapsule::worker_capsule() const {
  Json document = capsule.to_dict();
  document.as_object().insert_or_assign(
      "dialogue",
      base::JsonObject{{"profile", capsule.dialogue_profile},
                       {"template_sha256",
                        dialogue_template_sha256 ? Json(*dialogue_template_sha256) : Json()}});
  return document;
}

}  // namespace vellox::inference::capsules
