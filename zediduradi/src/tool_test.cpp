/*
 * Exercises the restore and audit commands through their command-line entry, comparing exit
 * status, output text and error text. Tests build archives from lists of records or from
 * hand-edited index text, run a command in the same process, then look at the files left in a
 * directory made for that test alone. One test starts the real program as a child to see its
 * separate streams. Archives are small and their contents come from fixed seeds, so offsets and
 * digests can be worked out in advance.
 */
#include "zediduradi/src/tool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "zediduradi/src/test_support.hpp"

namespace zediduradi {
namespace {

namespace fs = std::filesystem;
using testing::FileRecord;
using testing::index_json;
using testing::payload_file;
using testing::raw_record;

struct Outcome {
  int status;
  std::string out, err;
};

// Runs the tool inside this process, so its process identifier, and with it the name of the
// temporary file, is the test's own. argv points into args, which must not change once the
// pointers are taken.
Outcome run(std::vector<std::string> args) {
  args.insert(args.begin(), "vellox-intramodel");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  Outcome r{};
  r.status = zediduradi_restore_main(static_cast<int>(argv.size()), argv.data(), r.out, r.err);
  return r;
}

// Repeatable for a given seed; the values 0 to 6 leave the data compressible for zstd.
Bytes pattern(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen() % 7);
  return out;
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process identifier and the test name keep tests apart when they run side by side in
    // several processes.
    dir_ = fs::temp_directory_path() /
           ("zdr-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The index is made from the records themselves, so a test damages an archive by altering a
  // record's payload or digest before calling this. A second archive in the same test needs its
  // own name, or it overwrites the first.
  std::string write_archive(const std::vector<FileRecord>& records,
                            const std::string& source_sha = "",
                            const std::string& name = "a.vxintra") {
    const std::string path = (dir_ / name).string();
    testing::write_file(path, payload_file(index_json(records, source_sha), records));
    return path;
  }
  // Takes the index as plain text and appends the payload unchecked, so the two can disagree,
  // which the index tests below rely on.
  std::string write_raw(const std::string& index, const Bytes& payload,
                        const std::string& name = "a.vxintra") {
    Bytes file = payload_file(index, {});
    file.insert(file.end(), payload.begin(), payload.end());
    const std::string path = (dir_ / name).string();
    testing::write_file(path, file);
    return path;
  }
  // Gives bare file names from all depths, sorted because the directory iterator promises no
  // order.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

// Three ordinary records, a reference to the first, then another ordinary one.
std::vector<FileRecord> mixed_records() {
  // The restored sizes put the records at offsets 0, 3000, 5000, 6000 and 9000, for 10000 bytes in
  // all. Error messages expected further down use these offsets.
  const Bytes a = pattern(3000, 1), b = pattern(2000, 2), c = pattern(1000, 3);
  FileRecord reference{"reference-v1", "U8", "{\"source_offset\":0}", {}, a, ""};
  return {raw_record(a),
          {"zstd", "U8", "{}", testing::zstd_frame(b), b, ""},
          raw_record(c),
          reference,
          {"zstd", "U8", "{}", testing::zstd_frame(c), c, ""}};
}

Bytes concatenated(const std::vector<FileRecord>& records) {
  Bytes out;
  for (const auto& r : records) out.insert(out.end(), r.restored.begin(), r.restored.end());
  return out;
}

TEST_F(ToolTest, RestorePublishesTheExactFileAndItsDocument) {
  const auto records = mixed_records();
  const std::string archive = write_archive(records);
  const Bytes expected = concatenated(records);
  // The empty entry leaves the option out and so tests the default of one worker; +16 covers the
  // accepted plus sign and the upper bound.
  for (const std::string workers : {"", "1", "4", "+16"}) {
    const std::string destination = (dir_ / ("out" + workers) / "deep" / "model.gguf").string();
    std::vector<std::string> args = {"restore", archive, destination};
    if (!workers.empty()) args.insert(args.end(), {"--workers", workers});
    // The file is created with mode 0666, so a mask of 022 must give 0644 whatever the caller's
    // mask was. The old mask is put back because it belongs to the whole process.
    const ::mode_t old_mask = ::umask(022);
    const Outcome r = run(args);
    ::umask(old_mask);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testing::read_file(destination), expected);
    EXPECT_EQ(fs::status(destination).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    // Seven members in sorted order, two-space indent, one final newline; the time varies.
    const std::string n = workers.empty() ? "1" : workers == "+16" ? "16" : workers;
    // The elapsed time cannot be predicted, so its line is cut out of the real output and pasted
    // into the expected text; all the rest must match byte for byte.
    const std::size_t seconds_at = r.out.find("  \"native_restore_seconds\": ");
    ASSERT_NE(seconds_at, std::string::npos);
    const std::size_t seconds_end = r.out.find(",\n", seconds_at);
    const std::string expected_doc =
        "{\n  \"archive\": \"" + archive + "\",\n  \"destination\": \"" + destination + "\",\n" +
        r.out.substr(seconds_at, seconds_end + 2 - seconds_at) +
        "  \"restored_bytes\": " + std::to_string(expected.size()) + ",\n  \"sha256\": \"" +
        base::sha256_hex(expected) + "\",\n  \"verified\": true,\n  \"workers\": " + n + "\n}\n";
    EXPECT_EQ(r.out, expected_doc);
    // 28 is the length of the two spaces, the quoted key, the colon and the space, so the number
    // starts there.
    EXPECT_GE(std::stod(r.out.substr(seconds_at + 28)), 0.0);
  }
  // Nothing but the archive and the four published files (and their folders) is left.
  for (const auto& name : entries())
    EXPECT_EQ(name.find("native-restoring"), std::string::npos) << name;
}

TEST_F(ToolTest, CommandLineGrammarAndWorkerCounts) {
  const std::string archive = write_archive({raw_record(pattern(10, 1))});
  const std::string usage =
      "usage:\n  vellox-intramodel restore ARCHIVE DESTINATION [--workers N]\n"
      "  vellox-intramodel adversarial ARCHIVE\n";
  const std::string dest = (dir_ / "x.bin").string();
  // Each list has the wrong number of words, an unknown command, or the option misspelt or out of
  // place. The first is empty, which leaves the program name alone.
  const std::vector<std::vector<std::string>> usage_errors = {
      {},
      {"restore"},
      {"restore", archive},
      {"restore", archive, dest, "--workers"},
      {"restore", archive, dest, "4", "4"},
      {"restore", archive, dest, "--threads", "4"},
      {"restore", "--workers", "4", archive, dest},
      {"RESTORE", archive, dest},
      {"adversarial", archive, dest},
      {"adversarial", archive, "--workers", "2"},
      {"verify", archive},
  };
  for (const auto& args : usage_errors) {
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 2) << args.size();
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
  }
  struct Case {
    std::string value, message;
  };
  // 0 and 17 are the nearest numbers outside the range. The others are not a plain decimal number
  // after at most one plus sign, except the last, which has only digits but does not fit in 64
  // bits.
  const std::vector<Case> bad = {
      {"0", "native restore workers must be between 1 and 16"},
      {"17", "native restore workers must be between 1 and 16"},
      {"-1", "worker count must be an integer"},
      {"4x", "worker count must be an integer"},
      {"+", "worker count must be an integer"},
      {"", "worker count must be an integer"},
      {" 4", "worker count must be an integer"},
      {"0x4", "worker count must be an integer"},
      {"++4", "worker count must be an integer"},
      {"123456789012345678901", "worker count must be an integer"},
  };
  for (const auto& c : bad) {
    const Outcome r = run({"restore", archive, dest, "--workers", c.value});
    EXPECT_EQ(r.status, 1) << c.value;
    EXPECT_EQ(r.err, "native intramodel codec error: " + c.message + "\n") << c.value;
    EXPECT_EQ(r.out, "");
  }
  // The count is checked before the restore starts, so not one of the refused runs made the file,
  // and the same path can be used next.
  EXPECT_FALSE(fs::exists(dest));
  const Outcome leading_zero = run({"restore", archive, dest, "--workers", "04"});
  EXPECT_EQ(leading_zero.status, 0) << leading_zero.err;
  EXPECT_NE(leading_zero.out.find("\"workers\": 4\n"), std::string::npos);
}

TEST_F(ToolTest, IndexFaultsAreRefusedWithTheirMessages) {
  const Bytes data = pattern(100, 4);
  const std::vector<FileRecord> one = {raw_record(data)};
  const std::string good = index_json(one);
  // Replaces the first match in the sound index. A missing pattern is reported, so a change in the
  // index text cannot pass unnoticed.
  const auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string digest = base::sha256_hex(data);
  std::string upper = digest;
  // Digests must be in lower case: one capital letter is enough for a refusal.
  upper[0] = 'A';
  struct Case {
    std::string index;
    Bytes payload;
    std::string message;  // a prefix for JSON faults
  };
  // Limits are tested on both sides: block size 65535 is refused and 65536 accepted, level 23 is
  // refused and 22 accepted. An empty message marks an index that must restore. Edits of a digest
  // include the text around it to choose between the source entry and the record, as both hold the
  // same digest.
  const std::vector<Case> cases = {
      {edited("\"version\":1", "\"version\":2"), data, "unsupported VXINTRA format or version"},
      {edited("experiment", "experimenT"), data, "unsupported VXINTRA format or version"},
      {edited("3145728", "65535"), data, "manifest block size is outside the safety limits"},
      {edited("3145728", "16777217"), data, "manifest block size is outside the safety limits"},
      {edited("3145728", "65536"), data, ""},
      {edited("\"zstd_level\":3", "\"zstd_level\":0"), data, "manifest zstd level is invalid"},
      {edited("\"zstd_level\":3", "\"zstd_level\":23"), data, "manifest zstd level is invalid"},
      {edited("\"zstd_level\":3", "\"zstd_level\":22"), data, ""},
      {edited("\"name\":\"model.gguf\"", "\"name\":\"\""), data,
       "manifest source identity is malformed"},
      {edited("\"sha256\":\"" + digest + "\"},", "\"sha256\":\"" + upper + "\"},"), data,
       "manifest source identity is malformed"},
      {edited("\"sha256\":\"" + digest + "\",\"size\"", "\"sha256\":\"" + upper + "\",\"size\""),
       data, "manifest record payload or digest is malformed"},
      {edited("\"offset\":0", "\"offset\":1"), data, "manifest record layout is not contiguous"},
      {edited("\"codec\":\"raw\"", "\"codec\":\"\""), data,
       "manifest record identity is malformed"},
      {edited("\"tensor\":null", "\"tensor\":\"t\""), data, ""},
      {edited(",\"tensor\":null", ""), data, ""},
      {good, Bytes(data.begin(), data.end() - 1), "manifest physical totals are inconsistent"},
      {edited("\"bytes\":100", "\"bytes\":101"), data, "manifest physical totals are inconsistent"},
      {edited("\"codec\":\"raw\",\"details\":{}",
              "\"codec\":\"reference-v1\",\"details\":{\"source_offset\":0}"),
       data, "reference points outside prior output"},
      {edited("\"codec\":\"raw\",\"details\":{}", "\"codec\":\"reference-v1\",\"details\":{}"),
       data, "reference source offset is malformed"},
      {edited("\"version\":1", "\"version\":1,\"extra\":1"), data,
       "JSON error: unknown field `extra`"},
      {edited("\"container\":\"gguf\"", "\"container\":\"gguf\",\"x\":1"), data,
       "JSON error: unknown field `x`"},
      {edited("\"details\":{}", "\"details\":{\"width\":4}"), data,
       "JSON error: unknown field `width`, expected one of `alphabet`, "},
      {edited("\"details\":{}", "\"details\":{\"blocks\":null}"), data, ""},
      {edited("\"details\":{}", "\"details\":{\"codebook\":null}"), data,
       "JSON error: invalid type"},
      {edited("\"version\":1", "\"version\":1,\"version\":1"), data,
       "JSON error: duplicate field `version`"},
      {edited("\"version\":1", "\"version\":-1"), data,
       "JSON error: invalid value: negative integer"},
      {edited("\"version\":1", "\"version\":1.0"), data,
       "JSON error: invalid type: floating point"},
      {edited("\"version\":1", "\"version\":18446744073709551616"), data,
       "JSON error: invalid value"},
      {edited("\"version\":1", "\"version\":true"), data, "JSON error: invalid type"},
      {edited(",\"zstd_level\":3", ""), data, "JSON error: missing field `zstd_level`"},
      {good + " x", data, "JSON error: trailing characters"},
      {edited("model.gguf", "model\xff.gguf"), data, "JSON error: invalid unicode"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string archive = write_raw(c.index, c.payload, "case" + std::to_string(i));
    const std::string dest = (dir_ / ("out" + std::to_string(i))).string();
    const Outcome r = run({"restore", archive, dest});
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << i << " " << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1) << i;
    EXPECT_EQ(r.err.rfind("native intramodel codec error: " + c.message, 0), 0u)
        << i << " " << r.err;
    // JSON messages can go on with details such as the position, so only their start is compared;
    // the other messages must match in full.
    if (c.message.rfind("JSON", 0) != 0) {
      EXPECT_EQ(r.err, "native intramodel codec error: " + c.message + "\n");
    }
    EXPECT_FALSE(fs::exists(dest));
  }
  EXPECT_NE(
      run({"restore", write_raw(edited("\"version\":1", "\"version\":1,\"extra\":1"), data, "pos"),
           (dir_ / "p").string()})
          .err.find(" at line 1 column "),
      std::string::npos);
}

TEST_F(ToolTest, HeaderLimitsAndArchiveKinds) {
  const auto refuse = [&](const Bytes& file, const std::string& message) {
    const std::string path = (dir_ / "h.vxintra").string();
    testing::write_file(path, file);
    const Outcome r = run({"restore", path, (dir_ / "o").string()});
    EXPECT_EQ(r.err, "native intramodel codec error: " + message + "\n");
    EXPECT_EQ(r.status, 1);
  };
  // Eight magic bytes, then the index length in eight bytes with the lowest first: length 10 gives
  // 0A followed by seven zeros.
  const auto header = [](std::uint64_t length) {
    Bytes out = base::to_bytes("VXINTRA1");
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    return out;
  };
  refuse(base::to_bytes("VXINTRA1"), "I/O error: failed to fill whole buffer");
  Bytes wrong = header(2);
  wrong[7] = '2';
  refuse(wrong, "invalid VXINTRA magic");
  // 268435456 is the highest length allowed: it passes the limit and is refused for exceeding the
  // file, while one more is refused by the limit itself. The order of the two checks decides the
  // message.
  refuse(header(268'435'457), "VXINTRA index exceeds the safety limit");
  refuse(header(268'435'456), "VXINTRA index exceeds the archive");
  Bytes partial = header(10);
  partial.push_back('{');
  refuse(partial, "VXINTRA index exceeds the archive");

  fs::create_directory(dir_ / "folder");
  // The link leads to a regular file, so only a check that does not follow links can refuse it
  // with this message.
  fs::create_symlink(dir_ / "h.vxintra", dir_ / "link");
  for (const auto& path : {dir_ / "folder", dir_ / "link"})
    for (const std::string command : {"restore", "adversarial"}) {
      std::vector<std::string> args = {command, path.string()};
      if (command == "restore") args.push_back((dir_ / "o").string());
      EXPECT_EQ(run(args).err,
                "native intramodel codec error: archive must be one regular non-symlink file\n");
    }
  EXPECT_EQ(run({"adversarial", (dir_ / "missing").string()}).err,
            "native intramodel codec error: I/O error: No such file or directory (os error 2)\n");
}

TEST_F(ToolTest, DestinationChecksAndFailedRunsLeaveNothing) {
  const auto records = mixed_records();
  const std::string archive = write_archive(records);
  testing::write_file(dir_ / "exists", {});
  fs::create_directory(dir_ / "dir");
  fs::create_symlink(dir_ / "exists", dir_ / "link");
  fs::create_symlink(dir_ / "dir", dir_ / "parent-link");
  // Existence is tested through links, so the link to a file gets the same message as the file
  // itself.
  for (const std::string name : {"exists", "dir", "link"})
    EXPECT_EQ(run({"restore", archive, (dir_ / name).string()}).err,
              "native intramodel codec error: restore destination already exists\n");
  // The parent is a link to a real directory; following it would let the restore go ahead.
  EXPECT_EQ(run({"restore", archive, (dir_ / "parent-link" / "m").string()}).err,
            "native intramodel codec error: restore destination parent cannot be a symlink\n");
  EXPECT_EQ(run({"restore", archive, (dir_ / "..").string()}).err,
            "native intramodel codec error: restore destination already exists\n");
  EXPECT_EQ(run({"restore", archive, "/"}).err,
            "native intramodel codec error: restore destination already exists\n");

  // A dangling link passes the check and makes the publication fail; no temporary stays.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_EQ(run({"restore", archive, (dir_ / "dangling").string()}).err,
            "native intramodel codec error: I/O error: File exists (os error 17)\n");
  // A leftover temporary of this process identifier.
  const fs::path left = dir_ / (".taken." + std::to_string(::getpid()) + ".native-restoring");
  testing::write_file(left, {});
  EXPECT_EQ(run({"restore", archive, (dir_ / "taken").string()}).err,
            "native intramodel codec error: native restore temporary path already exists\n");
  fs::remove(left);

  // Damaged records, a bad reference and a wrong whole-file digest all fail after writing began.
  auto damaged = records;
  // One bit flipped in a raw record, which still decodes, so only the digest can show it. Offset
  // 5000 is the sum of the 3000 and 2000 bytes before it.
  damaged[2].payload[10] ^= 1;
  damaged[2].restored = records[2].restored;  // the index keeps the original digest
  auto bad_reference = records;
  // The copy itself works, but the record's own digest does not match. It lies at 6000, after
  // three records.
  bad_reference[3].sha256 = std::string(64, '0');
  auto broken_frame = records;
  // Damage in the middle of a zstd frame may stop the decoder or give wrong bytes, so the test
  // compares only the common prefix of the message.
  broken_frame[1].payload[broken_frame[1].payload.size() / 2] ^= 0xFF;
  struct Case {
    std::string archive, message;
  };
  const std::vector<Case> cases = {
      {write_archive(damaged, "", "d1"), "record at offset 5000 fails SHA-256 verification"},
      {write_archive(bad_reference, "", "d2"),
       "reference record at offset 6000 fails SHA-256 verification"},
      {write_archive(records, std::string(64, 'a'), "d3"),
       "native restore fails the complete source SHA-256"},
  };
  // With three workers the first three records share a batch; with one, each runs alone. The
  // message must not depend on that.
  for (const auto& c : cases)
    for (const std::string workers : {"1", "3"}) {
      const Outcome r =
          run({"restore", c.archive, (dir_ / "target").string(), "--workers", workers});
      EXPECT_EQ(r.err, "native intramodel codec error: " + c.message + "\n");
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(fs::exists(dir_ / "target"));
    }
  const Outcome frame =
      run({"restore", write_archive(broken_frame, "", "d4"), (dir_ / "target").string()});
  EXPECT_EQ(frame.status, 1);
  EXPECT_EQ(frame.err.rfind("native intramodel codec error: ", 0), 0u);
  for (const auto& name : entries())
    EXPECT_EQ(name.find("native-restoring"), std::string::npos) << name;
  EXPECT_FALSE(fs::exists(dir_ / "target"));
  EXPECT_EQ(create_native_restore_temporary("/models/a.gguf"),
            fs::path("/models/.a.gguf." + std::to_string(::getpid()) + ".native-restoring"));
  for (const std::string name : {"/models/", "/models/..", "/models/.", "/models/\xff"})
    EXPECT_THROW(create_native_restore_temporary(name), ToolError) << name;
}

// Batches of more records than threads decode several of them in one loop; a damaged record among
// sound ones still fails the run with its own message and leaves nothing behind. The damaged one is
// the last of a 16-record batch, which shares its job with the record before on fewer than 16
// cores.
TEST_F(ToolTest, DamagedRecordInsideALargeBatch) {
  std::vector<FileRecord> sound;
  std::uint64_t damaged_offset = 0;
  for (unsigned i = 0; i < 20; ++i) {
    // The length asked for grows by 7 with each record, from 3000 to 3133, so the records that
    // share a job differ in length.
    sound.push_back(testing::float_record("float-field-ans-v1", "BF16",
                                          testing::float_data("BF16", 3000 + 7 * i, i),
                                          "grouped-zstd"));
    // The sizes of records 0 to 14 add up to the offset of record 15, the one to be damaged.
    if (i < 15) damaged_offset += sound.back().restored.size();
  }
  // Read from the sound record, since the length of its exponent stream, which the damage below is
  // aimed at, is known only after encoding.
  const std::uint64_t exponent_bytes =
      *testing::parsed_record(sound[15]).details.ints[EXPONENT_BYTES];
  // Three ways to fail: a changed byte in the middle of the exponent stream, its last four bytes
  // set to zero, and a sound payload with a wrong digest. The first two are refused by the
  // decoder, the third by the comparison after it.
  const std::vector<std::pair<std::function<void(FileRecord&)>, std::string>> damages = {
      {[&](FileRecord& r) { r.payload[exponent_bytes / 2] ^= 0x5A; },
       "ANS payload has trailing or inconsistent state"},
      {[&](FileRecord& r) {
         for (std::uint64_t i = exponent_bytes - 4; i < exponent_bytes; ++i) r.payload[i] = 0;
       },
       "ANS compressed state is invalid"},
      {[](FileRecord& r) { r.sha256 = std::string(64, '0'); },
       "record at offset " + std::to_string(damaged_offset) + " fails SHA-256 verification"},
  };
  for (const auto& [damage, message] : damages) {
    std::vector<FileRecord> records = sound;
    damage(records[15]);
    const std::string archive = write_archive(records);
    const std::string dest = (dir_ / "m").string();
    // With 16 workers records 0 to 15 form the first batch, and the run fails before any of it is
    // written; with one worker 15 records are already in the temporary when the failure comes.
    // Both must clean up.
    for (const std::string workers : {"1", "16"}) {
      const Outcome result = run({"restore", archive, dest, "--workers", workers});
      EXPECT_NE(result.status, 0);
      EXPECT_EQ(result.err, "native intramodel codec error: " + message + "\n") << workers;
      EXPECT_EQ(entries(), std::vector<std::string>{"a.vxintra"});
    }
  }
  // The same records undamaged must restore, which shows that the failures above come from the
  // damage. The 20 records need two batches, 16 and then 4.
  const std::string archive = write_archive(sound);
  const Outcome result = run({"restore", archive, (dir_ / "m").string(), "--workers", "16"});
  ASSERT_EQ(result.status, 0) << result.err;
  Bytes whole;
  for (const auto& r : sound) whole.insert(whole.end(), r.restored.begin(), r.restored.end());
  EXPECT_EQ(testing::read_file(dir_ / "m"), whole);
}

TEST_F(ToolTest, AuditCountsCasesPerDistinctCodec) {
  const auto records = mixed_records();  // raw, zstd, raw, reference, zstd
  const std::string archive = write_archive(records);
  const Outcome r = run({"adversarial", archive});
  ASSERT_EQ(r.status, 0) << r.err;
  // raw: 7 cases, only the replaced dtype decodes to the same bytes. zstd: 7 cases, the cut frames,
  // the appended byte (a bad frame), the huge size and the codec are refused; dtype is equivalent.
  EXPECT_EQ(r.out,
            "{\n  \"archive\": \"" + archive +
                "\",\n  \"cases\": 14,\n  \"codecs\": [\n    \"raw\",\n    \"zstd\"\n  ],\n"
                "  \"equivalent_mutations\": 2,\n  \"panics\": 0,\n  \"rejected_mutations\": 12,\n"
                "  \"selected_records\": 2,\n  \"verified\": true\n}\n");

  auto wrong = records;
  // Digest of other data of the same length: the payload decodes, but the audit must not go on
  // from a baseline that does not match.
  wrong[0].sha256 = base::sha256_hex(pattern(3000, 9));
  EXPECT_EQ(
      run({"adversarial", write_archive(wrong, "", "w")}).err,
      "native intramodel codec error: baseline decode fails before adversarial audit for raw\n");
  auto refused = records;
  // Three bytes are fewer than the four of the zstd magic number, so the baseline decode itself
  // throws and its message comes through.
  refused[1].payload.resize(3);
  EXPECT_EQ(run({"adversarial", write_archive(refused, "", "f")})
                .err.rfind("native intramodel codec error: zstd decode failed: ", 0),
            0u);
}

// The program itself as a child: one document on standard output or one line on standard error.
TEST_F(ToolTest, ProgramSeparatesItsStreamsAndExitStatuses) {
  const std::string archive = write_archive(mixed_records());
  // Starts the program, waits for it and returns the same kind of outcome as run, so both can be
  // checked alike. Each call truncates the two output files, so one outcome does not mix with the
  // next.
  const auto spawn = [&](std::vector<std::string> args) {
    args.insert(args.begin(), VELLOX_INTRAMODEL_TOOL);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Regular files take the output without a reader, where a pipe that is not being read could
    // fill and block the child.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), nullptr), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit status has a meaning only if the child ended by itself rather than by a signal.
    EXPECT_TRUE(WIFEXITED(status));
    return Outcome{WEXITSTATUS(status), base::to_string(testing::read_file(out)),
                   base::to_string(testing::read_file(err))};
  };
  const Outcome ok = spawn({"restore", archive, (dir_ / "m.gguf").string(), "--workers", "4"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(ok.out.rfind("{\n  \"archive\": ", 0), 0u);
  EXPECT_EQ(ok.out.back(), '\n');
  EXPECT_EQ(testing::read_file(dir_ / "m.gguf"), concatenated(mixed_records()));
  const Outcome again = spawn({"restore", archive, (dir_ / "m.gguf").string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "native intramodel codec error: restore destination already exists\n");
  // Wrong usage has its own status, 2, so a caller can tell it from a failed restore.
  const Outcome usage = spawn({"restore"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err.rfind("usage:\n", 0), 0u);
}

}  // namespace
}  // namespace zediduradi
