/*
 * Builds request frames byte by byte, feeds them to the frame reader from memory, and compares
 * written responses with hand-built bytes. The layouts are spelled out with plain numbers rather
 * than the library's constants, so a change of wire format on the other side shows up as a
 * failure. Requests go from a list of geometries or input sizes to a frame, then through read or
 * error_of; responses come back through written. Several cases break one rule while satisfying the
 * earlier ones, which also pins the order of the reader's checks.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>

#include "base/sha256.hpp"
#include "vellox-razod-agent/src/mlx/mlx_compute_ipc/mlx_compute_ipc.hpp"

namespace vellox_razod_agent::mlx_compute_ipc {
namespace {

using Kind = MlxComputeProtocolError::Kind;

// Emits the low width bytes of value, least significant first: le(out, 158, 4) appends 9E 00 00
// 00. Higher bytes are dropped silently, so width must suit the field.
void le(base::Bytes& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Lays out 32 bytes: magic at 0, version at 4, kind at 6, id at 8, count at 16, descriptor size at
// 20 and payload size at 24. Nothing is checked, so a test can declare sizes that contradict the
// body or leave the body out.
base::Bytes header(std::uint16_t kind, std::uint64_t id, std::uint32_t count,
                   std::uint32_t descriptor_bytes, std::uint64_t payload_bytes) {
  base::Bytes out = {'V', 'X', 'M', 'C'};
  le(out, 1, 2);
  le(out, kind, 2);
  le(out, id, 8);
  le(out, count, 4);
  le(out, descriptor_bytes, 4);
  le(out, payload_bytes, 8);
  return out;
}

// An affine batch of R rows of V values, G groups, parent 8 bits, child 4 bits.
struct AffineGeometry {
  std::uint64_t offset = 0;
  std::uint32_t rows = 1, values = 32, groups = 1, group_size = 32;
  std::uint8_t parent_bits = 8, child_bits = 4, scale_format = 2;
  std::uint8_t reserved = 0;
  std::int64_t length_delta = 0;  // added to the correction length
  std::uint64_t parts[6] = {};
  // Must run before input() or descriptor(), which use parts as they stand. The default geometry
  // gives 32, 2, 2, 2, 2 and 32 bytes, 72 in total.
  void fill() {
    const std::uint64_t n = std::uint64_t{rows} * values;
    const std::uint64_t meta = 2ull * rows * groups;
    const std::uint64_t p[6] = {
        n * parent_bits / 8,
        meta,
        meta,
        meta,
        meta,
        static_cast<std::uint64_t>(static_cast<std::int64_t>(n) + length_delta)};
    std::memcpy(parts, p, sizeof p);
  }
  // By default 32 values of 4 bits make 16 bytes, which is where a following batch has to start.
  std::uint64_t output() const { return std::uint64_t{rows} * values * child_bits / 8; }
  std::uint64_t input() const {
    std::uint64_t sum = 0;
    for (const std::uint64_t p : parts) sum += p;
    return sum;
  }
  // Comes to 80 bytes: the offset and four counts fill 24, three one-byte fields and five reserved
  // bytes reach 32, and six 8-byte lengths follow.
  base::Bytes descriptor() const {
    base::Bytes out;
    le(out, offset, 8);
    le(out, rows, 4);
    le(out, values, 4);
    le(out, groups, 4);
    le(out, group_size, 4);
    out.push_back(parent_bits);
    out.push_back(child_bits);
    out.push_back(scale_format);
    out.insert(out.end(), {reserved, 0, 0, 0, 0});
    for (const std::uint64_t p : parts) le(out, p, 8);
    return out;
  }
};

// Takes the batches by value because fill() changes them. payload_override alters only the length
// declared in the header; the body still carries the real sum, so 71 against 72 bytes tests the
// length comparison and not a truncated stream.
base::Bytes affine_frame(std::vector<AffineGeometry> batches, std::uint64_t id = 7,
                         std::optional<std::uint64_t> payload_override = {}) {
  std::uint64_t payload = 0;
  for (AffineGeometry& b : batches) {
    b.fill();
    payload += b.input();
  }
  const std::uint64_t declared = payload_override.value_or(payload);
  base::Bytes out = header(1, id, static_cast<std::uint32_t>(batches.size()),
                           static_cast<std::uint32_t>(80 * batches.size()), declared);
  for (const AffineGeometry& b : batches) {
    const base::Bytes d = b.descriptor();
    out.insert(out.end(), d.begin(), d.end());
  }
  out.resize(out.size() + payload, 0x11);
  return out;
}

// The reader keeps a reference to data, which must outlive it. The position sits in a shared_ptr
// so that copies of the callable advance one common cursor. step caps the bytes handed out per
// call, to imitate short reads.
FrameReader memory_reader(const base::Bytes& data, std::size_t step = 1 << 20) {
  auto position = std::make_shared<std::size_t>(0);
  return FrameReader([&data, position, step](std::uint8_t* out, std::size_t n) {
    const std::size_t take = std::min({n, step, data.size() - *position});
    // Once data is used up take is 0, which signals the end of input; the guard avoids handing
    // memcpy a possibly null pointer from an empty buffer.
    if (take > 0) std::memcpy(out, data.data() + *position, take);
    *position += take;
    return take;
  });
}

Request read(const base::Bytes& data) {
  FrameReader reader = memory_reader(data);
  return read_request(reader);
}

// An empty result means the frame was accepted. Only protocol errors are caught, so another
// exception escapes and fails the test.
std::optional<Kind> error_of(const base::Bytes& data) {
  try {
    read(data);
  } catch (const MlxComputeProtocolError& error) {
    return error.kind();
  }
  return std::nullopt;
}

TEST(MlxComputeFrames, ShutdownEndOfInputAndHeaderErrors) {
  const base::Bytes shutdown = {0x56, 0x58, 0x4D, 0x43, 0x01, 0x00, 0x02, 0x00, 0, 0, 0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0, 0};
  EXPECT_TRUE(std::holds_alternative<Shutdown>(read(shutdown)));
  EXPECT_TRUE(std::holds_alternative<EndOfInput>(read({})));
  // Cuts of 1, 11, 21 and 31 bytes end inside the header and must give Io, unlike zero bytes,
  // which is an orderly end of input.
  for (std::size_t cut = 1; cut < 32; cut += 10) {
    EXPECT_EQ(error_of(base::Bytes(shutdown.begin(), shutdown.begin() + cut)), Kind::Io);
  }
  // These are the low bytes of the id, count, descriptor size and payload size; a shutdown frame
  // must carry zero in all four.
  for (std::size_t at : {8u, 16u, 20u, 24u}) {
    base::Bytes busy = shutdown;
    busy[at] = 1;
    EXPECT_EQ(error_of(busy), Kind::InvalidHeader) << at;
  }
  base::Bytes magic = shutdown;
  magic[0] = 'W';
  EXPECT_EQ(error_of(magic), Kind::InvalidHeader);
  base::Bytes version = shutdown;
  version[4] = 2;
  EXPECT_EQ(error_of(version), Kind::InvalidHeader);
  // Kinds 3, 4 and 5 are responses and are refused as requests; 0 and 7 lie outside the defined
  // kinds.
  for (const std::uint16_t kind : {0, 3, 4, 5, 7}) {
    EXPECT_EQ(error_of(header(kind, 0, 0, 0, 0)), Kind::InvalidHeader) << kind;
  }
}

TEST(MlxComputeFrames, AffineFrameChecksInOrder) {
  struct Case {
    const char* name;
    base::Bytes frame;
    std::optional<Kind> expected;
  };
  AffineGeometry ok;
  AffineGeometry rows4097;
  rows4097.rows = 4097;
  AffineGeometry rows4096;
  rows4096.rows = 4096;
  rows4096.values = 32;
  // 96 values of 3 bits are 288 bits, nine whole 32-bit words, so this width is acceptable.
  AffineGeometry three_bit;
  three_bit.values = 96;
  three_bit.groups = 3;
  three_bit.child_bits = 3;
  // The parent row has 160 bits and passes; the child row has 20 * 4 = 80 bits, not a multiple of
  // 32, so the child rule is what rejects it.
  AffineGeometry eighty_bits;
  eighty_bits.values = 20;
  eighty_bits.group_size = 20;
  // Two groups of 30 cover only 60 of the 64 values.
  AffineGeometry uneven;
  uneven.values = 64;
  uneven.groups = 2;
  uneven.group_size = 30;
  AffineGeometry reserved;
  reserved.reserved = 1;
  AffineGeometry format0;
  format0.scale_format = 0;
  AffineGeometry format3;
  format3.scale_format = 3;
  // The extra byte is also counted by input(), so the declared payload agrees and the rejection
  // has to come from the correction length.
  AffineGeometry longer;
  longer.length_delta = 1;
  AffineGeometry gap_second;
  gap_second.offset = 17;  // the first batch's output is 16 bytes
  AffineGeometry chained;
  chained.offset = 16;
  std::vector<AffineGeometry> sixty_four(64, ok);
  for (std::size_t i = 0; i < 64; ++i) sixty_four[i].offset = 16 * i;

  // The descriptor size is wrong as well, so expecting LimitExceeded shows that the count is
  // judged first.
  base::Bytes count0 = header(1, 1, 0, 5, 3);
  base::Bytes count65 = header(1, 1, 65, 0, 0);
  // One byte above the limit fails on the header. Exactly at the limit the header passes, and the
  // reader then runs out of input at the descriptor, hence Io.
  base::Bytes big_payload = header(1, 1, 1, 80, 67108865);
  base::Bytes limit_payload = header(1, 1, 1, 80, 67108864);
  // Two descriptors need 160 bytes, so 158 and 162 miss by one byte per descriptor.
  base::Bytes descriptors79 = header(1, 1, 2, 158, 0);
  base::Bytes descriptors81 = header(1, 1, 2, 162, 0);
  base::Bytes cut = affine_frame({ok});
  cut.resize(cut.size() - 1);

  // The "length sum wins over geometry" frame has two defects, a declared payload of 1 and 4097
  // rows. InvalidPayload must win, so the sum of the part lengths is compared with the header
  // before the geometry is examined.
  const std::vector<Case> cases = {
      {"valid", affine_frame({ok}), std::nullopt},
      {"two chained", affine_frame({ok, chained}), std::nullopt},
      {"64 batches", affine_frame(sixty_four), std::nullopt},
      {"count 0", count0, Kind::LimitExceeded},
      {"count 65", count65, Kind::LimitExceeded},
      {"payload above 64 MiB", big_payload, Kind::InvalidHeader},
      {"payload of 64 MiB, descriptor cut", limit_payload, Kind::Io},
      {"79-byte descriptors", descriptors79, Kind::InvalidHeader},
      {"81-byte descriptors", descriptors81, Kind::InvalidHeader},
      {"reserved byte", affine_frame({reserved}), Kind::InvalidDescriptor},
      {"scale format 0", affine_frame({format0}), Kind::InvalidDescriptor},
      {"scale format 3", affine_frame({format3}), Kind::InvalidDescriptor},
      {"payload one byte short", affine_frame({ok}, 7, 71), Kind::InvalidPayload},
      {"length sum wins over geometry", affine_frame({rows4097}, 7, 1), Kind::InvalidPayload},
      {"4096 rows", affine_frame({rows4096}), std::nullopt},
      {"4097 rows", affine_frame({rows4097}), Kind::InvalidDescriptor},
      {"3-bit child of 96 values", affine_frame({three_bit}), std::nullopt},
      {"80 bits per row", affine_frame({eighty_bits}), Kind::InvalidDescriptor},
      {"groups do not tile the row", affine_frame({uneven}), Kind::InvalidDescriptor},
      {"correction one byte long", affine_frame({longer}), Kind::InvalidDescriptor},
      {"gap between outputs", affine_frame({ok, gap_second}), Kind::InvalidDescriptor},
      {"cut inside the payload", cut, Kind::Io},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.frame), c.expected) << c.name;

  const Request request = read(affine_frame({ok, chained}, 42));
  const auto& affine = std::get<AffineRequest>(request);
  EXPECT_EQ(affine.request_id, 42u);
  ASSERT_EQ(affine.batches.size(), 2u);
  EXPECT_EQ(affine.batches[1].output_offset, 16u);
  EXPECT_EQ(affine.batches[0].parent_weight.size(), 32u);
  EXPECT_EQ(affine.batches[0].correction_i8.size(), 32u);
}

TEST(MlxComputeFrames, PredictionFrameChecks) {
  // offset2 replaces only the second descriptor's offset; the running offset is kept apart from
  // it, so a test can open a gap without disturbing the rest.
  auto frame = [](std::vector<std::uint64_t> inputs, std::uint16_t version = 1,
                  std::uint8_t reserved = 0, std::optional<std::uint64_t> offset2 = {}) {
    std::uint64_t total = 0;
    for (const std::uint64_t n : inputs) total += n;
    base::Bytes out = header(6, 3, static_cast<std::uint32_t>(inputs.size()),
                             static_cast<std::uint32_t>(24 * inputs.size()), total);
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      le(out, i == 1 && offset2 ? *offset2 : offset, 8);
      le(out, inputs[i], 8);
      le(out, version, 2);
      out.insert(out.end(), {reserved, 0, 0, 0, 0, 0});
      // Output is half the input, so after 8 input bytes the next batch starts at 4.
      offset += inputs[i] / 2;
    }
    out.resize(out.size() + total, 0);
    return out;
  };
  EXPECT_EQ(error_of(frame({0})), std::nullopt);
  EXPECT_EQ(error_of(frame({2097152})), std::nullopt);
  EXPECT_EQ(error_of(frame({8, 4})), std::nullopt);
  // Still a multiple of four, so the size limit is what rejects it; the 6 below breaks the
  // multiple-of-four rule instead.
  EXPECT_EQ(error_of(frame({2097156})), Kind::InvalidDescriptor);
  EXPECT_EQ(error_of(frame({6})), Kind::InvalidDescriptor);
  EXPECT_EQ(error_of(frame({4}, 2)), Kind::InvalidDescriptor);
  EXPECT_EQ(error_of(frame({4}, 1, 9)), Kind::InvalidDescriptor);
  EXPECT_EQ(error_of(frame({8, 4}, 1, 0, 5)), Kind::InvalidDescriptor);
  EXPECT_EQ(error_of(header(6, 1, 1, 23, 0)), Kind::InvalidHeader);
  EXPECT_EQ(error_of(header(6, 1, 65, 0, 0)), Kind::LimitExceeded);
  const Request read_back = read(frame({8, 4}));
  const auto& request = std::get<F32ToF16Request>(read_back);
  EXPECT_EQ(request.batches[1].output_offset, 4u);
}

// The writer is buffered, so out is complete only because write_response flushes before it
// returns. The sink takes whole chunks and reports them as fully written.
base::Bytes written(const MlxComputeResponse& response) {
  base::Bytes out;
  FrameWriter writer([&out](const std::uint8_t* data, std::size_t n) {
    out.insert(out.end(), data, data + n);
    return n;
  });
  write_response(writer, response);
  return out;
}

TEST(MlxComputeFrames, ResponsesByteForByte) {
  const base::Bytes ready = written(ReadyResponse{.metadata = "{}"});
  base::Bytes expected = header(3, 0, 0, 0, 2);
  expected.insert(expected.end(), {'{', '}'});
  EXPECT_EQ(ready, expected);

  const base::Bytes error = written(ErrorResponse{.request_id = 9, .text = "bad"});
  expected = header(5, 9, 0, 0, 3);
  expected.insert(expected.end(), {'b', 'a', 'd'});
  EXPECT_EQ(error, expected);

  SuccessResponse success{.request_id = 5, .batches = {}};
  success.batches.push_back(
      {.output = {1, 2, 3}, .output_offset = 0, .wall_seconds = 0.5, .gpu = false});
  success.batches.push_back({.output = {4}, .output_offset = 3, .wall_seconds = 0.25, .gpu = true});
  const base::Bytes frame = written(success);
  // Two 64-byte descriptors make 128, and outputs of 3 and 1 bytes make a payload of 4.
  expected = header(4, 5, 2, 128, 4);
  for (const auto& batch : success.batches) {
    base::Bytes d;
    le(d, batch.output_offset, 8);
    // The device byte is 2 for GPU and 1 otherwise; zeros then pad the descriptor to offset 16.
    d.push_back(batch.gpu ? 2 : 1);
    d.resize(16, 0);
    le(d, batch.output.size(), 8);
    // The time travels as the raw bits of the double, so 0.5 is 0x3FE0000000000000.
    le(d, std::bit_cast<std::uint64_t>(batch.wall_seconds), 8);
    const base::Sha256Digest digest = base::sha256(batch.output);
    d.insert(d.end(), digest.begin(), digest.end());
    expected.insert(expected.end(), d.begin(), d.end());
  }
  expected.insert(expected.end(), {1, 2, 3, 4});
  EXPECT_EQ(frame, expected);

  try {
    written(SuccessResponse{.request_id = 1, .batches = {}});
    // Reached only if the empty success was written without an exception.
    ADD_FAILURE();
  } catch (const MlxComputeProtocolError& e) {
    EXPECT_EQ(e.kind(), Kind::LimitExceeded);
  }
  // Compared as exact text, so key order and spacing count, and a change to the batch or payload
  // limit must be repeated here.
  EXPECT_EQ(managed_cpu_ready_metadata(),
            "{\"adapter\":\"native CPU\",\"backend\":\"cpu\",\"cpu_workers\":1,\"execution_mode\":"
            "\"cpu\",\"format\":\"vellox-mlx-compute-helper-ready\",\"max_batches\":64,\"max_"
            "payload_bytes\":67108864,\"operations\":{\"f32-to-f16-predict\":1,\"mlx-affine-"
            "reconstruct\":1},\"version\":1}");
  EXPECT_STREQ(MlxComputeProtocolError(Kind::InvalidPayload).what(),
               "MLX compute IPC payload is invalid");
  EXPECT_STREQ(MlxComputeProtocolError(Kind::LimitExceeded).debug(), "LimitExceeded");
}

TEST(MlxComputeFrames, ReadsAcrossShortReads) {
  AffineGeometry ok;
  const base::Bytes frame = affine_frame({ok});
  // At three bytes per call the 184-byte frame needs at least 62 source calls, so the reader has
  // to join pieces. The second read_request must then find the end of input, which shows that the
  // first consumed exactly one frame.
  FrameReader reader = memory_reader(frame, 3);
  const Request request = read_request(reader);
  const auto& affine = std::get<AffineRequest>(request);
  EXPECT_EQ(affine.batches[0].parent_weight, base::Bytes(32, 0x11));
  EXPECT_TRUE(std::holds_alternative<EndOfInput>(read_request(reader)));
}

}  // namespace
}  // namespace vellox_razod_agent::mlx_compute_ipc
