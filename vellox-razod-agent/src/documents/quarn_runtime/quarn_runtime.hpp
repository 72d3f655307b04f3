// The quarn runtime pull and its materialization receipt. The runtime's allow-list and the rules
// that admit its pull command (state) and its plans (origin) live with the documents they admit.
// Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"

namespace vellox_razod_agent::quarn_runtime {

inline constexpr std::string_view RUNTIME_PULL_FORMAT = "vellox-quarn-runtime-pull-v1";
inline constexpr std::string_view RUNTIME_MATERIALIZATION_FORMAT =
    "vellox-quarn-runtime-materialization-v1";

// The pull document of the control API. The reader checks only its shape.
struct RuntimePull {
  std::string format;
  std::string family;
  std::string artifact_sha256;

  friend bool operator==(const RuntimePull&, const RuntimePull&) = default;
  // An object of exactly the three string members, or an array of exactly three strings.
  static std::optional<RuntimePull> read(const base::Json& value);
  base::Json to_json() const;
  // The compact text in declaration order, for the control API's single-document size check.
  void write_compact(state::CompactSink& sink) const;
  // The agent's pull command: direct, into the cache. Throws state::AgentFailure(InvalidCommand)
  // for another format, a family off the allow-list or a malformed digest.
  state::PullCommand command() const;
};

struct MaterializedQuarnRuntime {
  std::string format{RUNTIME_MATERIALIZATION_FORMAT};
  std::string download_id;
  std::string family;
  std::string artifact_sha256;
  std::uint64_t artifact_bytes = 0;
  std::string runtime_catalog_sha256;
  std::string origin_plan_id;
  std::string path;

  friend bool operator==(const MaterializedQuarnRuntime&,
                         const MaterializedQuarnRuntime&) = default;
  base::Json to_json() const;
  void write_compact(state::CompactSink& sink) const;
};

// A download record of a runtime pull whose observable state is valid.
bool runtime_record(const state::DownloadRecord& record);

// The runtime's rules, under the runtime's own names: they sit with the documents they admit so
// that the command and plan checks reach them without depending on this module.
using origin::MAX_RUNTIME_ARCHIVE_BYTES;
using origin::RUNTIME_ARCHIVE;
using origin::runtime_origin;
using state::runtime_command;
using state::runtime_family;
using state::RUNTIME_FAMILY;
using state::RUNTIME_REPOSITORY;

}  // namespace vellox_razod_agent::quarn_runtime
