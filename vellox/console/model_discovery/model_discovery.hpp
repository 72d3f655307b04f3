// Model discovery: what this machine is (operating system, processor, memory, main accelerator and
// the memory a running model may take), the built-in catalogue of local language models, and the
// recommendations built from both for GET "/api/v1/model-discovery". Every figure is a modelled
// planning estimate: nothing is measured, downloaded or started.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_server.hpp"
#include "base/json.hpp"

namespace vellox::console::model_discovery {

inline constexpr std::int64_t GIB = 1073741824;

// ---- Hardware ------------------------------------------------------------------------------

// Where the probes look; the defaults are the machine's own.
struct HardwareProbes {
  std::filesystem::path meminfo = "/proc/meminfo";
  // The executable search path the tools are found on; none: $PATH.
  std::optional<std::string> search_path = {};
};

// The hardware document, probed afresh: "os", "architecture", "chip", "logical_cores",
// "memory_bytes", "available_memory_bytes", "accelerator" {"name", "backend", "cores",
// "memory_bytes", "unified_memory"} and "inference_budget_bytes". Every probe fails soft. Blocks
// while the tools run (each at most 2 s, the display profiler 4 s).
base::Json probe_hardware(const HardwareProbes& probes = {});

// The machine's hardware document, probed on the first call that completes and then shared,
// unchanged, for the life of the process. Safe from any thread; no lock is held while probing.
const base::Json& detect_hardware();

// ---- Catalogue -----------------------------------------------------------------------------

enum class FitLevel { comfortable, fits, tight, too_large };
enum class Confidence { medium, low };
std::string_view fit_level_id(FitLevel level);
std::string_view confidence_id(Confidence confidence);

struct Variant {
  std::string quantization;  // "Q4", "Q6", "Q8", "Q4 QAT"
  std::string format;        // "GGUF"
  double runtime_gib = 0;
  int fidelity = 0;
  std::pair<int, int> reference_tok_s;
};

struct CatalogModel {
  std::string id;
  std::string name;
  std::string repository;
  std::string architecture;  // "dense" or "moe"
  double parameters_billions = 0;
  std::optional<double> active_parameters_billions;  // mixtures of experts only
  std::int64_t context_tokens = 0;
  bool vision = false;
  std::string license;
  int capability = 0;
  std::string summary;
  std::vector<Variant> variants;  // smallest first
};

struct Profile {
  std::string id;
  std::string label;
  // "capability", "speed", "fidelity", "headroom", "context".
  double capability = 0, speed = 0, fidelity = 0, headroom = 0, context = 0;
};

// The eight models, in their significant order, and the four ranking profiles.
const std::vector<CatalogModel>& catalog();
const std::vector<Profile>& profile_weights();

// ---- Recommendations -----------------------------------------------------------------------

// (low factor, high factor, confidence) of the reference speeds on this hardware.
struct SpeedRange {
  double low = 0;
  double high = 0;
  Confidence confidence = Confidence::low;
};
SpeedRange speed_range(const base::Json& hardware);
FitLevel fit_level(std::int64_t runtime_bytes, const base::Json& hardware);
base::Json variant_configuration(const CatalogModel& model, const Variant& variant,
                                 const base::Json& hardware);
double profile_score(const base::Json& configuration, const Profile& profile);

// The "vellox-model-discovery" document (version 2) for a hardware document. Pure; throws what
// the creative categories throw for a document that lacks a key they read.
base::Json recommend_models(const base::Json& hardware);

// The router of GET "/api/v1/model-discovery" (tag "model-discovery"); the handler runs on the
// server's pool, since the first request probes the hardware.
base::http::Router build_model_discovery_router();

}  // namespace vellox::console::model_discovery
