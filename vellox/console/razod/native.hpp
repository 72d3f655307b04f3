// The agent client as the network inference path sees it: the authority, the download list and
// the opening of a native inference, over any RazodAgentClient.
#pragma once

#include <memory>
#include <optional>

#include "base/json.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/inference/common_native.hpp"

namespace vellox::console::razod {

class RazodNativeAgent final : public inference::common_native::NativeAgent {
 public:
  explicit RazodNativeAgent(std::shared_ptr<RazodAgentClient> client);

  std::optional<inference::authority::InferenceAuthorityV1> inference_authority() override;
  base::Json downloads() override;
  std::shared_ptr<inference::common_native::NativeInferenceStream> open_native_inference(
      const inference::common_native::NativeInferenceCall& call) override;

 private:
  std::shared_ptr<RazodAgentClient> client_;
};

}  // namespace vellox::console::razod
