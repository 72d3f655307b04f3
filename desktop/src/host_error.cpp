/*
 * Gives each host failure two texts: a fixed English one, built once for what(), and a localized
 * one, looked up whenever description() is called. The value kept in the error fills in or
 * replaces the text for some kinds. Agent host errors are a plain enum, so a free function
 * supplies only their localized text.
 */
#include "desktop/src/host_error.hpp"

#include "desktop/src/localization.hpp"

namespace vellox_desktop {

namespace L = VelloxLocalization;

namespace {
// Uses value for three kinds only: inside a sentence for missingResource, where "icon.png" gives
// "Vellox AI is missing icon.png.", and as the whole text for installationSecurity and
// updateService. The other kinds ignore it.
std::string english(HostError::Kind kind, const std::string& value) {
  switch (kind) {
    case HostError::Kind::missingResource:
      return "Vellox AI is missing " + value + ".";
    case HostError::Kind::installationSecurity:
    case HostError::Kind::updateService:
      return value;
    case HostError::Kind::serviceLaunch:
      return "Vellox AI could not start its private service.";
    case HostError::Kind::invalidHandshake:
      return "The private service returned an invalid handshake.";
    case HostError::Kind::serviceUnavailable:
      return "The private service did not become ready.";
    case HostError::Kind::alreadyRunning:
      return "Vellox AI is already running.";
    case HostError::Kind::invalidBridgeRequest:
      return "The native request was rejected.";
  }
  return {};
}
}  // namespace

// The base class is initialized before the members, so english() reads value before it is moved
// into value_.
HostError::HostError(Kind kind, std::string value)
    : std::runtime_error(english(kind, value)), kind_(kind), value_(std::move(value)) {}

// The English wording here repeats that of english(), so a change to one needs the same change in
// the other.
std::string HostError::description() const {
  switch (kind_) {
    case Kind::missingResource:
      return L::text(L::APP, "fe6487a8c74fb7bb", "Vellox AI is missing {{name}}.",
                     {{"{{name}}", value_}});
    // These two kinds carry a finished message, which is returned as it came, with no lookup.
    case Kind::installationSecurity:
    case Kind::updateService:
      return value_;
    case Kind::serviceLaunch:
      return L::text(L::APP, "af626e73184e3483", "Vellox AI could not start its private service.");
    case Kind::invalidHandshake:
      return L::text(L::APP, "653e557ada866a02",
                     "The private service returned an invalid handshake.");
    case Kind::serviceUnavailable:
      return L::text(L::APP, "890edf60a7e8eeba", "The private service did not become ready.");
    // This kind is looked up under L::INSTANCE, unlike the other lookups in this switch, which use
    // L::APP.
    case Kind::alreadyRunning:
      return L::text(L::INSTANCE, "1e662da5df5654be", "Vellox AI is already running.");
    case Kind::invalidBridgeRequest:
      return L::text(L::APP, "85c8cd74ffc69335", "The native request was rejected.");
  }
  // Reached only by a value outside the listed kinds, for which what() is empty too.
  return what();
}

// Without a default label, compilers can warn when a new enumerator has no case; a value outside
// the list gives an empty string.
std::string description(RazodAgentHostError error) {
  switch (error) {
    case RazodAgentHostError::missingExecutable:
      return L::text(L::AGENT, "940d5aa6a2e42d77", "Vellox AI is missing its Zirad Arado.");
    case RazodAgentHostError::invalidHandshake:
      return L::text(L::AGENT, "6a76c03efa644ff6",
                     "The Zirad Arado returned an invalid readiness handshake.");
    case RazodAgentHostError::launchFailed:
      return L::text(L::AGENT, "ca168b62714c54dd", "The Zirad Arado could not be started.");
    case RazodAgentHostError::unavailable:
      return L::text(L::AGENT, "4d182d9905034460", "The Zirad Arado did not become ready.");
  }
  return {};
}

}  // namespace vellox_desktop
