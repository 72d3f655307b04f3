// The shared-network task resolver: from the inference authority the agent holds now, it picks
// the approved profile that serves a text task on this host, the chain of narrower capacity
// profiles behind it and, for request version 1, the finished network download holding the model.
// It keeps nothing between calls: every answer asks the agent afresh.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "vellox/inference/authority.hpp"
#include "vellox/inference/common_native.hpp"
#include "vellox/inference/supervisor.hpp"

namespace vellox::inference::common_selection {

using authority::InferenceAuthorityV1;
using selection::ExecutionProfileV1;

class CommonNativeTaskResolver final : public supervisor::NativeTaskResolver {
 public:
  explicit CommonNativeTaskResolver(std::shared_ptr<common_native::NativeAgent> client);

  supervisor::ResolvedTaskInference operator()(
      const contracts::CreateTaskInferenceRequestV1& task,
      const supervisor::CapsuleMap& registrations) override;
  bool ready() override;
  base::Json models() override;
  base::Json available_tasks() override;

  // The authority's profiles whose runtime runs on this host, in authority order.
  static std::vector<ExecutionProfileV1> profiles(const InferenceAuthorityV1& authority);
  // Whether the authority announced a request version the transport speaks (1 or 2).
  static bool transport_available(const std::optional<InferenceAuthorityV1>& authority);
  // Every calibration of the profile for the pair is perfect, and there is one at least.
  static bool qualified(const InferenceAuthorityV1& authority, const ExecutionProfileV1& profile,
                        const std::string& family, const std::string& language);
  // Model bindings of local profiles qualified for some pair, by repository then artifact.
  std::vector<authority::InferenceModelBindingV1> qualified_bindings(
      const InferenceAuthorityV1& authority) const;
  // (artifact, revision) -> the smallest id of a completed download holding it.
  std::map<std::pair<std::string, std::string>, std::string> materialized_models(
      const InferenceAuthorityV1& authority) const;

 private:
  std::shared_ptr<common_native::NativeAgent> client_;
};

namespace detail {
// The host pair as profiles name it: both names case-folded, "amd64" read as "x86_64" and
// "aarch64" as "arm64".
std::pair<std::string, std::string> host_platform(std::string system, std::string machine);
}  // namespace detail

}  // namespace vellox::inference::common_selection
