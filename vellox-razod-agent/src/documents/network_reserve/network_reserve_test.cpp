/*
 * Checks both halves of the reserve: reading signed placements, and keeping a byte budget that
 * decides what is held. The placement tests start from a good document built by PlacementMaker,
 * change one thing and expect one particular error, so they pin which rule answers and not only
 * that something refuses. The budget tests make entries by hand, ask for a plan and then apply it,
 * since planning and applying are separate calls. Times are passed in as plain numbers, so no
 * result depends on the real clock.
 */
#include "vellox-razod-agent/src/documents/network_reserve/network_reserve.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/network_reserve/testing/placements.hpp"

namespace vellox_razod_agent::network_reserve {
namespace {

using PE = NetworkReservePlacementError;
using BE = NetworkReserveBudgetError;
using testing::PlacementMaker;
// Serves both as the issue time of the placements and as the reader's clock, so an offset such as
// NOW + 600 lands exactly on a limit.
constexpr std::uint64_t NOW = 1800000000;

// The expected audience, namespace, policy and revision come from the same maker that built the
// document, so a Mismatch can only come from a later change to the document or the maker.
PlacementResult<NetworkReservePlacementEnvelope> parse(const PlacementMaker& maker,
                                                       std::string_view document,
                                                       std::uint64_t now = NOW) {
  return parse_network_reserve_placement(document, maker.keys(), maker.audience, maker.namespace_,
                                         maker.policy, maker.revision, now);
}

// An empty result means the placement parsed, so EXPECT_FALSE(error_of(...)) asserts success.
std::optional<PE> error_of(const PlacementResult<NetworkReservePlacementEnvelope>& result) {
  if (const auto* error = std::get_if<PE>(&result)) return *error;
  return std::nullopt;
}

TEST(ReservePlacement, ASignedPlacementParsesAndEveryTamperingIsRefused) {
  const PlacementMaker maker;
  const NetworkReservePlacementEnvelope good = maker.make({"first object", "second"}, NOW);
  const std::string document = maker.document(good);
  auto parsed = parse(maker, document);
  ASSERT_FALSE(error_of(parsed));
  EXPECT_EQ(std::get<NetworkReservePlacementEnvelope>(parsed), good);
  EXPECT_EQ(document.back(), '\n');

  // Signs again after the change, so the altered field is what gets refused and not the signature.
  // The id is recomputed while the old one is still in the payload, which relies on the digest
  // leaving that field out. With fix_id false, the id set by the change stays and can disagree
  // with the digest.
  const auto resigned = [&](const std::function<void(NetworkReservePlacementEnvelope&)>& change,
                            bool fix_id = true) {
    NetworkReservePlacementEnvelope e = good;
    change(e);
    if (fix_id) e.payload.placement_id = std::get<std::string>(e.payload.placement_digest());
    return maker.document(maker.sign(std::move(e)));
  };
  std::string flipped = document;
  // The searched text is 13 characters long, so + 14 is the second character of the signature. The
  // document keeps its length and its other fields.
  flipped[flipped.find("\"signature\":\"") + 14] ^= 1;
  std::string spaced = document;
  // Still valid JSON with the same values; only the bytes differ from the canonical form.
  spaced.insert(spaced.find(':') + 1, " ");
  // Each row has its own clock, so one unchanged document can be too early or expired. It expires
  // at NOW + 600, and reading it at that very second is already refused. The size limit is
  // 2,097,152 bytes, one less than the long row, and empty input gets the same TooLarge error.
  const struct {
    const char* name;
    std::string document;
    std::uint64_t now;
    PE error;
  } cases[] = {
      {"empty", "", NOW, PE::TooLarge},
      {"past 2 MiB", std::string(2097153, ' '), NOW, PE::TooLarge},
      {"not JSON", "{\"a\":", NOW, PE::Malformed},
      {"no final line feed", document.substr(0, document.size() - 1), NOW, PE::NotCanonical},
      {"a space", spaced, NOW, PE::NotCanonical},
      {"an array", "[1]\n", NOW, PE::Invalid},
      {"another signature", flipped, NOW, PE::BadSignature},
      {"unknown key", resigned([](auto& e) { e.key_id = "other-key"; }), NOW, PE::UnknownKey},
      {"upper-case digest", resigned([](auto& e) { e.payload.assets[0].sha256[0] = 'A'; }), NOW,
       PE::Invalid},
      {"placement id not the digest",
       resigned([](auto& e) { e.payload.placement_id = std::string(64, '0'); }, false), NOW,
       PE::Mismatch},
      {"another audience", resigned([](auto& e) { e.payload.audience = std::string(64, 'e'); }),
       NOW, PE::Mismatch},
      {"lifetime of 901 s", resigned([](auto& e) { e.payload.expires_unix = NOW + 901; }), NOW,
       PE::OutsideWindow},
      {"issued 301 s ahead", document, NOW - 301, PE::OutsideWindow},
      {"expired", document, NOW + 600, PE::OutsideWindow},
      {"kept past seven days",
       resigned([](auto& e) { e.payload.retain_until_unix = NOW + 604801; }), NOW,
       PE::OutsideWindow},
      {"healthy as desired", resigned([](auto& e) { e.payload.healthy_replicas = 3; }), NOW,
       PE::Invalid},
      {"assets out of order",
       resigned([](auto& e) { std::swap(e.payload.assets[0], e.payload.assets[1]); }), NOW,
       PE::Invalid},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(parse(maker, c.document, c.now)), c.error) << c.name;
  // The accepted side of two limits whose refused side is in the table: 300 seconds ahead passes
  // where 301 fails, and a lifetime of 900 passes where 901 fails.
  EXPECT_FALSE(error_of(parse(maker, document, NOW - 300)));
  EXPECT_FALSE(
      error_of(parse(maker, resigned([](auto& e) { e.payload.expires_unix = NOW + 900; }))));
  // The sibling product's ciphertext reserve may live twice as long, in its own namespace only.
  PlacementMaker localize;
  // The longer lifetime hangs on this policy digest, whose text includes the final line feed.
  localize.policy =
      base::sha256_hex(testing::view("vellox-quarn:localize-ciphertext-reserve:v1\n"));
  localize.lifetime = 1800;
  EXPECT_FALSE(error_of(parse(localize, localize.document(localize.make({"x"}, NOW)))));
  // parse expects this namespace too, so nothing mismatches and the 1800 second lifetime alone is
  // refused.
  localize.namespace_ = "ai";
  EXPECT_EQ(error_of(parse(localize, localize.document(localize.make({"x"}, NOW)))),
            PE::OutsideWindow);
}

TEST(ReservePlacement, EntryIdsAndAssetBytes) {
  // The three parts are joined by zero bytes before hashing. The length 5 must be given, because a
  // view built from the bare literal would stop at the first zero byte and hold just "a".
  EXPECT_EQ(network_reserve_entry_id("a", "b", "c"),
            base::sha256_hex(testing::view(std::string_view("a\0b\0c", 5))));
  const NetworkReserveAsset asset{5, base::sha256_hex(testing::view("hello")),
                                  std::string(64, '1')};
  // "hellp" has the right length but another digest, while "hell" is one byte short of the
  // recorded 5.
  EXPECT_TRUE(verify_network_reserve_asset(asset, "hello"));
  EXPECT_FALSE(verify_network_reserve_asset(asset, "hellp"));
  EXPECT_FALSE(verify_network_reserve_asset(asset, "hell"));
  // A prefix sorts before the longer text, and an equal neighbour breaks the order, so a repeated
  // id is refused too.
  EXPECT_TRUE(strictly_ordered({"a", "ab", "b"}));
  EXPECT_FALSE(strictly_ordered({"ab", "a"}));
  EXPECT_FALSE(strictly_ordered({"a", "a"}));
}

// ---- The budget
// ----------------------------------------------------------------------------------

NetworkReserveEntry entry(const std::string& name, std::uint64_t bytes, std::uint64_t shortfall,
                          std::uint64_t retain, std::uint64_t accessed) {
  // Namespace and policy equal PlacementMaker's defaults, and the transport id is derived the same
  // way, so an entry named like a placement's object gets that object's entry id.
  NetworkReserveEntry e;
  e.product_namespace = "quarn";
  e.policy_id = std::string(64, 'b');
  e.transport_id = base::sha256_hex(testing::view("transport:" + name));
  // Must follow the three fields it is derived from; the budget refuses an entry whose id does not
  // match them.
  e.entry_id = network_reserve_entry_id(e.product_namespace, e.policy_id, e.transport_id);
  e.placement_id = std::string(64, '9');
  e.audience = std::string(64, 'a');
  e.revision_id = std::string(64, 'c');
  e.demand_signal_id = std::string(64, 'd');
  e.sha256 = base::sha256_hex(testing::view(name));
  e.bytes = bytes;
  e.replica_shortfall = shortfall;
  e.retain_until_unix = retain;
  e.last_accessed_unix = accessed;
  return e;
}

TEST(ReserveBudget, BuildingRefusesWhatBreaksItsRules) {
  EXPECT_EQ(std::get<BE>(NetworkReserveBudget::make({.payload_capacity_bytes = 0}, {})),
            BE::InvalidCapacity);
  // One byte over 100 MiB (104,857,600).
  EXPECT_EQ(std::get<BE>(NetworkReserveBudget::make({.payload_capacity_bytes = 104857601}, {})),
            BE::InvalidCapacity);
  const NetworkReserveEntry a = entry("a", 10, 1, 0, 0);
  NetworkReserveEntry forged = entry("b", 10, 1, 0, 0);
  forged.entry_id = std::string(64, 'f');
  // The same entry twice is refused although both copies together, 20 bytes, would fit in 100.
  EXPECT_EQ(std::get<BE>(NetworkReserveBudget::make({.payload_capacity_bytes = 100}, {a, a})),
            BE::InvalidState);
  EXPECT_EQ(std::get<BE>(NetworkReserveBudget::make({.payload_capacity_bytes = 100}, {forged})),
            BE::InvalidState);
  EXPECT_EQ(std::get<BE>(NetworkReserveBudget::make({.payload_capacity_bytes = 9}, {a})),
            BE::InvalidState);
  // Entries left out are not even looked at.
  auto built =
      NetworkReserveBudget::make({.payload_capacity_bytes = 100}, {a, forged}, {forged.entry_id});
  ASSERT_TRUE(std::holds_alternative<NetworkReserveBudget>(built));
  // Only a's 10 bytes count; the left-out entry adds nothing.
  EXPECT_EQ(std::get<NetworkReserveBudget>(built).used_bytes(), 10u);
}

TEST(ReserveBudget, AdmissionEvictsInItsOrderAndProtectsRetainedScarceReplicas) {
  PlacementMaker maker;  // shortfall 2
  const std::string object(40, 'n');
  const NetworkReservePlacementEnvelope placement = maker.make({object}, NOW);
  // Four entries of 30 bytes fill the capacity of 120, so admitting 40 more needs 40 bytes back,
  // which takes two evictions.
  const std::vector<NetworkReserveEntry> held = {
      entry("retained-scarce", 30, 5, NOW + 100, 1),  // never for this placement
      entry("expired-common", 30, 9, NOW - 1, 50),    // retention over: first
      entry("retained-a", 30, 2, NOW + 100, 7),
      entry("retained-b", 30, 2, NOW + 100, 7),  // same standing: smaller id first
  };
  auto made = NetworkReserveBudget::make({.payload_capacity_bytes = 120}, held);
  ASSERT_TRUE(std::holds_alternative<NetworkReserveBudget>(made));
  NetworkReserveBudget budget = std::get<NetworkReserveBudget>(std::move(made));
  // With 1 MiB free on the disk, the payload capacity is the only limit in play.
  auto plan = budget.plan_admission(placement, 1 << 20, NOW);
  ASSERT_TRUE(std::holds_alternative<NetworkReserveAdmissionPlan>(plan));
  const auto& p = std::get<NetworkReserveAdmissionPlan>(plan);
  const std::string first_retained = std::min(held[2].entry_id, held[3].entry_id);
  // The expired entry goes first despite its shortfall of 9 and its recent access. The retained
  // pair has shortfall 2, no more than the placement's own 2, so one of them may follow. The entry
  // with shortfall 5 stays although it was accessed longest ago.
  EXPECT_EQ(p.evicted_entry_ids, (std::vector<std::string>{held[1].entry_id, first_retained}));
  EXPECT_EQ(p.projected_used_bytes, 120u - 60u + 40u);
  // Applying returns an error or nothing, so false means it succeeded.
  EXPECT_FALSE(budget.apply_admission(p));
  EXPECT_EQ(budget.used_bytes(), 100u);
  EXPECT_TRUE(budget.entries().contains(held[0].entry_id));

  // Renewing what is held writes nothing and frees nothing; another digest for it is refused.
  auto renewal = budget.plan_admission(placement, 1 << 20, NOW + 5);
  ASSERT_TRUE(std::holds_alternative<NetworkReserveAdmissionPlan>(renewal));
  EXPECT_TRUE(std::get<NetworkReserveAdmissionPlan>(renewal).new_entries.empty());
  EXPECT_EQ(std::get<NetworkReserveAdmissionPlan>(renewal).renewed_entries.size(), 1u);
  NetworkReservePlacementEnvelope other = placement;
  // The transport id is unchanged, so this still names the held entry, now with different content.
  other.payload.assets[0].sha256 = std::string(64, 'e');
  EXPECT_EQ(std::get<BE>(budget.plan_admission(other, 1 << 20, NOW)), BE::InvalidState);

  // When the space deficit is the larger shortfall, the refusal names the disk.
  auto scarce = NetworkReserveBudget::make(
      {.payload_capacity_bytes = 120, .minimum_free_bytes = 10}, {held[0]});
  NetworkReserveBudget only_scarce = std::get<NetworkReserveBudget>(std::move(scarce));
  // Held 30 plus new 40 is 70 of 120, so capacity is no obstacle. Writing 40 bytes with 20 free
  // and 10 to keep leaves 30 missing, and the one entry that could free them is protected.
  EXPECT_EQ(std::get<BE>(only_scarce.plan_admission(placement, 20, NOW)), BE::DiskPressure);
  EXPECT_EQ(std::get<BE>(only_scarce.plan_admission(placement, 9, NOW)), BE::DiskPressure);
  // An object of 121 bytes cannot fit a capacity of 120 even when nothing else is held, and the
  // disk has ample room.
  EXPECT_EQ(std::get<BE>(
                only_scarce.plan_admission(maker.make({std::string(121, 'x')}, NOW), 1 << 20, NOW)),
            BE::CapacityExceeded);
  // A disabled budget can still be built; it is admission that it refuses.
  NetworkReserveConfig disabled{.payload_capacity_bytes = 120, .enabled = false};
  EXPECT_EQ(std::get<BE>(std::get<NetworkReserveBudget>(NetworkReserveBudget::make(disabled, {}))
                             .plan_admission(placement, 1 << 20, NOW)),
            BE::Disabled);
}

TEST(ReserveBudget, ReclaimIgnoresRetentionAndPressurePlansMustAddUp) {
  const std::vector<NetworkReserveEntry> held = {entry("a", 10, 3, NOW + 100, 1),
                                                 entry("b", 10, 1, NOW + 100, 9)};
  NetworkReserveBudget budget = std::get<NetworkReserveBudget>(
      NetworkReserveBudget::make({.payload_capacity_bytes = 100}, held));
  // Shortfall outranks access time here: b goes first with shortfall 1 against 3, although it was
  // used later. Entries leave whole, so asking for 5 bytes gives up 10.
  const auto plan = std::get<NetworkReservePressurePlan>(budget.plan_reclaim_bytes(5));
  EXPECT_EQ(plan.entry_ids, (std::vector<std::string>{held[1].entry_id}));
  EXPECT_TRUE(plan.sufficient);
  // Both entries hold only 20 bytes, so the call still returns a plan, marked as not enough.
  EXPECT_FALSE(std::get<NetworkReservePressurePlan>(budget.plan_reclaim_bytes(21)).sufficient);
  EXPECT_EQ(budget.touch(std::string(64, '0'), NOW), BE::InvalidState);
  // The plan claims 11 bytes for an entry of 10.
  EXPECT_EQ(budget.apply_pressure({{held[0].entry_id}, 11, false}), BE::InvalidState);
  EXPECT_EQ(budget.used_bytes(), 10u);
}

}  // namespace
}  // namespace vellox_razod_agent::network_reserve
