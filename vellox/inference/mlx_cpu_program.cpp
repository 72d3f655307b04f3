/*
 * Checks JSON descriptions of a CPU helper program, of the host envelope it was calibrated for and
 * of the metadata listing both, and turns them into records. A record is returned only after its
 * checks have passed; a broken rule throws InferenceContractError. The set of field names is
 * checked before any field is read, because later lookups dereference their result without a test.
 * Program and envelope records carry their canonical text and its SHA-256. That digest is the
 * program's identity: envelopes name their program by it, and the authority check joins the two
 * lists through it.
 */
#include "vellox/inference/mlx_cpu_program.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <set>

#include "base/text.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/inference/contracts.hpp"

namespace vellox::inference::mlx_cpu_program {
namespace {

using base::Json;
using contracts::InferenceContractError;

// Being noreturn, it lets the code after a failed check rely on the condition, as when an optional
// is dereferenced.
[[noreturn]] void fail(const char* message) { throw InferenceContractError(message); }

// 2^53 - 1, the end of the range in which a double holds every integer exactly.
constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;
constexpr std::size_t MAX_PATH_BYTES = 4096;
constexpr std::string_view HELPER_NAME = "vellox-mlx-compute-helper";

// Names must match exactly: a missing field and an unknown one are both refused. Adding a name
// here therefore makes every existing document invalid.
const std::set<std::string> PROGRAM_FIELDS = {"format",
                                              "version",
                                              "platform",
                                              "backend",
                                              "protocol",
                                              "helper_argument",
                                              "max_batches",
                                              "max_payload_bytes",
                                              "cargo_features",
                                              "helper",
                                              "libraries",
                                              "build_source_binding_sha256",
                                              "managed_cpu_source_sha256"};
const std::set<std::string> FILE_FIELDS = {"path", "sha256", "bytes"};
const std::set<std::string> ENVELOPE_FIELDS = {
    "format",      "version",          "program_sha256",     "machine_dna_sha256",
    "cpu_threads", "helper_ram_bytes", "external_ram_bytes", "calibration"};
// The first three names repeat fields of the surrounding envelope, and their values must agree
// with it.
const std::set<std::string> CALIBRATION_FIELDS = {"program_sha256",
                                                  "machine_dna_sha256",
                                                  "cpu_threads",
                                                  "accepted",
                                                  "provenance_sha256",
                                                  "peak_helper_ram_bytes",
                                                  "peak_external_ram_bytes"};

// With distinct keys, equal size plus every key known means the two sets are equal. {"path",
// "sha256", "size"} has the right count for a file but fails on "size". Callers depend on this to
// dereference find() unchecked. The result refers into value, which must outlive it.
const base::JsonObject& object(const Json& value, const std::set<std::string>& fields) {
  if (!value.is_object() || value.size() != fields.size()) {
    fail("CPU program fields differ from the contract");
  }
  for (const auto& member : value.as_object()) {
    if (!fields.contains(std::string(member.key)))
      fail("CPU program fields differ from the contract");
  }
  return value.as_object();
}

// Accepts 1 to maximum inclusive. Zero, negative numbers and integers for which to_int64 yields
// nothing all fail the same way.
std::int64_t integer(const Json& value, std::int64_t maximum) {
  const std::optional<std::int64_t> number = value.is_integer() ? value.to_int64() : std::nullopt;
  if (!number || *number < 1 || *number > maximum) fail("CPU program integer is out of range");
  return *number;
}

bool is_text(const Json& value, std::string_view expected) {
  return value.is_string() && value.as_string_view() == expected;
}

// If to_int64 yields no value, the empty optional compares unequal, so such a number counts as a
// mismatch.
bool is_integer_equal(const Json& value, std::int64_t expected) {
  return value.is_integer() && value.to_int64() == expected;
}

// Explicit ASCII ranges keep the answer independent of the locale. Backslash, colon and space are
// outside the set.
bool path_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// Empty pieces are kept so that the caller can refuse them: "a//b" gives "a", "", "b", and an
// empty path gives one empty piece. The views point into path and must not outlive it.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// One or more segments of [A-Za-z0-9_.-] joined by single slashes, none ending with ".".
bool is_valid_path(const Json& value) {
  if (!value.is_string()) return false;
  const std::string_view path = value.as_string_view();
  if (path.size() > MAX_PATH_BYTES) return false;
  const std::vector<std::string_view> parts = segments(path);
  // Refusing empty parts rules out the empty path, a leading or trailing slash and a double slash.
  // It must come before the test below, since back() on an empty view is undefined.
  for (std::string_view part : parts) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), path_char)) return false;
  }
  // A final dot covers "." and "..", so a path cannot climb out of its directory, and also names
  // such as "lib.", whose last dot Windows drops.
  return std::none_of(parts.begin(), parts.end(),
                      [](std::string_view part) { return part.back() == '.'; });
}

struct FileEntry {
  std::string path;
  std::string sha256;
  std::int64_t bytes = 0;
};

// The size must be at least 1, so an empty file is refused.
FileEntry file_entry(const Json& value) {
  const base::JsonObject& entry = object(value, FILE_FIELDS);
  const Json& path = *entry.find("path");
  if (!is_valid_path(path)) fail("CPU program file path is invalid");
  FileEntry file;
  file.path = path.as_string();
  file.sha256 = contracts::detail::sha256(*entry.find("sha256"), "CPU program file digest");
  file.bytes = integer(*entry.find("bytes"), MAX_NATIVE_BYTES);
  return file;
}

// Folds only A to Z, whatever the locale, which is enough because accepted paths are plain ASCII.
std::string ascii_lower(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// "con", "prn", "aux", "nul", "com1".."com9", "lpt1".."lpt9", judged on the part before the first
// dot, case folded.
bool is_windows_device(std::string_view segment) {
  // "NUL.txt" has the stem "nul" and is reserved. "com0" and "com10" are not: the first fails the
  // digit range and the second the length of 4, which also guards stem[3].
  const std::string stem = ascii_lower(segment.substr(0, segment.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

// Checks run from the fixed values through features, helper and libraries to rules across all
// files. The record is filled only at the end, so a failure leaves nothing half built.
MlxCpuProgramV1 MlxCpuProgramV1::from_dict(const Json& value) {
  const base::JsonObject& program = object(value, PROGRAM_FIELDS);
  const auto member = [&](std::string_view key) -> const Json& { return *program.find(key); };

  const Json& platform = member("platform");
  // These fields are fixed values, not limits a document may choose: a max_batches of 32 is
  // refused just as 128 is. The payload figure is 64 MiB.
  const bool supported = is_text(member("format"), FORMAT) && member("version").is_integer() &&
                         member("version").to_int64() == 1 && platform.is_string() &&
                         std::find(std::begin(PLATFORMS), std::end(PLATFORMS),
                                   platform.as_string_view()) != std::end(PLATFORMS) &&
                         is_text(member("backend"), "cpu") &&
                         is_text(member("protocol"), "VXMC1") &&
                         is_text(member("helper_argument"), "--common-managed-cpu") &&
                         is_integer_equal(member("max_batches"), 64) &&
                         is_integer_equal(member("max_payload_bytes"), 67108864);
  if (!supported) fail("unsupported CPU program or protocol");
  const bool windows = platform.as_string_view() == "windows-x64";

  // Order counts as well as content, because the arrays are compared position by position;
  // windows-x64 needs a third entry at the end.
  Json expected_features = Json(base::JsonArray{Json("mlx-gpu"), Json("mlx-resource-plan")});
  if (windows) expected_features.as_array().push_back(Json("windows-source-nasm"));
  const Json& features = member("cargo_features");
  // The sizes must be compared first, since this form of std::equal reads as many elements from
  // the second range as the first one has.
  if (!features.is_array() || features.size() != expected_features.size() ||
      !std::equal(features.as_array().begin(), features.as_array().end(),
                  expected_features.as_array().begin(),
                  [](const Json& a, const Json& b) { return a.is_string() && a == b; })) {
    fail("CPU program requires its complete managed recipe");
  }

  const FileEntry helper = file_entry(member("helper"));
  // The whole path is compared, so the helper cannot lie in a subdirectory.
  if (helper.path != std::string(HELPER_NAME) + (windows ? ".exe" : "")) {
    fail("CPU program helper name differs");
  }

  const Json& libraries = member("libraries");
  // The count is bounded before any entry is parsed. An empty list is allowed.
  if (!libraries.is_array() || libraries.size() > MAX_LIBRARIES) {
    fail("CPU program libraries exceed their bound");
  }
  // The helper takes index 0 so that the reserved-name and duplicate checks cover it together with
  // the libraries.
  std::vector<FileEntry> files = {helper};
  for (const Json& library : libraries.as_array()) files.push_back(file_entry(library));

  if (windows) {
    // Every segment is tested, not just the file name: "lib/aux/x.dll" is refused for its
    // directory.
    for (const FileEntry& file : files) {
      for (std::string_view segment : segments(file.path)) {
        if (is_windows_device(segment)) fail("CPU program file path is reserved on Windows");
      }
    }
  }
  std::set<std::string> names;
  // Two paths that differ only in case name one file on Windows, so "A.dll" and "a.dll" collide
  // there but count as two elsewhere. A set smaller than the list reveals a repeat.
  for (const FileEntry& file : files) names.insert(windows ? ascii_lower(file.path) : file.path);
  if (names.size() != files.size()) fail("CPU program repeats a file path");
  // Byte order of the given paths; the helper is not part of it.
  for (std::size_t i = 2; i < files.size(); ++i) {
    // The loop starts at 2 because files[1] is the first library and has no predecessor to compare
    // with. Case is not folded here, so "B.dll" comes before "a.dll".
    if (!(files[i - 1].path < files[i].path)) fail("CPU program libraries must be ordered");
  }

  // Called for their checks alone. Both digests stay in the document text and get no field of
  // their own in the record.
  contracts::detail::sha256(member("build_source_binding_sha256"), "build_source_binding_sha256");
  contracts::detail::sha256(member("managed_cpu_source_sha256"), "managed_cpu_source_sha256");

  MlxCpuProgramV1 record;
  // The size limit applies to the canonical text, not to the input's layout. The digest is taken
  // over the same text, so it also covers fields that are not copied into the record.
  record.document = format::canonical_json(value);
  if (record.document.size() > MAX_DOCUMENT_BYTES) fail("CPU program exceeds its metadata limit");
  record.platform = platform.as_string();
  record.sha256 = format::sha256_bytes(record.document);
  record.helper_sha256 = helper.sha256;
  record.helper_bytes = helper.bytes;
  return record;
}

// The size is tested before parsing, so oversized input costs no parsing work.
MlxCpuProgramV1 MlxCpuProgramV1::from_bytes(std::string_view raw) {
  if (raw.empty() || raw.size() > MAX_DOCUMENT_BYTES)
    fail("CPU program metadata is not bounded bytes");
  std::optional<MlxCpuProgramV1> record;
  try {
    // A repeated key keeps its last value, as the program's producers read it; the canonical
    // comparison below then refuses the document.
    const Json value = base::parse_json(raw, base::JsonReadOptions::lenient());
    record = from_dict(value);
  } catch (const InferenceContractError&) {
    // The specific reason stays reachable as the nested exception, while the caller sees one
    // general message.
    std::throw_with_nested(InferenceContractError("invalid CPU program metadata"));
  } catch (const base::JsonParseError&) {
    std::throw_with_nested(InferenceContractError("invalid CPU program metadata"));
  }
  // Only bytes identical to the canonical form pass, so one program has one accepted spelling and
  // a hash of raw equals the record's. Extra whitespace is enough to fail. The check stands
  // outside the try block, so its message is not wrapped.
  if (record->document != raw) fail("CPU program metadata is not canonical");
  return *std::move(record);
}

// The envelope's own values are read first because the calibration is then judged against them.
MlxCpuEnvelopeV1 MlxCpuEnvelopeV1::from_dict(const Json& value) {
  const base::JsonObject& envelope = object(value, ENVELOPE_FIELDS);
  const auto member = [&](std::string_view key) -> const Json& { return *envelope.find(key); };
  if (!is_text(member("format"), "vellox-mlx-cpu-envelope") ||
      !is_integer_equal(member("version"), 1)) {
    fail("unsupported CPU envelope");
  }
  MlxCpuEnvelopeV1 record;
  record.program_sha256 = contracts::detail::sha256(member("program_sha256"), "program_sha256");
  record.machine_dna_sha256 =
      contracts::detail::sha256(member("machine_dna_sha256"), "machine_dna_sha256");
  record.cpu_threads = integer(member("cpu_threads"), 4096);
  record.helper_ram_bytes = integer(member("helper_ram_bytes"), MAX_SAFE_INTEGER);
  record.external_ram_bytes = integer(member("external_ram_bytes"), MAX_SAFE_INTEGER);
  // Each term is at most 2^53 - 1, so the sum stays below 2^54 and cannot overflow. The pair 2^53
  // - 1 and 1 passes singly but fails here.
  if (record.helper_ram_bytes + record.external_ram_bytes > MAX_SAFE_INTEGER) {
    fail("CPU envelope combined RAM exceeds its bound");
  }

  const base::JsonObject& calibration = object(member("calibration"), CALIBRATION_FIELDS);
  const auto measured = [&](std::string_view key) -> const Json& { return *calibration.find(key); };
  const Json& accepted = measured("accepted");
  // A calibration counts only for the same program, machine and thread count, and only if accepted
  // is the boolean true. The type test must precede as_bool().
  if (!is_text(measured("program_sha256"), record.program_sha256) ||
      !is_text(measured("machine_dna_sha256"), record.machine_dna_sha256) ||
      !measured("cpu_threads").is_integer() ||
      measured("cpu_threads").to_int64() != record.cpu_threads || !accepted.is_bool() ||
      !accepted.as_bool()) {
    fail("CPU calibration differs from its program or host envelope");
  }
  contracts::detail::sha256(measured("provenance_sha256"), "CPU calibration provenance");
  // The envelope's amounts serve as upper limits for the measured peaks: with helper_ram_bytes at
  // 1000, a peak of 1000 passes, while 1001 and 0 fail.
  integer(measured("peak_helper_ram_bytes"), record.helper_ram_bytes);
  integer(measured("peak_external_ram_bytes"), record.external_ram_bytes);

  record.document = format::canonical_json(value);
  record.sha256 = format::sha256_bytes(record.document);
  return record;
}

// Other keys in the metadata are ignored, unlike in the records it contains, so the two lists are
// looked up by pointer and tested for null. At least one program is required, but the envelope
// list may be empty.
CpuAuthorityMetadata validate_cpu_authority_metadata(const Json& value) {
  if (!value.is_object()) fail("CPU authority metadata must be an object");
  const Json* programs = value.find("codec_programs");
  const Json* envelopes = value.find("codec_profiles");
  if (programs == nullptr || envelopes == nullptr || !programs->is_array() ||
      programs->size() < 1 || programs->size() > MAX_PROGRAMS || !envelopes->is_array() ||
      envelopes->size() > MAX_ENVELOPES) {
    fail("CPU authority entries exceed their bound");
  }
  CpuAuthorityMetadata metadata;
  for (const Json& entry : programs->as_array()) {
    metadata.programs.push_back(MlxCpuProgramV1::from_dict(entry));
  }
  for (const Json& entry : envelopes->as_array()) {
    metadata.envelopes.push_back(MlxCpuEnvelopeV1::from_dict(entry));
  }
  // The sets hold views into the records' strings, so they are filled only after both vectors are
  // complete; growing a vector later could leave the views dangling.
  std::set<std::string_view> identities;
  for (const MlxCpuProgramV1& program : metadata.programs) identities.insert(program.sha256);
  std::set<std::string_view> envelope_identities;
  for (const MlxCpuEnvelopeV1& envelope : metadata.envelopes) {
    envelope_identities.insert(envelope.sha256);
  }
  // Duplicates are judged by digest: two entries with the same canonical text collapse into one
  // set element, and the counts then differ.
  if (identities.size() != metadata.programs.size() ||
      envelope_identities.size() != metadata.envelopes.size()) {
    fail("duplicate CPU program or envelope");
  }
  // Several envelopes may name the same program, and a program without an envelope is accepted;
  // only an envelope whose program is not listed is refused.
  for (const MlxCpuEnvelopeV1& envelope : metadata.envelopes) {
    if (!identities.contains(envelope.program_sha256)) {
      fail("CPU envelope has no exact program binding");
    }
  }
  return metadata;
}

}  // namespace vellox::inference::mlx_cpu_program
