// The member list of LM Studio family requests and the progress rules of the LM Studio callbacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vellox/console/testing/jobs_test_support.hpp"
#include "vellox/console/worker/internal.hpp"
#include "vellox/console/worker/worker.hpp"

namespace vellox::console::worker {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using jobs::testing::JobsTest;

// Both arguments are Json rather than strings so that a case can put a number or an empty array
// where a label or a path list belongs.
Json member(Json label, Json paths) {
  return JsonObject{{"label", std::move(label)}, {"paths", std::move(paths)}};
}
Json one_path() { return JsonArray{Json("/m/a.gguf")}; }

// Each case feeds one "members" value to lmstudio_members and expects either acceptance or one
// exact message. The three messages separate a bad list, a bad entry and a repeated label, so a
// case also pins which check speaks.
TEST(LMStudioMembers, MalformedListsEntriesAndRepeatedLabels) {
  const std::string members = "LM Studio model members are malformed";
  const std::string entry = "LM Studio model member is malformed";
  const std::string unique = "LM Studio model labels must be unique";
  JsonArray many;
  // The labels run from m0 to m10000, all distinct and well formed, so the refusal of this list
  // comes from its length and not from an entry or a repeat.
  for (int i = 0; i < 10001; ++i) many.push_back(member(Json("m" + std::to_string(i)), one_path()));
  JsonArray too_many_paths;
  // The same path 1025 times: repeated paths are accepted, as the end of this test shows, so the
  // count is what gets this entry refused.
  for (int i = 0; i < 1025; ++i) too_many_paths.push_back(Json("/p"));
  struct Case {
    const char* name;
    std::optional<Json> members;
    std::string message;  // empty: accepted
  };
  // The cases sit on both sides of a boundary where there is one: a label of 128 characters passes
  // and one of 129 fails. The last case holds a bad entry between two equal labels and expects the
  // entry message, which fixes the order in which the two faults are reported.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, members},
      {"null", Json(), members},
      {"an object", Json(JsonObject{}), members},
      {"empty", Json(JsonArray{}), members},
      {"10001 entries", Json(many), members},
      {"a string entry", Json(JsonArray{Json("a")}), entry},
      {"one-character label", Json(JsonArray{member(Json("a"), one_path())}), ""},
      {"128-character label", Json(JsonArray{member(Json(std::string(128, 'a')), one_path())}), ""},
      {"129-character label", Json(JsonArray{member(Json(std::string(129, 'a')), one_path())}),
       entry},
      {"leading hyphen", Json(JsonArray{member(Json("-a"), one_path())}), entry},
      {"leading dot", Json(JsonArray{member(Json(".a"), one_path())}), entry},
      {"blank", Json(JsonArray{member(Json("a b"), one_path())}), entry},
      {"slash", Json(JsonArray{member(Json("a/b"), one_path())}), entry},
      {"numeric label", Json(JsonArray{member(Json(7), one_path())}), entry},
      {"no paths", Json(JsonArray{member(Json("a"), Json(JsonArray{}))}), entry},
      {"1025 paths", Json(JsonArray{member(Json("a"), Json(too_many_paths))}), entry},
      {"empty path", Json(JsonArray{member(Json("a"), Json(JsonArray{Json("")}))}), entry},
      {"numeric path", Json(JsonArray{member(Json("a"), Json(JsonArray{Json(1)}))}), entry},
      {"repeated label",
       Json(JsonArray{member(Json("a"), one_path()), member(Json("a"), one_path())}), unique},
      {"labels differing in case",
       Json(JsonArray{member(Json("a"), one_path()), member(Json("A"), one_path())}), ""},
      {"malformed before repeated",
       Json(JsonArray{member(Json("a"), one_path()), Json(3), member(Json("a"), one_path())}),
       entry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonObject parameters;
    // The "absent" case leaves the key out altogether, which differs from the "null" case, where
    // the key is there with a null value. Both must end in the list message.
    if (c.members) parameters.insert_or_assign("members", *c.members);
    if (c.message.empty()) {
      EXPECT_NO_THROW(JobWorker::lmstudio_members(Json(parameters)));
      continue;
    }
    try {
      JobWorker::lmstudio_members(Json(parameters));
      // Reached when the call returns normally, so a malformed list that is let through fails the
      // test. An exception of an unrelated type is not caught below and fails it too.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
  // Paths pass as given: duplicates and relative paths included.
  const auto pairs = JobWorker::lmstudio_members(JsonObject{
      {"members", Json(JsonArray{member(Json("a"), Json(JsonArray{Json("x"), Json("x")}))})}});
  EXPECT_EQ(pairs.front().second, (std::vector<std::string>{"x", "x"}));
}

// Half of 5 is 2.5 and gives 2, half of 7 is 3.5 and gives 4: a tie goes to the even neighbour. A
// share above the whole stops at the span (3 of 2 gives 10), a negative one gives 0, and a zero
// total gives 0 instead of a division by zero.
TEST(LMStudioProgress, AScaledShareRoundsHalvesToEven) {
  EXPECT_EQ(detail::scaled_share(1, 2, 5), 2);
  EXPECT_EQ(detail::scaled_share(1, 2, 7), 4);
  EXPECT_EQ(detail::scaled_share(3, 2, 10), 10);
  EXPECT_EQ(detail::scaled_share(-1, 2, 10), 0);
  EXPECT_EQ(detail::scaled_share(1, 0, 10), 0);
  EXPECT_EQ(detail::scaled_share(1, 2, 0), 0);
}

class LMStudioCallbacksTest : public JobsTest {
 protected:
  // The clock of the callbacks, in the same units as the throttle. The lambda in callbacks() reads
  // it through this fixture at call time, so a test moves time by adding to it and never sleeps.
  double now = 100.0;
  int jobs_made = 0;
  // Empty until running() builds it; a second running() in the same test replaces it, so callbacks
  // are taken from the worker after that call.
  std::optional<JobWorker> worker;

  // Enqueues a job under a fresh key and claims it at once, so the job returned is the one just
  // made, as long as no other job waits in the queue. The total given here is the cap that
  // progress reports are held to.
  Json running(std::int64_t total_bytes) {
    jobs::EnqueueRequest request =
        jobs::testing::make_request("lmstudio_protect", "a", "k" + std::to_string(++jobs_made));
    request.total_bytes = total_bytes;
    repo.enqueue(request);
    worker.emplace(db, dir / "catalog");
    return *repo.claim_next();
  }
  LMStudioCallbacks callbacks(const Json& job, std::int64_t offset,
                              std::optional<std::int64_t> span) {
    return worker->lmstudio_callbacks(job, "packing", offset, span, [this] { return now; });
  }
  // Reads back what the callbacks stored, in the order the repository lists the events. Status
  // events without progress bytes, or with a stage other than the "packing" that callbacks() uses,
  // are left out, so changes of state made by the queue do not count as reports.
  std::vector<std::int64_t> writes(const std::string& id) const {
    std::vector<std::int64_t> out;
    for (const Json& event : repo.events(id)) {
      const Json* bytes = event.at("data").find("progress_bytes");
      const Json* stage = event.at("data").find("stage");
      if (event.at("event").as_string() == "status" && bytes != nullptr && stage != nullptr &&
          *stage == Json("packing")) {
        out.push_back(*bytes->to_int64());
      }
    }
    return out;
  }
};

TEST_F(LMStudioCallbacksTest, ReportsAreBoundedDeduplicatedAndThrottled) {
  {
    const Json job = running(5000);
    // A span of 0 pins the progress to the offset: 10 of 100 and 90 of 100 both come out as 1000.
    // The second is dropped as a repeat although ten units of time have passed.
    const LMStudioCallbacks held = callbacks(job, 1000, 0);
    held.progress(10, 100);
    now += 10;
    held.progress(90, 100);
    EXPECT_EQ(writes(job.at("id").as_string()), (std::vector<std::int64_t>{1000}));
  }
  {
    const Json job = running(5000);
    const std::string id = job.at("id").as_string();
    // Without a span the bytes done are not scaled but added to the offset, so 7000 is what the
    // cap has to bring down to 5000.
    const LMStudioCallbacks own = callbacks(job, 0, std::nullopt);
    own.progress(7000, 7000);  // capped at the job's total
    EXPECT_EQ(writes(id).back(), 5000);
  }
  {
    const Json job = running(1000);
    const std::string id = job.at("id").as_string();
    // Offset 100 and span 100 map a share onto 100 to 200. The middle report would be 110 but
    // comes 0.1 after the first and is dropped; the last comes just as soon after it and is still
    // written, because done equals total.
    const LMStudioCallbacks scaled = callbacks(job, 100, 100);
    scaled.progress(1, 0);  // no total: the offset alone
    now += 0.1;
    scaled.progress(10, 100);  // too soon
    now += 0.1;
    scaled.progress(100, 100);  // done: at once
    EXPECT_EQ(writes(id), (std::vector<std::int64_t>{100, 200}));
  }
  {
    const Json job = running(0);
    const std::string id = job.at("id").as_string();
    // With a job total of 0 both reports are capped to 0, so the second repeats the first and is
    // not written, even though it is complete and late enough.
    const LMStudioCallbacks none = callbacks(job, 0, std::nullopt);
    none.progress(0, 10);
    now += 10;
    none.progress(10, 10);
    EXPECT_EQ(writes(id), (std::vector<std::int64_t>{0}));
  }
}

TEST_F(LMStudioCallbacksTest, CancelFollowsTheJobsControls) {
  const Json job = running(10);
  // One pair of callbacks is used before and after the request, which shows that cancel looks up
  // the job's state on each call rather than keeping what it saw when it was made.
  const LMStudioCallbacks pair = callbacks(job, 0, std::nullopt);
  EXPECT_NO_THROW(pair.cancel());
  repo.request_cancel(job.at("id").as_string());
  EXPECT_THROW(pair.cancel(), JobCancelled);
}

}  // namespace
}  // namespace vellox::console::worker
