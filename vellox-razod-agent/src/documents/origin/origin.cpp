/*
 * Turns origin plans into canonical JSON and back, and decides whether a plan fits the transport
 * plan it is bound to. parse_origin_plan is the full path: it bounds the size, parses, compares
 * the bytes with their canonical form, reads the typed plan and hands it to validate_against. The
 * read functions check only the shape of the fields and answer with an empty optional; limits,
 * order, totals and identity wait for validation. The quarn predicates answer true or false, and
 * validation turns false into InvalidSchema.
 */
#include "vellox-razod-agent/src/documents/origin/origin.hpp"

#include <array>
#include <set>
#include <utility>

#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/documents/transport/document.hpp"

namespace vellox_razod_agent::origin {
namespace {

using document_record = transport::document::Record;
namespace document = transport::document;
using E = PlanDocumentError;
// The download state's rule for the paths its progress rows record.
using state::is_safe_progress_path;

// Throws, so the first failing check ends validation and later rules never run.
[[noreturn]] void fail(PlanDocumentError error) { throw PlanDocumentFailure(error); }

// The order must match OriginProvider. json_text indexes this table by the enum value and
// OriginPlan::read casts the found index back, so a reordered name would silently become another
// provider.
constexpr std::array<std::string_view, 4> PROVIDERS = {"hugging-face", "quarn-module",
                                                       "quarn-runtime", "installed-runtime"};
constexpr std::size_t MAX_TEXT_BYTES = MAX_ORIGIN_PLAN_BYTES - 1;

bool hex64(std::string_view text) { return document::is_lower_hex(text, 64); }

// One half of "owner/name": 1 to 96 ASCII characters, the first a letter or digit. That first rule
// also refuses "." and "..". The ranges are spelled out so the result does not depend on the
// locale.
bool repository_segment(std::string_view segment) {
  if (segment.empty() || segment.size() > 96) return false;
  const auto alnum = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (!alnum(segment.front())) return false;
  for (const char c : segment) {
    if (!alnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// Requires exactly one slash. "a/b/c" splits into "a" and "b/c" and fails on the second slash,
// while "a/" fails on its empty name.
bool valid_repository(std::string_view repository) {
  const std::size_t slash = repository.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view owner = repository.substr(0, slash);
  const std::string_view name = repository.substr(slash + 1);
  return name.find('/') == std::string_view::npos && repository_segment(owner) &&
         repository_segment(name);
}

}  // namespace

std::string_view json_text(OriginProvider provider) noexcept {
  return PROVIDERS[static_cast<std::size_t>(provider)];
}

base::Json OriginFile::to_json() const {
  base::Json value = base::Json::object();
  value["ordinal"] = ordinal;
  value["artifact_id"] = artifact_id;
  value["path"] = path;
  value["origin_path"] = origin_path;
  value["bytes"] = bytes;
  value["sha256"] = sha256;
  value["xet_file_id"] = xet_file_id ? base::Json(*xet_file_id) : base::Json(nullptr);
  return value;
}

std::optional<OriginFile> OriginFile::read(const base::Json& value) {
  // The positions passed to get below follow this list, so adding or moving a name means
  // renumbering them.
  const auto record = document_record::open(value, {{"ordinal"},
                                                    {"artifact_id"},
                                                    {"path"},
                                                    {"origin_path"},
                                                    {"bytes"},
                                                    {"sha256"},
                                                    {"xet_file_id", true}});
  if (!record) return std::nullopt;
  OriginFile file;
  const auto ordinal = document::read_u64(record->get(0));
  auto artifact = document::read_string(record->get(1));
  auto path = document::read_string(record->get(2));
  auto origin_path = document::read_string(record->get(3));
  const auto bytes = document::read_u64(record->get(4));
  auto sha256 = document::read_string(record->get(5));
  // A separate flag is needed because an empty optional is a valid result here; the flag tells a
  // null id from a value of the wrong type.
  bool xet_ok = false;
  file.xet_file_id = document::read_optional_string(record->get(6), xet_ok);
  if (!ordinal || !artifact || !path || !origin_path || !bytes || !sha256 || !xet_ok) {
    return std::nullopt;
  }
  file.ordinal = *ordinal;
  file.artifact_id = std::move(*artifact);
  file.path = std::move(*path);
  file.origin_path = std::move(*origin_path);
  file.bytes = *bytes;
  file.sha256 = std::move(*sha256);
  return file;
}

base::Json OriginTotals::to_json() const {
  base::Json value = base::Json::object();
  value["files"] = files;
  value["physical_bytes"] = physical_bytes;
  return value;
}

std::optional<OriginTotals> OriginTotals::read(const base::Json& value) {
  const auto record = document_record::open(value, {{"files"}, {"physical_bytes"}});
  if (!record) return std::nullopt;
  const auto files = document::read_u64(record->get(0));
  const auto bytes = document::read_u64(record->get(1));
  if (!files || !bytes) return std::nullopt;
  return OriginTotals{*files, *bytes};
}

base::Json OriginPlan::to_json() const {
  base::Json value = base::Json::object();
  value["format"] = format;
  value["version"] = version;
  value["origin_plan_id"] = origin_plan_id;
  value["transport_revision_id"] = transport_revision_id;
  value["provider"] = json_text(provider);
  value["repository"] = repository;
  value["resolved_commit"] = resolved_commit;
  base::JsonArray file_values;
  file_values.reserve(files.size());
  // Keeps the order of the vector. The order is part of the canonical bytes, so moving a file
  // changes the plan's identity as well.
  for (const OriginFile& file : files) file_values.push_back(file.to_json());
  value["files"] = base::Json(std::move(file_values));
  value["totals"] = totals.to_json();
  return value;
}

// Builds a plan from its fields without judging their values: an unknown format, a wrong total or
// the installed-runtime provider still reads successfully and is left to the callers.
std::optional<OriginPlan> OriginPlan::read(const base::Json& value) {
  const auto record = document_record::open(value, {{"format"},
                                                    {"version"},
                                                    {"origin_plan_id"},
                                                    {"transport_revision_id"},
                                                    {"provider"},
                                                    {"repository"},
                                                    {"resolved_commit"},
                                                    {"files"},
                                                    {"totals"}});
  if (!record) return std::nullopt;
  OriginPlan plan;
  auto format = document::read_string(record->get(0));
  const auto version = document::read_u64(record->get(1));
  auto id = document::read_string(record->get(2));
  auto revision = document::read_string(record->get(3));
  const auto provider = document::read_enum(record->get(4), PROVIDERS);
  auto repository = document::read_string(record->get(5));
  auto commit = document::read_string(record->get(6));
  // Kept as a pointer because it may be null; the check below must pass before as_array is used.
  const base::Json* files = record->get(7);
  const auto totals =
      record->get(8) ? OriginTotals::read(*record->get(8)) : std::optional<OriginTotals>();
  if (!format || !version || !id || !revision || !provider || !repository || !commit || !totals ||
      files == nullptr || !files->is_array()) {
    return std::nullopt;
  }
  plan.files.reserve(files->as_array().size());
  for (const base::Json& item : files->as_array()) {
    std::optional<OriginFile> file = OriginFile::read(item);
    // One unreadable file refuses the whole plan; nothing is skipped.
    if (!file) return std::nullopt;
    plan.files.push_back(std::move(*file));
  }
  plan.format = std::move(*format);
  plan.version = *version;
  plan.origin_plan_id = std::move(*id);
  plan.transport_revision_id = std::move(*revision);
  // The index comes from PROVIDERS, so the cast stays within the four enum values.
  plan.provider = static_cast<OriginProvider>(*provider);
  plan.repository = std::move(*repository);
  plan.resolved_commit = std::move(*commit);
  plan.totals = *totals;
  return plan;
}

std::string canonical_json(const base::Json& value) {
  return document::canonical_text<PlanDocumentFailure>(value, MAX_TEXT_BYTES, E::TooLarge,
                                                       E::InvalidSchema);
}

std::string OriginPlan::canonical_bytes() const { return canonical_json(to_json()); }

// The id cannot cover itself, so it is removed from a JSON copy before hashing. Whatever
// origin_plan_id holds has no effect, so a plan being built can call this first and store the
// result.
std::string OriginPlan::computed_origin_plan_id() const {
  base::Json value = to_json();
  value.as_object().erase("origin_plan_id");
  return base::sha256_hex(base::as_bytes(canonical_json(value)));
}

bool runtime_origin(const OriginPlan& origin, const transport::TransportPlan& plan) {
  if (origin.provider != OriginProvider::QuarnRuntime ||
      origin.repository != state::RUNTIME_REPOSITORY) {
    return false;
  }
  const std::string& commit = origin.resolved_commit;
  if (!document::is_lower_hex(commit, 64)) return false;
  // The counts are settled before front() is called below, since front() on an empty vector is
  // undefined.
  if (origin.files.size() != 1 || plan.artifacts.size() != 1 || plan.assets.size() != 1 ||
      !plan.objects.empty()) {
    return false;
  }
  const transport::TransportArtifact& artifact = plan.artifacts.front();
  if (artifact.kind != transport::TransportArtifactKind::Generic || artifact.id != commit ||
      artifact.base_artifact || artifact.codec) {
    return false;
  }
  const OriginFile& file = origin.files.front();
  // Commit, artifact id and file digest must be one and the same value, so the commit of a runtime
  // plan is the SHA-256 of the archive itself.
  return file.artifact_id == commit && file.sha256 == commit && file.bytes >= 1 &&
         file.bytes <= MAX_RUNTIME_ARCHIVE_BYTES && file.path == RUNTIME_ARCHIVE &&
         file.origin_path == RUNTIME_ARCHIVE && !file.xet_file_id;
}

// Looks only at the first artifact; module_origin has already required that there is just one.
bool legacy_module_transport(std::string_view digest, const transport::TransportPlan& plan) {
  return plan.objects.empty() && plan.assets.size() == 1 && !plan.artifacts.empty() &&
         plan.artifacts.front().id == digest;
}

bool shared_module_transport(const OriginPlan& origin, const transport::TransportPlan& plan) {
  // Also guards front() and the fixed index 2 below.
  if (plan.objects.size() != 1 || plan.assets.size() != 3 || origin.files.size() != 1) {
    return false;
  }
  const transport::TransportObject& object = plan.objects.front();
  const transport::TransportAsset& payload = plan.assets[2];
  // Ties the sizes together as well as the digests: the origin file, the stored object and the
  // payload asset must agree on one byte count.
  return object.id == origin.resolved_commit && object.stored_size == origin.files.front().bytes &&
         payload.kind == transport::AssetKind::ObjectPayload &&
         payload.sha256 == origin.resolved_commit && payload.bytes == object.stored_size;
}

// Checks what both module layouts share, then accepts either one. Unlike the runtime rule, it does
// not itself require the artifact id to be the commit.
bool module_origin(const OriginPlan& origin, const transport::TransportPlan& plan) {
  if (origin.provider != OriginProvider::QuarnModule || !state::module_family(origin.repository)) {
    return false;
  }
  const std::string& commit = origin.resolved_commit;
  if (!document::is_lower_hex(commit, 64)) return false;
  if (origin.files.size() != 1 || plan.artifacts.size() != 1) return false;
  const transport::TransportArtifact& artifact = plan.artifacts.front();
  if (artifact.kind != transport::TransportArtifactKind::Generic || artifact.base_artifact ||
      artifact.codec || artifact.manifest_size > MAX_MODULE_MANIFEST_SIZE) {
    return false;
  }
  const OriginFile& file = origin.files.front();
  if (file.artifact_id != artifact.id || file.sha256 != commit || file.bytes < 1 ||
      file.bytes > MAX_MODULE_ARCHIVE_BYTES || file.path != MODULE_ARCHIVE ||
      file.origin_path != MODULE_ARCHIVE || file.xet_file_id) {
    return false;
  }
  // In the older layout the artifact id must equal the commit. In the shared layout the object and
  // its payload carry the commit, and the artifact may have an id of its own.
  return legacy_module_transport(commit, plan) || shared_module_transport(origin, plan);
}

void OriginPlan::validate_against(const transport::TransportPlan& plan) const {
  // 1: a plan bound to an invalid transport plan is refused before anything of its own.
  try {
    // Only PlanDocumentFailure is translated; any other exception, such as a failed allocation,
    // passes through unchanged.
    plan.validate();
  } catch (const PlanDocumentFailure&) {
    fail(E::ReferenceMismatch);
  }
  // 2-7: form.
  if (format != ORIGIN_PLAN_FORMAT || version != ORIGIN_PLAN_VERSION) fail(E::InvalidSchema);
  if (!hex64(origin_plan_id) || !hex64(transport_revision_id)) fail(E::InvalidSchema);
  if (!valid_repository(repository)) fail(E::InvalidSchema);
  const bool quarn =
      provider == OriginProvider::QuarnModule || provider == OriginProvider::QuarnRuntime;
  // Quarn commits are 64-digit archive digests; the other providers use 40 digits, the length of a
  // Git SHA-1 commit.
  if (!document::is_lower_hex(resolved_commit, quarn ? 64 : 40)) fail(E::InvalidSchema);
  // Runs before the file list is checked for emptiness, which is possible because the predicate
  // tests its own counts first.
  if (provider == OriginProvider::QuarnRuntime && !runtime_origin(*this, plan)) {
    fail(E::InvalidSchema);
  }
  if (provider == OriginProvider::QuarnModule && !module_origin(*this, plan)) {
    fail(E::InvalidSchema);
  }
  // The declared totals are bounded here and compared with the real files only in step 13, so an
  // oversized total gives InvalidSchema and not TotalsMismatch.
  if (files.empty() || files.size() > MAX_ORIGIN_FILES || totals.files > MAX_ORIGIN_FILES ||
      totals.physical_bytes > MAX_ORIGIN_BYTES) {
    fail(E::InvalidSchema);
  }
  // 8: the transport plan it belongs to.
  if (plan.revision_id.size() != 64 || plan.revision_id != transport_revision_id) {
    fail(E::ReferenceMismatch);
  }
  // 9: each file's form.
  for (const OriginFile& file : files) {
    if (file.ordinal > MAX_ORIGIN_FILES - 1 || !hex64(file.artifact_id) ||
        !is_safe_progress_path(file.path) || !is_safe_progress_path(file.origin_path) ||
        file.bytes > MAX_ORIGIN_BYTES || !hex64(file.sha256) ||
        (file.xet_file_id && !hex64(*file.xet_file_id))) {
      fail(E::InvalidSchema);
    }
  }
  // 10-11: order.
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Ordinals must be 0, 1, 2 and so on, without gaps, so an ordinal is also the file's index.
    if (files[i].ordinal != i) fail(E::InvalidOrder);
  }
  for (std::size_t i = 1; i < files.size(); ++i) {
    // Strictly increasing by artifact id, then path. Two files of one artifact must differ in
    // path, so a repeated pair fails here as InvalidOrder and needs no check of its own.
    if (!(std::pair<std::string_view, std::string_view>(files[i - 1].artifact_id,
                                                        files[i - 1].path) <
          std::pair<std::string_view, std::string_view>(files[i].artifact_id, files[i].path))) {
      fail(E::InvalidOrder);
    }
  }
  // 12: the same artifacts as the transport plan.
  std::set<std::string_view> file_artifacts;
  for (const OriginFile& file : files) file_artifacts.insert(file.artifact_id);
  std::set<std::string_view> plan_artifacts;
  for (const transport::TransportArtifact& artifact : plan.artifacts) {
    plan_artifacts.insert(artifact.id);
  }
  if (file_artifacts != plan_artifacts) fail(E::ReferenceMismatch);
  // 13: totals; the bounds above keep the sum far below 2^63.
  std::uint64_t sum = 0;
  // At most 500,000 files of 2^44 bytes each come to about 8.8 * 10^18, which fits in the unsigned
  // 64-bit sum.
  for (const OriginFile& file : files) sum += file.bytes;
  if (totals.files != files.size() || totals.physical_bytes != sum) fail(E::TotalsMismatch);
  // 14: identity.
  if (computed_origin_plan_id() != origin_plan_id) fail(E::IdentifierMismatch);
}

OriginPlan parse_origin_plan(std::string_view bytes, const transport::TransportPlan& plan) {
  // Checked before parsing, so oversized input costs no parsing work.
  if (bytes.size() > MAX_ORIGIN_PLAN_BYTES) fail(E::TooLarge);
  const std::optional<base::Json> value = document::read_one_value(bytes);
  if (!value) fail(E::InvalidJson);
  // Compares before any typed read, so JSON with the right values but other spacing is refused as
  // NonCanonical even when its fields would also be wrong.
  if (canonical_json(*value) != bytes) fail(E::NonCanonical);
  std::optional<OriginPlan> origin = OriginPlan::read(*value);
  if (!origin) fail(E::InvalidSchema);
  // OriginPlan::read accepts this provider because PROVIDERS lists it, so the refusal has to be
  // made here.
  if (origin->provider == OriginProvider::InstalledRuntime) fail(E::InvalidSchema);
  // The earlier comparison covered the generic JSON value; this one covers the typed plan, and so
  // catches a difference between what was read and what would be written back.
  if (origin->canonical_bytes() != bytes) fail(E::NonCanonical);
  origin->validate_against(plan);
  return std::move(*origin);
}

}  // namespace vellox_razod_agent::origin
