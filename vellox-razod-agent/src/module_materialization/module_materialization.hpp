// The quarn module pull and its materialization receipt, and the rules that recognise an
// allow-listed module's origin plan and its two transport layouts. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox-razod-agent/src/state/state.hpp"

namespace vellox_razod_agent::origin {
struct OriginPlan;
}
namespace vellox_razod_agent::transport {
struct TransportAsset;
struct TransportPlan;
}  // namespace vellox_razod_agent::transport

namespace vellox_razod_agent::module_materialization {

inline constexpr std::string_view MODULE_PULL_FORMAT_V1 = "vellox-quarn-module-pull-v1";
inline constexpr std::string_view MODULE_PULL_FORMAT_V2 = "vellox-quarn-module-pull-v2";
inline constexpr std::string_view MODULE_MATERIALIZATION_FORMAT =
    "vellox-quarn-module-materialization-v1";
inline constexpr std::array<std::string_view, 3> MODULE_FAMILIES = {
    "harbor-lantern-1", "meadow-gate-input-r3", "willow-shim-layer-a2"};
inline constexpr std::string_view MODULE_REPOSITORY_PREFIX = "quarn/";
inline constexpr std::string_view MODULE_ARCHIVE = "module.zip";
inline constexpr std::uint64_t MAX_MODULE_ARCHIVE_BYTES = 67108864;
inline constexpr std::uint64_t MAX_MODULE_MANIFEST_SIZE = 32768;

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

// The family an allow-listed module repository ("quarn/" + family) names.
std::optional<std::string_view> module_family(std::string_view repository);

// The older layout: no objects, exactly one asset, at least one artifact, the first artifact's
// id equal to `digest`.
bool legacy_module_transport(std::string_view digest, const transport::TransportPlan& plan);
// The shared layout: one object (the commit, stored as the file's bytes), three assets, one
// origin file, the third asset the payload whose digest is the commit.
bool shared_module_transport(const origin::OriginPlan& origin,
                             const transport::TransportPlan& plan);
// Whether the two plans describe an allow-listed module archive in either layout.
bool module_origin(const origin::OriginPlan& origin, const transport::TransportPlan& plan);

// A cache pull of an allow-listed module at a 64-digit digest, without a selection, either mode.
bool module_command(const state::PullCommand& command);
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

}  // namespace vellox_razod_agent::module_materialization
