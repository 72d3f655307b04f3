// The quarn module pull, its materialization receipt and the verification of a staged
// shared-layout module. The module allow-list and the rules that admit its pull command (state)
// and its plans in either transport layout (origin) live with the documents they admit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"

namespace vellox_razod_agent::module_materialization {

inline constexpr std::string_view MODULE_PULL_FORMAT_V1 = "vellox-quarn-module-pull-v1";
inline constexpr std::string_view MODULE_PULL_FORMAT_V2 = "vellox-quarn-module-pull-v2";
inline constexpr std::string_view MODULE_MATERIALIZATION_FORMAT =
    "vellox-quarn-module-materialization-v1";

struct ModulePull {
  std::string format;
  std::string family;
  std::string artifact_sha256;

  friend bool operator==(const ModulePull&, const ModulePull&) = default;
  // An object of exactly the three string members, or an array of exactly three strings.
  static std::optional<ModulePull> read(const base::Json& value);
  base::Json to_json() const;
  // The agent's pull command into the cache: direct for a v1 document, automatic (the module
  // relay may serve it) for v2. Throws state::AgentFailure(InvalidCommand) for another format, a
  // family off the allow-list or a malformed digest.
  state::PullCommand command() const;
};

struct MaterializedQuarnModule {
  std::string format{MODULE_MATERIALIZATION_FORMAT};
  std::string download_id;
  std::string family;
  std::string artifact_sha256;
  std::uint64_t artifact_bytes = 0;
  std::string module_manifest_sha256;
  std::string origin_plan_id;
  std::string path;

  friend bool operator==(const MaterializedQuarnModule&, const MaterializedQuarnModule&) = default;
  base::Json to_json() const;
  // The compact text in declaration order, for the control API's single-document size check.
  void write_compact(state::CompactSink& sink) const;
};

// A download record of a module pull whose observable state is valid.
bool module_record(const state::DownloadRecord& record);

// The staged payload of a finished shared-layout module, after its artifact manifest and object
// metadata (the plan's first two assets) were checked against documents rebuilt from the signed
// origin plan. `verified_path` answers an asset's freshly verified staged path (the peer staging
// store's, for the download's session) and throws when it cannot. Throws state::AgentFailure:
// InvalidResolverOutput when the plans are not a shared-layout module, AssetVerificationFailed
// when the staged documents differ.
using VerifiedAssetPath =
    std::function<std::filesystem::path(const transport::TransportAsset& asset)>;
std::filesystem::path verified_shared_module_path(const VerifiedAssetPath& verified_path,
                                                  const origin::OriginPlan& origin,
                                                  const transport::TransportPlan& plan);

// The module rules, under the module pull's own names: they sit with the documents they admit so
// that the command and plan checks reach them without depending on this module.
using origin::legacy_module_transport;
using origin::MAX_MODULE_ARCHIVE_BYTES;
using origin::MAX_MODULE_MANIFEST_SIZE;
using origin::MODULE_ARCHIVE;
using origin::module_origin;
using origin::shared_module_transport;
using state::module_command;
using state::MODULE_FAMILIES;
using state::module_family;
using state::MODULE_REPOSITORY_PREFIX;

}  // namespace vellox_razod_agent::module_materialization
