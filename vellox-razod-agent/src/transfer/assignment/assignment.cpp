/*
 * Plans a download in one pass: the progress rows are checked against the plan, the assets still
 * to fetch are listed, sources that cannot take part are dropped, the rest are probed, and each
 * listed asset goes to one source that holds it. Sources carry two numberings, the caller's index
 * in `sources` and the position in `kept`; the probe table and the running byte counts use the
 * position, the results carry the index. The checks come early because later steps index
 * `plan.assets` and `progress` by ordinal. A refusal throws AssignmentFailure, so no partial plan
 * is returned.
 */
#include "vellox-razod-agent/src/transfer/assignment/assignment.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <thread>
#include <variant>

#include "vellox-razod-agent/src/transfer/source/source.hpp"

namespace vellox_razod_agent::assignment {
namespace {

using repository::AssetProgress;
using repository::AssetProgressState;
using source::SourceError;
using source::SourceFailure;
using state::SourceClass;
using transport::AssetKind;
using transport::TransportAsset;

[[noreturn]] void refuse(AssignmentError::Kind kind) {
  throw AssignmentFailure(AssignmentError{kind});
}
[[noreturn]] void invalid() { refuse(AssignmentError::Kind::InvalidSource); }

bool peer_class(SourceClass value) {
  return value == SourceClass::Peer || value == SourceClass::Lan || value == SourceClass::Relay;
}

// Closed, Stalled, Missing and Io leave the source out; the rest stop the planning.
bool leaves_out(SourceError error) {
  return error == SourceError::Closed || error == SourceError::Stalled ||
         error == SourceError::Missing || error == SourceError::Io;
}

// The directory part of the path, so an object's metadata and payload compare equal:
// "objects/00/x/payload" and "objects/00/x/metadata.json" both give "objects/00/x". A manifest
// keeps its full path. The view points into `asset.path`, so the asset must outlive it.
std::string_view group_text(const TransportAsset& asset) {
  if (asset.kind == AssetKind::ArtifactManifest) return asset.path;
  const auto slash = asset.path.rfind('/');
  return slash == std::string::npos ? std::string_view(asset.path)
                                    : std::string_view(asset.path).substr(0, slash);
}

// Rows and assets are matched by position, so both lists must have the same length and order. The
// planner relies on this when it uses an ordinal taken from a row to index the plan.
void check_progress(const transport::TransportPlan& plan, const std::vector<AssetProgress>& rows) {
  if (rows.size() != plan.assets.size()) invalid();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TransportAsset& asset = plan.assets[i];
    const AssetProgress& row = rows[i];
    if (row.ordinal != asset.ordinal || row.kind != asset.kind ||
        row.transport_id != asset.transport_id || row.path != asset.path ||
        row.expected_bytes != asset.bytes || row.expected_sha256 != asset.sha256 ||
        row.completed_bytes > row.expected_bytes) {
      invalid();
    }
  }
}

using ProbeAnswer = std::variant<std::monostate, std::vector<bool>, AssignmentError>;

// Turns every outcome of a probe into a value, because an exception that escapes a std::thread
// ends the process. The planner rethrows the error on its own thread once the batch is joined.
ProbeAnswer probe_answer(const transport::TransportPlan& plan,
                         const std::vector<TransportAsset>& missing, source::Source& source) {
  try {
    auto row = probe_source(plan, missing, source);
    // Monostate means the source is left out of the planning without an error.
    if (!row) return std::monostate{};
    return std::move(*row);
  } catch (const AssignmentFailure& failure) {
    return failure.error();
  } catch (...) {
    return AssignmentError{AssignmentError::Kind::InvalidSource};
  }
}

}  // namespace

std::string debug_text(const AssignmentError& error) {
  switch (error.kind) {
    case AssignmentError::Kind::InvalidSource:
      return "InvalidSource";
    case AssignmentError::Kind::Source:
      return "Source(" + std::string(source::debug_name(error.source)) + ")";
    case AssignmentError::Kind::NoAuthorizedSource:
      return "NoAuthorizedSource";
    case AssignmentError::Kind::CounterOverflow:
      return "CounterOverflow";
  }
  return "InvalidSource";
}

AssignmentFailure::AssignmentFailure(AssignmentError error)
    : std::runtime_error(debug_text(error)), error_(error) {}

std::optional<std::vector<bool>> probe_source(const transport::TransportPlan& plan,
                                              const std::vector<TransportAsset>& missing,
                                              source::Source& source) {
  // Shared by the capabilities and probe calls, so a source that fails in either is judged alike:
  // left out, or the planning stopped with the source's own code.
  const auto failed = [](const SourceFailure& failure) -> std::optional<std::vector<bool>> {
    if (leaves_out(failure.code())) return std::nullopt;
    throw AssignmentFailure(AssignmentError{AssignmentError::Kind::Source, failure.code()});
  };
  source::SourceCapabilities capabilities;
  try {
    capabilities = source.capabilities();
  } catch (const SourceFailure& failure) {
    return failed(failure);
  }
  // A source that contradicts itself, serves another revision or lacks a needed feature stops the
  // planning; it is not merely left out. The lower bound on `max_probe_assets` also keeps the
  // batch loop below advancing.
  if (capabilities.source_id != source.source_id() ||
      capabilities.source_class != source.source_class() ||
      capabilities.revision_id != plan.revision_id || !capabilities.supports_head ||
      !capabilities.supports_ranges || !capabilities.supports_probe ||
      capabilities.max_probe_assets < 1 || capabilities.max_probe_assets > MAX_PROBE_ASSETS) {
    invalid();
  }
  // Indexed by ordinal over the whole plan, not by position in `missing`. Assets that were not
  // asked about stay false.
  std::vector<bool> held(plan.assets.size(), false);
  const std::size_t batch = static_cast<std::size_t>(capabilities.max_probe_assets);
  for (std::size_t start = 0; start < missing.size(); start += batch) {
    // The last slice may be shorter: 7 missing assets with a batch of 3 are asked as 3, 3 and 1.
    const std::size_t count = std::min(batch, missing.size() - start);
    const std::span<const TransportAsset> slice(missing.data() + start, count);
    std::vector<bool> answer;
    try {
      answer = source.probe(plan.revision_id, slice);
    } catch (const SourceFailure& failure) {
      // A failure in a later slice discards the answers already gathered, so a source counts with
      // its full row or not at all.
      return failed(failure);
    }
    // Must precede the loop, which reads `answer` up to `count`.
    if (answer.size() != count) invalid();
    for (std::size_t i = 0; i < count; ++i) {
      if (slice[i].ordinal >= held.size()) invalid();
      held[slice[i].ordinal] = answer[i];
    }
  }
  return held;
}

AssignmentPlan plan_asset_assignments_excluding_with_probes(
    const transport::TransportPlan& plan, const std::vector<AssetProgress>& progress,
    const std::vector<std::shared_ptr<source::Source>>& sources, const Exclusions& excluded,
    const PlanningOptions& options) {
  try {
    plan.validate();
  } catch (const std::exception&) {
    invalid();
  }
  check_progress(plan, progress);
  if (sources.empty() || sources.size() > MAX_SOURCES || options.asset_limit == 0) invalid();
  for (const auto& [ordinal, source_id] : excluded) {
    if (ordinal >= plan.assets.size() || plan.assets[ordinal].ordinal != ordinal ||
        !source::is_identifier(source_id)) {
      invalid();
    }
  }

  // Missing assets: manifests first, then objects by directory, metadata before payload.
  std::vector<std::uint64_t> missing;
  // CompleteUnverified counts as fetched here, so such an asset is not assigned again. A
  // quarantined one is.
  for (const AssetProgress& row : progress) {
    if (row.state != AssetProgressState::CompleteUnverified &&
        row.state != AssetProgressState::Verified) {
      missing.push_back(row.ordinal);
    }
  }
  // Sorting matters only when the list is cut: it keeps an object's files next to each other, so
  // the limit splits at most the last one. Without a limit the order of the progress rows stays.
  if (options.asset_limit != NO_ASSET_LIMIT) {
    std::stable_sort(missing.begin(), missing.end(), [&](std::uint64_t a, std::uint64_t b) {
      const TransportAsset& x = plan.assets[a];
      const TransportAsset& y = plan.assets[b];
      const bool xm = x.kind != AssetKind::ArtifactManifest;
      const bool ym = y.kind != AssetKind::ArtifactManifest;
      if (xm != ym) return !xm;
      const std::string_view xg = group_text(x);
      const std::string_view yg = group_text(y);
      if (xg != yg) return xg < yg;
      return static_cast<int>(x.kind) < static_cast<int>(y.kind);
    });
    if (missing.size() > options.asset_limit) missing.resize(options.asset_limit);
  }

  const auto is_excluded = [&](std::uint64_t ordinal, const std::string& id) {
    return excluded.contains({ordinal, id});
  };

  struct Kept {
    std::size_t index;
    std::string id;
    SourceClass source_class;
  };
  std::vector<Kept> kept;
  for (std::size_t index = 0; index < sources.size(); ++index) {
    const auto& candidate = sources[index];
    const SourceClass source_class = candidate->source_class();
    if (options.exclude_peer_classes && peer_class(source_class)) continue;
    std::string id = candidate->source_id();
    // The emptiness test is needed because all_of is true for an empty list; without it, a
    // download with nothing missing would lose all its sources and be refused.
    if (!missing.empty() && std::all_of(missing.begin(), missing.end(),
                                        [&](std::uint64_t o) { return is_excluded(o, id); })) {
      continue;
    }
    kept.push_back({index, std::move(id), source_class});
  }
  if (kept.empty()) refuse(AssignmentError::Kind::NoAuthorizedSource);
  // Only kept sources are checked, so a duplicate among the dropped ones does no harm. Ids must be
  // unique since exclusions and resumed transfers name a source by id alone.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!source::is_identifier(kept[i].id)) invalid();
    for (std::size_t j = 0; j < i; ++j) {
      if (kept[j].id == kept[i].id) invalid();
    }
  }

  std::vector<TransportAsset> assets;
  assets.reserve(missing.size());
  for (std::uint64_t ordinal : missing) {
    if (ordinal >= plan.assets.size() || plan.assets[ordinal].ordinal != ordinal) invalid();
    assets.push_back(plan.assets[ordinal]);
  }

  AssignmentPlan result;
  // Nothing to fetch: the kept sources are reported with zero bytes and none is probed.
  if (missing.empty()) {
    for (const Kept& source : kept) {
      result.loads.push_back({source.id, source.index, 0, source.source_class});
    }
    return result;
  }

  // Probe in batches of up to eight; every probe of a batch ends before its answers are used.
  std::vector<std::size_t> probed;  // positions in `kept`
  std::map<std::size_t, std::vector<bool>> table;
  for (std::size_t start = 0; start < kept.size(); start += PROBE_BATCH_SOURCES) {
    const std::size_t count = std::min(PROBE_BATCH_SOURCES, kept.size() - start);
    // Sized before any thread starts, so each thread writes its own element and the vector never
    // moves under them.
    std::vector<ProbeAnswer> answers(count);
    if (options.parallel_probes) {
      std::vector<std::thread> threads;
      threads.reserve(count);
      try {
        for (std::size_t i = 0; i < count; ++i) {
          threads.emplace_back(
              [&, i] { answers[i] = probe_answer(plan, assets, *sources[kept[start + i].index]); });
        }
      } catch (const std::system_error&) {
        // No thread for a probe: the planning cannot go on.
        for (auto& thread : threads) thread.join();
        invalid();
      }
      for (auto& thread : threads) thread.join();
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        answers[i] = probe_answer(plan, assets, *sources[kept[start + i].index]);
      }
    }
    // Answers are read in source order, so when several probes of a batch fail, the first source
    // in the list decides the error, whichever thread ended first.
    for (std::size_t i = 0; i < count; ++i) {
      if (const auto* error = std::get_if<AssignmentError>(&answers[i])) {
        throw AssignmentFailure(*error);
      }
      if (auto* row = std::get_if<std::vector<bool>>(&answers[i])) {
        table.emplace(start + i, std::move(*row));
        probed.push_back(start + i);
      }
    }
  }
  if (probed.empty()) refuse(AssignmentError::Kind::NoAuthorizedSource);

  std::map<std::size_t, std::uint64_t> planned;  // by position in `kept`
  // Starting each at zero makes a source that wins no asset still appear in `loads`.
  for (std::size_t position : probed) planned[position] = 0;
  for (std::uint64_t ordinal : missing) {
    const AssetProgress& row = progress[ordinal];
    const TransportAsset& asset = plan.assets[ordinal];
    std::vector<std::size_t> candidates;  // positions in `kept`, probing order
    for (std::size_t position : probed) {
      const Kept& source = kept[position];
      if (!table[position][ordinal]) continue;
      // A quarantined asset must not return to the source it was last taken from, even if that
      // source holds it.
      if (row.state == AssetProgressState::Quarantined && row.selected_source == source.id) {
        continue;
      }
      if (is_excluded(ordinal, source.id)) continue;
      candidates.push_back(position);
    }
    // One asset without a candidate refuses the whole planning, even when the others could be
    // served.
    if (candidates.empty()) refuse(AssignmentError::Kind::NoAuthorizedSource);
    const std::uint64_t offset = row.resume_offset();
    std::optional<std::size_t> chosen;
    // Keeps a partly fetched asset on its source whatever the load. If that source is no longer a
    // candidate, the load rule below picks another and the offset is still used.
    if (offset > 0 && row.selected_source) {
      for (std::size_t position : candidates) {
        if (kept[position].id == *row.selected_source) {
          chosen = position;
          break;
        }
      }
    }
    if (!chosen) {
      for (std::size_t position : candidates) {
        if (!chosen || planned[position] < planned[*chosen] ||
            (planned[position] == planned[*chosen] && kept[position].index < kept[*chosen].index)) {
          chosen = position;
        }
      }
    }
    // Checked before the subtraction, which would otherwise wrap around.
    if (offset > asset.bytes) invalid();
    const std::uint64_t bytes = asset.bytes - offset;
    // Compared this way round so that the test itself cannot overflow.
    if (planned[*chosen] > UINT64_MAX - bytes) refuse(AssignmentError::Kind::CounterOverflow);
    // Only the remaining bytes count as load: an asset of 1000 bytes resumed at 400 adds 600.
    planned[*chosen] += bytes;

    PlannedAssetAssignment assignment;
    assignment.transport_id = asset.transport_id;
    assignment.source_id = kept[*chosen].id;
    // Positions become caller indexes here. If source 0 was dropped, position 0 in `kept` stands
    // for index 1.
    for (std::size_t position : candidates) assignment.candidates.push_back(kept[position].index);
    std::sort(assignment.candidates.begin(), assignment.candidates.end());
    assignment.ordinal = ordinal;
    assignment.source_index = kept[*chosen].index;
    assignment.resume_offset = offset;
    assignment.bytes = bytes;
    assignment.source_class = kept[*chosen].source_class;
    result.assignments.push_back(std::move(assignment));
  }
  for (std::size_t position : probed) {
    const Kept& source = kept[position];
    result.loads.push_back({source.id, source.index, planned[position], source.source_class});
  }
  return result;
}

}  // namespace vellox_razod_agent::assignment
