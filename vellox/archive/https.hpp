// The one TLS set-up of the service's outgoing HTTPS requests.
#pragma once

#include <filesystem>
#include <optional>

#include "base/tls.hpp"

namespace vellox::https {

// The distribution's public root-certificate bundle, trusted beside the system's trust store.
inline constexpr const char* DEFAULT_ROOT_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// A new client context on every call: certificate chain and host name verification required, the
// system's default trust locations, plus every certificate of the root bundle (`root_bundle`, or
// DEFAULT_ROOT_BUNDLE) as an extra trust anchor. Throws base::TlsError when the bundle is missing,
// unreadable or not valid PEM.
base::TlsClientContext verified_https_context(
    const std::optional<std::filesystem::path>& root_bundle = std::nullopt);

}  // namespace vellox::https
