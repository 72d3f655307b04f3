/*
 * Pins the generated sample family byte for byte: its names, sizes and digests, the layout of its
 * tensor files and the treatment of the destination path. The tests build into a temporary folder
 * through build_sample_sources and read the results back from disk. TREE carries the expected
 * sizes and digests, and the layout test takes two tensor files apart to show how their bytes come
 * about. HOME and the working directory belong to the whole process, so the test that changes them
 * puts them back before it looks at the results.
 */
#include "vellox/console/sample.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/shake256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace {

using base::testing::names_in;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;
namespace sample = vellox::console::sample;
namespace fs = std::filesystem;

struct Expected {
  const char* path;
  // Whole file in bytes. For a tensor file that is the 8-byte length field, the padded header and
  // the data: 8 + 240 + 2097152 = 2097400 for the checkpoint, 8 + 296 + 131072 = 131376 for an
  // adapter.
  std::size_t size;
  const char* sha256;  // empty: checked by content below
};

// Digests of the sample family's files; any change to the generator, the seeds or the header
// layout changes them, and with them every archive built from the sample.
const std::vector<Expected> TREE = {
    {"base/config.json", 138, ""},
    {"base/model.safetensors", 2097400,
     "e4fb30e7d4e220c83579d32e0f42b4e8036bafa9a441083b5d69d3412d801434"},
    {"research/adapter_config.json", 135, ""},
    {"research/adapter_model.safetensors", 131376,
     "5d59daa1b35feabf742cf2998dee9ff0cf8dffa2f8222fb26e593a8eecea085b"},
    {"support/adapter_config.json", 134, ""},
    {"support/adapter_model.safetensors", 131376,
     "65e8966a457cee3622d74cedaae2cfbba5cb22f16542b5cd8a5f6f374ccbb32a"},
    {"writing/adapter_config.json", 134, ""},
    {"writing/adapter_model.safetensors", 131376,
     "2d8875a6bf3072b65113bd008a31fcd1d707152907089ef77299e8158c447efc"},
};

TEST(SampleSources, ConstantsNameAndSizeTheFamily) {
  EXPECT_EQ(sample::SAMPLE_REFERENCE, "samples/quickstart-v1");
  // 4 * 2097152 + 3 * 131072 = 8388608 + 393216. The base payload counts four times because each
  // adapter folder holds its own copy of the checkpoint.
  EXPECT_EQ(sample::SAMPLE_ESTIMATED_LOGICAL_BYTES, 8781824u);
  EXPECT_EQ(sample::SAMPLE_SUBJECT_ID,
            "sample:1cad9a8b744f3535be743a93c74bb5ab0b93b8b2738d00e9234f66916c19dce9");
}

TEST(SampleSources, BuildsTheSameTreeEveryTime) {
  TempDir dir;
  const fs::path destination = dir / "staging/sources";
  const auto sources = sample::build_sample_sources(destination);
  ASSERT_EQ(sources.size(), 4u);
  const std::vector<sample::SampleSource> expected = {
      {"Vellox-Quickstart", "checkpoint", destination / "base", "samples/quickstart-v1"},
      {"Vellox-Quickstart-Research", "adapter", destination / "research",
       "samples/quickstart-v1/research"},
      {"Vellox-Quickstart-Support", "adapter", destination / "support",
       "samples/quickstart-v1/support"},
      {"Vellox-Quickstart-Writing", "adapter", destination / "writing",
       "samples/quickstart-v1/writing"},
  };
  // The defaulted operator== compares all four fields, and the vector comparison makes the order
  // count as well.
  EXPECT_EQ(sources, expected);

  // Kept as a lambda so that the same checks run after the first build and again after the
  // rebuild.
  const auto check_tree = [&] {
    EXPECT_EQ(names_in(destination),
              (std::vector<std::string>{"base", "research", "support", "writing"}));
    EXPECT_EQ(names_in(destination / "base"),
              (std::vector<std::string>{"config.json", "model.safetensors"}));
    for (const Expected& file : TREE) {
      SCOPED_TRACE(file.path);
      const std::string content = read_file(destination / file.path);
      EXPECT_EQ(content.size(), file.size);
      // A row without a digest ends at the size check.
      if (*file.sha256 != '\0') {
        EXPECT_EQ(base::sha256_hex(base::as_bytes(content)), file.sha256);
      }
    }
    for (const char* slug : {"research", "support", "writing"}) {
      SCOPED_TRACE(slug);
      EXPECT_EQ(names_in(destination / slug),
                (std::vector<std::string>{"adapter_config.json", "adapter_model.safetensors",
                                          "config.json", "model.safetensors"}));
      // TREE leaves these copies out; comparing them with the base files covers them without
      // repeating the digest.
      for (const char* copy : {"config.json", "model.safetensors"}) {
        EXPECT_EQ(read_file(destination / slug / copy), read_file(destination / "base" / copy));
      }
    }
  };
  check_tree();
  // Spelled out in full to fix the sorted keys, the two-space indent and the single final newline.
  EXPECT_EQ(read_file(destination / "base/config.json"),
            "{\n  \"architectures\": [\n    \"VelloxQuickstartModel\"\n  ],\n  \"hidden_size\": "
            "1024,\n  \"model_type\": \"vellox_quickstart\",\n  \"synthetic\": true\n}\n");
  EXPECT_EQ(read_file(destination / "research/adapter_config.json"),
            "{\n  \"base_model_name_or_path\": \"Vellox-Quickstart\",\n  \"peft_type\": \"LORA\",\n"
            "  \"r\": 16,\n  \"synthetic\": true,\n  \"task_type\": \"RESEARCH\"\n}\n");

  // A second build starts from an empty folder: leftovers go, the files come out the same.
  write_file(destination / "stray.txt", "left over");
  // One leftover lies at the top and one inside a folder that is built again, so a rebuild that
  // merely overwrote its own files would fail the listings in check_tree.
  write_file(destination / "research/extra.bin", "left over");
  sample::build_sample_sources(destination);
  check_tree();
}

TEST(SampleSources, SafeTensorsLayout) {
  TempDir dir;
  const auto sources = sample::build_sample_sources(dir / "d");
  struct Case {
    fs::path file;
    // Counts the padding spaces, so it is a multiple of 8: 240 = 30 * 8 and 296 = 37 * 8.
    std::uint64_t header_length;
    std::string seed;
    // Offsets into the data, not the file: where the first tensor starts, where the second starts,
    // and the end, which is also the payload length.
    std::vector<std::uint64_t> boundaries;
  };
  const std::vector<Case> cases = {
      {sources[0].path / "model.safetensors",
       240,
       "vellox-quickstart-base-v1",
       {0, 1048576, 2097152}},
      {sources[1].path / "adapter_model.safetensors",
       296,
       "vellox-quickstart-research-v1",
       {0, 65536, 131072}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    const std::string bytes = read_file(c.file);
    // A SafeTensors file opens with the header's length as a little-endian 64-bit number, so the
    // header starts at byte 8 and the data at 8 + n.
    const std::uint64_t n = base::load_le<std::uint64_t>(base::as_bytes(bytes), 0);
    EXPECT_EQ(n, c.header_length);
    const std::string header = bytes.substr(8, n);
    EXPECT_TRUE(
        header.starts_with("{\"__metadata__\":{\"format\":\"pt\",\"vellox_sample\":\"1\"},"));
    // The checkpoint's header fills its 8-byte block exactly; an adapter's needs one space.
    EXPECT_EQ(header.back(), c.header_length == 240 ? '}' : ' ');
    // The second tensor's range, [1048576,2097152] in the checkpoint; its start is also the first
    // tensor's end.
    const std::string offsets = "\"data_offsets\":[" + std::to_string(c.boundaries[1]) + "," +
                                std::to_string(c.boundaries[2]) + "]";
    EXPECT_NE(header.find(offsets), std::string::npos);
    // One stream runs through both tensors and does not restart at the second. The comparison
    // reaches to the end of the file, so surplus bytes would fail too.
    const base::Bytes stream = base::shake256(base::as_bytes(c.seed), c.boundaries.back());
    EXPECT_EQ(bytes.substr(8 + n), base::to_string(stream));
  }
}

TEST(SampleSources, ResolvesTheDestinationAndRefusesAPlainFile) {
  TempDir dir;
  const char* old_home = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  const auto sources = sample::build_sample_sources("~/fromhome/");
  if (old_home) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_EQ(sources[0].path, dir / "fromhome/base");

  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  const auto relative = sample::build_sample_sources("rel/out");
  fs::current_path(cwd);
  // The working directory has been put back by now, so a path left relative would point somewhere
  // else.
  for (const auto& source : relative) EXPECT_TRUE(source.path.is_absolute());
  EXPECT_EQ(relative[3].path, dir / "rel/out/writing");

  write_file(dir / "plain", "keep me");
  EXPECT_THROW(sample::build_sample_sources(dir / "plain"), std::system_error);
  EXPECT_EQ(read_file(dir / "plain"), "keep me");

  // A link in the destination's place is refused, not followed into its target's removal.
  fs::create_directories(dir / "precious");
  write_file(dir / "precious" / "mine", "keep me");
  fs::create_directory_symlink(dir / "precious", dir / "link");
  EXPECT_THROW(sample::build_sample_sources(dir / "link"), std::system_error);
  // With a trailing slash the system looks up the link's target instead of the link itself, so
  // this spelling needs its own check.
  EXPECT_THROW(sample::build_sample_sources((dir / "link").string() + "/"), std::system_error);
  EXPECT_EQ(read_file(dir / "precious" / "mine"), "keep me");
}

}  // namespace
