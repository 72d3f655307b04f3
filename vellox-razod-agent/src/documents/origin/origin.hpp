// The origin plan: how the files of one transport plan are fetched from their origin (the hub, an
// allow-listed quarn archive, or the installed-runtime catalogue), bound to that transport plan
// by its revision identity and carrying its own identity. Its exact reader accepts only the
// canonical bytes of a plan valid against the given transport plan. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"

namespace vellox_razod_agent::origin {

using transport::PlanDocumentError;
using transport::PlanDocumentFailure;

inline constexpr std::string_view ORIGIN_PLAN_FORMAT = "vellox-origin-plan";
inline constexpr std::uint64_t ORIGIN_PLAN_VERSION = 1;
inline constexpr std::size_t MAX_ORIGIN_PLAN_BYTES = 33554432;
inline constexpr std::size_t MAX_ORIGIN_FILES = 500000;
inline constexpr std::uint64_t MAX_ORIGIN_BYTES = 17592186044416;  // 2^44

// "installed-runtime" plans are built in memory only; the reader refuses them.
enum class OriginProvider : std::uint8_t {
  HuggingFace,
  QuarnModule,
  QuarnRuntime,
  InstalledRuntime
};
// "hugging-face", "quarn-module", "quarn-runtime", "installed-runtime".
std::string_view json_text(OriginProvider provider) noexcept;

struct OriginFile {
  std::uint64_t ordinal = 0;
  std::string artifact_id;
  std::string path;
  std::string origin_path;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::optional<std::string> xet_file_id;

  friend bool operator==(const OriginFile&, const OriginFile&) = default;
  base::Json to_json() const;  // "xet_file_id" as null when absent
  static std::optional<OriginFile> read(const base::Json& value);
};

struct OriginTotals {
  std::uint64_t files = 0;
  std::uint64_t physical_bytes = 0;

  friend bool operator==(const OriginTotals&, const OriginTotals&) = default;
  base::Json to_json() const;
  static std::optional<OriginTotals> read(const base::Json& value);
};

struct OriginPlan {
  std::string format;
  std::uint64_t version = 0;
  std::string origin_plan_id;
  std::string transport_revision_id;
  OriginProvider provider = OriginProvider::HuggingFace;
  std::string repository;
  std::string resolved_commit;
  std::vector<OriginFile> files;
  OriginTotals totals;

  friend bool operator==(const OriginPlan&, const OriginPlan&) = default;

  // Every rule of the plan and of its binding to `plan`, in order; throws the first failing
  // rule's PlanDocumentFailure (ReferenceMismatch first of all when `plan` itself is invalid).
  void validate_against(const transport::TransportPlan& plan) const;
  // The canonical bytes; throws TooLarge. Does not validate.
  std::string canonical_bytes() const;
  // The identity the plan should carry (the digest of the plan without "origin_plan_id").
  std::string computed_origin_plan_id() const;

  base::Json to_json() const;
  static std::optional<OriginPlan> read(const base::Json& value);
};

// The only exact reader: the canonical bytes of a plan valid against `plan`, else its
// PlanDocumentFailure.
OriginPlan parse_origin_plan(std::string_view bytes, const transport::TransportPlan& plan);

// The canonical bytes of any value under the origin plan's bound; throws TooLarge or
// InvalidSchema.
std::string canonical_json(const base::Json& value);

// ---- The allow-listed quarn archives ----------------------------------------------------------

// A quarn plan is valid only when it has the shape of its allow-listed archive, so these rules
// live beside the plan's own; the families themselves are the pull command's allow-lists.
inline constexpr std::string_view RUNTIME_ARCHIVE = "runtime.zip";
inline constexpr std::uint64_t MAX_RUNTIME_ARCHIVE_BYTES = 536870912;
inline constexpr std::string_view MODULE_ARCHIVE = "module.zip";
inline constexpr std::uint64_t MAX_MODULE_ARCHIVE_BYTES = 67108864;
inline constexpr std::uint64_t MAX_MODULE_MANIFEST_SIZE = 32768;

// Whether the two plans describe the allow-listed runtime archive: provider "quarn-runtime" at
// its repository, a 64-digit commit, one "runtime.zip" file of 1 to 536,870,912 bytes whose
// artifact id and digest are the commit, and a transport plan of one generic artifact (the
// commit, no base, no codec), one asset and no object.
bool runtime_origin(const OriginPlan& origin, const transport::TransportPlan& plan);

// The older module layout: no objects, exactly one asset, at least one artifact, the first
// artifact's id equal to `digest`.
bool legacy_module_transport(std::string_view digest, const transport::TransportPlan& plan);
// The shared module layout: one object (the commit, stored as the file's bytes), three assets,
// one origin file, the third asset the payload whose digest is the commit.
bool shared_module_transport(const OriginPlan& origin, const transport::TransportPlan& plan);
// Whether the two plans describe an allow-listed module archive in either layout.
bool module_origin(const OriginPlan& origin, const transport::TransportPlan& plan);

}  // namespace vellox_razod_agent::origin
