#include "vellox-razod-agent/src/documents/common_compute_installed_runner/mlx_cpu_program.hpp"

#include <set>
#include <string>
#include <vector>

#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"

namespace vellox_razod_agent::common_compute_installed_runner::mlx_cpu_program {
namespace {

namespace ccr = common_compute_runtime;
using base::Json;

constexpr std::uint64_t MAX_FILE_BYTES = 536870912;
constexpr std::uint64_t MAX_SAFE = 9007199254740991;

// The canonical text of a record, bounded; none when it has none or is too long.
std::optional<std::string> canonical_record(const Json& value) {
  std::string text;
  try {
    text = ccr::canonical_json(value);
  } catch (const ccr::CommonComputeRuntimeFailure&) {
    return std::nullopt;
  }
  if (text.size() > MAX_RECORD_BYTES) return std::nullopt;
  return text;
}

// The members of an object with exactly these keys.
bool exactly(const Json& value, std::initializer_list<std::string_view> names,
             std::initializer_list<const Json**> out) {
  if (!value.is_object() || value.as_object().size() != names.size()) return false;
  if (!ccr::members_of(value, names, out)) return false;
  for (const Json** member : out) {
    if (*member == nullptr) return false;
  }
  return true;
}

bool text_is(const Json* value, std::string_view expected) {
  return value->is_string() && value->as_string_view() == expected;
}
bool digest(const Json* value) {
  return value->is_string() && ccr::is_digest_text(value->as_string_view());
}
std::optional<std::uint64_t> unsigned_in(const Json* value, std::uint64_t low, std::uint64_t high) {
  const std::optional<std::uint64_t> number =
      value->is_integer() ? value->to_uint64() : std::nullopt;
  if (!number || *number < low || *number > high) return std::nullopt;
  return number;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A reserved device name of the Windows platform ("con", "com1", ...), as a piece cut at its first
// dot.
bool reserved_on_windows(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string piece(path.substr(start, end - start));
    piece = piece.substr(0, piece.find('.'));
    for (char& c : piece) c = lower(c);
    if (piece == "con" || piece == "prn" || piece == "aux" || piece == "nul") return true;
    if (piece.size() == 4 && (piece.starts_with("com") || piece.starts_with("lpt")) &&
        piece[3] >= '1' && piece[3] <= '9') {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// One CpuProgramFile; its path joins `paths` (lower-cased on Windows), which must not hold it.
bool program_file(const Json& value, bool windows, std::set<std::string>& paths,
                  std::optional<std::string_view> required_path, std::string* path_out) {
  const Json* path = nullptr;
  const Json* sha256 = nullptr;
  const Json* bytes = nullptr;
  if (!exactly(value, {"path", "sha256", "bytes"}, {&path, &sha256, &bytes})) return false;
  if (!path->is_string() || !path_is_normal(path->as_string_view())) return false;
  const std::string_view text = path->as_string_view();
  if (required_path && text != *required_path) return false;
  if (!digest(sha256) || !unsigned_in(bytes, 1, MAX_FILE_BYTES)) return false;
  std::string key(text);
  if (windows) {
    for (char& c : key) c = lower(c);
    if (reserved_on_windows(text)) return false;
  }
  if (!paths.insert(key).second) return false;
  if (path_out) *path_out = std::string(text);
  return true;
}

bool program_manifest(const Json& element) {
  const Json* format = nullptr;
  const Json* version = nullptr;
  const Json* platform = nullptr;
  const Json* backend = nullptr;
  const Json* protocol = nullptr;
  const Json* helper_argument = nullptr;
  const Json* helper = nullptr;
  const Json* libraries = nullptr;
  const Json* cargo_features = nullptr;
  const Json* build_source = nullptr;
  const Json* managed_source = nullptr;
  const Json* max_batches = nullptr;
  const Json* max_payload = nullptr;
  if (!exactly(
          element,
          {"format", "version", "platform", "backend", "protocol", "helper_argument", "helper",
           "libraries", "cargo_features", "build_source_binding_sha256",
           "managed_cpu_source_sha256", "max_batches", "max_payload_bytes"},
          {&format, &version, &platform, &backend, &protocol, &helper_argument, &helper, &libraries,
           &cargo_features, &build_source, &managed_source, &max_batches, &max_payload})) {
    return false;
  }
  const std::string_view name = platform->as_string_view();
  const bool windows = name == "windows-x64";
  if (!text_is(format, "vellox-mlx-cpu-program") || !unsigned_in(version, 1, 1) ||
      !text_is(backend, "cpu") || !text_is(protocol, "VXMC1") ||
      !text_is(helper_argument, "--common-managed-cpu") || !digest(build_source) ||
      !digest(managed_source) || !unsigned_in(max_batches, 64, 64) ||
      !unsigned_in(max_payload, 67108864, 67108864)) {
    return false;
  }
  if (!cargo_features->is_array()) return false;
  std::vector<std::string_view> features = {"mlx-gpu", "mlx-resource-plan"};
  if (windows) features.emplace_back("windows-source-nasm");
  const base::JsonArray& given = cargo_features->as_array();
  if (given.size() != features.size()) return false;
  for (std::size_t i = 0; i < features.size(); ++i) {
    if (!text_is(&given[i], features[i])) return false;
  }
  std::set<std::string> paths;
  if (!program_file(*helper, windows, paths,
                    windows ? "vellox-mlx-compute-helper.exe" : "vellox-mlx-compute-helper",
                    nullptr)) {
    return false;
  }
  if (!libraries->is_array() || libraries->as_array().size() > 32) return false;
  std::string previous;
  bool first = true;
  for (const Json& library : libraries->as_array()) {
    std::string path;
    if (!program_file(library, windows, paths, std::nullopt, &path)) return false;
    if (!first && !(previous < path)) return false;
    previous = std::move(path);
    first = false;
  }
  return true;
}

bool envelope_manifest(const Json& element, const std::set<std::string>& programs) {
  const Json* format = nullptr;
  const Json* version = nullptr;
  const Json* program = nullptr;
  const Json* machine = nullptr;
  const Json* threads = nullptr;
  const Json* helper_ram = nullptr;
  const Json* external_ram = nullptr;
  const Json* calibration = nullptr;
  if (!exactly(element,
               {"format", "version", "program_sha256", "machine_dna_sha256", "cpu_threads",
                "helper_ram_bytes", "external_ram_bytes", "calibration"},
               {&format, &version, &program, &machine, &threads, &helper_ram, &external_ram,
                &calibration})) {
    return false;
  }
  const auto helper = unsigned_in(helper_ram, 1, MAX_SAFE);
  const auto external = unsigned_in(external_ram, 1, MAX_SAFE);
  const auto thread_count = unsigned_in(threads, 1, 4096);
  if (!text_is(format, "vellox-mlx-cpu-envelope") || !unsigned_in(version, 1, 1) ||
      !digest(program) || !digest(machine) || !thread_count || !helper || !external ||
      *helper > MAX_SAFE - *external) {
    return false;
  }
  const Json* c_program = nullptr;
  const Json* c_machine = nullptr;
  const Json* c_threads = nullptr;
  const Json* peak_helper = nullptr;
  const Json* peak_external = nullptr;
  const Json* provenance = nullptr;
  const Json* accepted = nullptr;
  if (!exactly(*calibration,
               {"program_sha256", "machine_dna_sha256", "cpu_threads", "peak_helper_ram_bytes",
                "peak_external_ram_bytes", "provenance_sha256", "accepted"},
               {&c_program, &c_machine, &c_threads, &peak_helper, &peak_external, &provenance,
                &accepted})) {
    return false;
  }
  if (!text_is(c_program, program->as_string_view()) ||
      !text_is(c_machine, machine->as_string_view()) ||
      unsigned_in(c_threads, 1, 4096) != thread_count || !unsigned_in(peak_helper, 1, *helper) ||
      !unsigned_in(peak_external, 1, *external) || !digest(provenance) || !accepted->is_bool() ||
      !accepted->as_bool()) {
    return false;
  }
  return programs.contains(std::string(program->as_string_view()));
}

}  // namespace

bool path_is_normal(std::string_view path) {
  if (path.empty() || path.size() > 4096) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (piece.empty() || piece == "." || piece == ".." || piece.back() == '.') return false;
    for (const char c : piece) {
      const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
      if (!allowed) return false;
    }
    if (end == path.size()) return true;
    start = end + 1;
  }
}

BridgeCheck validate_authority_metadata(const Json& document) {
  constexpr BridgeError INVALID = BridgeError::InvalidManifest;
  const Json* programs = document.is_object() ? document.find("codec_programs") : nullptr;
  const Json* profiles = document.is_object() ? document.find("codec_profiles") : nullptr;
  if (!programs || !profiles || !programs->is_array() || !profiles->is_array()) return INVALID;
  const base::JsonArray& program_list = programs->as_array();
  if (program_list.empty() || program_list.size() > MAX_PROGRAMS ||
      profiles->as_array().size() > MAX_ENVELOPES) {
    return INVALID;
  }
  std::set<std::string> program_digests;
  for (const Json& element : program_list) {
    const Json* platform = element.is_object() ? element.find("platform") : nullptr;
    if (!platform || !platform->is_string()) return INVALID;
    const std::string_view name = platform->as_string_view();
    if (name != "linux-x64" && name != "macos-arm64" && name != "windows-x64") return INVALID;
    const std::optional<std::string> text = canonical_record(element);
    if (!text || !program_manifest(element)) return INVALID;
    if (!program_digests.insert(ccr::sha256_hex(*text)).second) return INVALID;
  }
  std::set<std::string> envelope_digests;
  for (const Json& element : profiles->as_array()) {
    const std::optional<std::string> text = canonical_record(element);
    if (!text || !envelope_manifest(element, program_digests)) return INVALID;
    if (!envelope_digests.insert(ccr::sha256_hex(*text)).second) return INVALID;
  }
  return std::nullopt;
}

}  // namespace vellox_razod_agent::common_compute_installed_runner::mlx_cpu_program
