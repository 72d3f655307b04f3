// The catalog publication child mode: the network agent hands over a finished transfer (a staging
// folder and the transport plan that describes it) and the service receives it into its catalog.
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/json_checks.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/lifecycle/ops.hpp"
#include "vellox/library/model_residency.hpp"
#include "vellox/service/sidecar/internal.hpp"
#include "vellox/service/sidecar/sidecar.hpp"

namespace sidecar {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using vellox::errors::VelloxError;

// Shared by the checks on the key set, the format, the version and the value types, so the caller
// cannot tell from the message which of them failed.
constexpr const char* SCHEMA = "Razod publication request has an invalid schema";

// Every link followed, "." and ".." removed, the rest kept as written, no trailing separator.
fs::path resolved(const fs::path& path) { return base::real_path(path); }

// The last component of a path, ignoring a trailing separator.
std::string last_component(const fs::path& path) {
  // A path such as "/a/b/" has an empty filename; its parent path is "/a/b", whose filename is the
  // wanted "b".
  fs::path trimmed = path;
  if (!trimmed.has_filename()) trimmed = trimmed.parent_path();
  return trimmed.filename().string();
}

// The family root of every published artifact: the end of its chain of bases inside the plan,
// or the first base outside it.
std::vector<std::string> family_roots(const Json& artifacts) {
  // The keys are views into the artifacts value, which must outlive the map. If an id occurs
  // twice, the first entry is kept.
  std::map<std::string_view, const Json*> by_id;
  for (const Json& entry : artifacts.as_array())
    by_id.emplace(entry.at("id").as_string_view(), &entry);
  // A set, so that artifacts of one family yield one root and the result is sorted. With A without
  // a base, B on A, and C on X outside the plan, the walks end at A, A and X, which gives {A, X}.
  std::set<std::string> roots;
  for (const Json& entry : artifacts.as_array()) {
    std::string_view current = entry.at("id").as_string_view();
    std::unordered_set<std::string_view> visited;
    for (auto found = by_id.find(current); found != by_id.end(); found = by_id.find(current)) {
      // Without this test a chain such as A on B on A would never leave the loop. The visited set
      // starts empty for each artifact, since different chains may share bases.
      if (!visited.insert(current).second)
        throw VelloxError("Razod publication family contains a cycle");
      const Json& parent = found->second->at("base_artifact");
      if (parent.is_null()) break;
      current = parent.as_string_view();
    }
    roots.emplace(current);
  }
  return {roots.begin(), roots.end()};
}

}  // namespace

// Every check on the request, the plan and the staging folder comes before the first write, so a
// refused request leaves the catalog and the residency store as they were. Failures are thrown;
// the bytes returned are the complete answer.
base::Bytes publish_catalog_request(base::ByteView payload) {
  if (payload.empty() || payload.size() > MAX_RAZOD_PUBLICATION_REQUEST_BYTES ||
      payload.back() != '\n')
    throw VelloxError("Razod publication request is invalid");
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  const std::optional<Json> parsed = detail::parse_request(text);
  if (!parsed) throw VelloxError("Razod publication request is invalid");
  const Json& request = *parsed;
  // The canonical text ends in a line feed and must match byte for byte, so a leading space or a
  // second line feed is refused even though the JSON parses.
  if (!request.is_object() || !detail::is_canonical_encoding(request, text))
    throw VelloxError("Razod publication request is not canonical");

  // Exactly one of the two catalog keys must be present. With both, the first key set has one key
  // too many; with neither, the second has one too few.
  const bool named = request.find("catalog") != nullptr;
  if (!(named ? base::has_exactly_keys(
                    request, {"format", "version", "download_id", "incoming", "plan", "catalog"})
              : base::has_exactly_keys(request, {"format", "version", "download_id", "incoming",
                                                 "plan", "catalog_root"})))
    throw VelloxError(SCHEMA);
  const Json& download = request.at("download_id");
  if (!base::is_text(request.find("format"), RAZOD_PUBLICATION_REQUEST_FORMAT) ||
      !base::number_equals(request.find("version"), RAZOD_PUBLICATION_VERSION) ||
      !request.at("incoming").is_string() || !download.is_string() ||
      !base::is_lower_hex(download.as_string_view(), 32))
    throw VelloxError(SCHEMA);
  const std::string download_id(download.as_string_view());

  fs::path catalog;
  if (named) {
    if (!request.at("catalog").is_string()) throw VelloxError(SCHEMA);
    catalog = std::string(request.at("catalog").as_string_view());
  } else {
    if (!base::is_text(request.find("catalog_root"), DEFAULT_CATALOG_SELECTOR))
      throw VelloxError("Razod publication catalog root is invalid");
    catalog = default_catalog_root();
  }
  fs::path staging = std::string(request.at("incoming").as_string_view());
  // Tested on the paths as they were written, before links are followed. A leading "~" is not
  // expanded, so such a path counts as relative.
  if (!catalog.is_absolute() || !staging.is_absolute())
    throw VelloxError("Razod publication paths must be absolute");
  // The parent of the catalog path is used below, and resolving removes a trailing separator
  // first. Otherwise the parent of "/state/catalog/" would be "/state/catalog", and the residency
  // store would land inside the catalog.
  catalog = resolved(catalog);
  staging = resolved(staging);
  // Compared after resolving, so a path that ends in ".." is judged by the folder it really leads
  // to.
  if (last_component(staging) != download_id)
    throw VelloxError("Razod publication staging identity is invalid");

  // The plan must pass validation before its members are read, because the lookups below take
  // their presence and types for granted.
  const Json& plan = validate_transport_plan(request.at("plan"));
  verify_staging_directory(staging, plan.at("assets"));
  std::vector<std::string> artifact_ids;
  for (const Json& entry : plan.at("artifacts").as_array())
    artifact_ids.emplace_back(entry.at("id").as_string_view());
  // Worked out before anything is written, because a cycle among the bases throws here.
  const std::vector<std::string> roots = family_roots(plan.at("artifacts"));

  // The residency receipt goes first: a failed receive can be repeated, and a download without a
  // recorded wish is published all the same.
  vellox::model_residency::ModelDownloadResidencyStore(catalog.parent_path() /
                                                       "model-download-residency")
      .publish(download_id, roots, artifact_ids);
  Json publication = vellox::lifecycle::catalog_receive(catalog, staging, artifact_ids);

  base::JsonArray ids;
  for (const std::string& id : artifact_ids) ids.emplace_back(id);
  // The byte total and the revision id are repeated from the plan; only the publication member
  // reports what the receive did.
  const std::string response = vellox::format::canonical_json(
      Json(JsonObject{{"artifact_ids", Json(std::move(ids))},
                      {"format", std::string(RAZOD_PUBLICATION_RESPONSE_FORMAT)},
                      {"physical_bytes", plan.at("totals").at("physical_bytes")},
                      {"publication", std::move(publication)},
                      {"revision_id", plan.at("revision_id")},
                      {"version", RAZOD_PUBLICATION_VERSION}}));
  return base::Bytes(response.begin(), response.end());
}

int run_catalog_publish_mode(int source, int destination) {
  return detail::run_child_mode([&] {
    // Asking for one byte more than the maximum lets an oversized request show by its size. Cut
    // off at the maximum, it could pass for a shorter one.
    const base::Bytes request =
        detail::read_request(source, MAX_RAZOD_PUBLICATION_REQUEST_BYTES + 1);
    const base::Bytes response = publish_catalog_request(request);
    detail::write_answer(destination, response);
    return 0;
  });
}

}  // namespace sidecar
