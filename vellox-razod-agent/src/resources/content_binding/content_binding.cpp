/*
 * Translates a binding error into a fixed code string and an HTTP status, through two stateless
 * lookups.
 */
#include "vellox-razod-agent/src/resources/content_binding/content_binding.hpp"

namespace vellox_razod_agent::content_binding {

std::string_view code(ContentBindingError error) noexcept {
  switch (error) {
    case ContentBindingError::Invalid:
      return "content_binding_invalid";
    case ContentBindingError::InactiveNamespace:
      return "content_binding_inactive_namespace";
    case ContentBindingError::UnknownKey:
      return "content_binding_unknown_key";
    case ContentBindingError::Signature:
      return "content_binding_signature";
    case ContentBindingError::UnsafeAdapter:
      return "content_binding_unsafe_adapter";
    case ContentBindingError::Storage:
      return "content_binding_storage";
  }
  // Only a value outside the enumerators gets here.
  return "content_binding_storage";
}

int http_status(ContentBindingError error) noexcept {
  switch (error) {
    case ContentBindingError::Invalid:
      return 400;
    case ContentBindingError::Storage:
      return 503;
    // A new enumerator would silently become 403 here, while the switch in code has no default and
    // lets the compiler warn about it.
    default:
      return 403;
  }
}

}  // namespace vellox_razod_agent::content_binding
