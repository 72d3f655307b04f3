// What the worker thread runs on, and the steps of the transport path it shares with its tests.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "vellox-razod-agent/src/program/background/background.hpp"

namespace vellox_razod_agent::background {

struct WorkerServices {
  std::shared_ptr<origin_transfer::OriginStagingStore> origin_staging;
  std::optional<TransportWorker> transport;
  std::shared_ptr<ResolutionSource> resolution_source;
  std::shared_ptr<OriginAdapterFactory> origin_factory;
  std::shared_ptr<model_store::ModelMaterializer> materializer;
  std::shared_ptr<ContributionController> contribution;
  NativeJobLookup native_job;
};

struct WorkerContext {
  SharedAgent agent;
  WorkerServices services;
  std::shared_ptr<Scheduled> scheduled;
  SharedRegistry registry;
};

// Handles Download messages in order until Stop or until every sender is gone.
void worker_loop(WorkerContext context, std::shared_ptr<WorkerChannel> channel);

// The ordinary files of a model fetched in its raw transport form, rebuilt for materialization:
// Completed, Exhausted (unusable content, staged data discarded) or Cancelled; throws
// AgentFailure.
TransportOutcome restore_ordinary_model(const SharedAgent& agent,
                                        const staging::StagingStore& staging,
                                        const origin_transfer::OriginStagingStore& origin_staging,
                                        const SharedRegistry& registry, std::string_view id,
                                        const transport::TransportPlan& plan,
                                        const origin::OriginPlan& origin_plan);

}  // namespace vellox_razod_agent::background
