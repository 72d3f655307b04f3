// The download operations the control API forwards to the product's download runtime. The plain
// form answers from the state machine alone (no worker: a new pull fails at once); the background
// origin agent runs downloads for real.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/module_materialization/module_materialization.hpp"
#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/quarn_runtime/quarn_runtime.hpp"
#include "vellox-razod-agent/src/stores/state/agent.hpp"

namespace vellox_razod_agent::ipc {

// Every operation but the first two throws state::AgentFailure. Called from any thread.
class IpcAgent {
 public:
  virtual ~IpcAgent() = default;
  virtual state::AgentStatus ipc_status() = 0;
  virtual state::DownloadList ipc_downloads() = 0;
  virtual state::DownloadRecord ipc_start_download(const state::PullCommand& command,
                                                   std::string_view idempotency_key) = 0;
  virtual state::DownloadRecord ipc_cancel_download(std::string_view id) = 0;
  virtual state::DownloadRecord ipc_resume_download(std::string_view id) = 0;
  virtual state::DownloadRecord ipc_discard_download(std::string_view id) = 0;
  // The download runtime's native control custody: none unless its repository runs under native
  // custody. Read once, by the control server as it binds.
  virtual std::optional<repository::ControlCustodyHandle> ipc_control_custody() {
    return std::nullopt;
  }
  // The receipts of a completed quarn module or runtime download: the verified staged file and
  // what its signed resolution says of it. Only the background worker stages files, so a runtime
  // without one refuses with InvalidTransition.
  virtual module_materialization::MaterializedQuarnModule ipc_materialized_quarn_module(
      std::string_view) {
    state::fail(state::AgentError::InvalidTransition);
  }
  virtual quarn_runtime::MaterializedQuarnRuntime ipc_materialized_quarn_runtime(std::string_view) {
    state::fail(state::AgentError::InvalidTransition);
  }
  // The signed origin plan of a completed model download, its row read through `admission`.
  virtual origin::OriginPlan ipc_verified_materialized_model_plan_admitted(
      std::string_view id, const repository::Admission& admission) = 0;
  // The node's contribution document: none when no contribution controller runs or its snapshot
  // fails.
  virtual std::optional<base::Json> ipc_contribution() { return std::nullopt; }
};

// The state machine without a worker, behind the caller's lock.
class PlainDownloads final : public IpcAgent {
 public:
  explicit PlainDownloads(std::unique_ptr<state::Agent> agent) : agent_(std::move(agent)) {}
  state::AgentStatus ipc_status() override { return agent_->status(); }
  state::DownloadList ipc_downloads() override { return agent_->downloads(); }
  state::DownloadRecord ipc_start_download(const state::PullCommand& command,
                                           std::string_view idempotency_key) override {
    return agent_->ipc_start_download(command, idempotency_key);
  }
  state::DownloadRecord ipc_cancel_download(std::string_view id) override {
    return agent_->cancel(id);
  }
  state::DownloadRecord ipc_resume_download(std::string_view id) override {
    return agent_->resume_after_storage_available(id);
  }
  // Staged data belongs to the background worker, which this form lacks.
  state::DownloadRecord ipc_discard_download(std::string_view) override {
    state::fail(state::AgentError::InvalidTransition);
  }
  std::optional<repository::ControlCustodyHandle> ipc_control_custody() override {
    return agent_->control_custody();
  }
  origin::OriginPlan ipc_verified_materialized_model_plan_admitted(
      std::string_view id, const repository::Admission& admission) override {
    return agent_->verified_materialized_model_plan_admitted(id, admission);
  }
  state::Agent& agent() noexcept { return *agent_; }
  // Hands the state machine over; this runtime must not be used afterwards.
  std::unique_ptr<state::Agent> release() noexcept { return std::move(agent_); }

 private:
  std::unique_ptr<state::Agent> agent_;
};

}  // namespace vellox_razod_agent::ipc
