#include "vellox-razod-agent/src/compute/network_runtime/product_authorization.hpp"

#include <chrono>
#include <exception>

#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"

namespace vellox_razod_agent::network_runtime {
namespace {

using base::Json;
using base::JsonObject;
namespace availability = common_compute_availability;

constexpr std::size_t MAX_BROKER_PATH = 4096;

bool valid_broker_path(std::string_view path) {
  if (path.size() > MAX_BROKER_PATH || path.empty() || path.front() != '/') return false;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  std::size_t segments = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "..") return false;
    if (!segment.empty() && segment != ".") ++segments;
    start = end + 1;
  }
  return segments > 0;
}

}  // namespace

std::string_view name(NetworkProductNamespace product) noexcept {
  switch (product) {
    case NetworkProductNamespace::Ai:
      return "ai";
    case NetworkProductNamespace::Quarn:
      return "quarn";
    case NetworkProductNamespace::Fennet:
      return "fennet";
  }
  return "fennet";
}

std::optional<NetworkProductNamespace> read_namespace(std::string_view text) noexcept {
  if (text == "ai") return NetworkProductNamespace::Ai;
  if (text == "quarn") return NetworkProductNamespace::Quarn;
  if (text == "fennet") return NetworkProductNamespace::Fennet;
  return std::nullopt;
}

std::string_view code(CommonComputeProductError error) noexcept {
  switch (error) {
    case CommonComputeProductError::AuthorizationInvalid:
      return "common_compute_product_authorization_invalid";
    case CommonComputeProductError::ProductInactive:
      return "common_compute_product_inactive";
    case CommonComputeProductError::ProductUnauthorized:
      return "common_compute_product_unauthorized";
  }
  return "common_compute_product_unauthorized";
}

int http_status(CommonComputeProductError error) noexcept {
  switch (error) {
    case CommonComputeProductError::AuthorizationInvalid:
      return 400;
    case CommonComputeProductError::ProductInactive:
      return 409;
    case CommonComputeProductError::ProductUnauthorized:
      return 403;
  }
  return 403;
}

CommonComputeProductFailure::CommonComputeProductFailure(CommonComputeProductError error)
    : std::runtime_error(std::string(code(error))), error_(error) {}

std::optional<CommonComputeProductAuthorization> CommonComputeProductAuthorization::read(
    const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const JsonObject& object = value.as_object();
  for (const auto& member : object.members()) {
    if (member.key != "availability" && member.key != "broker_executable" &&
        member.key != "contribution_enabled" && member.key != "format" &&
        member.key != "installation_id" && member.key != "product" &&
        member.key != "translation_substitution" && member.key != "version") {
      return std::nullopt;
    }
  }
  const Json* broker = object.find("broker_executable");
  const Json* enabled = object.find("contribution_enabled");
  const Json* format = object.find("format");
  const Json* installation = object.find("installation_id");
  const Json* product = object.find("product");
  const Json* version = object.find("version");
  if (!broker || !broker->is_string() || !enabled || !enabled->is_bool() || !format ||
      !format->is_string() || !installation || !installation->is_string() || !product ||
      !product->is_string() || !version || !version->is_integer() || !version->to_uint64()) {
    return std::nullopt;
  }
  const auto space = read_namespace(product->as_string_view());
  if (!space) return std::nullopt;
  CommonComputeProductAuthorization out;
  if (const Json* policy = object.find("availability"); policy && !policy->is_null()) {
    out.availability = availability::CommonComputeAvailabilityPolicy::read(*policy);
    if (!out.availability) return std::nullopt;
  }
  if (const Json* substitution = object.find("translation_substitution");
      substitution && !substitution->is_null()) {
    out.translation_substitution =
        availability::CommonComputeTranslationSubstitution::read(*substitution);
    if (!out.translation_substitution) return std::nullopt;
  }
  out.broker_executable = broker->as_string();
  out.contribution_enabled = enabled->as_bool();
  out.format = format->as_string();
  out.installation_id = installation->as_string();
  out.product = *space;
  out.version = *version->to_uint64();
  return out;
}

Json CommonComputeProductAuthorization::to_json() const {
  JsonObject object{{"broker_executable", broker_executable},
                    {"contribution_enabled", contribution_enabled},
                    {"format", format},
                    {"installation_id", installation_id},
                    {"product", std::string(name(product))},
                    {"version", version}};
  if (availability) object.insert_or_assign("availability", availability->to_json());
  if (translation_substitution) {
    object.insert_or_assign("translation_substitution", translation_substitution->to_json());
  }
  return Json(std::move(object));
}

std::optional<CommonComputeProductError> CommonComputeProductAuthorization::validate() const {
  using E = CommonComputeProductError;
  if (product == NetworkProductNamespace::Fennet) return E::ProductInactive;
  if (format != PRODUCT_AUTHORIZATION_FORMAT) return E::AuthorizationInvalid;
  switch (version) {
    case 2:
      if (availability || translation_substitution) return E::AuthorizationInvalid;
      break;
    case 3:
      if (!availability || translation_substitution || !availability->validate()) {
        return E::AuthorizationInvalid;
      }
      break;
    case 4:
      if (!availability || !translation_substitution || !availability->validate() ||
          !translation_substitution->validate() || product != NetworkProductNamespace::Quarn) {
        return E::AuthorizationInvalid;
      }
      break;
    default:
      return E::AuthorizationInvalid;
  }
  if (!common_compute_runtime::valid_uuid(installation_id)) return E::AuthorizationInvalid;
  if (!valid_broker_path(broker_executable)) return E::AuthorizationInvalid;
  return std::nullopt;
}

bool CommonComputeProductAuthorization::contribution_enabled_now() const {
  if (contribution_enabled) return true;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return false;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return substitution_active(static_cast<std::uint64_t>(seconds));
}

bool CommonComputeProductAuthorization::substitution_active(std::uint64_t now_unix) const {
  // The window's own rules (format, lower-case digests, a start, a bound end, at most a year)
  // are the substitution record's validity.
  return version == 4 && !validate() && translation_substitution &&
         translation_substitution->active(now_unix);
}

std::optional<std::string> authorization_sha256(const CommonComputeProductAuthorization& value) {
  try {
    return common_compute_runtime::sha256_hex(
        std::string_view(common_compute_runtime::canonical_json(value.to_json())));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json authorization_receipt(const CommonComputeProductAuthorization& accepted) {
  return Json(JsonObject{{"accepted", true},
                         {"format", "vellox-common-compute-product-authorization-receipt"},
                         {"product", std::string(name(accepted.product))},
                         {"version", accepted.version}});
}

}  // namespace vellox_razod_agent::network_runtime
