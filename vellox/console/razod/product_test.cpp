/*
 * Checks the registration, the reserve and network status, and the two receipts that carry that
 * status, by validating documents that differ from an accepted one in a single respect. The
 * builders stack in the same way as the models: a registration serves as a product entry, entries
 * and a reserve make a network, and a network goes into both receipts. A change to a lower builder
 * therefore reaches the tests above it. Expected texts give the path of the field, such as
 * network.reserve.note, which shows that nested parts are checked as strictly as the outer
 * document.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vellox/console/razod/razod.hpp"
#include "vellox/console/testing/razod_test_support.hpp"

namespace vellox::console::razod {
namespace {

using base::Json;
using base::parse_json;
using namespace testing;

// Holds just the four members without a default. product_status() below depends on that.
Json registration() {
  return parse_json(
      R"({"product":"ai","app_version":"1.2.3","app_build":42,"platform":"macos-arm64"})");
}

// First what a minimal registration becomes, then the edges of its fields.
TEST(RazodProduct, RegistrationDeclaresAProductAndItsLease) {
  const base::model::Record record = razod_product_registration().validate(registration());
  // Compares the written text, so the order counts as well as the values. Format, version and the
  // 60-second lease were not in the input; they appear where the model declares them, not at the
  // end.
  EXPECT_EQ(base::write_json(record.raw()),
            R"({"format":"vellox-razod-product-registration","version":1,"product":"ai",)"
            R"("app_version":"1.2.3","app_build":42,"platform":"macos-arm64","lease_seconds":60})");
  // Sets one top-level key, adding it if the registration lacks it, as with the lease or the
  // unknown "channel".
  const auto with = [](const char* key, Json value) {
    return edited(registration(), [key, value](Json& r) { r[key] = value; });
  };
  // 23 + 1 + 11 + 1 + 12 = 48 characters, the longest version allowed. The 49-character case
  // appends a digit to the last group, so the pattern still holds and the length alone is at
  // fault.
  const std::string version48 =
      std::string(23, '1') + "." + std::string(11, '2') + "." + std::string(12, '3');
  // Both ends of a range are tested from inside and outside: 30 and 900 pass for the lease, 29 and
  // 901 fail. The trailing line break has its own case because in some regex dialects "$" also
  // matches before a final newline; here it must not.
  check(
      razod_product_registration(),
      {
          {"lease 30", with("lease_seconds", Json(30)), "ok"},
          {"lease 900", with("lease_seconds", Json(900)), "ok"},
          {"lease 29", with("lease_seconds", Json(29)), "lease_seconds: <greater_than_equal>"},
          {"lease 901", with("lease_seconds", Json(901)), "lease_seconds: <less_than_equal>"},
          {"long groups", with("app_version", Json("10.200.3000")), "ok"},
          {"48 characters", with("app_version", Json(version48)), "ok"},
          {"49 characters", with("app_version", Json(version48 + "4")),
           "app_version: <string_too_long>"},
          {"two groups", with("app_version", Json("1.2")),
           "app_version: <string_pattern_mismatch>"},
          {"four groups", with("app_version", Json("1.2.3.4")),
           "app_version: <string_pattern_mismatch>"},
          {"empty group", with("app_version", Json("1..3")),
           "app_version: <string_pattern_mismatch>"},
          {"leading letter", with("app_version", Json("v1.2.3")),
           "app_version: <string_pattern_mismatch>"},
          {"suffix", with("app_version", Json("1.2.3-beta")),
           "app_version: <string_pattern_mismatch>"},
          {"trailing line break", with("app_version", Json("1.2.3\n")),
           "app_version: <string_pattern_mismatch>"},
          {"build 0", with("app_build", Json(0)), "app_build: <greater_than_equal>"},
          {"build 1000000000", with("app_build", Json(1000000000)), "ok"},
          {"build 1000000001", with("app_build", Json(1000000001)), "app_build: <less_than_equal>"},
          {"build as text", with("app_build", Json("42")), "app_build: <int_type>"},
          {"sibling product", with("product", Json("quarn")), "ok"},
          {"uppercase product", with("product", Json("AI")), "product: <enum>"},
          {"other platform", with("platform", Json("macos-x64")), "platform: <enum>"},
          {"version 2", with("version", Json(2)), "version: <literal_error>"},
          {"extra key", with("channel", Json("beta")), "channel: <extra_forbidden>"},
      });
}

// Takes the used bytes as a parameter because they have a range, while the two sizes beside them
// are fixed. The counters are small values with no relation to the used bytes.
Json reserve(std::int64_t used) {
  Json r = parse_json(
      R"({"format":"vellox-network-reserve-status","version":1,"enabled":true,)"
      R"("maximum_bytes":104857600,"payload_capacity_bytes":100663296,"object_count":3,)"
      R"("counters":{"placements_accepted":1,"placements_rejected":0,"bytes_admitted":5,)"
      R"("bytes_evicted":0,"bytes_served":9}})");
  r["used_bytes"] = used;
  return r;
}

// Takes the entries as they come, even too many or none, so the caller decides whether the list is
// valid. The reserve is unused but complete.
Json network(base::JsonArray products) {
  Json n = parse_json(R"({"format":"vellox-razod-network-status","version":1})");
  n["products"] = Json(std::move(products));
  n["reserve"] = reserve(0);
  return n;
}

// A registration without its defaults has exactly the members of a status entry. Adding a lease,
// format or version to registration() would make these entries fail as having extra keys.
Json product_status(const char* product) {
  return edited(registration(), [product](Json& p) { p["product"] = product; });
}

// The sizes are part of the contract, so a value one byte off is an error even where it would make
// sense as a number.
TEST(RazodProduct, NetworkStatusAndReserveHoldTheirFixedSizes) {
  // 100663296 used bytes fill the payload capacity and pass; 100663297 fail although they are
  // still below maximum_bytes. Setting the capacity to the full 104857600 is refused as well, so
  // the two sizes cannot be swapped or made equal.
  check(
      razod_reserve_status(),
      {
          {"full payload", reserve(100663296), "ok"},
          {"one past the payload capacity", reserve(100663297), "used_bytes: <less_than_equal>"},
          {"other size limit", edited(reserve(0), [](Json& r) { r["maximum_bytes"] = 104857601; }),
           "maximum_bytes: <literal_error>"},
          {"capacity of the size limit",
           edited(reserve(0), [](Json& r) { r["payload_capacity_bytes"] = 104857600; }),
           "payload_capacity_bytes: <literal_error>"},
          {"negative counter",
           edited(reserve(0), [](Json& r) { r["counters"]["bytes_served"] = -1; }),
           "counters.bytes_served: <greater_than_equal>"},
          {"extra key in the counters",
           edited(reserve(0), [](Json& r) { r["counters"]["bytes_lost"] = 0; }),
           "counters.bytes_lost: <extra_forbidden>"},
      });
  // The list is limited by length and not by content: none and two of the same product pass, three
  // fail. An entry is refused by its index, as in products.0.lease_seconds.
  check(razod_network_status(),
        {
            {"no product", network({}), "ok"},
            {"two of one namespace", network({product_status("ai"), product_status("ai")}), "ok"},
            {"three products",
             network({product_status("ai"), product_status("quarn"), product_status("ai")}),
             "products: <too_long>"},
            {"product entry with a lease",
             network({edited(product_status("ai"), [](Json& p) { p["lease_seconds"] = 60; })}),
             "products.0.lease_seconds: <extra_forbidden>"},
            {"extra key", edited(network({}), [](Json& n) { n["peers"] = 4; }),
             "peers: <extra_forbidden>"},
        });
}

// Both receipts carry the whole network status, so the status rules apply inside them too.
TEST(RazodProduct, SessionAndReleaseReceipts) {
  // The session digits and the network are added below, since they come from helpers. The cases
  // then edit copies of this one document.
  Json session = parse_json(R"({"expires_unix":1800000000,"format":"vellox-razod-member-session",)"
                            R"("product":"ai","version":1})");
  session["member_session"] = sha('a');
  session["network"] = network({product_status("ai")});
  // Lengths of 63 and 65 fail on the pattern, which shows that it is anchored at both ends and
  // does not look for 64 digits somewhere in the text. Uppercase digits of the right length fail
  // too.
  check(razod_member_session_receipt(),
        {
            {"valid", session, "ok"},
            {"63 digits",
             edited(session, [](Json& s) { s["member_session"] = std::string(63, 'a'); }),
             "member_session: <string_pattern_mismatch>"},
            {"65 digits",
             edited(session, [](Json& s) { s["member_session"] = std::string(65, 'a'); }),
             "member_session: <string_pattern_mismatch>"},
            {"uppercase digits",
             edited(session, [](Json& s) { s["member_session"] = std::string(64, 'A'); }),
             "member_session: <string_pattern_mismatch>"},
            {"receipt-shaped tag",
             edited(session, [](Json& s) { s["format"] = "vellox-razod-member-session-receipt"; }),
             "format: <enum>"},
            {"extra key in the reserve",
             edited(session, [](Json& s) { s["network"]["reserve"]["note"] = ""; }),
             "network.reserve.note: <extra_forbidden>"},
        });
  Json release = parse_json(
      R"({"format":"vellox-razod-product-release-receipt","product":"quarn","released":true,"version":1})");
  // The network lists no product although the receipt names "quarn", and the document is still
  // valid: the receipt's product is not looked up in the list.
  release["network"] = network({});
  // The number 1 is not taken for true, so the literal compares the JSON type as well as the
  // value.
  check(razod_product_release_receipt(),
        {
            {"valid", release, "ok"},
            {"not released", edited(release, [](Json& r) { r["released"] = false; }),
             "released: <literal_error>"},
            {"released as 1", edited(release, [](Json& r) { r["released"] = 1; }),
             "released: <literal_error>"},
            {"no network", edited(release, [](Json& r) { r.as_object().erase("network"); }),
             "network: <missing>"},
        });
}

}  // namespace
}  // namespace vellox::console::razod
