// The hardware document: the operating system's facts, memory from the system's own sources and
// the main accelerator from the vendors' tools, each probe under a short time limit and failing
// soft into the fallbacks that the recommendations need.
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "platform/scan_tools.hpp"
#include "vellox/console/model_discovery/model_discovery.hpp"

namespace vellox::console::model_discovery {
namespace {

using base::Json;
using base::JsonObject;

// Stands in for the total when no source gives one or the value is 0, so the budget is still
// worked out from a positive amount.
constexpr std::int64_t MEMORY_FALLBACK = 8 * GIB;
// The shares of memory that become inference_budget_bytes. The first applies to the total when the
// accelerator shares it, the second to an accelerator's own memory, the third to the total when no
// accelerator memory is known.
constexpr double UNIFIED_FRACTION = 0.78;
constexpr double DEDICATED_FRACTION = 0.88;
constexpr double PLAIN_FRACTION = 0.55;
// The limits hold for each command by itself, so a probe that runs several tools one after another
// can take longer than either.
constexpr auto COMMAND_LIMIT = std::chrono::milliseconds(2000);
constexpr auto PROFILER_LIMIT = std::chrono::milliseconds(4000);

// The casts matter: std::isspace is undefined for a negative char, which a byte above 127 can be.
std::string ascii_trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An integer of decimal digits only, or none (also when it does not fit).
std::optional<std::int64_t> digits_value(std::string_view text) {
  // Checked before parsing, so that a sign, a space or an empty text gives none whatever the
  // parser itself would accept.
  if (!all_digits(text)) return std::nullopt;
  return base::parse_decimal_integer(text);
}

// Runs the single probes against one search path. A tool that gives no usable answer yields an
// empty optional, which leaves the choice of fallback to probe_hardware().
class Probe {
 public:
  explicit Probe(const HardwareProbes& probes) : probes_(probes) {
    // A given search path wins over PATH even when it is empty. With neither, the search path
    // stays empty.
    if (probes.search_path.has_value()) {
      search_path_ = *probes.search_path;
    } else if (const char* path = std::getenv("PATH"); path != nullptr) {
      search_path_ = path;
    }
  }

  std::optional<std::filesystem::path> find(std::string_view program) const {
    return platform::find_on_search_path(program, search_path_);
  }

  // The program's trimmed standard output; none when it is missing, cannot start, runs past the
  // limit, exits with another status than 0 or prints only white space.
  std::optional<std::string> run(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds limit = COMMAND_LIMIT) const {
    // argv must hold at least the program's name. The name is looked up here and replaced by the
    // path found, so what runs is the same file that find() reports.
    const std::optional<std::filesystem::path> program = find(argv.front());
    if (!program.has_value()) return std::nullopt;
    base::process::CaptureOptions options;
    options.argv = argv;
    options.argv.front() = program->string();
    options.environment = base::process::current_environment();
    // The child gets the search path used here, so programs it starts by name are looked up in the
    // same folders.
    options.environment["PATH"] = search_path_;
    options.max_output_bytes = 1u << 20;
    // The steady clock keeps the limit unaffected by changes to the system time.
    options.deadline = std::chrono::steady_clock::now() + limit;
    try {
      const base::process::CapturedRun captured = base::process::run_captured(options);
      if (!captured.status.success()) return std::nullopt;
      std::string out = ascii_trim(base::strip_unicode_space(captured.out));
      if (out.empty()) return std::nullopt;
      return out;
    } catch (const std::exception&) {
      return std::nullopt;  // not startable, timed out, or the process machinery failed
    }
  }

  std::optional<std::string> sysctl(const std::string& name) const {
    return run({"sysctl", "-n", name});
  }

  static std::optional<std::int64_t> sysconf_memory() {
    const long page = ::sysconf(_SC_PAGE_SIZE);
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    // sysconf gives -1 for a value it cannot determine. As an example, 4096 bytes times 4194304
    // pages is 17179869184 bytes, which is 16 GiB.
    if (page <= 0 || pages < 0) return std::nullopt;
    return static_cast<std::int64_t>(page) * static_cast<std::int64_t>(pages);
  }

  // "Key: N kB" lines, the whole line matched; a later key replaces an earlier one.
  std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> meminfo() const {
    std::ifstream in(probes_.meminfo, std::ios::binary);
    if (!in) return {sysconf_memory(), std::nullopt};
    std::map<std::string, std::int64_t> values;
    std::string line;
    while (std::getline(in, line)) {
      const auto parsed = meminfo_line(line);
      if (parsed.has_value()) values[parsed->first] = parsed->second;
    }
    // Reaching the end of the file does not set bad(); a real read error does. What was collected
    // up to then is dropped, since keys may be missing.
    if (in.bad()) return {sysconf_memory(), std::nullopt};
    std::optional<std::int64_t> total;
    // A total of 0 is treated as missing, whereas an available amount of 0 further down is kept as
    // a real value.
    if (auto found = values.find("MemTotal"); found != values.end() && found->second != 0) {
      total = found->second;
    } else {
      total = sysconf_memory();
    }
    std::optional<std::int64_t> available;
    if (auto found = values.find("MemAvailable"); found != values.end()) available = found->second;
    return {total, available};
  }

  // "(Pages free|Pages inactive|Pages speculative):\s+(\d+)\." at the start of a line.
  std::optional<std::int64_t> vm_stat_available(std::int64_t page_size) const {
    const std::optional<std::string> out = run({"vm_stat"});
    if (!out.has_value()) return std::nullopt;
    std::map<std::string, std::int64_t> counts;
    std::istringstream lines(*out);
    std::string line;
    // "Pages free:    1000." gives 1000. A line without white space after the colon, or without
    // the full stop after the digits, is passed over, as is a number that does not fit.
    while (std::getline(lines, line)) {
      for (const char* label : {"Pages free", "Pages inactive", "Pages speculative"}) {
        const std::string prefix = std::string(label) + ":";
        if (!line.starts_with(prefix)) continue;
        std::size_t at = prefix.size();
        const std::size_t spaces = at;
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
        if (at == spaces) continue;
        const std::size_t digits = at;
        while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
        if (at == digits || at >= line.size() || line[at] != '.') continue;
        const auto value = digits_value(std::string_view(line).substr(digits, at - digits));
        if (value.has_value()) counts[label] = *value;
      }
    }
    // No matching line means undetermined, which is not the same as 0 bytes available.
    if (counts.empty()) return std::nullopt;
    std::int64_t sum = 0;
    for (const auto& [label, count] : counts) sum += count;
    // Counts of 1000, 2000 and 500 with 16384-byte pages give 3500 * 16384 = 57344000 bytes. A
    // label that was not found simply adds nothing.
    return sum * page_size;
  }

  std::pair<std::optional<std::string>, std::optional<std::int64_t>> apple_gpu() const {
    const std::optional<std::string> out =
        run({"system_profiler", "SPDisplaysDataType", "-json"}, PROFILER_LIMIT);
    if (!out.has_value()) return {};
    Json document;
    try {
      document = base::parse_json(*out);
    } catch (const std::exception&) {
      return {};
    }
    if (!document.is_object()) return {};
    const Json* displays = document.find("SPDisplaysDataType");
    if (displays == nullptr || !displays->is_array()) return {};
    // The first built-in display adapter decides the result, even when it has neither a name nor a
    // core count. Entries on another bus are skipped.
    for (const Json& entry : displays->as_array()) {
      if (!entry.is_object()) continue;
      const Json* bus = entry.find("sppci_bus");
      if (bus == nullptr || !bus->is_string() || bus->as_string() != "spdisplays_builtin") continue;
      std::string name = "Apple GPU";
      // The model is preferred over the general name; an empty string or another JSON kind counts
      // as absent, and "Apple GPU" remains if both are.
      for (const char* key : {"sppci_model", "_name"}) {
        const Json* value = entry.find(key);
        if (value != nullptr && value->is_string() && !value->as_string().empty()) {
          name = value->as_string();
          break;
        }
      }
      std::string cores_text;
      // The count may come as text or as an integer. Both are turned into text for the scan below;
      // an integer 0 leaves it empty and so gives no count.
      if (const Json* cores = entry.find("sppci_cores"); cores != nullptr) {
        if (cores->is_string()) {
          cores_text = cores->as_string();
        } else if (cores->is_integer() && cores->to_int64().value_or(0) != 0) {
          cores_text = std::to_string(*cores->to_int64());
        }
      }
      std::optional<std::int64_t> count;
      // Takes the first run of digits and ignores the rest, so "10 cores, 4 idle" would give 10.
      // The count stays empty if there are no digits.
      for (std::size_t at = 0; at < cores_text.size(); ++at) {
        if (cores_text[at] < '0' || cores_text[at] > '9') continue;
        std::size_t end = at;
        while (end < cores_text.size() && cores_text[end] >= '0' && cores_text[end] <= '9') ++end;
        count = base::parse_decimal_integer(std::string_view(cores_text).substr(at, end - at));
        break;
      }
      return {name, count};
    }
    return {};
  }

  std::pair<std::optional<std::string>, std::optional<std::int64_t>> nvidia_gpu() const {
    if (!find("nvidia-smi").has_value()) return {};
    const std::optional<std::string> out =
        run({"nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader,nounits"});
    if (!out.has_value()) return {};
    // The tool prints one line for each GPU, and the first one stands for the machine. Without a
    // line break, find() gives npos and substr() takes the whole text.
    std::string line = out->substr(0, out->find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Split at the last comma, because the memory is the last column and a name may itself contain
    // commas.
    const std::size_t comma = line.rfind(',');
    if (comma == std::string::npos) return {ascii_trim(line), std::nullopt};
    std::optional<std::int64_t> memory;
    const std::string mib = ascii_trim(std::string_view(line).substr(comma + 1));
    // The column is in MiB: 24576 becomes 25769803776 bytes. The bounds keep the multiplication
    // from overflowing. A value that is not a number leaves the memory empty but keeps the name.
    if (const auto value = base::parse_decimal_integer(mib);
        value.has_value() && *value <= INT64_MAX / 1048576 && *value >= INT64_MIN / 1048576) {
      memory = *value * 1048576;
    }
    return {ascii_trim(std::string_view(line).substr(0, comma)), memory};
  }

 private:
  // "MemTotal:       16384 kB" gives the key MemTotal and 16384 * 1024 = 16777216 bytes.
  // Parentheses are allowed in the key for names such as Active(anon). A line without the unit,
  // such as a huge page count, gives none.
  static std::optional<std::pair<std::string, std::int64_t>> meminfo_line(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size() && (std::isalpha(static_cast<unsigned char>(line[at])) ||
                                line[at] == '_' || line[at] == '(' || line[at] == ')')) {
      ++at;
    }
    if (at == 0 || at >= line.size() || line[at] != ':') return std::nullopt;
    const std::string key(line.substr(0, at));
    ++at;
    const std::size_t spaces = at;
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    if (at == spaces) return std::nullopt;
    const std::size_t digits = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    if (at == digits) return std::nullopt;
    const auto value = digits_value(line.substr(digits, at - digits));
    const std::size_t gap = at;
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    // The rest of the line must be exactly "kB", so trailing white space makes the line unusable
    // too.
    if (at == gap || line.substr(at) != "kB" || !value.has_value()) return std::nullopt;
    // Checked before the multiplication, which would otherwise overflow a signed integer.
    if (*value > INT64_MAX / 1024) return std::nullopt;
    return std::pair{key, *value * 1024};
  }

  // A reference, not a copy: the HardwareProbes given to the constructor must outlive this object.
  const HardwareProbes& probes_;
  std::string search_path_;
};

// Keeps an undetermined value as null in the document instead of leaving its key out.
Json optional_integer(const std::optional<std::int64_t>& value) {
  return value.has_value() ? Json(*value) : Json(nullptr);
}

}  // namespace

// The order matters: the system's branch fills the totals, the vendor tools are asked if memory is
// not unified, then the total gets its fallback, and the budget is computed last from all of
// these.
Json probe_hardware(const HardwareProbes& probes) {
  const Probe probe(probes);

  // Base facts.
  utsname names{};
  std::string os_name;
  std::string architecture;
  if (::uname(&names) == 0) {
    os_name = base::ascii_lower(names.sysname);
    architecture = names.machine;
  }
  if (architecture.empty()) architecture = "unknown";
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf may give -1, so the count is never below 1.
  const std::int64_t logical_cores = online > 0 ? online : 1;
  std::string chip = probe.run({"uname", "-p"}).value_or("");
  // Cleared so that "unknown" is handled like no answer and the later fallback names can take its
  // place.
  if (chip == "unknown") chip.clear();

  std::optional<std::string> accelerator_name;
  std::optional<std::int64_t> accelerator_cores;
  std::optional<std::int64_t> accelerator_memory;
  std::string backend = "CPU";
  bool unified = false;
  std::optional<std::int64_t> total;
  std::optional<std::int64_t> available;

  if (os_name == "darwin") {
    if (auto brand = probe.sysctl("machdep.cpu.brand_string"); brand.has_value()) {
      chip = *brand;
    } else if (chip.empty()) {
      chip = "Apple silicon";
    }
    const std::optional<std::string> memsize = probe.sysctl("hw.memsize");
    const std::optional<std::int64_t> memsize_value =
        memsize.has_value() ? digits_value(*memsize) : std::nullopt;
    // Text that is not plain digits or does not fit is treated like a missing answer, and the page
    // count from sysconf is used instead.
    total = memsize_value.has_value() ? memsize_value : Probe::sysconf_memory();
    // Used when sysctl gives no answer. The size must be settled before the next probe, since
    // vm_stat counts pages rather than bytes.
    std::int64_t page_size = 4096;
    if (auto page = probe.sysctl("hw.pagesize"); page.has_value()) {
      const auto value = base::parse_decimal_integer(*page);
      if (!value.has_value()) throw std::invalid_argument("hw.pagesize is not an integer");
      page_size = *value;
    }
    available = probe.vm_stat_available(page_size);
    const std::string lowered = base::ascii_lower(architecture);
    // Just the ARM machines take the Metal branch. A Mac with another architecture leaves unified
    // false and goes on to the vendor tools below.
    if (lowered == "arm64" || lowered == "aarch64") {
      auto [gpu_name, gpu_cores] = probe.apple_gpu();
      accelerator_name = gpu_name.has_value() ? *gpu_name : chip;
      accelerator_cores = gpu_cores;
      backend = "Metal";
      // Set before the 8 GiB fallback is applied, so with no known total this stays null while
      // memory_bytes reports the fallback.
      accelerator_memory = total;
      unified = true;
    }
  } else if (os_name == "windows") {
    // The kernel's memory status is not reachable from this build: both values undetermined.
  } else {
    std::tie(total, available) = probe.meminfo();
  }

  if (!unified) {
    auto [nvidia_name, nvidia_memory] = probe.nvidia_gpu();
    // An empty name counts as no NVIDIA GPU, so the search goes on to ROCm.
    if (nvidia_name.has_value() && !nvidia_name->empty()) {
      accelerator_name = nvidia_name;
      accelerator_memory = nvidia_memory;
      backend = "CUDA";
    } else if (probe.find("rocm-smi").has_value()) {
      accelerator_name = "AMD GPU";
      backend = "ROCm";
    }
  }

  if (!total.has_value() || *total == 0) total = MEMORY_FALLBACK;
  double budget = 0;
  // With 16 GiB unified, 17179869184 * 0.78 gives 13400297963 after truncation. With 24576 MiB
  // dedicated, 25769803776 * 0.88 gives 22677427322. With the 8 GiB fallback and no accelerator
  // memory, 8589934592 * 0.55 gives 4724464025.
  if (unified) {
    budget = static_cast<double>(*total) * UNIFIED_FRACTION;
  } else if (accelerator_memory.has_value() && *accelerator_memory != 0) {
    budget = static_cast<double>(*accelerator_memory) * DEDICATED_FRACTION;
  } else {
    budget = static_cast<double>(*total) * PLAIN_FRACTION;
  }

  JsonObject accelerator{
      {"name", accelerator_name.has_value() ? Json(*accelerator_name) : Json(nullptr)},
      {"backend", Json(backend)},
      {"cores", optional_integer(accelerator_cores)},
      {"memory_bytes", optional_integer(accelerator_memory)},
      {"unified_memory", Json(unified)},
  };
  // memory_bytes is always a number thanks to the fallback, while available_memory_bytes may be
  // null. The fallback texts for os and chip are put in here, so the code above can still test for
  // empty strings.
  return Json(JsonObject{
      {"os", Json(os_name.empty() ? std::string("unknown") : os_name)},
      {"architecture", Json(architecture)},
      {"chip", Json(chip.empty() ? std::string("Unknown processor") : chip)},
      {"logical_cores", Json(logical_cores)},
      {"memory_bytes", Json(*total)},
      {"available_memory_bytes", optional_integer(available)},
      {"accelerator", Json(std::move(accelerator))},
      {"inference_budget_bytes", Json(static_cast<std::int64_t>(std::trunc(budget)))},
  });
}

const Json& detect_hardware() {
  // The first document stored stays; concurrent first calls may each probe.
  static std::atomic<const Json*> cached{nullptr};
  static std::mutex store;
  static std::unique_ptr<const Json> kept;
  // The acquire load pairs with the release store below, so a caller that sees the pointer also
  // sees the finished document. Later calls return here without taking the mutex.
  if (const Json* document = cached.load(std::memory_order_acquire)) return *document;
  // Probed outside the lock, so no caller waits on the mutex while another one's commands run. If
  // the probe throws, nothing is stored and the next call tries again.
  auto probed = std::make_unique<const Json>(probe_hardware());
  std::lock_guard lock(store);
  // A caller that lost the race drops its own document and returns the kept one. The kept document
  // is not replaced afterwards, so references handed out earlier stay valid.
  if (kept == nullptr) {
    kept = std::move(probed);
    cached.store(kept.get(), std::memory_order_release);
  }
  return *kept;
}

}  // namespace vellox::console::model_discovery
