/*
 * Exercises the metadata budget behind a grant made up for the tests, and the refusals of the real
 * SQL pool without one. Each test activates a real store in a temporary directory. Budget tests
 * give the pool a retainer whose permission they can switch and whose calls they count, which
 * shows when an allocation is shared and when it is renewed. The last test runs the custody
 * queries against a healthy owner and against one whose start-up custody was lost after
 * activation.
 */
#include "vellox-razod-agent/src/resources/common_compute_resources/core_control/core_control.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_state_activation.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/testing/owner_child.hpp"

namespace vellox_razod_agent::common_compute_resources::core_control {
namespace {

constexpr std::uint64_t MIB = 1048576;

// `dir` is declared before `state`, so the store is destroyed while its directory still exists.
// `owner()` reads `state` unchecked and relies on activation having succeeded.
struct Owned {
  base::testing::TempDir dir;
  std::optional<ActivatedCommonState> state;
  explicit Owned(RuntimeCustody custody = nullptr) {
    ActivationFailure failure;
    state = activate_common_state(dir.path(), testing::fixed_seams(), std::move(custody),
                                  std::nullopt, failure);
  }
  CommonComputeResourceOwner& owner() { return state->owner; }
};

// The grant the native core would give, which no pool of this build does: control memory
// retained for `owner` whose gate answers `permitted`.
struct Granted {
  // Shared with each gate by value, so a test can withdraw permission from control memory that has
  // already been granted.
  std::shared_ptr<std::atomic<bool>> permitted = std::make_shared<std::atomic<bool>>(true);
  int retained = 0;
  ControlMemoryRetainer retainer(const CommonComputeResourceOwner& holder) {
    // The retainer captures `this` to count its calls, so the Granted object must outlive every
    // pool that uses it.
    return
        [this, holder](
            CommonComputeResourceOwner&) -> std::variant<NativeCoreControlMemory, ResourceError> {
          ++retained;
          auto flag = permitted;
          return NativeCoreControlMemory(std::make_shared<const Allocation>(
              Allocation{holder, [flag](const CommonComputeResourceOwner&) -> Result {
                           if (flag->load()) return std::nullopt;
                           return ResourceError::RecoveryRequired;
                         }}));
        };
  }
};

TEST(MetadataPool, RefusalsBeforeAndWithoutAGrant) {
  Owned owned;
  Owned other;
  Granted grant;
  struct Case {
    const char* name;
    bool product_retention;  // the owner's own, else a grant for `other`
    std::uint64_t bytes;
    ResourceError error;
    int retained;
  };
  // The size check comes before retention, so both bad sizes leave the count at 0. The foreign
  // pool is noticed only after its memory was retained, hence 1. The product's retention bypasses
  // the test grant, so its count stays 0 too.
  const Case cases[] = {
      {"no bytes", false, 0, ResourceError::Invalid, 0},
      {"one byte over 32 MiB", false, METADATA_POOL_BYTES + 1, ResourceError::Invalid, 0},
      {"the SQL pool retains no control memory", true, 1, ResourceError::RecoveryRequired, 0},
      {"control memory of another pool", false, 1, ResourceError::Invalid, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grant.retained = 0;
    // The pool holds a mutex and cannot be moved; both branches build it directly in place.
    NativeCoreMetadataPool pool = c.product_retention
                                      ? NativeCoreMetadataPool()
                                      : NativeCoreMetadataPool(grant.retainer(other.owner()));
    ResourceError error{};
    EXPECT_FALSE(pool.reserve(owned.owner(), c.bytes, error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(grant.retained, c.retained);
  }
}

TEST(MetadataPool, ReservationsShareThirtyTwoMebibytes) {
  Owned owned;
  Granted grant;
  NativeCoreMetadataPool pool(grant.retainer(owned.owner()));
  ResourceError error{};
  auto first = pool.reserve(owned.owner(), 16 * MIB, error);
  auto second = pool.reserve(owned.owner(), 16 * MIB, error);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(grant.retained, 1);  // both draw from one allocation
  EXPECT_EQ(first->allocation().used.load(), 32 * MIB);
  // 16 + 16 MiB fills the budget exactly, so even one byte must be refused.
  EXPECT_FALSE(pool.reserve(owned.owner(), 1, error));
  EXPECT_EQ(error, ResourceError::CapacityUnavailable);
  EXPECT_EQ(first->allocation().used.load(), 32 * MIB);  // a refusal leaves the count alone

  // Dropping one reservation returns its 16 MiB at once, while `first` keeps the same allocation
  // alive for the next request.
  second.reset();
  auto third = pool.reserve(owned.owner(), 1, error);
  ASSERT_TRUE(third);
  EXPECT_EQ(first->allocation().used.load(), 16 * MIB + 1);
  EXPECT_EQ(grant.retained, 1);

  // With the last reservation gone the allocation goes too; the next one retains anew.
  first.reset();
  third.reset();
  auto fresh = pool.reserve(owned.owner(), 5, error);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(grant.retained, 2);
  EXPECT_EQ(fresh->allocation().used.load(), 5u);
}

TEST(MetadataPool, ARefusedGrantGivesItsBytesBack) {
  Owned owned;
  Granted grant;
  NativeCoreMetadataPool pool(grant.retainer(owned.owner()));
  ResourceError error{};
  auto held = pool.reserve(owned.owner(), 16 * MIB, error);
  ASSERT_TRUE(held);
  NativeCoreResponseMemory response(held);
  EXPECT_TRUE(response.currently_permitted());

  grant.permitted->store(false);
  EXPECT_FALSE(response.currently_permitted());  // asked of the live gate, not remembered
  // 16 MiB would still fit beside the held 16, so this request gets past the budget and is turned
  // down by the gate, after its bytes were counted.
  EXPECT_FALSE(pool.reserve(owned.owner(), 16 * MIB, error));
  EXPECT_EQ(error, ResourceError::RecoveryRequired);
  EXPECT_EQ(held->allocation().used.load(), 16 * MIB);

  grant.permitted->store(true);
  // This succeeds only if the refused request returned its bytes: had they stayed counted, the
  // budget would already be full at 32 MiB.
  EXPECT_TRUE(pool.reserve(owned.owner(), 16 * MIB, error));
}

TEST(MetadataPool, ThreadsTogetherNeverExceedTheBudget) {
  Owned owned;
  Granted grant;
  NativeCoreMetadataPool pool(grant.retainer(owned.owner()));
  ResourceError error{};
  auto anchor = pool.reserve(owned.owner(), 1, error);  // keeps one allocation for the race
  ASSERT_TRUE(anchor);
  std::atomic<int> granted{0};
  // Sized beforehand so each thread writes only its own slot. Keeping the reservations until the
  // joins stops freed bytes from letting an eighth request in.
  std::vector<std::shared_ptr<MetadataReservation>> kept(16);
  std::vector<std::thread> threads;
  // Sixteen requests of 4 MiB ask for 64 MiB, twice the budget, so some must be refused whatever
  // the order.
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      ResourceError refusal{};
      kept[i] = pool.reserve(owned.owner(), 4 * MIB, refusal);
      if (kept[i]) ++granted;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(granted.load(), 7);  // 7 * 4 MiB + 1 byte fits, an eighth would not
  EXPECT_EQ(anchor->allocation().used.load(), 28 * MIB + 1);
}

TEST(ControlMemoryHandles, WeakHandlesFollowTheStrongOnes) {
  Owned owned;
  EXPECT_FALSE(NativeCoreControlMemoryWeak().upgrade());
  // No gate is given, so the allocation uses the default control gate and not a test's.
  std::optional<NativeCoreControlMemory> strong(
      NativeCoreControlMemory(std::make_shared<const Allocation>(Allocation{owned.owner()})));
  const NativeCoreControlMemoryWeak weak = strong->downgrade();
  std::optional<NativeCoreControlMemory> again = weak.upgrade();
  ASSERT_TRUE(again);
  // `strong` and `again` count; the weak handle does not.
  EXPECT_EQ(strong->strong_count(), 2);
  EXPECT_FALSE(again->currently_permitted());  // the SQL pool's gate refuses
  // Both strong handles have to go before the weak one stops upgrading.
  again.reset();
  strong.reset();
  EXPECT_FALSE(weak.upgrade());
}

TEST(ControlCustody, EveryQueryRefusesOnTheSqlPool) {
  Owned owned;
  bool holds = true;
  // The custody callable reads `holds` by reference: it is true while activation runs, then turned
  // false to lose the custody of an owner already built. `holds` is declared first so that it
  // outlives the owner.
  Owned lost([&] { return holds; });
  holds = false;
  Owned other;

  std::unique_ptr<NativeCoreControlCustody> selected;
  // A healthy SQL pool gives neither a refusal nor a custody, whereas lost custody is reported as
  // an error.
  EXPECT_FALSE(owned.owner().native_control_custody_if_selected(selected));
  EXPECT_FALSE(selected);
  EXPECT_EQ(lost.owner().native_control_custody_if_selected(selected),
            ResourceError::RecoveryRequired);
  ResourceError error{};
  EXPECT_FALSE(owned.owner().retain_native_metadata_memory(1, error));
  EXPECT_EQ(error, ResourceError::RecoveryRequired);
  EXPECT_EQ(owned.owner().retain_native_control_memory(), ResourceError::RecoveryRequired);

  struct Case {
    const char* name;
    Owned* owned;
    std::optional<bool> product_inference;
    ResourceError product_error;
  };
  // The two rows differ only in the product query: the healthy pool answers false, while the lost
  // custody gives no answer and an error.
  const Case cases[] = {
      {"the SQL pool", &owned, false, {}},
      {"the start-up custody lost", &lost, std::nullopt, ResourceError::RecoveryRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeCoreControlCustody custody(c.owned->owner());
    ResourceError refusal{};
    EXPECT_FALSE(custody.broker_program(refusal));
    // The broker query asks the gate to answer Invalid for the SQL pool, and that holds even with
    // the custody lost. The response request below uses the plain gate and gets RecoveryRequired.
    EXPECT_EQ(refusal, ResourceError::Invalid);
    EXPECT_FALSE(custody.allocate_response(1024, refusal));
    EXPECT_EQ(refusal, ResourceError::RecoveryRequired);
    EXPECT_FALSE(custody.currently_permitted());
    // Even the custody's own owner is refused, because matching identity is not enough without a
    // passing gate; `other` already fails on identity.
    EXPECT_FALSE(custody.belongs_to_owner(c.owned->owner()));
    EXPECT_FALSE(custody.belongs_to_owner(other.owner()));
    // Cleared so the code checked below can only come from the product query and not from the
    // refusals above.
    refusal = {};
    EXPECT_EQ(custody.product_inference_permitted(refusal), c.product_inference);
    if (!c.product_inference) {
      EXPECT_EQ(refusal, c.product_error);
    }
    EXPECT_FALSE(NativeCoreAuxiliaryResources(c.owned->owner()).currently_permitted());
  }
  NativeCoreControlCustody custody(owned.owner());
  // Comparing with false demands an actual answer of "not installed"; the lost owner below must
  // give no answer at all.
  EXPECT_EQ(custody.installed_programme(error), false);
  NativeCoreControlCustody gone(lost.owner());
  EXPECT_FALSE(gone.installed_programme(error));
  EXPECT_EQ(error, ResourceError::RecoveryRequired);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_resources::core_control
