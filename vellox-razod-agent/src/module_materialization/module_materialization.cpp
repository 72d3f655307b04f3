/*
 * Turns a quarn module pull document into the agent's cache pull command, and decides whether an
 * origin plan and a transport plan together describe one such module. The checks build on each
 * other: module_origin tests provider, digest, artifact and file, then accepts either transport
 * layout. verified_shared_module_path goes furthest: it rebuilds the artifact's identity from the
 * origin plan and compares the staged documents with it before it hands out the payload path.
 * Nothing is kept between calls, and staged files are reached through the callback the caller
 * passes in.
 */
#include "vellox-razod-agent/src/module_materialization/module_materialization.hpp"

#include <algorithm>
#include <exception>

#include "base/fs.hpp"
#include "base/sha256.hpp"

#include "vellox-razod-agent/src/origin/origin.hpp"
#include "vellox-razod-agent/src/transport/document.hpp"
#include "vellox-razod-agent/src/transport/transport.hpp"

namespace vellox_razod_agent::module_materialization {

namespace document = transport::document;

std::optional<ModulePull> ModulePull::read(const base::Json& value) {
  // The order of these names fixes the indexes below: 0 is the format, 1 the family, 2 the digest.
  // Their values are not judged here; command() does that.
  auto texts = document::read_string_record(value, {{"format"}, {"family"}, {"artifact_sha256"}});
  if (!texts) return std::nullopt;
  return ModulePull{std::move((*texts)[0]), std::move((*texts)[1]), std::move((*texts)[2])};
}

base::Json ModulePull::to_json() const {
  return document::string_object(
      {{"format", format}, {"family", family}, {"artifact_sha256", artifact_sha256}});
}

base::Json MaterializedQuarnModule::to_json() const {
  // Keep these assignments in declaration order, because write_compact writes this same object
  // without asking for sorted keys.
  base::Json value = base::Json::object();
  value["format"] = format;
  value["download_id"] = download_id;
  value["family"] = family;
  value["artifact_sha256"] = artifact_sha256;
  value["artifact_bytes"] = artifact_bytes;
  value["module_manifest_sha256"] = module_manifest_sha256;
  value["origin_plan_id"] = origin_plan_id;
  value["path"] = path;
  return value;
}

void MaterializedQuarnModule::write_compact(state::CompactSink& sink) const {
  sink.write(base::write_json(to_json()));
}

std::optional<std::string_view> module_family(std::string_view repository) {
  if (!repository.starts_with(MODULE_REPOSITORY_PREFIX)) return std::nullopt;
  const std::string_view family = repository.substr(MODULE_REPOSITORY_PREFIX.size());
  // The whole remainder must equal a listed family, so "quarn/harbor-lantern-1" matches while
  // "quarn/" or a longer name does not. The view returned points into the constant table, not into
  // the argument, so it stays valid after the repository string is gone.
  const auto found = std::find(MODULE_FAMILIES.begin(), MODULE_FAMILIES.end(), family);
  if (found == MODULE_FAMILIES.end()) return std::nullopt;
  return *found;
}

bool legacy_module_transport(std::string_view digest, const transport::TransportPlan& plan) {
  return plan.objects.empty() && plan.assets.size() == 1 && !plan.artifacts.empty() &&
         plan.artifacts.front().id == digest;
}

bool shared_module_transport(const origin::OriginPlan& origin,
                             const transport::TransportPlan& plan) {
  // The counts come first because front() and assets[2] below are used without any bounds check.
  if (plan.objects.size() != 1 || plan.assets.size() != 3 || origin.files.size() != 1) {
    return false;
  }
  const transport::TransportObject& object = plan.objects.front();
  const transport::TransportAsset& payload = plan.assets[2];
  // One digest plays three parts: commit, object id and payload digest. The sizes must agree as
  // well, so a 1000-byte archive needs a stored size and a payload of 1000 bytes each.
  return object.id == origin.resolved_commit && object.stored_size == origin.files.front().bytes &&
         payload.kind == transport::AssetKind::ObjectPayload &&
         payload.sha256 == origin.resolved_commit && payload.bytes == object.stored_size;
}

bool module_origin(const origin::OriginPlan& origin, const transport::TransportPlan& plan) {
  if (origin.provider != origin::OriginProvider::QuarnModule || !module_family(origin.repository)) {
    return false;
  }
  const std::string& commit = origin.resolved_commit;
  // The commit is the archive's own digest in 64 lower-case hex digits; the file check below
  // requires file.sha256 to equal it.
  if (!document::is_lower_hex(commit, 64)) return false;
  if (origin.files.size() != 1 || plan.artifacts.size() != 1) return false;
  const transport::TransportArtifact& artifact = plan.artifacts.front();
  if (artifact.kind != transport::TransportArtifactKind::Generic || artifact.base_artifact ||
      artifact.codec || artifact.manifest_size > MAX_MODULE_MANIFEST_SIZE) {
    return false;
  }
  const origin::OriginFile& file = origin.files.front();
  // The archive may hold 1 to 67108864 bytes, both ends included, so an empty one is refused.
  if (file.artifact_id != artifact.id || file.sha256 != commit || file.bytes < 1 ||
      file.bytes > MAX_MODULE_ARCHIVE_BYTES || file.path != MODULE_ARCHIVE ||
      file.origin_path != MODULE_ARCHIVE || file.xet_file_id) {
    return false;
  }
  // The two layouts cannot both match: the older one needs no objects and one asset, the shared
  // one needs one object and three assets.
  return legacy_module_transport(commit, plan) || shared_module_transport(origin, plan);
}

bool module_command(const state::PullCommand& command) {
  const state::PullSource& source = command.source;
  return source.provider == state::QUARN_MODULE_PROVIDER &&
         module_family(source.repository).has_value() &&
         document::is_lower_hex(source.requested_revision, 64) && !source.selection &&
         command.target == state::Target::Cache;
}

bool module_record(const state::DownloadRecord& record) {
  if (record.source.provider != state::QUARN_MODULE_PROVIDER) return false;
  // validate_observable reports a bad record by throwing, which becomes false here. Exceptions
  // other than AgentFailure still reach the caller.
  try {
    record.validate_observable();
  } catch (const state::AgentFailure&) {
    return false;
  }
  return true;
}

state::PullCommand ModulePull::command() const {
  // The format has to be settled first, because the mode choice below takes whatever is not v1 as
  // v2.
  if (format != MODULE_PULL_FORMAT_V1 && format != MODULE_PULL_FORMAT_V2) {
    state::fail(state::AgentError::InvalidCommand);
  }
  state::PullCommand command;
  command.format = std::string(state::PULL_COMMAND_FORMAT);
  command.version = state::PULL_COMMAND_VERSION;
  command.source.provider = std::string(state::QUARN_MODULE_PROVIDER);
  // The family and the digest are copied in unchecked, for example as "quarn/harbor-lantern-1";
  // the validate() call at the end has to pass before the command is returned.
  command.source.repository = std::string(MODULE_REPOSITORY_PREFIX) + family;
  command.source.requested_revision = artifact_sha256;
  command.mode = format == MODULE_PULL_FORMAT_V1 ? state::Mode::Direct : state::Mode::Auto;
  command.target = state::Target::Cache;
  if (!command.validate()) state::fail(state::AgentError::InvalidCommand);
  return command;
}

namespace {

// The staged document of `asset`: exactly its size and digest, and JSON.
base::Json staged_document(const VerifiedAssetPath& verified_path,
                           const transport::TransportAsset& asset) {
  try {
    const std::filesystem::path path = verified_path(asset);
    // The limit is one byte above the planned size, 301 for a 300-byte asset, so that a longer
    // file cannot pass as its own first 300 bytes.
    const auto bytes = base::read_file_bounded(path, asset.bytes + 1);
    if (!bytes || bytes->size() != asset.bytes || base::sha256_hex(*bytes) != asset.sha256) {
      state::fail(state::AgentError::AssetVerificationFailed);
    }
    // Parsing comes after the size and digest checks, so the parser sees just the bytes the plan
    // names.
    return base::parse_json(base::as_chars(*bytes));
  } catch (const state::AgentFailure&) {
    // Agent failures keep their own error code. Other standard exceptions, such as one from
    // parsing, are turned into AssetVerificationFailed below.
    throw;
  } catch (const std::exception&) {
    state::fail(state::AgentError::AssetVerificationFailed);
  }
}

}  // namespace

std::filesystem::path verified_shared_module_path(const VerifiedAssetPath& verified_path,
                                                  const origin::OriginPlan& origin,
                                                  const transport::TransportPlan& plan) {
  try {
    plan.validate();
    origin.validate_against(plan);
  } catch (const transport::PlanDocumentFailure&) {
    state::fail(state::AgentError::InvalidResolverOutput);
  }
  // module_origin also accepts the older one-asset layout, so the shared test is needed on top of
  // it; it guarantees the three assets indexed below. The cap on the second asset bounds how much
  // metadata staged_document reads.
  if (!module_origin(origin, plan) || !shared_module_transport(origin, plan) ||
      plan.assets[1].bytes > 4096) {
    state::fail(state::AgentError::InvalidResolverOutput);
  }
  const base::Json manifest = staged_document(verified_path, plan.assets[0]);
  const base::Json metadata = staged_document(verified_path, plan.assets[1]);
  const origin::OriginFile& file = origin.files.front();

  base::Json entry = base::Json::object();
  base::Json chunks = base::Json::array();
  // The archive is listed as a single chunk whose digest is the file's own. That holds for each
  // accepted size, since the largest archive, 67108864 bytes, equals chunk_size.
  chunks.as_array().push_back(file.sha256);
  entry["chunks"] = chunks;
  entry["mode"] = 384;
  entry["path"] = std::string(MODULE_ARCHIVE);
  entry["sha256"] = file.sha256;
  entry["size"] = file.bytes;
  entry["type"] = "file";
  base::Json entries = base::Json::array();
  entries.as_array().push_back(entry);
  base::Json content = base::Json::object();
  content["chunk_size"] = 67108864;
  content["entries"] = entries;
  content["kind"] = "generic";
  content["profile"] = "store";
  base::Json identity = base::Json::object();
  identity["content"] = content;
  identity["relationships"] = base::Json::object();
  // The artifact id is the SHA-256 of the identity written with sorted keys and a final newline.
  // The order of the assignments above therefore does not matter, but a changed key, value or
  // newline gives another id and makes the comparison fail.
  const std::string id =
      base::sha256_hex(base::as_bytes(base::write_json(identity, {.sort_keys = true}) + "\n"));
  if (id != plan.artifacts.front().id) state::fail(state::AgentError::AssetVerificationFailed);

  base::Json expected_manifest = base::Json::object();
  expected_manifest["content"] = content;
  expected_manifest["format"] = "vellox-catalog-artifact";
  expected_manifest["id"] = id;
  expected_manifest["name"] = origin.repository + "/" + origin.resolved_commit;
  expected_manifest["relationships"] = base::Json::object();
  expected_manifest["version"] = 1;
  // The whole document is compared, so an extra or missing member fails too. The name, format and
  // version are checked only here, as they are not part of the hashed identity.
  if (manifest != expected_manifest) state::fail(state::AgentError::AssetVerificationFailed);

  base::Json expected_metadata = base::Json::object();
  expected_metadata["code"] = "raw";
  expected_metadata["raw_size"] = file.bytes;
  expected_metadata["stored_size"] = file.bytes;
  if (metadata != expected_metadata) state::fail(state::AgentError::AssetVerificationFailed);

  try {
    // The payload path is requested last, so no caller receives it unless both documents matched.
    return verified_path(plan.assets[2]);
  } catch (const state::AgentFailure&) {
    throw;
  } catch (const std::exception&) {
    state::fail(state::AgentError::AssetVerificationFailed);
  }
}

}  // namespace vellox_razod_agent::module_materialization
