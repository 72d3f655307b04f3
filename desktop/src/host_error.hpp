// The desktop's error enumerations. Their description is the text the person sees, looked up in
// the application language each time it is asked for.
#pragma once

#include <stdexcept>
#include <string>

namespace vellox_desktop {

class HostError : public std::runtime_error {
 public:
  enum class Kind {
    missingResource,
    installationSecurity,
    updateService,
    serviceLaunch,
    invalidHandshake,
    serviceUnavailable,
    alreadyRunning,
    invalidBridgeRequest,
  };
  static HostError missing_resource(std::string name) {
    return HostError(Kind::missingResource, std::move(name));
  }
  static HostError installation_security(std::string text) {
    return HostError(Kind::installationSecurity, std::move(text));
  }
  static HostError update_service(std::string text) {
    return HostError(Kind::updateService, std::move(text));
  }
  explicit HostError(Kind kind, std::string value = {});

  Kind kind() const noexcept { return kind_; }
  // The localized description, looked up now.
  std::string description() const;

 private:
  Kind kind_;
  std::string value_;
};

// The network agent supervision's own errors.
enum class RazodAgentHostError { missingExecutable, invalidHandshake, launchFailed, unavailable };
std::string description(RazodAgentHostError error);

}  // namespace vellox_desktop
