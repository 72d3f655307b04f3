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
#include "vellox/inference/contracts.hpp"
#include "vellox/inference/database.hpp"
#include "vellox/inference/supervisor.hpp"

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
// Both limits count code points, not bytes. A model name over its limit is refused by model_name,
// while a digest over its limit is cut short in ollama_models.
constexpr std::size_t MAX_MODEL_NAME = 1024;
constexpr std::size_t MAX_DIGEST = 256;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts as
// one. The text is not checked for being well formed.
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
    // The cut falls on a lead byte once `count` characters have gone by, so a character is never
    // split. With count 2 and "aéb", the bytes at 0 and 1 are counted, the continuation byte at 2
    // is skipped, and the lead byte at 3 returns the first three bytes, "aé".
    if (seen == count) return text.substr(0, at);
    ++seen;
  }
  // Reached when the text has no more than `count` code points, so the result is as long as the
  // input. execute_run relies on this when it compares sizes to detect a cut.
  return text;
}

// The white space the prompt rule trims.
bool prompt_space(char32_t c) {
  // The set covers the control characters 0x1C to 0x1F as well as the plain space 0x20. Zero-width
  // characters such as 0x200B lie outside it, so they count as content.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The function-local static is built once, on first use, and keeps one address for the life of the
// program. The route stores a pointer to it, so returning a temporary here would leave that
// pointer dangling.
const model::Model& run_request() {
  static const model::Model m =
      model::Model("ModelLabRunRequest", model::Extra::Forbid)
          .field("pack_id", model::text().pattern("[a-z0-9][a-z0-9-]{2,63}"))
          .field("model", model::text().min_length(1).max_length(1024))
          .field("prompt", model::text().min_length(1).max_length(32000))
          .field("profile",
                 model::enumeration({"explore", "reproducible"}).default_value("reproducible"))
          .after("prompt_contains_content", [](model::Record& r) {
            // Text that does not decode as UTF-8 is refused with the same error as blank text. The
            // test works on decoded characters because several of the spaces in prompt_space take
            // more than one byte.
            const std::optional<std::vector<char32_t>> decoded =
                base::decode_utf8(r.text("prompt"));
            if (!decoded.has_value() ||
                std::all_of(decoded->begin(), decoded->end(), prompt_space)) {
              throw model::RuleError("prompt must contain visible content");
            }
          });
  return m;
}

// The body that asks to record a finished runtime job: the run request's fields and its task.
const model::Model& vellox_run_request() {
  // The null default of `task` is what persist_vellox_run uses to tell a plain text job from a
  // task job, so leaving the field out and sending null mean the same.
  static const model::Model m =
      model::Model("ModelLabVelloxRunRequest", run_request())
          .field("task", model::object().nullable().default_value(Json(nullptr)));
  return m;
}

// A number stored under `key` that is neither a boolean nor below zero, as it was stored.
std::optional<Json> non_negative_number(const JsonObject& payload, std::string_view key) {
  const Json* value = payload.find(key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  // An integer is judged by the sign in its text, so one too large for 64 bits still passes. The
  // float test is written as a negated `>=` because every comparison with NaN is false, which
  // makes NaN count as refused.
  if (value->is_integer() ? value->integer_text().starts_with('-') : !(value->as_float() >= 0.0)) {
    return std::nullopt;
  }
  return *value;
}

// Stricter than non_negative_number: the value must be an integer that to_int64 can represent. A
// missing key, another type, a negative or an oversized value all give nullopt, which the callers
// store as JSON null.
std::optional<std::int64_t> non_negative_int(const JsonObject& payload, std::string_view key) {
  const Json* value = payload.find(key);
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  const std::optional<std::int64_t> number = value->to_int64();
  return number.has_value() && *number >= 0 ? number : std::nullopt;
}

// Correctly rounded to the nearest multiple of 0.01, ties to even, as the decimal form shows.
double two_decimals(double value) {
  // The largest value passed in is a 64-bit token count over one nanosecond, about 9.2e27, which
  // needs 28 digits plus the two decimals and so fits. Both library calls follow the C locale, so
  // the decimal sign written is the one read back.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return std::strtod(buffer, nullptr);
}

// An absent duration stays null instead of becoming 0. For example, 1234567 nanoseconds is
// 1.234567 ms and is stored as 1.23.
Json milliseconds(const std::optional<std::int64_t>& nanoseconds) {
  if (!nanoseconds.has_value()) return Json(nullptr);
  return Json(two_decimals(static_cast<double>(*nanoseconds) / 1000000.0));
}

Json tokens_per_second(const std::optional<std::int64_t>& tokens,
                       const std::optional<std::int64_t>& nanoseconds) {
  // A duration of zero gives null, which avoids a division by zero. Otherwise 150 tokens in
  // 3500000000 nanoseconds is 150 / 3.5, stored as 42.86.
  if (!tokens.has_value() || !nanoseconds.has_value() || *nanoseconds <= 0) return Json(nullptr);
  return Json(two_decimals(static_cast<double>(*tokens) /
                           (static_cast<double>(*nanoseconds) / 1000000000.0)));
}

// Builds the current UTC time in ISO 8601 form with an explicit +00:00 offset.
std::string created_at() {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Splits the microsecond count into whole seconds for the calendar fields and a remainder for
  // the fraction: 5000250 gives 5 seconds and 250 microseconds.
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string text = buffer;
  // The fraction is left out when it is zero and padded to six digits otherwise, so 250
  // microseconds is written ".000250". Readers must accept both lengths.
  if (const long fraction = static_cast<long>(micros % 1000000); fraction != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06ld", fraction);
    text += buffer;
  }
  return text + "+00:00";
}

// Removing the dashes turns the usual 36-character UUID text into 32 characters.
std::string run_id() {
  std::string id = base::crypto::random_uuid();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

// Tries "name" first and falls back to "model" when the first is missing, not a string, empty or
// too long. With neither usable the result is nullopt, and ollama_models drops the item.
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

// Gives the runner entries one common shape. The "available" flag is read back by runners() to
// work out the combined text entry, so it must stay a JSON boolean.
Json runner_entry(const char* id, const char* label, bool available, const char* state,
                  std::string detail) {
  return Json(JsonObject{{"id", Json(id)},
                         {"label", Json(label)},
                         {"available", Json(available)},
                         {"state", Json(state)},
                         {"detail", Json(std::move(detail))}});
}

// Just appends an "s" unless the count is exactly 1, so 0 gives "0 installed models". It suits
// nouns with a regular plural.
std::string plural(std::size_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// The route handlers share one instance through a shared_ptr captured in each lambda, so it lives
// as long as any of them does.
struct State {
  State(fs::path history_path, RunnerFactory factory, std::map<std::string, Json> packs,
        std::shared_ptr<inference::supervisor::VelloxRuntimeSupervisor> supervisor)
      : history(std::move(history_path)),
        create_ollama_client(std::move(factory)),
        packs_by_id(std::move(packs)),
        inference_supervisor(std::move(supervisor)) {}

  ModelLabHistory history;
  // Called anew for every inventory and every generation, so no client is kept between requests.
  RunnerFactory create_ollama_client;
  // Not changed after construction, which is what keeps the references returned by text_pack valid
  // while a request runs.
  std::map<std::string, Json> packs_by_id;
  // May be null. persist_vellox_run dereferences it without a check, relying on its route being
  // added only when a supervisor is present.
  std::shared_ptr<inference::supervisor::VelloxRuntimeSupervisor> inference_supervisor;

  // The installed Ollama models, or the client's error text.
  std::pair<JsonArray, std::optional<std::string>> inventory() const {
    // An empty list without an error text means that Ollama answered but has no usable models, and
    // runners() reports the two cases differently. Exceptions other than OllamaError pass through
    // to the caller.
    try {
      return {ollama_models(create_ollama_client()->tags()), std::nullopt};
    } catch (const ollama_client::OllamaError& error) {
      return {JsonArray{}, std::string(error.what())};
    }
  }
};

// Prepends the common prefix, so callers pass just the part after it. The handler name serves as
// the route's summary.
base::http::Route route(const char* method, const char* path, int status, const char* handler) {
  base::http::Route declared;
  declared.method = method;
  declared.path = std::string(PREFIX) + path;
  declared.status = status;
  declared.summary = handler;
  return declared;
}

// Takes the runs by value, so the reversal works on this function's own array.
Json history_document(JsonArray runs) {
  std::reverse(runs.begin(), runs.end());
  // The elements of a braced list are evaluated from left to right, so "count" is read before the
  // array is moved into "runs". Putting "runs" first would count a moved-from array.
  return Json(JsonObject{{"format", Json(HISTORY_FORMAT)},
                         {"version", Json(HISTORY_VERSION)},
                         {"count", Json(static_cast<std::int64_t>(runs.size()))},
                         {"runs", Json(std::move(runs))}});
}

// A run carries this short form of its pack, including the version, so the result stays tied to
// the pack revision it was made with.
Json pack_summary(const Json& pack) {
  return Json(JsonObject{{"id", pack.at("id")},
                         {"version", pack.at("version")},
                         {"capability", pack.at("capability")},
                         {"title", pack.at("title")},
                         {"mode", pack.at("mode")}});
}

// The model record of one of the runtime's models: only its identity and name are known.
Json runtime_model(const Json& id, const Json& name) {
  // The keys match those of the records built by ollama_models, with null for what is unknown, so
  // the catalogue can join both lists into one.
  return Json(JsonObject{{"id", id},
                         {"name", name},
                         {"runner", Json("vellox.generate")},
                         {"role", Json("primary")},
                         {"digest", Json(nullptr)},
                         {"size_bytes", Json(nullptr)},
                         {"modified_at", Json(nullptr)},
                         {"family", Json(nullptr)},
                         {"parameter_size", Json(nullptr)},
                         {"quantization", Json(nullptr)}});
}

// The pack check shared by both ways of creating a run. An unknown id gives 404, and a known pack
// meant for another runner gives 409. The result refers into state.packs_by_id and is not a copy.
const Json& text_pack(const State& state, const model::Record& body) {
  const auto pack = state.packs_by_id.find(body.text("pack_id"));
  if (pack == state.packs_by_id.end()) throw HttpError(404, Json("model_lab_pack_not_found"));
  if (pack->second.at("runner") != Json("text.generate")) {
    throw HttpError(409, Json("model_lab_runner_unavailable"));
  }
  return pack->second;
}

// Being marked noreturn, these two can end a null check: the code after the call may dereference
// the pointer that was tested.
[[noreturn]] void mismatch() { throw HttpError(409, Json("model_lab_vellox_run_mismatch")); }
[[noreturn]] void malformed() { throw HttpError(502, Json("model_lab_malformed_response")); }

// Records a finished runtime job as a run once the body is proven to describe exactly that job:
// the request rebuilt from the pack and the body must hash to the digest the job store kept.
Json persist_vellox_run(State& state, const std::string& job_id, const model::Record& body) {
  namespace contracts = inference::contracts;
  const Json& pack = text_pack(state, body);
  inference::database::JobRecord job;
  Json snapshot;
  // The job record supplies the stored digest and creation time, while the snapshot supplies the
  // model, state, metrics and output. Either failure becomes a 404, with the original exception
  // kept nested inside it.
  try {
    job = state.inference_supervisor->database().get_job(job_id);
    snapshot = state.inference_supervisor->public_snapshot(job_id);
  } catch (const contracts::InferenceContractError&) {
    std::throw_with_nested(HttpError(404, Json("model_lab_vellox_job_not_found")));
  } catch (const inference::database::InferenceJobNotFoundError&) {
    std::throw_with_nested(HttpError(404, Json("model_lab_vellox_job_not_found")));
  }
  const Json* job_model = snapshot.find("model");
  const Json* job_model_id = job_model != nullptr ? job_model->find("id") : nullptr;
  // A snapshot without a model id counts as a mismatch too. Past this line job_model is known to
  // be non-null, which the later lookup of its name depends on.
  if (job_model_id == nullptr || *job_model_id != body.get("model")) mismatch();

  // The intent goes into the request that is hashed below, so its fields must equal those used
  // when the job was submitted. Apart from the fixed surface and the caller's profile, they come
  // from the pack. The version must be an integer that fits 64 bits, as it is dereferenced
  // unchecked.
  const contracts::InferenceIntentV1 intent{.surface = "model_lab",
                                            .pack_id = pack.at("id").as_string(),
                                            .pack_version = *pack.at("version").to_int64(),
                                            .mode = pack.at("mode").as_string(),
                                            .trial_profile = body.text("profile")};
  const std::string& prompt = body.text("prompt");
  std::string request_sha256;
  std::optional<Json> task;
  // A plain request includes the model id in what is rebuilt. A task request is built from input,
  // intent and task without a model id, so for tasks the comparison with the snapshot above is
  // what ties the body to the job's model.
  if (body.is_null("task")) {
    request_sha256 =
        contracts::CreateLocalInferenceRequestV1{
            .model_id = body.text("model"), .text = prompt, .intent = intent}
            .request_sha256();
  } else {
    try {
      const contracts::CreateTaskInferenceRequestV1 request =
          contracts::CreateTaskInferenceRequestV1::from_dict(Json(JsonObject{
              {"input", Json(JsonObject{{"kind", Json("text")}, {"text", Json(prompt)}})},
              {"intent", intent.to_dict()},
              {"task", body.get("task")}}));
      request_sha256 = request.request_sha256();
      // The task is taken from the parsed request and not from the raw body, so the history stores
      // the form the request type itself writes out.
      task = request.to_dict().at("task");
    } catch (const contracts::InferenceContractError&) {
      // A task that the contract refuses cannot describe the stored job, so it is answered like
      // any other mismatch.
      std::throw_with_nested(HttpError(409, Json("model_lab_vellox_run_mismatch")));
    }
  }
  // The digest is compared before the state, so a body that does not fit the job gets the mismatch
  // error whether or not the job has finished.
  if (job.request_sha256 != request_sha256) mismatch();
  if (snapshot.find("state") == nullptr || snapshot.at("state") != Json("completed")) {
    throw HttpError(409, Json("model_lab_vellox_run_not_completed"));
  }
  // From here on the request has been matched to a completed job, so a missing or mistyped value
  // in the snapshot is reported as a bad runtime response (502).
  const Json* name = job_model->find("name");
  if (name == nullptr || !name->is_string() || name->as_string_view().empty()) malformed();
  const Json record = runtime_model(body.get("model"), *name);
  const Json* metrics = snapshot.find("metrics");
  if (metrics == nullptr || !metrics->is_object()) malformed();
  const Json* output = snapshot.find("output");
  const Json* text = output != nullptr && output->is_object() ? output->find("text") : nullptr;
  if (text == nullptr || !text->is_string()) malformed();
  // The total time is the one metric that must be present. The others go through the lambda below
  // and become null when absent or unusable.
  const std::optional<Json> total = non_negative_number(metrics->as_object(), "total_time_ms");
  if (!total.has_value()) malformed();
  const auto number = [&](const char* key) {
    return non_negative_number(metrics->as_object(), key).value_or(Json(nullptr));
  };
  const Json* truncated = output->find("truncated");
  // The job id becomes the run id, so sending the same job again produces a record with the same
  // id. Nothing is timed here, and the runtime's own total fills both the wall time and the
  // runtime total.
  JsonObject run{
      {"id", Json(job_id)},
      {"created_at", Json(job.created_at)},
      {"pack", pack_summary(pack)},
      {"model", record},
      {"profile", body.get("profile")},
      {"generation", Json(JsonObject{{"runner", Json("vellox.generate")}})},
      {"prompt", Json(prompt)},
      {"prompt_sha256", Json(format::sha256_bytes(std::string_view(prompt)))},
      {"output",
       Json(JsonObject{{"kind", Json("text")},
                       {"text", *text},
                       {"truncated", Json(truncated != nullptr && *truncated == Json(true))}})},
      {"metrics",
       Json(JsonObject{{"wall_time_ms", *total},
                       {"runtime_total_ms", *total},
                       {"load_time_ms", Json(nullptr)},
                       {"prompt_tokens", number("prompt_tokens")},
                       {"output_tokens", number("output_tokens")},
                       {"prompt_tokens_per_second", Json(nullptr)},
                       {"output_tokens_per_second", number("output_tokens_per_second")}})},
      {"quality_score", Json(nullptr)},
  };
  // The "task" key is added only for task jobs. A plain text run has no such key, not a null one.
  if (task.has_value()) run.insert_or_assign("task", *task);
  Json stored(std::move(run));
  // A system_error while saving becomes a 507, so the caller gets the record back only after the
  // upsert has returned.
  try {
    state.history.upsert(stored);
  } catch (const std::system_error&) {
    std::throw_with_nested(HttpError(507, Json("model_lab_history_unavailable")));
  }
  return stored;
}

// Generates within the request: checks the pack, finds the model in a fresh inventory, calls
// Ollama, then builds and stores the run. The checks come first so that a refused request never
// starts a generation.
Json execute_run(State& state, const model::Record& body) {
  const Json& pack_record = text_pack(state, body);
  const auto [models, error] = state.inventory();
  if (error.has_value()) throw HttpError(409, Json("model_lab_ollama_unavailable"));
  // Points into `models`, which this function holds until it returns, so the pointer stays valid
  // through the generation and the building of the record.
  const Json* chosen = nullptr;
  for (const Json& record : models) {
    // The body's "model" is the "ollama:" id from the catalogue, not the model's name. The name
    // needed for the generate call is read from the matching record.
    if (record.at("id") == body.get("model")) {
      chosen = &record;
      break;
    }
  }
  if (chosen == nullptr) throw HttpError(409, Json("model_lab_model_not_installed"));

  // The reproducible profile uses temperature 0 and a fixed seed, while explore uses 0.7 and sends
  // no seed. Both limit the output to 1024 tokens, and the chosen options are stored with the run.
  const bool reproducible = body.text("profile") == "reproducible";
  const JsonObject options =
      reproducible
          ? JsonObject{{"temperature", Json(0)}, {"seed", Json(42)}, {"num_predict", Json(1024)}}
          : JsonObject{{"temperature", Json(0.7)}, {"num_predict", Json(1024)}};
  const std::string& prompt = body.text("prompt");
  // A steady clock is used so that a change of the system time cannot distort the measurement.
  // Creating the client falls inside the timed span.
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
  // An answer without "done" is accepted, and only an explicit false is refused as incomplete. The
  // response text must be a string but may be empty.
  if (response == nullptr || !response->is_string() || (done != nullptr && *done == Json(false))) {
    throw HttpError(502, Json("model_lab_malformed_response"));
  }
  const std::string stored = first_code_points(response->as_string(), MAX_STORED_OUTPUT_CHARACTERS);
  const Json* reason = answer.find("done_reason");
  // The stored text is a prefix of the response, so a smaller byte size proves that it was cut.
  // The second test covers output that Ollama itself ended at the token limit, where nothing was
  // cut here.
  const bool truncated = stored.size() < response->as_string().size() ||
                         (reason != nullptr && *reason == Json("length"));
  // These two counts are kept because each is used twice below, once as a metric and once to
  // compute a rate.
  const auto prompt_tokens = non_negative_int(answer, "prompt_eval_count");
  const auto output_tokens = non_negative_int(answer, "eval_count");
  const Json run(JsonObject{
      {"id", Json(run_id())},
      {"created_at", Json(created_at())},
      {"pack", pack_summary(pack_record)},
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
  // The generation has already finished at this point. If saving fails with a system_error, the
  // caller gets a 507 and not the generated text.
  try {
    state.history.append(run);
  } catch (const std::system_error&) {
    std::throw_with_nested(HttpError(507, Json("model_lab_history_unavailable")));
  }
  return run;
}

}  // namespace

// Maps each text pack's id to the set of its versions, so several versions of one id are gathered
// together. Packs are chosen by "modality" here, whereas text_pack decides by "runner".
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
    // The check above proves an integer but not its range, so this dereference needs a version
    // that fits 64 bits.
    versions[id->as_string()].insert(*version->to_int64());
  }
  return versions;
}

// Turns Ollama's tag list into model records, dropping unusable and repeated items and sorting by
// name without regard to case. Optional fields with the wrong type become null and do not cause
// the item to be dropped.
JsonArray ollama_models(const JsonArray& tags) {
  std::vector<std::pair<std::string, Json>> records;
  std::set<std::string> seen;
  for (const Json& item : tags) {
    if (!item.is_object()) continue;
    const std::optional<std::string> name = model_name(item);
    // The first item with a given name wins. Names are compared exactly, so two that differ only
    // in case are both kept.
    if (!name.has_value() || !seen.insert(*name).second) continue;
    const Json* details_value = item.find("details");
    // Anything but an object is replaced by an empty one, so the three lookups in `details` simply
    // give null.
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
    // The first half of the pair is the case-folded sort key. The id is a hash of the name alone,
    // so it is the same in every inventory, and execute_run can find a model by an id that the
    // catalogue returned earlier.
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
  // Stability matters for names that fold to the same key: they keep the order in which the tags
  // listed them.
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  JsonArray out;
  for (auto& [key, record] : records) out.push_back(std::move(record));
  return out;
}

// Returns the runtime's models together with its runner entry. A null supervisor is allowed and
// gives no models and an unavailable entry.
std::pair<JsonArray, Json> runtime_inventory(
    inference::supervisor::VelloxRuntimeSupervisor* supervisor) {
  if (supervisor == nullptr) {
    return {JsonArray{}, runner_entry("vellox.generate", "Vellox Runtime", false, "unavailable",
                                      "Vellox Runtime is not connected in this app session.")};
  }
  const Json status = supervisor->status();
  const Json* available_field = status.find("available");
  // A missing field or a value other than true counts as not available, and the supervisor is then
  // not asked for its models.
  const bool available = available_field != nullptr && *available_field == Json(true);
  const Json listed =
      available ? supervisor->public_models() : Json(JsonObject{{"models", Json::array()}});
  JsonArray records;
  if (const Json* models = listed.find("models"); models != nullptr && models->is_array()) {
    for (const Json& entry : models->as_array()) {
      const Json* id = entry.find("id");
      const Json* name = entry.find("name");
      // An entry without a string id and a string name is left out, so it does not count towards
      // readiness below either.
      if (id == nullptr || !id->is_string() || name == nullptr || !name->is_string()) continue;
      records.push_back(runtime_model(*id, *name));
    }
  }
  const Json* state_field = status.find("state");
  const bool no_compatible_model =
      state_field != nullptr && *state_field == Json("no_compatible_model");
  std::string detail;
  if (available) {
    detail = plural(records.size(), "compatible model") + " ready for automatic local inference.";
  } else if (no_compatible_model) {
    detail = "Vellox Runtime is ready, but no compatible text model is associated yet.";
  } else {
    detail = "Vellox Runtime is unavailable in this app session.";
  }
  // Being available is not enough: at least one usable model must be listed before the entry is
  // reported as ready.
  const bool ready = available && !records.empty();
  Json entry = runner_entry("vellox.generate", "Vellox Runtime", ready,
                            ready                 ? "ready"
                            : no_compatible_model ? "empty"
                                                  : "unavailable",
                            std::move(detail));
  // Passed on unchanged, and the key stays absent when the status does not have it.
  if (const Json* tasks = status.find("automatic_tasks"); tasks != nullptr) {
    entry.as_object().insert_or_assign("automatic_tasks", *tasks);
  }
  return {std::move(records), std::move(entry)};
}

// Builds the full runner list from the runtime's entry and the result of the Ollama inventory. An
// error text takes priority over the model list.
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
  // The "text.generate" entry summarises the two real text runners: it is available when either
  // one is, and the runtime decides the wording when both are.
  const bool runtime = vellox_state.at("available") == Json(true);
  const bool comparator = ollama.at("available") == Json(true);
  const Json text =
      runtime
          ? runner_entry("text.generate", "Local text", true, "ready",
                         "Vellox Runtime is the primary route. Ollama remains available only "
                         "when selected explicitly.")
          : runner_entry("text.generate", "Local text", comparator, comparator ? "ready" : "empty",
                         "No executable local text model is connected yet.");
  // The first three entries reflect the current state. The remaining five are fixed and stay
  // unavailable whatever is installed.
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
  // A caller can supply its own factory to replace the real client. The default below is used when
  // that function is empty.
  RunnerFactory factory = options.ollama_client_factory;
  if (!factory) {
    // The configured address is read anew for every client.
    factory = [] {
      return std::make_unique<ollama_client::OllamaClient>(ollama_client::configured_ollama_url());
    };
  }
  std::map<std::string, Json> packs_by_id;
  // Keyed by id alone, and emplace keeps the first entry, so of several packs sharing an id only
  // the first can be run.
  for (const Json& pack : test_packs()) packs_by_id.emplace(pack.at("id").as_string(), pack);
  auto state =
      std::make_shared<State>(options.state_root / "model-lab" / "runs.json", std::move(factory),
                              std::move(packs_by_id), std::move(options.inference_supervisor));

  base::http::Router router;
  base::http::Route catalog = route("GET", "/catalog", 200, "catalog");
  catalog.json = [state](Call&) {
    auto [models, error] = state->inventory();
    auto [runtime_models, runtime] = runtime_inventory(state->inference_supervisor.get());
    // This must come before the loop below, which moves the records out of `models`, since
    // runners() needs the model count.
    JsonArray runner_list = runners(runtime, models, error);
    // The Ollama records are appended after the runtime's own, so the runtime's models come first
    // in the catalogue.
    for (Json& record : models) runtime_models.push_back(std::move(record));
    return Json(JsonObject{{"format", Json(CATALOG_FORMAT)},
                           {"version", Json(CATALOG_VERSION)},
                           {"privacy", Json("local-only")},
                           {"capabilities", Json(capabilities())},
                           {"packs", Json(test_packs())},
                           {"runners", Json(std::move(runner_list))},
                           {"models", Json(std::move(runtime_models))}});
  };
  router.add(std::move(catalog));

  base::http::Route recent = route("GET", "/runs", 200, "recent_runs");
  recent.json = [state](Call&) { return history_document(state->history.runs()); };
  router.add(std::move(recent));

  base::http::Route run = route("POST", "/runs", 201, "execute_run");
  run.body = base::http::BodyKind::Model;
  run.model = &run_request();
  // The handler dereferences call.body directly, relying on the Model body kind declared above to
  // have filled it.
  run.json = [state](Call& call) { return execute_run(*state, *call.body); };
  router.add(std::move(run));

  // Without a supervisor this route is not registered at all, which is what lets
  // persist_vellox_run use the pointer unchecked.
  if (state->inference_supervisor != nullptr) {
    base::http::Route record = route("POST", "/runs/vellox/{job_id}", 201, "persist_vellox_run");
    record.params = {base::http::path_param("job_id")};
    record.body = base::http::BodyKind::Model;
    record.model = &vellox_run_request();
    record.json = [state](Call& call) {
      return persist_vellox_run(*state, call.params.text("job_id"), *call.body);
    };
    router.add(std::move(record));
  }

  base::http::Route clear = route("DELETE", "/runs", 200, "clear_runs");
  clear.json = [state](Call&) {
    std::int64_t cleared = 0;
    // A system_error while clearing becomes the same 507 that the two recording paths use. On
    // success the count returned by the history is reported to the caller.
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
