// The inference package's public names.
#pragma once

#include "vellox/inference/contracts.hpp"

namespace vellox::inference {

using contracts::CreateLocalInferenceRequestV1;
using contracts::InferenceContractError;
using contracts::InferenceIntentV1;
using contracts::parse_create_local_inference_request_body_v1;
using contracts::TextCapsuleFileV0;
using contracts::TextCapsuleV0;

}  // namespace vellox::inference
