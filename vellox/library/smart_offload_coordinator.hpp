// Bringing the offloaded bytes of model families to a target.
#pragma once

#include <source_location>

#include "base/json.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::smart_offload_coordinator {

// An apply stopped short of its target; `result` describes every change that was committed.
class SmartOffloadIncompleteError : public errors::VelloxError {
 public:
  explicit SmartOffloadIncompleteError(base::Json result,
                                       std::source_location where = std::source_location::current())
      : errors::VelloxError(
            "Smart Offload could not reach the verified target; confirmed progress is retained",
            where),
        result_(std::move(result)) {}

  const base::Json& result() const noexcept { return result_; }

 private:
  base::Json result_;
};

}  // namespace vellox::smart_offload_coordinator
