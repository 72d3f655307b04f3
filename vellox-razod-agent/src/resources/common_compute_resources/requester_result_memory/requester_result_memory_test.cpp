/*
 * Checks the memory claims taken for a requester result, an authority and a cached resolution,
 * using an owner activated in a temporary directory. Each test builds its own Owned, takes claims
 * from that owner and reads back the held bytes, the request context or the error code. Sizes are
 * tried at a limit and one past it, so a change to a bound shows up here. The resolution test
 * lowers the owner's CPU limit as its last step, because the claims it makes earlier need work to
 * be permitted.
 */
#include "vellox-razod-agent/src/resources/common_compute_resources/requester_result_memory/requester_result_memory.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_state_activation.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/testing/owner_child.hpp"

namespace vellox_razod_agent::common_compute_resources::requester_result_memory {
namespace {

// Members are destroyed in reverse order, so the activated state goes before the directory it was
// opened on. Keep dir declared first. owner() dereferences state and therefore needs an activation
// that succeeded.
struct Owned {
  base::testing::TempDir dir;
  std::optional<ActivatedCommonState> state;
  Owned() {
    ActivationFailure failure;
    state =
        activate_common_state(dir.path(), testing::fixed_seams(), nullptr, std::nullopt, failure);
  }
  CommonComputeResourceOwner& owner() { return state->owner; }
};

const std::string BINDING(64, 'b');

TEST(QuarnResultMemory, MetadataThenPayloadUnderTheirBounds) {
  Owned owned;
  ResourceError error{};
  // The first text has the right length but upper-case letters, the second is one character short,
  // so case and length are each tested alone.
  for (const std::string& bad : {std::string(64, 'B'), std::string(63, 'b')}) {
    EXPECT_FALSE(QuarnResultMemory::metadata(owned.owner(), bad, error));
    EXPECT_EQ(error, ResourceError::Invalid);
  }
  auto memory = QuarnResultMemory::metadata(owned.owner(), BINDING, error);
  ASSERT_TRUE(memory) << physical_resources::debug_name(error);
  EXPECT_TRUE(memory->currently_permitted());
  EXPECT_TRUE(memory->belongs_to_owner(owned.owner()));
  EXPECT_FALSE(memory->covers_ciphertext(1));  // no payload yet

  // These sizes lie just outside the accepted range of 1 to 134217728. with_payload consumes its
  // argument even when it refuses, so each try gets a metadata_only() copy, which shares the
  // metadata lease and leaves memory usable for the next one.
  for (const std::uint64_t bytes : {std::uint64_t{0}, MAX_PAYLOAD_BYTES + 1}) {
    SCOPED_TRACE(bytes);
    EXPECT_FALSE(QuarnResultMemory::with_payload(memory->metadata_only(), bytes, error));
    EXPECT_EQ(error, ResourceError::CapacityUnavailable);
  }
  auto paid = QuarnResultMemory::with_payload(memory->metadata_only(), MAX_PAYLOAD_BYTES, error);
  ASSERT_TRUE(paid) << physical_resources::debug_name(error);
  // The payload claim holds four bytes of RAM for each ciphertext byte: 4 * 134217728 = 536870912.
  EXPECT_EQ(paid->payload()->claim().held.ram_bytes, 536870912u);
  EXPECT_TRUE(paid->covers_ciphertext(MAX_PAYLOAD_BYTES));  // exactly a quarter
  EXPECT_FALSE(paid->covers_ciphertext(MAX_PAYLOAD_BYTES + 1));
  EXPECT_FALSE(paid->covers_ciphertext(0));
  EXPECT_TRUE(paid->belongs_to_owner(owned.owner()));

  // A second activation on its own directory shows that ownership is tied to the particular owner,
  // not to equal settings or an equal binding.
  Owned other;
  EXPECT_FALSE(paid->belongs_to_owner(other.owner()));
}

TEST(QuarnResultMemory, EveryReservationHasItsOwnContext) {
  Owned owned;
  ResourceError error{};
  // Binding, kind and size are the same in both calls, so only the fresh allocation document
  // behind each one can make the context digests differ.
  const Lease first = QuarnResultMemory::reserve(owned.owner(), BINDING, "metadata", 1024, error);
  const Lease second = QuarnResultMemory::reserve(owned.owner(), BINDING, "metadata", 1024, error);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->claim().request.context_sha256, second->claim().request.context_sha256);
  EXPECT_EQ(first->claim().request.product, physical_resources::CommonAgentProduct::Quarn);
}

TEST(AuthorityMemory, DigestAndSizeAreCheckedBeforeTheReservation) {
  Owned owned;
  struct Case {
    std::string digest;
    std::uint64_t bytes;
    bool granted;
  };
  // Still 64 characters long, so the refusal can only come from the G at index 10.
  std::string with_g(64, 'a');
  with_g[10] = 'G';
  // The wrong digests come with 1024 bytes, a size within range, and the wrong sizes come with
  // well-formed digests, so each refused row fails for one reason.
  const Case cases[] = {
      {std::string(64, 'a'), MAX_AUTHORITY_BYTES, true},
      {std::string(64, 'c'), MAX_AUTHORITY_BYTES + 1, false},
      {std::string(64, 'd'), 0, false},
      {with_g, 1024, false},
      {std::string(63, 'a'), 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest + " " + std::to_string(c.bytes));
    ResourceError error{};
    const auto memory = reserve_authority_memory(owned.owner(), c.digest, c.bytes, error);
    EXPECT_EQ(memory.has_value(), c.granted) << physical_resources::debug_name(error);
    if (!c.granted) {
      EXPECT_EQ(error, ResourceError::Invalid);
    } else {
      EXPECT_TRUE(memory->currently_permitted());
    }
  }
}

// Collects the compact text, to measure it independently of the counting writer.
struct TextSink final : state::CompactSink {
  std::string text;
  void write(std::string_view bytes) override { text.append(bytes); }
};

TEST(ResolutionMemory, TheCacheIsSizedByItsCompactTextAndRefusedWhenWorkIsForbidden) {
  Owned owned;
  ResourceError error{};
  const std::string context(64, '7');
  // This claim's 4096 bytes do not limit the cache, which is a separate claim that takes over only
  // the product class and the context.
  ResolutionMemory memory(owned.owner().reserve_in_process_memory(
      physical_resources::CommonAgentProduct::Ai, context, 4096, error));
  EXPECT_TRUE(memory.currently_permitted());
  EXPECT_TRUE(memory.belongs_to_owner(owned.owner()));

  state::DownloadRecord record;
  record.id = "download-1";
  // The quote in the name must be escaped in JSON, so a count of the raw characters would fall
  // short of the written text.
  record.source = state::PullCommand::huggingface("org/m\"odel", "main", state::Mode::Auto,
                                                  state::Target::Cache)
                      .source;
  state::ResolvedPull pull;
  pull.resolved_revision = std::string(40, 'c');
  pull.assets = 3;
  TextSink text;
  text.write("[");
  record.write_compact(text);
  text.write(",");
  pull.write_compact(text);
  text.write("]");
  // A compact array of 500 bytes, brackets and comma included, gives 501.
  const std::uint64_t json_bytes = 1 + text.text.size();
  EXPECT_EQ(ResolutionMemory::cache_json_bytes(record, pull), json_bytes);

  const Lease cache = memory.retained_cache(record, pull, error);
  ASSERT_TRUE(cache) << physical_resources::debug_name(error);
  // The held RAM is 132 times that count, so 501 would become 66132 bytes.
  EXPECT_EQ(cache->claim().held.ram_bytes, 132 * json_bytes);
  EXPECT_EQ(cache->claim().request.context_sha256, context);

  // Allowing no CPU threads withdraws permission from a claim that is already held. The same
  // retained_cache call that succeeded above must now be refused for capacity.
  resource_preferences::CommonResourcePreferencesUpdate update;
  update.limits.maximum_cpu_threads = 0;
  resource_preferences::CommonResourcePreferencesError preferences_error{};
  ASSERT_TRUE(owned.owner().update_resource_preferences(update, preferences_error));
  EXPECT_FALSE(memory.currently_permitted());
  EXPECT_FALSE(memory.retained_cache(record, pull, error));
  EXPECT_EQ(error, ResourceError::CapacityUnavailable);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_resources::requester_result_memory
