/*
 * Builds small payloads, envelopes, links and shell scripts in temporary folders and pins how
 * zediduradi envelopes are resolved, inspected, verified and restored, down to the exact error
 * texts. The envelope builders start from a shared sample extension, change its sizes and digests,
 * and then recompute the contract digest, because that digest covers the edited fields. Most
 * restore cases steer the code through the VELLOX_ZEDIDURADI_HELPER variable: unset means the
 * in-process codec, a script path means a child program with chosen output. Environment changes
 * and the free-space override are process-wide state, so they are undone before other cases run.
 */
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/zip.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/zediduradi_contract.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"
#include "vellox/testing/archive_builder.hpp"
#include "vellox/testing/fixtures.hpp"

namespace vellox::zediduradi_bundle {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using base::testing::make_dir;
using base::testing::make_symlink;
using base::testing::TempDir;
using base::testing::write_file;

// Returns the text of the VelloxError that the call throws, or a fixed marker when it returns
// normally, so success and failure can both be compared as strings. Exceptions of other types pass
// through and fail the calling test.
template <typename Call>
std::string vellox_message(Call&& call) {
  try {
    call();
  } catch (const errors::VelloxError& error) {
    return error.what();
  }
  return "<no VelloxError>";
}

TEST(EnvelopeGuards, FileDigestMatchesOneShotDigestAcrossBlockEdges) {
  TempDir dir;
  // The sizes are an empty file, exactly 8 MiB (8388608 bytes) and one byte more, so reading in
  // pieces is checked with no data, with a round length and with a tail of a single byte.
  for (std::size_t size : {std::size_t{0}, std::size_t{8} << 20, (std::size_t{8} << 20) + 1}) {
    std::string content(size, '\0');
    // The pattern repeats every 251 bytes (0, 131, 11, ...), and 251 does not divide a power of
    // two. Blocks of such a size therefore differ from their neighbours, and a skipped, repeated
    // or swapped block changes the digest.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 % 251);
    write_file(dir / "file", content);
    EXPECT_EQ(detail::sha256(dir / "file"),
              base::sha256_hex(base::ByteView(reinterpret_cast<const std::uint8_t*>(content.data()),
                                              content.size())))
        << size;
  }
}

TEST(EnvelopeGuards, SourceFileRefusesLinksAndNonFilesAndFollowsLinkedFolders) {
  TempDir dir;
  make_dir(dir / "real");
  write_file(dir / "real/model.gguf", "GGUF");
  make_symlink(dir / "real/model.gguf", dir / "link.gguf");
  make_symlink(dir / "real", dir / "linked");
  EXPECT_EQ(vellox_message([&] { resolve_source_file(dir / "link.gguf", "zediduradi source"); }),
            "zediduradi source cannot be a symbolic link");
  EXPECT_EQ(vellox_message([&] { resolve_source_file(dir / "real", "zediduradi envelope"); }),
            "zediduradi envelope must be one regular file");
  // A link is refused as the last path component but followed as a parent folder, and the result
  // is the canonical path behind it, here real/model.gguf rather than linked/model.gguf.
  EXPECT_EQ(resolve_source_file(dir / "linked/model.gguf", "zediduradi source"),
            fs::canonical(dir / "real/model.gguf"));
  // The file system's own not-found error.
  EXPECT_THAT([&] { resolve_source_file(dir / "missing", "zediduradi source"); },
              ::testing::Throws<std::system_error>(::testing::ResultOf(
                  [](const std::system_error& e) {
                    return e.code() == std::errc::no_such_file_or_directory;
                  },
                  true)));
}

TEST(EnvelopeGuards, NewOutputCreatesFoldersBelowHomeAndRefusesLinks) {
  TempDir dir;
  const char* old_home = std::getenv("HOME");
  // The value is copied because the pointer from getenv may become invalid once setenv changes the
  // same variable.
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", dir.path().c_str(), 1);
  const fs::path made = resolve_new_output("~/a/b/c/out.zediduradi.vellox");
  if (old_home) setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(made, fs::canonical(dir.path()) / "a/b/c/out.zediduradi.vellox");
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  // The link's target does not exist, so a check that follows links would see a free path. The
  // refusal depends on examining the link itself.
  make_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(vellox_message([&] { resolve_new_output(dir / "dangling"); }),
            "zediduradi output cannot be a symbolic link");
  // An existing regular file is accepted at this stage and comes back as its canonical path, so
  // callers cannot take a returned path as proof that nothing is there.
  write_file(dir / "exists", "x");
  EXPECT_EQ(resolve_new_output(dir / "exists"), fs::canonical(dir / "exists"));
  // A regular file in the place of the parent folder surfaces as a system_error instead of a
  // VelloxError.
  write_file(dir / "plain", "x");
  EXPECT_THROW(resolve_new_output(dir / "plain/out"), std::system_error);
}

TEST(EnvelopeGuards, RestoreDestinationStaysBelowTheResolvedRoot) {
  TempDir dir;
  // The temporary folder may itself lie behind a link on some platforms. Starting from its
  // canonical form keeps the links made below as the ones under test and lets the expected paths
  // compare equal.
  const fs::path base_dir = fs::canonical(dir.path());
  const fs::path root = base_dir / "store";
  make_dir(root);
  // The sibling's path begins with the same characters as the root, so a plain string prefix test
  // would take it for a path inside the root. The comparison has to work on whole components.
  make_dir(base_dir / "store-sibling");
  make_dir(base_dir / "elsewhere");
  make_symlink(root, base_dir / "store-link");
  make_symlink(base_dir / "elsewhere", root / "jump");
  write_file(root / "file", "x");
  make_symlink(base_dir / "nowhere", root / "dangling");
  write_file(base_dir / "rootfile", "x");
  struct Case {
    fs::path destination;
    fs::path trusted_root;
    std::string message;
  };
  // Each row is a destination, a root and the expected refusal. The root itself counts as outside,
  // ".." is resolved before the comparison, and a path through store-link is refused against the
  // real root even though it leads there. A link midway, as in jump/m, gets a different message
  // from a link as the final component.
  const std::vector<Case> cases = {
      {root, root, "zediduradi restore target is outside app-owned storage"},
      {root / "../elsewhere/m", root, "zediduradi restore target is outside app-owned storage"},
      {base_dir / "store-sibling/m", root,
       "zediduradi restore target is outside app-owned storage"},
      {base_dir / "store-link/m", base_dir / "store-link",
       "zediduradi storage root cannot be a symbolic link"},
      {base_dir / "store-link/m", root, "zediduradi restore target is outside app-owned storage"},
      {root / "jump/m", root, "zediduradi restore path contains a symbolic link"},
      {root / "jump", root, "zediduradi restore target cannot be a symbolic link"},
      {root / "file/m", root, "zediduradi restore parent is not a directory"},
      {root / "dangling", root, "zediduradi restore target cannot be a symbolic link"},
      {root / "m", base_dir / "rootfile", "zediduradi storage root is unavailable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vellox_message([&] {
                detail::safe_app_owned_restore_destination(c.destination, c.trusted_root);
              }),
              c.message)
        << c.destination;
  }
  // The "." component is removed from the returned target, and the missing parents x and y are
  // created on the way, while the model file itself is not.
  const auto [got_root, target] =
      detail::safe_app_owned_restore_destination(root / "x/y/./model.gguf", root);
  EXPECT_EQ(got_root, root);
  EXPECT_EQ(target, root / "x/y/model.gguf");
  EXPECT_TRUE(fs::is_directory(root / "x/y"));
  // An existing regular file is a valid destination for this helper. The refusal to overwrite
  // comes from restore_zediduradi_bundle, whose message for that case is tested further down.
  EXPECT_EQ(detail::safe_app_owned_restore_destination(root / "file", root).second, root / "file");
  // A missing root raises the file system's not-found error, unlike a root that exists but is a
  // regular file, which gives the "storage root is unavailable" message above.
  EXPECT_THAT([&] { detail::safe_app_owned_restore_destination(root / "m", base_dir / "missing"); },
              ::testing::Throws<std::system_error>(::testing::ResultOf(
                  [](const std::system_error& e) {
                    return e.code() == std::errc::no_such_file_or_directory;
                  },
                  true)));
}

// Joins the magic, the index size as eight little-endian bytes, the index text and an optional
// tail. A size of 258 (0x0102) becomes 02 01 followed by six zero bytes. The size is passed apart
// from the index so that a header can disagree with what follows it.
std::string payload(std::string_view magic, std::uint64_t index_size, std::string_view index,
                    std::string_view tail = "") {
  std::string out(magic);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((index_size >> (8 * i)) & 0xff));
  out += index;
  out += tail;
  return out;
}

TEST(EnvelopeGuards, PayloadDescriptorChecksHeaderIndexAndContract) {
  TempDir dir;
  // The unknown "extra" member is there to show that the descriptor hands the source object on
  // whole.
  const std::string good =
      R"({"format":"vellox-intramodel-experiment","version":1,"source":{"bytes":4,"extra":[1]}})";
  struct Case {
    std::string bytes;
    std::string message;
  };
  // The rows follow the order of the checks. The header is 16 bytes (8 magic, 8 size), so 15 bytes
  // fail first; then come sizes larger than the file can hold, then text that is not UTF-8 JSON,
  // then valid JSON with the wrong contract. In the contract rows the number must equal the length
  // of the text, such as 42 for the "other" format, or the row would stop at an earlier check.
  const std::vector<Case> cases = {
      {payload("VXINTRA1", 0, "").substr(0, 15), "zediduradi payload header is invalid"},
      {payload("VXINTRA2", 2, "{}"), "zediduradi payload header is invalid"},
      {payload("VXINTRA1", good.size() + 1, good), "zediduradi payload index size is invalid"},
      {payload("VXINTRA1", (std::uint64_t{256} << 20) + 1, good, std::string(4096, 'x')),
       "zediduradi payload index size is invalid"},
      {payload("VXINTRA1", 0, ""), "zediduradi payload index is invalid"},
      {payload("VXINTRA1", 2, "\xff\xfe"), "zediduradi payload index is invalid"},
      {payload("VXINTRA1", 10, R"({"format":)"), "zediduradi payload index is invalid"},
      {payload("VXINTRA1", 2, "[]"), "zediduradi payload contract is unsupported"},
      {payload("VXINTRA1", 65,
               R"({"format":"vellox-intramodel-experiment","version":2,"source":{}})"),
       "zediduradi payload contract is unsupported"},
      {payload("VXINTRA1", 42, R"({"format":"other","version":1,"source":{}})"),
       "zediduradi payload contract is unsupported"},
      {payload("VXINTRA1", 67,
               R"({"format":"vellox-intramodel-experiment","version":1,"source":null})"),
       "zediduradi payload contract is unsupported"},
      {payload("VXINTRA1", 53, R"({"format":"vellox-intramodel-experiment","version":1})"),
       "zediduradi payload contract is unsupported"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    write_file(dir / "p", cases[i].bytes);
    EXPECT_EQ(vellox_message([&] { detail::subformat_descriptor(dir / "p"); }), cases[i].message)
        << i;
  }
  // An index that fills the file exactly passes the size check.
  const std::string exact = payload("VXINTRA1", good.size(), good);
  write_file(dir / "exact", exact);
  const Json descriptor = detail::subformat_descriptor(dir / "exact");
  // The byte count and the digest cover the whole payload file, so the count here is 16 header
  // bytes plus the index length, not the index alone.
  EXPECT_EQ(descriptor.at("bytes"), Json(exact.size()));
  EXPECT_EQ(descriptor.at("sha256"), Json(detail::sha256(dir / "exact")));
  EXPECT_EQ(descriptor.at("source"), base::parse_json(good).at("source"));
  std::vector<std::string> keys;
  for (const auto& member : descriptor.as_object()) keys.emplace_back(member.key);
  // Comparing vectors makes the member order part of the expectation as well as the names.
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "entry", "format", "magic", "sha256", "source",
                                            "version"}));
  EXPECT_EQ(descriptor.at("entry"), Json("zediduradi/payload.vxintra"));
  EXPECT_THROW(detail::subformat_descriptor(dir / "missing"), std::system_error);
}

// A single-file envelope holding `payload`, declared to restore a model file of `source_bytes`.
// With `corrupt` one byte of the stored payload chunk differs from what its digest says.
void write_envelope(const fs::path& path, const std::string& payload, std::uint64_t source_bytes,
                    bool corrupt = false) {
  // A view does not own its bytes, so the payload string has to outlive the uses of it below.
  const base::ByteView payload_bytes(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                     payload.size());
  testing::ArchiveBuilder builder;
  builder.add_directory("zediduradi");
  const auto digests = builder.add_file("zediduradi/payload.vxintra", payload_bytes);
  Json extension = testing::sample_zediduradi_envelope().extension;
  // The digest is taken over the extension without its own digest field, so the old value is
  // removed first and the new one is added after the last edit. Any field changed after that point
  // would no longer agree with the contract digest.
  extension.as_object().erase("contract_sha256");
  extension["archive"]["bytes"] = Json(payload.size());
  extension["archive"]["sha256"] = Json(base::sha256_hex(payload_bytes));
  extension["source"]["bytes"] = Json(source_bytes);
  extension["contract_sha256"] = Json(zediduradi_contract::zediduradi_contract_sha256(extension));
  Json manifest = builder.manifest();
  manifest["zediduradi_archive"] = extension;
  testing::ArchiveWriteOptions options{.manifest = manifest};
  // Flipping one bit in the last stored byte and keeping the chunk under its old digest name
  // leaves the manifest and the contract digest consistent. The damage shows up only when the
  // chunk's content is checked.
  if (corrupt) {
    base::Bytes stored = builder.stored(digests.front());
    stored.back() ^= 1;
    options.replace["chunks/" + digests.front()] = std::move(stored);
  }
  builder.write(path, options);
}

// Lists member names in the object's own iteration order, so comparisons with it also pin the
// order of the output.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& member : object.as_object()) keys.emplace_back(member.key);
  return keys;
}

TEST(EnvelopeInspection, DescribesTheModelFileTheEnvelopeRestores) {
  TempDir dir;
  const fs::path envelope = dir / "m.zediduradi.vellox";
  const std::string payload(4096, 'p');
  // The declared source size need not match the payload, because inspection reports what the
  // metadata says. The three values cover a zero size, a source smaller than its envelope and one
  // far larger.
  for (std::uint64_t source_bytes :
       {std::uint64_t{0}, std::uint64_t{100}, std::uint64_t{1} << 30}) {
    SCOPED_TRACE(source_bytes);
    write_envelope(envelope, payload, source_bytes);
    const std::uint64_t size = fs::file_size(envelope);
    const Json inspection = inspect_zediduradi_bundle(envelope);
    EXPECT_EQ(keys_of(inspection),
              (std::vector<std::string>{"archive_bytes", "codec", "method", "model_format",
                                        "parent", "raw_family_bytes", "required_parents",
                                        "self_contained", "saving_vs_raw_fraction", "version",
                                        "members", "transport", "payload"}));
    EXPECT_EQ(inspection.at("archive_bytes"), Json(size));
    EXPECT_EQ(inspection.at("codec"), Json("zediduradi-v1"));
    EXPECT_EQ(inspection.at("model_format"), Json("gguf"));
    EXPECT_EQ(inspection.at("parent"), Json("qwen-7b.Q4_K"));
    EXPECT_EQ(inspection.at("raw_family_bytes"), Json(source_bytes));
    // The saving is 1 minus envelope size over source size, with the divisor raised to at least 1
    // so that a zero source does not divide by zero. An envelope of 2000 bytes would give -1999
    // for source 0 and -19 for source 100, so negative savings are valid results.
    EXPECT_DOUBLE_EQ(inspection.at("saving_vs_raw_fraction").as_float(),
                     1.0 - static_cast<double>(size) /
                               static_cast<double>(std::max<std::uint64_t>(source_bytes, 1)));
    // The digest of 64 letters "a" comes from the sample extension, whose source digest
    // write_envelope leaves alone. Inspection repeats this declared value without restoring a
    // model to confirm it.
    EXPECT_EQ(inspection.at("members"),
              base::parse_json(R"([{"filename":"model.gguf","label":"qwen-7b.Q4_K","sha256":")" +
                               std::string(64, 'a') + R"(","size":)" +
                               std::to_string(source_bytes) + "}]"));
    const Json& transport = inspection.at("transport");
    EXPECT_EQ(
        keys_of(transport),
        (std::vector<std::string>{"archive_bytes", "method", "required_parents", "restored_bytes",
                                  "restored_sha256", "self_contained", "archive_sha256"}));
    // This digest covers the complete envelope file, while the payload digest below covers just
    // the packed entry inside it.
    EXPECT_EQ(transport.at("archive_sha256"), Json(base::sha256_file_hex(envelope)));
    EXPECT_EQ(inspection.at("payload").at("sha256"),
              Json(base::sha256_hex(base::ByteView(
                  reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()))));
    EXPECT_EQ(inspection.at("payload").find("source"), nullptr);
  }
  // Turning the option off leaves the key out altogether instead of giving it an empty value. The
  // envelope read here is the one from the last pass, with the 1 GiB source.
  const Json quick = inspect_zediduradi_bundle(envelope, {.include_archive_sha256 = false});
  EXPECT_EQ(quick.at("transport").find("archive_sha256"), nullptr);
  EXPECT_LT(quick.at("saving_vs_raw_fraction").as_float(), 1.0);
}

TEST(EnvelopeInspection, RefusesWhatIsNotARegularEnvelopeFile) {
  TempDir dir;
  write_envelope(dir / "good.zediduradi.vellox", std::string(100, 'p'), 1000);
  make_symlink(dir / "good.zediduradi.vellox", dir / "link.zediduradi.vellox");
  make_dir(dir / "folder");
  write_file(dir / "not-a-zip", "plain text, no container");
  // This is a readable archive without a zediduradi_archive member in its manifest, so it gets
  // past the container step and fails on the metadata.
  testing::ArchiveBuilder plain;
  plain.add_file("a.txt", base::ByteView(reinterpret_cast<const std::uint8_t*>("abc"), 3));
  plain.write(dir / "plain.vellox");
  struct Case {
    fs::path path;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {dir / "link.zediduradi.vellox", "zediduradi envelope cannot be a symbolic link"},
           {dir / "folder", "zediduradi envelope must be one regular file"},
           {dir / "not-a-zip", "zediduradi envelope is unreadable"},
           {dir / "plain.vellox", "zediduradi envelope metadata is malformed"},
       }) {
    EXPECT_EQ(vellox_message([&] { inspect_zediduradi_bundle(c.path); }), c.message) << c.path;
  }
  try {
    inspect_zediduradi_bundle(dir / "not-a-zip");
  } catch (const errors::VelloxError& error) {
    // The container library's error travels nested inside the VelloxError, so callers see the
    // general message and can still unwrap the cause. The loop above has already shown that this
    // call throws.
    EXPECT_THROW(std::rethrow_if_nested(error), base::ZipError);
  }
  // The loop compared only the text; this also fixes the concrete error type for an archive of the
  // wrong kind.
  EXPECT_THROW(inspect_zediduradi_bundle(dir / "plain.vellox"), errors::FormatError);
}

TEST(EnvelopeVerification, ProvesTheContainerAndReportsOneMember) {
  TempDir dir;
  const fs::path envelope = dir / "m.zediduradi.vellox";
  // The two sizes differ on purpose: progress below counts the 5000 payload bytes, while
  // restored_bytes repeats the declared 20000.
  write_envelope(envelope, std::string(5000, 'q'), 20000);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  const Json result =
      verify_zediduradi_bundle(envelope, {.progress = [&](std::uint64_t done, std::uint64_t total) {
                                 calls.emplace_back(done, total);
                               }});
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{
                                 "archive", "valid", "files", "unique_chunks", "verified_bytes",
                                 "verified_tensors", "verified_activation_blocks", "seconds",
                                 "codec", "members", "restored_bytes", "restored_sha256"}));
  EXPECT_EQ(result.at("valid"), Json(true));
  EXPECT_EQ(result.at("members"), Json(1));
  EXPECT_EQ(result.at("restored_bytes"), Json(20000));
  EXPECT_EQ(result.at("restored_sha256"), Json(std::string(64, 'a')));
  ASSERT_FALSE(calls.empty());
  // The first report comes at zero with the total already known, and the last one reaches the
  // total, so a progress display can rely on both ends.
  EXPECT_EQ(calls.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 5000}));
  EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::uint64_t>{5000, 5000}));

  // Stop is unrelated to the library's error types, which shows that an exception thrown by the
  // cancel callback reaches the caller unchanged instead of being wrapped.
  struct Stop {};
  EXPECT_THROW(verify_zediduradi_bundle(envelope, {.cancel = [] { throw Stop{}; }}), Stop);

  // A payload chunk whose bytes no longer match its digest fails the container proof.
  const fs::path corrupt = dir / "corrupt.zediduradi.vellox";
  write_envelope(corrupt, std::string(5000, 'q'), 20000, true);
  // Inspection accepts the damaged envelope because its metadata still agrees. A successful
  // inspection is therefore no proof of the content; verification is the step that detects the
  // changed chunk.
  EXPECT_NO_THROW(inspect_zediduradi_bundle(corrupt));
  EXPECT_THROW(verify_zediduradi_bundle(corrupt), errors::IntegrityError);
}

// Sets or clears an environment variable for one scope.
using base::testing::ScopedEnv;

// The default mode sets the execute bits, without which the file could not be run as a program.
// The path is returned so that the call can be used inline.
fs::path write_script(const fs::path& path, std::string_view body, unsigned mode = 0755) {
  write_file(path, "#!/bin/sh\n" + std::string(body) + "\n", mode);
  return path;
}

// A GGUF file without tensors: header, empty tables, padding to 32 bytes.
std::string empty_gguf() {
  std::string out = "GGUF";
  // The explicit length keeps the zero bytes, which would otherwise end the literal after its
  // first character. Magic (4), version 3 (4) and two zero 64-bit counts (16) make 24 bytes, and
  // the resize pads them to 32.
  out += std::string("\x03\0\0\0", 4);
  out += std::string(16, '\0');
  out.resize(32, '\0');
  return out;
}

TEST(NativeRestoreDriver, FindsOnlyARealExecutableNamedByTheEnvironment) {
  TempDir dir;
  // The test executable's own folder holds no restore program, so every refusal ends in none.
  ASSERT_FALSE(fs::exists(base::process::current_executable().parent_path() / "vellox-intramodel"));
  const fs::path tool = write_script(dir / "tool", "exit 0");
  make_symlink(tool, dir / "linked-tool");
  write_file(dir / "not-executable", "#!/bin/sh\n", 0644);
  make_dir(dir / "folder");
  // HOME points to the temporary folder so that "~/tool" expands to the script created above.
  ScopedEnv home_env("HOME", dir.path().string());
  struct Case {
    std::optional<std::string> configured;
    std::optional<fs::path> found;
  };
  // An empty value behaves like an unset one. The linked tool is refused although its target is
  // the very script accepted two rows earlier, and accepted paths come back in canonical form.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt},
           {"", std::nullopt},
           {tool.string(), fs::canonical(tool)},
           {"~/tool", fs::canonical(tool)},
           {(dir / "linked-tool").string(), std::nullopt},
           {(dir / "not-executable").string(), std::nullopt},
           {(dir / "folder").string(), std::nullopt},
           {(dir / "missing").string(), std::nullopt},
       }) {
    // The guard lives inside the loop, so each case's value is undone before the next one is set.
    ScopedEnv helper("VELLOX_ZEDIDURADI_HELPER", c.configured);
    EXPECT_EQ(find_native_restore_helper(), c.found) << c.configured.value_or("<unset>");
  }
}

TEST(NativeRestoreDriver, ReportsTheProgramsFailuresAndBadReceipts) {
  TempDir dir;
  struct Case {
    std::string body;
    std::string message;
  };
  // A failing exit passes on the program's error output, and blank or missing output becomes
  // "unknown error", also after death by signal. With exit status 0 the receipt on standard output
  // decides: unparsable text is malformed, and "verified" has to be the boolean true, so 1 and the
  // string "true" are both refused.
  const std::vector<Case> cases = {
      {"echo 'native intramodel codec error: restore destination already exists' >&2; exit 1",
       "native intramodel restore failed: native intramodel codec error: restore destination "
       "already exists"},
      {"exit 3", "native intramodel restore failed: unknown error"},
      {"echo '  ' >&2; kill -9 $$", "native intramodel restore failed: unknown error"},
      {"exit 0", "native intramodel receipt is malformed"},
      {"echo '{\"verified\":'", "native intramodel receipt is malformed"},
      {"echo '{\"verified\":1}'", "native intramodel restore was not verified"},
      {"echo '{\"verified\":\"true\"}'", "native intramodel restore was not verified"},
      {"echo '{\"sha256\":\"x\"}'", "native intramodel restore was not verified"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path tool = write_script(dir / ("tool" + std::to_string(i)), cases[i].body);
    ScopedEnv helper("VELLOX_ZEDIDURADI_HELPER", tool.string());
    EXPECT_EQ(vellox_message([&] { detail::native_restore(dir / "p", dir / "out", {}); }),
              cases[i].message)
        << cases[i].body;
  }
  // The program gets exactly the documented command line; a bare verified receipt goes back
  // unchanged.
  const fs::path tool =
      write_script(dir / "echo-args",
                   "printf '%s|' \"$@\" > \"$(dirname \"$0\")/args\"; echo '{\"verified\":true}'");
  ScopedEnv helper("VELLOX_ZEDIDURADI_HELPER", tool.string());
  EXPECT_EQ(detail::native_restore(dir / "p", dir / "out", {}),
            base::parse_json(R"({"verified":true})"));
  EXPECT_EQ(base::testing::read_file(dir / "args"),
            "restore|" + (dir / "p").string() + "|" + (dir / "out").string() + "|--workers|4|");
}

TEST(NativeRestoreDriver, CancellationStopsTheProgramAndRemovesOnlyItsTemporaries) {
  TempDir dir;
  // exec replaces the shell with sleep, so stopping the started process stops the sleep itself
  // rather than leaving it behind as a child of a dead shell.
  const fs::path tool = write_script(dir / "hang", "exec sleep 60");
  ScopedEnv helper("VELLOX_ZEDIDURADI_HELPER", tool.string());
  struct Case {
    std::string destination;
    std::vector<std::string> removed;
    std::vector<std::string> kept;
  };
  // Temporaries are named "." + destination + "." + anything + ".native-restoring", where the
  // middle part may be empty. The second row shows that the name is matched literally: read as a
  // wildcard, "[1]" would match the character 1 and delete .model1.gguf.77.native-restoring, which
  // belongs to another destination.
  for (const Case& c : std::vector<Case>{
           {"model.gguf",
            {".model.gguf.4711.native-restoring", ".model.gguf..native-restoring"},
            {".other.gguf.4711.native-restoring", "model.gguf.native-restoring"}},
           {"model[1].gguf",
            {".model[1].gguf.77.native-restoring"},
            {".model1.gguf.77.native-restoring"}},
       }) {
    const fs::path folder = dir / ("out-" + c.destination);
    make_dir(folder);
    for (const auto& name : c.removed) write_file(folder / name, "t");
    for (const auto& name : c.kept) write_file(folder / name, "t");
    // The folder and the link have matching names but are not regular files, so the cleanup must
    // leave them in place.
    make_dir(folder / ("." + c.destination + ".1.native-restoring"));
    make_symlink(folder / "nowhere", folder / ("." + c.destination + ".2.native-restoring"));
    struct Cancelled {};
    int calls = 0;
    EXPECT_THROW(detail::native_restore(dir / "p", folder / c.destination,
                                        [&] {
                                          // The callback lets two polls pass and throws on the
                                          // third, so cancellation happens after polling has
                                          // begun. The count of 3 checked below shows that the
                                          // callback is not called again during cleanup.
                                          if (++calls == 3) throw Cancelled{};
                                        }),
                 Cancelled);
    EXPECT_EQ(calls, 3);
    for (const auto& name : c.removed) EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const auto& name : c.kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(fs::is_directory(folder / ("." + c.destination + ".1.native-restoring")));
    // The link points nowhere, so fs::exists would report false even when it is still present;
    // is_symlink looks at the link itself.
    EXPECT_TRUE(fs::is_symlink(folder / ("." + c.destination + ".2.native-restoring")));
  }
}

TEST(NativeRestoreDriver, RestoresInProcessWithoutAProgram) {
  TempDir dir;
  ScopedEnv helper("VELLOX_ZEDIDURADI_HELPER", std::nullopt);
  write_file(dir / "model.gguf", empty_gguf());
  zediduradi_codec::pack_archive(dir / "model.gguf", dir / "payload.vxintra");
  const Json result = detail::native_restore(dir / "payload.vxintra", dir / "back.gguf", {});
  EXPECT_EQ(result.at("verified"), Json(true));
  // The in-process receipt differs from the program's: it carries restore_seconds and has no
  // workers member, so code that reads receipts cannot count on both.
  EXPECT_NE(result.find("restore_seconds"), nullptr);
  EXPECT_EQ(result.find("workers"), nullptr);
  EXPECT_EQ(result.at("sha256"), Json(detail::sha256(dir / "model.gguf")));
  EXPECT_EQ(base::testing::read_file(dir / "back.gguf"), empty_gguf());
  // back.gguf is in place after the first restore, so the same call must now fail.
  EXPECT_THROW(detail::native_restore(dir / "payload.vxintra", dir / "back.gguf", {}),
               errors::VelloxError);
}

#ifdef VELLOX_INTRAMODEL_TOOL
TEST(NativeRestoreDriver, RestoresThroughTheBuiltProgram) {
  TempDir dir;
  ScopedEnv helper("VELLOX_ZEDIDURADI_HELPER", std::string(VELLOX_INTRAMODEL_TOOL));
  write_file(dir / "model.gguf", empty_gguf());
  zediduradi_codec::pack_archive(dir / "model.gguf", dir / "payload.vxintra");
  const Json receipt = detail::native_restore(dir / "payload.vxintra", dir / "back.gguf", {});
  EXPECT_EQ(receipt.at("verified"), Json(true));
  // The count matches the "--workers 4" that the driver puts on the command line.
  EXPECT_EQ(receipt.at("workers"), Json(4));
  EXPECT_EQ(receipt.at("sha256"), Json(detail::sha256(dir / "model.gguf")));
  EXPECT_EQ(base::testing::read_file(dir / "back.gguf"), empty_gguf());
}
#endif

// An envelope holding the real payload of an empty GGUF model, written to `dir`.
struct PackedEnvelope {
  fs::path envelope;
  // Holds the original model bytes, so a restored file can be compared directly and its size used
  // in the expected totals.
  std::string model;
  std::uint64_t payload_bytes = 0;
};

// Unlike write_envelope, this runs the real codec and records the true size and digest of the
// model. A restore checks its output against these source values, so placeholders would make a
// correct restore fail.
PackedEnvelope pack_envelope(const fs::path& dir) {
  PackedEnvelope packed;
  packed.model = empty_gguf();
  write_file(dir / "model.gguf", packed.model);
  zediduradi_codec::pack_archive(dir / "model.gguf", dir / "payload.vxintra");
  const std::string payload = base::testing::read_file(dir / "payload.vxintra");
  packed.payload_bytes = payload.size();
  const base::ByteView payload_bytes(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                     payload.size());
  testing::ArchiveBuilder builder;
  builder.add_directory("zediduradi");
  builder.add_file("zediduradi/payload.vxintra", payload_bytes);
  Json extension = testing::sample_zediduradi_envelope().extension;
  extension.as_object().erase("contract_sha256");
  Json archive = detail::subformat_descriptor(dir / "payload.vxintra");
  // The descriptor includes the payload's source object, but the envelope keeps the source in a
  // section of its own, which is filled in below.
  archive.as_object().erase("source");
  extension["archive"] = archive;
  extension["source"]["bytes"] = Json(packed.model.size());
  extension["source"]["sha256"] = Json(detail::sha256(dir / "model.gguf"));
  extension["contract_sha256"] = Json(zediduradi_contract::zediduradi_contract_sha256(extension));
  Json manifest = builder.manifest();
  manifest["zediduradi_archive"] = extension;
  packed.envelope = dir / "m.zediduradi.vellox";
  builder.write(packed.envelope, {.manifest = manifest});
  return packed;
}

// Looks directly in the folder, not below it, for an entry named "." + name + "." + anything +
// ".zediduradi", the form used for staging during a restore.
bool has_staging(const fs::path& folder, const std::string& name) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string found = entry.path().filename().string();
    if (found.starts_with("." + name + ".") && found.ends_with(".zediduradi")) return true;
  }
  return false;
}

TEST(EnvelopeRestore, RestoresTheModelFileInsideTheStorageRoot) {
  TempDir dir;
  ScopedEnv helper("VELLOX_ZEDIDURADI_HELPER", std::nullopt);
  const PackedEnvelope packed = pack_envelope(dir.path());
  const fs::path root = fs::canonical(dir.path()) / "store";
  // Only the root is created here. The models folder in the destination has to be made by the
  // restore.
  make_dir(root);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  const Json result =
      restore_zediduradi_bundle(packed.envelope, "qwen-7b.Q4_K", root / "models/m.gguf", root,
                                {.progress = [&](std::uint64_t done, std::uint64_t total) {
                                  calls.emplace_back(done, total);
                                }});
  const Json inspection = inspect_zediduradi_bundle(packed.envelope);
  // Comparing the complete object means that an additional or missing member fails too, not just a
  // wrong value.
  EXPECT_EQ(result, Json(JsonObject{{"destination", Json((root / "models/m.gguf").string())},
                                    {"sha256", inspection.at("transport").at("restored_sha256")},
                                    {"verified", Json(true)},
                                    {"written_bytes", inspection.at("raw_family_bytes")}}));
  EXPECT_EQ(base::testing::read_file(root / "models/m.gguf"), packed.model);
  // Progress for unpacking the payload and for writing the model shares one scale. With a payload
  // of 500 bytes and the 32-byte model, each report would carry the total 532, and the last would
  // be 532 of 532.
  const std::uint64_t total = packed.payload_bytes + packed.model.size();
  ASSERT_FALSE(calls.empty());
  for (const auto& call : calls) EXPECT_EQ(call.second, total);
  EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::uint64_t>{total, total}));
  EXPECT_FALSE(has_staging(root / "models", "m.gguf"));
}

TEST(EnvelopeRestore, RefusesBeforeWritingAndCleansUpAfterFailures) {
  TempDir dir;
  ScopedEnv helper("VELLOX_ZEDIDURADI_HELPER", std::nullopt);
  const PackedEnvelope packed = pack_envelope(dir.path());
  const fs::path root = fs::canonical(dir.path()) / "store";
  make_dir(root);
  write_file(root / "taken.gguf", "keep");
  make_dir(root / "taken-folder");
  make_symlink(root / "nowhere", root / "link.gguf");
  struct Case {
    std::string label;
    std::string name;
    std::string message;
  };
  // Labels are compared with case, so "QWEN-7b.Q4_K" is not a member. The message puts the label
  // in single quotes but switches to double quotes when the label contains an apostrophe. An
  // existing file and an existing folder are refused alike.
  for (const Case& c : std::vector<Case>{
           {"QWEN-7b.Q4_K", "a.gguf", "zediduradi envelope contains no member 'QWEN-7b.Q4_K'"},
           {"it's", "a.gguf", "zediduradi envelope contains no member \"it's\""},
           {"qwen-7b.Q4_K", "taken.gguf", "zediduradi restore destination already exists"},
           {"qwen-7b.Q4_K", "taken-folder", "zediduradi restore destination already exists"},
           {"qwen-7b.Q4_K", "link.gguf", "zediduradi restore target cannot be a symbolic link"},
       }) {
    EXPECT_EQ(vellox_message([&] {
                restore_zediduradi_bundle(packed.envelope, c.label, root / c.name, root);
              }),
              c.message)
        << c.name;
  }
  EXPECT_EQ(base::testing::read_file(root / "taken.gguf"), "keep");

  // Free space: exactly the bytes written plus the margin passes, one byte less fails.
  const std::uint64_t needed = packed.payload_bytes + packed.model.size() + DISK_MARGIN_BYTES;
  for (const std::uint64_t free_bytes : {needed - 1, needed}) {
    base::set_free_space_override([&](const fs::path& path) -> std::optional<std::uint64_t> {
      // The override answers for the storage root alone, so the case passes only if free space is
      // asked for exactly that path.
      if (path == root) return free_bytes;
      return std::nullopt;
    });
    const std::string name = "space" + std::to_string(free_bytes) + ".gguf";
    const std::string message = vellox_message(
        [&] { restore_zediduradi_bundle(packed.envelope, "qwen-7b.Q4_K", root / name, root); });
    // The override holds references to variables of this loop pass, so it has to be cleared before
    // the pass ends. Clearing it before the expectations also keeps it from affecting the file
    // check below.
    base::clear_fs_faults();
    EXPECT_EQ(message, free_bytes < needed ? "not enough temporary space to restore this model"
                                           : "<no VelloxError>");
    EXPECT_EQ(fs::exists(root / name), free_bytes == needed);
  }

  // A receipt that does not bind the source: the written file is deleted, no staging remains.
  const fs::path tool = write_script(
      dir / "liar", "echo wrong > \"$3\"; echo '{\"verified\":true,\"restored_bytes\":32}'");
  ScopedEnv liar("VELLOX_ZEDIDURADI_HELPER", tool.string());
  EXPECT_EQ(vellox_message([&] {
              restore_zediduradi_bundle(packed.envelope, "qwen-7b.Q4_K", root / "bad.gguf", root);
            }),
            "zediduradi output fails its source binding");
  EXPECT_FALSE(fs::exists(root / "bad.gguf"));
  EXPECT_FALSE(has_staging(root, "bad.gguf"));
  // A program that fails leaves no staging folder either.
  const fs::path failing = write_script(dir / "failing", "echo broken >&2; exit 1");
  // This guard overlays the previous one. They are destroyed in reverse order, which brings back
  // the earlier values step by step.
  ScopedEnv fail("VELLOX_ZEDIDURADI_HELPER", failing.string());
  EXPECT_EQ(vellox_message([&] {
              restore_zediduradi_bundle(packed.envelope, "qwen-7b.Q4_K", root / "f.gguf", root);
            }),
            "native intramodel restore failed: broken");
  EXPECT_FALSE(has_staging(root, "f.gguf"));
}

}  // namespace
}  // namespace vellox::zediduradi_bundle
