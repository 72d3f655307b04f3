// The transport plan that the network agent sends with a publication, and the staging folder it
// filled: both are checked completely before anything reaches the catalog.
#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/json_checks.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/service/sidecar/sidecar.hpp"

namespace sidecar {
namespace {

using base::Json;
using vellox::errors::IntegrityError;
using vellox::errors::VelloxError;
using vellox::format::is_digest;

// Counted in UTF-8 bytes, not in code points.
constexpr std::size_t MAX_SAFE_PATH_BYTES = 512;
constexpr std::size_t STAGING_READ_BYTES = 1048576;
// One bound for all asset kinds. The exact size is compared later with the artifact or object
// entry the asset belongs to.
constexpr std::uint64_t MAX_ASSET_BYTES = MAX_RAZOD_CHUNK_SIZE + MAX_RAZOD_MANIFEST_SIZE;
constexpr std::uint64_t MAX_OBJECT_PHYSICAL_SIZE =
    MAX_RAZOD_CHUNK_SIZE + MAX_RAZOD_OBJECT_METADATA_BYTES;
constexpr std::string_view ARCHIVE_KINDS[] = {"activations", "adapter", "checkpoint", "generic"};

// Plan errors are thrown as VelloxError, staging errors further down as IntegrityError. Being
// noreturn, a call ends the check, and the code after it can rely on the tested condition.
[[noreturn]] void refuse(const char* message) { throw VelloxError(message); }

// A text of `minimum` to `maximum` code points without U+0000.
bool is_bounded_name(const Json* value, std::size_t maximum) {
  // A null pointer is what find gives for a missing member, so absence is refused like a wrong
  // type.
  if (value == nullptr || !value->is_string()) return false;
  const std::string_view text = value->as_string_view();
  if (text.find('\0') != std::string_view::npos) return false;
  // The limit is in code points: "é" is the bytes C3 A9, of which A9 is a continuation byte, so it
  // counts as 1.
  std::size_t code_points = 0;
  for (const char c : text) {
    // Every byte that is not a continuation byte starts a code point (the text is valid UTF-8).
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++code_points;
  }
  return code_points >= 1 && code_points <= maximum;
}

bool digest_member(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  return value != nullptr && is_digest(*value);
}

bool in_range(const Json& object, std::string_view key, IntRange range) {
  const Json* value = object.find(key);
  return value != nullptr && int_in_range(*value, range);
}

std::uint64_t size_of(const Json& object, std::string_view key) {
  return *object.at(key).to_uint64();  // the entry checks bounded it
}

std::string manifest_path(std::string_view id) { return "manifests/" + std::string(id) + ".json"; }

// An id that begins with "ab12" lies under "objects/ab/" in a folder named by the full id. The id
// must already have passed the digest check.
std::string object_prefix(std::string_view id) {
  return "objects/" + std::string(id.substr(0, 2)) + "/" + std::string(id);
}

// The position in RAZOD_ASSET_KINDS is the sort rank, so reordering that array changes which plans
// count as ordered. An unknown kind ranks after all known ones.
std::size_t kind_rank(std::string_view kind) {
  for (std::size_t rank = 0; rank < std::size(RAZOD_ASSET_KINDS); ++rank) {
    if (RAZOD_ASSET_KINDS[rank] == kind) return rank;
  }
  return std::size(RAZOD_ASSET_KINDS);
}

// Hashes the canonical JSON of four members. The ordinal is left out, so an asset keeps its
// identity when its position in the plan changes.
std::string transport_identity(const Json& asset) {
  base::JsonObject identity;
  for (const char* key : {"bytes", "kind", "path", "sha256"})
    identity.insert_or_assign(key, asset.at(key));
  return vellox::format::sha256_bytes(vellox::format::canonical_json(Json(std::move(identity))));
}

// The revision cannot cover itself, so that one member is dropped; all other top-level members go
// into the hash.
std::string plan_revision(const Json& plan) {
  base::JsonObject without;
  for (const auto& member : plan.as_object()) {
    if (member.key != "revision_id") without.insert_or_assign(member.key, member.value);
  }
  return vellox::format::sha256_bytes(vellox::format::canonical_json(Json(std::move(without))));
}

// Searches for a neighbouring pair that does not ascend. Equal neighbours count as such a pair, so
// a, b, b is refused and an accepted list has no duplicates. Empty and one-element lists pass.
bool strictly_ascending(const std::vector<std::string_view>& ids) {
  return std::adjacent_find(ids.begin(), ids.end(), [](std::string_view a, std::string_view b) {
           return !(a < b);
         }) == ids.end();
}

// The exact key check comes first, so the later at() calls find their members. The codec is
// optional, but a codec that is present with the value null is refused, since it must be an
// object.
bool artifact_entry_is_valid(const Json& entry) {
  if (!entry.is_object()) return false;
  const bool with_codec = entry.find("codec") != nullptr;
  if (with_codec ? !base::has_exactly_keys(
                       entry, {"id", "name", "kind", "base_artifact", "manifest_size", "codec"})
                 : !base::has_exactly_keys(
                       entry, {"id", "name", "kind", "base_artifact", "manifest_size"}))
    return false;
  if (with_codec) {
    const Json& codec = entry.at("codec");
    if (!codec.is_object() ||
        !base::has_exactly_keys(codec, {"name", "version", "contract_sha256"}))
      return false;
    if (!is_bounded_name(codec.find("name"), 128)) return false;
    if (!in_range(codec, "version", {.minimum = 1, .maximum = UINT64_MAX})) return false;
    if (!digest_member(codec, "contract_sha256")) return false;
  }
  if (!digest_member(entry, "id")) return false;
  if (!is_bounded_name(entry.find("name"), 256)) return false;
  if (!base::is_one_of(entry.find("kind"), ARCHIVE_KINDS)) return false;
  // Null stands for an artifact without a base; otherwise the value must have the form of a
  // digest.
  const Json& base_artifact = entry.at("base_artifact");
  if (!base_artifact.is_null() && !is_digest(base_artifact)) return false;
  return in_range(entry, "manifest_size", {.minimum = 1, .maximum = MAX_RAZOD_MANIFEST_SIZE});
}

bool object_entry_is_valid(const Json& entry) {
  if (!entry.is_object() || !base::has_exactly_keys(entry, {"id", "stored_size", "physical_size"}))
    return false;
  if (!digest_member(entry, "id")) return false;
  if (!in_range(entry, "stored_size", {.maximum = MAX_RAZOD_CHUNK_SIZE})) return false;
  if (!in_range(entry, "physical_size", {.minimum = 1, .maximum = MAX_OBJECT_PHYSICAL_SIZE}))
    return false;
  // The physical size covers metadata and payload together, so it cannot be below the stored
  // payload size. The exact sum is checked once the assets are known.
  return size_of(entry, "physical_size") >= size_of(entry, "stored_size");
}

bool asset_entry_is_valid(const Json& entry, std::size_t position) {
  if (!entry.is_object() || !base::has_exactly_keys(entry, {"ordinal", "kind", "path", "bytes",
                                                            "sha256", "transport_id"}))
    return false;
  // The ordinal must equal the zero-based place in the array: the third asset carries 2. The type
  // is tested before the conversion, and a value without an unsigned 64-bit form is refused.
  const std::optional<std::uint64_t> ordinal =
      entry.at("ordinal").is_integer() ? entry.at("ordinal").to_uint64() : std::nullopt;
  if (!ordinal || *ordinal != position) return false;
  if (position >= MAX_RAZOD_TRANSPORT_ASSETS) return false;
  if (!base::is_one_of(entry.find("kind"), RAZOD_ASSET_KINDS)) return false;
  const Json& path = entry.at("path");
  if (!path.is_string() || !is_safe_relative_posix_path(path.as_string_view())) return false;
  if (!in_range(entry, "bytes", {.maximum = MAX_ASSET_BYTES})) return false;
  return digest_member(entry, "sha256") && digest_member(entry, "transport_id");
}

}  // namespace

// The minimum is compared as a signed number and the maximum as an unsigned one, so that a range
// may start below zero and still reach UINT64_MAX. JSON values that are not integers are out of
// range.
bool int_in_range(const Json& value, IntRange range) noexcept {
  if (!value.is_integer()) return false;
  if (const std::optional<std::int64_t> signed_value = value.to_int64()) {
    if (*signed_value < range.minimum) return false;
    // A negative value that passed the minimum is below any unsigned maximum. Casting it first
    // would turn -3 into a huge number and refuse it.
    return *signed_value < 0 || static_cast<std::uint64_t>(*signed_value) <= range.maximum;
  }
  // Beyond int64: only an unsigned 64-bit value can still lie within a bound.
  const std::optional<std::uint64_t> unsigned_value = value.to_uint64();
  return unsigned_value && *unsigned_value <= range.maximum;
}

// Has three outcomes: invalid UTF-8 throws, an unsuitable path gives false, and a relative path
// made of plain components gives true.
bool is_safe_relative_posix_path(std::string_view value) {
  if (!base::is_valid_utf8(value)) {
    throw std::invalid_argument("path cannot be encoded as UTF-8");
  }
  if (value.empty() || value.size() > MAX_SAFE_PATH_BYTES) return false;
  if (value.find('\\') != std::string_view::npos || value.front() == '/') return false;
  // Checks one component per round. "a//b" fails on the empty middle part and "a/" on the empty
  // last one, while "..a" passes because only a whole component of dots is refused.
  std::size_t start = 0;
  while (true) {
    const std::size_t end = value.find('/', start);
    const std::string_view component =
        value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Checks go from shape to entries, order, file set, sizes, totals and revision, and later steps
// rely on earlier ones, so they must not be reordered. The result is the argument itself, not a
// copy, and the views collected here point into it.
const Json& validate_transport_plan(const Json& plan) {
  constexpr const char* SCHEMA = "Razod publication plan has an invalid schema";
  if (!plan.is_object() ||
      !base::has_exactly_keys(
          plan, {"format", "version", "revision_id", "artifacts", "objects", "assets", "totals"}))
    refuse(SCHEMA);
  const Json& artifacts = plan.at("artifacts");
  const Json& objects = plan.at("objects");
  const Json& assets = plan.at("assets");
  // At least one artifact is required. An empty object list is allowed, for a plan that carries
  // manifests alone.
  if (!base::is_text(plan.find("format"), "vellox-transport-plan") ||
      !plan.at("version").is_integer() || plan.at("version").to_int64() != 2 ||
      !artifacts.is_array() || artifacts.size() == 0 || !objects.is_array() || !assets.is_array() ||
      !plan.at("totals").is_object() || !digest_member(plan, "revision_id") ||
      artifacts.size() > MAX_RAZOD_TRANSPORT_ASSETS ||
      objects.size() > MAX_RAZOD_TRANSPORT_ASSETS || assets.size() > MAX_RAZOD_TRANSPORT_ASSETS)
    refuse(SCHEMA);

  std::vector<std::string_view> artifact_ids;
  artifact_ids.reserve(artifacts.size());
  for (const Json& entry : artifacts.as_array()) {
    if (!artifact_entry_is_valid(entry)) refuse("Razod publication artifact is invalid");
    artifact_ids.push_back(entry.at("id").as_string_view());
  }
  if (!strictly_ascending(artifact_ids)) refuse("Razod publication artifacts are not ordered");

  std::vector<std::string_view> object_ids;
  object_ids.reserve(objects.size());
  for (const Json& entry : objects.as_array()) {
    if (!object_entry_is_valid(entry)) refuse("Razod publication object is invalid");
    object_ids.push_back(entry.at("id").as_string_view());
  }
  if (!strictly_ascending(object_ids)) refuse("Razod publication objects are not ordered");

  // Paths are unique from here on, so the path alone finds an asset's entry.
  std::unordered_set<std::string_view> seen_paths, seen_transport_ids;
  std::map<std::string_view, const Json*> by_path;
  std::vector<std::pair<std::size_t, std::string_view>> sort_keys;
  sort_keys.reserve(assets.size());
  std::uint64_t byte_sum = 0;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const Json& asset = assets.as_array()[i];
    if (!asset_entry_is_valid(asset, i)) refuse("Razod publication asset is invalid");
    const std::string_view transport_id = asset.at("transport_id").as_string_view();
    // The sender's transport id is not taken as given but computed again from the asset's own
    // members.
    if (transport_id != transport_identity(asset))
      refuse("Razod publication transport identity is invalid");
    const std::string_view path = asset.at("path").as_string_view();
    if (seen_paths.contains(path) || seen_transport_ids.contains(transport_id))
      refuse("Razod publication assets are not unique");
    seen_paths.insert(path);
    seen_transport_ids.insert(transport_id);
    by_path.emplace(path, &asset);
    // Pairs compare by rank first and path second, so assets must be grouped by kind and ordered
    // by path within each kind.
    sort_keys.emplace_back(kind_rank(asset.at("kind").as_string_view()), path);
    byte_sum += size_of(asset, "bytes");  // at most 500000 assets of 128 MiB: no overflow
  }
  // Paths compare by their UTF-8 bytes, which is the order of their code points.
  if (!std::is_sorted(sort_keys.begin(), sort_keys.end()))
    refuse("Razod publication assets are not ordered");

  // The ids fix the exact set of files: one per artifact and two per object, so 1 artifact and 2
  // objects need 5 assets. Comparing whole sets refuses a missing file, an extra one and a right
  // path under the wrong kind.
  std::set<std::pair<std::string_view, std::string>> expected, actual;
  for (const std::string_view id : artifact_ids)
    expected.emplace("artifact-manifest", manifest_path(id));
  for (const std::string_view id : object_ids) {
    expected.emplace("object-metadata", object_prefix(id) + "/metadata.json");
    expected.emplace("object-payload", object_prefix(id) + "/payload");
  }
  for (const Json& asset : assets.as_array()) {
    actual.emplace(asset.at("kind").as_string_view(),
                   std::string(asset.at("path").as_string_view()));
  }
  if (expected != actual) refuse("Razod publication closure is invalid");

  for (const Json& entry : artifacts.as_array()) {
    // at() finds an entry here because the set comparison has shown that each expected path is
    // present. The temporary string lives until the lookup is done.
    const Json& asset = *by_path.at(manifest_path(entry.at("id").as_string_view()));
    if (size_of(asset, "bytes") != size_of(entry, "manifest_size"))
      refuse("Razod publication manifest size is invalid");
  }
  for (const Json& entry : objects.as_array()) {
    const std::string prefix = object_prefix(entry.at("id").as_string_view());
    // With a payload of 1000 bytes and metadata of 200, the entry must state a stored size of 1000
    // and a physical size of 1200.
    const std::uint64_t payload = size_of(*by_path.at(prefix + "/payload"), "bytes");
    const std::uint64_t metadata = size_of(*by_path.at(prefix + "/metadata.json"), "bytes");
    if (payload != size_of(entry, "stored_size") ||
        metadata + payload != size_of(entry, "physical_size"))
      refuse("Razod publication object size is invalid");
  }

  const Json& totals = plan.at("totals");
  // The range checks stand before size_of, which dereferences its result without a test; the
  // short-circuit keeps a missing or unsuitable total from getting there.
  if (!base::has_exactly_keys(totals, {"assets", "physical_bytes"}) ||
      !in_range(totals, "assets", {.maximum = MAX_RAZOD_TRANSPORT_ASSETS}) ||
      !in_range(totals, "physical_bytes", {.maximum = MAX_RAZOD_TOTAL_RAW_SIZE}) ||
      size_of(totals, "assets") != assets.size() || size_of(totals, "physical_bytes") != byte_sum)
    refuse("Razod publication totals are invalid");

  // Ties the stated revision to the content: a change to any other member gives a different hash.
  if (plan.at("revision_id").as_string_view() != plan_revision(plan))
    refuse("Razod publication revision is invalid");
  return plan;
}

namespace {

// Walks the staging folder and ticks off declared files. The map points into the caller's JSON,
// which must outlive the walk; seen receives a path only after its size and hash have matched.
struct StagingWalk {
  std::map<std::string, const Json*> declared;
  std::unordered_set<std::string> seen;

  void visit_file(const std::filesystem::path& full, const std::string& relative,
                  const base::FileStatus& status) {
    // The status comes from lstat, so a link to a file shows up as a link and is refused here, as
    // are sockets and devices.
    if (!status.is_regular()) throw IntegrityError("Razod staging file is unsafe");
    const auto found = declared.find(relative);
    if (found == declared.end()) throw IntegrityError("Razod staging contains an undeclared file");
    // The whole file is hashed before anything is compared; a link or a special file that took
    // its place since the listing fails the open.
    std::uint64_t size = 0;
    // The callback keeps the last count of bytes read, so size and digest come from the same pass
    // over the file. For an empty file the size may simply stay 0.
    const std::string digest =
        base::sha256_file(full, base::Links::Refuse, STAGING_READ_BYTES,
                          [&](std::uint64_t done, std::uint64_t) { size = done; });
    const Json& asset = *found->second;
    if (seen.contains(relative) || size != *asset.at("bytes").to_uint64() ||
        digest != asset.at("sha256").as_string_view())
      throw IntegrityError("Razod staging asset failed verification");
    seen.insert(relative);
  }

  // Sorts all entries of a folder first, then verifies its files, then descends. Relative paths
  // are built with '/' to match the spelling in the plan.
  void visit_directory(const std::filesystem::path& directory, const std::string& relative) {
    std::vector<std::string> names;
    try {
      names = base::list_directory(directory);
    } catch (const std::system_error&) {
      return;  // its declared files stay unseen and the final comparison reports them
    }
    std::vector<std::pair<std::string, base::FileStatus>> entries;
    std::vector<std::string> subdirectories;
    for (const std::string& name : names) {
      const std::filesystem::path full = directory / name;
      const std::optional<base::FileStatus> status = base::lstat_path(full);
      if (!status) continue;  // vanished since the listing
      if (status->is_directory()) {
        subdirectories.push_back(name);
        continue;
      }
      // A link to a folder is listed among the folders and never descended into.
      std::error_code ignored;
      // is_directory follows the link, unlike the status above. The error_code form keeps a
      // dangling link from throwing; it goes on to visit_file, which refuses it as not regular.
      if (status->is_symlink() && std::filesystem::is_directory(full, ignored))
        throw IntegrityError("Razod staging contains a symbolic link");
      entries.emplace_back(name, *status);
    }
    for (const auto& [name, status] : entries) {
      // At the top level the name stands alone; a leading slash would match no declared path.
      visit_file(directory / name, relative.empty() ? name : relative + "/" + name, status);
    }
    for (const std::string& name : subdirectories) {
      visit_directory(directory / name, relative.empty() ? name : relative + "/" + name);
    }
  }
};

}  // namespace

// Takes the assets of a validated plan, whose entries have the needed members and whose paths are
// unique. The root itself must be a real folder and not a link to one.
void verify_staging_directory(const std::filesystem::path& staging, const Json& assets) {
  const std::optional<base::FileStatus> root = base::lstat_path(staging);
  if (!root || root->is_symlink() || !root->is_directory())
    throw IntegrityError("Razod staging root is unsafe");
  StagingWalk walk;
  for (const Json& asset : assets.as_array()) {
    walk.declared[std::string(asset.at("path").as_string_view())] = &asset;
  }
  walk.visit_directory(staging, "");
  // Comparing the counts is enough, because seen holds declared paths alone and each of them once:
  // 5 declared and 4 seen means that one file is missing.
  if (walk.seen.size() != walk.declared.size())
    throw IntegrityError("Razod staging omits a declared asset");
}

}  // namespace sidecar
