/*
 * Checks how file names and files on disk become scan records, and which of them are refused. The
 * name rules run on plain strings, without touching the disk. The fixture tests write small model
 * files into a temporary folder, call inspect_weight_file, inspect_bundle_directory or
 * resolve_scan_path on them, and compare single JSON members. Races are staged with an injected
 * file-system fault, whose action swaps the file when its path is opened a second time. That fault
 * is global to the process, so it is set just before the call under test and cleared right after
 * it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string_view>

#include "base/fs.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/full_scan/internal.hpp"
#include "vellox/library/testing/scan_fixtures.hpp"

namespace vellox::full_scan::detail {
namespace {

using base::Json;
using testing::put;
using testing::safetensors_bytes;

TEST(ScanTerms, SuffixesStemsAndTheInsideTest) {
  EXPECT_EQ(name_suffix("model.safetensors"), ".safetensors");
  EXPECT_EQ(name_stem("model.safetensors"), "model");
  EXPECT_EQ(name_suffix(".gguf"), "");
  EXPECT_EQ(name_suffix("model.gguf."), "");
  // name_suffix keeps the case of the name, so a caller has to fold before comparing with a
  // lower-case suffix.
  EXPECT_EQ(fold(name_suffix("Model.GGUF")), ".gguf");
  EXPECT_TRUE(is_skipped_directory("Program Files"));
  // Raw names go in here, unlike in is_candidate_name, which expects a name that is already
  // folded.
  EXPECT_TRUE(is_skipped_directory("NODE_MODULES"));
  EXPECT_FALSE(is_skipped_directory("models"));
  // A plain prefix test would fail here: the text /a/bc starts with /a/b, but its second component
  // is bc, not b.
  EXPECT_FALSE(is_excluded("/a/bc", {"/a/b"}));
  EXPECT_TRUE(is_excluded("/a/b", {"/a/b"}));
  EXPECT_TRUE(is_excluded("/a/b/c", {"/x", "/a/b"}));
  EXPECT_FALSE(is_excluded("/a/b", {}));
  for (const char* name : {"model.gguf", "config.json", "adapter_config.json",
                           "model.safetensors.index.json", "weights.bin", "a.pth"}) {
    EXPECT_TRUE(is_candidate_name(name)) << name;
  }
  // The last suffix decides, so weights.bin.part counts as .part, and a name without a suffix is
  // no candidate.
  for (const char* name : {".gguf", "model.gguf.", "notes.txt", "weights.bin.part"}) {
    EXPECT_FALSE(is_candidate_name(name)) << name;
  }
}

TEST(ScanRecords, KindsLabelsAndWordsFollowTheirRules) {
  // The paths need not exist, since the kind comes from their words alone; an empty bundle stands
  // for a loose file.
  struct Case {
    const char* path;
    const char* bundle;
    const char* kind;
  };
  // The rows pin precedence as well as words. A lora folder wins over a controlnet folder below
  // it, and a vae word wins over the diffusers bundle kind. The word lora also matches inside
  // flora, while embedding in a file name is not enough without the embeddings folder.
  for (const Case& c : std::vector<Case>{
           {"/x/Loras/a.safetensors", "", "lora-adapter"},
           {"/x/sdxl_vae.safetensors", "", "vae"},
           {"/x/flora.gguf", "", "lora-adapter"},
           {"/x/my_embedding.gguf", "", "model-checkpoint"},
           {"/x/embeddings/e.pt", "", "embedding"},
           {"/x/loras/controlnet/c.pt", "", "lora-adapter"},
           {"/x/controlnet/c.pt", "", "controlnet"},
           {"/x/plain", "adapter", "lora-adapter"},
           {"/x/my-vae-pipeline", "diffusers", "vae"},
           {"/x/pipeline", "diffusers", "diffusers"},
       }) {
    EXPECT_EQ(candidate_kind(c.path, c.bundle), c.kind) << c.path;
  }
  EXPECT_TRUE(looks_model_related("/a/b/Models/x.bin"));
  EXPECT_FALSE(looks_model_related("/models/1/2/3/4/5/6/7/x.pt"));  // "models" is nine up
  // Eight components with the file name included, so "models" is just inside the window.
  EXPECT_TRUE(looks_model_related("/models/1/2/3/4/5/6/x.pt"));
  EXPECT_EQ(candidate_label("/nowhere/model-00001-of-00002.safetensors"),
            "model-00001-of-00002.safetensors");  // not an existing file: the whole name
  // The root folder has no last component to use, so a fixed word stands in.
  EXPECT_EQ(candidate_label("/"), "model");
  base::FileStatus status;
  status.size = 100;
  // With no blocks reported the logical size is used instead; otherwise blocks of 512 bytes count,
  // so 3 blocks give 1536 even though the size is 100.
  status.allocated_blocks = 0;
  EXPECT_EQ(allocated_bytes(status), 100u);
  status.allocated_blocks = 3;
  EXPECT_EQ(allocated_bytes(status), 1536u);
  status.device = 1;
  status.inode = 10;
  // Built from device and inode, not from the path, so hard links to one file share an id.
  EXPECT_EQ(allocation_id(status), "inode:1:10");
}

class ScanInspection : public ::testing::Test {
 protected:
  base::testing::TempDir dir;
  fs::path at(const std::string& relative) { return dir.path() / relative; }
};

TEST_F(ScanInspection, LooseWeightFilesGiveRecordsOrNone) {
  put(at("models/Model.GGUF"), testing::gguf_bytes());
  put(at("models/weights.SafeTensors"), safetensors_bytes(3));
  put(at("models/broken.safetensors"), "not a header at all");
  // The size limit is inclusive: this file gets a record, and the next one, a byte shorter, gets
  // none.
  put(at("Models/exact.bin"), std::string(MIN_UNSAFE_WEIGHT_BYTES, 'x'));
  put(at("Models/small.bin"), std::string(MIN_UNSAFE_WEIGHT_BYTES - 1, 'x'));
  put(at("plain/big.pt"), std::string(2 * MIN_UNSAFE_WEIGHT_BYTES, 'x'));
  ::chmod(at("Models/exact.bin").c_str(), 0);  // never opened

  const std::optional<Json> gguf = inspect_weight_file(at("models/Model.GGUF"));
  ASSERT_TRUE(gguf);
  EXPECT_EQ(gguf->at("format"), Json("gguf"));
  EXPECT_EQ(gguf->at("tensors"), Json(1));
  EXPECT_EQ(gguf->at("label"), Json("Model"));
  EXPECT_EQ(gguf->at("organizable"), Json(true));
  // A default Json is null. The member is present without a value, which keeps the set of keys the
  // same for the list checked below.
  EXPECT_EQ(gguf->at("reason"), Json());
  const std::optional<Json> safe = inspect_weight_file(at("models/weights.SafeTensors"));
  ASSERT_TRUE(safe);
  EXPECT_EQ(safe->at("format"), Json("safetensors"));
  EXPECT_EQ(safe->at("tensors"), Json(3));
  EXPECT_EQ(safe->at("files"), Json(1));
  // A loose file with a bad header throws, whereas the same damage inside a bundle gives a record
  // with a reason.
  EXPECT_THROW(inspect_weight_file(at("models/broken.safetensors")), errors::FormatError);

  // Mode 0 makes an open fail for an ordinary user, so getting a record shows that this format is
  // described without reading its content. That is also why the tensor count is null.
  const std::optional<Json> unsafe = inspect_weight_file(at("Models/exact.bin"));
  ASSERT_TRUE(unsafe);
  EXPECT_EQ(unsafe->at("format"), Json("bin"));
  EXPECT_EQ(unsafe->at("tensors"), Json());
  EXPECT_EQ(unsafe->at("safe_to_inspect"), Json(false));
  EXPECT_EQ(unsafe->at("reason"), Json("pickle_capable_format"));
  EXPECT_FALSE(inspect_weight_file(at("Models/small.bin")));
  // Only the last eight components count: the temporary folder's name is far above.
  EXPECT_FALSE(inspect_weight_file(at("plain/big.pt")));

  const std::vector<std::string> keys{"id",
                                      "label",
                                      "path",
                                      "location",
                                      "kind",
                                      "format",
                                      "logical_bytes",
                                      "physical_bytes",
                                      "files",
                                      "tensors",
                                      "safe_to_inspect",
                                      "organizable",
                                      "on_demand",
                                      "reason",
                                      "allocation_ids"};
  std::vector<std::string> got;
  for (const auto& member : gguf->as_object()) got.emplace_back(member.key);
  // Compared as a sequence, so a member that moves fails the test just as a missing one does.
  EXPECT_EQ(got, keys);
  EXPECT_EQ(gguf->at("id").as_string().size(), 64u);
}

TEST_F(ScanInspection, AFifoInPlaceOfAWeightFileIsRefusedWithoutBlocking) {
  fs::create_directories(at("m"));
  // Nobody opens these FIFOs for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(at("m/model.safetensors").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(at("m/model.gguf").c_str(), 0600), 0);
  EXPECT_THROW(inspect_weight_file(at("m/model.safetensors")), std::system_error);
  EXPECT_ANY_THROW(inspect_weight_file(at("m/model.gguf")));
  EXPECT_FALSE(resolve_scan_path(at("m/model.gguf")));
}

// A file is checked and then read: whatever is put in its place between the two (a link to
// another model, a FIFO) is never read, and the record describes the file that was checked.
TEST_F(ScanInspection, WhatReplacesAFileAfterItsCheckIsNeverRead) {
  // Seven tensors occur in none of the checked files, so a count of 7 would reveal that the
  // replacement was read.
  put(at("elsewhere/other.safetensors"), safetensors_bytes(7));
  // Both GGUF files hold one tensor, so here the count cannot tell them apart and the allocation
  // id has to.
  put(at("elsewhere/other.gguf"), testing::gguf_bytes());
  const auto replace_with_link = [&](const fs::path& file, const fs::path& target) {
    // The callback holds copies of both paths, because the temporaries passed in are gone when the
    // fault finally runs it.
    return [file, target](std::string_view) {
      fs::remove(file);
      fs::create_symlink(target, file);
    };
  };
  const auto replace_with_fifo = [](const fs::path& file) {
    return [file](std::string_view) {
      fs::remove(file);
      ::mkfifo(file.c_str(), 0600);
    };
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::function<void(std::string_view)> swap;
    Json tensors;
  };
  const Case cases[] = {
      {"models/link.safetensors", safetensors_bytes(2),
       replace_with_link(at("models/link.safetensors"), at("elsewhere/other.safetensors")),
       Json(2)},
      {"models/fifo.safetensors", safetensors_bytes(3),
       replace_with_fifo(at("models/fifo.safetensors")), Json(3)},
      {"models/link.gguf", testing::gguf_bytes(),
       replace_with_link(at("models/link.gguf"), at("elsewhere/other.gguf")), Json(1)},
      {"models/fifo.gguf", testing::gguf_bytes(), replace_with_fifo(at("models/fifo.gguf")),
       Json(1)},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    put(at(item.name), item.bytes);
    // Taken before the swap, so the expected allocation id belongs to the original inode and not
    // to what replaces it.
    const base::FileStatus checked = *base::lstat_path(at(item.name));
    // The first open is the check; a second one would read the path again.
    base::inject_fs_fault({.operation = base::FsOperation::Open,
                           .nth = 2,
                           .path_contains = item.name,
                           .action = item.swap});
    std::optional<Json> record;
    // An inspection that opens the path once never triggers the swap, and the record matches as
    // well; one that opens it again meets the link or the FIFO.
    EXPECT_NO_THROW(record = inspect_weight_file(at(item.name)));
    // Cleared ahead of ASSERT_TRUE, which leaves the test body on failure and would keep the fault
    // active for later tests.
    base::clear_fs_faults();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("tensors"), item.tensors);
    EXPECT_EQ(record->at("allocation_ids"), Json(base::JsonArray{Json(allocation_id(checked))}));
  }

  // In a bundle folder too, each SafeTensors file is read through the descriptor that was checked.
  put(at("tr/config.json"), "{}");
  put(at("tr/model.safetensors"), safetensors_bytes(2));
  base::inject_fs_fault(
      {.operation = base::FsOperation::Open,
       .nth = 2,
       .path_contains = "tr/model.safetensors",
       .action = replace_with_link(at("tr/model.safetensors"), at("elsewhere/other.safetensors"))});
  std::optional<Json> bundle;
  EXPECT_NO_THROW(bundle = inspect_bundle_directory(at("tr"), "transformers"));
  base::clear_fs_faults();
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->at("tensors"), Json(2));
  EXPECT_EQ(bundle->at("organizable"), Json(true));
}

TEST_F(ScanInspection, BundlesCountTheirFilesAndTellSafeFromPickleCapable) {
  put(at("tr/config.json"), "{}");
  put(at("tr/model.safetensors"), safetensors_bytes(2));
  put(at("tr/sub/more.safetensors"), safetensors_bytes(1));
  // The files in this folder and in Node_Modules hold 5 tensors each, so a walk that entered
  // either one would show in the total.
  put(at("tr/.git/hidden.safetensors"), safetensors_bytes(5));
  put(at("tr/Node_Modules/x.safetensors"), safetensors_bytes(5));
  fs::create_directories(at("elsewhere"));
  put(at("elsewhere/linked.safetensors"), safetensors_bytes(7));
  // Links to files and to folders are both left out; following one would add 7 tensors.
  fs::create_symlink(at("elsewhere/linked.safetensors"), at("tr/link.safetensors"));
  fs::create_directory_symlink(at("elsewhere"), at("tr/linked-folder"));
  // A hard link is an ordinary file to the walk: it adds one file and 2 more tensors, but no new
  // inode.
  ASSERT_EQ(::link(at("tr/model.safetensors").c_str(), at("tr/sub/hard.safetensors").c_str()), 0);

  std::optional<Json> record = inspect_bundle_directory(at("tr"), "transformers");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("format"), Json("transformers"));
  EXPECT_EQ(record->at("files"), Json(4));    // config, model, more and the hard link
  EXPECT_EQ(record->at("tensors"), Json(5));  // 2 + 1 + 2
  // One id less than there are files, because the hard link shares the inode of model.safetensors.
  // Disk usage can thus be counted once per inode.
  EXPECT_EQ(record->at("allocation_ids").size(), 3u);
  EXPECT_EQ(record->at("organizable"), Json(true));
  EXPECT_EQ(record->at("label"), Json("tr"));

  // Four bytes are enough: in a bundle, one small pickle-capable file changes the verdict for the
  // whole folder, while the tensor count stays as it was.
  put(at("tr/training_args.bin"), "tiny");
  record = inspect_bundle_directory(at("tr"), "transformers");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("organizable"), Json(false));
  EXPECT_EQ(record->at("reason"), Json("pickle_capable_format"));
  EXPECT_EQ(record->at("tensors"), Json(5));

  put(at("ad/adapter_config.json"), "{}");
  put(at("ad/adapter_model.safetensors"), "broken");
  record = inspect_bundle_directory(at("ad"), "adapter");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("format"), Json("safetensors-adapter"));
  EXPECT_EQ(record->at("kind"), Json("lora-adapter"));
  EXPECT_EQ(record->at("organizable"), Json(false));
  // A header the strict reader refuses is no pickle: the reason says what is wrong.
  EXPECT_EQ(record->at("reason"), Json("unreadable_safetensors_header"));
  std::string absurd(8, '\0');
  // The length field is a little-endian 64-bit number, so 0x10 in its last byte means 16 * 2^56.
  // The file is far shorter, and the length has to be refused before anything tries to allocate
  // it.
  absurd[7] = '\x10';  // a header of 2^60 bytes
  put(at("ab/config.json"), "{}");
  put(at("ab/model.safetensors"), absurd + "{}");
  record = inspect_bundle_directory(at("ab"), "transformers");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("reason"), Json("unreadable_safetensors_header"));
  put(at("ab/optimizer.pt"), "tiny");
  // With both problems present, the pickle-capable file determines the reason and hides the bad
  // header.
  EXPECT_EQ(inspect_bundle_directory(at("ab"), "transformers")->at("reason"),
            Json("pickle_capable_format"));

  put(at("gg/config.json"), "{}");
  put(at("gg/model.gguf"), testing::gguf_bytes());
  // A config beside nothing but a GGUF file makes no bundle; that file gets its own record from
  // inspect_weight_file.
  EXPECT_FALSE(inspect_bundle_directory(at("gg"), "transformers"));

  put(at("empty/config.json"), "{}");
  put(at("empty/none.safetensors"), safetensors_bytes(0));
  record = inspect_bundle_directory(at("empty"), "transformers");
  ASSERT_TRUE(record);
  // A total of zero tensors is reported as null, not as 0, and does not stop the folder from being
  // organizable.
  EXPECT_EQ(record->at("tensors"), Json());
  EXPECT_EQ(record->at("organizable"), Json(true));

  int calls = 0;
  // Control runs repeatedly during one bundle, and what it throws must reach the caller instead of
  // turning into an empty result.
  EXPECT_THROW(inspect_bundle_directory(at("tr"), "transformers",
                                        [&] {
                                          if (++calls == 3) throw std::runtime_error("cancelled");
                                        }),
               std::runtime_error);
}

TEST_F(ScanInspection, ResolutionRefusesLinksAndSpecialFilesAndFollowsMiddleLinks) {
  put(at("real/model.gguf"), "x");
  fs::create_symlink(at("real/model.gguf"), at("link.gguf"));
  fs::create_directory_symlink(at("real"), at("middle"));
  EXPECT_FALSE(resolve_scan_path(at("link.gguf")));
  EXPECT_FALSE(resolve_scan_path(at("missing")));
  // It exists and is no link, but a character device is neither a regular file nor a folder.
  EXPECT_FALSE(resolve_scan_path("/dev/null"));
  // A link is refused as the last component but followed above it. The expected side is made
  // canonical too, because the temporary folder may itself lie below a link.
  EXPECT_EQ(resolve_scan_path(at("middle/model.gguf")), fs::canonical(at("real/model.gguf")));
  EXPECT_EQ(resolve_scan_path(at("real")), fs::canonical(at("real")));
}

}  // namespace
}  // namespace vellox::full_scan::detail
