/*
 * Turns each usable downloaded model folder under a root into a JSON summary, and each summary
 * into a detail record. For every listed folder, the manifest decides whether it appears at all
 * and gives its name and original size; the receipt can then mark it as protected and supply the
 * smaller details of storage. The detail path reruns the summary path and works from its output,
 * so both give the same ids and sizes for the same disk state. Nothing is kept between calls.
 */
#include "vellox/console/app/network_families.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/fs.hpp"
#include "base/json_file.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/network/network_model_archive.hpp"

namespace vellox::console::app {
namespace {

namespace fs = std::filesystem;
namespace nma = network_model_archive;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::member_or_null;

// The manifest of one model folder, or nullopt when it cannot be read as a JSON value.
std::optional<Json> read_manifest(const fs::path& entry) {
  try {
    const std::optional<base::FileStatus> folder = base::lstat_path(entry);
    // lstat does not follow links, so a link to a valid model folder is skipped just as a plain
    // file is.
    if (!folder || folder->is_symlink() || !folder->is_directory()) return std::nullopt;
    return base::read_json_file(entry / nma::MODEL_MANIFEST,
                                {.max_bytes = nma::MAX_MANIFEST_BYTES,
                                 .refuse_empty = true,
                                 .options = base::JsonReadOptions::lenient()});
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const base::JsonFileError&) {
    return std::nullopt;
  }
}

// Ties the manifest to its folder: the plan id must be a 64-character digest equal to the folder
// name, and totals.files must equal the length of the files array, so three listed files with a
// total of 2 are refused. The caller reads "repository", "totals" and "files" without checking
// them again, so loosening a test here means adding one there.
bool is_usable(const Json& manifest, const std::string& name) {
  if (!manifest.is_object()) return false;
  const Json* format = manifest.find("format");
  const Json* repository = manifest.find("repository");
  const Json* origin_plan_id = manifest.find("origin_plan_id");
  const Json* files = manifest.find("files");
  const Json* totals = manifest.find("totals");
  return format != nullptr && format->is_string() &&
         format->as_string_view() == nma::MANIFEST_FORMAT &&
         nma::number_equals(manifest.find("version"), 1) && repository != nullptr &&
         repository->is_string() && !repository->as_string_view().empty() &&
         origin_plan_id != nullptr && origin_plan_id->is_string() &&
         nma::matches_digest_64(origin_plan_id->as_string_view()) &&
         origin_plan_id->as_string_view() == name && files != nullptr && files->is_array() &&
         files->size() > 0 && totals != nullptr && totals->is_object() &&
         nma::number_equals(totals->find("files"), static_cast<std::int64_t>(files->size()));
}

// Load errors end here as an empty result, so one bad receipt cannot abort the listing of the
// other models.
std::optional<Json> receipt_of(const fs::path& entry) {
  try {
    return nma::load_network_archive_receipt(entry);
  } catch (const errors::VelloxError&) {
    return std::nullopt;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// The detail of one network model's summary: its one version and the managed block.
Json network_model_detail(const Json& summary) {
  const std::string family_id = summary.at("id").as_string();
  const Json& origin_plan_id = summary.at("origin_plan_id");
  // The version id hashes the family id together with the plan id, so it changes whenever the
  // family id does.
  const std::string version_id = format::sha256_bytes(
      format::canonical_json(Json(JsonObject{{"kind", Json("network_model_version")},
                                             {"family_id", Json(family_id)},
                                             {"origin_plan_id", origin_plan_id}})));
  const Json codec = member_or_null(summary, "codec");
  // A missing, null or empty codec gives the profile "materialized"; any other value is passed
  // through as it stands.
  const bool has_codec = codec.is_string() ? !codec.as_string().empty() : !codec.is_null();
  Json version(JsonObject{
      {"id", Json(version_id)},
      {"family_id", Json(family_id)},
      {"name", summary.at("name")},
      {"kind", Json("checkpoint")},
      {"profile", has_codec ? codec : Json("materialized")},
      {"logical_bytes", summary.at("logical_bytes")},
      {"physical_bytes", summary.at("physical_bytes")},
      {"incremental_bytes", summary.at("physical_bytes")},
      {"file_count", summary.at("file_count")},
      {"tensor_count", Json(0)},
      {"base_artifact_id", Json()},
      {"declared_base", Json()},
      {"managed", Json(JsonObject{{"kind", Json("network_model_version")},
                                  {"origin_plan_id", origin_plan_id},
                                  {"actions_supported", Json(false)}})},
  });
  Json detail = summary;
  detail["artifacts"] = Json(JsonArray{std::move(version)});
  detail["edges"] = Json::array();
  detail["location"] = Json();
  detail["managed"] = Json(JsonObject{{"kind", Json("network_model")},
                                      {"origin_plan_id", origin_plan_id},
                                      {"source", Json("vellox_network")}});
  return detail;
}

}  // namespace

std::vector<Json> network_model_families(const fs::path& model_root) {
  fs::path root;
  std::vector<std::string> names;
  try {
    // Links in the root path itself are resolved here, unlike links among its entries. A root that
    // does not resolve throws and ends in the empty list.
    root = base::real_path_strict(base::expand_user(model_root).value_or(model_root));
    names = base::list_directory(root);
  } catch (const std::system_error&) {
    return {};
  }

  std::vector<Json> families;
  for (const std::string& name : names) {
    const fs::path entry = root / name;
    const std::optional<Json> manifest = read_manifest(entry);
    if (!manifest || !is_usable(*manifest, name)) continue;
    const Json* declared = manifest->at("totals").find("physical_bytes");
    if (declared == nullptr) continue;
    std::int64_t original = 0;
    try {
      // A negative size counts as 0, while a value that integer_value rejects drops the whole
      // model.
      original = std::max<std::int64_t>(integer_value(*declared), 0);
    } catch (const std::invalid_argument&) {
      continue;
    }

    const std::optional<Json> receipt = receipt_of(entry);
    // Set only when the receipt passes every test below, so a value here also means that receipt
    // may be dereferenced.
    std::optional<std::int64_t> protected_bytes;
    if (receipt) {
      const Json* state = receipt->find("state");
      const Json* receipt_id = receipt->find("origin_plan_id");
      const Json* logical = receipt->find("logical_bytes");
      const Json* physical = receipt->find("physical_bytes");
      const std::optional<std::int64_t> logical_value =
          logical != nullptr && logical->is_integer() ? logical->to_int64() : std::nullopt;
      const std::optional<std::int64_t> physical_value =
          physical != nullptr && physical->is_integer() ? physical->to_int64() : std::nullopt;
      // An empty logical_value never equals original, so a missing or non-integer size fails. With
      // a manifest size of 1000, a receipt of logical 1000 and physical 400 gives 400 protected
      // bytes; logical 900 leaves the model unprotected.
      if (state != nullptr && state->is_string() && state->as_string_view() == "protected" &&
          receipt_id != nullptr && receipt_id->is_string() &&
          receipt_id->as_string_view() == name && logical_value == original && physical_value &&
          *physical_value > 0) {
        protected_bytes = physical_value;
      }
    }

    // The repository name stays out of the identity, so two folders of one repository remain
    // separate families through their plan ids.
    JsonObject identity{{"kind", "network_model"}, {"origin_plan_id", name}};
    if (protected_bytes) {
      identity.insert_or_assign("format", member_or_null(*receipt, "model_format"));
      identity.insert_or_assign("codec", member_or_null(*receipt, "codec"));
    }
    // Without protection the physical size repeats the original, for example 1000 and 1000, and
    // savings_measured is false to show that this is no measurement.
    Json record = family_summary_record({.identity = Json(std::move(identity)),
                                         .name = manifest->at("repository").as_string(),
                                         .logical_bytes = original,
                                         .physical_bytes = protected_bytes.value_or(original),
                                         .artifact_count = 1,
                                         .tensor_count = 0,
                                         .management = "network_model",
                                         .savings_measured = protected_bytes.has_value()});
    if (protected_bytes) {
      // network_model_detail takes the version's profile from this top-level codec.
      record["codec"] = member_or_null(*receipt, "codec");
      record["model_format"] = member_or_null(*receipt, "model_format");
    }
    record["origin_plan_id"] = name;
    record["file_count"] = static_cast<std::int64_t>(manifest->at("files").size());
    families.push_back(std::move(record));
  }
  return families;
}

std::vector<Json> network_model_family_details(const fs::path& model_root) {
  std::vector<Json> details;
  for (const Json& summary : network_model_families(model_root)) {
    details.push_back(network_model_detail(summary));
  }
  return details;
}

}  // namespace vellox::console::app
