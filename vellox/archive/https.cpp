/*
 * Starts from a fresh TLS client context and adds one root bundle to its trust anchors.
 */
#include "vellox/archive/https.hpp"

namespace vellox::https {

base::TlsClientContext verified_https_context(
    const std::optional<std::filesystem::path>& root_bundle) {
  base::TlsClientContext context;
  context.add_trust_anchors(root_bundle.value_or(DEFAULT_ROOT_BUNDLE));
  return context;
}

}  // namespace vellox::https
