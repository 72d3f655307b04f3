/*
 * Describes what this machine offers for inference and derives a reduced form of that description
 * for discovery. discover_inference_capabilities combines platform, processor, memory and GPU
 * facts with the approved catalog and the benchmark summaries, then seals the manifest with a
 * digest of its content. The NVIDIA facts come from running nvidia-smi: a tool that is absent,
 * slow or failing means no devices, but output that cannot be understood fails the whole call.
 * discovery_capability_projection takes a finished manifest as loose JSON, checks its outline, and
 * keeps totals and chosen members in place of the device entries.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "base/process.hpp"
#include "base/text.hpp"
#include "platform/scan_tools.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/network/compute_inference_adapter/compute_inference_adapter.hpp"

namespace vellox::compute_inference_adapter {

using base::Json;
using detail::fail;

namespace {

constexpr const char* PROBE = "compute_inference_invalid_capability_probe";
constexpr std::int64_t MIB = 1048576;

// Python's line boundaries: LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, LS and PS.
std::vector<std::string_view> split_lines(std::string_view text) {
  // Returns views into text without the line breaks, so text must outlive them. Two breaks in a
  // row give an empty line, but a break at the very end adds none: "a\n" is one line.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t width = 0;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      // CR LF is taken as a single break; otherwise each such ending would add an empty line.
      width = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      width = 1;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x85) {
      // NEL takes two bytes in UTF-8. The lead byte with another successor is an ordinary
      // character and is kept.
      width = 2;
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // LS and PS differ only in their third byte, and the length test comes first so that it is
      // not read past the end.
      width = 3;
    }
    if (width == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += width;
    start = i;
  }
  // Keeps a last line that has no break after it.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Converts to bytes, for example 24576 to 25769803776. The limits are tested by division because
// the product itself could overflow. Negative numbers pass through here and are refused by the
// caller's range check.
std::int64_t mebibytes(std::string_view field) {
  const std::optional<std::int64_t> value = base::parse_decimal_integer(field);
  // A size beyond 64-bit bytes is refused rather than wrapped.
  if (!value || *value > INT64_MAX / MIB || *value < INT64_MIN / MIB) fail(PROBE);
  return *value * MIB;
}

}  // namespace

std::int64_t logical_cpu_count() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when it has no answer, and the result is then 1, so callers get a positive
  // count.
  return count > 0 ? count : 1;
}

HostPlatform host_platform() {
  // Zeroed so that the fields are terminated strings even if uname fills in nothing.
  struct utsname names {};
  ::uname(&names);
  HostPlatform out{base::case_fold(names.sysname), base::case_fold(names.machine)};
  // Systems name the same processor differently. The catalog filter compares these strings
  // exactly, so each architecture needs a single spelling.
  if (out.architecture == "amd64") out.architecture = "x86_64";
  if (out.architecture == "aarch64") out.architecture = "arm64";
  return out;
}

// Returns total and available bytes, or {0, 0} when they cannot be told. The two are dropped
// together, so no caller sees a total paired with a bad available figure.
std::pair<std::int64_t, std::int64_t> host_memory() {
  const long page = ::sysconf(_SC_PAGE_SIZE);
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long free_pages = ::sysconf(_SC_AVPHYS_PAGES);
  // sysconf reports failure as -1. The division tests the product before it is formed: with
  // 4096-byte pages the limit is 2^51 - 1 pages.
  if (page <= 0 || pages < 0 || free_pages < 0 || pages > INT64_MAX / page ||
      free_pages > INT64_MAX / page) {
    return {0, 0};
  }
  const std::int64_t total = static_cast<std::int64_t>(page) * pages;
  const std::int64_t available = static_cast<std::int64_t>(page) * free_pages;
  if (total > 0 && available >= 0 && available <= total) return {total, available};
  return {0, 0};
}

// The six columns must match the order of the query in probe_nvidia_devices, so change both
// together. One bad line fails the whole parse instead of returning the devices read so far.
std::vector<Json> parse_nvidia_smi_csv(std::string_view text, const Json& device_binding_sha256) {
  const std::string& binding = detail::digest(device_binding_sha256);
  std::vector<Json> devices;
  for (std::string_view line : split_lines(text)) {
    if (base::strip_unicode_space(line).empty()) continue;
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = line.find(',', start);
      // On the last field comma is npos, and substr cuts the oversized length at the end of the
      // line.
      fields.push_back(base::strip_unicode_space(line.substr(start, comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // There is no quoting, so a comma inside a device name gives a seventh field and is refused.
    if (fields.size() != 6) fail(PROBE);
    const std::string display = base::case_fold(fields[4]);
    if (fields[0].empty() || fields[1].empty() || (display != "enabled" && display != "disabled")) {
      fail(PROBE);
    }
    const std::int64_t total = mebibytes(fields[2]);
    const std::int64_t free = mebibytes(fields[3]);
    // A card with no memory is refused, while one that is entirely free is fine.
    if (total <= 0 || free < 0 || free > total) fail(PROBE);
    Json entry = Json::object();
    entry["class"] = "gpu";
    entry["backend_class"] = "cuda";
    // Puts a hash in the entry in place of the raw UUID. With the binding mixed in, the same card
    // has a different reference under another binding, and the zero byte marks where the binding
    // ends.
    entry["device_ref_sha256"] =
        format::sha256_bytes(binding + std::string(1, '\0') + std::string(fields[0]));
    entry["model"] = std::string(fields[1]);
    entry["memory_total_bytes"] = total;
    entry["memory_free_bytes"] = free;
    entry["display_active"] = display == "enabled";
    entry["compute_capability"] = std::string(fields[5]);
    entry["shared_memory"] = false;
    devices.push_back(std::move(entry));
  }
  return devices;
}

// There are three outcomes: no value when the tool is not found, cannot be started or runs out of
// time; status -1 with no output when a signal ended it; otherwise the exit status and its output.
std::optional<ToolRun> run_search_path_tool(const std::vector<std::string>& argv) {
  const char* path = std::getenv("PATH");
  // An empty argv throws at at(0), and an unset PATH is searched as an empty one.
  const std::optional<std::filesystem::path> program =
      platform::find_on_search_path(argv.at(0), path != nullptr ? path : "");
  if (!program) return std::nullopt;
  base::process::CaptureOptions options;
  options.argv = argv;
  // Runs the very file the search found, so the name is not looked up a second time.
  options.argv[0] = program->string();
  options.environment = base::process::current_environment();
  options.max_output_bytes = 1u << 20;
  // The steady clock keeps the two-second limit true if the wall clock is changed during the run.
  options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  try {
    const base::process::CapturedRun run = base::process::run_captured(options);
    // A tool ended by a signal did not answer.
    if (!run.status.code) return ToolRun{-1, {}};
    return ToolRun{*run.status.code, run.out};
  } catch (const base::process::RunTimeout&) {
  } catch (const std::system_error&) {
  }
  return std::nullopt;
}

std::vector<Json> probe_nvidia_devices(const Json& device_binding_sha256,
                                       const ToolRunner& runner) {
  // noheader removes a title row that would be parsed as a device, and nounits leaves bare numbers
  // for mebibytes to read.
  const std::optional<ToolRun> run =
      runner({"nvidia-smi",
              "--query-gpu=uuid,name,memory.total,memory.free,display_active,"
              "compute_cap",
              "--format=csv,noheader,nounits"});
  // A machine without an NVIDIA card is normal, so no usable answer becomes an empty list and not
  // an error.
  if (!run || run->exit_status != 0) return {};
  return parse_nvidia_smi_csv(run->standard_output, device_binding_sha256);
}

// The host and the NVIDIA probe can be replaced through discovery, but memory and processor count
// are read from the real machine in each case.
Json discover_inference_capabilities(const CapabilityDiscovery& discovery) {
  const std::string& binding = detail::digest(discovery.device_binding_sha256);
  const std::int64_t observed = detail::integer(discovery.observed_unix);
  const HostPlatform host = discovery.host ? discovery.host() : host_platform();
  const auto [total, available] = host_memory();
  std::vector<Json> devices = discovery.nvidia_probe ? discovery.nvidia_probe(Json(binding))
                                                     : probe_nvidia_devices(Json(binding));
  // This GPU uses the system's own memory, so it reports the host figures and sets shared_memory,
  // which keeps them out of the projection's VRAM sum.
  if (host.system == "darwin" && host.architecture == "arm64") {
    for (const ApprovedRuntimeV1& runtime : discovery.catalog.runtimes) {
      if (runtime.backend_class != "metal") continue;
      Json entry = Json::object();
      entry["class"] = "integrated-gpu";
      entry["backend_class"] = "metal";
      entry["device_ref_sha256"] =
          format::sha256_bytes(binding + std::string(1, '\0') + "apple-unified-gpu");
      entry["model"] = "Apple Silicon";
      entry["memory_total_bytes"] = total;
      entry["memory_free_bytes"] = available;
      // Null says that the state is not known here, which false would not.
      entry["display_active"] = nullptr;
      entry["compute_capability"] = nullptr;
      entry["shared_memory"] = true;
      devices.push_back(std::move(entry));
      // There is one such GPU however many Metal runtimes the catalog lists.
      break;
    }
  }
  if (discovery.observations.size() > MAX_CAPABILITY_OBSERVATIONS) {
    fail("compute_inference_invalid_benchmark");
  }
  const auto strings = [](const std::vector<std::string>& values) {
    Json out = Json::array();
    for (const std::string& value : values) out.as_array().emplace_back(value);
    return out;
  };
  Json manifest = Json::object();
  manifest["format"] = "vellox-compute-inference-capability-v1";
  manifest["version"] = 1;
  manifest["observed_unix"] = observed;
  manifest["device_binding_sha256"] = binding;
  manifest["platform"] = host.system;
  manifest["architecture"] = host.architecture;
  manifest["cpu"]["logical_threads"] = logical_cpu_count();
  manifest["ram"]["memory_total_bytes"] = total;
  manifest["ram"]["memory_available_bytes"] = available;
  manifest["devices"] = Json(base::JsonArray(devices.begin(), devices.end()));
  Json runtimes = Json::array();
  for (const ApprovedRuntimeV1& runtime : discovery.catalog.runtimes) {
    // Runtimes are tied to a platform, so only those for this host are listed. Models and kernels
    // below are listed without a filter.
    if (runtime.platform != host.system || runtime.architecture != host.architecture) continue;
    Json entry = Json::object();
    entry["runtime_pack_sha256"] = runtime.runtime_pack_sha256;
    entry["workloads"] = strings(runtime.workloads);
    entry["platform"] = runtime.platform;
    entry["architecture"] = runtime.architecture;
    entry["backend_class"] = runtime.backend_class;
    runtimes.as_array().push_back(std::move(entry));
  }
  manifest["runtimes"] = std::move(runtimes);
  Json models = Json::array();
  for (const ApprovedModelV1& model : discovery.catalog.models) {
    Json entry = Json::object();
    entry["model_artifact_sha256"] = model.artifact_sha256;
    entry["artifact_bytes"] = model.artifact_bytes;
    entry["workloads"] = strings(model.workloads);
    entry["maximum_context_tokens"] = model.maximum_context_tokens;
    entry["maximum_input_tokens"] = model.maximum_input_tokens;
    entry["maximum_output_tokens"] = model.maximum_output_tokens;
    entry["maximum_embedding_dimensions"] = model.maximum_embedding_dimensions;
    entry["maximum_audio_duration_millis"] = model.maximum_audio_duration_millis;
    models.as_array().push_back(std::move(entry));
  }
  manifest["models"] = std::move(models);
  Json kernels = Json::array();
  for (const ApprovedKernelV1& kernel : discovery.catalog.kernels) {
    Json entry = Json::object();
    entry["kernel_sha256"] = kernel.kernel_sha256;
    entry["kernel_id"] = kernel.kernel_id;
    entry["kernel_revision"] = kernel.kernel_revision;
    entry["workload_id"] = kernel.workload_id;
    kernels.as_array().push_back(std::move(entry));
  }
  manifest["kernels"] = std::move(kernels);
  const std::vector<Json> summaries = summarize_benchmarks(discovery.observations);
  manifest["benchmarks"] = Json(base::JsonArray(summaries.begin(), summaries.end()));
  // This refers into the manifest, so finish with it before adding another member, which may move
  // it. The claim about raw UUIDs rests on parse_nvidia_smi_csv storing a hash.
  Json& privacy = manifest["privacy"];
  privacy["contains_paths"] = false;
  privacy["contains_prompts"] = false;
  privacy["contains_outputs"] = false;
  privacy["contains_raw_device_uuid"] = false;
  // The digest covers the manifest without this member, so new members belong above this line, and
  // whoever checks the digest must take the member out first.
  manifest["capability_manifest_sha256"] = detail::document_sha256(manifest);
  return manifest;
}

// The format, the four lists and the digest must be in order or the call fails. Most gaps further
// in are milder and turn into null or are skipped.
Json discovery_capability_projection(const Json& snapshot) {
  const auto member = [&](std::string_view key) -> const Json* {
    return snapshot.is_object() ? snapshot.find(key) : nullptr;
  };
  const Json* format = member("format");
  if (format == nullptr || !format->is_string() ||
      format->as_string_view() != "vellox-compute-inference-capability-v1") {
    fail(PROBE);
  }
  const Json* devices = member("devices");
  const Json* models = member("models");
  const Json* runtimes = member("runtimes");
  const Json* benchmarks = member("benchmarks");
  for (const Json* list : {devices, models, runtimes, benchmarks}) {
    if (list == nullptr || !list->is_array()) fail(PROBE);
  }
  const Json* manifest_digest = member("capability_manifest_sha256");
  static const Json absent;
  // A missing digest is handed on as null, so the absent and the malformed case go through one
  // check.
  const std::string source = detail::digest(manifest_digest != nullptr ? *manifest_digest : absent);

  // Looks up a member and yields null when the parent is no object or lacks the key, which lets a
  // partial entry pass without a test at each use.
  const auto copied = [&](const Json* object, std::string_view key) {
    if (object == nullptr || !object->is_object()) return Json(nullptr);
    const Json* value = object->find(key);
    return value != nullptr ? *value : Json(nullptr);
  };
  std::int64_t vram = 0;
  std::set<std::string> backends;
  for (const Json& device : devices->as_array()) {
    const Json shared = copied(&device, "shared_memory");
    // An entry without this flag reads as null and counts as a card with its own memory. Two cards
    // of 25769803776 bytes add up to 51539607552, and a shared one adds nothing.
    if (!base::json_truthy(shared)) {
      const Json total = copied(&device, "memory_total_bytes");
      const std::optional<std::int64_t> bytes = total.is_null() ? 0 : total.to_int64();
      // A sum beyond 64 bits is no capacity this projection can state.
      if (!bytes || *bytes < 0 || *bytes > INT64_MAX - vram) fail(PROBE);
      vram += *bytes;
    }
    const Json backend = copied(&device, "backend_class");
    // The set keeps one name per backend, so two CUDA cards show up as a single cuda.
    if (backend.is_string()) backends.insert(backend.as_string());
  }
  Json model_list = Json::array();
  for (const Json& model : models->as_array()) {
    Json entry = Json::object();
    entry["model_artifact_sha256"] = copied(&model, "model_artifact_sha256");
    entry["workloads"] = copied(&model, "workloads");
    entry["maximum_context_tokens"] = copied(&model, "maximum_context_tokens");
    model_list.as_array().push_back(std::move(entry));
  }
  std::set<std::string> workloads;
  for (const Json& runtime : runtimes->as_array()) {
    const Json listed = copied(&runtime, "workloads");
    // Unlike the top-level lists, a bad list inside a runtime is passed over and does not fail the
    // call.
    if (!listed.is_array()) continue;
    for (const Json& workload : listed.as_array()) {
      // Ids outside the known set are dropped, so the projection does not advertise them.
      if (workload.is_string() && WORKLOAD_IDS.contains(workload.as_string_view())) {
        workloads.insert(workload.as_string());
      }
    }
  }
  // The sets iterate in ascending order, so equal content gives equal lists and in turn the same
  // projection digest.
  const auto sorted = [](const std::set<std::string>& values) {
    Json out = Json::array();
    for (const std::string& value : values) out.as_array().emplace_back(value);
    return out;
  };
  Json projection = Json::object();
  projection["format"] = "vellox-compute-inference-discovery-capability-v1";
  projection["version"] = 1;
  projection["source_capability_manifest_sha256"] = source;
  projection["observed_unix"] = copied(&snapshot, "observed_unix");
  projection["platform"] = copied(&snapshot, "platform");
  projection["architecture"] = copied(&snapshot, "architecture");
  projection["cpu_logical_threads"] = copied(member("cpu"), "logical_threads");
  projection["ram_total_bytes"] = copied(member("ram"), "memory_total_bytes");
  // Counts every device entry, shared ones included, so a machine with just an integrated GPU
  // shows a count of 1 and 0 bytes of VRAM.
  projection["gpu_count"] = static_cast<std::int64_t>(devices->size());
  projection["aggregate_vram_bytes"] = vram;
  projection["backend_classes"] = sorted(backends);
  projection["models"] = std::move(model_list);
  projection["workloads"] = sorted(workloads);
  projection["benchmarks"] = *benchmarks;
  // Device entries supply the count, the memory sum and the backend names; their hashed references
  // are not copied.
  projection["private_recipe_disclosed"] = false;
  projection["device_identifiers_disclosed"] = false;
  projection["route_details_disclosed"] = false;
  // Computed last, over the projection without this member, by the same rule as the manifest
  // digest.
  projection["projection_sha256"] = detail::document_sha256(projection);
  return projection;
}

}  // namespace vellox::compute_inference_adapter
