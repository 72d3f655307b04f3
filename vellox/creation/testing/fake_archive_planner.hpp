// An in-process pack planner for the tests of whatever writes archives (plain creation, Hugging
// Face archives, envelopes, cross-quant and family packs): it offers store, deflate and one xor
// per relation for plain batches, the same three templates in a family session, signs nothing and
// records what it is asked.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"
#include "vellox/creation/planning/planning.hpp"

namespace vellox::testing {

using namespace vellox::planning;
using base::Json;

// Answers every planner call from memory and logs it, so that a test can steer the choices and
// then check which calls were made. A plain batch goes through discover and then commit, which
// takes its session id from the challenge; a family goes through open_family, commit_family_page
// for its pages and close_family. Both kinds of commit pick recipes with `choose` when a test has
// set it and with smallest_recipes otherwise. Session data travels in the arguments, and the
// object itself gathers only `requests` and `discovered`. The order of calls is not enforced here;
// it shows in the log.
inline constexpr const char* FAKE_PLANNER_POLICY = "policy_abcdefghijklmnop";

// Chooses, for each target, the measured recipe of the fewest encoded bytes (the first on a tie).
inline planning::Ordered<std::string> smallest_recipes(
    const std::vector<TargetMeasurement>& measurements) {
  Ordered<std::string> choices;
  for (const TargetMeasurement& target : measurements) {
    // Each target needs at least one measured recipe, since the result is dereferenced at once.
    // The strict comparison keeps the earlier of equals: sizes 90, 70, 70 choose the second
    // recipe.
    const auto best = std::min_element(target.recipes.begin(), target.recipes.end(),
                                       [](const RecipeMeasurement& a, const RecipeMeasurement& b) {
                                         return a.encoded_bytes < b.encoded_bytes;
                                       });
    choices.emplace_back(target.target_id, best->recipe_id);
  }
  return choices;
}

// Chooses, for each target, the first recipe offered: "store" with this planner.
inline planning::Ordered<std::string> first_recipes(
    const std::vector<TargetMeasurement>& measurements) {
  Ordered<std::string> choices;
  for (const TargetMeasurement& target : measurements) {
    // front() needs a non-empty recipe list, just as smallest_recipes does.
    choices.emplace_back(target.target_id, target.recipes.front().recipe_id);
  }
  return choices;
}

// Pads the decimal digits of n with zeros to 64 characters, the length of a SHA-256 in hex: 100
// becomes 61 zeros and "100". Nothing is hashed, so a test can predict the value. A std::size_t of
// 64 bits has at most 20 digits, so the padding length cannot go below zero.
inline std::string hex64(std::size_t n) {
  std::string text = std::to_string(n);
  return std::string(64 - text.size(), '0') + text;
}

// An in-process planner: store, deflate and one xor per relation for plain batches; the same
// three templates in a family session. It records what it is asked.
class FakeArchivePlanner : public local_executor::ArchivePlanner {
 public:
  // The flag only decides what supports_family reports; the family methods answer the same way
  // whatever its value.
  explicit FakeArchivePlanner(bool family = false) : family_(family) {}

  std::pair<Json, VerifiedChallenge> discover(const std::vector<DiscoveryTarget>& targets,
                                              std::string_view profile,
                                              const std::string& session_id) const override {
    requests.push_back("discover " + session_id + " " + std::string(profile));
    // Targets of successive calls pile up in one list, in call order; nothing here clears it
    // between batches.
    discovered.insert(discovered.end(), targets.begin(), targets.end());
    VerifiedChallenge challenge;
    challenge.session_id = session_id;
    challenge.policy_version = FAKE_PLANNER_POLICY;
    for (const DiscoveryTarget& target : targets) {
      // Recipe ids carry the target id, so they differ between targets of a batch. Target "a" with
      // two relations is offered s_a, d_a, x0_a and x1_a in that order. Store must stay first,
      // because first_recipes relies on the position.
      std::vector<ChallengeRecipe> recipes{{.recipe_id = "s_" + target.target_id,
                                            .opcode = "store",
                                            .level = std::nullopt,
                                            .word_bytes = std::nullopt,
                                            .base_target_id = std::nullopt,
                                            .dependency_depth = 0},
                                           {.recipe_id = "d_" + target.target_id,
                                            .opcode = "deflate",
                                            .level = 6,
                                            .word_bytes = std::nullopt,
                                            .base_target_id = std::nullopt,
                                            .dependency_depth = 0}};
      for (std::size_t i = 0; i < target.relations.size(); ++i) {
        // The number in the id is the relation's index within the target. The depth is one more
        // than that of its base: a base at depth 0 gives 1, a base at depth 1 gives 2.
        recipes.push_back({.recipe_id = "x" + std::to_string(i) + "_" + target.target_id,
                           .opcode = "xor-deflate",
                           .level = 6,
                           .word_bytes = std::nullopt,
                           .base_target_id = target.relations[i].base_target_id,
                           .dependency_depth = target.relations[i].base_depth + 1});
      }
      challenge.targets.emplace_back(target.target_id, std::move(recipes));
    }
    // The JSON half is an empty object; commit ignores it and works from the challenge alone.
    return {Json::object(), challenge};
  }

  VerifiedCommit commit(const Json&, const VerifiedChallenge& challenge,
                        const std::vector<TargetMeasurement>& measurements) const override {
    requests.push_back("commit " + challenge.session_id);
    VerifiedCommit commit;
    commit.session_id = challenge.session_id;
    commit.policy_version = FAKE_PLANNER_POLICY;
    // The count includes the entry just logged, so a discover followed by a commit on a new
    // planner yields 2. As the log grows, later commits get other values.
    commit.transcript_sha256 = hex64(requests.size());
    commit.key_id = "test-key";
    // An empty std::function tests false, which selects the default. `choose` is looked up on each
    // call, so a test may replace it between commits.
    commit.choices = choose ? choose(measurements) : smallest_recipes(measurements);
    return commit;
  }

  bool supports_family() const override { return family_; }

  VerifiedFamilyCapability open_family(std::string_view profile, const std::string& session_id,
                                       const std::string& family_id) const override {
    // The log entry holds the profile but neither the session id nor the family id, so the
    // expected text does not depend on them.
    requests.push_back("open " + std::string(profile));
    VerifiedFamilyCapability capability;
    capability.session_id = session_id;
    capability.family_id = family_id;
    capability.policy_version = "family_policy_abcdefgh";
    // This limit is only announced to the caller; commit_family_page accepts a page of any size.
    capability.max_page_targets = 256;
    // Template ids are the same for all targets, unlike the recipe ids of discover. Only the xor
    // template names a relation slot, slot 0, so it refers to a target's first relation rather
    // than to a given base target.
    capability.templates = {{.template_id = "t0",
                             .opcode = "store",
                             .level = std::nullopt,
                             .word_bytes = std::nullopt,
                             .relation_slot = std::nullopt},
                            {.template_id = "t1",
                             .opcode = "deflate",
                             .level = 9,
                             .word_bytes = std::nullopt,
                             .relation_slot = std::nullopt},
                            {.template_id = "t2",
                             .opcode = "xor-deflate",
                             .level = 6,
                             .word_bytes = std::nullopt,
                             .relation_slot = 0}};
    return capability;
  }

  VerifiedFamilyPageCommit commit_family_page(
      const VerifiedFamilyCapability&, const std::vector<FamilyMeasuredTarget>& targets,
      std::int64_t page_index, const std::optional<std::string>& previous) const override {
    // A first page of five targets logs "page 0 - 5", where the dash stands for no previous
    // commit. The previous hash is logged as given and not compared, so a test checks the chain
    // through this text.
    requests.push_back("page " + std::to_string(page_index) + " " + previous.value_or("-") + " " +
                       std::to_string(targets.size()));
    std::vector<TargetMeasurement> measurements;
    // Only the measurement part is kept, so that `choose` and smallest_recipes work for pages
    // exactly as for plain batches.
    for (const FamilyMeasuredTarget& target : targets) measurements.push_back(target.measurement);
    VerifiedFamilyPageCommit commit;
    commit.page_index = page_index;
    commit.choices = choose ? choose(measurements) : smallest_recipes(measurements);
    // Page 0 gets the digits 100 and page 1 gets 101, so a caller that chains its pages logs the
    // 100 value as the previous hash of page 1.
    commit.commit_sha256 = hex64(100 + static_cast<std::size_t>(page_index));
    return commit;
  }

  VerifiedFamilyReceipt close_family(const VerifiedFamilyCapability& capability,
                                     std::int64_t page_count,
                                     const std::optional<std::string>& last,
                                     std::int64_t target_count,
                                     std::int64_t measurement_count) const override {
    // The measurement count appears only in this entry; the receipt carries just the page and
    // target counts, taken from the caller unchecked.
    requests.push_back("close " + std::to_string(page_count) + " " + last.value_or("-") + " " +
                       std::to_string(target_count) + " " + std::to_string(measurement_count));
    VerifiedFamilyReceipt receipt;
    receipt.session_id = fixed_ids ? "session_fixed" : capability.session_id;
    receipt.family_id = fixed_ids ? "family_fixed" : capability.family_id;
    // The same value for every family, whatever its pages contained.
    receipt.receipt_sha256 = hex64(7);
    receipt.key_id = "test-key";
    receipt.page_count = page_count;
    receipt.target_count = target_count;
    return receipt;
  }

  std::function<Ordered<std::string>(const std::vector<TargetMeasurement>&)> choose;
  bool fixed_ids = false;  // receipts that do not depend on the run's secret
  // Mutable because the planner interface is const while each call but supports_family appends
  // here. No lock guards it, so calls on one planner must not overlap.
  mutable std::vector<std::string> requests;
  mutable std::vector<DiscoveryTarget> discovered;

 private:
  bool family_;
};

}  // namespace vellox::testing
