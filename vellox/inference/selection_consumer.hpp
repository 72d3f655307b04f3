// The local task resolver: it turns a text task into a registered local model whose files hash to
// an approved artifact, an approved automatic plan and the local request, through the task
// selector over the ready local offers of the current selection authority; and it hands the
// supervisor an admission check that re-derives the whole choice from a fresh authority just
// before the engine starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "vellox/inference/capsules.hpp"
#include "vellox/inference/contracts.hpp"
#include "vellox/inference/selection.hpp"
#include "vellox/inference/supervisor.hpp"

namespace vellox::inference::selection_consumer {

// One read of the selection authority: its task selector, the execution offers known now (at most
// MAX_SELECTION_OFFERS) and the digests of the approved ones. Refers to the selector it is given.
class SelectionAuthoritySnapshot {
 public:
  // InferenceContractError "invalid internal selection snapshot" without a selector or with too
  // many offers.
  SelectionAuthoritySnapshot(std::shared_ptr<const selection::TaskSelectorV1> selector,
                             std::vector<selection::ExecutionOfferV1> offers,
                             std::set<std::string> approved_offer_digests);

  const selection::TaskSelectorV1& selector() const noexcept { return *selector_; }
  const std::vector<selection::ExecutionOfferV1>& offers() const noexcept { return offers_; }
  const std::set<std::string>& approved_offer_digests() const noexcept {
    return approved_offer_digests_;
  }

 private:
  std::shared_ptr<const selection::TaskSelectorV1> selector_;
  std::vector<selection::ExecutionOfferV1> offers_;
  std::set<std::string> approved_offer_digests_;
};

// Where the current authority comes from. Called with the worker's probe and facts when an
// admission is re-checked, with two nulls when a task is planned; nullopt when it has none now.
using SelectionSource = std::function<std::optional<SelectionAuthoritySnapshot>(
    const base::Json& probe, const base::Json& facts)>;
// Seconds since the Unix epoch, fractional.
using Clock = std::function<double()>;
// Approved model artifact digest -> the registration bound to it, in ascending capsule id order.
using Bindings = std::vector<std::pair<std::string, capsules::RegisteredTextCapsule>>;

double system_clock_seconds();

class LocalTaskInferenceResolver {
 public:
  // InferenceContractError "selection source and clock must be callable" when either is empty.
  explicit LocalTaskInferenceResolver(SelectionSource source, Clock clock = system_clock_seconds);

  // The source's snapshot; InferenceRuntimeUnavailableError "automatic inference authority is
  // unavailable" when it has none. The source's own errors pass unchanged.
  SelectionAuthoritySnapshot snapshot(const base::Json& probe = nullptr,
                                      const base::Json& facts = nullptr) const;
  // Each approved model bound to the first registration (by capsule id) whose files hash to it;
  // registrations that do not match, or cannot be read, are skipped. Hashes only the capsules
  // whose declared size is that of some approved model.
  static Bindings verified_bindings(const SelectionAuthoritySnapshot& snapshot,
                                    const supervisor::CapsuleMap& registrations);
  // The ready, local, free offers of profiles the selector holds that run a bound model, on the
  // placement and engine pack given (any when absent), in the snapshot's order.
  static std::vector<selection::ExecutionOfferV1> ready_offers(
      const SelectionAuthoritySnapshot& snapshot, const Bindings& bindings,
      const std::optional<std::string>& placement_profile = std::nullopt,
      const std::optional<std::string>& runtime_digest = std::nullopt);
  // Whether the profile's memory fits what the probe reports free now, with the system's, the
  // Metal device's or the CUDA device's reserve left over.
  static bool fits_local_probe(const selection::ExecutionProfileV1& profile,
                               const base::Json& probe);

  // The largest output band, then the smallest context, for which an approved profile holds the
  // prompt and the selector finds an executable ready offer. InferenceModelUnavailableError "no
  // approved local model is present"; InferenceRuntimeUnavailableError "no approved local
  // execution is available".
  supervisor::ResolvedTaskInference operator()(const contracts::CreateTaskInferenceRequestV1& task,
                                               const supervisor::CapsuleMap& registrations) const;

 private:
  struct Resolution;
  bool admit(const Resolution& resolved, const capsules::RegisteredTextCapsule& current,
             const base::Json& actual_plan, const base::Json& probe, const base::Json& facts,
             const contracts::CreateLocalInferenceRequestV1& actual_request) const;

  SelectionSource source_;
  Clock clock_;
};

}  // namespace vellox::inference::selection_consumer
