// The callable types long work takes to report progress and to learn that it must stop.
#pragma once

#include <cstdint>
#include <functional>

namespace base {

// Called with the work done so far and the whole amount (in the unit the caller documents).
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Called where work may stop; throws the caller's own cancellation error, which the work lets pass
// unchanged.
using Cancel = std::function<void()>;

}  // namespace base
