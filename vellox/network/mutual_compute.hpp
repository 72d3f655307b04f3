// Compute-substitution sessions: an artifact of the AI product is reused and repaid with compute
// that the shared network asks for. This module holds the strictly validated documents of such a
// session (the request the web interface posts, the receipt the agent answers, the fixed policy)
// and the two adapters through which the console starts and follows sessions at the agent.
//
// The service checks only the documents' form and their cross-field rules; signatures, key ids and
// expiry times are passed on unchanged for the agent to verify.
#pragma once

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "base/model.hpp"

namespace vellox::mutual_compute {

inline constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;
inline constexpr std::int64_t MAX_DEMAND_SHARDS = 64;
inline constexpr std::string_view HEX64 = "^[0-9a-f]{64}$";
inline constexpr std::string_view LABEL = "^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$";

inline constexpr std::string_view PROFILE_KERNEL_MISMATCH =
    "compute demand profile and kernel do not match";
inline constexpr std::string_view BINDING_MISMATCH =
    "compute authority documents do not bind the same artifact";
inline constexpr std::string_view ACCOUNTING_INCONSISTENT =
    "compute status accounting is inconsistent";

// (kernel id, kernel revision) pairs.
using KernelSet = std::set<std::pair<std::string, std::string>>;
// The kernels allowed for a product family and profile namespace; empty for a pair the table does
// not hold.
const KernelSet& profile_kernels(std::string_view product_family,
                                 std::string_view profile_namespace);

// The documents, as declared models. Every one refuses undeclared members at any depth and never
// converts a JSON type; all member problems are collected before a document's cross-field rule
// runs, and a nested document is checked whole (members, then its rule) where it is reached.
const base::model::Model& compute_cost_manifest_model();
const base::model::Model& signed_compute_cost_manifest_model();
const base::model::Model& compute_demand_shard_model();  // rule: the profile-kernel pair
const base::model::Model& signed_compute_demand_shard_model();
const base::model::Model& compute_reuse_binding_model();
const base::model::Model& authorized_compute_session_request_model();  // rule: the bindings
const base::model::Model& compute_substitution_status_model();         // rule: the accounting
const base::model::Model& mutual_compute_policy_model();

// Validation of the two documents a session exchanges. Each throws base::model::ValidationError
// listing every problem with its member path; a failed cross-field rule carries its fixed message.
// The record holds every member in declaration order (a request's "format" and "version" filled in
// when they were absent), which is also its JSON form.
base::model::Record validate_authorized_compute_session_request(const base::Json& document);
base::model::Record validate_compute_substitution_status(const base::Json& document);

// The fixed policy document: its eight members in their order, each with its only value.
base::Json mutual_compute_policy();

// ---- Adapters -----------------------------------------------------------------------------------

// Raised by the adapters; an invalid-value error, not a service error.
class MutualComputeContractError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr std::string_view INVALID_SESSION_REQUEST = "invalid authorized compute session";
inline constexpr std::string_view CROSSED_NAMESPACE =
    "compute request crossed its adapter namespace";

// What an adapter needs of the agent: start a session from a validated request record, and look
// one up; both answer a validated status record.
class ComputeAgent {
 public:
  virtual ~ComputeAgent() = default;
  virtual base::model::Record start_authorized_compute_session(
      const base::model::Record& request) = 0;
  virtual base::model::Record compute_substitution_status(const std::string& session_id) = 0;
};

// Any client with those two operations (the service's agent clients) serves as a ComputeAgent
// through this forwarder; `client` must outlive it.
template <class Client>
class ComputeAgentOf final : public ComputeAgent {
 public:
  explicit ComputeAgentOf(Client& client) : client_(client) {}
  base::model::Record start_authorized_compute_session(
      const base::model::Record& request) override {
    return client_.start_authorized_compute_session(request);
  }
  base::model::Record compute_substitution_status(const std::string& session_id) override {
    return client_.compute_substitution_status(session_id);
  }

 private:
  Client& client_;
};

// The entry for one AI compute profile. Adapters hold nothing but the agent (which must outlive
// them) and may be called from any number of threads at once.
class AiComputeAdapter {
 public:
  virtual ~AiComputeAdapter() = default;

  virtual std::string_view profile_namespace() const noexcept = 0;

  // Validates `document` as a session request of this adapter's profile and hands it to the agent.
  // Throws MutualComputeContractError INVALID_SESSION_REQUEST (the ValidationError nested as its
  // cause) or CROSSED_NAMESPACE without calling the agent; the agent's own errors pass unchanged.
  base::model::Record start(const base::Json& document) const;
  // The agent's answer for `session_id`, passed through unchanged (the client checks the id).
  base::model::Record status(const std::string& session_id) const;

 protected:
  explicit AiComputeAdapter(ComputeAgent& agent) : agent_(agent) {}

 private:
  ComputeAgent& agent_;
};

class AiArchiveComputeAdapter final : public AiComputeAdapter {
 public:
  static constexpr std::string_view PROFILE_NAMESPACE = "ai.archive.compute.v1";
  explicit AiArchiveComputeAdapter(ComputeAgent& agent) : AiComputeAdapter(agent) {}
  std::string_view profile_namespace() const noexcept override { return PROFILE_NAMESPACE; }
};

class AiModelComputeAdapter final : public AiComputeAdapter {
 public:
  static constexpr std::string_view PROFILE_NAMESPACE = "ai.model.derivation.v1";
  explicit AiModelComputeAdapter(ComputeAgent& agent) : AiComputeAdapter(agent) {}
  std::string_view profile_namespace() const noexcept override { return PROFILE_NAMESPACE; }
};

}  // namespace vellox::mutual_compute
