#include "vellox-razod-agent/src/module_materialization/module_materialization.hpp"

#include <algorithm>

#include "vellox-razod-agent/src/origin/origin.hpp"
#include "vellox-razod-agent/src/transport/document.hpp"
#include "vellox-razod-agent/src/transport/transport.hpp"

namespace vellox_razod_agent::module_materialization {

namespace document = transport::document;

std::optional<ModulePull> ModulePull::read(const base::Json& value) {
  const auto record = document::Record::open(value, {{"format"}, {"family"}, {"artifact_sha256"}});
  if (!record) return std::nullopt;
  auto format = document::read_string(record->get(0));
  auto family = document::read_string(record->get(1));
  auto digest = document::read_string(record->get(2));
  if (!format || !family || !digest) return std::nullopt;
  return ModulePull{std::move(*format), std::move(*family), std::move(*digest)};
}

base::Json ModulePull::to_json() const {
  base::Json value = base::Json::object();
  value["format"] = format;
  value["family"] = family;
  value["artifact_sha256"] = artifact_sha256;
  return value;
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

void MaterializedQuarnModule::write_compact(state::CompactSink& sink) const {
  sink.write(base::write_json(to_json()));
}

std::optional<std::string_view> module_family(std::string_view repository) {
  if (!repository.starts_with(MODULE_REPOSITORY_PREFIX)) return std::nullopt;
  const std::string_view family = repository.substr(MODULE_REPOSITORY_PREFIX.size());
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
  if (plan.objects.size() != 1 || plan.assets.size() != 3 || origin.files.size() != 1) {
    return false;
  }
  const transport::TransportObject& object = plan.objects.front();
  const transport::TransportAsset& payload = plan.assets[2];
  return object.id == origin.resolved_commit && object.stored_size == origin.files.front().bytes &&
         payload.kind == transport::AssetKind::ObjectPayload &&
         payload.sha256 == origin.resolved_commit && payload.bytes == object.stored_size;
}

bool module_origin(const origin::OriginPlan& origin, const transport::TransportPlan& plan) {
  if (origin.provider != origin::OriginProvider::QuarnModule || !module_family(origin.repository)) {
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
  const origin::OriginFile& file = origin.files.front();
  if (file.artifact_id != artifact.id || file.sha256 != commit || file.bytes < 1 ||
      file.bytes > MAX_MODULE_ARCHIVE_BYTES || file.path != MODULE_ARCHIVE ||
      file.origin_path != MODULE_ARCHIVE || file.xet_file_id) {
    return false;
  }
  return legacy_module_transport(commit, plan) || shared_module_transport(origin, plan);
}

}  // namespace vellox_razod_agent::module_materialization
