// Feeds the native MLX client the compute helper's side of an exchange: a ready frame, then the
// answers to up to four requests that the client builds and sends (affine batches or float16
// predictions of a geometry the input chooses, on a "cpu", "gpu" or "hybrid" client). The client
// reads the answers through its own reader over descriptors: once from an in-memory file holding
// them whole, once from a pipe fed in pieces (48 of sizes the input chooses from a point it
// chooses, up to 64 KiB elsewhere), each piece read before the next is written; both must give the
// same outcomes. Only VelloxError and its kinds may come out, each with a text and kind the client
// states (never MlxHelperCleanupError: the descriptors always close; never a failed pipe or a
// deadline). An accepted answer must be the success frame at its place in the stream, carry the id
// and batch count of the request frame the client wrote, and hold exactly the output that request
// implies, which is what the call returns; after a failed exchange the client is closed: it writes
// nothing more and refuses every request that passes the input checks.
//
// MLX_ACCELERATOR_ANSWERS_OUTCOMES set, each input's outcomes are printed (OUTPUT or REFUSED).
//
// Input: byte 0 picks the backend (bits 0-1) and the piece sizes (bits 2-7); byte 1 the number
// of requests (1 to 4, bits 0-1) and where the small pieces start (bits 2-7); then 6 bytes per
// request (see `Request`); the rest is the helper's output.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "fuzz/input_form.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/mlx_accelerator/internal.hpp"

namespace mx = vellox::mlx_accelerator;

using fuzz::check;

namespace {

constexpr std::size_t REQUEST_BYTES = 6;
constexpr std::size_t SMALL_PIECES = 48;
constexpr std::size_t PIPE_BYTES = 65536;

// One request as the input describes it. Byte 0: bit 0 a prediction, bit 1 BF16 metadata, bit 2
// an input of a length the client refuses. Affine: parent and child bits 1 to 8, group size 1 to
// 64, groups per row 1 to 8, rows 0 to 64. Prediction: bytes 1-2 the value count (at most 16384).
struct Request {
  bool prediction = false;
  std::string dtype;
  bool bad_length = false;
  std::uint64_t parent_bits = 0, child_bits = 0, group_size = 0, groups = 0, rows = 0;
  std::uint64_t values = 0;

  std::uint64_t output_bytes() const {
    if (prediction) return values * 2;
    return rows * (groups * group_size * child_bits / 8);
  }
};

Request request_of(const std::uint8_t* p) {
  Request r;
  r.prediction = (p[0] & 1) != 0;
  r.dtype = (p[0] & 2) != 0 ? "BF16" : "F16";
  r.bad_length = (p[0] & 4) != 0;
  if (r.prediction) {
    r.values = (p[1] | (std::uint64_t{p[2]} << 8)) % 16385;
  } else {
    r.parent_bits = 1 + p[1] % 8;
    r.child_bits = 1 + p[2] % 8;
    r.group_size = 1 + p[3] % 64;
    r.groups = 1 + p[4] % 8;
    r.rows = p[5] % 65;
  }
  return r;
}

// What one call gave: the output, or the refusal as its kind and text.
struct Outcome {
  std::optional<base::Bytes> output;
  std::string refusal;
  bool operator==(const Outcome&) const = default;
};

// The refusals the client states, each with its kind; a text that starts with `text` when
// `prefix`. No other may come out: none of a pipe that failed, a deadline or a stop unconfirmed.
struct Refusal {
  const char* text;
  bool integrity;
  bool prefix;
};
constexpr Refusal REFUSALS[] = {
    {"native MLX helper frame header is invalid", true, false},
    {"native MLX helper frame binding is invalid", true, false},
    {"native MLX helper handshake is invalid", true, false},
    {"native MLX helper metadata is invalid", true, false},
    {"native MLX helper identity is invalid", true, false},
    {"native MLX helper execution mode is invalid", true, false},
    {"native MLX helper CPU worker count is invalid", true, false},
    {"native compute helper rejected the batch: ", true, true},
    {"native MLX helper output descriptor is invalid", true, false},
    {"native MLX helper output hash is invalid", true, false},
    {"native compute helper output length is invalid", true, false},
    {"native MLX helper response is truncated", false, false},
    {"native MLX helper is closed", false, false},
    // Input errors, raised while the request is built or before it is written.
    {"native F32-to-F16 input length is invalid", true, false},
    {"native MLX helper batch lengths are inconsistent", true, false},
    {"native compute helper batch descriptors are invalid", true, false},
};

std::string refusal_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const mx::MlxHelperCleanupError&) {
    std::abort();
  } catch (const vellox::errors::VelloxError& e) {
    const std::string_view text = e.what();
    const bool integrity = dynamic_cast<const vellox::errors::IntegrityError*>(&e) != nullptr;
    check(std::any_of(std::begin(REFUSALS), std::end(REFUSALS), [&](const Refusal& r) {
      return r.integrity == integrity && (r.prefix ? text.starts_with(r.text) : text == r.text);
    }));
    return fuzz::describe(error);
  } catch (...) {
    std::abort();
  }
}

int memory_file(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

std::uint64_t file_size(int fd) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  check(end >= 0);
  return static_cast<std::uint64_t>(end);
}

base::Bytes read_at(int fd, std::uint64_t at, std::uint64_t length) {
  base::Bytes out(length);
  check(::pread(fd, out.data(), length, static_cast<off_t>(at)) == static_cast<ssize_t>(length));
  return out;
}

// How the pipe is fed: SMALL_PIECES pieces of 1 to `limit` bytes from `start` on, as much as the
// pipe holds before and after them; no pipe but an in-memory file when `limit` is 0.
struct Pieces {
  std::size_t limit = 0;
  std::size_t start = 0;
};

// The helper's output as the client reads it: an in-memory file, or a pipe that a thread fills
// one piece at a time, waiting until the client has read all of the previous piece.
class Answers {
 public:
  Answers(base::ByteView stream, Pieces pieces) {
    if (pieces.limit == 0) {
      const int fd = memory_file("mlx-answers");
      check(::write(fd, stream.data(), stream.size()) == static_cast<ssize_t>(stream.size()));
      check(::lseek(fd, 0, SEEK_SET) == 0);
      read_end_ = base::UniqueFd(fd);
      return;
    }
    int ends[2];
    check(::pipe2(ends, O_CLOEXEC) == 0);
    read_end_ = base::UniqueFd(ends[0]);
    watch_ = base::UniqueFd(::dup(ends[0]));
    check(static_cast<bool>(watch_));
    writer_ = std::thread([this, stream, pieces, fd = base::UniqueFd(ends[1])] {
      std::size_t at = 0;
      std::size_t small = 0;
      while (at < stream.size()) {
        if (!drained()) return;
        std::size_t size = PIPE_BYTES;
        if (at < pieces.start) {
          size = std::min(size, pieces.start - at);
        } else if (small < SMALL_PIECES) {
          size = 1 + (small++ * 2654435761u + pieces.limit / 3) % pieces.limit;
        }
        const std::size_t piece = std::min(stream.size() - at, size);
        check(::write(fd.get(), stream.data() + at, piece) == static_cast<ssize_t>(piece));
        at += piece;
      }
      drained();  // then the end of the stream
    });
  }
  ~Answers() {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
  }
  Answers(const Answers&) = delete;
  Answers& operator=(const Answers&) = delete;

  base::UniqueFd take() { return std::move(read_end_); }

 private:
  // Waits until the pipe is empty; false once the calls are over.
  bool drained() {
    for (int spins = 0;; ++spins) {
      if (stop_) return false;
      int queued = 0;
      check(::ioctl(watch_.get(), FIONREAD, &queued) == 0);
      if (queued == 0) return true;
      if (spins < 256) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
  }

  base::UniqueFd read_end_;
  base::UniqueFd watch_;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

// The buffers of one request, zero bytes of the lengths the geometry implies.
struct Buffers {
  base::Bytes weight, metadata, input;
  std::vector<std::int16_t> correction;
};

Outcome call(mx::NativeMlxComputeClient& client, const Request& r, Buffers& b) {
  try {
    if (r.prediction) {
      b.input.assign(r.values * 4 + (r.bad_length ? 2 : 0), 0);
      return {client.predict_f32_to_f16(b.input, {}), ""};
    }
    const std::uint64_t values = r.groups * r.group_size;
    b.weight.assign(r.rows * (values * r.parent_bits / 8), 0);
    b.metadata.assign(r.rows * r.groups * 2, 0);
    b.correction.assign(r.rows * values + (r.bad_length ? 1 : 0), 0);
    const mx::AffineCodesRequest request{.parent_weight = b.weight,
                                         .parent_scales = b.metadata,
                                         .parent_biases = b.metadata,
                                         .child_scales = b.metadata,
                                         .child_biases = b.metadata,
                                         .correction = b.correction,
                                         .parent_bits = r.parent_bits,
                                         .child_bits = r.child_bits,
                                         .values_per_row = values,
                                         .groups_per_row = r.groups,
                                         .group_size = r.group_size,
                                         .batch_rows = r.rows,
                                         .parent_scale_dtype = r.dtype,
                                         .parent_bias_dtype = r.dtype,
                                         .child_scale_dtype = r.dtype,
                                         .child_bias_dtype = r.dtype,
                                         .cancel = {}};
    return {client.reconstruct(request, r.dtype, {}), ""};
  } catch (...) {
    return {std::nullopt, refusal_of(std::current_exception())};
  }
}

// The total output the request frame written at `frame` asks for, and its batch count.
std::uint64_t requested_output(base::ByteView frame) {
  const std::uint16_t kind = base::load_le<std::uint16_t>(frame, 6);
  const std::uint32_t count = base::load_le<std::uint32_t>(frame, 16);
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (kind == mx::KIND_EXECUTE) {
      const std::size_t at = mx::HEADER_BYTES + i * mx::REQUEST_DESCRIPTOR_BYTES;
      const std::uint64_t rows = base::load_le<std::uint32_t>(frame, at + 8);
      const std::uint64_t values = base::load_le<std::uint32_t>(frame, at + 12);
      total += rows * (values * frame[at + 25] / 8);
    } else {
      check(kind == mx::KIND_PREDICT_F32_TO_F16);
      const std::size_t at = mx::HEADER_BYTES + i * mx::F32_F16_REQUEST_DESCRIPTOR_BYTES;
      total += base::load_le<std::uint64_t>(frame, at + 8) / 2;
    }
  }
  return total;
}

// Runs the whole exchange over one reading of the answers; checks every accepted answer.
std::vector<Outcome> run(const std::string& backend, const std::vector<Request>& requests,
                         base::ByteView stream, Pieces pieces) {
  std::vector<Outcome> outcomes;
  Answers answers(stream, pieces);
  const int sink = memory_file("mlx-requests");
  base::UniqueFd sent(::dup(sink));
  check(static_cast<bool>(sent));
  std::shared_ptr<mx::NativeMlxComputeClient> client;
  try {
    client = mx::NativeMlxComputeClient::over_descriptors(answers.take(), base::UniqueFd(sink),
                                                          backend, {});
  } catch (...) {
    outcomes.push_back({std::nullopt, refusal_of(std::current_exception())});
    return outcomes;
  }
  outcomes.push_back({base::Bytes{}, ""});
  // The ready frame passed its checks, so its header is whole in the stream.
  std::uint64_t at = mx::HEADER_BYTES + base::load_le<std::uint64_t>(stream, 24);
  std::uint64_t written = 0;
  std::uint64_t last_id = 0;
  bool failed = false;
  for (const Request& r : requests) {
    Buffers buffers;
    Outcome outcome = call(*client, r, buffers);
    const std::uint64_t now = file_size(sent.get());
    if (failed) {
      // A closed client sends nothing and says so, unless the input itself is refused first.
      check(now == written);
      check(r.bad_length || outcome.refusal.ends_with(": native MLX helper is closed"));
    }
    if (now != written) {
      // One whole request frame, numbered after the previous one.
      const base::Bytes frame = read_at(sent.get(), written, now - written);
      check(frame.size() >= mx::HEADER_BYTES);
      const std::uint64_t id = base::load_le<std::uint64_t>(frame, 8);
      check(id == last_id + 1);
      last_id = id;
      check(frame.size() == mx::HEADER_BYTES + base::load_le<std::uint32_t>(frame, 20) +
                                base::load_le<std::uint64_t>(frame, 24));
      if (outcome.output) {
        check(!r.bad_length);
        const base::Bytes& output = *outcome.output;
        check(output.size() == r.output_bytes() && output.size() == requested_output(frame));
        // The answer is the success frame right after the previous one, bound to this request.
        check(stream.size() >= at && stream.size() - at >= mx::HEADER_BYTES);
        const base::ByteView answer = stream.subspan(static_cast<std::size_t>(at));
        check(base::load_le<std::uint16_t>(answer, 6) == mx::KIND_SUCCESS);
        check(base::load_le<std::uint64_t>(answer, 8) == id);
        const std::uint32_t count = base::load_le<std::uint32_t>(answer, 16);
        check(count == base::load_le<std::uint32_t>(frame, 16));
        const std::uint64_t descriptors = base::load_le<std::uint32_t>(answer, 20);
        check(descriptors == count * mx::RESPONSE_DESCRIPTOR_BYTES);
        check(base::load_le<std::uint64_t>(answer, 24) == output.size());
        check(answer.size() - mx::HEADER_BYTES - descriptors >= output.size());
        const base::ByteView payload =
            answer.subspan(mx::HEADER_BYTES + descriptors, output.size());
        check(std::equal(payload.begin(), payload.end(), output.begin()));
        at += mx::HEADER_BYTES + descriptors + output.size();
        const std::optional<mx::AcceleratorTelemetry> telemetry = client->telemetry();
        check(telemetry && telemetry->output_bytes == output.size() &&
              telemetry->operation == (r.prediction ? "f32-to-f16" : "mlx-affine"));
      } else {
        failed = true;
      }
      written = now;
    } else if (!outcome.output) {
      // Refused before anything was sent: an input error leaves the client usable, an empty batch
      // list closes it.
      if (!r.bad_length) failed = true;
    } else {
      check(false);  // an output with no request sent
    }
    outcomes.push_back(std::move(outcome));
  }
  client->close();
  check(mx::cleanup_pending_clients().empty());
  return outcomes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const char* const backends[] = {"cpu", "gpu", "hybrid", "hybrid"};
  const std::string backend = backends[data[0] & 3];
  const std::size_t count = 1 + (data[1] & 3);
  if (size < 2 + count * REQUEST_BYTES) return 0;
  std::vector<Request> requests;
  for (std::size_t i = 0; i < count; ++i) {
    requests.push_back(request_of(data + 2 + i * REQUEST_BYTES));
  }
  const base::ByteView stream(data + 2 + count * REQUEST_BYTES, size - 2 - count * REQUEST_BYTES);
  // Pieces of up to 1 to 48 bytes, or of up to 64 to 1024, from a start that byte 1 chooses.
  const std::size_t choice = data[0] >> 2;
  const Pieces pieces{.limit = choice < 48 ? 1 + choice : 64 * (choice - 47),
                      .start = stream.size() * (data[1] >> 2) / 64};
  const std::vector<Outcome> whole = run(backend, requests, stream, {});
  const std::vector<Outcome> pieced = run(backend, requests, stream, pieces);
  check(whole == pieced);
  // Set, the outcomes are listed: one line per call, the handshake first.
  static const bool list = std::getenv("MLX_ACCELERATOR_ANSWERS_OUTCOMES") != nullptr;
  for (const Outcome& outcome : list ? whole : std::vector<Outcome>{}) {
    if (outcome.output) {
      std::printf("OUTPUT %zu\n", outcome.output->size());
    } else {
      std::printf("REFUSED %s\n", outcome.refusal.c_str());
    }
  }
  return 0;
}
