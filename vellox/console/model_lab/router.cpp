// The Model Lab's routes: the catalogue with its runners and models, the history and its clearing,
// and a text pack run once on an installed Ollama model.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/model.hpp"
#include "base/text.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/model_lab/model_lab.hpp"

namespace vellox::console::model_lab {
namespace {

namespace fs = std::filesystem;
namespace model = base::model;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::http::Call;
using base::http::HttpError;

constexpr const char* PREFIX = "/api/v1/model-lab";
constexpr std::size_t MAX_MODEL_NAME = 1024;
constexpr std::size_t MAX_DIGEST = 256;

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// The first `count` code points of well-formed UTF-8 text.
std::string first_code_points(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (seen == count) return text.substr(0, at);
    ++seen;
  }
  return text;
}

// The white space the prompt rule trims.
bool prompt_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

const model::Model& run_request() {
  static const model::Model m =
      model::Model("ModelLabRunRequest", model::Extra::Forbid)
          .field("pack_id", model::text().pattern("[a-z0-9][a-z0-9-]{2,63}"))
          .field("model", model::text().min_length(1).max_length(1024))
          .field("prompt", model::text().min_length(1).max_length(32000))
          .field("profile",
                 model::enumeration({"explore", "reproducible"}).default_value("reproducible"))
          .after("prompt_contains_content", [](model::Record& r) {
            const std::optional<std::vector<char32_t>> decoded =
                base::decode_utf8(r.text("prompt"));
            if (!decoded.has_value() ||
                std::all_of(decoded->begin(), decoded->end(), prompt_space)) {
              throw model::RuleError("prompt must contain visible content");
            }
          });
  return m;
}

std::optional<std::int64_t> non_negative_int(const JsonObject& payload, std::string_view key) {
  const Json* value = payload.find(key);
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  const std::optional<std::int64_t> number = value->to_int64();
  return number.has_value() && *number >= 0 ? number : std::nullopt;
}

// Correctly rounded to the nearest multiple of 0.01, ties to even, as the decimal form shows.
double two_decimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return std::strtod(buffer, nullptr);
}

Json milliseconds(const std::optional<std::int64_t>& nanoseconds) {
  if (!nanoseconds.has_value()) return Json(nullptr);
  return Json(two_decimals(static_cast<double>(*nanoseconds) / 1000000.0));
}

Json tokens_per_second(const std::optional<std::int64_t>& tokens,
                       const std::optional<std::int64_t>& nanoseconds) {
  if (!tokens.has_value() || !nanoseconds.has_value() || *nanoseconds <= 0) return Json(nullptr);
  return Json(two_decimals(static_cast<double>(*tokens) /
                           (static_cast<double>(*nanoseconds) / 1000000000.0)));
}

std::string created_at() {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string text = buffer;
  if (const long fraction = static_cast<long>(micros % 1000000); fraction != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06ld", fraction);
    text += buffer;
  }
  return text + "+00:00";
}

std::string run_id() {
  std::string id = base::crypto::random_uuid();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

std::optional<std::string> model_name(const Json& item) {
  for (const char* key : {"name", "model"}) {
    const Json* value = item.find(key);
    if (value != nullptr && value->is_string() && !value->as_string().empty() &&
        code_points(value->as_string()) <= MAX_MODEL_NAME) {
      return value->as_string();
    }
  }
  return std::nullopt;
}

Json runner_entry(const char* id, const char* label, bool available, const char* state,
                  std::string detail) {
  return Json(JsonObject{{"id", Json(id)},
                         {"label", Json(label)},
                         {"available", Json(available)},
                         {"state", Json(state)},
                         {"detail", Json(std::move(detail))}});
}

std::string plural(std::size_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Without a local inference supervisor the runtime has no models and one fixed entry.
Json unconnected_runtime() {
  return runner_entry("vellox.generate", "Vellox Runtime", false, "unavailable",
                      "Vellox Runtime is not connected in this app session.");
}

struct State {
  State(fs::path history_path, RunnerFactory factory, std::map<std::string, Json> packs)
      : history(std::move(history_path)),
        create_ollama_client(std::move(factory)),
        packs_by_id(std::move(packs)) {}

  ModelLabHistory history;
  RunnerFactory create_ollama_client;
  std::map<std::string, Json> packs_by_id;

  // The installed Ollama models, or the client's error text.
  std::pair<JsonArray, std::optional<std::string>> inventory() const {
    try {
      return {ollama_models(create_ollama_client()->tags()), std::nullopt};
    } catch (const ollama_client::OllamaError& error) {
      return {JsonArray{}, std::string(error.what())};
    }
  }
};

base::http::Route route(const char* method, const char* path, int status, const char* handler) {
  base::http::Route declared;
  declared.method = method;
  declared.path = std::string(PREFIX) + path;
  declared.status = status;
  declared.summary = handler;
  return declared;
}

Json history_document(JsonArray runs) {
  std::reverse(runs.begin(), runs.end());
  return Json(JsonObject{{"format", Json(HISTORY_FORMAT)},
                         {"version", Json(HISTORY_VERSION)},
                         {"count", Json(static_cast<std::int64_t>(runs.size()))},
                         {"runs", Json(std::move(runs))}});
}

Json execute_run(State& state, const model::Record& body) {
  const auto pack = state.packs_by_id.find(body.text("pack_id"));
  if (pack == state.packs_by_id.end()) throw HttpError(404, Json("model_lab_pack_not_found"));
  if (pack->second.at("runner") != Json("text.generate")) {
    throw HttpError(409, Json("model_lab_runner_unavailable"));
  }
  const auto [models, error] = state.inventory();
  if (error.has_value()) throw HttpError(409, Json("model_lab_ollama_unavailable"));
  const Json* chosen = nullptr;
  for (const Json& record : models) {
    if (record.at("id") == body.get("model")) {
      chosen = &record;
      break;
    }
  }
  if (chosen == nullptr) throw HttpError(409, Json("model_lab_model_not_installed"));

  const bool reproducible = body.text("profile") == "reproducible";
  const JsonObject options =
      reproducible
          ? JsonObject{{"temperature", Json(0)}, {"seed", Json(42)}, {"num_predict", Json(1024)}}
          : JsonObject{{"temperature", Json(0.7)}, {"num_predict", Json(1024)}};
  const std::string& prompt = body.text("prompt");
  const auto start = std::chrono::steady_clock::now();
  JsonObject answer;
  try {
    answer = state.create_ollama_client()->generate(chosen->at("name").as_string(), prompt, false,
                                                    Json("5m"), options);
  } catch (const ollama_client::OllamaError&) {
    std::throw_with_nested(HttpError(409, Json("model_lab_generation_failed")));
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  const Json* response = answer.find("response");
  const Json* done = answer.find("done");
  if (response == nullptr || !response->is_string() || (done != nullptr && *done == Json(false))) {
    throw HttpError(502, Json("model_lab_malformed_response"));
  }
  const std::string stored = first_code_points(response->as_string(), MAX_STORED_OUTPUT_CHARACTERS);
  const Json* reason = answer.find("done_reason");
  const bool truncated = stored.size() < response->as_string().size() ||
                         (reason != nullptr && *reason == Json("length"));
  const auto prompt_tokens = non_negative_int(answer, "prompt_eval_count");
  const auto output_tokens = non_negative_int(answer, "eval_count");
  const Json& pack_record = pack->second;
  const Json run(JsonObject{
      {"id", Json(run_id())},
      {"created_at", Json(created_at())},
      {"pack", Json(JsonObject{{"id", pack_record.at("id")},
                               {"version", pack_record.at("version")},
                               {"capability", pack_record.at("capability")},
                               {"title", pack_record.at("title")},
                               {"mode", pack_record.at("mode")}})},
      {"model", *chosen},
      {"profile", body.get("profile")},
      {"generation", Json(JsonObject{{"runner", Json("ollama.generate")}, {"options", options}})},
      {"prompt", Json(prompt)},
      {"prompt_sha256", Json(format::sha256_bytes(std::string_view(prompt)))},
      {"output",
       Json(JsonObject{
           {"kind", Json("text")}, {"text", Json(stored)}, {"truncated", Json(truncated)}})},
      {"metrics",
       Json(JsonObject{
           {"wall_time_ms", Json(two_decimals(static_cast<double>(elapsed) / 1000000.0))},
           {"runtime_total_ms", milliseconds(non_negative_int(answer, "total_duration"))},
           {"load_time_ms", milliseconds(non_negative_int(answer, "load_duration"))},
           {"prompt_tokens", prompt_tokens ? Json(*prompt_tokens) : Json(nullptr)},
           {"output_tokens", output_tokens ? Json(*output_tokens) : Json(nullptr)},
           {"prompt_tokens_per_second",
            tokens_per_second(prompt_tokens, non_negative_int(answer, "prompt_eval_duration"))},
           {"output_tokens_per_second",
            tokens_per_second(output_tokens, non_negative_int(answer, "eval_duration"))}})},
      {"quality_score", Json(nullptr)},
  });
  try {
    state.history.append(run);
  } catch (const std::system_error&) {
    std::throw_with_nested(HttpError(507, Json("model_lab_history_unavailable")));
  }
  return run;
}

}  // namespace

std::map<std::string, std::set<std::int64_t>> text_pack_versions() {
  std::map<std::string, std::set<std::int64_t>> versions;
  for (const Json& pack : test_packs()) {
    const Json* modality = pack.find("modality");
    const Json* id = pack.find("id");
    const Json* version = pack.find("version");
    if (modality == nullptr || *modality != Json("text") || id == nullptr || !id->is_string() ||
        version == nullptr || !version->is_integer()) {
      continue;
    }
    versions[id->as_string()].insert(*version->to_int64());
  }
  return versions;
}

JsonArray ollama_models(const JsonArray& tags) {
  std::vector<std::pair<std::string, Json>> records;
  std::set<std::string> seen;
  for (const Json& item : tags) {
    if (!item.is_object()) continue;
    const std::optional<std::string> name = model_name(item);
    if (!name.has_value() || !seen.insert(*name).second) continue;
    const Json* details_value = item.find("details");
    const Json details = details_value != nullptr && details_value->is_object()
                             ? *details_value
                             : Json(JsonObject{});
    const auto text = [](const Json& from, const char* key) {
      const Json* value = from.find(key);
      return value != nullptr && value->is_string() ? *value : Json(nullptr);
    };
    Json digest = text(item, "digest");
    if (digest.is_string()) digest = Json(first_code_points(digest.as_string(), MAX_DIGEST));
    const std::optional<std::int64_t> size = non_negative_int(item.as_object(), "size");
    records.emplace_back(
        base::case_fold(*name),
        Json(JsonObject{
            {"id", Json("ollama:" + format::sha256_bytes(std::string_view(*name)))},
            {"name", Json(*name)},
            {"runner", Json("ollama.generate")},
            {"role", Json("comparator")},
            {"digest", digest},
            {"size_bytes", size ? Json(*size) : Json(nullptr)},
            {"modified_at", text(item, "modified_at")},
            {"family", text(details, "family")},
            {"parameter_size", text(details, "parameter_size")},
            {"quantization", text(details, "quantization_level")},
        }));
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  JsonArray out;
  for (auto& [key, record] : records) out.push_back(std::move(record));
  return out;
}

JsonArray runners(const Json& vellox_state, const JsonArray& models,
                  const std::optional<std::string>& ollama_error) {
  const char* ollama_label = "Ollama \u00b7 comparator/fallback";
  Json ollama;
  if (ollama_error.has_value()) {
    ollama = runner_entry("ollama.generate", ollama_label, false, "unavailable", *ollama_error);
  } else if (!models.empty()) {
    ollama = runner_entry(
        "ollama.generate", ollama_label, true, "ready",
        plural(models.size(), "installed model") + " ready for explicit comparison or fallback.");
  } else {
    ollama = runner_entry("ollama.generate", ollama_label, false, "empty",
                          "Ollama is reachable, but it has no installed models.");
  }
  const bool runtime = vellox_state.at("available") == Json(true);
  const bool comparator = ollama.at("available") == Json(true);
  const Json text =
      runtime
          ? runner_entry("text.generate", "Local text", true, "ready",
                         "Vellox Runtime is the primary route. Ollama remains available only "
                         "when selected explicitly.")
          : runner_entry("text.generate", "Local text", comparator, comparator ? "ready" : "empty",
                         "No executable local text model is connected yet.");
  return JsonArray{
      text,
      vellox_state,
      ollama,
      runner_entry("comfyui.generate", "ComfyUI", false, "adapter_required",
                   "Model inventory is supported; the safe generic generation adapter is not "
                   "connected yet."),
      runner_entry("voice.generate", "Voice runtime", false, "adapter_required",
                   "Installable voice runners need an execution and consent contract before they "
                   "can run here."),
      runner_entry("voice.clone", "Voice-clone runtime", false, "adapter_required",
                   "Reference audio and explicit consent inputs are required before execution can "
                   "be enabled."),
      runner_entry("music.generate", "Music runtime", false, "adapter_required",
                   "No compatible local music generation adapter is connected yet."),
      runner_entry("video.generate", "Video runtime", false, "adapter_required",
                   "No compatible local video generation adapter is connected yet."),
  };
}

base::http::Router build_model_lab_router(ModelLabRouterOptions options) {
  RunnerFactory factory = options.ollama_client_factory;
  if (!factory) {
    // The configured address is read anew for every client.
    factory = [] {
      return std::make_unique<ollama_client::OllamaClient>(ollama_client::configured_ollama_url());
    };
  }
  std::map<std::string, Json> packs_by_id;
  for (const Json& pack : test_packs()) packs_by_id.emplace(pack.at("id").as_string(), pack);
  auto state = std::make_shared<State>(options.state_root / "model-lab" / "runs.json",
                                       std::move(factory), std::move(packs_by_id));

  base::http::Router router;
  base::http::Route catalog = route("GET", "/catalog", 200, "catalog");
  catalog.json = [state](Call&) {
    auto [models, error] = state->inventory();
    const Json runtime = unconnected_runtime();
    JsonArray runner_list = runners(runtime, models, error);
    return Json(JsonObject{{"format", Json(CATALOG_FORMAT)},
                           {"version", Json(CATALOG_VERSION)},
                           {"privacy", Json("local-only")},
                           {"capabilities", Json(capabilities())},
                           {"packs", Json(test_packs())},
                           {"runners", Json(std::move(runner_list))},
                           {"models", Json(std::move(models))}});
  };
  router.add(std::move(catalog));

  base::http::Route recent = route("GET", "/runs", 200, "recent_runs");
  recent.json = [state](Call&) { return history_document(state->history.runs()); };
  router.add(std::move(recent));

  base::http::Route run = route("POST", "/runs", 201, "execute_run");
  run.body = base::http::BodyKind::Model;
  run.model = &run_request();
  run.json = [state](Call& call) { return execute_run(*state, *call.body); };
  router.add(std::move(run));

  base::http::Route clear = route("DELETE", "/runs", 200, "clear_runs");
  clear.json = [state](Call&) {
    std::int64_t cleared = 0;
    try {
      cleared = state->history.clear();
    } catch (const std::system_error&) {
      std::throw_with_nested(HttpError(507, Json("model_lab_history_unavailable")));
    }
    return Json(JsonObject{{"format", Json(HISTORY_FORMAT)},
                           {"version", Json(HISTORY_VERSION)},
                           {"status", Json("cleared")},
                           {"cleared_runs", Json(cleared)}});
  };
  router.add(std::move(clear));
  return router;
}

}  // namespace vellox::console::model_lab
