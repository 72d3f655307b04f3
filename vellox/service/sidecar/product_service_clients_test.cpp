// The installation's product-service clients at start-up and the admission poller's rounds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/stop_event.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/console/k2k_coverage/k2k_coverage.hpp"
#include "vellox/console/managed_model_admission/managed_model_admission.hpp"
#include "vellox/console/protected_storage/protected_storage.hpp"
#include "vellox/service/sidecar/sidecar.hpp"

namespace sidecar {
namespace {

using namespace std::chrono_literals;
namespace admission = vellox::console::managed_model_admission;

constexpr char INSTALLATION_ID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Covers both outcomes of the build: all clients present, or none.
TEST(ProductServiceClients, BuiltOnlyWithAnIdentityAndASigner) {
  // The leading space goes through unchanged to the credentials; the expectation on
  // installation_id below shows that it is removed there.
  const ProductServiceClients clients =
      build_product_service_clients(std::string(" ") + INSTALLATION_ID, "/usr/bin/signer");
  ASSERT_NE(clients.k2k_coverage, nullptr);
  ASSERT_NE(clients.managed_model_admissions, nullptr);
  EXPECT_EQ(clients.managed_model_admissions->credential().installation_id, INSTALLATION_ID);
  EXPECT_EQ(clients.managed_model_admissions->endpoint(),
            "https://services.vellox.ai/v1/models/managed-admissions");
  EXPECT_EQ(clients.k2k_coverage->endpoint(),
            "https://services.vellox.ai/v1/k2k/coverage/attestations");
  // The first three rows stop at the early presence test. The last has a 6 where the valid
  // identifier has a 4 at the start of its third group, so it passes that test and is refused by a
  // credential, which exercises the catch branch.
  for (const auto& [id, signer] :
       std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {std::nullopt, "/usr/bin/signer"},
           {"", "/usr/bin/signer"},
           {INSTALLATION_ID, std::nullopt},
           {"0f8fad5b-d9cb-669f-a165-70867728950e", "/usr/bin/signer"}}) {
    const ProductServiceClients none = build_product_service_clients(id, signer);
    EXPECT_EQ(none.k2k_coverage, nullptr);
    EXPECT_EQ(none.managed_model_admissions, nullptr);
    EXPECT_EQ(none.protected_storage, nullptr);
  }
}

// Follows one state folder through several settings, so the order of the steps matters: each
// binding depends on what the earlier calls kept there.
TEST(ProductServiceClients, TheCustodyClientTakesTheConfiguredKeyAndTheKeptAccount) {
  namespace custody = vellox::console::protected_storage;
  constexpr char ACCOUNT[] = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
  base::testing::TempDir state;
  {
    // The account variable is removed explicitly, so that a value from the surrounding environment
    // cannot make the first binding succeed. The inner block ends this environment before the next
    // one is set up.
    base::testing::ScopedEnvironment env({{"VELLOX_PROTECTED_STORAGE_KEY_ID", "custody-key"},
                                          {"VELLOX_PROTECTED_STORAGE_PUBLIC_KEY", "AAAA"},
                                          {"VELLOX_PROTECTED_STORAGE_ACCOUNT_ID", std::nullopt}});
    const ProductServiceClients clients =
        build_product_service_clients(INSTALLATION_ID, "/usr/bin/signer");
    ASSERT_NE(clients.protected_storage, nullptr);
    EXPECT_EQ(clients.protected_storage->credential().installation_id, INSTALLATION_ID);
    EXPECT_EQ(clients.protected_storage->public_keys().size(), 1u);
    EXPECT_TRUE(clients.protected_storage->public_keys().contains("custody-key"));
    // Without an account there is nothing to offload into.
    EXPECT_EQ(protected_storage_binding(clients.protected_storage, state.path()), nullptr);
    env.set("VELLOX_PROTECTED_STORAGE_ACCOUNT_ID", ACCOUNT);
    // This first successful binding also stores the account in the state folder, which the check
    // with a different setting further down relies on.
    const auto binding = protected_storage_binding(clients.protected_storage, state.path());
    ASSERT_NE(binding, nullptr);
    EXPECT_EQ(binding->storage_account_id, ACCOUNT);
    EXPECT_EQ(binding->client, clients.protected_storage);
    EXPECT_EQ(binding->public_keys, clients.protected_storage->public_keys());
    // The kept account outlives a later setting.
    env.set("VELLOX_PROTECTED_STORAGE_ACCOUNT_ID", "6ba7b812-9dad-41d1-80b4-00c04fd430c8");
    EXPECT_EQ(
        protected_storage_binding(clients.protected_storage, state.path())->storage_account_id,
        ACCOUNT);
  }
  // Without a key identifier the client is still built, only with an empty key set.
  base::testing::ScopedEnvironment env({{"VELLOX_PROTECTED_STORAGE_KEY_ID", std::nullopt}});
  EXPECT_TRUE(build_product_service_clients(INSTALLATION_ID, "/usr/bin/signer")
                  .protected_storage->public_keys()
                  .empty());
  // The state folder holds an account by now, so the null result comes from the missing client
  // alone.
  EXPECT_EQ(protected_storage_binding(nullptr, state.path()), nullptr);
}

TEST(AdmissionPoller, PollsAtOnceIgnoresFailuresAndStopsWithinOneWait) {
  base::testing::TempDir dir;
  // A store that is a folder: every poll fails.
  std::filesystem::create_directory(dir.path() / "managed-model-admissions.json");
  const auto manager = std::make_shared<admission::ManagedModelAdmissionManager>(
      nullptr,
      std::make_shared<admission::ManagedModelAdmissionStore>(dir.path() /
                                                              "managed-model-admissions.json"),
      [](const base::Json&, const std::string&) -> std::string { return {}; });
  // Atomic because the poller thread counts while the test thread reads.
  std::atomic<int> rounds{0};
  base::StopEvent stop;
  std::jthread poller([&] {
    poll_managed_admissions(
        [&] {
          // Counted before the poll runs, so a round whose poll throws still counts. Reaching 3
          // means that the loop outlived at least two failed polls.
          ++rounds;
          return manager;
        },
        stop, 50ms);
  });
  while (rounds < 3) std::this_thread::sleep_for(5ms);
  const auto asked = std::chrono::steady_clock::now();
  // The stop may arrive during a poll or during the 50 ms wait; one second leaves ample room for
  // either.
  stop.set();
  poller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

  // The interval is waited out between rounds, and a stop ends the wait at once.
  rounds = 0;
  base::StopEvent slow;
  std::jthread waiting([&] {
    poll_managed_admissions(
        [&] {
          // A null manager makes the round do nothing but wait, so the count measures the interval
          // alone.
          ++rounds;
          return std::shared_ptr<admission::ManagedModelAdmissionManager>();
        },
        slow, 30s);
  });
  while (rounds < 1) std::this_thread::sleep_for(5ms);
  // 100 ms is a small part of the 30 s interval, so a second round in this time would mean that
  // the wait had been skipped.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rounds, 1);
  // The join would take up to 30 s if setting the stop did not wake the waiting thread.
  slow.set();
  waiting.join();
}

}  // namespace
}  // namespace sidecar
