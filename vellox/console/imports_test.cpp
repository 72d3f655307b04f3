/*
 * Runs the import analyses of the console on inputs built on the spot and compares quotas, result
 * documents, warnings and refusal texts with exact expectations. Most tests loop over a table of
 * cases, each row naming itself in a trace so that a failure points to its row. Folder tests build
 * a real tree in a temporary directory and pass it to the analysis with explicit limits, while hub
 * tests replace the metadata client and the downloader with lambdas, so no network is needed.
 * Documents are mostly compared as written JSON text, which makes the order and the presence of
 * keys part of what is checked.
 */
#include "vellox/console/imports.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/testing/fixtures.hpp"

namespace vellox::console::imports {
namespace {

using base::Json;

using base::testing::ScopedEnv;

// Malformed text and out-of-range numbers take different paths: text that is no integer gives the
// default, while a well-formed integer outside the range gives the nearer bound.
TEST(ImportLimits, DefaultsParsingAndClamping) {
  {
    // A null value leaves the variable unset, so the defaults below hold whatever the environment
    // of the test run contains. The guards last to the end of this block.
    const ScopedEnv a("VELLOX_MAX_IMPORT_FILES", nullptr),
        b("VELLOX_MAX_IMPORT_DIRECTORIES", nullptr), c("VELLOX_MAX_IMPORT_BYTES", nullptr),
        d("VELLOX_MAX_IMPORT_FILE_BYTES", nullptr), e("VELLOX_FREE_SPACE_RESERVE_BYTES", nullptr);
    // The values follow the declaration order of the fields: both byte limits are 2^41 (2 TiB) and
    // the reserve is 2^31 (2 GiB). The extra parentheses keep the commas of the braces from
    // splitting the macro's arguments.
    EXPECT_EQ(local_import_limits(),
              (LocalImportLimits{200000, 100000, 2199023255552, 2199023255552, 2147483648}));
  }
  struct Case {
    const char* name;
    const char* value;
    // A pointer to member lets each row choose the one quota that its variable feeds.
    std::int64_t LocalImportLimits::*field;
    std::int64_t expected;
  };
  // For the file quota "0x10", "2.5" and "1__0" are malformed and give 200000, but "0" and "-7"
  // parse and are raised to 1, and 5000000 is lowered to 1000000. The 30-digit values do not fit
  // 64 bits, yet they count as numbers too large or too small, not as malformed: they end at 2^44
  // and 2^20 and not at the default. The reserve is held between 2^26 (64 MiB) and 2^40 (1 TiB),
  // so a request for 2 TiB comes back as 1 TiB.
  for (const Case& c : std::vector<Case>{
           {"VELLOX_MAX_IMPORT_FILES", " 300\t", &LocalImportLimits::max_files, 300},
           {"VELLOX_MAX_IMPORT_FILES", "1_000", &LocalImportLimits::max_files, 1000},
           {"VELLOX_MAX_IMPORT_FILES", "+12", &LocalImportLimits::max_files, 12},
           {"VELLOX_MAX_IMPORT_FILES", "", &LocalImportLimits::max_files, 200000},
           {"VELLOX_MAX_IMPORT_FILES", "0x10", &LocalImportLimits::max_files, 200000},
           {"VELLOX_MAX_IMPORT_FILES", "2.5", &LocalImportLimits::max_files, 200000},
           {"VELLOX_MAX_IMPORT_FILES", "1e6", &LocalImportLimits::max_files, 200000},
           {"VELLOX_MAX_IMPORT_FILES", "1__0", &LocalImportLimits::max_files, 200000},
           {"VELLOX_MAX_IMPORT_FILES", "_10", &LocalImportLimits::max_files, 200000},
           {"VELLOX_MAX_IMPORT_FILES", "10_", &LocalImportLimits::max_files, 200000},
           {"VELLOX_MAX_IMPORT_FILES", "0", &LocalImportLimits::max_files, 1},
           {"VELLOX_MAX_IMPORT_FILES", "-7", &LocalImportLimits::max_files, 1},
           {"VELLOX_MAX_IMPORT_FILES", "5000000", &LocalImportLimits::max_files, 1000000},
           {"VELLOX_MAX_IMPORT_BYTES", "1", &LocalImportLimits::max_logical_bytes, 1048576},
           {"VELLOX_MAX_IMPORT_BYTES", "123456789012345678901234567890",
            &LocalImportLimits::max_logical_bytes, 17592186044416},
           {"VELLOX_MAX_IMPORT_BYTES", "-123456789012345678901234567890",
            &LocalImportLimits::max_logical_bytes, 1048576},
           {"VELLOX_FREE_SPACE_RESERVE_BYTES", "1", &LocalImportLimits::free_space_reserve_bytes,
            67108864},
           {"VELLOX_FREE_SPACE_RESERVE_BYTES", "2199023255552",
            &LocalImportLimits::free_space_reserve_bytes, 1099511627776},
       }) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    const ScopedEnv env(c.name, c.value);
    EXPECT_EQ(local_import_limits().*c.field, c.expected);
  }
}

// A search in place of a full match would accept "a/b/c" or "a b/c", because each contains a valid
// id somewhere inside it.
TEST(ImportConstants, RepositoryIdIsAWholeMatch) {
  for (const char* ok : {"org/model", "A1/b.c_d-e", "o/n"}) EXPECT_TRUE(is_repository_id(ok)) << ok;
  // The pattern takes one leading character and up to 95 more, so 97 is the shortest part that is
  // too long.
  const std::string long_part(97, 'a');
  // Both halves must start with a letter or digit, which rules out "-a/b" and "a/.b", and neither
  // may be empty.
  for (const std::string& bad :
       {std::string("org"), std::string("/model"), std::string("org/"), std::string("a/b/c"),
        std::string("-a/b"), std::string("a/.b"), std::string("a b/c"), long_part + "/x"}) {
    EXPECT_FALSE(is_repository_id(bad)) << bad;
  }
  // The longest owner allowed: 1 + 95 characters.
  EXPECT_TRUE(is_repository_id(std::string(96, 'a') + "/x"));
}

// Copies the text into an owned buffer. Passed straight to the parser, this temporary lives until
// the end of the full expression, so a view of it stays valid for the whole call.
base::Bytes bytes(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

// There are three outcomes: a resolved base, a readable document without a usable base, and a
// payload that cannot be parsed. The last two each bring a warning of their own, and a usable base
// brings none.
TEST(AdapterConfig, ParsesTheDeclaredBaseAndPeftType) {
  const std::string parse_warning =
      "adapter_config.json could not be parsed safely; the base must be confirmed manually.";
  const std::string base_warning =
      "adapter_config.json does not declare a usable base_model_name_or_path.";
  struct Case {
    std::string name;
    std::string payload;
    std::string relationship;
    std::vector<std::string> warnings;
  };
  const std::string unavailable =
      R"({"type":"adapter_of","declared_base":null,"status":"metadata_unavailable","config_file":"a/adapter_config.json"})";
  // Left without its closing brace, so that a row can append either "}" or a "peft_type" member
  // followed by the brace.
  const std::string missing =
      R"({"type":"adapter_of","declared_base":null,"status":"missing_declared_base","config_file":"a/adapter_config.json")";
  // A repeated key refuses the whole document even when it is nested and the base itself is fine.
  // The base is trimmed before it is measured: 4096 letters between four spaces are accepted, 4097
  // letters are not. Trimming covers Unicode space such as U+3000, so a base made only of such
  // characters counts as missing. "peft_type" is kept untrimmed, as " x " shows, and one of 129
  // characters is dropped without a warning. Numbers beyond the usual range, such as NaN or 1e999,
  // do not spoil the document.
  for (
      const Case& c : std::vector<Case>{
          {"resolved with peft type",
           R"({"base_model_name_or_path":"  org/base  ","peft_type":"LORA"})",
           R"({"type":"adapter_of","declared_base":"org/base","status":"resolved","config_file":"a/adapter_config.json","peft_type":"LORA"})",
           {}},
          {"nested repeated key",
           R"({"base_model_name_or_path":"x","n":{"k":1,"k":2}})",
           unavailable,
           {parse_warning}},
          {"array", "[]", unavailable, {parse_warning}},
          {"empty", "", unavailable, {parse_warning}},
          {"invalid UTF-8", "{\"a\":\"\xff\"}", unavailable, {parse_warning}},
          {"byte-order mark", "\xEF\xBB\xBF{}", unavailable, {parse_warning}},
          {"non-finite numbers parse",
           R"({"x":NaN,"y":-Infinity,"z":1e999,"w":123456789012345678901234567890,"base_model_name_or_path":"b"})",
           R"({"type":"adapter_of","declared_base":"b","status":"resolved","config_file":"a/adapter_config.json"})",
           {}},
          {"only white space, valid peft",
           "{\"base_model_name_or_path\":\" \\u3000\\t\",\"peft_type\":\" x \"}",
           missing + R"(,"peft_type":" x "})",
           {base_warning}},
          {"a number", R"({"base_model_name_or_path":5})", missing + "}", {base_warning}},
          {"NUL inside",
           R"({"base_model_name_or_path":"a\u0000b"})",
           missing + "}",
           {base_warning}},
          {"4096 after trimming",
           "{\"base_model_name_or_path\":\"  " + std::string(4096, 'b') + "  \"}",
           R"({"type":"adapter_of","declared_base":")" + std::string(4096, 'b') +
               R"(","status":"resolved","config_file":"a/adapter_config.json"})",
           {}},
          {"4097",
           "{\"base_model_name_or_path\":\"" + std::string(4097, 'b') + "\"}",
           missing + "}",
           {base_warning}},
          {"peft of 129 characters left out",
           "{\"base_model_name_or_path\":\"b\",\"peft_type\":\"" + std::string(129, 'p') + "\"}",
           R"({"type":"adapter_of","declared_base":"b","status":"resolved","config_file":"a/adapter_config.json"})",
           {}},
      }) {
    SCOPED_TRACE(c.name);
    const AdapterConfig result = parse_adapter_config(bytes(c.payload), "a/adapter_config.json");
    // Comparing the written text also fixes the key order and shows that "peft_type" is absent,
    // not null, when it was left out.
    EXPECT_EQ(base::write_json(result.relationship), c.relationship);
    EXPECT_EQ(result.warnings, c.warnings);
  }
  // 128 characters counted in code points, not bytes.
  std::string peft;
  // Each round adds one character of two bytes, giving 128 characters in 256 bytes. A limit
  // counted in bytes would drop this value.
  for (int i = 0; i < 128; ++i) peft += "\xC3\xA9";
  // The payload declares no base, so this also shows that "peft_type" is reported independently of
  // it.
  const AdapterConfig wide = parse_adapter_config(bytes("{\"peft_type\":\"" + peft + "\"}"), "c");
  EXPECT_EQ(wide.relationship.find("peft_type")->as_string(), peft);
  // Nesting beyond the reader's bound is the reader's error, not a warning.
  EXPECT_THROW(parse_adapter_config(bytes(std::string(100000, '[')), "c"), base::JsonParseError);
}

// A declaration can match in two ways only, as a whole or by its last segment, and an empty one
// matches nothing.
TEST(AdapterConfig, DeclaredBaseMatching) {
  struct Case {
    std::optional<std::string> declared;
    const char* candidate;
    bool matches;
  };
  // "Org/Base-Model/" loses its slash and then matches both "org/base-model" and "base-model".
  // "a/b/c" does not match "b/c", since that is neither the whole nor the last segment "c". "///"
  // shrinks to nothing and must not match even an empty candidate. The sharp s equals "SS" only
  // under full case folding, which lower-casing letter by letter would miss. That literal is split
  // because the hex escape would otherwise take in the following "e". A backslash does not
  // separate segments.
  for (const Case& c : std::vector<Case>{
           {"Org/Base-Model/", "base-model", true},
           {"Org/Base-Model/", " org/base-model ", true},
           {"org/base-model", "org", false},
           {"a/b/c", "b/c", false},
           {"   ", "x", false},
           {std::nullopt, "x", false},
           {"", "x", false},
           {"///", "", false},
           {"///", "x", false},
           {"Stra\xC3\x9F"
            "e",
            "STRASSE", true},
           {"a\\b", "b", false},
       }) {
    // A missing declaration is printed as "<null>", which keeps it apart from the row with an
    // empty string.
    SCOPED_TRACE(c.declared.value_or("<null>") + " vs " + c.candidate);
    EXPECT_EQ(declared_base_matches(c.declared, c.candidate), c.matches);
  }
}

}  // namespace
}  // namespace vellox::console::imports

namespace vellox::console::imports {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders, then the file, replacing earlier content. The stream is a
// temporary, so it is flushed and closed by the end of the statement and the analysis that follows
// sees the full size.
void write(const fs::path& path, std::string_view content = "") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Room for 1000 files and 1000 folders, 1 GiB in total and per file, and a 64 MiB reserve: far
// more than these small trees use, so no quota interferes. Passing limits also keeps the
// environment's quotas out of the result.
const LocalImportLimits WIDE{1000, 1000, 1 << 30, 1 << 30, 1 << 26};

// Rebuilds the fingerprint by hand from the file's metadata, which pins down its exact input
// format. A change to that format would give unchanged folders a new revision.
TEST(LocalFolderAnalysis, DocumentOfASingleFileAndItsFingerprint) {
  base::testing::TempDir dir;
  write(dir / "sel/x");
  // Sets the mode explicitly because the process umask would otherwise decide it, and the mode is
  // part of the fingerprint.
  fs::permissions(dir / "sel/x", fs::perms(0644), fs::perm_options::replace);
  const Json doc = analyze_local_folder(dir / "sel", "My folder", WIDE);
  // The modification time differs on every run, so it is read back in nanoseconds instead of being
  // fixed in the expectation.
  const auto status = base::lstat_path(dir / "sel/x");
  // One JSON object per file with its keys in alphabetical order, ended by a newline. The mode is
  // written in decimal: octal 0644 is 6*64 + 4*8 + 4 = 420. The path is relative to the selected
  // folder.
  const std::string record = R"({"bytes":0,"mode":420,"mtime_ns":)" +
                             std::to_string(status->modification_ns) +
                             R"(,"path":"x"})"
                             "\n";
  // The digest covers this metadata record and not the file's content.
  const std::string fingerprint = base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(record.data()), record.size()));
  // The fingerprint stands as both the requested and the resolved revision, since a folder has no
  // revision of its own. The directory count of 1 is the selected folder itself, and the limits
  // passed in are echoed under "quotas".
  EXPECT_EQ(
      base::write_json(doc),
      R"({"format":"vellox-import-analysis","version":1,"source":{"provider":"Local folder",)"
      R"("repository":"My folder","selection_name":"My folder","requested_revision":")" +
          fingerprint + R"(","resolved_revision":")" + fingerprint +
          R"(","immutable_input":false,"region":null},"inventory":{"files":1,"directories":1,)"
          R"("known_size_files":1,"logical_bytes":0,"largest_file_bytes":0,"size_complete":true,)"
          R"("weight_files":0,"safetensors_files":0,"tensor_candidate_bytes":0},"detection":)"
          R"({"probable_kind":"generic","relationship":null},"opportunity":{"exact_duplicate_bytes":)"
          R"(null,"tensor_aware_candidate_bytes":0,"note":"Exact deduplication is measured only )"
          R"(when the worker archives source bytes."},"plan":{"profile":"balanced",)"
          R"("processing_location":"This device","storage_target":"Local CAS","transfer_bytes":0,)"
          R"("cross_region":false,"egress":"None; the selected folder stays on this device",)"
          R"("writes_catalog":false,"quotas":{"files_limit":1000,"logical_bytes_limit":1073741824,)"
          R"("single_file_bytes_limit":1073741824}},"warnings":[]})");

  // Unchanged folder, same fingerprint; an empty subfolder changes only the directory count.
  fs::create_directory(dir / "sel/empty");
  // The new folder adds no record because only files have one, so the digest stays the same while
  // the count rises to 2.
  const Json again = analyze_local_folder(dir / "sel", "My folder", WIDE);
  EXPECT_EQ(*again.find("source")->find("resolved_revision"), fingerprint);
  EXPECT_EQ(again.find("inventory")->find("directories")->to_int64(), 2);
  // Only the permission bits of "x" change here, and its record now says 384 in place of 420. The
  // different selection name cannot explain the new digest, because the name is not part of the
  // record.
  fs::permissions(dir / "sel/x", fs::perms(0600), fs::perm_options::replace);
  EXPECT_NE(*analyze_local_folder(dir / "sel", "s", WIDE).find("source")->find("resolved_revision"),
            fingerprint);
}

// The kind is judged by file names: the weights and arrays in these rows hold one letter or
// nothing at all.
TEST(LocalFolderAnalysis, KindsAndWarnings) {
  const std::string pickle =
      "Potential pickle-based weights were detected. Analyze does not execute them.";
  const std::string no_st = "No Safetensors weights were detected for tensor-aware indexing.";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* kind;
    std::vector<std::string> warnings;
    const char* relationship;
  };
  // An adapter wins over a checkpoint when the files of both are present. Names are compared
  // without regard to case, but "config_file" keeps the spelling found on disk. A checkpoint needs
  // weights beside its config.json. A README does not stop a folder from being activations,
  // whereas notes.txt does. With two configurations, or one of 1048577 bytes, nothing is read and
  // "config_file" is left out. "{}" with 1048574 spaces is exactly 1048576 bytes and is still
  // read.
  for (
      const Case& c : std::vector<Case>{
          {"adapter",
           {{"adapter_config.json", R"({"base_model_name_or_path":"org/base"})"},
            {"adapter_model.safetensors", "x"},
            {"config.json", "{}"},
            {"model.safetensors", "y"}},
           "adapter",
           {},
           R"({"type":"adapter_of","declared_base":"org/base","status":"resolved","config_file":"adapter_config.json"})"},
          {"upper-case adapter with pickles",
           {{"ADAPTER_CONFIG.JSON", "[]"}, {"Adapter_Model.bin", "x"}},
           "adapter",
           {pickle, no_st,
            "adapter_config.json could not be parsed safely; the base must be confirmed "
            "manually."},
           R"({"type":"adapter_of","declared_base":null,"status":"metadata_unavailable","config_file":"ADAPTER_CONFIG.JSON"})"},
          {"checkpoint",
           {{"config.json", "{}"}, {"pytorch_model.bin", "x"}},
           "checkpoint",
           {pickle, no_st},
           "null"},
          {"config alone", {{"config.json", "{}"}}, "generic", {}, "null"},
          {"activations",
           {{"a.npy", ""}, {"sub/b.npz", ""}, {"README", ""}},
           "activations",
           {},
           "null"},
          {"not only activations", {{"a.npy", ""}, {"notes.txt", ""}}, "generic", {}, "null"},
          {"two configurations",
           {{"a/adapter_config.json", "{}"},
            {"b/adapter_config.json", "{}"},
            {"adapter_model.safetensors", ""}},
           "adapter",
           {"The adapter must contain exactly one adapter_config.json to inspect its base "
            "declaration."},
           R"({"type":"adapter_of","declared_base":null,"status":"metadata_unavailable"})"},
          {"oversized configuration",
           {{"adapter_config.json", std::string(1048577, ' ')}, {"adapter_model.bin", ""}},
           "adapter",
           {pickle, no_st,
            "The adapter configuration exceeds the 1 MiB safety limit and was not read."},
           R"({"type":"adapter_of","declared_base":null,"status":"metadata_unavailable"})"},
          {"configuration of exactly 1 MiB is read",
           {{"sub/adapter_config.json", "{}" + std::string(1048574, ' ')},
            {"adapter_model.safetensors", ""}},
           "adapter",
           {"adapter_config.json does not declare a usable base_model_name_or_path."},
           R"({"type":"adapter_of","declared_base":null,"status":"missing_declared_base","config_file":"sub/adapter_config.json"})"},
      }) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir;
    for (const auto& [path, content] : c.files) write(dir / "sel" / path, content);
    const Json doc = analyze_local_folder(dir / "sel", "s", WIDE);
    EXPECT_EQ(doc.find("detection")->find("probable_kind")->as_string(), c.kind);
    EXPECT_EQ(base::write_json(*doc.find("detection")->find("relationship")), c.relationship);
    std::vector<std::string> warnings;
    for (const Json& w : doc.find("warnings")->as_array()) warnings.push_back(w.as_string());
    // The order counts too: warnings about the weights come before the one about the adapter
    // configuration.
    EXPECT_EQ(warnings, c.warnings);
  }
}

// Each quota is tried at its exact value, which must pass, or just beyond it, which must be
// refused with its own message.
TEST(LocalFolderAnalysis, RefusalsAndQuotas) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    LocalImportLimits limits;
    const char* message;  // nullptr: accepted
  };
  // Returns a builder of n files with size bytes each, named f0, f1 and so on. The inner lambda
  // captures by copy because it runs long after this call has returned.
  const auto files = [](int n, int size) {
    return [=](const fs::path& sel) {
      for (int i = 0; i < n; ++i) write(sel / ("f" + std::to_string(i)), std::string(size, 'x'));
    };
  };
  // The selected folder counts towards the directory quota: a quota of 1 admits a flat folder and
  // refuses "sel/a". For bytes, 2 files of 5 make exactly 10 and pass, while 3 make 15. In the row
  // with two limits broken, the first 6-byte file already exceeds the single-file limit of 5
  // before a second file can exceed the count of 1.
  for (const Case& c : std::vector<Case>{
           {"only empty folders", [](const fs::path& sel) { fs::create_directories(sel / "a/b"); },
            WIDE, "selected local folder contains no files"},
           {"one folder within a directory quota of 1",
            files(1, 0),
            {10, 1, 1 << 30, 1 << 30, 0},
            nullptr},
           {"a subfolder over it",
            [](const fs::path& sel) { write(sel / "a/x"); },
            {10, 1, 1 << 30, 1 << 30, 0},
            "selected local folder exceeds the directory quota"},
           {"exactly the file quota", files(3, 0), {3, 10, 1 << 30, 1 << 30, 0}, nullptr},
           {"one file over it",
            files(4, 0),
            {3, 10, 1 << 30, 1 << 30, 0},
            "selected local folder exceeds the file quota"},
           {"exactly the file and byte sizes", files(2, 5), {10, 10, 10, 5, 0}, nullptr},
           {"over the byte total",
            files(3, 5),
            {10, 10, 10, 5, 0},
            "selected local folder exceeds the byte quota"},
           {"single-file quota reported before the file count",
            files(2, 6),
            {1, 10, 100, 5, 0},
            "selected local folder exceeds the single-file quota"},
           {"link to a file",
            [](const fs::path& sel) {
              write(sel / "x");
              // The target is an ordinary file inside the selection, so the refusal is for being a
              // link and not for where it leads.
              fs::create_symlink(sel / "x", sel / "y");
            },
            WIDE, "selected local folder contains an unsafe file"},
           {"link to a folder",
            [](const fs::path& sel) {
              write(sel / "d/x");
              // Unlike the message for files, the one for a linked folder gives its name relative
              // to the selection.
              fs::create_directory_symlink(sel / "d", sel / "e");
            },
            WIDE, "selected local folder contains an unsafe directory: 'e'"},
           {"a FIFO",
            [](const fs::path& sel) {
              write(sel / "x");
              // A FIFO has to be refused by its type, because opening one for reading would
              // normally block until a writer appears.
              ASSERT_EQ(::mkfifo((sel / "p").c_str(), 0600), 0);
            },
            WIDE, "selected local folder contains an unsafe file"},
       }) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir;
    fs::create_directory(dir / "sel");
    c.make(dir / "sel");
    if (c.message == nullptr) {
      EXPECT_NO_THROW(analyze_local_folder(dir / "sel", "s", c.limits));
    } else {
      // The whole message must match, so a refusal for a different reason fails the row even
      // though the exception type is the same.
      EXPECT_THAT([&] { analyze_local_folder(dir / "sel", "s", c.limits); },
                  ::testing::ThrowsMessage<errors::VelloxError>(::testing::StrEq(c.message)));
    }
  }
  base::testing::TempDir dir;
  write(dir / "real/sel/x");
  fs::create_directory_symlink(dir / "real/sel", dir / "link");
  fs::create_directory_symlink(dir / "real", dir / "parent");
  // A link as the last component, a missing path and a plain file share one message.
  for (const fs::path& bad : {dir / "link", dir / "missing", dir / "real/sel/x"}) {
    EXPECT_THAT([&] { analyze_local_folder(bad, "s", WIDE); },
                ::testing::ThrowsMessage<errors::VelloxError>(
                    ::testing::StrEq("selected local folder is unavailable or unsafe")));
  }
  // Only the selected folder itself must not be a link; one higher up in the path is accepted.
  EXPECT_NO_THROW(analyze_local_folder(dir / "parent/sel", "s", WIDE));
}

// A folder that cannot be read is named as such rather than reported empty (run as an account
// that permissions bind).
TEST(LocalFolderAnalysis, UnreadableFoldersAreNamedWhenNothingElseWasFound) {
  // First the selected folder itself is locked, then a subfolder of it.
  for (const bool nested : {false, true}) {
    SCOPED_TRACE(nested);
    base::testing::TempDir dir;
    fs::create_directories(dir / "sel/sub");
    // The message carries the resolved path, which differs from the one passed in when the
    // temporary directory lies behind a link.
    const fs::path locked = nested ? fs::canonical(dir / "sel/sub") : fs::canonical(dir / "sel");
    write(locked / "x", "x");
    // Mode 0 forbids listing and entering, so the file written just before stays hidden from the
    // walk. The mode is put back after the run so that the tree can be removed.
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    // The comparison happens inside the callback and comes back as one boolean. No exception at
    // all also counts as a failure.
    const bool refused = base::testing::run_unprivileged(dir.path(), [&] {
      try {
        analyze_local_folder(dir / "sel", "s", WIDE);
      } catch (const errors::VelloxError& error) {
        return std::string(error.what()) ==
               "selected local folder contains no files: '" + locked.string() + "' cannot be read";
      }
      return false;
    });
    ::chmod(locked.c_str(), 0755);
    EXPECT_TRUE(refused);
  }
}

// A GGUF file whose header the strict reader refuses is named with the reader's reason, at
// analysis and so again when the import reads the folder anew; a whole one passes.
TEST(LocalFolderAnalysis, UnreadableGgufFilesAreRefusedByName) {
  // One tensor of 400 elements at four bytes each, hence 1600 bytes of data.
  const base::Bytes bytes = vellox::testing::gguf_file(
      {{.name = "w", .type = 0, .elements = 400, .data = base::Bytes(1600, 3)}});
  const std::string whole(bytes.begin(), bytes.end());
  // Keeps the 24-byte fixed header: magic and version take bytes 0 to 7, the tensor count bytes 8
  // to 15 and the metadata count bytes 16 to 23.
  std::string absurd = whole.substr(0, 24);
  // Byte 15 is the highest byte of the little-endian count, so 0x40 there adds 2^62. The count has
  // to be refused before anything is read or reserved for it, as the message expected below
  // confirms.
  absurd[15] = '\x40';  // 2^62 tensors
  const struct {
    std::string content;
    std::string reason;
  } cases[] = {
      {whole.substr(0, whole.size() / 2), "GGUF tensor 'w' extends beyond the file"},
      {whole.substr(0, 100), "GGUF tensor 'w' extends beyond the file"},
      {absurd, "GGUF tensor count exceeds the safety limit"},
  };
  // Both truncated files keep the tensor's description, which is why the reason can name 'w', but
  // end before its data does.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    base::testing::TempDir dir;
    write(dir / "sel/a.txt", "notes");
    // The upper-case suffix shows that GGUF files are recognised without regard to case.
    write(dir / "sel/sub/model.GGUF", c.content);
    EXPECT_THAT([&] { analyze_local_folder(dir / "sel", "s", WIDE); },
                ::testing::ThrowsMessage<errors::VelloxError>(::testing::StrEq(
                    "selected local folder contains an unreadable GGUF file 'sub/model.GGUF': " +
                    c.reason)));
  }
  base::testing::TempDir dir;
  write(dir / "sel/model.gguf", whole);
  EXPECT_EQ(analyze_local_folder(dir / "sel", "s", WIDE).at("inventory").at("files"), Json(1));
}

}  // namespace
}  // namespace vellox::console::imports

namespace vellox::console::imports {
namespace {

using huggingface_download::HubSibling;
using huggingface_download::ModelInfo;

// Forty hexadecimal digits, the full form that counts as an immutable commit.
const std::string COMMIT_ID = "0123456789abcdef0123456789abcdef01234567";

// Name and size are taken as JSON values, so that a test can hand over what a faulty reply might
// contain: null, a boolean or a negative number. The defaults describe a plain file of 1 byte
// without LFS data.
HubSibling sibling(Json name, Json size = Json(1), Json lfs = Json()) {
  return {.rfilename = std::move(name), .size = std::move(size), .lfs = std::move(lfs)};
}

// Builds a client that answers each call with the same files and commit and checks how it was
// called: a 15-second timeout, file metadata requested, no token. Everything is captured by copy,
// but for `asked` that copies only the pointer, so the string must outlive the client.
ModelInfoClient hub_with(std::vector<HubSibling> siblings,
                         std::optional<std::string> sha = COMMIT_ID, std::string* asked = nullptr) {
  return [=](const std::string&, const std::string& revision, std::chrono::milliseconds timeout,
             bool files_metadata, bool token) {
    if (asked) *asked = revision;
    EXPECT_EQ(timeout, std::chrono::milliseconds(15000));
    EXPECT_TRUE(files_metadata);
    EXPECT_FALSE(token);
    return ModelInfo{.sha = sha, .siblings = siblings};
  };
}

std::vector<std::string> warnings_of(const Json& doc) {
  std::vector<std::string> out;
  for (const Json& w : doc.find("warnings")->as_array()) out.push_back(w.as_string());
  return out;
}

// Covers what is accepted and how it is counted first, then the inputs and replies that are
// refused.
TEST(HuggingFaceAnalysis, RevisionsPathsAndSizes) {
  std::string asked;
  // The three sizes take different paths: 10 is used as it is, `true` is no number and so the LFS
  // size 0 is used instead, and -1 is rejected and leaves the size unknown. That gives 2 known
  // sizes, 10 bytes and an incomplete total. The doubled slash and the "." segment in the first
  // path are tolerated.
  const Json doc = analyze_huggingface_repository(
      "org/model", std::string("  v1  "),
      hub_with({sibling(Json("b//./c/d.safetensors"), Json(10)),
                sibling(Json("A.bin"), Json(true), Json(base::JsonObject{{"size", Json(0)}})),
                sibling(Json("config.json"), Json(-1))},
               COMMIT_ID, &asked));
  EXPECT_EQ(asked, "v1");
  // The revision is trimmed to "v1" and reported beside the commit it resolved to. A name can move
  // later, so the input is not immutable.
  EXPECT_EQ(base::write_json(*doc.find("source")),
            R"({"provider":"Hugging Face","repository":"org/model","requested_revision":"v1",)"
            R"("resolved_revision":")" +
                COMMIT_ID + R"(","immutable_input":false,"region":null})");
  EXPECT_EQ(base::write_json(*doc.find("inventory")),
            R"({"files":3,"known_size_files":2,"logical_bytes":10,"size_complete":false,)"
            R"("weight_files":2,"safetensors_files":1,"tensor_candidate_bytes":10})");
  EXPECT_EQ(doc.find("detection")->find("probable_kind")->as_string(), "checkpoint");
  EXPECT_EQ(
      warnings_of(doc),
      (std::vector<std::string>{
          "1 file sizes were not reported; archive bytes are a lower bound.",
          "Potential pickle-based weights were detected. Analyze does not download or execute "
          "them."}));
  EXPECT_TRUE(
      analyze_huggingface_repository("org/model", std::nullopt, hub_with({sibling(Json("x"))}))
          .find("source")
          ->find("requested_revision")
          ->as_string() == "main");
  // Asking for the full commit itself is what makes the input immutable.
  EXPECT_TRUE(analyze_huggingface_repository("org/model", COMMIT_ID, hub_with({sibling(Json("x"))}))
                  .find("source")
                  ->find("immutable_input")
                  ->as_bool());

  struct Case {
    const char* name;
    std::string repository;
    std::optional<std::string> revision;
    ModelInfoClient client;
    const char* message;
  };
  const auto ok = hub_with({sibling(Json("x"))});
  // A revision is trimmed before it is checked, so spaces alone are invalid. An error from the hub
  // must surface as a VelloxError with a general message. One bad path refuses the whole
  // repository, even beside a good one. A name that is not text or has a backslash is "invalid",
  // while one that is absolute or climbs with ".." is "unsafe".
  for (const Case& c : std::vector<Case>{
           {"three segments", "a/b/c", std::nullopt, ok,
            "Hugging Face repository must use owner/name"},
           {"only spaces", "a/b", std::string("   "), ok, "Hugging Face revision is invalid"},
           {"201 characters", "a/b", std::string(201, 'r'), ok, "Hugging Face revision is invalid"},
           {"hub error", "a/b", std::nullopt,
            [](auto&&...) -> ModelInfo { throw huggingface_download::HubHttpError(404, "no"); },
            "Hugging Face repository or revision is unavailable"},
           {"short commit", "a/b", std::nullopt, hub_with({sibling(Json("x"))}, "0123abc"),
            "Hugging Face did not resolve an immutable commit"},
           {"no files", "a/b", std::nullopt, hub_with({}),
            "Hugging Face repository contains no visible files"},
           {"backslash", "a/b", std::nullopt, hub_with({sibling(Json("x")), sibling(Json("a\\b"))}),
            "Hugging Face returned an invalid repository path"},
           {"not text", "a/b", std::nullopt, hub_with({sibling(Json())}),
            "Hugging Face returned an invalid repository path"},
           {"dot dot", "a/b", std::nullopt, hub_with({sibling(Json("a/../b"))}),
            "Hugging Face returned an unsafe repository path"},
           {"absolute", "a/b", std::nullopt, hub_with({sibling(Json("/etc/x"))}),
            "Hugging Face returned an unsafe repository path"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { analyze_huggingface_repository(c.repository, c.revision, c.client); },
                ::testing::ThrowsMessage<errors::VelloxError>(::testing::StrEq(c.message)));
  }
  // 200 characters is the longest revision accepted, one fewer than the refused row above.
  EXPECT_NO_THROW(analyze_huggingface_repository("org/model", std::string(200, 'r'), ok));
}

// The size is checked twice: as the hub reports it, before any download, and again on the file
// that arrives.
TEST(HuggingFaceAnalysis, AdapterConfigurationIsFetchedAtTheCommitWithinItsBound) {
  base::testing::TempDir dir;
  write(dir / "good.json", R"({"base_model_name_or_path":"org/base"})");
  write(dir / "big.json", std::string(1048577, ' '));
  // A folder and a link stand in for downloads that are not plain files: the link is followed, the
  // folder is not read.
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "good.json", dir / "link.json");
  const std::string parse_warning =
      "adapter_config.json could not be parsed safely; the base must be confirmed manually.";
  struct Case {
    const char* name;
    std::vector<HubSibling> siblings;
    fs::path downloaded;
    std::string relationship;
    std::vector<std::string> warnings;
  };
  // Without "config_file", unlike the local case, where a configuration that was read but could
  // not be parsed is still named.
  const std::string unavailable =
      R"({"type":"adapter_of","declared_base":null,"status":"metadata_unavailable"})";
  const std::string resolved =
      R"({"type":"adapter_of","declared_base":"org/base","status":"resolved","config_file":"ADAPTER_CONFIG.JSON"})";
  // The weights make each row an adapter, so that only the handling of its configuration varies.
  const HubSibling weights = sibling(Json("adapter_model.safetensors"));
  // A reported 1048576 bytes is still fetched; 1048577 or no size at all is not. In the rows that
  // should skip the download the path leads to the good file, so using it by mistake would show up
  // as a resolved base. In "downloaded file too large" the hub reports 1 byte but 1048577 arrive,
  // which ends in the parse warning and not in an exception.
  for (const Case& c : std::vector<Case>{
           {"resolved",
            {sibling(Json("ADAPTER_CONFIG.JSON"), Json(1048576)), weights},
            dir / "good.json",
            resolved,
            {}},
           {"through a link",
            {sibling(Json("ADAPTER_CONFIG.JSON")), weights},
            dir / "link.json",
            resolved,
            {}},
           {"two",
            {sibling(Json("adapter_config.json")), sibling(Json("s/adapter_config.json")), weights},
            dir / "good.json",
            unavailable,
            {"The adapter must contain exactly one adapter_config.json to inspect its base "
             "declaration."}},
           {"unreported size",
            {sibling(Json("adapter_config.json"), Json()), weights},
            dir / "good.json",
            unavailable,
            {"1 file sizes were not reported; archive bytes are a lower bound.",
             "Hugging Face did not report the adapter configuration size, so it was not "
             "downloaded."}},
           {"too large",
            {sibling(Json("adapter_config.json"), Json(1048577)), weights},
            dir / "good.json",
            unavailable,
            {"The adapter configuration exceeds the 1 MiB safety limit and was not downloaded."}},
           {"downloaded file too large",
            {sibling(Json("adapter_config.json")), weights},
            dir / "big.json",
            unavailable,
            {parse_warning}},
           {"a folder",
            {sibling(Json("adapter_config.json")), weights},
            dir / "folder",
            unavailable,
            {parse_warning}},
           {"missing",
            {sibling(Json("adapter_config.json")), weights},
            dir / "gone",
            unavailable,
            {parse_warning}},
       }) {
    SCOPED_TRACE(c.name);
    std::string fetched;
    const Json doc = analyze_huggingface_repository(
        "org/adapter", std::string("main"), hub_with(c.siblings),
        [&](const std::string& repo, const std::string& filename, const std::string& revision,
            bool token) {
          EXPECT_EQ(repo, "org/adapter");
          EXPECT_EQ(revision, COMMIT_ID);  // the commit, never the branch
          EXPECT_FALSE(token);
          fetched = filename;
          return c.downloaded.string();
        });
    // The kind stays "adapter" even when the configuration could not be used, and only the
    // relationship loses its base.
    EXPECT_EQ(doc.find("detection")->find("probable_kind")->as_string(), "adapter");
    EXPECT_EQ(base::write_json(*doc.find("detection")->find("relationship")), c.relationship);
    EXPECT_EQ(warnings_of(doc), c.warnings);
  }
}

}  // namespace
}  // namespace vellox::console::imports
