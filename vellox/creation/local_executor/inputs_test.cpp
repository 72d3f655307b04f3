/*
 * Exercises the path from input files to archive entries, archive kind and file spans on real
 * files in temporary folders. The collection tests compare entry order, modes and resolved
 * sources, then the exact message of each refusal. The kind test works on made-up entries, since
 * that choice rests on archive paths alone. The span test covers plain files and SafeTensors files
 * built by a helper here.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/local_executor/internal.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"

namespace {

namespace fs = std::filesystem;
using base::testing::make_dir;
using base::testing::make_symlink;
using base::testing::TempDir;
using base::testing::write_file;
using testing::HasSubstr;
using vellox::errors::UnsafePathError;
using vellox::errors::VelloxError;
using vellox::local_executor::collect_local_sources;
using vellox::local_executor::LocalSource;
using vellox::local_executor::plan_source_spans;
using vellox::safetensors::FileSpan;

// Joins type and path into one string, so a single ordered comparison checks both.
std::vector<std::string> paths_of(const std::vector<LocalSource>& entries) {
  std::vector<std::string> out;
  for (const LocalSource& entry : entries)
    out.push_back(entry.entry_type + " " + entry.archive_path);
  return out;
}

// Turns the outcome into a string, so that refusals and the accepted case fit one table.
// Exceptions other than VelloxError pass through and fail the test.
std::string message_of(const std::vector<fs::path>& inputs,
                       const std::optional<fs::path>& output = std::nullopt) {
  try {
    collect_local_sources(inputs, output);
  } catch (const VelloxError& error) {
    return error.what();
  }
  return "(no error)";
}

// A SafeTensors file with one F16 tensor "w" of `elements` values.
void write_safetensors(const fs::path& path, std::size_t elements) {
  // F16 takes two bytes a value, hence the end offset of twice the element count. The header is
  // then padded with spaces so that the tensor data starts at a multiple of 8.
  std::string header = "{\"w\":{\"dtype\":\"F16\",\"shape\":[" + std::to_string(elements) +
                       "],\"data_offsets\":[0," + std::to_string(elements * 2) + "]}}";
  while ((8 + header.size()) % 8 != 0) header += ' ';
  std::string file(8, '\0');
  // The format opens with the header length as a 64-bit little-endian number. For 4 elements the
  // header is 54 bytes, padded to 56, so the first byte is 0x38 and the other seven are zero.
  for (int i = 0; i < 8; ++i) file[i] = static_cast<char>((header.size() >> (8 * i)) & 0xff);
  file += header;
  file += std::string(elements * 2, '\x3c');
  write_file(path, file);
}

TEST(CollectLocalSources, WalksAFolderInArchivePathOrderWithModesHiddenFilesAndEmptyFolders) {
  TempDir dir;
  const fs::path model = dir.path() / "model";
  make_dir(model, 0750);
  write_file(model / "config.json", "{}", 0640);
  write_safetensors(model / "model.safetensors", 4);
  make_dir(model / "extra", 0700);
  make_dir(model / "a");
  write_file(model / "a" / "b", "b");
  write_file(model / "a.txt", "a");
  write_file(model / ".hidden", "h", 04755);

  const std::vector<LocalSource> entries = collect_local_sources(std::vector<fs::path>{model});
  // Order follows the bytes of the whole path, not the tree: "." sorts before "/", so model/a.txt
  // comes between the folder model/a and its own file model/a/b.
  EXPECT_THAT(paths_of(entries),
              testing::ElementsAre("directory model", "file model/.hidden", "directory model/a",
                                   "file model/a.txt", "file model/a/b", "file model/config.json",
                                   "directory model/extra", "file model/model.safetensors"));
  // The expected path is canonical because inputs are resolved first, and the temporary folder may
  // itself lie behind a link.
  EXPECT_EQ(entries[0].source, fs::canonical(model));
  EXPECT_EQ(entries[0].mode, 0750u);
  EXPECT_EQ(entries[1].mode, 04755u);  // set-user-ID kept: the mask is 07777
  EXPECT_EQ(entries[5].mode, 0640u);
  // config.json together with a name starting with "model" settles the kind before suffixes are
  // looked at.
  EXPECT_EQ(vellox::local_executor::detail::kind(entries, "auto"), "checkpoint");
}

TEST(CollectLocalSources, ResolvesLinkedAndTildeInputsToTheirTargets) {
  TempDir dir;
  make_dir(dir.path() / "data");
  write_file(dir.path() / "data" / "blob1", "x", 0604);
  make_symlink(dir.path() / "data" / "blob1", dir.path() / "link");
  // The variable has to be in place before the call, which expands "~/data" through it.
  base::testing::ScopedEnvironment home({{"HOME", dir.path().string()}});

  const std::vector<LocalSource> entries =
      collect_local_sources(std::vector<fs::path>{dir.path() / "link", "~/data"});
  // The linked input is archived under its target's name, blob1, not as "link". The same file also
  // arrives through the data folder, which is accepted because the two archive paths differ.
  EXPECT_THAT(paths_of(entries),
              testing::ElementsAre("file blob1", "directory data", "file data/blob1"));
  EXPECT_EQ(entries[0].source, fs::canonical(dir.path() / "data" / "blob1"));
  EXPECT_EQ(entries[0].mode, 0604u);
}

TEST(CollectLocalSources, RefusesWhatCreationCannotArchive) {
  TempDir dir;
  const fs::path root = dir.path();
  make_dir(root / "a");
  make_dir(root / "b");
  write_file(root / "a" / "weights", "1");
  write_file(root / "b" / "weights", "2");
  make_dir(root / "linked");
  make_dir(root / "linked" / "real");
  make_symlink(root / "linked" / "real", root / "linked" / "dirlink");
  make_dir(root / "filelink");
  write_file(root / "filelink" / "f", "f");
  make_symlink(root / "filelink" / "f", root / "filelink" / "g");
  make_dir(root / "fifo");
  // A FIFO is neither a regular file nor a folder, so it reaches the refusals for unsupported
  // types, once below an input folder and once as an input itself.
  ASSERT_EQ(::mkfifo((root / "fifo" / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root / "rootpipe").c_str(), 0600), 0);
  make_dir(root / "model");
  // Messages name resolved paths, so the expected ones are built from the canonical root.
  const fs::path canonical = fs::canonical(root);

  struct Case {
    const char* name;
    std::vector<fs::path> inputs;
    std::optional<fs::path> output;
    std::string message;
  };
  // The order of checks shows in the messages. Existence is tested for the whole list before
  // types, so the missing input wins over the earlier FIFO. A link to a folder is listed among the
  // directories and a link to a file among the files, hence their different messages. The last
  // case holds because paths are compared by component: "model.out" is not below "model".
  for (const Case& c : std::vector<Case>{
           {"no inputs", {}, std::nullopt, "archive creation requires at least one input"},
           {"a missing input is reported before an earlier faulty one",
            {root / "rootpipe", root / "missing"},
            std::nullopt,
            "input does not exist: " + (canonical / "missing").string()},
           {"two inputs of one name",
            {root / "a" / "weights", root / "b" / "weights"},
            std::nullopt,
            "multiple inputs produce archive path 'weights'"},
           {"the same input twice",
            {root / "a", root / "a"},
            std::nullopt,
            "multiple inputs produce archive path 'a'"},
           {"a link to a folder inside an input",
            {root / "linked"},
            std::nullopt,
            "symbolic links are not archived: " + (canonical / "linked" / "dirlink").string()},
           {"a link to a file inside an input",
            {root / "filelink"},
            std::nullopt,
            "unsupported file type: " + (canonical / "filelink" / "g").string()},
           {"a FIFO inside an input",
            {root / "fifo"},
            std::nullopt,
            "unsupported file type: " + (canonical / "fifo" / "pipe").string()},
           {"a FIFO as input",
            {root / "rootpipe"},
            std::nullopt,
            "unsupported input type: " + (canonical / "rootpipe").string()},
           {"the output inside an input folder",
            {root / "model"},
            root / "model" / "out",
            "archive output cannot be placed inside an input directory"},
           {"the output beside an input folder of a shared prefix",
            {root / "model"},
            root / "model.out",
            "(no error)"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(c.inputs, c.output), c.message);
  }

  // A backslash is legal in a POSIX file name, so the file can be created, but the member-path
  // check rejects it once the walk adds the entry.
  make_dir(root / "odd");
  write_file(root / "odd" / "back\\slash", "x");
  EXPECT_THROW(collect_local_sources(std::vector<fs::path>{root / "odd"}), UnsafePathError);
}

TEST(ArchiveKind, FollowsTheFirstRuleThatHolds) {
  const auto entries = [](std::vector<std::string> paths) {
    std::vector<LocalSource> out;
    for (std::string& path : paths) {
      // The kind is derived from the archive path; the other fields just have to be filled.
      out.push_back(
          {.source = "/x", .archive_path = std::move(path), .entry_type = "file", .mode = 0});
    }
    return out;
  };
  struct Case {
    std::vector<std::string> paths;
    std::string requested;
    std::string kind;
  };
  // Rules are tried in turn, so adapter_config.json wins over the .safetensors file beside it.
  // Names and suffixes are lower-cased first, which lets weights.PT count as .pt. A leading or
  // trailing dot gives an empty suffix, and x.tar.gz gives just ".gz", so these end as generic.
  for (const Case& c : std::vector<Case>{
           {{"acts.npy"}, "auto", "activations"},
           {{"acts", "acts/a.npy", "acts/b.NPZ"}, "auto", "generic"},  // the folder's empty suffix
           {{"weights.PT"}, "auto", "checkpoint"},
           {{"m", "m/adapter_config.json", "m/model.safetensors"}, "auto", "adapter"},
           {{"m", "m/Adapter_Model.bin"}, "auto", "adapter"},
           {{"m", "m/config.json", "m/pytorch_model-1.bin"}, "auto", "checkpoint"},
           {{"README.md"}, "auto", "generic"},
           {{".hidden", "name."}, "auto", "generic"},
           {{"x.tar.gz"}, "auto", "generic"},
           {{"README.md"}, "checkpoint", "checkpoint"},
       }) {
    SCOPED_TRACE(c.paths.front());
    EXPECT_EQ(vellox::local_executor::detail::kind(entries(c.paths), c.requested), c.kind);
  }
  // The requested kind, unlike file names, is matched case-sensitively.
  EXPECT_THAT([&] { vellox::local_executor::detail::kind(entries({"a"}), "AUTO"); },
              testing::ThrowsMessage<VelloxError>(testing::StrEq("unknown archive kind: AUTO")));
}

TEST(PlanSourceSpans, CutsFixedSpansOrTensorAlignedOnesForSafetensors) {
  TempDir dir;
  write_file(dir.path() / "blob", std::string(10000000, 'z'));
  write_file(dir.path() / "empty", "");
  write_file(dir.path() / "twice", std::string(2 * 65536, 'z'));
  write_safetensors(dir.path() / "x.SafeTensors", 100000);
  write_safetensors(dir.path() / ".safetensors", 10);
  // Its first eight bytes read as a header length of 2^64 - 1, far beyond the 16 bytes in the
  // file.
  write_file(dir.path() / "bad.safetensors", std::string(16, '\xff'));

  // Two full spans cover 8388608 bytes, which leaves 10000000 - 8388608 = 1611392 for the last.
  auto [blob, blob_index] = plan_source_spans(dir.path() / "blob", 4194304);
  EXPECT_EQ(blob, (std::vector<FileSpan>{{0, 4194304, std::nullopt},
                                         {4194304, 4194304, std::nullopt},
                                         {8388608, 1611392, std::nullopt}}));
  EXPECT_FALSE(blob_index);
  // An empty file yields no span at all, rather than one of length zero.
  EXPECT_TRUE(plan_source_spans(dir.path() / "empty", 65536).first.empty());
  // When the size is an exact multiple of the chunk size, the loop stops at the end of the file
  // and adds no empty third span.
  EXPECT_EQ(plan_source_spans(dir.path() / "twice", 65536).first.size(), 2u);

  // The mixed-case suffix still selects the SafeTensors parser, as the comparison is made in lower
  // case.
  auto [tensor, index] = plan_source_spans(dir.path() / "x.SafeTensors", 65536);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->tensors.size(), 1u);
  // The header alone, then the tensor's 200000 bytes cut at 65536 from its own first byte.
  ASSERT_EQ(tensor.size(), 5u);
  EXPECT_FALSE(tensor[0].tensor);
  EXPECT_EQ(tensor[1].offset, index->data_offset);
  EXPECT_EQ(tensor[1].tensor, "w");
  // Three full spans take 196608 of the 200000 bytes, so the last one holds 3392.
  EXPECT_EQ(tensor[4].length, 200000u - 3 * 65536u);

  // The name's only dot is its first character, so the file is cut as plain bytes and returns no
  // index, although its content is valid SafeTensors.
  EXPECT_FALSE(plan_source_spans(dir.path() / ".safetensors", 65536).second);  // no suffix
  EXPECT_THROW(plan_source_spans(dir.path() / "bad.safetensors", 65536),
               vellox::errors::FormatError);
}

}  // namespace
