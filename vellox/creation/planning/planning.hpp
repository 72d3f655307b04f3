// The remote pack planner's client and its error. The client itself comes with the planner's own
// module; the job worker only holds one (or none) and hands it to the packers.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

#include "base/raise_site.hpp"

namespace vellox::planning {

class PlannerClient;

// Every refusal of the planner client, its document builders, verifiers and signer. An invalid
// value: callers that catch std::invalid_argument catch it too.
class PlannerError : public std::invalid_argument, public base::RaiseSite {
 public:
  explicit PlannerError(const std::string& message,
                        std::source_location where = std::source_location::current())
      : std::invalid_argument(message), base::RaiseSite(where) {}
};

}  // namespace vellox::planning
