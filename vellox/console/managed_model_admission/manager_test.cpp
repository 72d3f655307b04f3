// The admission manager over a real store file and the client's transport seam: which records a
// poll asks about, when downloads start and with which key, what survives failures, and that a
// console request never waits for the poller's status requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/console/managed_model_admission/managed_model_admission.hpp"
#include "vellox/console/testing/fake_product_service.hpp"

namespace vellox::console::managed_model_admission {
namespace {

using namespace std::chrono_literals;
using base::Json;
using ::testing::ElementsAre;

// The product service behind the transport seam: admissions by idempotency key, status by
// identity, and a hook that runs before each status answer.
struct Service {
  std::mutex mutex;
  std::map<std::string, std::string> by_key;
  std::map<std::string, Json> admissions;
  std::vector<std::string> asked;  // identities of the status requests, in order
  std::string initial_state = "importing";
  std::function<void(const std::string& id)> before_status;

  base::Bytes exchange(const std::string& endpoint, const base::Bytes& body,
                       const HeaderList& headers) {
    const Json request = base::parse_json(std::string(body.begin(), body.end()));
    Json answer;
    if (endpoint.ends_with(ADMISSION_STATUS_PATH)) {
      const std::string id = request.at("admission_id").as_string();
      {
        const std::lock_guard lock(mutex);
        asked.push_back(id);
      }
      if (before_status) before_status(id);
      const std::lock_guard lock(mutex);
      answer = admissions.at(id);
    } else {
      const std::lock_guard lock(mutex);
      const std::string& key = headers.back().second;
      if (!by_key.contains(key)) {
        const std::string id = testing::admission_id(static_cast<int>(by_key.size()) + 1);
        by_key[key] = id;
        admissions[id] =
            testing::admission_document(id, initial_state, request.at("repository").as_string());
      }
      answer = admissions.at(by_key.at(key));
    }
    const std::string text = base::write_json(answer);
    return base::Bytes(text.begin(), text.end());
  }
  void set(const std::string& id, const std::string& state, Json retry = nullptr) {
    const std::lock_guard lock(mutex);
    Json document =
        testing::admission_document(id, state, admissions.at(id).at("repository").as_string());
    document["retry_after_seconds"] = retry;
    admissions[id] = document;
  }
  std::vector<std::string> asked_so_far() {
    const std::lock_guard lock(mutex);
    return asked;
  }
};

// The network agent's side of the starter: one download per key.
struct Agent {
  std::mutex mutex;
  std::vector<std::string> keys;  // every call, in order
  std::map<std::string, std::string> downloads;
  bool down = false;
  std::string start(const Json& record, const std::string& key) {
    const std::lock_guard lock(mutex);
    keys.push_back(key);
    if (down) throw std::runtime_error("Zirad Arado is unavailable");
    EXPECT_EQ(record.at("state"), Json("ready"));
    if (!downloads.contains(key)) {
      downloads[key] = std::string(31, 'a') + static_cast<char>('0' + downloads.size());
    }
    return downloads.at(key);
  }
};

struct ManagerTest : ::testing::Test {
  base::testing::TempDir dir;
  Service service;
  Agent agent;
  std::shared_ptr<ManagedModelAdmissionStore> store =
      std::make_shared<ManagedModelAdmissionStore>(dir.path() / "managed-model-admissions.json");
  std::unique_ptr<ManagedModelAdmissionManager> manager = make();

  std::unique_ptr<ManagedModelAdmissionManager> make(std::chrono::milliseconds budget = 20s) {
    auto client = std::make_shared<ManagedModelAdmissionClient>(
        ManagedModelAdmissionCredential(testing::INSTALLATION_ID,
                                        std::make_shared<testing::RecordingSigner>()),
        ManagedModelAdmissionClientOptions{
            .transport =
                [this](const std::string& endpoint, const base::Bytes& body,
                       const HeaderList& headers) {
                  return service.exchange(endpoint, body, headers);
                },
            .product_service_host = testing::PRODUCT_HOST});
    return std::make_unique<ManagedModelAdmissionManager>(
        client, store,
        [this](const Json& record, const std::string& key) { return agent.start(record, key); },
        budget);
  }
  Json admit(const std::string& key, const std::string& repository = "org/model") {
    return manager->enqueue(repository, "main", "device", "auto", std::nullopt, key);
  }
  void TearDown() override { base::clear_fs_faults(); }
};

std::string key(int n) { return "request-key-" + std::to_string(1000 + n); }
std::string download_key(int n) { return "managed-admission:" + testing::admission_id(n); }

TEST_F(ManagerTest, PollsWhatIsUnderWayAndStartsEachReadyDownloadOnce) {
  EXPECT_TRUE(manager->poll_once().empty());
  EXPECT_TRUE(service.asked_so_far().empty());

  const Json first = admit(key(1));
  EXPECT_EQ(first.at("download_id"), Json(nullptr));
  EXPECT_TRUE(first.at("created_at").as_string().ends_with("Z"));
  admit(key(2));
  admit(key(3));
  service.set(testing::admission_id(2), "blocked_policy");
  manager->poll_once();  // learns of the block
  service.set(testing::admission_id(3), "failed_retryable", 3600);
  service.set(testing::admission_id(1), "ready");

  const std::vector<Json> polled = manager->poll_once();
  ASSERT_EQ(polled.size(), 3u);
  // The answer that turned the first ready started its download in the same poll.
  EXPECT_EQ(polled[0].at("download_id"), Json(std::string(31, 'a') + "0"));
  EXPECT_EQ(polled[1].at("state"), Json("blocked_policy"));
  EXPECT_EQ(polled[2].at("retry_after_seconds"), Json(3600));
  EXPECT_THAT(agent.keys, ElementsAre(download_key(1)));

  manager->poll_once();
  // Ready with a download and blocked are never asked about again; the retryable one is, at once.
  EXPECT_EQ(std::count(service.asked.begin(), service.asked.end(), testing::admission_id(1)), 2);
  EXPECT_EQ(std::count(service.asked.begin(), service.asked.end(), testing::admission_id(2)), 1);
  EXPECT_EQ(std::count(service.asked.begin(), service.asked.end(), testing::admission_id(3)), 3);
  EXPECT_EQ(agent.keys.size(), 1u);

  // The same request again: one record, its first time stamp, no second download.
  const Json again = admit(key(1));
  EXPECT_EQ(again.at("created_at"), first.at("created_at"));
  EXPECT_EQ(store->records().size(), 3u);
  EXPECT_EQ(agent.keys.size(), 1u);
}

TEST_F(ManagerTest, CancelledAdmissionsWaitAndResumeStartsThem) {
  service.initial_state = "ready";
  agent.down = true;
  const Json admitted = admit(key(1));  // the start fails: no error, no download
  EXPECT_EQ(admitted.at("download_id"), Json(nullptr));
  const std::string id = admitted.at("admission_id").as_string();
  manager->cancel_local(id);
  agent.down = false;
  EXPECT_EQ(manager->poll_once().at(0).at("download_id"), Json(nullptr));
  EXPECT_EQ(agent.keys.size(), 1u);
  EXPECT_TRUE(service.asked_so_far().empty());

  const Json resumed = manager->resume_local(id);
  EXPECT_FALSE(resumed.at("download_id").is_null());
  // Every attempt for one admission presented the same key.
  EXPECT_THAT(agent.keys, ElementsAre(download_key(1), download_key(1)));
  // Cancelling after the start keeps the download.
  const Json cancelled = manager->cancel_local(id);
  EXPECT_EQ(cancelled.at("download_id"), resumed.at("download_id"));
  EXPECT_THAT([&] { manager->cancel_local(testing::admission_id(9)); },
              ::testing::ThrowsMessage<ManagedModelAdmissionProtocolError>(
                  ::testing::StrEq("managed admission is not recorded locally")));
}

TEST_F(ManagerTest, AFailedStatusRequestLeavesItsRecordAndTheOthersArePolled) {
  admit(key(1));
  admit(key(2));
  service.set(testing::admission_id(2), "ready");
  service.before_status = [](const std::string& id) {
    if (id == testing::admission_id(1)) throw std::runtime_error("connection refused");
  };
  const std::vector<Json> polled = manager->poll_once();
  EXPECT_EQ(polled[0].at("state"), Json("importing"));
  EXPECT_FALSE(polled[1].at("download_id").is_null());
}

TEST_F(ManagerTest, AStatusAnswerAboutAnotherAdmissionChangesNothing) {
  admit(key(1));
  admit(key(2));
  {
    // The service answers the first admission's status with the second one, ready.
    const std::lock_guard lock(service.mutex);
    service.admissions[testing::admission_id(1)] =
        testing::admission_document(testing::admission_id(2), "ready");
  }
  const std::vector<Json> polled = manager->poll_once();
  EXPECT_EQ(polled[0].at("state"), Json("importing"));
  EXPECT_EQ(polled[1].at("state"), Json("importing"));
  EXPECT_EQ(store->record(testing::admission_id(2)).at("state"), Json("importing"));
  EXPECT_TRUE(agent.keys.empty());
}

TEST_F(ManagerTest, AStartWhoseRecordWasNotStoredIsRetriedWithTheSameKey) {
  admit(key(1));
  service.set(testing::admission_id(1), "ready");
  // The agent accepts the download, then the write of its identity fails: the poll ends with the
  // store's error and the record keeps no download.
  base::inject_fs_fault({.operation = base::FsOperation::Rename,
                         .nth = 2,
                         .path_contains = "managed-model-admissions.json",
                         .error = EIO});
  EXPECT_THROW(manager->poll_once(), std::system_error);
  base::clear_fs_faults();
  EXPECT_EQ(store->record(testing::admission_id(1)).at("download_id"), Json(nullptr));
  EXPECT_EQ(store->record(testing::admission_id(1)).at("state"), Json("ready"));
  // The next poll asks the agent again under the same key and gets the same download.
  const std::vector<Json> polled = manager->poll_once();
  EXPECT_THAT(agent.keys, ElementsAre(download_key(1), download_key(1)));
  EXPECT_EQ(polled[0].at("download_id"), Json(agent.downloads.at(download_key(1))));
}

TEST_F(ManagerTest, AConsoleRequestNeverWaitsForThePollersStatusRequests) {
  admit(key(1));
  admit(key(2));
  // The first status request hangs until the console's request has been answered.
  std::promise<void> admitted;
  std::shared_future<void> done = admitted.get_future().share();
  std::promise<void> asking;
  service.before_status = [&, asked = false](const std::string&) mutable {
    if (std::exchange(asked, true)) return;
    asking.set_value();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready)
        << "the console's request waited behind the poll";
  };
  std::jthread poller([&] { manager->poll_once(); });
  asking.get_future().wait();
  const auto started = std::chrono::steady_clock::now();
  admit(key(3), "org/third");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  admitted.set_value();
  poller.join();
  EXPECT_EQ(store->records().size(), 3u);
}

TEST_F(ManagerTest, APollStopsAtItsBudgetAndTheNextOneGoesOnFromThere) {
  manager = make(50ms);
  for (int n = 1; n <= 3; ++n) admit(key(n));
  service.before_status = [](const std::string&) { std::this_thread::sleep_for(80ms); };
  service.set(testing::admission_id(2), "ready");
  std::vector<Json> polled = manager->poll_once();
  EXPECT_EQ(polled.size(), 3u);
  EXPECT_THAT(service.asked_so_far(), ElementsAre(testing::admission_id(1)));
  EXPECT_EQ(polled[1].at("state"), Json("importing"));  // returned as stored, not asked
  polled = manager->poll_once();
  EXPECT_THAT(service.asked_so_far(),
              ElementsAre(testing::admission_id(1), testing::admission_id(2)));
  EXPECT_FALSE(polled[1].at("download_id").is_null());
  manager->poll_once();
  EXPECT_EQ(service.asked_so_far().back(), testing::admission_id(3));
  // A stop request ends a poll before its next record as well.
  const std::size_t asked = service.asked_so_far().size();
  EXPECT_EQ(manager->poll_once([] { return true; }).size(), 3u);
  EXPECT_EQ(service.asked_so_far().size(), asked);
}

}  // namespace
}  // namespace vellox::console::managed_model_admission
