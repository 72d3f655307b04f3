// The worker loop of "vellox-razod-transfer": one download at a time through resolution,
// preparation, transfer (peers or origin), completion and release.
#include "vellox-razod-agent/src/program/background/worker.hpp"

#include <cstdio>

#include "vellox-razod-agent/src/documents/module_materialization/module_materialization.hpp"
#include "vellox-razod-agent/src/models/model_store/model_store.hpp"
#include "vellox-razod-agent/src/transfer/source/source.hpp"
#include "vellox-razod-agent/src/transfer/staging/staging.hpp"

namespace vellox_razod_agent::background {
namespace {

using state::DownloadStatus;
using state::PublicError;
using transport_publication::TransportPublicationError;
using transport_publication::TransportPublicationFailure;

// A step that ends the handling of the download with a failure recorded.
struct Failed {
  PublicError error;
};
// Throws Failed, which unwinds to handle; there the carried error reaches fail_nonterminal. A
// catch (...) on the way also catches it, so a step that calls this inside such a block has its
// error replaced by the one chosen there.
[[noreturn]] void failed(PublicError error) { throw Failed{error}; }

// Runs `fn` under the agent; any failure, a poisoned lock included, records `error`.
template <class F>
decltype(auto) locked_or(const SharedAgent& agent, PublicError error, F&& fn) {
  // The original exception is dropped: an AgentFailure raised by state::fail inside `fn` also ends
  // as `error`. Callers that need the specific public error catch AgentFailure themselves, as
  // origin_path does.
  try {
    return agent->with(std::forward<F>(fn));
  } catch (...) {
    failed(error);
  }
}

// The lambda returns the record by value, so the caller works on a copy that may be outdated as
// soon as the call ends. nullopt covers any failure of the read, and callers can't tell an unknown
// download from a failed lock.
std::optional<state::DownloadRecord> snapshot(const SharedAgent& agent, std::string_view id) {
  try {
    return agent->with([&](state::Agent& machine) { return machine.download(id); });
  } catch (...) {
    return std::nullopt;
  }
}

bool is_download_id(std::string_view id) { return state::is_lower_hex(id, 32); }

// The staged session of a transport download as a publisher reads it.
class StagedTransport final : public transport_publication::StagedSessions {
 public:
  // Keeps a plain pointer, so the staging store must outlive this object. In publish it is a local
  // used for one publisher call, while the worker's services hold the store.
  explicit StagedTransport(const staging::StagingStore& staging) : staging_(&staging) {}
  std::filesystem::path verified_session_path(std::string_view download_id,
                                              const transport::TransportPlan& plan) const override {
    return staging_->verified_session_path(download_id, plan);
  }

 private:
  const staging::StagingStore* staging_;
};

// What a quarn module's publication amounts to: the transport plan's own revision, artifacts in
// plan order and physical bytes.
transport_publication::PublishedTransport module_publication(const transport::TransportPlan& plan) {
  // Because these values are copied from the plan, the comparison near the end of publish matches
  // by construction for a module. What ties the module to its plans is the call to
  // verified_shared_module_path made before this one.
  transport_publication::PublishedTransport published{.revision_id = plan.revision_id,
                                                      .artifact_ids = {},
                                                      .physical_bytes = plan.totals.physical_bytes};
  for (const auto& artifact : plan.artifacts) published.artifact_ids.push_back(artifact.id);
  return published;
}

class Worker {
 public:
  Worker(WorkerContext context) : c_(std::move(context)) {}

  // Whatever run throws is recorded through fail_nonterminal before release is called. Failed is
  // caught first because it carries a chosen error; any other exception becomes OperationFailed.
  void handle(const std::string& id) {
    try {
      run(id);
    } catch (const Failed& failure) {
      fail_nonterminal(c_.agent, id, failure.error);
    } catch (...) {
      fail_nonterminal(c_.agent, id, PublicError::OperationFailed);
    }
    // Comes after the failure has been recorded, because release reads the final status to decide
    // whether staged data is discarded.
    release(id);
  }

 private:
  void run(const std::string& id) {
    // Resolution.
    auto record = snapshot(c_.agent, id);
    if (!record) return;
    // Resolving is accepted beside Queued, so a download found partway through resolution goes
    // through that step again.
    if (record->status == DownloadStatus::Queued || record->status == DownloadStatus::Resolving) {
      try {
        resolve_download_admitted(c_.agent, c_.services.resolution_source, c_.registry, id);
      } catch (...) {
        return;  // the resolution step recorded what it could
      }
    }
    // Preparation.
    record = snapshot(c_.agent, id);
    // The record is read again because resolution may have moved it on. `status` keeps the value
    // from before prepare_download_for_work, and that older value decides whether a transfer takes
    // place.
    if (!record) return;
    const DownloadStatus status = record->status;
    if (status == DownloadStatus::Downloading || status == DownloadStatus::Verifying ||
        status == DownloadStatus::Materializing) {
      try {
        c_.agent->with([&](state::Agent& machine) { machine.prepare_download_for_work(id); });
      } catch (...) {
        return;
      }
    }
    // A download found Verifying or Materializing skips the transfer and goes straight to
    // complete; one found Downloading transfers first.
    if (status == DownloadStatus::Downloading) {
      if (!transfer(id)) return;  // cancelled
    }
    complete(id);
  }

  // Answers false when the download was cancelled on the way.
  bool transfer(const std::string& id) {
    // Peers are tried when the transport service, a provider and a staging store exist, the mode
    // is not Direct, the closure is not Origin, relay is permitted for a model, and the graph has
    // sources. If one of these is missing, the origin serves the download.
    if (!c_.services.transport) return origin_path(id);
    const TransportWorker& worker = *c_.services.transport;
    state::DownloadRecord record;
    state::PullCommand command;
    transport::TransportPlan plan;
    origin::OriginPlan origin_plan;
    repository::DownloadClosure closure = repository::DownloadClosure::Transport;
    // Record, command, both plans and the closure are read in one locked call, so they describe
    // the same state of the download. A specific AgentError raised in here still reaches the
    // caller as OperationFailed.
    locked_or(c_.agent, PublicError::OperationFailed, [&](state::Agent& machine) {
      record = machine.download(id);
      command = machine.command(id);
      plan = machine.transport_plan(id);
      origin_plan = machine.origin_plan(id);
      if (!is_download_id(id)) state::fail(AgentError::InvalidDownloadId);
      std::optional<repository::StoredDownload> stored;
      try {
        stored = machine.repository().get(id);
      } catch (const repository::RepositoryFailure& failure) {
        state::fail(repository::agent_error(failure.error()));
      }
      if (!stored) state::fail(AgentError::DownloadNotFound);
      closure = stored->active_closure;
    });
    // A download whose stored closure is already Origin continues there without a source graph
    // being built.
    if (record.mode == state::Mode::Direct || closure == repository::DownloadClosure::Origin) {
      return origin_path(id);
    }
    // Relay permission is asked for models; other targets go on to the peers without this
    // question.
    if (record.target == state::Target::Model) {
      const bool permitted =
          locked_or(c_.agent, PublicError::OperationFailed, [&](state::Agent& machine) {
            return machine.permits_model_relay(id, command, plan, origin_plan);
          });
      if (!permitted) return origin_path(id);
    }
    if (!worker.provider || !worker.staging) return origin_path(id);
    SourceGraph graph;
    // A provider that throws counts as having no peers to offer, so the origin takes over and no
    // failure is recorded.
    try {
      graph = worker.provider->build(command, plan, origin_plan);
    } catch (...) {
      return origin_path(id);
    }
    // Sources built for a different origin plan could deliver other content than the one this
    // download stands for, so a mismatch ends the download instead of falling back.
    if (!(graph.origin_plan == origin_plan)) failed(PublicError::OperationFailed);
    if (graph.sources.empty()) return origin_path(id);

    // A model in a native job whose origin staging is held under native custody is fetched by its
    // public transfer; the adapters admitted with it serve the origin plan if it comes to that.
    const std::shared_ptr<JobMemory> job = native_job(id);
    const origin_transfer::OriginStagingStore& origin_staging = *c_.services.origin_staging;
    std::optional<NativeTransferSet> native;
    if (job && record.target == state::Target::Model && origin_staging.native()) {
      state::ResolvedPull resolved;
      locked_or(c_.agent, PublicError::OperationFailed,
                [&](state::Agent& machine) { resolved = machine.resolved_pull(id); });
      try {
        native = c_.services.origin_factory->create_native_transfer(command, plan, origin_plan,
                                                                    resolved, *job);
      } catch (...) {
        failed(PublicError::OperationFailed);
      }
      // No native transfer was created, but its adapters were. They are handed on so that
      // origin_path doesn't ask the factory for a second set, and the peer sources are closed
      // before the origin starts.
      if (!native->transfer) {
        close_sources(graph);
        return origin_path(id, native->adapters);
      }
    }

    // The result or the error is parked here so that close_sources runs after success and failure
    // alike, before anything is thrown or returned.
    std::optional<TransportOutcome> outcome;
    std::optional<AgentError> error;
    try {
      if (native) {
        // The native route stages into a store opened on the origin staging root with the
        // transfer's memory, not into worker.staging, which serves the ordinary rounds below.
        staging::StagingStore staging = staging::StagingStore::open_native(
            origin_staging.root(), origin_staging.native(), native->transfer->memory());
        outcome = native_public::execute(c_.agent, *native->transfer, graph.sources, staging,
                                         origin_staging, c_.registry, id, worker.settings);
      } else {
        outcome = execute_transport_rounds(c_.agent, plan, graph.sources, *worker.staging,
                                           c_.registry, id, false, worker.settings);
        // For a model, completed rounds have delivered only the raw form, so the outcome of the
        // rebuild replaces theirs. If the rounds report Completed and the rebuild reports
        // Exhausted, the switch below sends the download to the origin.
        if (*outcome == TransportOutcome::Completed && record.target == state::Target::Model) {
          outcome = restore_ordinary_model(c_.agent, *worker.staging, origin_staging, c_.registry,
                                           id, plan, origin_plan);
        }
      }
    } catch (const AgentFailure& failure) {
      error = failure.error();
    } catch (...) {
      error = AgentError::InvalidTransfer;
    }
    close_sources(graph);
    // Only the presence of an error counts: each AgentError caught above is reported as
    // OperationFailed.
    if (error) failed(PublicError::OperationFailed);
    switch (*outcome) {
      case TransportOutcome::Completed:
        return true;
      case TransportOutcome::Exhausted:
        return native ? origin_path(id, native->adapters) : origin_path(id);
      case TransportOutcome::Cancelled:
        return false;
    }
    return false;
  }

  // A null result means that the download runs outside a native job. A lookup that throws fails
  // the download, so an unknown answer is not taken for "no job".
  std::shared_ptr<JobMemory> native_job(const std::string& id) {
    if (!c_.services.native_job) return nullptr;
    try {
      return c_.services.native_job(id);
    } catch (...) {
      failed(PublicError::OperationFailed);
    }
  }

  static void close_sources(const SourceGraph& graph) {
    // Each close has its own try block, so one source that throws doesn't keep the following ones
    // from being closed.
    for (const auto& source : graph.sources) {
      try {
        source->close();
      } catch (...) {
      }
    }
  }

  // `admitted`: the adapters a native transfer was admitted with; otherwise the factory makes
  // them, under the download's native job when it runs in one.
  bool origin_path(const std::string& id, std::optional<OriginAdapterSet> admitted = std::nullopt) {
    // The fallback is activated before the plan is read, both in one locked call. Unlike
    // locked_or, this keeps the meaning of an AgentFailure by mapping it with public_error_of.
    // Failures leave as exceptions, so a normal return is true and run goes on to complete.
    origin::OriginPlan plan;
    try {
      plan = c_.agent->with([&](state::Agent& machine) {
        machine.activate_origin_fallback(id);
        return machine.origin_plan(id);
      });
    } catch (const AgentFailure& failure) {
      failed(public_error_of(failure.error()));
    } catch (...) {
      failed(PublicError::OperationFailed);
    }
    OriginAdapterSet adapters;
    try {
      if (admitted) {
        adapters = std::move(*admitted);
      } else if (const std::shared_ptr<JobMemory> job = native_job(id)) {
        adapters = c_.services.origin_factory->create_native_job(plan, *job);
      } else {
        adapters = c_.services.origin_factory->create(plan);
      }
    } catch (...) {
      failed(PublicError::OperationFailed);
    }
    // The http adapter is required and xet is optional, but when both are present their ids must
    // differ. A set whose xet adapter reports the same id as http is refused before any transfer
    // starts.
    if (!adapters.http ||
        (adapters.xet && adapters.xet->adapter_id() == adapters.http->adapter_id())) {
      failed(PublicError::OperationFailed);
    }
    // Only AgentFailure is translated here; another exception passes through to handle and becomes
    // OperationFailed.
    try {
      transfer_origin_plan(c_.agent, *c_.services.origin_staging, c_.registry, id, plan, adapters);
    } catch (const AgentFailure& failure) {
      failed(public_error_of(failure.error()));
    }
    return true;
  }

  // Chooses the closing step. A record or closure that couldn't be read is not an error here: it
  // stays empty and leads to finish_download_with_job.
  void complete(const std::string& id) {
    std::optional<state::DownloadRecord> record;
    std::optional<repository::DownloadClosure> closure;
    try {
      c_.agent->with([&](state::Agent& machine) {
        record = machine.download(id);
        if (!is_download_id(id)) return;
        try {
          if (const auto stored = machine.repository().get(id)) closure = stored->active_closure;
        } catch (const repository::RepositoryFailure&) {
        }
      });
    } catch (...) {
    }
    // A Cache download with a Transport closure goes to publish. A model takes this branch even if
    // peers delivered it, and so does a download that the origin served.
    if (!record || record->target == state::Target::Model || !closure ||
        *closure == repository::DownloadClosure::Origin) {
      finish_download_with_job(c_.agent, *c_.services.origin_staging,
                               c_.services.materializer.get(), c_.registry, id);
      return;
    }
    publish(id);
  }

  void publish(const std::string& id) {
    if (!c_.services.transport || !c_.services.transport->publisher ||
        !c_.services.transport->staging) {
      failed(PublicError::OperationFailed);
    }
    const TransportWorker& worker = *c_.services.transport;
    transport::TransportPlan plan;
    std::optional<origin::OriginPlan> module_origin;  // a quarn module's
    const bool go_on =
        locked_or(c_.agent, PublicError::OperationFailed, [&](state::Agent& machine) {
          // A terminal status ends publication quietly. Downloading is moved to Verifying, and a
          // download already Verifying carries on; another status, such as Materializing, is
          // refused.
          const DownloadStatus status = machine.download(id).status;
          if (state::is_terminal(status)) return false;
          if (status == DownloadStatus::Downloading) {
            machine.begin_verification(id);
          } else if (status != DownloadStatus::Verifying) {
            state::fail(AgentError::InvalidTransition);
          }
          if (machine.download(id).target != state::Target::Cache) {
            state::fail(AgentError::InvalidTransition);
          }
          // The closure is checked again because complete read it in an earlier locked call and it
          // may have changed since.
          if (machine.active_closure(id) == repository::DownloadClosure::Origin) {
            state::fail(AgentError::InvalidTransition);
          }
          plan = machine.transport_plan(id);
          if (machine.command(id).source.provider == state::QUARN_MODULE_PROVIDER) {
            module_origin = machine.origin_plan(id);
          }
          return true;
        });
    if (!go_on) return;

    // The operation is registered first and the status read afterwards. A cancellation recorded
    // before the registration had no flag to set here, so the later read sets it. In the reverse
    // order, one falling between the two steps would leave the flag unset.
    OperationGuard guard = [&] {
      try {
        return register_flag_operation(c_.registry, id, OperationKind::Publication);
      } catch (...) {
        failed(PublicError::OperationFailed);
      }
    }();
    const CancelFlag flag = guard.flag();
    const auto current = snapshot(c_.agent, id);
    if (!current) failed(PublicError::OperationFailed);
    if (current->status == DownloadStatus::Cancelled) flag->store(true);

    std::optional<transport_publication::PublishedTransport> published;
    std::optional<TransportPublicationError> error;
    try {
      if (module_origin) {
        // A quarn module is not published into a catalog: its pull answers with the verified
        // staged archive, which must be the one its signed plans describe.
        if (flag->load()) throw TransportPublicationFailure(TransportPublicationError::Cancelled);
        try {
          (void)module_materialization::verified_shared_module_path(
              [&](const transport::TransportAsset& asset) {
                return worker.staging->verified_path(id, asset);
              },
              *module_origin, plan);
        } catch (...) {
          throw TransportPublicationFailure(TransportPublicationError::Integrity);
        }
        published = module_publication(plan);
      } else {
        const StagedTransport sessions(*worker.staging);
        published = worker.publisher->publish(id, plan, sessions, *flag);
      }
    } catch (const TransportPublicationFailure& failure) {
      error = failure.code();
    } catch (...) {
      error = TransportPublicationError::Invalid;
    }
    // The registration ends before the outcome is examined, so a failed publication doesn't stay
    // registered. If the release itself throws, that failure is reported instead of the
    // publication's.
    try {
      guard.release();
    } catch (...) {
      failed(PublicError::OperationFailed);
    }
    if (error) {
      switch (*error) {
        case TransportPublicationError::Invalid:
          failed(PublicError::OperationFailed);
        case TransportPublicationError::Integrity:
          failed(PublicError::VerificationFailed);
        case TransportPublicationError::Storage:
          failed(PublicError::StorageUnavailable);
        case TransportPublicationError::Cancelled: {
          // A cancelled publication returns quietly only when the record says Cancelled too;
          // otherwise the download would be left without an outcome, so it fails.
          const auto now = snapshot(c_.agent, id);
          if (now && now->status == DownloadStatus::Cancelled) return;
          failed(PublicError::OperationFailed);
        }
      }
    }
    std::vector<std::string> artifact_ids;
    for (const auto& artifact : plan.artifacts) artifact_ids.push_back(artifact.id);
    // The ids are compared as ordered lists: for a plan with artifacts a, b, an answer of b, a
    // fails verification although the set is the same.
    if (published->revision_id != plan.revision_id || published->artifact_ids != artifact_ids ||
        published->physical_bytes != plan.totals.physical_bytes) {
      failed(PublicError::VerificationFailed);
    }
    // The status is read again under the lock because a cancellation may have arrived during
    // publication. It then stands, and the download isn't completed.
    locked_or(c_.agent, PublicError::OperationFailed, [&](state::Agent& machine) {
      const DownloadStatus status = machine.download(id).status;
      if (status == DownloadStatus::Cancelled) return;
      if (status != DownloadStatus::Verifying) state::fail(AgentError::InvalidTransition);
      machine.complete(id);
    });
  }

  void release(const std::string& id) {
    if (c_.services.contribution) {
      // Settling is for completed downloads. An exception from it is swallowed so that the staging
      // cleanup and the unscheduling below still happen.
      if (const auto record = snapshot(c_.agent, id);
          record && record->status == DownloadStatus::Completed) {
        try {
          c_.services.contribution->settle_completed_download_from_record(*record);
        } catch (...) {
        }
      }
    }
    if (const auto record = snapshot(c_.agent, id)) {
      // Staged data survives a failure with StorageUnavailable but is discarded after, say,
      // VerificationFailed. Cancelled downloads and completed cache downloads match neither
      // condition and keep theirs here.
      const bool failed_for_good = record->status == DownloadStatus::Failed &&
                                   record->error != PublicError::StorageUnavailable;
      const bool completed_model =
          record->status == DownloadStatus::Completed && record->target == state::Target::Model;
      if (failed_for_good || completed_model) {
        try {
          const staging::StagingStore* staging =
              c_.services.transport ? c_.services.transport->staging.get() : nullptr;
          discard_staging(*c_.services.origin_staging, staging, id);
        } catch (...) {
        }
      }
    }
    // The id is erased after the staging cleanup, so it stays marked as scheduled while its files
    // may still be removed. A poisoned set is left untouched and its waiters are not notified.
    std::lock_guard lock(c_.scheduled->mutex);
    if (c_.scheduled->poisoned) return;
    c_.scheduled->ids.erase(id);
    c_.scheduled->changed.notify_all();
  }

  WorkerContext c_;
};

}  // namespace

void worker_loop(WorkerContext context, std::shared_ptr<WorkerChannel> channel) {
  Worker worker(std::move(context));
  while (auto message = channel->receive()) {
    if (message->kind == WorkerMessage::Kind::Stop) break;
    worker.handle(message->download_id);
  }
  // Reached both after Stop and when receive yields nothing. Stop is acted on between downloads,
  // since handle returns before the next message is taken.
  channel->drop_receiver();
}

}  // namespace vellox_razod_agent::background
