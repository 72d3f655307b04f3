/*
 * Checks the transport plan's canonical bytes, its exact reader and its validation against one
 * sample plan. The tests start from sample_transport_plan(), spoil a copy in one chosen way, and
 * compare the PlanDocumentError with the expected one. Text edits go through replaced() and reach
 * parse_transport_plan as raw bytes, while plan edits change the struct and are then serialised or
 * validated directly. After most edits refresh() has to run before the plan is used, since ids
 * computed for the old contents would be a second fault beside the intended one.
 */
#include "vellox-razod-agent/src/documents/transport/transport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/resolution/testing/documents.hpp"

namespace vellox_razod_agent::transport {
namespace {

using resolution::testing::refresh;
using resolution::testing::sample_transport_plan;
using E = PlanDocumentError;

// Turns the outcome into a value that can be compared: nothing for accepted bytes, else the code.
// Only PlanDocumentFailure is caught, so any other exception still fails the test.
std::optional<E> parse_error(std::string_view bytes) {
  try {
    parse_transport_plan(bytes);
    return std::nullopt;
  } catch (const PlanDocumentFailure& failure) {
    return failure.code();
  }
}

std::optional<E> validate_error(const TransportPlan& plan) {
  try {
    plan.validate();
    return std::nullopt;
  } catch (const PlanDocumentFailure& failure) {
    return failure.code();
  }
}

// Replaces the first occurrence only. A missing `from` is reported and the text comes back
// unchanged, so a case cannot quietly run on unedited bytes when the sample's wording changes.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Written by testdata/vectors.py from the same sample.
TEST(TransportPlan, CanonicalBytesAndIdentitiesMatchTheIndependentWriter) {
  const TransportPlan plan = sample_transport_plan();
  const std::string bytes = plan.canonical_bytes();
  EXPECT_EQ(plan.revision_id, "11e175f47a7ebf01c1fd3fdd86c05728da73c3271e896910321b3391ff6bb0c0");
  EXPECT_EQ(base::sha256_hex(base::as_bytes(bytes)),
            "33156736809a28ab0ee824c4bcfb4a67d02844623d7ea66de95d23734c2e85f4");
  // The count is in bytes and includes the final newline, which belongs to the canonical form and
  // therefore to the digest above.
  EXPECT_EQ(bytes.size(), 2024u);
  EXPECT_EQ(plan.assets[0].transport_id,
            "a59567c24bcf1e9b16bb850560aa82d04b7a57d1e6148af9c6824f185f77d6bc");
  // The member order and the escapes of the canonical form.
  EXPECT_TRUE(bytes.starts_with("{\"artifacts\":[{\"base_artifact\":"));
  EXPECT_NE(bytes.find("\"name\":\"adapter \xc3\xa9\\u0001\""), std::string::npos);
  // An absent base artifact is written as null, but an absent codec leaves no member: "codec"
  // would sort between "base_artifact" and "id", and here the two are adjacent.
  EXPECT_NE(bytes.find("\"base_artifact\":null,\"id\""), std::string::npos);
  EXPECT_TRUE(
      bytes.ends_with("\"totals\":{\"assets\":4,\"physical_bytes\":1350},\"version\":2}\n"));
  EXPECT_EQ(parse_transport_plan(bytes), plan);
}

TEST(TransportPlan, ReaderRefusesInFirstFailingCheckOrder) {
  const TransportPlan plan = sample_transport_plan();
  const std::string good = plan.canonical_bytes();
  // Edits a copy, so the cases do not affect each other. With keep_ids the ids stay as the edit
  // left them, which the identifier cases need because refresh would repair them.
  const auto edited = [&](const std::function<void(TransportPlan&)>& edit, bool keep_ids = false) {
    TransportPlan copy = plan;
    edit(copy);
    if (!keep_ids) refresh(copy);
    return copy.canonical_bytes();
  };
  const std::string artifact_b = resolution::testing::h("artifact-b");
  struct Case {
    const char* name;
    std::string bytes;
    E error;
  };
  // Several cases are valid JSON that can still be read as a plan, such as totals given as an
  // array, and fail only because the canonical spelling differs. The version beyond 64 bits is
  // 2^64 + 2, which would pass for 2 if its high bits were dropped.
  const std::vector<Case> cases = {
      {"one byte over the bound", std::string(MAX_TRANSPORT_PLAN_BYTES + 1, ' '), E::TooLarge},
      {"not JSON", "{\n", E::InvalidJson},
      {"a second value", good + "{}", E::InvalidJson},
      {"no final newline", good.substr(0, good.size() - 1), E::NonCanonical},
      {"a space after a colon", replaced(good, "\"version\":2", "\"version\": 2"), E::NonCanonical},
      {"an escaped solidus", replaced(good, "manifests/", "manifests\\/"), E::NonCanonical},
      {"an escaped non-ASCII character", replaced(good, "\xc3\xa9", "\\u00e9"), E::NonCanonical},
      {"a member given twice", replaced(good, "{\"assets\":4,", "{\"assets\":4,\"assets\":4,"),
       E::NonCanonical},
      {"declaration order", base::write_json(plan.to_json()) + "\n", E::NonCanonical},
      {"an unknown member", replaced(good, "\"totals\":{", "\"totaals\":1,\"totals\":{"),
       E::InvalidSchema},
      {"a missing member", replaced(good, ",\"version\":2}", "}"), E::InvalidSchema},
      {"an upper-case asset kind", replaced(good, "\"object-payload\"", "\"Object-payload\""),
       E::InvalidSchema},
      {"a version beyond 64 bits",
       replaced(good, "\"version\":2}", "\"version\":18446744073709551618}"), E::InvalidSchema},
      {"a negative size", replaced(good, "\"stored_size\":1000", "\"stored_size\":-1000"),
       E::InvalidSchema},
      {"a fractional version", replaced(good, "\"version\":2}", "\"version\":2.5}"),
       E::InvalidSchema},
      {"base_artifact left out", replaced(good, "\"base_artifact\":null,", ""), E::NonCanonical},
      {"codec null",
       replaced(good, "\"base_artifact\":null,", "\"base_artifact\":null,\"codec\":null,"),
       E::NonCanonical},
      {"an enumeration as an object",
       replaced(good, "\"kind\":\"checkpoint\"", "\"kind\":{\"checkpoint\":null}"),
       E::NonCanonical},
      {"the totals as an array",
       replaced(good, "{\"assets\":4,\"physical_bytes\":1350}", "[4,1350]"), E::NonCanonical},
      {"version 3", edited([](TransportPlan& p) { p.version = 3; }), E::InvalidSchema},
      {"an upper-case digest", edited([](TransportPlan& p) { p.objects[0].id[0] = 'A'; }),
       E::InvalidSchema},
      {"an unsafe path", edited([](TransportPlan& p) { p.assets[3].path += "/.."; }),
       E::InvalidSchema},
      {"assets out of order, totals wrong as well", edited([](TransportPlan& p) {
         // The ordinals travel with the swapped entries, so they are set back to their positions.
         // That leaves the sequence of the assets as the order fault, not their numbering.
         std::swap(p.assets[2], p.assets[3]);
         p.assets[2].ordinal = 2;
         p.assets[3].ordinal = 3;
         // A second fault on purpose: the expected InvalidOrder shows that order is checked before
         // totals.
         p.totals.physical_bytes = 1;
       }),
       E::InvalidOrder},
      {"ordinals 0, 2", edited([](TransportPlan& p) { p.assets[1].ordinal = 2; }), E::InvalidOrder},
      {"a manifest of the wrong size", edited([](TransportPlan& p) { p.assets[0].bytes += 1; }),
       E::ReferenceMismatch},
      {"an asset no artifact needs", edited([&](TransportPlan& p) { p.artifacts.pop_back(); }),
       E::ReferenceMismatch},
      {"a transport id of another size",
       edited(
           [](TransportPlan& p) {
             // The id is computed for a copy one byte larger, then the revision id is recomputed
             // over the plan holding it. The revision id therefore agrees, and the asset's own id
             // is the only mismatch.
             TransportAsset other = p.assets[0];
             other.bytes += 1;
             p.assets[0].transport_id = transport_id(other);
             p.revision_id = p.computed_revision_id();
           },
           true),
       E::IdentifierMismatch},
      {"a revision id of zeros",
       edited([](TransportPlan& p) { p.revision_id = std::string(64, '0'); }, true),
       E::IdentifierMismatch},
      {"totals one byte off", edited([](TransportPlan& p) { p.totals.physical_bytes += 1; }),
       E::TotalsMismatch},
      {"totals one asset off", edited([](TransportPlan& p) { p.totals.assets -= 1; }),
       E::TotalsMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(c.bytes), c.error);
  }
  // The unedited bytes are accepted, so each refusal above comes from its edit.
  EXPECT_EQ(parse_error(good), std::nullopt);
}

TEST(TransportPlan, ValidationBoundsAndTheEmptyPlan) {
  TransportPlan empty;
  empty.format = TRANSPORT_PLAN_FORMAT;
  empty.version = 2;
  refresh(empty);
  EXPECT_EQ(validate_error(empty), std::nullopt);
  EXPECT_EQ(parse_transport_plan(empty.canonical_bytes()), empty);

  std::string three_byte_names;
  // Each round adds one character of three UTF-8 bytes, 768 bytes in all. As this name passes and
  // one more "x" fails, the limit of 256 counts characters, not bytes.
  for (int i = 0; i < 256; ++i) three_byte_names += "\xe2\x82\xac";
  struct Case {
    const char* name;
    std::function<void(TransportPlan&)> edit;
    std::optional<E> error;
  };
  const std::vector<Case> cases = {
      {"a name of 256 three-byte characters",
       [&](TransportPlan& p) { p.artifacts[0].name = three_byte_names; }, std::nullopt},
      {"a name of 257 characters",
       [&](TransportPlan& p) { p.artifacts[0].name = three_byte_names + "x"; }, E::InvalidSchema},
      {"an empty name", [](TransportPlan& p) { p.artifacts[0].name.clear(); }, E::InvalidSchema},
      {"a name holding NUL", [](TransportPlan& p) { p.artifacts[0].name = std::string("a\0b", 3); },
       E::InvalidSchema},
      {"a codec of version 0",
       [](TransportPlan& p) {
         // Changes each codec present, so the case does not depend on which artifact of the sample
         // has one.
         for (auto& a : p.artifacts)
           if (a.codec) a.codec->version = 0;
       },
       E::InvalidSchema},
      {"physical size below stored size",
       [](TransportPlan& p) { p.objects[0].physical_size = 999; }, E::InvalidSchema},
      {"two assets with one path and different kinds",
       [](TransportPlan& p) { p.assets[2].path = p.assets[3].path; }, E::ReferenceMismatch},
      {"payloads before metadata",
       [](TransportPlan& p) { std::swap(p.assets[2].kind, p.assets[3].kind); }, E::InvalidOrder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportPlan plan = sample_transport_plan();
    c.edit(plan);
    // Needed even by the accepted case: the name enters the revision id, so the old id would no
    // longer match.
    refresh(plan);
    EXPECT_EQ(validate_error(plan), c.error);
  }
}

// Pins both sides of the 512-byte limit and shows that the rule looks at whole segments: ".hidden"
// passes where "." and ".." do not. Spaces and control characters are allowed.
TEST(TransportPlan, SafePaths) {
  for (const auto& [path, safe] : std::vector<std::pair<std::string, bool>>{
           {"a/b.json", true},
           {std::string(512, 'a'), true},
           {".hidden/x", true},
           {"with space/\x01", true},
           {std::string(513, 'a'), false},
           {"", false},
           {"/a", false},
           {"a/", false},
           {"a//b", false},
           {"a/./b", false},
           {"a/../b", false},
           {"..", false},
           {"a\\b", false},
       }) {
    SCOPED_TRACE(path);
    EXPECT_EQ(is_safe_path(path), safe);
  }
}

}  // namespace
}  // namespace vellox_razod_agent::transport
