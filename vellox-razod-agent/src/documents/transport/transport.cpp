/*
 * Reads, checks and writes transport plans, which list artifacts, stored objects and the assets
 * that carry both. parse_transport_plan takes bytes through a size limit, JSON parsing, a
 * canonical comparison, typed reading, a second comparison and finally validate. The read
 * functions check only shape and kind and return nothing on failure, while validate checks ranges,
 * order and the links between the lists and throws PlanDocumentFailure. Identities are SHA-256
 * hashes over canonical JSON, so renaming a member in to_json or changing how a value is written
 * changes the hashes that cover it.
 */
#include "vellox-razod-agent/src/documents/transport/transport.hpp"

#include <array>
#include <map>
#include <set>
#include <utility>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox-razod-agent/src/documents/transport/document.hpp"

namespace vellox_razod_agent::transport {
namespace {

using document::Field;
using document::Record;
using E = PlanDocumentError;

// Being noreturn, it lets the code after a failed test rely on the condition, as
// parse_transport_plan does when it dereferences `value`.
[[noreturn]] void fail(PlanDocumentError error) { throw PlanDocumentFailure(error); }

// Indexed by the numeric value of AssetKind when writing, and cast back from the index when
// reading, so the order must match the enumerators.
constexpr std::array<std::string_view, 3> ASSET_KINDS = {"artifact-manifest", "object-metadata",
                                                         "object-payload"};
// Bound to TransportArtifactKind in the same way; an enumerator without a text here would make
// json_text read past the end.
constexpr std::array<std::string_view, 4> ARTIFACT_KINDS = {"checkpoint", "adapter", "activations",
                                                            "generic"};
// One byte is kept for the line feed that write_canonical adds after its size test, so the longest
// plan written is exactly MAX_TRANSPORT_PLAN_BYTES, which the parser still accepts.
constexpr std::size_t MAX_TEXT_BYTES = MAX_TRANSPORT_PLAN_BYTES - 1;

bool hex64(std::string_view text) { return document::is_lower_hex(text, 64); }

// Code points of UTF-8 text (the reader has checked the encoding).
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Continuation bytes have the bit form 10xxxxxx and are skipped, so the two bytes C3 A9 count
    // as one code point.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The revision id is a hash of the plan and cannot cover itself, so it is taken out. The change is
// made to a fresh JSON value and leaves the plan as it was.
base::Json plan_object_without_revision(const TransportPlan& plan) {
  base::Json value = plan.to_json();
  value.as_object().erase("revision_id");
  return value;
}

// An id starting with "ab12" gives "objects/ab/ab12.../". validate calls this only after it has
// checked that the id is 64 hex characters.
std::string object_directory(const std::string& id) {
  return "objects/" + id.substr(0, 2) + "/" + id + "/";
}

}  // namespace

std::string_view debug_name(PlanDocumentError error) noexcept {
  switch (error) {
    case E::TooLarge:
      return "TooLarge";
    case E::InvalidJson:
      return "InvalidJson";
    case E::NonCanonical:
      return "NonCanonical";
    case E::InvalidSchema:
      return "InvalidSchema";
    case E::InvalidOrder:
      return "InvalidOrder";
    case E::ReferenceMismatch:
      return "ReferenceMismatch";
    case E::IdentifierMismatch:
      return "IdentifierMismatch";
    case E::TotalsMismatch:
      return "TotalsMismatch";
  }
  // Reached only for a value outside the enumerators; the switch has no default, which lets
  // compilers warn about an enumerator added without a name.
  return "InvalidSchema";
}

PlanDocumentFailure::PlanDocumentFailure(PlanDocumentError error)
    : std::runtime_error(std::string(debug_name(error))), code_(error) {}

// The index is not checked, so `kind` must hold a real enumerator. Kinds that come from read_enum
// do.
std::string_view json_text(AssetKind kind) noexcept {
  return ASSET_KINDS[static_cast<std::size_t>(kind)];
}
std::string_view json_text(TransportArtifactKind kind) noexcept {
  return ARTIFACT_KINDS[static_cast<std::size_t>(kind)];
}

// ---- JSON forms ---------------------------------------------------------------------------------

base::Json TransportCodec::to_json() const {
  base::Json value = base::Json::object();
  value["name"] = name;
  value["version"] = version;
  value["contract_sha256"] = contract_sha256;
  return value;
}

std::optional<TransportCodec> TransportCodec::read(const base::Json& value) {
  const auto record = Record::open(value, {{"name"}, {"version"}, {"contract_sha256"}});
  if (!record) return std::nullopt;
  auto name = document::read_string(record->get(0));
  auto version = document::read_u64(record->get(1));
  auto contract = document::read_string(record->get(2));
  if (!name || !version || !contract) return std::nullopt;
  return TransportCodec{std::move(*name), *version, std::move(*contract)};
}

base::Json TransportArtifact::to_json() const {
  base::Json value = base::Json::object();
  value["id"] = id;
  value["name"] = name;
  value["kind"] = json_text(kind);
  // A missing base artifact is written as null, while a missing codec below is left out
  // altogether. Both forms are part of the hashed text, so the difference has to stay.
  value["base_artifact"] = base_artifact ? base::Json(*base_artifact) : base::Json(nullptr);
  value["manifest_size"] = manifest_size;
  if (codec) value["codec"] = codec->to_json();
  return value;
}

std::optional<TransportArtifact> TransportArtifact::read(const base::Json& value) {
  const auto record = Record::open(
      value,
      {{"id"}, {"name"}, {"kind"}, {"base_artifact", true}, {"manifest_size"}, {"codec", true}});
  if (!record) return std::nullopt;
  TransportArtifact artifact;
  auto id = document::read_string(record->get(0));
  auto name = document::read_string(record->get(1));
  const auto kind = document::read_enum(record->get(2), ARTIFACT_KINDS);
  bool base_ok = false;
  artifact.base_artifact = document::read_optional_string(record->get(3), base_ok);
  const auto manifest_size = document::read_u64(record->get(4));
  if (!id || !name || !kind || !base_ok || !manifest_size) return std::nullopt;
  // A null codec is read like a missing one, but to_json then leaves the member out, so the second
  // comparison in parse_transport_plan refuses a plan that spells out "codec":null.
  if (const base::Json* codec = record->get(5); codec != nullptr && !codec->is_null()) {
    artifact.codec = TransportCodec::read(*codec);
    if (!artifact.codec) return std::nullopt;
  }
  artifact.id = std::move(*id);
  artifact.name = std::move(*name);
  // The cast stays in range because read_enum returned a position within ARTIFACT_KINDS.
  artifact.kind = static_cast<TransportArtifactKind>(*kind);
  artifact.manifest_size = *manifest_size;
  return artifact;
}

base::Json TransportObject::to_json() const {
  base::Json value = base::Json::object();
  value["id"] = id;
  value["stored_size"] = stored_size;
  value["physical_size"] = physical_size;
  return value;
}

// Sizes are taken as they stand, even a physical size below the stored one; validate refuses such
// an object later.
std::optional<TransportObject> TransportObject::read(const base::Json& value) {
  const auto record = Record::open(value, {{"id"}, {"stored_size"}, {"physical_size"}});
  if (!record) return std::nullopt;
  auto id = document::read_string(record->get(0));
  const auto stored = document::read_u64(record->get(1));
  const auto physical = document::read_u64(record->get(2));
  if (!id || !stored || !physical) return std::nullopt;
  return TransportObject{std::move(*id), *stored, *physical};
}

base::Json TransportAsset::to_json() const {
  base::Json value = base::Json::object();
  value["ordinal"] = ordinal;
  value["kind"] = json_text(kind);
  value["transport_id"] = transport_id;
  value["path"] = path;
  value["bytes"] = bytes;
  value["sha256"] = sha256;
  return value;
}

std::optional<TransportAsset> TransportAsset::read(const base::Json& value) {
  const auto record = Record::open(
      value, {{"ordinal"}, {"kind"}, {"transport_id"}, {"path"}, {"bytes"}, {"sha256"}});
  if (!record) return std::nullopt;
  const auto ordinal = document::read_u64(record->get(0));
  const auto kind = document::read_enum(record->get(1), ASSET_KINDS);
  auto id = document::read_string(record->get(2));
  auto path = document::read_string(record->get(3));
  const auto bytes = document::read_u64(record->get(4));
  auto sha256 = document::read_string(record->get(5));
  if (!ordinal || !kind || !id || !path || !bytes || !sha256) return std::nullopt;
  // The values are matched to members by position, so they must follow the declaration order of
  // TransportAsset. Swapping two strings, such as path and sha256, would still compile.
  return TransportAsset{*ordinal,       static_cast<AssetKind>(*kind),
                        std::move(*id), std::move(*path),
                        *bytes,         std::move(*sha256)};
}

base::Json TransportTotals::to_json() const {
  base::Json value = base::Json::object();
  value["assets"] = assets;
  value["physical_bytes"] = physical_bytes;
  return value;
}

std::optional<TransportTotals> TransportTotals::read(const base::Json& value) {
  const auto record = Record::open(value, {{"assets"}, {"physical_bytes"}});
  if (!record) return std::nullopt;
  const auto assets = document::read_u64(record->get(0));
  const auto bytes = document::read_u64(record->get(1));
  if (!assets || !bytes) return std::nullopt;
  return TransportTotals{*assets, *bytes};
}

// The lists are written in their stored order, since key sorting does not reach array items. The
// order validate demands is therefore what gives a plan a single text.
base::Json TransportPlan::to_json() const {
  base::Json value = base::Json::object();
  value["format"] = format;
  value["version"] = version;
  value["revision_id"] = revision_id;
  base::JsonArray artifact_values;
  artifact_values.reserve(artifacts.size());
  for (const TransportArtifact& artifact : artifacts) artifact_values.push_back(artifact.to_json());
  value["artifacts"] = base::Json(std::move(artifact_values));
  base::JsonArray object_values;
  object_values.reserve(objects.size());
  for (const TransportObject& object : objects) object_values.push_back(object.to_json());
  value["objects"] = base::Json(std::move(object_values));
  base::JsonArray asset_values;
  asset_values.reserve(assets.size());
  for (const TransportAsset& asset : assets) asset_values.push_back(asset.to_json());
  value["assets"] = base::Json(std::move(asset_values));
  value["totals"] = totals.to_json();
  return value;
}

namespace {

// T supplies a static read function. The first entry it refuses discards the whole list, and the
// number of entries is bounded only later, in validate.
template <class T>
std::optional<std::vector<T>> read_list(const base::Json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<T> items;
  items.reserve(value->as_array().size());
  for (const base::Json& item : value->as_array()) {
    std::optional<T> read = T::read(item);
    if (!read) return std::nullopt;
    items.push_back(std::move(*read));
  }
  return items;
}

}  // namespace

// A plan returned from here has the right shape and nothing more: the format tag, ranges, links
// and hashes are still unchecked until validate has run.
std::optional<TransportPlan> TransportPlan::read(const base::Json& value) {
  const auto record = Record::open(value, {{"format"},
                                           {"version"},
                                           {"revision_id"},
                                           {"artifacts"},
                                           {"objects"},
                                           {"assets"},
                                           {"totals"}});
  if (!record) return std::nullopt;
  auto format = document::read_string(record->get(0));
  const auto version = document::read_u64(record->get(1));
  auto revision = document::read_string(record->get(2));
  auto artifacts = read_list<TransportArtifact>(record->get(3));
  auto objects = read_list<TransportObject>(record->get(4));
  auto assets = read_list<TransportAsset>(record->get(5));
  const auto totals =
      record->get(6) ? TransportTotals::read(*record->get(6)) : std::optional<TransportTotals>();
  if (!format || !version || !revision || !artifacts || !objects || !assets || !totals) {
    return std::nullopt;
  }
  return TransportPlan{std::move(*format),
                       *version,
                       std::move(*revision),
                       std::move(*artifacts),
                       std::move(*objects),
                       std::move(*assets),
                       *totals};
}

// ---- Canonical bytes and identities
// --------------------------------------------------------------

std::string canonical_json(const base::Json& value) {
  // The line feed at the end is part of the result, and so part of what the identity functions
  // below hash. Anything that recomputes an identity elsewhere must include it.
  return document::canonical_text<PlanDocumentFailure>(value, MAX_TEXT_BYTES, E::TooLarge,
                                                       E::InvalidSchema);
}

std::string TransportPlan::canonical_bytes() const { return canonical_json(to_json()); }

// The hash covers every member but the revision id, including totals and asset identities. When
// building a plan, fill in all the rest first and set revision_id last.
std::string TransportPlan::computed_revision_id() const {
  const std::string bytes = canonical_json(plan_object_without_revision(*this));
  return base::sha256_hex(base::as_bytes(bytes));
}

// The ordinal is left out, so an asset keeps its identity when entries before it are added or
// removed. The identity itself is left out too, as it is the result.
std::string transport_id(const TransportAsset& asset) {
  base::Json value = base::Json::object();
  value["kind"] = json_text(asset.kind);
  value["path"] = asset.path;
  value["bytes"] = asset.bytes;
  value["sha256"] = asset.sha256;
  const std::string bytes = canonical_json(value);
  return base::sha256_hex(base::as_bytes(bytes));
}

// Accepts relative paths of up to 512 bytes with "/" between segments. Backslashes are refused
// anywhere, so no segment can hide a separator on systems that treat them as one.
bool is_safe_path(std::string_view path) noexcept {
  if (path.empty() || path.size() > 512 || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view segment =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Empty segments cover doubled and trailing slashes: for "a/", the second round starts at the
    // end of the text and finds an empty segment. "a/../b" fails on its second segment.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool strictly_ordered(std::span<const std::string> texts) noexcept {
  return document::strictly_ordered(texts);
}

// ---- Validation
// ----------------------------------------------------------------------------------

void TransportPlan::validate() const {
  // 1-2: tag, version, identity form and list bounds.
  if (format != TRANSPORT_PLAN_FORMAT || version != TRANSPORT_PLAN_VERSION || !hex64(revision_id)) {
    fail(E::InvalidSchema);
  }
  // Bounding the lists first limits the work of all the loops and lookups that follow.
  if (artifacts.size() > MAX_PLAN_ENTRIES || objects.size() > MAX_PLAN_ENTRIES ||
      assets.size() > MAX_PLAN_ENTRIES) {
    fail(E::InvalidSchema);
  }
  // 3-6: every entry within its bounds.
  for (const TransportArtifact& artifact : artifacts) {
    // Names are limited in code points, not bytes, so 256 two-byte characters pass although they
    // take 512 bytes.
    const std::size_t name_length = code_points(artifact.name);
    if (!hex64(artifact.id) || name_length == 0 || name_length > 256 ||
        artifact.name.find('\0') != std::string::npos ||
        (artifact.base_artifact && !hex64(*artifact.base_artifact)) || artifact.manifest_size < 1 ||
        artifact.manifest_size > MAX_MANIFEST_SIZE) {
      fail(E::InvalidSchema);
    }
    if (artifact.codec) {
      const std::size_t codec_length = code_points(artifact.codec->name);
      if (codec_length == 0 || codec_length > 128 || artifact.codec->version < 1 ||
          !hex64(artifact.codec->contract_sha256)) {
        fail(E::InvalidSchema);
      }
    }
  }
  for (const TransportObject& object : objects) {
    // A stored size of 0 is allowed, but the physical size must be at least 1, because it also
    // counts the metadata, as the closure check below shows.
    if (!hex64(object.id) || object.stored_size > MAX_STORED_SIZE ||
        object.physical_size < object.stored_size || object.physical_size < 1 ||
        object.physical_size > MAX_PHYSICAL_SIZE) {
      fail(E::InvalidSchema);
    }
  }
  for (const TransportAsset& asset : assets) {
    if (asset.ordinal > MAX_PLAN_ENTRIES - 1 || !hex64(asset.transport_id) ||
        !is_safe_path(asset.path) || asset.bytes > MAX_ASSET_BYTES || !hex64(asset.sha256)) {
      fail(E::InvalidSchema);
    }
  }
  // Only the ranges are tested here; whether the totals agree with the assets is decided near the
  // end.
  if (totals.assets > MAX_PLAN_ENTRIES || totals.physical_bytes > MAX_PLAN_PHYSICAL_BYTES) {
    fail(E::InvalidSchema);
  }
  // 7: order.
  for (std::size_t i = 1; i < artifacts.size(); ++i) {
    // The strict comparison refuses equal ids as well, which the closure check relies on when it
    // counts required assets.
    if (!(artifacts[i - 1].id < artifacts[i].id)) fail(E::InvalidOrder);
  }
  for (std::size_t i = 1; i < objects.size(); ++i) {
    if (!(objects[i - 1].id < objects[i].id)) fail(E::InvalidOrder);
  }
  for (std::size_t i = 0; i < assets.size(); ++i) {
    // Kind comes first, by enumerator value, and path second. The same path under two different
    // kinds can pass this test, which is why paths are checked for duplicates again below.
    if (i > 0 && !(std::pair(assets[i - 1].kind, std::string_view(assets[i - 1].path)) <
                   std::pair(assets[i].kind, std::string_view(assets[i].path)))) {
      fail(E::InvalidOrder);
    }
    // Ordinals count from 0 without gaps, so each one must equal its position in the list.
    if (assets[i].ordinal != i) fail(E::InvalidOrder);
  }
  // 8: distinct identities and paths.
  std::map<std::string_view, const TransportAsset*> by_path;
  // The set and the map hold views into the strings of `assets`, which stay unchanged while this
  // const method runs.
  std::set<std::string_view> identities;
  for (const TransportAsset& asset : assets) {
    if (!identities.insert(asset.transport_id).second) fail(E::ReferenceMismatch);
    if (!by_path.emplace(asset.path, &asset).second) fail(E::ReferenceMismatch);
  }
  // 9-11: the closure of artifacts, objects and assets.
  std::size_t required = 0;
  // Gives null for an absent path, so each caller must test the result before it looks at kind or
  // size.
  const auto find = [&](const std::string& path) -> const TransportAsset* {
    const auto found = by_path.find(path);
    return found == by_path.end() ? nullptr : found->second;
  };
  for (const TransportArtifact& artifact : artifacts) {
    // The path is derived from the artifact id, so an entry needs no explicit reference to its
    // manifest. The asset found must also have the right kind and exactly manifest_size bytes.
    const TransportAsset* manifest = find("manifests/" + artifact.id + ".json");
    if (manifest == nullptr || manifest->kind != AssetKind::ArtifactManifest ||
        manifest->bytes != artifact.manifest_size) {
      fail(E::ReferenceMismatch);
    }
    ++required;
  }
  for (const TransportObject& object : objects) {
    const std::string directory = object_directory(object.id);
    const TransportAsset* metadata = find(directory + "metadata.json");
    const TransportAsset* payload = find(directory + "payload");
    // The null tests must come first, and the overflow test must precede the sum. For example,
    // metadata of 200 bytes and a payload of 1000 need a stored size of 1000 and a physical size
    // of 1200.
    if (metadata == nullptr || payload == nullptr || metadata->kind != AssetKind::ObjectMetadata ||
        payload->kind != AssetKind::ObjectPayload || payload->bytes != object.stored_size ||
        metadata->bytes > UINT64_MAX - payload->bytes ||
        metadata->bytes + payload->bytes != object.physical_size) {
      fail(E::ReferenceMismatch);
    }
    required += 2;
  }
  // Every required pair was found at a distinct path, so equal counts mean equal sets.
  if (required != assets.size()) fail(E::ReferenceMismatch);
  // 12: transport identities.
  for (const TransportAsset& asset : assets) {
    // Recomputing ties the stated identity to kind, path, size and content hash, so a change to
    // one of them alone is caught here if no earlier step refused it.
    if (transport_id(asset) != asset.transport_id) fail(E::IdentifierMismatch);
  }
  // 13: totals.
  std::uint64_t sum = 0;
  for (const TransportAsset& asset : assets) {
    // The room left is tested before adding, since unsigned addition would wrap round to a small
    // sum that might match the stated total.
    if (asset.bytes > UINT64_MAX - sum) fail(E::TotalsMismatch);
    sum += asset.bytes;
  }
  if (totals.assets != assets.size() || totals.physical_bytes != sum) fail(E::TotalsMismatch);
  // 14: revision identity.
  if (computed_revision_id() != revision_id) fail(E::IdentifierMismatch);
}

TransportPlan parse_transport_plan(std::string_view bytes) {
  // The size has to be tested before parsing, because read_one_value sets no limit of its own.
  if (bytes.size() > MAX_TRANSPORT_PLAN_BYTES) fail(E::TooLarge);
  const std::optional<base::Json> value = document::read_one_value(bytes);
  if (!value) fail(E::InvalidJson);
  // Comparing the untyped value refuses extra white space, unsorted or repeated keys and a missing
  // final line feed. Writing can itself fail: an input of exactly the maximum size that lacks the
  // line feed but is otherwise canonical ends as TooLarge.
  if (canonical_json(*value) != bytes) fail(E::NonCanonical);
  std::optional<TransportPlan> plan = TransportPlan::read(*value);
  if (!plan) fail(E::InvalidSchema);
  // The second comparison starts from the typed plan and catches what reading accepts but to_json
  // never writes: records given as arrays, kinds given as objects, a base_artifact left out or a
  // null codec.
  if (plan->canonical_bytes() != bytes) fail(E::NonCanonical);
  plan->validate();
  // Moves the plan out of the optional, which would otherwise be copied with all its lists.
  return std::move(*plan);
}

}  // namespace vellox_razod_agent::transport
