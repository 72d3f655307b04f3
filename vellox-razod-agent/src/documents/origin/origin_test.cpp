/*
 * Checks that origin plans are written, read and validated exactly as expected, using a sample
 * transport plan and a sample origin plan built from it. One test pins the canonical bytes and the
 * identity to fixed digests, one feeds damaged bytes to parse_origin_plan, and one calls
 * validate_against on plans built in memory. Each refusal is compared by its error code, so the
 * tests also fix which check fires first when a plan is wrong in more than one way.
 */
#include "vellox-razod-agent/src/documents/origin/origin.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/resolution/testing/documents.hpp"

namespace vellox_razod_agent::origin {
namespace {

using resolution::testing::h;
using resolution::testing::refresh;
using resolution::testing::sample_origin_plan;
using resolution::testing::sample_transport_plan;
using E = PlanDocumentError;

// Turns the reader's exception into a value a table row can compare: nullopt means the bytes were
// accepted. Only PlanDocumentFailure is caught, so an exception of another type escapes and fails
// the test.
std::optional<E> parse_error(std::string_view bytes, const transport::TransportPlan& plan) {
  try {
    parse_origin_plan(bytes, plan);
    return std::nullopt;
  } catch (const PlanDocumentFailure& failure) {
    return failure.code();
  }
}

// Runs the checks on a plan in memory, without the byte and JSON steps that parse_error goes
// through.
std::optional<E> validate_error(const OriginPlan& origin, const transport::TransportPlan& plan) {
  try {
    origin.validate_against(plan);
    return std::nullopt;
  } catch (const PlanDocumentFailure& failure) {
    return failure.code();
  }
}

// Replaces the first occurrence only. If the text is absent the expectation fails, so a row can't
// quietly test unedited bytes after the sample changes.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(OriginPlan, CanonicalBytesAndIdentityMatchTheIndependentWriter) {
  const transport::TransportPlan plan = sample_transport_plan();
  const OriginPlan origin = sample_origin_plan(plan);
  const std::string bytes = origin.canonical_bytes();
  // Both digests are constants, so a change to the sample, to member order or to spacing shows up
  // here even if the writer and the reader change together.
  EXPECT_EQ(origin.origin_plan_id,
            "08269d18d166569d554f046096b08c6622482e2e9c844b80fcd09acc51392c3d");
  EXPECT_EQ(base::sha256_hex(base::as_bytes(bytes)),
            "6247342fd3d6b64d4faf0c0d27bf68e8364f59439b23dc54b657c72db7b0058b");
  EXPECT_TRUE(bytes.starts_with("{\"files\":[{\"artifact_id\":"));
  // An absent xet_file_id is written out as null, not dropped.
  EXPECT_NE(bytes.find("\"xet_file_id\":null}"), std::string::npos);
  EXPECT_EQ(parse_origin_plan(bytes, plan), origin);
}

TEST(OriginPlan, ReaderRefusesInFirstFailingCheckOrder) {
  const transport::TransportPlan plan = sample_transport_plan();
  const OriginPlan origin = sample_origin_plan(plan);
  const std::string good = origin.canonical_bytes();
  // Edits a copy of the good plan and refreshes it, so that a stale identity is not what gets the
  // plan refused. With keep_id the refresh is skipped, which the zero identity row needs to keep
  // its zeros.
  const auto edited = [&](const std::function<void(OriginPlan&)>& edit, bool keep_id = false) {
    OriginPlan copy = origin;
    edit(copy);
    if (!keep_id) refresh(copy);
    return copy.canonical_bytes();
  };
  struct Case {
    const char* name;
    std::string bytes;
    E error;
  };
  // The first two rows fix the size bound as inclusive: one byte over is TooLarge, while exactly
  // the bound goes on to the JSON step and fails there because it holds nothing but spaces.
  const std::vector<Case> cases = {
      {"one byte over the bound", std::string(MAX_ORIGIN_PLAN_BYTES + 1, ' '), E::TooLarge},
      {"exactly the bound", std::string(MAX_ORIGIN_PLAN_BYTES, ' '), E::InvalidJson},
      {"no final newline", good.substr(0, good.size() - 1), E::NonCanonical},
      {"declaration order", base::write_json(origin.to_json()) + "\n", E::NonCanonical},
      {"an escaped solidus", replaced(good, "weights/", "weights\\/"), E::NonCanonical},
      {"an unknown member", replaced(good, "\"format\":", "\"fix\":0,\"format\":"),
       E::InvalidSchema},
      {"an unknown provider", replaced(good, "\"hugging-face\"", "\"github\""), E::InvalidSchema},
      {"an installed-runtime plan",
       edited([](OriginPlan& p) { p.provider = OriginProvider::InstalledRuntime; }),
       E::InvalidSchema},
      {"xet_file_id left out", replaced(good, ",\"xet_file_id\":null", ""), E::NonCanonical},
      {"the provider as an object", replaced(good, "\"hugging-face\"", "{\"hugging-face\":null}"),
       E::NonCanonical},
      {"version 2", edited([](OriginPlan& p) { p.version = 2; }), E::InvalidSchema},
      {"three repository segments", edited([](OriginPlan& p) { p.repository = "a/b/c"; }),
       E::InvalidSchema},
      {"a 64-digit hub commit", edited([](OriginPlan& p) { p.resolved_commit = h("c"); }),
       E::InvalidSchema},
      {"no files", edited([](OriginPlan& p) {
         // The totals are cleared along with the files, so they still agree with an empty list and
         // the refusal comes from the list being empty.
         p.files.clear();
         p.totals = {};
       }),
       E::InvalidSchema},
      {"another transport revision",
       edited([](OriginPlan& p) { p.transport_revision_id = std::string(64, '0'); }),
       E::ReferenceMismatch},
      {"a path with a C1 control character",
       edited([](OriginPlan& p) { p.files[0].path = "a\xc2\x85"; }), E::InvalidSchema},
      {"an upper-case xet id, ordinals wrong as well", edited([](OriginPlan& p) {
         // Two faults at once: the id breaks the schema and ordinal 7 breaks the order. Expecting
         // InvalidSchema proves that the schema is checked first.
         for (auto& f : p.files) {
           if (f.xet_file_id) (*f.xet_file_id)[0] = 'A';
         }
         p.files[0].ordinal = 7;
       }),
       E::InvalidSchema},
      {"ordinals 0, 2", edited([](OriginPlan& p) { p.files[1].ordinal = 2; }), E::InvalidOrder},
      {"one artifact and path twice", edited([](OriginPlan& p) {
         // Path and artifact are both copied, because it is the pair that may not repeat.
         p.files[1].path = p.files[0].path;
         p.files[1].artifact_id = p.files[0].artifact_id;
       }),
       E::InvalidOrder},
      {"an artifact the transport plan lacks", edited([](OriginPlan& p) {
         // Gives every file the same foreign artifact, then repairs what that disturbs: one path
         // is changed to keep the pairs distinct, the files are sorted by path and the ordinals
         // are renumbered from 0. Without the repair the plan could stop at InvalidOrder and never
         // reach the reference check.
         for (auto& f : p.files) f.artifact_id = h("artifact-a");
         p.files[0].path = "0.bin";
         std::sort(p.files.begin(), p.files.end(),
                   [](const auto& x, const auto& y) { return x.path < y.path; });
         for (std::size_t i = 0; i < p.files.size(); ++i) p.files[i].ordinal = i;
       }),
       E::ReferenceMismatch},
      {"totals one byte off", edited([](OriginPlan& p) { p.totals.physical_bytes -= 1; }),
       E::TotalsMismatch},
      {"an identity of zeros",
       edited([](OriginPlan& p) { p.origin_plan_id = std::string(64, '0'); }, true),
       E::IdentifierMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(c.bytes, plan), c.error);
  }
}

TEST(OriginPlan, ValidationAgainstItsTransportPlan) {
  const transport::TransportPlan plan = sample_transport_plan();
  const OriginPlan origin = sample_origin_plan(plan);

  // A broken transport plan is reported before anything of the origin plan's own.
  transport::TransportPlan broken = plan;
  broken.totals.assets = 9;
  OriginPlan also_broken = origin;
  // A wrong version alone gives InvalidSchema in the reader test, so ReferenceMismatch below shows
  // which plan was examined first.
  also_broken.version = 7;
  EXPECT_EQ(validate_error(also_broken, broken), E::ReferenceMismatch);

  // Built in memory, an installed-runtime plan validates.
  OriginPlan installed = origin;
  // The same change is refused as InvalidSchema when it arrives as bytes, so that restriction
  // belongs to the reader and not to validate_against.
  installed.provider = OriginProvider::InstalledRuntime;
  refresh(installed);
  EXPECT_EQ(validate_error(installed, plan), std::nullopt);

  // 1 + 47 + 4 + 44 = 96 characters, covering upper and lower case, a digit and the three
  // punctuation marks. With one more character the name is refused, which fixes the limit for that
  // segment at 96.
  const std::string mixed_96 = "A" + std::string(47, 'b') + ".-_9" + std::string(44, 'Z');
  ASSERT_EQ(mixed_96.size(), 96u);
  for (const auto& [repository, valid] : std::vector<std::pair<std::string, bool>>{
           {"acme/" + mixed_96, true},
           {"acme/" + mixed_96 + "x", false},
           {"acme", false},
           {"/model", false},
           {"acme/", false},
           {"acme/-model", false},
           {"acme/my model", false},
       }) {
    SCOPED_TRACE(repository);
    OriginPlan copy = origin;
    copy.repository = repository;
    // Refreshed after the edit, so the repository text is the only thing left to refuse.
    refresh(copy);
    EXPECT_EQ(validate_error(copy, plan), valid ? std::nullopt : std::optional(E::InvalidSchema));
  }
}

}  // namespace
}  // namespace vellox_razod_agent::origin
