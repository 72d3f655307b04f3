// A small GGUF family inside a models root of LM Studio's layout, a worker over a console
// database beside it, and the requests the LM Studio jobs take for that family.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "vellox/console/database.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/creation/testing/gguf_family_fixture.hpp"
#include "vellox/library/retirement/retirement.hpp"

namespace vellox::console::worker::testing {

using base::Json;
using base::JsonArray;
using base::JsonObject;

// The family's files under <models>/tiny-org/tiny-GGUF: parent.gguf (label "q8_0") and q5_0.gguf
// (label "q5_0").
struct LMStudioFamily {
  std::filesystem::path models;
  std::filesystem::path parent;
  std::filesystem::path child;
};

inline LMStudioFamily write_lmstudio_family(const std::filesystem::path& models) {
  const std::filesystem::path folder = models / "tiny-org" / "tiny-GGUF";
  std::filesystem::create_directories(folder);
  const vellox::testing::SmallFamily family = vellox::testing::write_small_family(folder);
  std::filesystem::remove(family.q5_1);
  return {.models = models, .parent = family.parent, .child = family.q5_0};
}

inline Json family_members(const LMStudioFamily& family) {
  return JsonArray{
      JsonObject{{"label", Json("q8_0")}, {"paths", Json(JsonArray{Json(family.parent.string())})}},
      JsonObject{{"label", Json("q5_0")}, {"paths", Json(JsonArray{Json(family.child.string())})}}};
}

inline std::string sha256_of_file(const std::filesystem::path& path) {
  return base::sha256_file_hex(path);
}

// The retirement request of one original of the family's archive "tiny".
inline JsonObject retire_parameters(const std::filesystem::path& source, const std::string& label,
                                    const std::string& model_key = "tiny-org/tiny-GGUF") {
  const std::string digest = sha256_of_file(source);
  return JsonObject{{"archive", Json("tiny")},
                    {"source", Json(source.string())},
                    {"label", Json(label)},
                    {"expected_sha256", Json(digest)},
                    {"confirmation_sha256", Json(digest)},
                    {"model_key", Json(model_key)}};
}

// A worker whose LM Studio reports `loaded` as its loaded models.
inline WorkerOptions lmstudio_options(std::set<std::string> loaded = {}) {
  WorkerOptions options;
  options.lmstudio.loaded_keys = [loaded] { return loaded; };
  return options;
}

inline std::string enqueue_job(const jobs::JobRepository& repo, const std::string& operation,
                               const std::string& key, JsonObject parameters,
                               std::int64_t total_bytes = 0) {
  jobs::EnqueueRequest request;
  request.operation = operation;
  request.artifact_id = "local-models";
  request.idempotency_key = key;
  request.parameters = std::move(parameters);
  request.total_bytes = total_bytes;
  return repo.enqueue(request).job.at("id").as_string();
}

// The GGUF half of a reclaim's verification and retirement step, without LM Studio: every source
// file goes in one batch under the job's retirement guard, and each retirement is recorded.
inline void retire_gguf_sources(JobWorker& worker, LMStudioFamilyCompaction& step) {
  std::vector<retirement::OriginalRetirement> batch;
  for (const Json& member : step.family.at("members").as_array()) {
    for (const Json& path : member.at("paths").as_array()) {
      const std::string digest = base::sha256_file_hex(path.as_string());
      batch.push_back({.source = path.as_string(),
                       .label = member.at("label").as_string(),
                       .expected_sha256 = digest,
                       .confirmation_sha256 = digest});
    }
  }
  const std::string id = step.job.at("id").as_string();
  for (const Json& retired : retirement::retire_originals(
           batch, step.archive_path, {step.models}, step.receipts,
           {.retirement_guard = [&worker, id] { return worker.reclaim_retirement_guard(id); }})) {
    step.record_retirement(retired);
  }
}

}  // namespace vellox::console::worker::testing
