/*
 * Checks three pieces of the helper protocol without starting a helper: the validation of its
 * ready document, the policy that decides whether batches are split between engines, and the timed
 * lock that polls a cancel callback. The document table sends variants of one accepted text
 * through parsing and validation and compares the error message, where an empty string means
 * acceptance. The policy test passes hand-made byte counts and seconds, so its decisions do not
 * depend on a real clock. The lock test needs a second thread, because one thread has to hold the
 * mutex while another waits for it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "vellox/creation/mlx_accelerator/internal.hpp"

namespace vellox::mlx_accelerator {
namespace {

// Must stay acceptable for "hybrid", since the variants each differ from it in one place. It is
// written without spaces because with() looks for the quoted key followed directly by the colon.
const std::string VALID =
    R"({"format":"vellox-mlx-compute-helper-ready","version":1,"adapter":"A","backend":"metal",)"
    R"("execution_mode":"hybrid","cpu_workers":4,"max_batches":64,"max_payload_bytes":67108864,)"
    R"("operations":{"mlx-affine-reconstruct":1,"f32-to-f16-predict":1}})";

// Replaces the text of one value and leaves the other bytes as they are. The new value is pasted
// in raw, so a string must bring its own quotes, and tokens that are not JSON, such as NaN, can be
// planted too. The key must occur in VALID, as the result of find is used unchecked.
std::string with(const std::string& key, const std::string& value) {
  std::string doc = VALID;
  const std::string needle = "\"" + key + "\":";
  const std::size_t at = doc.find(needle) + needle.size();
  std::size_t end = at;
  int depth = 0;
  // Braces are counted so that the commas inside the operations object do not end its value. For
  // that key the depth goes to 1 at its '{' and back to 0 at its '}', and the scan stops at the
  // '}' that closes the document.
  for (; end < doc.size(); ++end) {
    if (doc[end] == '{') ++depth;
    if (doc[end] == '}') {
      if (depth == 0) break;
      --depth;
    }
    if (doc[end] == ',' && depth == 0) break;
  }
  return doc.substr(0, at) + value + doc.substr(end);
}

// Parsing and validation share the try block, so a refusal by either becomes text. An exception of
// another type escapes and fails the test.
std::string failure(const std::string& text, const std::string& backend = "hybrid") {
  try {
    validate_ready_document(parse_metadata(base::as_bytes(text)), backend);
  } catch (const errors::IntegrityError& error) {
    return error.what();
  }
  return "";
}

TEST(MlxHelperReadyDocument, Table) {
  const std::string identity = "native MLX helper identity is invalid";
  const std::string metadata = "native MLX helper metadata is invalid";
  const std::string mode = "native MLX helper execution mode is invalid";
  const std::string workers = "native MLX helper CPU worker count is invalid";
  // In the rows below, integers are held to their type as well as their value: 4 passes where 4.0
  // and true fail. Worker counts run from 1 to 64, with 0 and 65 refused on either side. The row
  // that replaces "metal" takes its offset from VALID but applies it to changed text, which works
  // because backend stands before execution_mode; the 7 characters are the word and its two
  // quotes.
  const struct {
    std::string doc;
    std::string backend;
    std::string expected;
  } cases[] = {
      {VALID, "hybrid", ""},
      {with("cpu_workers", "1"), "hybrid", ""},
      {with("cpu_workers", "64"), "hybrid", ""},
      {with("cpu_workers", "0"), "hybrid", workers},
      {with("cpu_workers", "65"), "hybrid", workers},
      {with("cpu_workers", "true"), "hybrid", workers},
      {with("cpu_workers", "4.0"), "hybrid", workers},
      {with("version", "1.0"), "hybrid", identity},
      {with("version", "true"), "hybrid", identity},
      {with("adapter", R"("")"), "hybrid", identity},
      {VALID, "gpu", identity},
      {with("max_batches", "32"), "hybrid", identity},
      {with("max_payload_bytes", "67108865"), "hybrid", identity},
      {with("operations", R"({"mlx-affine-reconstruct":1,"f32-to-f16-predict":2})"), "hybrid",
       identity},
      {with("operations", R"({"mlx-affine-reconstruct":1,"f32-to-f16-predict":1,"x":1})"), "hybrid",
       identity},
      {with("operations", R"({"mlx-affine-reconstruct":1,"f32-to-f16-predict":1.0})"), "hybrid",
       identity},
      {with("format", R"("other")"), "hybrid", identity},
      {with("backend", R"("cpu")"), "hybrid", mode},
      {with("execution_mode", R"("cpu")"), "cpu", mode},
      {with("execution_mode", R"("cpu")").replace(VALID.find("metal") - 1, 7, "\"cpu\""), "cpu",
       ""},
      {"[1]", "hybrid", identity},
      {VALID.substr(0, VALID.size() - 1) + R"(,"extra":1})", "hybrid", identity},
      {R"({"format":"vellox-mlx-compute-helper-ready"})", "hybrid", identity},
      {with("operations", R"({"a":{"b":1,"b":2}})"), "hybrid", metadata},
      {with("cpu_workers", "NaN"), "hybrid", metadata},
      {"\xEF\xBB\xBF" + VALID, "hybrid", metadata},
      {"{\"adapter\":\"\xff\"}", "hybrid", metadata},
      {"  " + VALID + "\n", "hybrid", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.doc, c.backend), c.expected) << c.doc;
}

TEST(MlxHelperBatchPolicy, Transitions) {
  // Gives each listed engine the same byte count, so two engines together report twice `bytes`.
  auto samples = [](std::initializer_list<int> engines, std::uint64_t bytes) {
    std::vector<ExecutionSample> out;
    for (const int e : engines) out.push_back({.engine = e, .bytes = bytes, .wall_seconds = 0.1});
    return out;
  };
  const std::uint64_t mib = AFFINE_POLICY_MIN_OUTPUT_BYTES;
  BatchPolicy affine = BatchPolicy::initial(true);
  // Two samples of mib / 2 - 1 bytes add up to mib - 2, just short of the minimum, so the sum over
  // the engines is what counts.
  affine.update(samples({1, 2}, mib / 2 - 1), 1.0, false, true);  // below the minimum
  EXPECT_FALSE(affine.warmup_complete);
  affine.update(samples({1, 2}, mib / 2), 1.0, false, true);  // exactly the minimum: warm-up
  EXPECT_TRUE(affine.warmup_complete);
  EXPECT_TRUE(affine.split_batches);
  affine.update(samples({2}, mib), 1.0, false, true);  // one engine before the probe: nothing
  EXPECT_FALSE(affine.probe_rate);
  affine.update(samples({1, 2}, mib), 1.0, false, true);  // the probe
  // Two engines with mib bytes each over the 1.0 s passed to update give 2 * mib per second; the
  // 0.1 s inside the samples does not enter. Splitting then goes off so that the next batch can
  // measure one engine alone.
  EXPECT_EQ(affine.probe_rate, 2.0 * mib);
  EXPECT_FALSE(affine.split_batches);
  affine.update(samples({1}, mib), 1.0, false, true);  // a CPU single batch settles nothing
  EXPECT_FALSE(affine.finalized);
  affine.update(samples({2}, 2 * mib), 0.0, false, true);  // a clock that did not advance
  EXPECT_FALSE(affine.finalized);
  // Copied while still undecided, so the same state can be settled with other numbers.
  BatchPolicy tie = affine;
  tie.probe_rate = 1.02 * static_cast<double>(mib);
  tie.update(samples({2}, mib), 1.0, false, true);  // exactly 2 % faster is no gain
  EXPECT_TRUE(tie.finalized);
  EXPECT_FALSE(tie.split_batches);
  affine.update(samples({2}, mib), 0.5, false, true);  // GPU alone: 2 MiB/s, no gain from split
  EXPECT_TRUE(affine.finalized);
  EXPECT_FALSE(affine.split_batches);
  // The fields are set by hand to the state right after a probe. The probe's 3 * mib per second
  // against mib for the GPU alone is far above the 2 % margin, so splitting comes back on.
  BatchPolicy faster = BatchPolicy::initial(true);
  faster.warmup_complete = true;
  faster.probe_rate = 3.0 * mib;
  faster.split_batches = false;
  faster.update(samples({2}, mib), 1.0, false, true);
  EXPECT_TRUE(faster.finalized);
  EXPECT_TRUE(faster.split_batches);

  BatchPolicy f32 = BatchPolicy::initial(true);
  f32.warmup_complete = true;
  f32.probe_rate = 1.0;
  f32.split_batches = false;
  // With the third argument true, a single batch from engine 1 settles the choice, which it did
  // not do in the affine sequence above.
  f32.update(samples({1}, F32_POLICY_MIN_OUTPUT_BYTES), 1.0, true, true);
  EXPECT_TRUE(f32.finalized);
  EXPECT_TRUE(f32.split_batches);

  BatchPolicy fixed = BatchPolicy::initial(false);
  fixed.update(samples({1, 2}, 10 * mib), 1.0, false, false);
  EXPECT_FALSE(fixed.split_batches);
  EXPECT_FALSE(fixed.warmup_complete);
}

TEST(MlxHelperLocks, AcquireUntilPollsCancelAndDeadline) {
  std::timed_mutex lock;
  int calls = 0;
  // The deadline is already past, so even a free mutex is refused, yet the callback still runs
  // once before the timeout is thrown.
  try {
    acquire_until(
        lock, [&] { ++calls; }, Clock::now() - std::chrono::seconds(1));
    ADD_FAILURE();
  } catch (const errors::VelloxError& error) {
    EXPECT_STREQ(error.what(), "native MLX helper exchange timed out");
  }
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(lock.try_lock());  // never taken by the failed call
  // The try_lock above left the mutex with the main thread. The waiting side needs its own thread,
  // since a thread that owns a std::timed_mutex may not try to lock it again.
  std::thread holder([&] {
    try {
      acquire_until(
          lock, [&] { throw std::runtime_error("stop"); }, Clock::now() + std::chrono::seconds(5));
    } catch (const MlxCancellation& cancellation) {
      try {
        std::rethrow_exception(cancellation.error);
      } catch (const std::runtime_error& original) {
        EXPECT_STREQ(original.what(), "stop");
      }
    }
  });
  holder.join();
  lock.unlock();
  // An empty callback is allowed. On success the call returns with the mutex locked, and unlocking
  // is left to the caller.
  acquire_until(lock, {}, Clock::now() + std::chrono::seconds(1));
  lock.unlock();
}

}  // namespace
}  // namespace vellox::mlx_accelerator
