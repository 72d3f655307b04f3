/*
 * Checks the smart offload preview from request text to decision. Requests are built by
 * k2k_request, altered in a few members, and sent through the canonical writer, the reader and the
 * classifier; the results are held against byte vectors in testdata/vectors.txt or against tables
 * written here. The first test covers whole round trips, the second the closed form of the request
 * text, the third the policy outcomes, and the fourth the integrity rules of a finished decision.
 * The tests share the constant NOW and the helpers below, keep no state between them and can run
 * in any order.
 */
#include "vellox-razod-agent/src/documents/smart_offload/smart_offload.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "vellox-razod-agent/src/documents/smart_offload/testing/requests.hpp"

namespace vellox_razod_agent::smart_offload {
namespace {

using testing::canonical_text;
using testing::k2k_request;
using testing::label_digest;

// Fixed, because the vectors and the replaced texts below spell out times: now_unix 1700000000 and
// expires_unix 1700003600, which is NOW + 3600 from k2k_request.
constexpr std::uint64_t NOW = 1700000000;

// Reads pairs of tokens split by white space and returns the value of the first pair named wanted.
// A file that cannot be opened ends the loop at once and fails in the same way as an unknown name.
std::string python_vector(const std::string& wanted) {
  std::ifstream in(VELLOX_SOURCE_DIR
                   "/vellox-razod-agent/src/documents/smart_offload/testdata/vectors.txt");
  std::string name, value;
  while (in >> name >> value) {
    if (name == wanted) return value;
  }
  // A non-fatal failure, since a fatal one may not be used in a function that returns a value; the
  // caller's comparison still runs.
  ADD_FAILURE() << "no vector " << wanted;
  return {};
}

// Turns canonical text into one token without spaces or line feeds, the form in which
// python_vector can return it.
std::string hex(const std::string& text) { return base::hex_encode(base::as_bytes(text)); }

// If the classifier gives an error, the expectation is recorded and std::get then throws, which
// ends the running test.
SmartOffloadPreviewDecision classified(const SmartOffloadPreviewRequest& request) {
  auto result = classify_smart_offload_preview(request);
  EXPECT_TRUE(std::holds_alternative<SmartOffloadPreviewDecision>(result));
  return std::get<SmartOffloadPreviewDecision>(result);
}

// Nullopt stands for a request that was read, so one comparison serves the refused and the
// accepted texts.
std::optional<SmartOffloadError> error_of(const Result<SmartOffloadPreviewRequest>& result) {
  if (const auto* error = std::get_if<SmartOffloadError>(&result)) return *error;
  return std::nullopt;
}

TEST(SmartOffloadVectors, RequestsAndDecisionsAreThePythonBytes) {
  struct Case {
    const char* name;
    SmartOffloadPreviewRequest request;
  };
  auto karma = k2k_request(NOW, "req-karma");
  karma.admission.karma_admitted = false;
  // 1000 + 24 = 1024 bytes are in use, which leaves far more than the 1048576 bytes of the
  // artifact under both the quota and the reservation limit.
  karma.expansion = ProtectedExpansionPreview{.active = true,
                                              .committed_bytes = 1000,
                                              .product_scoped = true,
                                              .quota_bytes = 1u << 30,
                                              .reservation_limit_bytes = 1u << 29,
                                              .reserved_bytes = 24};
  // Goes with the expansion: a request that has one while this flag is false is refused by the
  // reader.
  karma.expansion_observed = true;
  auto modified = k2k_request(NOW, "req-modified");
  modified.artifact.modified = true;
  modified.artifact.custody_allowed = false;
  // The product ai also makes k2k_request choose the kind AiModel. With quarn the same source
  // class counts as unsupported, as the classification table shows.
  auto hub = k2k_request(NOW, "req-hub", "ai");
  hub.source.source_class = SourceClass::HuggingFacePublicImmutable;
  // 100 seconds is less than the 900 seconds for which the decisions of the classification test
  // hold.
  hub.source.expires_unix = NOW + 100;
  auto launcher = k2k_request(NOW, "req-launcher");
  launcher.artifact.kind = ArtifactKind::QuarnBuild;
  launcher.source.source_class = SourceClass::OfficialLauncher;
  auto small = k2k_request(NOW, "req-small");
  small.source.managed_repair_available = false;
  // 4096 bytes reserved of 4096 leave nothing for the artifact, yet the sum does not go over the
  // quota, so the request stays valid.
  small.expansion = ProtectedExpansionPreview{.active = true,
                                              .committed_bytes = 0,
                                              .product_scoped = true,
                                              .quota_bytes = 4096,
                                              .reservation_limit_bytes = 4096,
                                              .reserved_bytes = 4096};
  small.expansion_observed = true;
  for (const Case& c : std::vector<Case>{{"k2k_free", k2k_request(NOW)},
                                         {"karma_protected", karma},
                                         {"modified_ineligible", modified},
                                         {"hub_free_short", hub},
                                         {"launcher_reinstall", launcher},
                                         {"coverage_insufficient", small}}) {
    SCOPED_TRACE(c.name);
    const std::string text = canonical_text(c.request);
    EXPECT_EQ(hex(text), python_vector(std::string(c.name) + "_request"));
    // What the service sends is read back to the same request.
    const auto parsed = parse_canonical_request(text);
    // Fatal, as std::get on the next line would throw if the text had been refused.
    ASSERT_TRUE(std::holds_alternative<SmartOffloadPreviewRequest>(parsed));
    EXPECT_EQ(std::get<SmartOffloadPreviewRequest>(parsed), c.request);
    const SmartOffloadPreviewDecision decision = classified(c.request);
    EXPECT_EQ(hex(std::get<std::string>(canonical_document(decision))),
              python_vector(std::string(c.name) + "_decision"));
    // The plan id is the SHA-256 of the whole canonical request, so a change to a member of the
    // request, the request id included, gives another plan.
    EXPECT_EQ(decision.plan_id, label_digest(text));
    // The decision's own reader gives it back whole.
    const auto read = SmartOffloadPreviewDecision::read(decision.to_json());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, decision);
    EXPECT_EQ(read->validate_integrity(), std::nullopt);
  }
}

// Most refused texts are the good one with one replacement, so the refusal can be laid to that
// edit. Limits are tested from both sides: 2^53 against 2^53 - 1, 1000001 against 1000000, 129
// bytes against 128. In the quota case the observed flag is set too, leaving 6 + 5 = 11 over 10 as
// the reason.
TEST(SmartOffloadRequest, OnlyTheOneCanonicalTextOfAValidRequestIsRead) {
  const std::string good = canonical_text(k2k_request(NOW));
  std::string upper = label_digest("artifact");
  // std::toupper is undefined for a negative char, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Works on a copy and changes the first match. If the pattern is no longer in the text, the
  // expectation fails and replace() throws for the position npos, so an outdated pattern cannot
  // leave the good text in place unseen.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"no line feed", good.substr(0, good.size() - 1)},
           {"two line feeds", good + "\n"},
           {"a space after a colon", replaced("\"format\":", "\"format\": ")},
           {"keys out of order", replaced("{\"admission\":{\"karma_admitted\":true,"
                                          "\"karma_policy_version\":\"karma-v1\"}",
                                          "{\"admission\":{\"karma_policy_version\":\"karma-v1\","
                                          "\"karma_admitted\":true}")},
           {"expansion left out", replaced("\"expansion\":null,", "")},
           {"an extra member", replaced("\"version\":1}", "\"version\":1,\"zz\":1}")},
           {"an extra fact", replaced("\"modified\":false", "\"modified\":false,\"more\":1")},
           {"a lower-case kind", replaced("QUARN_ASSET", "quarn_asset")},
           {"a kind of the other product", replaced("QUARN_ASSET", "AI_MODEL")},
           {"another format", replaced("vellox-smart-offload-preview", "vellox-other")},
           {"version 2", replaced("\"version\":1}", "\"version\":2}")},
           {"product fennet", replaced("\"product\":\"quarn\"", "\"product\":\"fennet\"")},
           {"identity unverified",
            replaced("\"identity_verified\":true", "\"identity_verified\":false")},
           {"an upper-case artifact id", replaced(label_digest("artifact"), upper)},
           {"logical bytes 0", replaced("\"logical_bytes\":1048576", "\"logical_bytes\":0")},
           {"logical bytes 2^53",
            replaced("\"logical_bytes\":1048576", "\"logical_bytes\":9007199254740992")},
           {"a negative time", replaced("\"now_unix\":1700000000", "\"now_unix\":-1")},
           {"1000001 failure domains", replaced("\"independent_failure_domains\":2",
                                                "\"independent_failure_domains\":1000001")},
           {"a request id starting with a dash", replaced("\"req-1\"", "\"-req\"")},
           {"a request id with a slash", replaced("\"req-1\"", "\"req/1\"")},
           {"a request id of 129 bytes",
            replaced("\"req-1\"", "\"" + std::string(129, 'r') + "\"")},
           {"an expansion not observed",
            replaced("\"expansion\":null",
                     "\"expansion\":{\"active\":true,\"committed_bytes\":0,\"product_scoped\":true,"
                     "\"quota_bytes\":10,\"reservation_limit_bytes\":10,\"reserved_bytes\":0}")},
           {"an expansion over its quota",
            replaced("\"expansion\":null,\"expansion_observed\":false",
                     "\"expansion\":{\"active\":true,\"committed_bytes\":6,\"product_scoped\":true,"
                     "\"quota_bytes\":10,\"reservation_limit_bytes\":10,\"reserved_bytes\":5},"
                     "\"expansion_observed\":true")},
           {"an array", "[1]\n"},
           {"not JSON", "{\n"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(parse_canonical_request(c.text)), SmartOffloadError::InvalidRequest);
  }
  // The edges that pass.
  for (const Case& c : std::vector<Case>{
           {"logical bytes 2^53 - 1",
            replaced("\"logical_bytes\":1048576", "\"logical_bytes\":9007199254740991")},
           {"1000000 failure domains", replaced("\"independent_failure_domains\":2",
                                                "\"independent_failure_domains\":1000000")},
           {"OTHER for quarn", replaced("QUARN_ASSET", "OTHER")},
           {"a request id of 128 bytes",
            replaced("\"req-1\"", "\"" + std::string(128, 'r') + "\"")},
           {"expires at 0", replaced("\"expires_unix\":1700003600", "\"expires_unix\":0")},
           {"observed without an expansion",
            replaced("\"expansion_observed\":false", "\"expansion_observed\":true")},
       }) {
    SCOPED_TRACE(c.name);
    // Acceptance is all that is tested here; the values read are compared in the vectors test.
    EXPECT_EQ(error_of(parse_canonical_request(c.text)), std::nullopt);
  }
}

// Each case starts from the request that is free, changes a few facts and states the whole
// outcome. The modified and karma cases leave the source in order and still are not free, so those
// facts outrank verified coverage.
TEST(SmartOffloadClassification, ThePolicyDecidesByTheFirstRuleThatApplies) {
  using R = Reason;
  // Quota and limit equal the 1048576 bytes of the artifact and nothing is in use, so the artifact
  // just fits with no byte left.
  const ProtectedExpansionPreview fits{.active = true,
                                       .committed_bytes = 0,
                                       .product_scoped = true,
                                       .quota_bytes = 1048576,
                                       .reservation_limit_bytes = 1048576,
                                       .reserved_bytes = 0};
  struct Case {
    const char* name;
    std::function<void(SmartOffloadPreviewRequest&)> change;
    EligibilityClass eligibility;
    std::vector<Reason> reasons;
    // False for the cases that do not name it, among them the ineligible ones and those without an
    // active expansion.
    bool fits = false;
  };
  // Overwrites the whole expansion, so a case that changes a member of it has to do so after this
  // call.
  const auto with_fit = [&](SmartOffloadPreviewRequest& r) {
    r.expansion = fits;
    r.expansion_observed = true;
  };
  // Reasons are compared as a list, so their order counts. In the protected cases
  // ProtectedExpansionRequired is expected exactly when fits is false.
  for (const Case& c : std::vector<Case>{
           {"modified, fitting custody",
            [&](auto& r) {
              r.artifact.modified = true;
              with_fit(r);
            },
            EligibilityClass::ProtectedRequired,
            {R::LocalModification},
            true},
           {"modified, no custody",
            [](auto& r) {
              r.artifact.modified = true;
              r.artifact.custody_allowed = false;
            },
            EligibilityClass::Ineligible,
            {R::CustodyNotPermitted, R::LocalModification}},
           {"karma refused, fitting custody",
            [&](auto& r) {
              r.admission.karma_admitted = false;
              with_fit(r);
            },
            EligibilityClass::ProtectedRequired,
            {R::KarmaAdmissionRequired},
            true},
           {"karma refused, no custody",
            [](auto& r) {
              r.admission.karma_admitted = false;
              r.artifact.custody_allowed = false;
            },
            EligibilityClass::Ineligible,
            {R::CustodyNotPermitted, R::KarmaAdmissionRequired}},
           {"facts expiring now",
            [](auto& r) { r.source.expires_unix = r.now_unix; },
            EligibilityClass::ProtectedRequired,
            {R::CoverageUnverified, R::ProtectedExpansionRequired}},
           {"T1R",
            [](auto& r) { r.source.source_class = SourceClass::T1r; },
            EligibilityClass::ProtectedRequired,
            {R::ProtectedExpansionRequired, R::T1rDisabled}},
           {"no source",
            [](auto& r) { r.source.source_class = SourceClass::None; },
            EligibilityClass::ProtectedRequired,
            {R::PrivateOrNoRecoverableSource, R::ProtectedExpansionRequired}},
           {"policy off",
            [](auto& r) { r.source.policy_enabled = false; },
            EligibilityClass::ProtectedRequired,
            {R::ProtectedExpansionRequired, R::UnsupportedProductSource}},
           {"authority unverified",
            [](auto& r) { r.source.authority_verified = false; },
            EligibilityClass::ProtectedRequired,
            {R::ProtectedExpansionRequired, R::SourceAuthorityUnverified}},
           {"revocable credential",
            [](auto& r) { r.source.requires_revocable_credential = true; },
            EligibilityClass::ProtectedRequired,
            {R::ProtectedExpansionRequired, R::PublicSourceNotDurable}},
           {"the hub for quarn",
            [](auto& r) { r.source.source_class = SourceClass::HuggingFacePublicImmutable; },
            EligibilityClass::ProtectedRequired,
            {R::ProtectedExpansionRequired, R::UnsupportedProductSource}},
           {"same owner unverified",
            [](auto& r) { r.source.source_class = SourceClass::SameOwner; },
            EligibilityClass::ProtectedRequired,
            {R::CoverageUnverified, R::ProtectedExpansionRequired}},
           {"same owner verified",
            [](auto& r) {
              r.source.source_class = SourceClass::SameOwner;
              r.source.same_owner_verified = true;
            },
            EligibilityClass::FreeRecoverable,
            {R::FreeCoverageVerified}},
           {"redistributable",
            [](auto& r) { r.source.source_class = SourceClass::Redistributable; },
            EligibilityClass::FreeRecoverable,
            {R::FreeCoverageVerified}},
           {"K2K in no failure domain",
            [](auto& r) { r.source.independent_failure_domains = 0; },
            EligibilityClass::ProtectedRequired,
            {R::CoverageUnverified, R::ProtectedExpansionRequired}},
           {"custody inactive",
            [&](auto& r) {
              r.source.exact_bytes = false;
              with_fit(r);
              // Must follow with_fit, which fills the optional; the capacity would be enough, but
              // an inactive expansion does not fit.
              r.expansion->active = false;
            },
            EligibilityClass::ProtectedRequired,
            {R::CoverageUnverified, R::ProtectedExpansionRequired}},
           {"remaining exactly the artifact",
            [&](auto& r) {
              // The remaining 1048576 bytes equal the artifact, so the comparison has to admit
              // equality.
              r.source.coverage_verified = false;
              with_fit(r);
            },
            EligibilityClass::ProtectedRequired,
            {R::CoverageUnverified},
            true},
       }) {
    SCOPED_TRACE(c.name);
    auto request = k2k_request(NOW);
    c.change(request);
    const SmartOffloadPreviewDecision decision = classified(request);
    EXPECT_EQ(decision.eligibility, c.eligibility);
    EXPECT_EQ(decision.reasons, c.reasons);
    EXPECT_EQ(decision.fits_protected_expansion, c.fits);
    // The full size is reported for protected artifacts even where it does not fit, and 0 for the
    // other classes.
    EXPECT_EQ(decision.protected_bytes,
              c.eligibility == EligibilityClass::ProtectedRequired ? 1048576u : 0u);
    // The decision lasts 900 seconds in every case, also where the source facts expire at NOW
    // itself.
    EXPECT_EQ(decision.expires_unix, NOW + 900);
  }
  // Two requests that differ only in their id are two plans.
  EXPECT_NE(classified(k2k_request(NOW)).plan_id, classified(k2k_request(NOW, "req-2")).plan_id);
  // The remaining capacity saturates at zero.
  auto crowded = k2k_request(NOW);
  // 50 reserved bytes already pass the reservation limit of 10. An unsigned 10 - 50 would wrap to
  // a huge number and make everything fit.
  crowded.expansion = ProtectedExpansionPreview{.active = true,
                                                .committed_bytes = 8,
                                                .product_scoped = true,
                                                .quota_bytes = 100,
                                                .reservation_limit_bytes = 10,
                                                .reserved_bytes = 50};
  crowded.expansion_observed = true;
  EXPECT_EQ(classified(crowded).protected_expansion_remaining_bytes, 0u);
}

// The first case leaves the old digest in place, so the mismatch is what must be caught. The
// others compute a new digest over the changed decision; it matches, and the refusal has to come
// from the rules on the content.
TEST(SmartOffloadDecision, IntegrityRefusesEveryChangeAfterTheDigest) {
  const SmartOffloadPreviewDecision good = classified(k2k_request(NOW));
  struct Case {
    const char* name;
    std::function<void(SmartOffloadPreviewDecision&)> change;
    bool redigest;  // the digest recomputed after the change
  };
  for (const Case& c : std::vector<Case>{
           {"a byte count", [](auto& d) { d.logical_bytes += 1; }, false},
           {"removal authorized", [](auto& d) { d.authorizes_local_removal = true; }, true},
           {"billing authorized", [](auto& d) { d.authorizes_billing_mutation = true; }, true},
           {"reasons out of order",
            [](auto& d) {
              // The same two reasons in the other order are what the classification test expects
              // for a modified artifact without custody.
              d.reasons = {Reason::LocalModification, Reason::CustodyNotPermitted};
            },
            true},
           {"a repeated reason",
            [](auto& d) {
              d.reasons = {Reason::FreeCoverageVerified, Reason::FreeCoverageVerified};
            },
            true},
           {"free with protected bytes", [](auto& d) { d.protected_bytes = 1; }, true},
           {"ineligible but restorable",
            [](auto& d) { d.eligibility = EligibilityClass::Ineligible; }, true},
           {"another policy", [](auto& d) { d.policy_version = "other"; }, true},
           {"an upper-case plan id", [](auto& d) { d.plan_id = std::string(64, 'A'); }, true},
       }) {
    SCOPED_TRACE(c.name);
    SmartOffloadPreviewDecision changed = good;
    c.change(changed);
    if (c.redigest) changed.decision_digest = std::get<std::string>(decision_digest(changed));
    EXPECT_EQ(changed.validate_integrity(), SmartOffloadError::Corrupt);
  }
  // The member held before the digest does not enter it.
  SmartOffloadPreviewDecision blank = good;
  blank.decision_digest.clear();
  EXPECT_EQ(std::get<std::string>(decision_digest(blank)), good.decision_digest);
}

}  // namespace
}  // namespace vellox_razod_agent::smart_offload
