// Crash-safe publication of export and restore outputs. A job writes its output under a hidden
// staged name beside its final place; the publication flushes it, records its witness (a digest of
// the identity of every file and folder in it) with the job's result in the job's checkpoint, and
// only then renames it into place. A job claimed again with that record finishes the rename from
// the record instead of running again. The JobWorker members that do this live in
// worker_publication.cpp; this header holds what they share with the tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "base/progress.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/worker/worker.hpp"

namespace vellox::console::worker {

inline constexpr std::uint64_t WITNESS_BLOCK_BYTES = 1048576;

namespace detail {

// What a publication needs of its worker: the result folder (absolute, links resolved), the job
// queue and the job's cancellation check.
struct PublicationContext {
  std::filesystem::path outputs;
  const jobs::JobRepository& jobs;
  std::function<void(const std::string& job_id)> check_cancelled;
};

// The (staged, destination) pair of an export or restore job. std::invalid_argument "unsupported
// output publication" for another operation; VelloxError "output publication path identity
// changed" when either path is not its own canonical form (a link on the way).
std::pair<std::filesystem::path, std::filesystem::path> output_publication_paths(
    const std::filesystem::path& outputs, const base::Json& job);

// The witness of a file or folder tree; with `flush`, every file, every folder and the root's
// parent are synced on the way. IntegrityError for a link, an entry that is neither a folder nor
// a singly linked regular file, or a file that changes while it is read.
std::string output_witness(const std::filesystem::path& root, const base::Cancel& cancel,
                           bool flush);

// Flushes and witnesses the staged output, has the repository admit the record (waiting out a
// pause), then renames. A cancellation before admission removes the staged output.
JobOutcome publish_output(const PublicationContext& context, const base::Json& job,
                          const base::Json& result, std::int64_t progress_bytes);

// Finishes a recorded publication; idempotent once the output is in place. Never removes either
// path: an output that is not the recorded one fails with IntegrityError and stays.
JobOutcome resume_output_publication(const std::filesystem::path& outputs, const base::Json& job,
                                     const base::Json& publication);

// The record's shape: version 1, the job's operation and artifact, a 64-digit lower-case witness,
// a non-negative integer progress and a result whose "verified" is exactly true.
bool valid_output_publication(const base::Json& job, const base::Json& publication);

}  // namespace detail

}  // namespace vellox::console::worker
