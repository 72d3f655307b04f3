/*
 * Carries a runtime pull between its JSON document, its compact text and the agent's pull command,
 * and writes the receipt of a materialized runtime. Reading tests shape alone, so a pull that
 * reads can still be refused by command(). Both compact writers go through to_json, so the two
 * forms hold the same members.
 */
#include "vellox-razod-agent/src/documents/quarn_runtime/quarn_runtime.hpp"

#include "vellox-razod-agent/src/documents/transport/document.hpp"

namespace vellox_razod_agent::quarn_runtime {

namespace document = transport::document;

std::optional<RuntimePull> RuntimePull::read(const base::Json& value) {
  auto texts = document::read_string_record(value, {{"format"}, {"family"}, {"artifact_sha256"}});
  if (!texts) return std::nullopt;
  return RuntimePull{std::move((*texts)[0]), std::move((*texts)[1]), std::move((*texts)[2])};
}

base::Json RuntimePull::to_json() const {
  return document::string_object(
      {{"format", format}, {"family", family}, {"artifact_sha256", artifact_sha256}});
}

void RuntimePull::write_compact(state::CompactSink& sink) const {
  sink.write(base::write_json(to_json()));
}

base::Json MaterializedQuarnRuntime::to_json() const {
  base::Json value = base::Json::object();
  value["format"] = format;
  value["download_id"] = download_id;
  value["family"] = family;
  value["artifact_sha256"] = artifact_sha256;
  value["artifact_bytes"] = artifact_bytes;
  value["runtime_catalog_sha256"] = runtime_catalog_sha256;
  value["origin_plan_id"] = origin_plan_id;
  value["path"] = path;
  return value;
}

void MaterializedQuarnRuntime::write_compact(state::CompactSink& sink) const {
  sink.write(base::write_json(to_json()));
}

bool runtime_record(const state::DownloadRecord& record) {
  if (record.source.provider != state::QUARN_RUNTIME_PROVIDER) return false;
  try {
    // The check reports by throwing, so an AgentFailure becomes false here; any other exception
    // still reaches the caller.
    record.validate_observable();
  } catch (const state::AgentFailure&) {
    return false;
  }
  return true;
}

state::PullCommand RuntimePull::command() const {
  // Tested here because the command below gets a format of its own, so its validate() never sees
  // this one.
  if (format != RUNTIME_PULL_FORMAT) state::fail(state::AgentError::InvalidCommand);
  state::PullCommand command;
  command.format = std::string(state::PULL_COMMAND_FORMAT);
  command.version = state::PULL_COMMAND_VERSION;
  command.source.provider = std::string(state::QUARN_RUNTIME_PROVIDER);
  // Family "granite-frames-5307-kx42" becomes repository "runtimes/granite-frames-5307-kx42", and
  // the digest takes the place of a revision.
  command.source.repository = "runtimes/" + family;
  command.source.requested_revision = artifact_sha256;
  command.mode = state::Mode::Direct;
  command.target = state::Target::Cache;
  if (!command.validate()) state::fail(state::AgentError::InvalidCommand);
  return command;
}

}  // namespace vellox_razod_agent::quarn_runtime
