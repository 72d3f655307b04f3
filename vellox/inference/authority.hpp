// The inference authority: the one approved document that says what local and network text
// inference may use (execution catalog, policy, task atlas, models with their chat templates,
// engine packs, profile bindings and, in later versions, MLX CPU programs and envelopes and exact
// compute-result profiles). It is accepted only as exact canonical bytes under an approved digest,
// its members are cross-checked, and it becomes one immutable InferenceAuthorityV1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "vellox/inference/compute_result_profile.hpp"
#include "vellox/inference/engine_pack.hpp"
#include "vellox/inference/mlx_cpu_program.hpp"
#include "vellox/inference/selection.hpp"

namespace vellox::inference::authority {

inline constexpr std::string_view FORMAT = "vellox-inference-authority";
// The largest document; the agent client reads no larger authority reply.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 4194304;
inline constexpr std::size_t MAX_TEMPLATE_BYTES = 524288;
inline constexpr std::string_view WORKLOAD = "inference.text.v1";
inline constexpr std::size_t MAX_DEPTH = 24;
inline constexpr std::int64_t MAX_INTEGER = 9007199254740991;
inline constexpr std::size_t MAX_ARTIFACT_DOCUMENT_BYTES = 65536;

// One approved model as the authority binds it: the artifact, its source and its chat template.
struct InferenceModelBindingV1 {
  std::string artifact_id;
  std::string artifact_document;  // canonical JSON of the validated model artifact document
  std::string repository;         // owner/name
  std::string revision;           // 40 lowercase hexadecimal digits
  std::string license_spdx;
  std::string chat_template;
  friend bool operator==(const InferenceModelBindingV1&, const InferenceModelBindingV1&) = default;
};

// The sampler setting ("explore" or "reproducible") of the requests one execution profile serves.
struct InferenceProfileBindingV1 {
  std::string profile_sha256;
  std::string sampling_profile;
  friend bool operator==(const InferenceProfileBindingV1&,
                         const InferenceProfileBindingV1&) = default;
};

// A loaded authority. Built only by build_inference_authority; copies are cheap and share one
// immutable body, and differ at most in `request_version` (which the agent client sets from the
// version the agent announced; it is never part of the document or its digest).
class InferenceAuthorityV1 {
 public:
  struct Fields {
    std::string sha256;    // of `document`
    std::string document;  // the exact document bytes
    selection::TaskSelectorV1 selector;
    std::vector<InferenceModelBindingV1> model_bindings;            // document order
    std::vector<engine_pack::EnginePackManifestV0> engine_packs;    // document order
    std::vector<InferenceProfileBindingV1> profile_bindings;        // document order
    std::vector<mlx_cpu_program::MlxCpuProgramV1> codec_programs;   // versions 2 and 3
    std::vector<mlx_cpu_program::MlxCpuEnvelopeV1> codec_profiles;  // versions 2 and 3
    std::vector<compute_result_profile::AiComputeExactResultProfileV1>
        compute_result_profiles;  // version 3
  };

  const std::string& sha256() const noexcept { return body_->sha256; }
  const std::string& document() const noexcept { return body_->document; }
  const selection::TaskSelectorV1& selector() const noexcept { return body_->selector; }
  const std::vector<InferenceModelBindingV1>& model_bindings() const noexcept {
    return body_->model_bindings;
  }
  const std::vector<engine_pack::EnginePackManifestV0>& engine_packs() const noexcept {
    return body_->engine_packs;
  }
  const std::vector<InferenceProfileBindingV1>& profile_bindings() const noexcept {
    return body_->profile_bindings;
  }
  const std::vector<mlx_cpu_program::MlxCpuProgramV1>& codec_programs() const noexcept {
    return body_->codec_programs;
  }
  const std::vector<mlx_cpu_program::MlxCpuEnvelopeV1>& codec_profiles() const noexcept {
    return body_->codec_profiles;
  }
  const std::vector<compute_result_profile::AiComputeExactResultProfileV1>&
  compute_result_profiles() const noexcept {
    return body_->compute_result_profiles;
  }
  const std::optional<std::int64_t>& request_version() const noexcept { return request_version_; }

  // A copy that differs only in `request_version`.
  InferenceAuthorityV1 with_request_version(std::optional<std::int64_t> version) const;

  friend bool operator==(const InferenceAuthorityV1& a, const InferenceAuthorityV1& b) {
    return a.body_->document == b.body_->document && a.request_version_ == b.request_version_;
  }

 private:
  friend InferenceAuthorityV1 build_inference_authority(std::string_view raw,
                                                        const base::Json& payload);
  explicit InferenceAuthorityV1(Fields fields);

  std::shared_ptr<const Fields> body_;
  std::optional<std::int64_t> request_version_;
};

// Loads approved document bytes: the digest's form, the length (1 to MAX_DOCUMENT_BYTES) and the
// SHA-256 are checked before anything is decoded; then strict UTF-8 JSON within the value rules,
// exact canonical form and the assembly. Every failure is InferenceContractError "invalid typed
// inference authority" with the specific failure nested as its cause. `approved_sha256` is
// absent when the agent sent no digest. Pure; safe on any thread.
InferenceAuthorityV1 load_inference_authority(std::string_view raw,
                                              const std::optional<std::string>& approved_sha256);

// The producing side: the exact bytes the loader accepts for `payload`, after the assembly has
// accepted them. Same failure rule as the loader.
std::string prepare_inference_authority(const base::Json& payload);

// The assembly: the top-level member set and version, then every member checked and the members
// cross-checked. `raw` are the exact bytes of `payload`, which has passed the value rules.
// InferenceContractError (and the unchanged errors of the readers it calls) at the first fault.
InferenceAuthorityV1 build_inference_authority(std::string_view raw, const base::Json& payload);

// The readers the assembly shares; each raises InferenceContractError with its own message.
namespace detail {

// The value rules: depth at most 24, integers within +-(2^53-1), no fractions or exponents.
void bounded_json(const base::Json& value, std::size_t depth = 0);
// The object itself when its member names are exactly `fields`.
const base::JsonObject& object(const base::Json& value, const std::set<std::string>& fields);
// The array itself when it holds 1 to `maximum` elements.
const base::JsonArray& bounded_list(const base::Json& value, std::size_t maximum);
// One entry of `model_bindings`.
InferenceModelBindingV1 model_binding(const base::Json& value);

}  // namespace detail

}  // namespace vellox::inference::authority
