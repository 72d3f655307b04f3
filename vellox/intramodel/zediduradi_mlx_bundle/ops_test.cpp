/*
 * Builds directory envelopes on disk and drives inspection, verification and restore against them
 * through the public calls. A small folder is packed by a builder that can also alter the metadata
 * before it is sealed or swap a payload, so a test can reach one particular check. The failure
 * tests compare exact messages and then look for private folders left behind. Space limits,
 * decoder programs and cancellations are injected through file-system overrides, an environment
 * variable and callbacks, and a last test interrupts a restore at its individual file calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"
#include "vellox/intramodel/zediduradi_mlx_bundle/zediduradi_mlx_bundle.hpp"
#include "vellox/models/mlx_runtime.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"
#include "vellox/testing/archive_builder.hpp"

namespace vellox::zediduradi_mlx_bundle {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::testing::make_dir;
using base::testing::make_symlink;
using base::testing::mode_of;
using base::testing::read_file;
using base::testing::snapshot_tree;
using base::testing::TempDir;
using base::testing::write_file;

// Turns a refusal into its text for a plain comparison. A call that succeeds yields a marker that
// matches no expected message, and an exception of another type escapes and fails the test.
template <typename Call>
std::string vellox_message(Call&& call) {
  try {
    call();
  } catch (const errors::VelloxError& error) {
    return error.what();
  }
  return "<no VelloxError>";
}

using base::testing::ScopedEnv;

// The view borrows the string's memory, so the string has to outlive its use.
base::ByteView bytes_of(const std::string& text) {
  return base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

fs::path write_script(const fs::path& path, std::string_view body) {
  write_file(path, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
  return path;
}

// One file to pack. `encode` chooses between a payload and a raw entry regardless of the name, so
// a test can keep a ".safetensors" file raw.
struct SourceFile {
  std::string path;
  std::string content;
  unsigned mode = 0644;
  bool encode = false;
};

// A nested folder must come after its parent, since the list is walked forwards to create the
// folders and backwards to set their modes.
struct Folder {
  std::vector<std::pair<std::string, unsigned>> directories;  // in creation order
  std::vector<SourceFile> files;
};

// The sample folder: a config at the top, a weight shard and an empty folder below.
Folder sample_folder() {
  // Each entry has a purpose: "empty" exists only if folders are restored explicitly, "shards" is
  // read-only yet must receive files, and the mixed-case shard name exercises case folding. The
  // order is that of the manifest, so index 1 is the encoded shard in the tests below.
  return {.directories = {{"empty", 0750}, {"shards", 0555}},
          .files = {{"config.json", R"({"model_type":"llama"})", 0644, false},
                    {"shards/Model-00001.SafeTensors",
                     vellox::testing::repeating_f32_safetensors(4096, 1), 0640, true},
                    {"shards/model.safetensors.index.json", "{}", 0644, false}}};
}

// Changes made to the extension before it is sealed, for envelopes that lie consistently.
using Tamper = std::function<void(Json& extension)>;

// The three sums are the inputs of the space and progress formulas. `payload_bytes` counts encoded
// payloads, `outer_bytes` adds the raw files to them, and `logical_bytes` is the size of the
// unpacked content.
struct Envelope {
  fs::path path;
  fs::path source;          // the folder as packed
  std::string tree_sha256;  // of `source`
  std::uint64_t payload_bytes = 0;
  std::uint64_t outer_bytes = 0;
  std::uint64_t logical_bytes = 0;
};

// Writes `folder` to disk, encodes its chosen shards with the payload writer and stores the whole
// as a directory envelope, byte for byte as the packer lays it out.
Envelope build_envelope(const fs::path& dir, const Folder& folder,
                        const detail::EnvelopeContract& contract, const Tamper& tamper = {},
                        const std::map<std::string, std::string>& replace_payload = {}) {
  Envelope out;
  fs::create_directories(dir);
  out.source = dir / "source";
  make_dir(out.source, 0755);
  // Folders start out writable, because a recorded mode such as 0555 would keep an ordinary user
  // from writing the files below.
  for (const auto& [path, mode] : folder.directories) make_dir(out.source / path, 0755);
  for (const SourceFile& file : folder.files) {
    write_file(out.source / file.path, file.content, file.mode);
  }
  // Modes are applied in reverse order, so a folder is changed while its parents can still be
  // entered.
  for (auto it = folder.directories.rbegin(); it != folder.directories.rend(); ++it) {
    fs::permissions(out.source / it->first, static_cast<fs::perms>(it->second));
  }
  // Taken after the modes are final, since the tree digest covers them.
  const Json manifest = mlx_runtime::directory_manifest(out.source);
  out.tree_sha256 = manifest.at("tree_sha256").as_string();

  testing::ArchiveBuilder builder;
  builder.add_directory("model");
  builder.add_directory("model/.vellox-intramodel");
  // Each folder appears twice: as itself with its recorded mode, and under the payload folder,
  // where encoded files mirror the source layout.
  for (const auto& [path, mode] : folder.directories) {
    builder.add_directory("model/" + path, mode);
    builder.add_directory("model/.vellox-intramodel/" + path);
  }
  JsonArray files;
  for (const Json& entry : manifest.at("files").as_array()) {
    const std::string& path = entry.at("path").as_string();
    // The lookup is dereferenced unchecked. That holds because the manifest was read from a folder
    // written from this same list.
    const SourceFile& file =
        *std::find_if(folder.files.begin(), folder.files.end(),
                      [&](const SourceFile& candidate) { return candidate.path == path; });
    // The manifest entry is kept whole and gains a "storage" part that says where the bytes lie in
    // the archive.
    Json described = entry;
    if (file.encode) {
      // `files` grows by one in each round, so its size gives each payload a distinct scratch
      // name.
      const fs::path payload = dir / ("payload-" + std::to_string(files.size()));
      zediduradi_codec::pack_archive(out.source / path, payload);
      std::string bytes = read_file(payload);
      // The scratch file is rewritten as well, so the size and digest recorded below describe the
      // replacement. The envelope stays consistent, and the damage shows when the payload itself
      // is read.
      if (const auto it = replace_payload.find(path); it != replace_payload.end()) {
        bytes = it->second;
        write_file(payload, bytes);
      }
      // The source path is kept below the payload folder with an added ending:
      // "shards/w.safetensors" becomes "model/.vellox-intramodel/shards/w.safetensors.vxintra".
      const std::string member = "model/.vellox-intramodel/" + path + ".vxintra";
      builder.add_file(member, bytes_of(bytes));
      described["storage"] = JsonObject{
          {"kind", "zediduradi"},        {"entry", member},
          {"container", "safetensors"},  {"format", "vellox-intramodel-experiment"},
          {"magic", "VXINTRA1"},         {"version", 1},
          {"bytes", Json(bytes.size())}, {"sha256", zediduradi_bundle::detail::sha256(payload)}};
      out.payload_bytes += bytes.size();
      out.outer_bytes += bytes.size();
    } else {
      builder.add_file("model/" + path, bytes_of(file.content), {}, file.mode);
      described["storage"] = JsonObject{{"kind", "raw"}, {"entry", "model/" + path}};
      // A raw file adds to the outer bytes but not to the payload bytes, as in the restore's own
      // sums.
      out.outer_bytes += file.content.size();
    }
    out.logical_bytes += file.content.size();
    files.push_back(std::move(described));
  }
  Json extension = JsonObject{{"format", contract.format},
                              {"version", 1},
                              {"method", contract.method},
                              {"label", "Qwen2.5-0.5B-4bit"},
                              {"archive_root", "model"},
                              {"self_contained", true},
                              {"required_parents", JsonArray{}},
                              {"source", JsonObject{{"directories", manifest.at("directories")},
                                                    {"files", Json(std::move(files))},
                                                    {"files_count", manifest.at("files_count")},
                                                    {"logical_bytes", manifest.at("logical_bytes")},
                                                    {"tree_sha256", manifest.at("tree_sha256")}}}};
  // The change comes before the contract digest is computed, so a tampered envelope still carries
  // a matching seal and gets past that check to the one under test.
  if (tamper) tamper(extension);
  extension["contract_sha256"] = directory_contract_sha256(extension);
  Json container = builder.manifest();
  // The extension sits under the contract's own key, which is why an envelope built for one
  // contract is foreign to the other.
  container[std::string(contract.extension)] = extension;
  out.path = dir / "m.zediduradi-mlx.vellox";
  builder.write(out.path, {.manifest = container});
  return out;
}

// The tree digest of the source as stored, after the tamper changed its descriptors.
void reseal_tree(Json& extension) {
  // Recomputes the digest from the four fields that describe a source file, leaving "storage" out.
  // Without it, an altered descriptor would disagree with the tree digest beside it.
  Json& source = extension["source"];
  JsonArray files;
  for (const Json& file : source.at("files").as_array()) {
    files.emplace_back(JsonObject{{"path", file.at("path")},
                                  {"size", file.at("size")},
                                  {"mode", file.at("mode")},
                                  {"sha256", file.at("sha256")}});
  }
  source["tree_sha256"] = mlx_runtime::tree_sha256(source.at("directories"), Json(files));
}

// Lists the hidden entries directly inside `folder` that have the given ending. An empty ending
// matches any hidden name, and ".zediduradi-mlx" does not match a verification workspace.
std::vector<std::string> leftovers(const fs::path& folder, std::string_view suffix) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && std::string_view(name).ends_with(suffix)) found.push_back(name);
  }
  return found;
}

// Returns the keys in the order the object yields them, for the tests that pin the order of a
// report.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& member : object.as_object()) keys.emplace_back(member.key);
  return keys;
}

TEST(DirectoryEnvelopeInspection, DescribesTheFolderFromTheManifestAlone) {
  // The two contracts differ in the values they put into the report, so the same expectations are
  // built from whichever one is in use.
  for (const detail::EnvelopeContract* contract :
       {&detail::MLX_CONTRACT, &detail::SAFETENSORS_CONTRACT}) {
    TempDir dir;
    const Envelope envelope = build_envelope(dir.path(), sample_folder(), *contract);
    // The name plays no part: the same file under a plain name reads alike.
    fs::copy_file(envelope.path, dir / "plain-name");
    // Calls the public wrapper that belongs to the contract, so a wrapper bound to the wrong one
    // would fail here.
    const Json got = contract == &detail::MLX_CONTRACT
                         ? inspect_zediduradi_mlx_bundle(dir / "plain-name")
                         : inspect_zediduradi_safetensors_bundle(dir / "plain-name");
    const std::uint64_t archive_bytes = fs::file_size(envelope.path);
    const Json source_manifest = mlx_runtime::directory_manifest(envelope.source);
    // Builds the expected detail from a manifest of the source folder, independently of the
    // descriptors stored in the envelope.
    const auto detail_of = [&](std::size_t i, std::string filename, std::string kind) {
      const Json& file = source_manifest.at("files").at(i);
      return Json(JsonObject{{"path", file.at("path")},
                             {"filename", Json(filename)},
                             {"size", file.at("size")},
                             {"sha256", file.at("sha256")},
                             {"mode", file.at("mode")},
                             {"kind", Json(kind)}});
    };
    // The whole report is written out. The path is canonical because inspection resolves links
    // first, and the workspace figure is logical plus payload bytes plus 64 MiB, that is 67108864.
    const Json expected = JsonObject{
        {"archive", (fs::canonical(dir.path()) / "plain-name").string()},
        {"archive_bytes", Json(archive_bytes)},
        {"codec", contract->method},
        {"format", contract->format},
        {"method", contract->method},
        {"model_format", contract->model_format},
        {"parent", "Qwen2.5-0.5B-4bit"},
        {"raw_family_bytes", Json(envelope.logical_bytes)},
        {"restore_workspace_bytes",
         Json(envelope.logical_bytes + envelope.payload_bytes + (std::uint64_t{64} << 20))},
        {"required_parents", JsonArray{}},
        {"self_contained", true},
        {"saving_vs_raw_fraction", Json(1.0 - static_cast<double>(archive_bytes) /
                                                  static_cast<double>(envelope.logical_bytes))},
        {"version", 1},
        {"members",
         JsonArray{JsonObject{
             {"label", "Qwen2.5-0.5B-4bit"},
             {"filename", "Qwen2.5-0.5B-4bit"},
             {"size", Json(envelope.logical_bytes)},
             {"logical_bytes", Json(envelope.logical_bytes)},
             {"files", 3},
             {"file_details", JsonArray{detail_of(0, "config.json", "auxiliary"),
                                        detail_of(1, "Model-00001.SafeTensors", "weight"),
                                        detail_of(2, "model.safetensors.index.json", "auxiliary")}},
             {"tree_sha256", envelope.tree_sha256}}}},
        {"transport",
         JsonObject{{"archive_bytes", Json(archive_bytes)},
                    {"method", contract->method},
                    {"required_parents", JsonArray{}},
                    {"restored_bytes", Json(envelope.logical_bytes)},
                    {"restored_sha256", envelope.tree_sha256},
                    {"self_contained", true},
                    {"archive_sha256", zediduradi_bundle::detail::sha256(envelope.path)}}}};
    EXPECT_EQ(got, expected) << base::write_json(got);
    // The order of the top-level keys is checked on its own, besides the equality above.
    EXPECT_EQ(keys_of(got), keys_of(expected));
    // Without the archive digest the transport part drops from seven keys to six, and the key is
    // absent instead of null.
    const Json without =
        inspect_zediduradi_directory(envelope.path, *contract, {.include_archive_sha256 = false});
    EXPECT_EQ(without.at("transport").size(), 6u);
    EXPECT_EQ(without.at("transport").find("archive_sha256"), nullptr);
    // With an empty ending this asks for no hidden entry at all: inspection writes nothing beside
    // the archive.
    EXPECT_TRUE(leftovers(dir.path(), "").empty());
  }
}

TEST(DirectoryEnvelopeInspection, WeightsGoByNameAndATinyTreeSavesLessThanNothing) {
  // A weight kept raw is still a weight; an archive larger than its tree gives a negative saving.
  TempDir dir;
  // The second file is one byte and no real weight file. It is named like one in capitals and
  // stored raw, which separates the kind shown in the report from the way a file is stored.
  Folder folder = {
      .directories = {},
      .files = {{"a.safetensors", vellox::testing::repeating_f32_safetensors(256, 3), 0644, true},
                {"tiny.SAFETENSORS", "x", 0644, false}}};
  const Envelope envelope = build_envelope(dir.path(), folder, detail::MLX_CONTRACT);
  const Json got = inspect_zediduradi_mlx_bundle(envelope.path, {.include_archive_sha256 = false});
  // The tree is so small that the container's own overhead outweighs it.
  EXPECT_LT(got.at("saving_vs_raw_fraction").number_as_double(), 0.0);
  EXPECT_EQ(got.at("members").at(0).at("file_details").at(1).at("kind"), Json("weight"));
  EXPECT_EQ(got.at("restore_workspace_bytes"),
            Json(envelope.logical_bytes + envelope.payload_bytes + (std::uint64_t{64} << 20)));
}

TEST(DirectoryEnvelopeInspection, RefusesForeignUnreadableAndMissingFiles) {
  TempDir dir;
  // Built for the safetensors contract and then read under the MLX one in the first case, where
  // the expected extension key is missing.
  const Envelope envelope =
      build_envelope(dir.path(), sample_folder(), detail::SAFETENSORS_CONTRACT);
  write_file(dir / "text.vellox", "not a zip archive");
  // A sound archive with no directory extension, as opposed to the text file above, which cannot
  // be opened as an archive.
  testing::ArchiveBuilder plain;
  plain.add_file("a", bytes_of(std::string("a")));
  plain.write(dir / "plain.vellox");
  struct Case {
    fs::path path;
    const detail::EnvelopeContract* contract;
    std::string message;
  };
  // The first two cases can be read but fail the metadata check; the last fails on opening. All
  // three operations must give the same message, as they share one reader.
  for (const Case& c : std::vector<Case>{
           {envelope.path, &detail::MLX_CONTRACT, "zediduradi MLX envelope metadata is malformed"},
           {dir / "plain.vellox", &detail::SAFETENSORS_CONTRACT,
            "zediduradi MLX envelope metadata is malformed"},
           {dir / "text.vellox", &detail::MLX_CONTRACT, "zediduradi MLX envelope is unreadable"},
       }) {
    EXPECT_EQ(vellox_message([&] { inspect_zediduradi_directory(c.path, *c.contract); }), c.message)
        << c.path;
    EXPECT_EQ(vellox_message([&] { verify_zediduradi_directory(c.path, *c.contract); }), c.message);
    // The destination "out" is valid and free, so the envelope is the one reason left for a
    // refusal.
    EXPECT_EQ(vellox_message([&] {
                restore_zediduradi_directory(c.path, "Qwen2.5-0.5B-4bit", dir / "out", dir.path(),
                                             *c.contract);
              }),
              c.message);
  }
  // The file system's own not-found error.
  EXPECT_THAT([&] { inspect_zediduradi_mlx_bundle(dir / "missing"); },
              ::testing::Throws<std::system_error>(::testing::ResultOf(
                  [](const std::system_error& e) {
                    // The condition is compared, not the text, which varies by platform. The error
                    // comes from resolving the path, before the reader could wrap it as
                    // unreadable.
                    return e.code() == std::errc::no_such_file_or_directory;
                  },
                  true)));
  EXPECT_THAT([&] { verify_zediduradi_mlx_bundle(dir / "missing"); },
              ::testing::Throws<std::system_error>(::testing::ResultOf(
                  [](const std::system_error& e) {
                    return e.code() == std::errc::no_such_file_or_directory;
                  },
                  true)));
  // Verification refused before it made a workspace, and restore before it created a destination.
  EXPECT_TRUE(leftovers(dir.path(), ".zediduradi-mlx-verifying").empty());
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(DirectoryEnvelopeVerification, DecodesEveryEncodedShardOnOneProgressScale) {
  TempDir dir;
  // Clears any helper set in the surrounding environment, so the outcome does not depend on the
  // machine running the test.
  ScopedEnv helper("VELLOX_ZEDIDURADI_HELPER", std::nullopt);
  Folder folder = sample_folder();
  // A second encoded shard gives the semantic pass two steps to report. The raw weight added after
  // it must not count as a decoded shard.
  folder.files.push_back(
      {"second.safetensors", vellox::testing::repeating_f32_safetensors(2048, 5), 0644, true});
  folder.files.push_back(
      {"raw.safetensors", vellox::testing::repeating_f32_safetensors(64, 2), 0644, false});
  const Envelope envelope = build_envelope(dir.path(), folder, detail::SAFETENSORS_CONTRACT);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  const Json got = verify_zediduradi_safetensors_bundle(
      envelope.path, {.progress = [&](std::uint64_t done, std::uint64_t total) {
        calls.emplace_back(done, total);
      }});
  // The last six keys are those verification appends. "valid" keeps its early place because
  // replacing a key that exists does not move it.
  EXPECT_EQ(keys_of(got),
            (std::vector<std::string>{
                "archive", "valid", "files", "unique_chunks", "verified_bytes", "verified_tensors",
                "verified_activation_blocks", "seconds", "codec", "model_format", "members",
                "restored_bytes", "restored_sha256", "semantically_verified_shards"}));
  EXPECT_EQ(got.at("valid"), Json(true));
  EXPECT_EQ(got.at("codec"), Json("zediduradi-safetensors-v1"));
  EXPECT_EQ(got.at("model_format"), Json("safetensors"));
  EXPECT_EQ(got.at("members"), Json(1));
  EXPECT_EQ(got.at("restored_bytes"), Json(envelope.logical_bytes));
  EXPECT_EQ(got.at("restored_sha256"), Json(envelope.tree_sha256));
  // Two of the three weights are encoded; the raw one is covered by the container pass alone.
  EXPECT_EQ(got.at("semantically_verified_shards"), Json(2));
  const std::uint64_t outer = fs::file_size(envelope.path);
  // Indexes 1 and 3 are the sample shard and "second.safetensors", the two encoded files.
  const std::uint64_t semantic = folder.files[1].content.size() + folder.files[3].content.size();
  // At least one report from the container pass and one for each of the two shards.
  ASSERT_GE(calls.size(), 3u);
  // The total must stay the same across both passes and the done count must not fall, above all
  // where one pass hands over to the other.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].second, outer + semantic);
    if (i > 0) {
      EXPECT_GE(calls[i].first, calls[i - 1].first);
    }
  }
  // The shards are decoded in stored order: the folder's own files before those of "shards".
  EXPECT_EQ(calls[calls.size() - 2].first, outer + folder.files[3].content.size());
  // The last report reaches the total exactly, so a caller sees the work as complete.
  EXPECT_EQ(calls.back().first, outer + semantic);
  EXPECT_TRUE(leftovers(dir.path(), ".zediduradi-mlx-verifying").empty());
  // Without a progress callback it runs the same.
  EXPECT_EQ(verify_zediduradi_safetensors_bundle(envelope.path).at("valid"), Json(true));
}

TEST(DirectoryEnvelopeVerification, RefusesDamagedShardsAndShortSpaceLeavingNoWorkspace) {
  TempDir dir;
  ScopedEnv helper("VELLOX_ZEDIDURADI_HELPER", std::nullopt);
  const Folder folder = sample_folder();
  const SourceFile& shard = folder.files[1];
  // A recorded shard that is not what its payload decodes to, sealed consistently.
  const Envelope lying = build_envelope(dir / "lying", folder, detail::MLX_CONTRACT, [](Json& e) {
    // Replaces the recorded digest of the shard with a well-formed but wrong one. The payload
    // still matches its own descriptor, so the mismatch shows after decoding.
    e["source"]["files"].as_array()[1]["sha256"] = std::string(64, 'a');
    reseal_tree(e);
  });
  // The payload is replaced by bytes that do not start with the expected magic, while its recorded
  // size and digest are right.
  const Envelope bad_header = build_envelope(dir / "header", folder, detail::MLX_CONTRACT, {},
                                             {{shard.path, "NOTINTRA-and-more-bytes"}});
  const Envelope good = build_envelope(dir / "good", folder, detail::MLX_CONTRACT);
  // Prints a reason to the error stream and exits with a failure; the expected message below
  // carries that reason on.
  const fs::path failing = write_script(dir / "failing", "echo 'decoder broke' >&2; exit 1");
  struct Case {
    const Envelope* envelope;
    std::optional<std::string> helper;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {&lying, std::nullopt, "zediduradi MLX shard fails semantic verification"},
           {&bad_header, std::nullopt, "zediduradi payload header is invalid"},
           {&good, failing.string(), "native intramodel restore failed: decoder broke"},
       }) {
    // The variable is set anew for each case, since the first two must run without the failing
    // program.
    ScopedEnv program("VELLOX_ZEDIDURADI_HELPER", c.helper);
    EXPECT_EQ(vellox_message([&] { verify_zediduradi_mlx_bundle(c.envelope->path); }), c.message);
    // The workspace would lie beside the archive, so that is the folder to search.
    EXPECT_TRUE(leftovers(c.envelope->path.parent_path(), ".zediduradi-mlx-verifying").empty());
  }

  // Free space per shard: B + max(256 MiB, S + 64 MiB), measured where the workspace lies.
  const std::uint64_t required = good.payload_bytes + (std::uint64_t{256} << 20);
  // Tries both sides of the limit: one byte short must refuse, the exact amount must pass. The
  // sample shard is far below 192 MiB, so the 256 MiB reserve is the larger term in the
  // requirement.
  for (const std::uint64_t available : {required - 1, required}) {
    // The figure is given for the verification workspace alone; an empty answer is returned for
    // other paths. The refusal therefore shows that space is measured inside the workspace.
    base::set_free_space_override([&](const fs::path& path) -> std::optional<std::uint64_t> {
      if (std::string_view(path.filename().native()).ends_with(".zediduradi-mlx-verifying")) {
        return available;
      }
      return std::nullopt;
    });
    std::optional<errors::StorageSpaceError> refused;
    try {
      verify_zediduradi_mlx_bundle(good.path);
    } catch (const errors::StorageSpaceError& error) {
      refused = error;
    }
    // The override captures locals by reference, so it is withdrawn before they go out of scope
    // and before the checks that follow.
    base::clear_fs_faults();
    EXPECT_EQ(refused.has_value(), available < required);
    if (refused) {
      EXPECT_EQ(refused->required_bytes(), required);
      EXPECT_EQ(refused->available_bytes(), available);
    }
    EXPECT_TRUE(leftovers(good.path.parent_path(), ".zediduradi-mlx-verifying").empty());
  }

  // A cancellation in the semantic pass ends the call with its own failure.
  struct Cancelled {};
  // Counts how often the hook runs, to show below that it was called before the one that throws.
  int calls = 0;
  EXPECT_THROW(
      verify_zediduradi_mlx_bundle(good.path, {.cancel =
                                                   [&] {
                                                     // The container pass calls it too;
                                                     // fail at the first shard.
                                                     ++calls;
                                                     // The workspace is created after the container pass,
                                                     // so finding it means the semantic pass has begun.
                                                     if (!leftovers(good.path.parent_path(),
                                                                    ".zediduradi-mlx-"
                                                                    "verifying")
                                                              .empty()) {
                                                       throw Cancelled{};
                                                     }
                                                   }}),
      Cancelled);
  // The hook throws the first time it sees a workspace. More than one call therefore means that it
  // also ran earlier, during the container pass.
  EXPECT_GT(calls, 1);
  EXPECT_TRUE(leftovers(good.path.parent_path(), ".zediduradi-mlx-verifying").empty());
}

TEST(DirectoryEnvelopeRestore, RebuildsTheExactTreeInsideTheStorageRoot) {
  // Runs the same restore with no helper set and, where the build provides the tool, through that
  // separate program. Both must give the same tree and report.
  for (const bool through_program : {false, true}) {
#ifndef VELLOX_INTRAMODEL_TOOL
    // Without the tool the second round would merely repeat the first.
    if (through_program) continue;
#endif
    TempDir dir;
    std::optional<std::string> program;
#ifdef VELLOX_INTRAMODEL_TOOL
    if (through_program) program = std::string(VELLOX_INTRAMODEL_TOOL);
#endif
    ScopedEnv helper("VELLOX_ZEDIDURADI_HELPER", program);
    const Envelope envelope = build_envelope(dir.path(), sample_folder(), detail::MLX_CONTRACT);
    // The root is canonical so that the destination in the report can be compared as text, even if
    // the temporary folder is reached through a link.
    const fs::path root = fs::canonical(dir.path()) / "store";
    make_dir(root);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    // "models" does not exist yet, so this also covers a destination whose parent is missing below
    // the root.
    const Json got = restore_zediduradi_mlx_bundle(
        envelope.path, "Qwen2.5-0.5B-4bit", root / "models/qwen", root,
        {.progress = [&](std::uint64_t done, std::uint64_t total) {
          calls.emplace_back(done, total);
        }});
    EXPECT_EQ(got, Json(JsonObject{{"archive", fs::canonical(envelope.path).string()},
                                   {"destination", (root / "models/qwen").string()},
                                   {"files", 3},
                                   {"written_bytes", Json(envelope.logical_bytes)},
                                   {"tree_sha256", envelope.tree_sha256},
                                   {"verified", true}}));
    // Pins the order of the keys in the report.
    EXPECT_EQ(keys_of(got), (std::vector<std::string>{"archive", "destination", "files",
                                                      "written_bytes", "tree_sha256", "verified"}));
    // Every byte and mode below the root as packed; the folder itself is private.
    auto restored = snapshot_tree(root / "models/qwen");
    auto packed = snapshot_tree(envelope.source);
    // The top folder was packed as 0755 but is restored as 0700, and its mode is not in the
    // envelope. It is checked here and taken out of both snapshots before they are compared.
    EXPECT_EQ(restored.at("."), "dir 0700");
    restored.erase(".");
    packed.erase(".");
    EXPECT_EQ(restored, packed);
    // 0555 shows that the shard was written before the folder became read-only, and 0750 that a
    // folder without files returns with its mode.
    EXPECT_EQ(mode_of(root / "models/qwen/shards"), 0555u);
    EXPECT_EQ(mode_of(root / "models/qwen/empty"), 0750u);
    EXPECT_EQ(mlx_runtime::directory_manifest(root / "models/qwen").at("tree_sha256"),
              Json(envelope.tree_sha256));
    // One scale: extraction up to the outer bytes, then each file's size in stored order.
    const std::uint64_t total = envelope.outer_bytes + envelope.logical_bytes;
    // Extraction reports first and each of the three files then adds one step.
    ASSERT_GE(calls.size(), 3u);
    for (const auto& call : calls) EXPECT_EQ(call.second, total);
    // The reference binds to a member of a temporary, which keeps the whole temporary alive to the
    // end of this scope.
    const auto& files = sample_folder().files;
    // The last three reports belong to the three files, so this one is the config and the next
    // adds the shard at its decoded size, not its payload size.
    EXPECT_EQ(calls[calls.size() - 3].first, envelope.outer_bytes + files[0].content.size());
    EXPECT_EQ(calls[calls.size() - 2].first,
              envelope.outer_bytes + files[0].content.size() + files[1].content.size());
    EXPECT_EQ(calls.back().first, total);
    // The workspace is made beside the target, so the search is in "models" and not in the root.
    EXPECT_TRUE(leftovers(root / "models", ".zediduradi-mlx").empty());
  }
}

TEST(DirectoryEnvelopeRestore, RefusesBeforeWritingAndLeavesWhatExistsAlone) {
  TempDir dir;
  ScopedEnv helper("VELLOX_ZEDIDURADI_HELPER", std::nullopt);
  const Envelope envelope =
      build_envelope(dir.path(), sample_folder(), detail::SAFETENSORS_CONTRACT);
  const fs::path root = fs::canonical(dir.path()) / "store";
  make_dir(root);
  // Three things that already occupy a destination: a file, an empty folder and a link that points
  // nowhere.
  write_file(root / "taken", "keep");
  make_dir(root / "taken-folder");
  make_symlink(root / "nowhere", root / "dangling");
  struct Case {
    std::string label;
    fs::path destination;
    std::string message;
  };
  // The first label differs from the real one in a single capital. The second holds an apostrophe,
  // so its message uses double quotes. The link and the outside path are refused by the
  // destination guard, whose wording differs from that of the check for an existing target.
  for (const Case& c : std::vector<Case>{
           {"qwen2.5-0.5B-4bit", root / "a",
            "zediduradi MLX envelope contains no member 'qwen2.5-0.5B-4bit'"},
           {"it's", root / "a", "zediduradi MLX envelope contains no member \"it's\""},
           {"Qwen2.5-0.5B-4bit", root / "taken",
            "zediduradi MLX restore destination already exists"},
           {"Qwen2.5-0.5B-4bit", root / "taken-folder",
            "zediduradi MLX restore destination already exists"},
           {"Qwen2.5-0.5B-4bit", root / "dangling",
            "zediduradi restore target cannot be a symbolic link"},
           {"Qwen2.5-0.5B-4bit", dir / "outside",
            "zediduradi restore target is outside app-owned storage"},
       }) {
    EXPECT_EQ(vellox_message([&] {
                restore_zediduradi_safetensors_bundle(envelope.path, c.label, c.destination, root);
              }),
              c.message)
        << c.destination;
  }
  // The refusals left the existing file and folder as they were, and a wrong label did not create
  // its destination.
  EXPECT_EQ(read_file(root / "taken"), "keep");
  EXPECT_TRUE(fs::is_empty(root / "taken-folder"));
  EXPECT_FALSE(fs::exists(root / "a"));

  // One check covers the whole restore: the larger of the workspace estimate and the extraction's
  // own demand; exactly that much passes.
  const std::uint64_t required =
      std::max(envelope.logical_bytes + envelope.payload_bytes + (std::uint64_t{64} << 20),
               envelope.outer_bytes + (std::uint64_t{256} << 20));
  // One byte below the requirement and the requirement itself, to pin the comparison.
  for (const std::uint64_t available : {required - 1, required}) {
    base::set_free_space_override([&](const fs::path& path) -> std::optional<std::uint64_t> {
      // The target lies directly in the root, so the root is the folder whose free space the
      // restore asks for.
      if (path == root) return available;
      return std::nullopt;
    });
    // Each round gets its own destination, so the result of one cannot block the other.
    const fs::path target = root / ("space-" + std::to_string(available));
    std::optional<errors::StorageSpaceError> refused;
    try {
      restore_zediduradi_safetensors_bundle(envelope.path, "Qwen2.5-0.5B-4bit", target, root);
    } catch (const errors::StorageSpaceError& error) {
      refused = error;
    }
    base::clear_fs_faults();
    EXPECT_EQ(refused.has_value(), available < required);
    if (refused) {
      EXPECT_EQ(refused->required_bytes(), required);
      EXPECT_EQ(refused->available_bytes(), available);
      // Pins the full text, since the two numbers are what a user has to act on.
      EXPECT_EQ(std::string(refused->what()),
                "not enough storage for a safe operation: required=" + std::to_string(required) +
                    ", available=" + std::to_string(available));
    }
    // The destination exists exactly when the restore was not refused.
    EXPECT_EQ(fs::exists(target), !refused.has_value());
  }
  EXPECT_TRUE(leftovers(root, ".zediduradi-mlx").empty());
}

TEST(DirectoryEnvelopeRestore, DamagedEnvelopesLeaveNeitherDestinationNorWorkspace) {
  TempDir dir;
  ScopedEnv helper("VELLOX_ZEDIDURADI_HELPER", std::nullopt);
  const Folder folder = sample_folder();
  const SourceFile& shard = folder.files[1];
  const Envelope lying = build_envelope(dir / "lying", folder, detail::MLX_CONTRACT, [](Json& e) {
    // The same kind of lie as in the verification test: the shard decodes properly, but not to the
    // digest the envelope records.
    e["source"]["files"].as_array()[1]["sha256"] = std::string(64, 'b');
    reseal_tree(e);
  });
  // A folder the envelope forgets to list: rebuilt with other permission bits than packed.
  const Envelope unlisted =
      build_envelope(dir / "unlisted", folder, detail::MLX_CONTRACT, [](Json& e) {
        // The list is emptied while the archive keeps its folders. Restore then creates "shards"
        // as a mere parent with mode 0700 and "empty" not at all, so each file passes on its own
        // and the digest of the rebuilt tree does not.
        e["source"]["directories"] = JsonArray{};
        reseal_tree(e);
      });
  // Forty identical bytes cannot pass for a payload header, although their size and digest are
  // recorded correctly.
  const Envelope bad_header = build_envelope(dir / "header", folder, detail::MLX_CONTRACT, {},
                                             {{shard.path, std::string(40, 'z')}});
  const Envelope good = build_envelope(dir / "good", folder, detail::MLX_CONTRACT);
  const fs::path failing = write_script(dir / "failing", "echo 'decoder broke' >&2; exit 1");
  // Claims success after writing a single byte to the output path, its third argument. Its receipt
  // names a size of 1, which cannot match the recorded shard, so the word "verified" is not
  // enough.
  const fs::path liar = write_script(
      dir / "liar", "printf x > \"$3\"; echo '{\"verified\":true,\"restored_bytes\":1}'");
  const fs::path root = fs::canonical(dir.path()) / "store";
  make_dir(root);
  struct Case {
    const Envelope* envelope;
    std::optional<std::string> helper;
    std::string message;
  };
  // The cases fail at different depths: on the decoded shard, on the finished tree, on the payload
  // header and in the decoder program. All of them must end with the same empty root.
  for (const Case& c : std::vector<Case>{
           {&lying, std::nullopt, "zediduradi MLX file fails its source binding"},
           {&unlisted, std::nullopt, "zediduradi MLX restored tree is not byte-exact"},
           {&bad_header, std::nullopt, "zediduradi payload header is invalid"},
           {&good, failing.string(), "native intramodel restore failed: decoder broke"},
           {&good, liar.string(), "zediduradi MLX file fails its source binding"},
       }) {
    ScopedEnv program("VELLOX_ZEDIDURADI_HELPER", c.helper);
    EXPECT_EQ(vellox_message([&] {
                restore_zediduradi_mlx_bundle(c.envelope->path, "Qwen2.5-0.5B-4bit", root / "m",
                                              root);
              }),
              c.message);
    EXPECT_FALSE(fs::exists(root / "m"));
    // Asks for no entry of any name in the root, which is stricter than a search for workspaces by
    // suffix.
    EXPECT_TRUE(base::testing::names_in(root).empty()) << c.message;
  }
  // A cancellation while files are placed: the same clean end.
  struct Cancelled {};
  EXPECT_THROW(restore_zediduradi_mlx_bundle(good.path, "Qwen2.5-0.5B-4bit", root / "m", root,
                                             {.cancel =
                                                  [&] {
                                                    for (const auto& name :
                                                         leftovers(root, ".zediduradi-mlx")) {
                                                      // "final" is created after extraction has finished,
                                                      // so throwing once it exists stops the restore while
                                                      // it is placing files.
                                                      if (fs::exists(root / name / "final")) {
                                                        throw Cancelled{};
                                                      }
                                                    }
                                                  }}),
               Cancelled);
  EXPECT_TRUE(base::testing::names_in(root).empty());
}

TEST(DirectoryEnvelopeRestore, AStopAtAnyFileCallLeavesNoPartialDestination) {
  TempDir dir;
  ScopedEnv helper("VELLOX_ZEDIDURADI_HELPER", std::nullopt);
  // Small, so that every one of its file calls can be a stop: one raw file, one encoded shard.
  const Folder folder = {
      .directories = {{"sub", 0750}},
      .files = {
          {"config.json", "{}", 0644, false},
          {"sub/w.safetensors", vellox::testing::repeating_f32_safetensors(64, 1), 0600, true}}};
  // The envelope is built outside the scenario's workspace, so the interrupted runs act on the
  // store and not on their own input.
  const Envelope envelope = build_envelope(dir / "pack", folder, detail::MLX_CONTRACT);
  const fs::path workspace = dir / "work";
  make_dir(workspace);
  const fs::path root = workspace / "store";
  // Describes one run to the crash harness: how to prepare the store, what to interrupt, how to
  // clean up afterwards and what must hold after a stop.
  base::testing::CrashScenario scenario{
      .workspace = workspace,
      .root = root,
      .setup = [&] { make_dir(root); },
      .operation =
          [&] {
            restore_zediduradi_mlx_bundle(envelope.path, "Qwen2.5-0.5B-4bit", root / "qwen", root);
          },
      // What a start-up sweep does: private workspaces of an interrupted restore are dropped.
      .recover =
          [&] {
            // The sweep recognises workspaces by their hidden name and ending and leaves other
            // entries alone, so a destination that was already published survives it.
            for (const auto& name : leftovers(root, ".zediduradi-mlx")) {
              base::testing::clear_folder(root / name);
              fs::remove(root / name);
            }
          },
      .after_stop =
          [&](std::uint64_t point) {
            // Whatever the stop left, the destination is absent or complete and proved.
            if (fs::exists(root / "qwen")) {
              // Existing is not enough: the tree is hashed again from the disk, and the stop's
              // number is printed on failure to show which call exposed it.
              EXPECT_EQ(mlx_runtime::directory_manifest(root / "qwen").at("tree_sha256"),
                        Json(envelope.tree_sha256))
                  << point;
            }
          },
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
  // The message operand is evaluated only when the check fails, so `front()` is not called on an
  // empty list.
  EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.front();
  // Guards against a scenario that passes because hardly anything was interrupted.
  EXPECT_GT(outcome.points, 20u);
  // Stops before the rename give the old tree back; stops after it, the complete one.
  EXPECT_GT(outcome.ended_old, 0u);
  // Together with the line above, this shows that stops fell on both sides of the publishing
  // rename.
  EXPECT_GT(outcome.ended_new, 0u);
}

}  // namespace
}  // namespace vellox::zediduradi_mlx_bundle
