/*
 * Checks the client from handshake to shutdown against two helper programs and against prepared
 * bytes. The real helper shows that results match the plain reference, while a fake one, steered
 * by environment variables set before the start, produces broken handshakes, bad responses and
 * stalls. predict_over needs no process: it puts a ready frame and a hand-built answer into an
 * in-memory file and hands back the request the client wrote. A client whose stop is unconfirmed
 * blocks later starts in the whole process, so several tests end by asserting that none is
 * pending, and the fixture resets the accelerator after each test.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <memory>
#include <thread>

#include "base/sha256.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/waits.hpp"
#include "vellox/creation/mlx_accelerator/internal.hpp"
#include "vellox/creation/testing/mlx_affine_reference.hpp"

namespace vellox::mlx_accelerator {
namespace {

namespace ref = vellox::testing::mlx_reference;
using base::testing::ScopedEnvironment;

// Returns the text of the cause stored by std::throw_with_nested. For an exception without a cause
// rethrow_if_nested does nothing, so the result is empty, and a non-empty result proves that a
// cause was kept.
std::string nested_text(const std::exception& error) {
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    return cause.what();
  }
  return "";
}

// The byte fields are views into the batch, so the batch must outlive the request. All four dtype
// fields repeat the parent scale dtype; reconstruct takes its format from its own dtype argument
// instead.
AffineCodesRequest request_of(const ref::RandomBatch& b) {
  return {.parent_weight = b.parent_weight,
          .parent_scales = b.parent_scales,
          .parent_biases = b.parent_biases,
          .child_scales = b.child_scales,
          .child_biases = b.child_biases,
          .correction = b.correction,
          .parent_bits = b.inputs.parent_bits,
          .child_bits = b.inputs.child_bits,
          .values_per_row = b.inputs.values_per_row,
          .groups_per_row = b.inputs.groups_per_row,
          .group_size = b.inputs.group_size,
          .batch_rows = b.inputs.batch_rows,
          .parent_scale_dtype = b.inputs.parent_scale_dtype,
          .parent_bias_dtype = b.inputs.parent_scale_dtype,
          .child_scale_dtype = b.inputs.parent_scale_dtype,
          .child_bias_dtype = b.inputs.parent_scale_dtype,
          .cancel = {}};
}

class NativeClientTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so one broken test does not hand its accelerator state to
  // the next.
  void TearDown() override { reset_accelerator_for_tests(); }

  // Starts the fake helper with the given variables; returns the start failure's text.
  std::string start_failure(std::vector<std::pair<std::string, std::optional<std::string>>> vars,
                            const std::string& backend = "hybrid") {
    // The variables stay set until this function returns, which covers the whole start.
    ScopedEnvironment env(vars);
    try {
      NativeMlxComputeClient::start(VELLOX_FAKE_MLX_HELPER, backend, {});
    } catch (const errors::VelloxError& error) {
      return error.what();
    }
    // An empty text means the handshake succeeded. Exceptions other than VelloxError pass through
    // and fail the test.
    return "";
  }
};

// The real helper, CPU engine: random batches of every width through the frames, bit-identical
// to the plain reference; prediction likewise.
TEST_F(NativeClientTest, RealHelperMatchesTheReferenceForEveryWidth) {
  const auto client = NativeMlxComputeClient::start(VELLOX_MLX_HELPER, "cpu", {});
  EXPECT_EQ(client->adapter, "native CPU");
  EXPECT_EQ(client->backend, "cpu");
  EXPECT_FALSE(client->split_batches());
  EXPECT_FALSE(client->telemetry());
  // The seed rises with each batch, so every width pair gets its own data and a failure can be
  // repeated.
  std::uint32_t seed = 1000;
  for (const std::string dtype : {"F16", "BF16"}) {
    for (unsigned parent_bits = 2; parent_bits <= 8; ++parent_bits) {
      // The child is narrower than the parent in each pair: 1 + 2 + ... + 7 = 28 pairs for each
      // dtype.
      for (unsigned child_bits = 1; child_bits < parent_bits; ++child_bits) {
        const ref::RandomBatch b =
            ref::random_batch(seed++, parent_bits, child_bits, 7, 2, 64, dtype);
        ASSERT_EQ(client->reconstruct(request_of(b), dtype, {}), b.expected)
            << dtype << " " << parent_bits << "->" << child_bits;
      }
    }
  }
  // 28 width pairs times two dtypes. Each reconstruct call takes one id, and the handshake takes
  // none.
  EXPECT_EQ(client->request_id(), 56u);
  const std::optional<AcceleratorTelemetry> telemetry = client->telemetry();
  ASSERT_TRUE(telemetry);
  EXPECT_EQ(telemetry->engine, "cpu");
  EXPECT_EQ(telemetry->operation, "mlx-affine");
  EXPECT_GT(telemetry->throughput_bytes_per_second, 0u);

  base::Bytes input;
  // Edge cases of rounding to half precision: 65520 lies halfway between the largest finite half,
  // 65504, and 65536 and becomes infinity; -0 must keep its sign; 3e-8 is just above half of the
  // smallest subnormal, about 5.96e-8, so it does not vanish; 1234.5678 needs plain rounding, as
  // halves are 1 apart there.
  std::vector<float> values = {1.0f, 65520.0f, -0.0f, 3e-8f, 1234.5678f};
  for (const float v : values) {
    std::uint32_t bits;
    // Copies the bit pattern, since a conversion to an integer would round the value.
    std::memcpy(&bits, &v, 4);
    base::store_le(input, bits);
  }
  const base::Bytes predicted = client->predict_f32_to_f16(input, {});
  // Five values at two bytes each.
  ASSERT_EQ(predicted.size(), 10u);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The halves arrive with the low byte first.
    EXPECT_EQ(predicted[2 * i] | (predicted[2 * i + 1] << 8), ref::encode_f16(values[i]));
  }
  // Empty input still makes a full exchange, with one batch of zero values.
  EXPECT_TRUE(client->predict_f32_to_f16({}, {}).empty());
  EXPECT_EQ(client->telemetry()->operation, "f32-to-f16");
  client->close();
  // A second close must do nothing and must not throw.
  client->close();
}

TEST_F(NativeClientTest, InputErrorsLeaveTheClientUsable) {
  const auto client = NativeMlxComputeClient::start(VELLOX_MLX_HELPER, "cpu", {});
  ref::RandomBatch b = ref::random_batch(3, 8, 4, 2, 1, 32, "F16");
  // Runs the body and returns its error text, or an empty string when it does not throw.
  auto text = [&](auto body) {
    try {
      body();
    } catch (const errors::VelloxError& error) {
      return std::string(error.what());
    }
    return std::string();
  };
  // The dtype is compared exactly, so lower case is refused.
  EXPECT_EQ(text([&] { client->reconstruct(request_of(b), "f16", {}); }),
            "native MLX helper received an unsupported metadata dtype");
  // One above the largest signed byte, so the narrowing check must catch it.
  b.correction[0] = 128;
  EXPECT_EQ(text([&] { client->reconstruct(request_of(b), "F16", {}); }),
            "native MLX helper correction is out of range");
  // Restores a valid batch, because it is used again after the client has closed.
  b.correction[0] = 0;
  AffineCodesRequest short_scales = request_of(b);
  // Shortens only the view by one byte; the batch itself stays whole.
  short_scales.child_scales = short_scales.child_scales.first(short_scales.child_scales.size() - 1);
  EXPECT_EQ(text([&] { client->reconstruct(short_scales, "F16", {}); }),
            "native MLX helper batch lengths are inconsistent");
  // Six bytes are not a whole number of four-byte floats.
  EXPECT_EQ(text([&] { client->predict_f32_to_f16(base::Bytes(6), {}); }),
            "native F32-to-F16 input length is invalid");
  // All four refusals came before execute, so no id was taken and the helper saw nothing.
  EXPECT_EQ(client->request_id(), 0u);
  // A batch the helper refuses closes the client; it answers with an error frame first.
  ref::RandomBatch invalid = ref::random_batch(4, 8, 4, 2, 1, 32, "F16");
  // -128 still fits a signed byte, so the client lets it through and the refusal has to come from
  // the helper.
  invalid.correction[0] = -128;
  EXPECT_EQ(text([&] { client->reconstruct(request_of(invalid), "F16", {}); }),
            "native compute helper rejected the batch: mlx accelerator correction reconstructs an "
            "invalid code");
  // The batch is valid; the error comes from the client's state alone.
  EXPECT_EQ(text([&] { client->reconstruct(request_of(b), "F16", {}); }),
            "native MLX helper is closed");
}

TEST_F(NativeClientTest, HandshakeFailures) {
  // A ready text that a "cpu" client accepts. The cases below also give it to a "hybrid" client,
  // which must refuse it because the backend differs from the one requested.
  const std::string valid_cpu =
      R"({"adapter":"native CPU","backend":"cpu","cpu_workers":1,"execution_mode":"cpu",)"
      R"("format":"vellox-mlx-compute-helper-ready","max_batches":64,"max_payload_bytes":67108864,)"
      R"("operations":{"f32-to-f16-predict":1,"mlx-affine-reconstruct":1},"version":1})";
  // An empty expected text marks a handshake that must succeed.
  const struct {
    std::vector<std::pair<std::string, std::optional<std::string>>> vars;
    std::string backend;
    std::string expected;
  } cases[] = {
      {{{"VELLOX_FAKE_MLX_MODE", "exit"}}, "hybrid", "native MLX helper response is truncated"},
      {{{"VELLOX_FAKE_MLX_MODE", "short-ready"}},
       "hybrid",
       "native MLX helper response is truncated"},
      {{{"VELLOX_FAKE_MLX_READY_KIND", "4"}},
       "hybrid",
       "native MLX helper frame binding is invalid"},
      {{{"VELLOX_FAKE_MLX_READY_ID", "1"}}, "hybrid", "native MLX helper frame binding is invalid"},
      {{{"VELLOX_FAKE_MLX_READY_KIND", "5"}},
       "hybrid",
       "native MLX helper frame binding is invalid"},
      {{{"VELLOX_FAKE_MLX_READY", "{\"a\":1,\"a\":2}"}},
       "hybrid",
       "native MLX helper metadata is invalid"},
      {{{"VELLOX_FAKE_MLX_READY", "[]"}}, "hybrid", "native MLX helper identity is invalid"},
      {{{"VELLOX_FAKE_MLX_READY", valid_cpu}}, "hybrid", "native MLX helper identity is invalid"},
      {{{"VELLOX_FAKE_MLX_READY", valid_cpu}}, "cpu", ""},
      {{}, "gpu", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(start_failure(c.vars, c.backend), c.expected) << c.expected;
  // The ready frame is refused for a payload longer than METADATA_LIMIT. That check precedes the
  // parsing, hence the binding error and not the metadata error.
  EXPECT_EQ(start_failure({{"VELLOX_FAKE_MLX_READY", std::string(65537, ' ')}}),
            "native MLX helper frame binding is invalid");
  // A failed start must also finish stopping its helper, or the next start would be blocked.
  EXPECT_TRUE(cleanup_pending_clients().empty());
}

TEST_F(NativeClientTest, ProgramThatCannotStartIsTheSystemsError) {
  // The failure arrives as std::system_error, which carries the system's error code, and not as a
  // VelloxError.
  EXPECT_THROW(NativeMlxComputeClient::start("/nonexistent/helper", "cpu", {}), std::system_error);
}

TEST_F(NativeClientTest, CancelDuringTheHandshakeStopsTheHelper) {
  base::testing::ScopedEnv env("VELLOX_FAKE_MLX_MODE", "stall-ignore-term");
  const auto begin = Clock::now();
  int calls = 0;
  try {
    NativeMlxComputeClient::start(VELLOX_FAKE_MLX_HELPER, "hybrid", [&] {
      // Three calls pass and the fourth throws, so the cancellation comes while the client is
      // already waiting for the stalled helper.
      if (++calls > 3) throw std::out_of_range("caller stops");
    });
    ADD_FAILURE();
  } catch (const MlxCancellation& cancellation) {
    // The caller's own exception travels inside the cancellation and must keep its type.
    EXPECT_THROW(std::rethrow_exception(cancellation.error), std::out_of_range);
  }
  // SIGTERM is ignored: the stop needs the kill after two seconds.
  const double seconds = Seconds(Clock::now() - begin).count();
  // The lower bound proves that the grace period was granted, with a small margin for the clock.
  // The upper bound only catches a hang and leaves room for a slow machine.
  EXPECT_GE(seconds, 1.9);
  EXPECT_LT(seconds, 10.0);
  EXPECT_TRUE(cleanup_pending_clients().empty());
  int before = 0;
  EXPECT_THROW(NativeMlxComputeClient::start(VELLOX_FAKE_MLX_HELPER, "hybrid",
                                             [&] {
                                               ++before;
                                               throw std::out_of_range("early");
                                             }),
               MlxCancellation);
  // Once the callback has thrown, it must not be called again during the cleanup.
  EXPECT_EQ(before, 1);
}

TEST_F(NativeClientTest, ResponseChecks) {
  const ref::RandomBatch b = ref::random_batch(8, 8, 4, 3, 1, 32, "F16");
  // Each row names a response mode of the fake helper, the engine it reports and the resulting
  // error text; an empty text means success.
  const struct {
    const char* response;
    const char* engine;
    std::string expected;
  } cases[] = {
      {"zeros", "1", ""},
      {"error", "1", "native compute helper rejected the batch: bad \xEF\xBF\xBD"},
      {"bad-hash", "1", "native MLX helper output hash is invalid"},
      {"bad-offset", "1", "native MLX helper output descriptor is invalid"},
      {"engine0", "1", "native MLX helper output descriptor is invalid"},
      {"zeros", "2",
       "native MLX helper output descriptor is invalid"},  // a GPU batch on a CPU client
      {"nan-wall", "1", "native MLX helper output descriptor is invalid"},
      {"wrong-id", "1", "native MLX helper frame binding is invalid"},
      {"short-response", "1", "native MLX helper response is truncated"},
      {"exit", "1", ""},  // truncated or terminated, depending on the race with the write
  };
  for (const auto& c : cases) {
    // The error text ends in a lone byte above 127, which the client must replace by the three
    // bytes of U+FFFD seen in the "error" row.
    ScopedEnvironment env({{"VELLOX_FAKE_MLX_RESPONSE", c.response},
                           {"VELLOX_FAKE_MLX_ENGINE", c.engine},
                           {"VELLOX_FAKE_MLX_TEXT", "bad \xC3"}});
    const auto client = NativeMlxComputeClient::start(VELLOX_FAKE_MLX_HELPER, "cpu", {});
    std::string text;
    try {
      const base::Bytes out = client->reconstruct(request_of(b), "F16", {});
      // Only the size is compared, because the fake helper does not compute the real codes.
      EXPECT_EQ(out.size(), b.expected.size());
    } catch (const errors::VelloxError& error) {
      text = error.what();
    }
    if (std::string(c.response) == "exit") {
      EXPECT_TRUE(text == "native MLX helper response is truncated" ||
                  text == "native MLX helper terminated unexpectedly")
          << text;
    } else {
      EXPECT_EQ(text, c.expected) << c.response;
    }
    if (!text.empty()) {
      // Any failed exchange closes the client, so even a valid request is refused afterwards.
      EXPECT_THROW(client->reconstruct(request_of(b), "F16", {}), errors::VelloxError);
      EXPECT_EQ(client->pid(), -1);  // stopped and reaped
    }
    // Must work both on a client that is still open and on one that a failure has already closed.
    client->close();
  }
}

TEST_F(NativeClientTest, RequestChecksAndAHelperThatIsGone) {
  const auto client = NativeMlxComputeClient::start(VELLOX_MLX_HELPER, "cpu", {});
  // One batch more than the 64 that the ready line announces. Each descriptor has the right size
  // of 24 bytes, so only the count is wrong.
  const std::vector<base::Bytes> too_many(65, base::Bytes(24, 0));
  const base::Bytes empty;
  try {
    // Calls execute directly, since predict_f32_to_f16 sizes its batches so that their number
    // stays within the limit.
    client->execute(KIND_PREDICT_F32_TO_F16, too_many, 24, {empty}, 0, "f32-to-f16", {});
    ADD_FAILURE();
  } catch (const errors::IntegrityError& error) {
    EXPECT_STREQ(error.what(), "native compute helper batch descriptors are invalid");
  }
  EXPECT_EQ(client->request_id(), 0u);  // nothing was written, no id consumed
  EXPECT_EQ(client->pid(), -1);         // and the client is closed

  base::testing::ScopedEnv env("VELLOX_FAKE_MLX_MODE", "ready-then-exit");
  const auto orphan = NativeMlxComputeClient::start(VELLOX_FAKE_MLX_HELPER, "hybrid", {});
  // The request must meet a helper that is gone, not one still on its way out.
  ASSERT_TRUE(base::testing::eventually([&] {
    return base::testing::process_ended(orphan->pid());
  })) << "the helper did not exit after its ready line";
  try {
    orphan->predict_f32_to_f16(base::Bytes(16), {});
    ADD_FAILURE();
  } catch (const errors::VelloxError& error) {
    EXPECT_STREQ(error.what(), "native MLX helper terminated unexpectedly");
    // The system error behind the failed exchange must stay attached as the cause.
    EXPECT_NE(nested_text(error), "");
  }
  // The id is taken before the first write, so a request that fails in transit still uses one up.
  EXPECT_EQ(orphan->request_id(), 1u);
}

TEST_F(NativeClientTest, HybridClientSplitsAndReportsEngines) {
  // Batches of one response are reported on differing engines, so a split request looks like
  // hybrid work.
  base::testing::ScopedEnv env("VELLOX_FAKE_MLX_ENGINE", "alternate");
  const auto client = NativeMlxComputeClient::start(VELLOX_FAKE_MLX_HELPER, "hybrid", {});
  EXPECT_TRUE(client->split_batches());
  const ref::RandomBatch b = ref::random_batch(9, 8, 4, 130, 1, 32, "F16");
  const base::Bytes out = client->reconstruct(request_of(b), "F16", {});
  EXPECT_EQ(out.size(), b.expected.size());
  // Reading "hybrid" takes at least two batches in one response, so this also shows that the rows
  // were split.
  EXPECT_EQ(client->telemetry()->engine, "hybrid");
  // Splitting makes more batches, not more requests.
  EXPECT_EQ(client->request_id(), 1u);
  // 2097152 bytes are 524288 floats. Split into 64 batches that is 8192 floats each, and two bytes
  // per result give 1048576 bytes.
  const base::Bytes predicted = client->predict_f32_to_f16(base::Bytes(2097152, 0), {});
  EXPECT_EQ(predicted.size(), 1048576u);
  EXPECT_EQ(client->policy(true).warmup_complete, true);  // 1 MiB out on both engines
}

// The helper's side as bytes in an in-memory file: a ready frame for "cpu", then `answer`.
// Returns the prediction of 4 values (8 output bytes) or the refusal's text; `sent` gets the
// request frame the client wrote.
std::string predict_over(const base::Bytes& answer, base::Bytes& sent) {
  // Builds a whole frame: a header of 4 + 2 + 2 + 8 + 4 + 4 + 8 = 32 bytes, then the descriptors,
  // then the payload. The two sizes are taken from the views, so they agree with what follows.
  auto frame = [](std::uint16_t kind, std::uint64_t id, std::uint32_t count,
                  base::ByteView descriptors, base::ByteView payload) {
    base::Bytes out = {'V', 'X', 'M', 'C'};
    base::store_le<std::uint16_t>(out, 1);
    base::store_le<std::uint16_t>(out, kind);
    base::store_le<std::uint64_t>(out, id);
    base::store_le<std::uint32_t>(out, count);
    base::store_le<std::uint32_t>(out, static_cast<std::uint32_t>(descriptors.size()));
    base::store_le<std::uint64_t>(out, payload.size());
    out.insert(out.end(), descriptors.begin(), descriptors.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  };
  const std::string ready =
      R"({"adapter":"native CPU","backend":"cpu","cpu_workers":1,"execution_mode":"cpu",)"
      R"("format":"vellox-mlx-compute-helper-ready","max_batches":64,"max_payload_bytes":67108864,)"
      R"("operations":{"f32-to-f16-predict":1,"mlx-affine-reconstruct":1},"version":1})";
  // The handshake frame carries id 0, no descriptors and the JSON as its payload.
  base::Bytes stream = frame(KIND_READY, 0, 0, {}, base::as_bytes(ready));
  stream.insert(stream.end(), answer.begin(), answer.end());
  // A file reports its end at once, so an answer that is too short shows up as truncated and
  // cannot block the test.
  const int from = ::memfd_create("answers", MFD_CLOEXEC);
  const int to = ::memfd_create("requests", MFD_CLOEXEC);
  EXPECT_EQ(::write(from, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  ::lseek(from, 0, SEEK_SET);
  // The client takes ownership of the other descriptor and closes it. This duplicate keeps the
  // file reachable, so the request can be read afterwards.
  base::UniqueFd requests(::dup(to));
  std::string text;
  try {
    const auto client = NativeMlxComputeClient::over_descriptors(base::UniqueFd(from),
                                                                 base::UniqueFd(to), "cpu", {});
    const base::Bytes out = client->predict_f32_to_f16(base::Bytes(16), {});
    // The digest stands for the output, so success and refusal can be compared as one string.
    text = "output " + base::sha256_hex(out);
    client->close();
  } catch (const errors::VelloxError& error) {
    text = error.what();
  }
  // Seeking to the end yields the file's size, the number of bytes the client wrote.
  sent.resize(static_cast<std::size_t>(::lseek(requests.get(), 0, SEEK_END)));
  // pread takes its own offset, so the position left at the end by the seek does not matter.
  EXPECT_EQ(::pread(requests.get(), sent.data(), sent.size(), 0),
            static_cast<ssize_t>(sent.size()));
  return text;
}

// One success frame of a single batch answering request 1: 8 output bytes unless `length` says
// otherwise, the digest of the bytes, `wall` as the reported time.
base::Bytes success(std::uint64_t length, double wall, base::ByteView output) {
  // The response descriptor: output offset at 0, engine at 8, length at 16, wall time at 24 and
  // digest at 32. The offset stays zero because there is a single batch.
  base::Bytes d(64, 0);
  d[8] = 1;
  for (int i = 0; i < 8; ++i) d[16 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  const std::uint64_t wall_bits = std::bit_cast<std::uint64_t>(wall);
  for (int i = 0; i < 8; ++i) d[24 + i] = static_cast<std::uint8_t>(wall_bits >> (8 * i));
  // The digest covers the real output whatever the length field claims, which lets a wrong length
  // show up as a wrong hash.
  const base::Sha256Digest digest = base::sha256(output);
  std::copy(digest.begin(), digest.end(), d.begin() + 32);
  // The header gives a payload of 8 bytes regardless of `length`, so the header checks pass and
  // the descriptor checks are reached.
  base::Bytes out = {'V', 'X', 'M', 'C', 1, 0, KIND_SUCCESS, 0, 1, 0, 0, 0, 0, 0,
                     0,   0,   1,   0,   0, 0, 64,           0, 0, 0, 8, 0, 0, 0,
                     0,   0,   0,   0};
  out.insert(out.end(), d.begin(), d.end());
  out.insert(out.end(), output.begin(), output.end());
  return out;
}

TEST_F(NativeClientTest, AnswersReadOverDescriptors) {
  const base::Bytes output = {1, 2, 3, 4, 5, 6, 7, 8};
  base::Bytes wrong_kind = success(8, 0.5, output);
  // Byte 6 is the low byte of the frame kind; a ready frame is only valid during the handshake.
  wrong_kind[6] = KIND_READY;
  base::Bytes wrong_id = success(8, 0.5, output);
  // Byte 8 is the low byte of the request id, and the client is waiting for id 1.
  wrong_id[8] = 2;
  base::Bytes cut = success(8, 0.5, output);
  // The header still promises 8 payload bytes, so the read meets the end one byte early.
  cut.pop_back();
  // Length 7 is within the payload but hashes seven bytes against a digest of eight, so the hash
  // fails before the total length is looked at. The largest length must be refused without an
  // overflowing sum. A wall time of -0 is not below zero and passes.
  const struct {
    base::Bytes answer;
    std::string expected;
  } cases[] = {
      {success(8, 0.5, output), "output " + base::sha256_hex(output)},
      {success(8, -0.0, output), "output " + base::sha256_hex(output)},
      {success(UINT64_MAX, 0.5, output), "native MLX helper output descriptor is invalid"},
      {success(7, 0.5, output), "native MLX helper output hash is invalid"},
      {success(8, -1.0, output), "native MLX helper output descriptor is invalid"},
      {wrong_kind, "native MLX helper frame binding is invalid"},
      {wrong_id, "native MLX helper frame binding is invalid"},
      {cut, "native MLX helper response is truncated"},
      {{}, "native MLX helper response is truncated"},
  };
  for (const auto& c : cases) {
    base::Bytes sent;
    EXPECT_EQ(predict_over(c.answer, sent), c.expected);
    // The one request: a prediction numbered 1, of one batch of 16 input bytes.
    ASSERT_EQ(sent.size(), 32u + 24u + 16u) << c.expected;
    EXPECT_EQ(base::load_le<std::uint16_t>(sent, 6), KIND_PREDICT_F32_TO_F16);
    EXPECT_EQ(base::load_le<std::uint64_t>(sent, 8), 1u);
    EXPECT_EQ(base::load_le<std::uint32_t>(sent, 16), 1u);
  }
  EXPECT_TRUE(cleanup_pending_clients().empty());
}

TEST_F(NativeClientTest, DeadlinesAndAnUnconfirmedCleanup) {
  const auto client = NativeMlxComputeClient::start(VELLOX_MLX_HELPER, "cpu", {});
  // A deadline already passed: the timeout, even when the operation finished at once.
  try {
    client->io_operation<int>([] { return 1; }, {}, Clock::now() - std::chrono::seconds(1));
    ADD_FAILURE();
  } catch (const errors::VelloxError& error) {
    EXPECT_STREQ(error.what(), "native MLX helper exchange timed out");
  }
  // An IO operation that cannot be stopped: the stop is unconfirmed and blocks every client.
  // Shared with the operation, which may outlive a failed test.
  const auto io_ended = std::make_shared<std::atomic<bool>>(false);
  EXPECT_THROW(client->io_operation<int>(
                   [io_ended] {
                     // The sleep must outlast both the 100 ms deadline and the time close() waits
                     // for the IO, otherwise the close below would succeed.
                     std::this_thread::sleep_for(std::chrono::milliseconds(3000));
                     *io_ended = true;
                     return 0;
                   },
                   {}, Clock::now() + std::chrono::milliseconds(100)),
               errors::VelloxError);
  try {
    client->close();
    ADD_FAILURE();
  } catch (const MlxHelperCleanupError& error) {
    // The cleanup error names the reason for the unconfirmed stop as its nested cause.
    EXPECT_EQ(nested_text(error), "native MLX helper IO has not stopped");
  }
  EXPECT_EQ(cleanup_pending_clients().size(), 1u);
  // While one client is pending, neither a new start nor the accelerator query may go ahead.
  EXPECT_THROW(NativeMlxComputeClient::start(VELLOX_MLX_HELPER, "cpu", {}), MlxHelperCleanupError);
  EXPECT_THROW(accelerator_name(), MlxHelperCleanupError);
  // Once the operation has returned, the close confirms the stop.
  ASSERT_TRUE(base::testing::eventually([&] { return io_ended->load(); }))
      << "the IO operation never returned";
  // A close that failed can be repeated, and success takes the client off the pending list.
  client->close();
  EXPECT_TRUE(cleanup_pending_clients().empty());
}

}  // namespace
}  // namespace vellox::mlx_accelerator
