// Small pieces that the job-queuing and reading routes of the console share: the idempotency
// header, the console's refusal answer, the queuing of one job and a lenient member lookup. Not for
// use outside vellox/console/app_*.cpp.
#pragma once

#include <exception>
#include <stdexcept>
#include <string_view>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/console/jobs/jobs.hpp"

namespace vellox::console::app {

inline constexpr const char* IDEMPOTENCY_KEY = "Idempotency-Key";

// The "Idempotency-Key" header of a route that queues work: required, 1 to 200 characters and no
// further pattern, since the job repository accepts every such key.
inline base::http::Param idempotency_key_header() {
  return base::http::header_param(IDEMPOTENCY_KEY,
                                  base::model::text().min_length(1).max_length(200));
}

// Answers {"detail": code}.
// The header of a refusal that says which value a request must carry (a value nobody could
// guess: the native bridge marker, the family deletion phrase).
inline constexpr std::string_view EXPECTED_HEADER = "X-Vellox-Expected";

[[noreturn]] inline void refuse(int status, const char* code) {
  throw base::http::HttpError(status, base::Json(code));
}

// Answers {"detail": code} with the exception being handled attached as the cause.
[[noreturn]] inline void refuse_with_cause(int status, const char* code) {
  std::throw_with_nested(base::http::HttpError(status, base::Json(code)));
}

// Queues the job and answers its record (the job the key already names for the same request).
// The repository's refusals answer 409 "idempotency_conflict" (the key names another job; tested
// first, since a conflict is itself a refusal of the job) and 422 "invalid_job" (any other), with
// the refusal attached as the cause; nothing is queued then.
inline base::Json queue_job(const jobs::JobRepository& repository,
                            const jobs::EnqueueRequest& request) {
  try {
    return repository.enqueue(request).job;
  } catch (const jobs::JobConflictError&) {
    refuse_with_cause(409, "idempotency_conflict");
  } catch (const std::invalid_argument&) {
    refuse_with_cause(422, "invalid_job");
  }
}

}  // namespace vellox::console::app
