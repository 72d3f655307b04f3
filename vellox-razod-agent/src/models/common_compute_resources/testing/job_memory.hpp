// Job memory as admission would build it, over in-process leases the SQL pool really reserves:
// no admission of this build gives one.
#pragma once

#include <memory>

#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/models/common_compute_resources/core_background/core_background.hpp"

namespace vellox_razod_agent::common_compute_resources::core_background {

struct JobMemoryUnderTest {
  // Building the job memory reserves from the given owner as a side effect, so a test that
  // measures the owner's capacity has to count both reservations made here.
  static std::shared_ptr<NativeResolutionJobMemory> make(CommonComputeResourceOwner& owner,
                                                         const state::PullCommand& command,
                                                         bool cached_origin_resume, Flag slot,
                                                         Flag shutdown, JobQueries queries = {}) {
    ResourceError error{};
    // The command must be one that resolution_command_context() yields a digest for, because the
    // result is dereferenced at once.
    const std::string digest = *resolution_command_context(command, error);
    // One digest names the job in both reservations and in the record. Designated initializers run
    // in the order written, so the owner is asked for 1048576 first and 65536 second, 1114112 in
    // sum.
    NativeResolutionJobMemory::Admitted admitted{
        .digest = digest,
        .repository = command.source.repository,
        .retained = owner.reserve_in_process_memory(physical_resources::CommonAgentProduct::Ai,
                                                    digest, 1048576, error),
        .secondary = owner.reserve_in_process_memory(physical_resources::CommonAgentProduct::Ai,
                                                     digest, 65536, error),
        .slot = std::move(slot),
        .shutdown = std::move(shutdown),
        .cached_origin_resume = cached_origin_resume,
        .installed_permitted = {true, true},
        .model_target = command.target == state::Target::Model,
        .queries = std::move(queries),
    };
    // The record is moved into the job memory, so admitted must not be used after this.
    return std::shared_ptr<NativeResolutionJobMemory>(
        new NativeResolutionJobMemory(std::move(admitted)));
  }
};

}  // namespace vellox_razod_agent::common_compute_resources::core_background
