/*
 * Pins the readers of CPU programs and envelopes to exact canonical bytes, digests and refusal
 * messages. Builders parse a known good document, each table row edits a fresh copy of it, and
 * `refusal` turns the outcome of the call into a string that is compared whole. Because the full
 * message is compared, a row holding two faults also fixes which check runs first. The later tests
 * build on the earlier ones: envelopes name the digest of the program built here, and the
 * authority test combines both kinds of entry into one set.
 */
#include "vellox/inference/mlx_cpu_program.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/inference/contracts.hpp"

namespace vellox::inference::mlx_cpu_program {
namespace {

using base::Json;
using base::parse_json;

// Computed once with Python's json.dumps(sort_keys=True, separators=(",", ":"),
// ensure_ascii=False) + "\n" and hashlib.sha256.
constexpr std::string_view PROGRAM_BYTES =
    R"({"backend":"cpu","build_source_binding_sha256":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",)"
    R"("cargo_features":["mlx-gpu","mlx-resource-plan"],"format":"vellox-mlx-cpu-program",)"
    R"("helper":{"bytes":1048576,"path":"vellox-mlx-compute-helper","sha256":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"},)"
    R"("helper_argument":"--common-managed-cpu","libraries":[{"bytes":4096,"path":"lib/libmlx.so",)"
    R"("sha256":"dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"}],)"
    R"("managed_cpu_source_sha256":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",)"
    R"("max_batches":64,"max_payload_bytes":67108864,"platform":"linux-x64","protocol":"VXMC1",)"
    R"("version":1})"
    "\n";
// The digest covers the final line feed of PROGRAM_BYTES too. A change to any byte of that text
// needs a new value here.
constexpr const char* PROGRAM_SHA256 =
    "9b5d41d3fa0e74fb215326e7bb2a4b68103c424be9c12b225f96ffa6a243c823";
// Depends on PROGRAM_SHA256 as well, because `envelope()` writes that digest into the document
// twice. A new program digest therefore means a new value here.
constexpr const char* ENVELOPE_SHA256 =
    "fced1ab10968412d94e518082ae73aabd4f08408e3bc7ae60ede4e29537365f3";

// Each entry gets the same digest of 64 'd' characters, so entries differ only in path and size.
// The tests for repeats and order therefore turn on the path alone.
Json file(std::string path, std::int64_t bytes = 4096) {
  return Json(base::JsonObject{
      {"path", Json(std::move(path))}, {"sha256", Json(std::string(64, 'd'))}, {"bytes", bytes}});
}

// Parses anew on each call, so an edit made by one case cannot reach the next.
Json program() { return parse_json(PROGRAM_BYTES); }

// Turns the Linux program into an accepted Windows one. The extra feature has to go at the end,
// since the feature list is compared in order, and the helper name needs its `.exe`.
Json windows_program() {
  Json value = program();
  value["platform"] = "windows-x64";
  value["cargo_features"].as_array().push_back(Json("windows-source-nasm"));
  value["helper"]["path"] = "vellox-mlx-compute-helper.exe";
  value["libraries"] = Json(base::JsonArray{file("mlx.dll")});
  return value;
}

// The program digest, the machine digest and the thread count stand both at the top and inside
// `calibration`, and the two sides must agree. A case that changes one side only gets the
// calibration refusal. Both peaks lie below their limits: 1610612736 of 2147483648 helper bytes
// and 536870912 of 1073741824 external bytes.
Json envelope(const std::string& program_sha256 = PROGRAM_SHA256) {
  Json value = parse_json(R"({"format":"vellox-mlx-cpu-envelope","version":1,
    "cpu_threads":4,"helper_ram_bytes":2147483648,"external_ram_bytes":1073741824,
    "calibration":{"cpu_threads":4,"accepted":true,
      "peak_helper_ram_bytes":1610612736,"peak_external_ram_bytes":536870912}})");
  value["program_sha256"] = program_sha256;
  value["machine_dna_sha256"] = std::string(64, '9');
  value["calibration"]["program_sha256"] = program_sha256;
  value["calibration"]["machine_dna_sha256"] = std::string(64, '9');
  value["calibration"]["provenance_sha256"] = std::string(64, '8');
  return value;
}

// Gives "ok" when the call returns. Only InferenceContractError is caught, so an exception of
// another type leaves this function and fails the test instead of passing as a refusal.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
    return "ok";
  } catch (const contracts::InferenceContractError& e) {
    return e.what();
  }
}

// The message of the error nested in `call`'s InferenceContractError, "none" without one.
std::string cause(const std::function<void()>& call) {
  // A call that succeeds also ends in "none", so this result means something only beside a
  // `refusal` check of the same call.
  try {
    call();
  } catch (const contracts::InferenceContractError& e) {
    try {
      // Does nothing when `e` carries no nested exception; control then falls through to the final
      // "none".
      std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
      return inner.what();
    }
  }
  return "none";
}

using Edit = std::function<void(Json&)>;
struct Case {
  const char* name;
  Edit edit;
  const char* expected;
};

TEST(MlxCpuProgram, ReadsAProgramIntoItsCanonicalRecord) {
  // The value has been parsed and must be written out again, so equality with PROGRAM_BYTES covers
  // key order, separators and the final line feed.
  const MlxCpuProgramV1 record = MlxCpuProgramV1::from_dict(program());
  EXPECT_EQ(record.document, PROGRAM_BYTES);
  EXPECT_EQ(record.sha256, PROGRAM_SHA256);
  EXPECT_EQ(record.platform, "linux-x64");
  EXPECT_EQ(record.helper_sha256, std::string(64, 'c'));
  EXPECT_EQ(record.helper_bytes, 1048576);
  // The defaulted comparison takes in all five fields, so both ways of reading must give the same
  // record.
  EXPECT_EQ(MlxCpuProgramV1::from_bytes(PROGRAM_BYTES), record);

  Json macos = program();
  macos["platform"] = "macos-arm64";
  // Accepted off Windows: a segment that starts with a dot, a library of exactly 536870912 bytes,
  // two paths that differ only in case, and a device name. The list is in byte order ('.' before
  // 'A' before 'a' before 'c'), as the order check demands.
  macos["libraries"] = Json(base::JsonArray{file(".hidden/lib-1_2.so", 536870912), file("A.dll"),
                                            file("a.dll"), file("con.dll")});
  EXPECT_EQ(refusal([&] { MlxCpuProgramV1::from_dict(macos); }), "ok");
  Json windows = windows_program();
  // Near misses of the reserved names: `com10` has two digits, `console` merely begins with `con`,
  // and `lpt0` uses a digit that is not reserved.
  windows["libraries"] =
      Json(base::JsonArray{file("com10.dll"), file("console.dll"), file("lib/lpt0")});
  EXPECT_EQ(refusal([&] { MlxCpuProgramV1::from_dict(windows); }), "ok");
}

TEST(MlxCpuProgram, RefusesEachFaultOfAProgramWithItsMessage) {
  const auto libraries = [](Json& p, base::JsonArray list) { p["libraries"] = Json(list); };
  const char* fields = "CPU program fields differ from the contract";
  const char* protocol = "unsupported CPU program or protocol";
  const char* recipe = "CPU program requires its complete managed recipe";
  const char* path = "CPU program file path is invalid";
  const char* integer = "CPU program integer is out of range";
  const char* reserved = "CPU program file path is reserved on Windows";
  // The fixed protocol values are matched by JSON type as well as by value, so `true` does not
  // pass for 1, nor 64.0 for 64. Sizes 0 and 536870913 lie just outside the accepted range of 1 to
  // 536870912, and the path of 4097 bytes is one over its limit.
  const std::vector<Case> linux_cases = {
      {"not an object", [](Json& p) { p = Json::array(); }, fields},
      {"extra key", [](Json& p) { p["extra"] = 1; }, fields},
      {"version true", [](Json& p) { p["version"] = true; }, protocol},
      {"max_batches 64.0", [](Json& p) { p["max_batches"] = 64.0; }, protocol},
      {"max_payload_bytes as text", [](Json& p) { p["max_payload_bytes"] = "67108864"; }, protocol},
      {"unknown platform", [](Json& p) { p["platform"] = "linux-arm64"; }, protocol},
      {"windows feature off windows",
       [](Json& p) { p["cargo_features"].as_array().push_back(Json("windows-source-nasm")); },
       recipe},
      {"features reordered",
       [](Json& p) { p["cargo_features"] = parse_json(R"(["mlx-resource-plan","mlx-gpu"])"); },
       recipe},
      {"helper with an extra key", [](Json& p) { p["helper"]["mode"] = "x"; }, fields},
      {"helper name", [](Json& p) { p["helper"]["path"] = "helper"; },
       "CPU program helper name differs"},
      {"helper digest", [](Json& p) { p["helper"]["sha256"] = std::string(64, 'C'); },
       "CPU program file digest must be a lowercase SHA-256 digest"},
      {"library of 0 bytes", [&](Json& p) { libraries(p, {file("a.so", 0)}); }, integer},
      {"library of 512 MiB + 1", [&](Json& p) { libraries(p, {file("a.so", 536870913)}); },
       integer},
      {"libraries as object", [](Json& p) { p["libraries"] = Json::object(); },
       "CPU program libraries exceed their bound"},
      {"33 libraries",
       [&](Json& p) {
         // The names run from `l100` to `l132`. Three digits throughout keep them in order and
         // distinct, so the count of 33 against a bound of 32 is the only fault.
         base::JsonArray list;
         for (int i = 0; i < 33; ++i) list.push_back(file("l" + std::to_string(100 + i)));
         libraries(p, list);
       },
       "CPU program libraries exceed their bound"},
      {"empty segment", [&](Json& p) { libraries(p, {file("a//b")}); }, path},
      {"leading slash", [&](Json& p) { libraries(p, {file("/a")}); }, path},
      {"trailing slash", [&](Json& p) { libraries(p, {file("a/")}); }, path},
      {"space", [&](Json& p) { libraries(p, {file("a b")}); }, path},
      {"non-ASCII letter", [&](Json& p) { libraries(p, {file("libé.so")}); }, path},
      {"dot segment", [&](Json& p) { libraries(p, {file("a/./b")}); }, path},
      {"dot-dot segment", [&](Json& p) { libraries(p, {file("a/../b")}); }, path},
      {"segment ending in a dot", [&](Json& p) { libraries(p, {file("lib.")}); }, path},
      {"three dots", [&](Json& p) { libraries(p, {file("...")}); }, path},
      {"path of 4097 bytes", [&](Json& p) { libraries(p, {file(std::string(4097, 'a'))}); }, path},
      {"path not text",
       [&](Json& p) {
         // `file` takes a string only, so a valid entry is built first and its path is then
         // overwritten with a number.
         libraries(p, {file("x")});
         p["libraries"].at(0)["path"] = 1;
       },
       path},
      {"library equals the helper",
       [&](Json& p) { libraries(p, {file("vellox-mlx-compute-helper")}); },
       "CPU program repeats a file path"},
      {"unordered libraries",
       [&](Json& p) {
         // Both paths are valid and distinct, which leaves their order as the only fault.
         libraries(p, {file("b.so"), file("a.so")});
       },
       "CPU program libraries must be ordered"},
      {"source digest", [](Json& p) { p["managed_cpu_source_sha256"] = "f"; },
       "managed_cpu_source_sha256 must be a lowercase SHA-256 digest"},
      {"build digest before source digest",
       [](Json& p) {
         // Both digests are wrong and the build digest is the one reported, which fixes the order
         // of the two checks. A number gets the same message as malformed text.
         p["build_source_binding_sha256"] = 1;
         p["managed_cpu_source_sha256"] = 1;
       },
       "build_source_binding_sha256 must be a lowercase SHA-256 digest"},
  };
  for (const Case& c : linux_cases) {
    Json value = program();
    // The edit may replace the whole value, as the "not an object" row does, so it works on a copy
    // made for this row.
    c.edit(value);
    EXPECT_EQ(refusal([&] { MlxCpuProgramV1::from_dict(value); }), c.expected) << c.name;
  }

  // Reserved names are matched without regard to case, also behind a folder, and only up to the
  // first dot: `com1.x.y` counts as `com1`. The row without the nasm feature can use `pop_back`
  // because `windows_program` appended that feature last.
  const std::vector<Case> windows_cases = {
      {"helper without .exe", [](Json& p) { p["helper"]["path"] = "vellox-mlx-compute-helper"; },
       "CPU program helper name differs"},
      {"missing nasm feature", [](Json& p) { p["cargo_features"].as_array().pop_back(); }, recipe},
      {"CON inside a folder", [&](Json& p) { libraries(p, {file("lib/CON.dll")}); }, reserved},
      {"Aux", [&](Json& p) { libraries(p, {file("Aux")}); }, reserved},
      {"com1 with two dots", [&](Json& p) { libraries(p, {file("com1.x.y")}); }, reserved},
      {"LPT9", [&](Json& p) { libraries(p, {file("LPT9")}); }, reserved},
      // The reserved-name test comes before the repeat and order tests.
      {"reserved and repeated",
       [&](Json& p) {
         libraries(p, {file("nul"), file("nul")});
       },
       reserved},
      {"case-folded repeat",
       [&](Json& p) {
         // 'A' sorts before 'a', so the order is right and only case folding makes this a repeat.
         // The macOS program above is accepted with the same two names.
         libraries(p, {file("A.dll"), file("a.dll")});
       },
       "CPU program repeats a file path"},
      {"the helper in another case",
       [&](Json& p) { libraries(p, {file("VELLOX-MLX-COMPUTE-HELPER.EXE")}); },
       "CPU program repeats a file path"},
  };
  for (const Case& c : windows_cases) {
    Json value = windows_program();
    c.edit(value);
    EXPECT_EQ(refusal([&] { MlxCpuProgramV1::from_dict(value); }), c.expected) << c.name;
  }
}

// A program whose canonical form is exactly `size` bytes, grown through its library paths.
Json program_of_size(std::size_t size) {
  // Starts from 20 short paths and lengthens them one after another until the document has the
  // wanted size. Each path can take 4093 more bytes, 81860 in all, which is more than the tests
  // ask for. A `size` below that of the starting document cannot be reached, as nothing is ever
  // shortened.
  Json value = program();
  base::JsonArray list;
  // The first letters run from 'a' to 't', so the list stays ordered and free of repeats whatever
  // is appended to the paths.
  for (int i = 0; i < 20; ++i) list.push_back(file(std::string(1, char('a' + i)) + "/x"));
  value["libraries"] = Json(list);
  for (std::size_t i = 0; i < 20; ++i) {
    // Measured again in each round, so the shortfall is exact. Each added 'y' needs no escape and
    // lengthens the canonical form by one byte.
    const std::size_t current = format::canonical_json(value).size();
    if (current >= size) break;
    const std::string old = std::string(value["libraries"].at(i).at("path").as_string());
    // No path may pass 4096 bytes, or the path check would refuse the program before its size
    // mattered. With 5000 bytes to go, the first path takes 4096 - 3 = 4093 and the second the
    // remaining 907.
    const std::size_t grow = std::min<std::size_t>(size - current, 4096 - old.size());
    value["libraries"].at(i)["path"] = old + std::string(grow, 'y');
  }
  return value;
}

TEST(MlxCpuProgram, BoundsTheCanonicalDocument) {
  const Json exact = program_of_size(65536);
  // Checks the builder first: at any other size the next line would say nothing about the limit,
  // which is inclusive.
  ASSERT_EQ(format::canonical_json(exact).size(), 65536u);
  EXPECT_EQ(MlxCpuProgramV1::from_dict(exact).document.size(), 65536u);
  const Json over = program_of_size(65537);
  ASSERT_EQ(format::canonical_json(over).size(), 65537u);
  // One byte more is refused. Paths, order and library count are all within their own rules, so
  // only the document size can be the cause.
  EXPECT_EQ(refusal([&] { MlxCpuProgramV1::from_dict(over); }),
            "CPU program exceeds its metadata limit");
}

TEST(MlxCpuProgram, AcceptsOnlyItsExactCanonicalBytes) {
  const std::string canonical(PROGRAM_BYTES);
  // Same content as the canonical text but for one space after the first colon.
  const std::string spaced =
      "{\"backend\": " + canonical.substr(std::string("{\"backend\":").size());
  std::string reordered = format::canonical_json(program());
  // Puts `version` in front and then removes the copy at the end, so each key still occurs once
  // and only the order is wrong.
  reordered = "{\"version\":1," + reordered.substr(1);
  reordered.erase(reordered.rfind(",\"version\":1"), std::string(",\"version\":1").size());
  // The repeated key has the same value both times. The row expects the message for non-canonical
  // bytes without a cause, so parsing and reading must succeed and the comparison of bytes must
  // catch it.
  const std::string twice = "{\"version\":1," + canonical.substr(1);
  const std::string escaped = [&] {
    Json value = program();
    value["libraries"] = Json(base::JsonArray{file("a")});
    std::string text = format::canonical_json(value);
    // The searched text is 10 characters long, hence the 10 in `replace`. It matches the library
    // and not the helper, whose path is longer. The escape decodes to the same letter, so only the
    // raw bytes differ.
    const std::size_t at = text.find("\"path\":\"a\"");
    return text.replace(at, 10, "\"path\":\"\\u0061\"");
  }();
  // A null `cause` leaves the nested message unchecked, as for the rows where decoding fails,
  // while "none" demands that nothing is nested.
  struct Bytes {
    const char* name;
    std::string raw;
    const char* expected;
    const char* cause;
  };
  const char* invalid = "invalid CPU program metadata";
  const char* noncanonical = "CPU program metadata is not canonical";
  // Empty input and 65537 bytes are refused for their length, with no cause, so the parser's view
  // of them never shows. `{}` with its line feed decodes but fails the strict reader, whose own
  // message must then be the nested one.
  const std::vector<Bytes> cases = {
      {"empty", "", "CPU program metadata is not bounded bytes", "none"},
      {"65537 bytes", std::string(65537, ' '), "CPU program metadata is not bounded bytes", "none"},
      {"invalid UTF-8", "{\"a\":\"\xff\"}\n", invalid, nullptr},
      {"malformed JSON", "{\"a\":", invalid, nullptr},
      {"a lone surrogate", "{\"a\":\"\\ud800\"}\n", invalid, nullptr},
      {"refused by the reader", "{}\n", invalid, "CPU program fields differ from the contract"},
      {"space after a colon", spaced, noncanonical, "none"},
      {"keys out of order", reordered, noncanonical, "none"},
      {"a key given twice", twice, noncanonical, "none"},
      {"an escaped letter", escaped, noncanonical, "none"},
      {"no final line feed", canonical.substr(0, canonical.size() - 1), noncanonical, "none"},
  };
  for (const Bytes& c : cases) {
    EXPECT_EQ(refusal([&] { MlxCpuProgramV1::from_bytes(c.raw); }), c.expected) << c.name;
    if (c.cause != nullptr) {
      EXPECT_EQ(cause([&] { MlxCpuProgramV1::from_bytes(c.raw); }), c.cause) << c.name;
    }
  }
}

TEST(MlxCpuEnvelope, ReadsAnEnvelopeAndRefusesEachFault) {
  const MlxCpuEnvelopeV1 record = MlxCpuEnvelopeV1::from_dict(envelope());
  EXPECT_EQ(record.sha256, ENVELOPE_SHA256);
  // The input was written with line breaks and its keys out of order, so the record must hold the
  // canonical form and not the text as given.
  EXPECT_EQ(record.document, format::canonical_json(envelope()));
  EXPECT_EQ(record.program_sha256, PROGRAM_SHA256);
  EXPECT_EQ(record.cpu_threads, 4);
  EXPECT_EQ(record.helper_ram_bytes, 2147483648);
  EXPECT_EQ(record.external_ram_bytes, 1073741824);

  const char* fields = "CPU program fields differ from the contract";
  const char* integer = "CPU program integer is out of range";
  const char* calibration = "CPU calibration differs from its program or host envelope";
  // Several rows also fix the order of checks: 4097 threads no longer match the calibration's 4,
  // yet the range error is reported. The external peak of 1073741825 is one above the external
  // limit but below the helper limit, so each peak is held to its own figure. `accepted` must be a
  // JSON true, as 1 is refused.
  const std::vector<Case> cases = {
      {"extra key", [](Json& e) { e["extra"] = 1; }, fields},
      {"calibration extra key", [](Json& e) { e["calibration"]["extra"] = 1; }, fields},
      {"format", [](Json& e) { e["format"] = "vellox-mlx-cpu-program"; },
       "unsupported CPU envelope"},
      {"version 1.0", [](Json& e) { e["version"] = 1.0; }, "unsupported CPU envelope"},
      {"program digest", [](Json& e) { e["program_sha256"] = "x"; },
       "program_sha256 must be a lowercase SHA-256 digest"},
      {"machine digest", [](Json& e) { e["machine_dna_sha256"] = "x"; },
       "machine_dna_sha256 must be a lowercase SHA-256 digest"},
      {"4097 threads", [](Json& e) { e["cpu_threads"] = 4097; }, integer},
      {"0 threads", [](Json& e) { e["cpu_threads"] = 0; }, integer},
      {"combined RAM of 2^53",
       [](Json& e) {
         // The sum is 9007199254740990 + 2 = 9007199254740992, which is 2^53. The message names
         // the combined figure, so neither part is refused by itself.
         e["helper_ram_bytes"] = 9007199254740990LL;
         e["external_ram_bytes"] = 2;
       },
       "CPU envelope combined RAM exceeds its bound"},
      {"accepted false", [](Json& e) { e["calibration"]["accepted"] = false; }, calibration},
      {"accepted 1", [](Json& e) { e["calibration"]["accepted"] = 1; }, calibration},
      {"other threads", [](Json& e) { e["calibration"]["cpu_threads"] = 3; }, calibration},
      {"other machine",
       [](Json& e) { e["calibration"]["machine_dna_sha256"] = std::string(64, '7'); }, calibration},
      {"provenance", [](Json& e) { e["calibration"]["provenance_sha256"] = ""; },
       "CPU calibration provenance must be a lowercase SHA-256 digest"},
      {"peak of 0", [](Json& e) { e["calibration"]["peak_helper_ram_bytes"] = 0; }, integer},
      {"peak above the envelope",
       [](Json& e) { e["calibration"]["peak_external_ram_bytes"] = 1073741825; }, integer},
  };
  for (const Case& c : cases) {
    Json value = envelope();
    c.edit(value);
    EXPECT_EQ(refusal([&] { MlxCpuEnvelopeV1::from_dict(value); }), c.expected) << c.name;
  }
  Json most = envelope();
  // The thread count has to change in both places, or the calibration check would refuse the
  // envelope before the upper limit of 4096 was shown to be accepted.
  most["cpu_threads"] = 4096;
  most["calibration"]["cpu_threads"] = 4096;
  EXPECT_EQ(MlxCpuEnvelopeV1::from_dict(most).cpu_threads, 4096);
}

TEST(CpuAuthorityMetadata, ChecksBothListsAsOneSet) {
  Json other_program = program();
  // One changed field gives another document and so another digest, which makes this a second
  // program although its platform is the same.
  other_program["helper"]["bytes"] = 7;
  const std::string other_sha = MlxCpuProgramV1::from_dict(other_program).sha256;
  Json second_envelope = envelope();
  // Same program and same machine as `envelope()`, with another thread count. That is enough to
  // make it a separate entry and not a duplicate.
  second_envelope["cpu_threads"] = 2;
  second_envelope["calibration"]["cpu_threads"] = 2;
  // The broken entries fail as soon as they are read. Rows that pair them with a wrong count and
  // still expect the bound message show that both lists are counted before an entry is read.
  Json broken_envelope = envelope();
  broken_envelope["version"] = 2;
  Json broken_program = program();
  broken_program["version"] = 2;
  // The additional `format` member shows that the authority object may carry other members, unlike
  // a program or an envelope, where an extra key is refused.
  const auto authority = [](base::JsonArray programs, base::JsonArray envelopes) {
    return Json(base::JsonObject{{"codec_programs", Json(std::move(programs))},
                                 {"codec_profiles", Json(std::move(envelopes))},
                                 {"format", Json("ignored")}});
  };
  const char* bound = "CPU authority entries exceed their bound";
  struct Set {
    const char* name;
    Json value;
    const char* expected;
  };
  // The order fixed here is counts, then programs, then envelopes, then duplicates, then the
  // binding of each envelope to a listed program.
  const std::vector<Set> cases = {
      {"not an object", Json::array(), "CPU authority metadata must be an object"},
      {"no programs, malformed envelope", authority({}, {broken_envelope}), bound},
      {"129 programs", authority(base::JsonArray(129, broken_program), {}), bound},
      {"4097 envelopes", authority({program()}, base::JsonArray(4097, broken_envelope)), bound},
      {"programs not a list",
       Json(base::JsonObject{{"codec_programs", program()}, {"codec_profiles", Json::array()}}),
       bound},
      {"missing envelopes", Json(base::JsonObject{{"codec_programs", Json::array()}}), bound},
      {"program error before envelope error", authority({broken_program}, {broken_envelope}),
       "unsupported CPU program or protocol"},
      {"program twice", authority({program(), program()}, {}), "duplicate CPU program or envelope"},
      {"envelope twice", authority({program()}, {envelope(), envelope()}),
       "duplicate CPU program or envelope"},
      {"unbound envelope", authority({program()}, {envelope(std::string(64, '6'))}),
       "CPU envelope has no exact program binding"},
      {"duplicate reported before the unbound envelope",
       authority({program(), program()}, {envelope(std::string(64, '6'))}),
       "duplicate CPU program or envelope"},
  };
  for (const Set& c : cases) {
    EXPECT_EQ(refusal([&] { validate_cpu_authority_metadata(c.value); }), c.expected) << c.name;
  }

  const CpuAuthorityMetadata none = validate_cpu_authority_metadata(authority({program()}, {}));
  EXPECT_EQ(none.programs.size(), 1u);
  EXPECT_TRUE(none.envelopes.empty());
  // Two envelopes may share one program, and results keep the order of the input, which the index
  // checks below rely on.
  const CpuAuthorityMetadata both = validate_cpu_authority_metadata(
      authority({program(), other_program}, {envelope(), second_envelope, envelope(other_sha)}));
  ASSERT_EQ(both.programs.size(), 2u);
  ASSERT_EQ(both.envelopes.size(), 3u);
  EXPECT_EQ(both.programs[1].sha256, other_sha);
  EXPECT_EQ(both.envelopes[2].program_sha256, other_sha);

  base::JsonArray programs;
  base::JsonArray envelopes;
  programs.push_back(program());
  // With the program pushed above this makes 128, the largest count accepted. Helper sizes from
  // 101 to 227 give each one its own digest.
  for (int i = 1; i < 128; ++i) {
    Json distinct = program();
    distinct["helper"]["bytes"] = 100 + i;
    programs.push_back(std::move(distinct));
  }
  for (int i = 0; i < 4096; ++i) {
    Json distinct = envelope();
    // Hashing the texts "0" to "4095" gives distinct, well-formed digests. The calibration has to
    // carry the same one.
    distinct["machine_dna_sha256"] = format::sha256_bytes(std::to_string(i));
    distinct["calibration"]["machine_dna_sha256"] = distinct["machine_dna_sha256"];
    envelopes.push_back(std::move(distinct));
  }
  // All 4096 envelopes name the first program, so the other 127 have none, which is accepted.
  const CpuAuthorityMetadata most =
      validate_cpu_authority_metadata(authority(std::move(programs), std::move(envelopes)));
  EXPECT_EQ(most.programs.size(), 128u);
  EXPECT_EQ(most.envelopes.size(), 4096u);
}

}  // namespace
}  // namespace vellox::inference::mlx_cpu_program
