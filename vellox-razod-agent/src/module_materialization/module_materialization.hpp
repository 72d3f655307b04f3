// The quarn module pull and its materialization receipt, and the rules that recognise an
// allow-listed module's origin plan and its two transport layouts. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox-razod-agent/src/state/state.hpp"

namespace vellox_razod_agent::origin {
struct OriginPlan;
}
namespace vellox_razod_agent::transport {
struct TransportPlan;
}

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

}  // namespace vellox_razod_agent::module_materialization
