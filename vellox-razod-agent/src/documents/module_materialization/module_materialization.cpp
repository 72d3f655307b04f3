/*
 * Turns a module pull document into the agent's pull command, and checks a staged shared-layout
 * module before its payload path is handed out. The check runs from the plans to the documents:
 * both plans must be valid and describe a shared-layout module, then the staged manifest and
 * metadata must equal values rebuilt from the origin plan. The payload's path is requested last.
 * Failures of the plans and of the staged files are reported under different error codes.
 */
#include "vellox-razod-agent/src/documents/module_materialization/module_materialization.hpp"

#include <exception>

#include "base/fs.hpp"
#include "base/sha256.hpp"

#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/transport/document.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"

namespace vellox_razod_agent::module_materialization {

namespace document = transport::document;

std::optional<ModulePull> ModulePull::read(const base::Json& value) {
  auto texts = document::read_string_record(value, {{"format"}, {"family"}, {"artifact_sha256"}});
  if (!texts) return std::nullopt;
  // The texts are taken by position, so the names listed above must stay in the order of
  // ModulePull's members. Neither format nor family is judged here; command() does that.
  return ModulePull{std::move((*texts)[0]), std::move((*texts)[1]), std::move((*texts)[2])};
}

base::Json ModulePull::to_json() const {
  return document::string_object(
      {{"format", format}, {"family", family}, {"artifact_sha256", artifact_sha256}});
}

base::Json MaterializedQuarnModule::to_json() const {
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

// The text comes from to_json(), so the order in which members are added there is the order meant
// for the output.
void MaterializedQuarnModule::write_compact(state::CompactSink& sink) const {
  sink.write(base::write_json(to_json()));
}

bool module_record(const state::DownloadRecord& record) {
  if (record.source.provider != state::QUARN_MODULE_PROVIDER) return false;
  try {
    // A failed validation becomes a plain false, so a caller can filter records without handling
    // AgentFailure. Other exceptions pass through.
    record.validate_observable();
  } catch (const state::AgentFailure&) {
    return false;
  }
  return true;
}

state::PullCommand ModulePull::command() const {
  if (format != MODULE_PULL_FORMAT_V1 && format != MODULE_PULL_FORMAT_V2) {
    state::fail(state::AgentError::InvalidCommand);
  }
  state::PullCommand command;
  command.format = std::string(state::PULL_COMMAND_FORMAT);
  command.version = state::PULL_COMMAND_VERSION;
  command.source.provider = std::string(state::QUARN_MODULE_PROVIDER);
  command.source.repository = std::string(state::MODULE_REPOSITORY_PREFIX) + family;
  command.source.requested_revision = artifact_sha256;
  // The format was checked above, so anything that is not v1 is v2 here.
  command.mode = format == MODULE_PULL_FORMAT_V1 ? state::Mode::Direct : state::Mode::Auto;
  command.target = state::Target::Cache;
  // Family and digest were copied in unchecked; this validation is what refuses a bad one.
  if (!command.validate()) state::fail(state::AgentError::InvalidCommand);
  return command;
}

namespace {

// The staged document of `asset`: exactly its size and digest, and JSON.
base::Json staged_document(const VerifiedAssetPath& verified_path,
                           const transport::TransportAsset& asset) {
  try {
    const std::filesystem::path path = verified_path(asset);
    // The read is bounded by the size in the plan, and size and digest are compared before the
    // bytes reach the parser.
    const auto bytes = base::read_file_bounded(path, asset.bytes + 1);
    if (!bytes || bytes->size() != asset.bytes || base::sha256_hex(*bytes) != asset.sha256) {
      state::fail(state::AgentError::AssetVerificationFailed);
    }
    return base::parse_json(base::as_chars(*bytes));
  } catch (const state::AgentFailure&) {
    // Keeps the error code of an AgentFailure, whether from the check above or from verified_path.
    // Anything else, such as a parse error, becomes AssetVerificationFailed below.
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
    // The transport plan is validated before the origin plan is checked against it.
    plan.validate();
    origin.validate_against(plan);
  } catch (const transport::PlanDocumentFailure&) {
    state::fail(state::AgentError::InvalidResolverOutput);
  }
  // The layout checks stand first so that assets[1] is indexed only after they pass. Metadata of
  // 4096 bytes is still accepted, 4097 is not.
  if (!origin::module_origin(origin, plan) || !origin::shared_module_transport(origin, plan) ||
      plan.assets[1].bytes > 4096) {
    state::fail(state::AgentError::InvalidResolverOutput);
  }
  const base::Json manifest = staged_document(verified_path, plan.assets[0]);
  const base::Json metadata = staged_document(verified_path, plan.assets[1]);
  const origin::OriginFile& file = origin.files.front();

  base::Json entry = base::Json::object();
  base::Json chunks = base::Json::array();
  // The module is a single file held in a single chunk, so the chunk's digest is the file's own.
  chunks.as_array().push_back(file.sha256);
  entry["chunks"] = chunks;
  entry["mode"] = 384;
  entry["path"] = std::string(origin::MODULE_ARCHIVE);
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
  // The id is the SHA-256 of the key-sorted JSON text plus a newline, so every byte counts:
  // another key order or a lost newline gives another id. It covers content and relationships, but
  // not the artifact's name.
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
  // Values are compared, not text, so spacing and member order in the staged file are free, while
  // an extra or missing member is refused.
  if (manifest != expected_manifest) state::fail(state::AgentError::AssetVerificationFailed);

  base::Json expected_metadata = base::Json::object();
  expected_metadata["code"] = "raw";
  // Both sizes are the file's size, as the object is stored raw.
  expected_metadata["raw_size"] = file.bytes;
  expected_metadata["stored_size"] = file.bytes;
  if (metadata != expected_metadata) state::fail(state::AgentError::AssetVerificationFailed);

  try {
    // The payload is not read here; its verification rests with verified_path, which is called for
    // it only once both documents have matched.
    return verified_path(plan.assets[2]);
  } catch (const state::AgentFailure&) {
    throw;
  } catch (const std::exception&) {
    state::fail(state::AgentError::AssetVerificationFailed);
  }
}

}  // namespace vellox_razod_agent::module_materialization
