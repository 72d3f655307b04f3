/*
 * Exercises the streaming restore pieces on files in a temporary directory: payload decoding with
 * and without a prediction, base tensors read in whole groups, and file digests taken in blocks.
 * The payload cases run through one helper that zips compressed bytes, streams them to a file and
 * hands back the error text with whatever was written. Data sizes lie a little past a chunk
 * boundary, so that a short last piece follows a full one. The base file is shortened between
 * steps, and the exact error texts are part of what is expected.
 */
#include "vellox/models/private_mlx_source/streams.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/compress.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/zip.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/models/private_mlx_source/container.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vellox::private_mlx_source_reader {
namespace {

namespace fs = std::filesystem;
using errors::IntegrityError;

// A prediction held in memory.
class BytesStream final : public PredictionStream {
 public:
  explicit BytesStream(base::Bytes bytes) : bytes_(std::move(bytes)) {}
  void rewind() override { position_ = 0; }
  std::size_t read(std::span<std::uint8_t> out) override {
    // The position never passes the size, so the subtraction cannot wrap; at the end the count is
    // 0, which tells the caller that the stream is exhausted.
    const std::size_t count = std::min(out.size(), bytes_.size() - position_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), count, out.begin());
    position_ += count;
    return count;
  }

 private:
  base::Bytes bytes_;
  std::size_t position_ = 0;
};

class StreamsTest : public ::testing::Test {
 protected:
  base::testing::TempDir dir;
  fs::path zip_path = dir.path() / "closure.zip";
  fs::path out_path = dir.path() / "out.bin";

  // Decodes a payload holding `decoded` against `expected` bytes and `prediction` (when not
  // null); returns the error text, empty on success, and leaves the output in `written`.
  std::string decode(const base::Bytes& decoded, std::uint64_t expected,
                     const base::Bytes* prediction, base::Bytes& written) {
    // One test calls this helper many times with the same path, so the previous case's archive
    // goes first.
    fs::remove(zip_path);
    {
      base::ZipWriter zip(zip_path);
      zip.add({.name = "payloads/00000001.zst"}, base::zstd_compress(decoded));
      zip.finish();
    }
    const base::ZipReader zip(zip_path);
    std::string error;
    {
      // The inner scope closes the output before it is read back below, and O_TRUNC drops what an
      // earlier case wrote.
      base::UniqueFd out = base::open_file(out_path, O_WRONLY | O_CREAT | O_TRUNC);
      std::optional<BytesStream> predicted;
      if (prediction != nullptr) predicted.emplace(*prediction);
      MemoryMeter meter(std::uint64_t{1} << 29,
                        "private MLX source restore exceeds its memory budget");
      // Only IntegrityError is turned into text; another exception type escapes and fails the
      // test.
      try {
        EXPECT_EQ(stream_payload(zip, "payloads/00000001.zst", out.get(), expected,
                                 predicted ? &*predicted : nullptr, &meter),
                  expected);
      } catch (const IntegrityError& failure) {
        error = failure.what();
      }
      // Holds after a throw as well: each buffer charged to the meter must be given back while the
      // stack unwinds.
      EXPECT_EQ(meter.live(), 0u);
    }
    written = *base::read_file_bounded(out_path, UINT64_MAX);
    return error;
  }
};

TEST_F(StreamsTest, PayloadsDecodeToExactlyTheirDeclaredSizeAndPrediction) {
  // One and a half chunks plus 7 bytes needs at least two blocks, the last of them partial, so the
  // prediction has to stay aligned with the data across a block boundary.
  base::Bytes data(3 * static_cast<std::size_t>(IO_CHUNK) / 2 + 7);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 31 + i / 977);
  base::Bytes prediction(data.size());
  for (std::size_t i = 0; i < prediction.size(); ++i)
    prediction[i] = static_cast<std::uint8_t>(i >> 3);
  base::Bytes shorter(prediction.begin(), prediction.end() - 1);
  base::Bytes longer = prediction;
  // XOR with zero changes nothing, so the extra byte can be noticed only by its length.
  longer.push_back(0);
  const base::Bytes empty;
  const base::Bytes one{1};
  struct Case {
    const base::Bytes* decoded;
    std::uint64_t expected;
    const base::Bytes* prediction;
    std::string error;
  };
  const std::vector<Case> cases = {
      {&data, data.size(), nullptr, ""},
      {&data, data.size(), &prediction, ""},
      {&data, data.size() - 1, nullptr, "private MLX source payload exceeds its declared size"},
      {&data, data.size() + 1, nullptr, "private MLX source payload has the wrong decoded size"},
      {&data, data.size(), &shorter, "private portable MLX prediction is truncated"},
      {&data, data.size(), &longer, "private portable MLX prediction exceeds its component"},
      {&empty, 0, nullptr, ""},
      {&empty, 0, &one, "private portable MLX prediction exceeds its component"},
  };
  for (const Case& c : cases) {
    base::Bytes written;
    EXPECT_EQ(decode(*c.decoded, c.expected, c.prediction, written), c.error) << c.expected;
    // Also checked for failing cases: an oversized payload must be refused before the surplus
    // reaches the file.
    EXPECT_LE(written.size(), c.expected);
    if (c.error.empty()) {
      base::Bytes want = *c.decoded;
      if (c.prediction != nullptr) {
        for (std::size_t i = 0; i < want.size(); ++i) want[i] ^= (*c.prediction)[i];
      }
      EXPECT_EQ(written, want);
    }
  }
}

TEST_F(StreamsTest, BaseChunksHoldWholeGroupsAndNoticeAShrunkFile) {
  const fs::path base = dir.path() / "base.bin";
  // 2^20 + 64 elements of 2 bytes make 2097280 bytes: one chunk of 2097152 and a remainder of 128,
  // which is exactly one group of 64.
  const std::uint64_t elements = 1048640;
  {
    base::UniqueFd fd = base::open_file(base, O_WRONLY | O_CREAT | O_TRUNC);
    base::truncate_fd(fd.get(), 100 + elements * 2);
  }
  const safetensors::TensorDescriptor tensor{"w", "BF16", {elements / 64, 64}, 100, elements * 2};
  BaseChunks chunks = base_prediction_chunks(base, tensor, 64);
  base::Bytes buffer;
  std::vector<std::size_t> sizes;
  while (const auto chunk = chunks.next(buffer)) sizes.push_back(chunk->size());
  EXPECT_THAT(sizes, ::testing::ElementsAre(2097152u, 128u));

  // The file ends exactly on the chunk boundary inside the tensor.
  {
    base::UniqueFd fd = base::open_file(base, O_WRONLY);
    // The first chunk is still complete, but the 128 bytes of the last group are gone.
    base::truncate_fd(fd.get(), 100 + 2097152);
  }
  // The inner handler checks the text and rethrows, so that EXPECT_THROW can still check the type.
  EXPECT_THROW(
      {
        try {
          (void)build_prediction_spool(base, tensor, 64, 4, dir.path(), nullptr);
        } catch (const IntegrityError& error) {
          EXPECT_STREQ(error.what(), "private portable MLX base changed during prediction");
          throw;
        }
      },
      IntegrityError);
  // And inside a group.
  {
    base::UniqueFd fd = base::open_file(base, O_WRONLY);
    // Now 100 of the last 128 bytes remain, that is 50 of the group's 64 elements.
    base::truncate_fd(fd.get(), 100 + 2097152 + 100);
  }
  EXPECT_THROW(
      {
        try {
          (void)build_prediction_spool(base, tensor, 64, 4, dir.path(), nullptr);
        } catch (const IntegrityError& error) {
          EXPECT_STREQ(error.what(), "private portable MLX source chunk splits a group");
          throw;
        }
      },
      IntegrityError);
  // Neither failed build may leave a spool file behind in the directory it was given.
  EXPECT_THAT(base::list_directory(dir.path()), ::testing::UnorderedElementsAre("base.bin"));
}

TEST_F(StreamsTest, FileDigestReadsInBlocks) {
  // Three bytes beyond a full block force a second, short read.
  base::Bytes data(static_cast<std::size_t>(IO_CHUNK) + 3, 0x5a);
  {
    base::UniqueFd fd = base::open_file(out_path, O_WRONLY | O_CREAT | O_TRUNC);
    base::write_all(fd.get(), data);
  }
  EXPECT_EQ(file_sha256(out_path), base::sha256_hex(data));
}

}  // namespace
}  // namespace vellox::private_mlx_source_reader
