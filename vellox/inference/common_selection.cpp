/*
 * Narrows an authority's profiles step by step until one can be chosen for a task. profiles()
 * keeps those that run on this host and qualified() tests them against the calibrations;
 * readiness, the model list, the task list and operator() all build on these two.
 * materialized_models() adds the agent's download list, which is consulted for request version 1
 * alone. Each of these answers fetches the authority once and passes that snapshot down, so its
 * parts agree with each other. The closure made in operator() shares client_ in order to check
 * later that the snapshot still stands.
 */
#include "vellox/inference/common_selection.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <tuple>

#include "vellox/inference/planning.hpp"

namespace vellox::inference::common_selection {
namespace {

using base::Json;
using supervisor::InferenceModelUnavailableError;
using supervisor::InferenceRuntimeUnavailableError;
using supervisor::InferenceTaskUnavailableError;

// Yields a pair of empty strings when uname fails. profiles() then keeps only runtimes whose
// platform and architecture are both empty, so a failed lookup shows up as an empty result and not
// as an error.
std::pair<std::string, std::string> this_host() {
  utsname names{};
  if (::uname(&names) != 0) return {};
  return detail::host_platform(names.sysname, names.machine);
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

Json model_entry(const authority::InferenceModelBindingV1& binding) {
  Json entry = Json::object();
  entry["id"] = Json(binding.artifact_id);
  entry["name"] = Json(binding.repository);
  entry["input"] = Json("text");
  entry["output"] = Json("text");
  entry["trust_class"] = Json("local");
  return entry;
}

}  // namespace

namespace detail {

std::pair<std::string, std::string> host_platform(std::string system, std::string machine) {
  auto fold = [](std::string& text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char above 127 can become.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  };
  fold(system);
  fold(machine);
  // The aliases are compared after folding, so "AMD64" becomes "amd64" and then "x86_64". A
  // machine name without an alias, such as "riscv64", passes through in lower case.
  if (machine == "amd64") machine = "x86_64";
  if (machine == "aarch64") machine = "arm64";
  return {system, machine};
}

}  // namespace detail

CommonNativeTaskResolver::CommonNativeTaskResolver(
    std::shared_ptr<common_native::NativeAgent> client)
    : client_(std::move(client)) {
  // Tests client_ and not the parameter, which has been moved from by now. The other methods
  // dereference client_ without a check and rely on this one.
  if (!client_) throw std::invalid_argument("the network task resolver needs an agent client");
}

std::vector<ExecutionProfileV1> CommonNativeTaskResolver::profiles(
    const InferenceAuthorityV1& authority) {
  const auto host = this_host();
  std::vector<ExecutionProfileV1> local;
  for (const ExecutionProfileV1& profile : authority.selector().profiles()) {
    const auto& runtime =
        authority.selector().catalog().runtime(profile.fields().runtime_pack_sha256);
    // Both names must match exactly. The host pair is already folded but the catalog's names are
    // not, so a runtime spelled "Linux" would be left out on a "linux" host.
    if (runtime.platform == host.first && runtime.architecture == host.second) {
      local.push_back(profile);
    }
  }
  return local;
}

bool CommonNativeTaskResolver::transport_available(
    const std::optional<InferenceAuthorityV1>& authority) {
  // A missing authority counts as no transport, so callers may dereference the authority once this
  // has returned true.
  if (!authority || !authority->request_version()) return false;
  const std::int64_t version = *authority->request_version();
  return version == 1 || version == 2;
}

bool CommonNativeTaskResolver::qualified(const InferenceAuthorityV1& authority,
                                         const ExecutionProfileV1& profile,
                                         const std::string& family, const std::string& language) {
  // Separates "no calibration matched" from a real minimum: without it the starting 0 would win
  // every std::min and nothing could qualify.
  bool any = false;
  std::int64_t lowest = 0;
  for (const auto& calibration : authority.selector().calibrations()) {
    const auto& fields = calibration.fields();
    if (fields.profile_sha256 != profile.profile_sha256() || fields.family != family ||
        fields.language != language) {
      continue;
    }
    const std::int64_t quality = calibration.quality_ppm();
    lowest = any ? std::min(lowest, quality) : quality;
    any = true;
  }
  // One imperfect calibration is enough to refuse: qualities of 1000000 and 999999 give a lowest
  // of 999999 and so false. No match at all is false too.
  return any && lowest == 1000000;
}

std::vector<authority::InferenceModelBindingV1> CommonNativeTaskResolver::qualified_bindings(
    const InferenceAuthorityV1& authority) const {
  // Keyed by artifact and revision together, so a binding to another revision of the same artifact
  // does not pass on the strength of this one.
  std::set<std::pair<std::string, std::string>> identities;
  for (const ExecutionProfileV1& profile : profiles(authority)) {
    bool serves = false;
    for (const auto& family : profile.fields().families) {
      for (const auto& language : profile.fields().languages) {
        // One qualified pair of family and language is enough for the model to count; the pairs
        // themselves are dropped here and listed by available_tasks().
        serves = serves || qualified(authority, profile, family, language);
      }
    }
    if (serves) {
      identities.emplace(profile.fields().model_artifact_sha256, profile.fields().model_revision);
    }
  }
  std::vector<authority::InferenceModelBindingV1> bindings = authority.model_bindings();
  std::stable_sort(bindings.begin(), bindings.end(), [](const auto& a, const auto& b) {
    return std::tie(a.repository, a.artifact_id) < std::tie(b.repository, b.artifact_id);
  });
  // Removing after the sort keeps the order, as std::erase_if leaves the remaining elements in
  // sequence.
  std::erase_if(bindings, [&](const auto& binding) {
    return !identities.contains({binding.artifact_id, binding.revision});
  });
  return bindings;
}

std::map<std::pair<std::string, std::string>, std::string>
CommonNativeTaskResolver::materialized_models(const InferenceAuthorityV1& authority) const {
  const Json list = client_->downloads();
  const Json* format = list.find("format");
  const Json* downloads = list.find("downloads");
  // A malformed list is an error and not an empty inventory; otherwise a faulty agent answer would
  // look like a model that has not been downloaded yet.
  if (format == nullptr || *format != Json("vellox-razod-download-list") || downloads == nullptr ||
      !downloads->is_array()) {
    throw InferenceRuntimeUnavailableError("Common model inventory is unavailable");
  }
  std::map<std::pair<std::string, std::string>, std::string> held;
  for (const auto& binding : qualified_bindings(authority)) {
    const std::int64_t expected =
        authority.selector().catalog().model(binding.artifact_id).artifact_bytes;
    std::optional<std::string> smallest;
    for (const Json& download : downloads->as_array()) {
      const Json* source = download.find("source");
      const Json* revision = download.find("resolved_revision");
      const Json* bytes = download.find("logical_bytes");
      // The presence tests come before each at(), and the order of the && chain matters: an entry
      // that lacks a member is skipped instead of being read. The size test is a lower bound, so a
      // download larger than the catalog's artifact_bytes still matches while one a single byte
      // short does not.
      const bool match =
          download.find("target") && download.at("target") == Json("model") &&
          download.find("status") && download.at("status") == Json("completed") &&
          download.find("cancel_requested") && download.at("cancel_requested") == Json(false) &&
          source != nullptr && source->find("provider") &&
          source->at("provider") == Json("huggingface") && source->find("repository") &&
          source->at("repository") == Json(binding.repository) && revision != nullptr &&
          *revision == Json(binding.revision) && bytes != nullptr && bytes->to_int64() &&
          *bytes->to_int64() >= expected && download.find("id") && download.at("id").is_string();
      if (!match) continue;
      const std::string id = download.at("id").as_string();
      // Ids are compared as strings, which makes the pick independent of the order in which the
      // agent lists its downloads.
      if (!smallest || id < *smallest) smallest = id;
    }
    // A binding without a matching download gets no entry, so a missing key is how callers learn
    // that the model is not held.
    if (smallest) held[{binding.artifact_id, binding.revision}] = *smallest;
  }
  return held;
}

bool CommonNativeTaskResolver::ready() {
  const auto authority = client_->inference_authority();
  // The short circuit guards the dereference. Downloads are not consulted, so with version 1 this
  // can be true while models() is still empty.
  return transport_available(authority) && !qualified_bindings(*authority).empty();
}

Json CommonNativeTaskResolver::models() {
  const auto authority = client_->inference_authority();
  Json entries = Json::array();
  if (!transport_available(authority)) return entries;
  // Stays unset for version 2, where the filter below is skipped and every qualified binding is
  // listed. An empty map means something else: version 1 with nothing downloaded.
  std::optional<std::map<std::pair<std::string, std::string>, std::string>> held;
  if (*authority->request_version() == 1) held = materialized_models(*authority);
  for (const auto& binding : qualified_bindings(*authority)) {
    if (held && !held->contains({binding.artifact_id, binding.revision})) continue;
    entries.as_array().push_back(model_entry(binding));
  }
  return entries;
}

Json CommonNativeTaskResolver::available_tasks() {
  const auto authority = client_->inference_authority();
  Json entries = Json::array();
  if (!authority) return entries;
  // The set merges pairs that several profiles serve and gives the list a fixed order, by family
  // and then language.
  std::set<std::pair<std::string, std::string>> pairs;
  for (const ExecutionProfileV1& profile : profiles(*authority)) {
    for (const auto& family : profile.fields().families) {
      for (const auto& language : profile.fields().languages) {
        if (qualified(*authority, profile, family, language)) pairs.emplace(family, language);
      }
    }
  }
  for (const auto& [family, language] : pairs) {
    Json entry = Json::object();
    entry["family"] = Json(family);
    entry["language"] = Json(language);
    entries.as_array().push_back(std::move(entry));
  }
  return entries;
}

supervisor::ResolvedTaskInference CommonNativeTaskResolver::operator()(
    const contracts::CreateTaskInferenceRequestV1& task, const supervisor::CapsuleMap&) {
  const auto authority = client_->inference_authority();
  if (!authority) {
    throw InferenceRuntimeUnavailableError("current Common inference authority is unavailable");
  }
  // Maps a profile digest to its sampling profile. If two bindings name the same digest, the later
  // one wins.
  std::map<std::string, std::string> samplers;
  for (const auto& binding : authority->profile_bindings()) {
    samplers[binding.profile_sha256] = binding.sampling_profile;
  }
  std::vector<ExecutionProfileV1> candidates;
  for (const ExecutionProfileV1& profile : profiles(*authority)) {
    const auto& fields = profile.fields();
    // Without a model_id in the task, profiles of different models compete with each other and the
    // sort below decides between them.
    if (task.model_id && fields.model_artifact_sha256 != *task.model_id) continue;
    if (!contains(fields.families, task.family) || !contains(fields.languages, task.language)) {
      continue;
    }
    if (!planning::text_profile_fits_prompt(task.text, Json(fields.resources.context_tokens),
                                            Json(fields.output_tokens))) {
      continue;
    }
    // text.size() counts bytes, not characters, and a text of exactly input_bytes is still
    // accepted.
    if (static_cast<std::int64_t>(task.text.size()) > fields.resources.input_bytes) continue;
    const auto sampler = samplers.find(profile.profile_sha256());
    // A profile that has no sampler binding is passed over, just like one bound to a sampler other
    // than the task's trial_profile.
    if (sampler == samplers.end() || sampler->second != task.intent.trial_profile) continue;
    if (qualified(*authority, profile, task.family, task.language)) candidates.push_back(profile);
  }
  // Checked ahead of the transport, so a task that no profile covers gets this error even when the
  // transport is unavailable too.
  if (candidates.empty()) {
    throw InferenceTaskUnavailableError("no approved native recipe covers this task");
  }
  const std::optional<std::int64_t> version = authority->request_version();
  if (!transport_available(authority)) {
    throw InferenceRuntimeUnavailableError("Common inference transport is unavailable");
  }
  std::optional<std::map<std::pair<std::string, std::string>, std::string>> held;
  if (*version == 1) {
    held = materialized_models(*authority);
    // Only profiles whose artifact and revision are both held survive, which is what lets
    // held->at() below find its key.
    std::erase_if(candidates, [&](const ExecutionProfileV1& profile) {
      return !held->contains(
          {profile.fields().model_artifact_sha256, profile.fields().model_revision});
    });
    if (candidates.empty()) {
      throw InferenceModelUnavailableError("selected Common model is not materialized");
    }
  }
  // Most output tokens first, hence the negation: -512 sorts before -256. Among equals the smaller
  // RAM, VRAM and thread needs win in that order, and the digest settles the rest so that the
  // result does not hang on the authority's order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    const auto& x = a.fields();
    const auto& y = b.fields();
    return std::make_tuple(-x.output_tokens, x.resources.ram_bytes, x.resources.vram_bytes,
                           x.resources.cpu_threads, a.profile_sha256()) <
           std::make_tuple(-y.output_tokens, y.resources.ram_bytes, y.resources.vram_bytes,
                           y.resources.cpu_threads, b.profile_sha256());
  });
  // A reference into candidates, as previous is at first, so the vector must not change from here
  // on.
  const ExecutionProfileV1& chosen = candidates.front();
  std::vector<ExecutionProfileV1> capacity;
  const ExecutionProfileV1* previous = &chosen;
  for (std::size_t i = 1;
       i < candidates.size() && capacity.size() < common_native::MAX_CAPACITY_PROFILES; ++i) {
    // Each candidate is compared with the last profile accepted, not with the chosen one, so the
    // chain narrows link by link. A candidate that does not narrow is skipped and the search goes
    // on.
    if (common_native::capacity_profile_narrows(*previous, candidates[i])) {
      capacity.push_back(candidates[i]);
      // Must be set anew after each push_back, which may reallocate capacity and leave an older
      // pointer dangling.
      previous = &capacity.back();
    }
  }
  std::optional<std::string> download_id;
  if (held) {
    download_id = held->at({chosen.fields().model_artifact_sha256, chosen.fields().model_revision});
  }
  const std::string digest = authority->sha256();
  std::shared_ptr<common_native::NativeAgent> client = client_;
  // Captures its own shared_ptr and copies of the digest and version instead of this, so it stays
  // usable after the resolver is gone. A vanished authority, a changed digest or a changed request
  // version each make it false.
  common_native::Revalidate current = [client, digest, version]() {
    const auto fresh = client->inference_authority();
    return fresh && fresh->sha256() == digest && fresh->request_version() == version;
  };
  // The request names the chosen profile's model even when the task left model_id open.
  supervisor::ResolvedTaskInference resolved{.request = contracts::CreateLocalInferenceRequestV1{
                                                 .model_id = chosen.fields().model_artifact_sha256,
                                                 .text = task.text,
                                                 .intent = task.intent}};
  resolved.native = common_native::NativeInferencePreparation(
      *authority, chosen, download_id, std::move(current), std::move(capacity));
  return resolved;
}

}  // namespace vellox::inference::common_selection
