/*
 * Checks when the origin adapter factory may take its native form. A fixture activates a common
 * state in a temporary directory, and its owner is what the custodies and the factory are made
 * from. One test offers new_native several custodies and expects the same refusal for each; the
 * other lets the owner choose and follows the resulting ordinary factory as far as a working
 * adapter set.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/models/common_compute_resources/core_transport/core_transport.hpp"
#include "vellox-razod-agent/src/program/background/background.hpp"
#include "vellox-razod-agent/src/program/background/testing/fixture.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_state_activation.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/testing/owner_child.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/existing_resources/admitted_bootstrap/native_core.hpp"

namespace vellox_razod_agent::common_compute_resources::core_transport {

// The custody maker the transport custody's own tests use (one definition across the binary).
struct CustodyUnderTest {
  // Any other definition of this struct in the binary must stay identical to this one, as the
  // language demands of a class defined in several source files.
  static std::unique_ptr<NativeCoreTransportCustody> make(const CommonComputeResourceOwner& owner,
                                                          std::uint8_t purpose) {
    return std::unique_ptr<NativeCoreTransportCustody>(
        new NativeCoreTransportCustody(owner, purpose));
  }
};

}  // namespace vellox_razod_agent::common_compute_resources::core_transport

namespace vellox_razod_agent::background {
namespace {

namespace ct = common_compute_resources::core_transport;
using origin_transfer::OriginAdapterError;
using origin_transfer::OriginAdapterFailure;

// Turns a thrown adapter failure into a value that can be compared. Nothing comes back when the
// call succeeds, and exceptions of other types pass through and fail the test.
template <class F>
std::optional<OriginAdapterError> error_of(F&& call) {
  try {
    call();
  } catch (const OriginAdapterFailure& failure) {
    return failure.error();
  }
  return std::nullopt;
}

class NativeFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common_compute_resources::ActivationFailure failure;
    state_ = common_compute_resources::activate_common_state(
        dir_.path(), common_compute_resources::testing::fixed_seams(), nullptr, std::nullopt,
        failure);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use state_
    // without checking it.
    ASSERT_TRUE(state_);
  }
  // Declared before state_ and therefore destroyed after it, so the directory outlasts the state
  // activated in it.
  base::testing::TempDir dir_;
  std::optional<common_compute_resources::ActivatedCommonState> state_;
  testing::TestPull pull_ =
      testing::test_pull(state::PullCommand::huggingface("owner/model", "main", state::Mode::Auto,
                                                         state::Target::Cache),
                         {{"weights.bin", testing::content(100, 'w')}});
};

TEST_F(NativeFactoryTest, NoCustodyOfThisBuildLetsANativeFactoryBeMade) {
  struct Case {
    const char* name;
    // No value stands for passing a null custody, which is a different case from a custody with
    // the wrong purpose.
    std::optional<std::uint8_t> purpose;
    bool in_runtime;
  };
  // The SQL pool grants no network I/O to any custody; a custody of another purpose, none at all
  // or a call from inside a runtime is refused before that is asked.
  const Case cases[] = {{"an origin-adapter custody", ct::ORIGIN_ADAPTERS, false},
                        {"a resolution custody", ct::RESOLUTION_SOURCE, false},
                        {"no custody", std::nullopt, false},
                        {"inside a runtime", ct::ORIGIN_ADAPTERS, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Entered for the runtime case alone and left at the end of the pass, so it cannot affect the
    // next one.
    std::optional<platform_contract::native_core::AsyncRuntimeScope> scope;
    if (c.in_runtime) scope.emplace();
    // The token is well formed, so it cannot be the cause of the refusal; a malformed one would
    // show as Invalid, not Unauthorized.
    EXPECT_EQ(error_of([&] {
                HuggingFaceOriginAdapterFactory::new_native(
                    {}, std::string("hf_token"),
                    c.purpose ? ct::CustodyUnderTest::make(state_->owner, *c.purpose) : nullptr);
              }),
              OriginAdapterError::Unauthorized);
  }
}

TEST_F(NativeFactoryTest, OnTheSqlPoolTheOwnersFactoryIsTheOrdinaryOne) {
  // The owner answers that native authority is not selected, so open_core_origin_adapters returns
  // before it tries to retain a custody.
  const std::shared_ptr<HuggingFaceOriginAdapterFactory> factory =
      open_core_origin_adapters(state_->owner, huggingface_http::OriginSettings{});
  EXPECT_FALSE(factory->native());
  const OriginAdapterSet set = factory->create(pull_.origin);
  ASSERT_TRUE(set.http);
  // The id alone would not tell the two forms apart, since the admitted wrapper forwards it; the
  // native() check above does that.
  EXPECT_EQ(set.http->adapter_id(), "huggingface:http");
  EXPECT_FALSE(set.xet);
}

}  // namespace
}  // namespace vellox_razod_agent::background
