// The admission manager: files admissions, polls the ones under way and starts the download of
// each ready admission once, with the same idempotency key on every attempt.
#include <exception>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "base/time.hpp"
#include "vellox/console/managed_model_admission/managed_model_admission.hpp"

namespace vellox::console::managed_model_admission {
namespace {

using base::Json;

constexpr std::string_view ADMISSION_KEYS[] = {"format",        "schema",
                                               "provider",      "admission_id",
                                               "repository",    "requested_revision",
                                               "state",         "catalog_record_sha256",
                                               "status_detail", "retry_after_seconds",
                                               "updated_at"};

bool is_cancelled(const Json& record) {
  const Json* cancelled = record.find("acquisition_cancelled");
  return cancelled != nullptr && cancelled->is_bool() && cancelled->as_bool();
}

}  // namespace

ManagedModelAdmissionManager::ManagedModelAdmissionManager(
    std::shared_ptr<const ManagedModelAdmissionClient> client,
    std::shared_ptr<ManagedModelAdmissionStore> store,
    ManagedAdmissionDownloadStarter start_download, std::chrono::milliseconds poll_budget)
    : client_(std::move(client)),
      store_(std::move(store)),
      start_download_(std::move(start_download)),
      poll_budget_(poll_budget) {}

Json ManagedModelAdmissionManager::enqueue(const std::string& repository,
                                           const std::string& requested_revision,
                                           const std::string& residency,
                                           const std::string& selection_mode,
                                           const std::optional<std::string>& selection_path,
                                           const std::string& idempotency_key) {
  const std::lock_guard guard(lock_);
  Json record = client_->enqueue(repository, requested_revision, idempotency_key);
  record["created_at"] = Json(base::utc_now_timestamp());
  record["download_id"] = Json(nullptr);
  record["residency"] = Json(residency);
  record["selection_mode"] = Json(selection_mode);
  record["selection_path"] = selection_path ? Json(*selection_path) : Json(nullptr);
  const Json stored = store_->put(record);
  return start_if_ready(stored.at("admission_id").as_string());
}

std::vector<Json> ManagedModelAdmissionManager::poll_once(const std::function<bool()>& stopping) {
  const auto deadline = std::chrono::steady_clock::now() + poll_budget_;
  std::vector<Json> records;
  std::optional<std::string> resume_at;
  {
    const std::lock_guard guard(lock_);
    records = store_->records();
    resume_at = std::exchange(resume_at_, std::nullopt);
  }
  // A poll that ran out of budget left its place: this one begins there, so that the records at
  // the end are asked about as often as the first ones.
  std::size_t first = 0;
  if (resume_at) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].at("admission_id").as_string() == *resume_at) {
        first = i;
        break;
      }
    }
  }
  std::vector<Json> result(records.size());
  bool spent = false;
  for (std::size_t k = 0; k < records.size(); ++k) {
    const std::size_t i = (first + k) % records.size();
    if (!spent &&
        ((k > 0 && std::chrono::steady_clock::now() >= deadline) || (stopping && stopping()))) {
      spent = true;
      const std::lock_guard guard(lock_);
      resume_at_ = records[i].at("admission_id").as_string();
    }
    result[i] = spent ? std::move(records[i]) : poll_record(records[i]);
  }
  return result;
}

Json ManagedModelAdmissionManager::poll_record(const Json& listed) {
  const std::string admission_id = listed.at("admission_id").as_string();
  {
    const std::lock_guard guard(lock_);
    // Read again: a cancellation made since the list was read must hold.
    Json current = store_->record(admission_id);
    if (is_cancelled(current)) return current;
    if (is_final_state(current.at("state").as_string())) return start_if_ready(admission_id);
  }
  // The status request runs without the lock, so that a console request never waits for the
  // product service on the poller's behalf.
  Json answer;
  try {
    answer = client_->status(admission_id);
  } catch (const ManagedModelAdmissionError&) {
    return store_->record(admission_id);  // asked again on the next poll
  }
  const std::lock_guard guard(lock_);
  Json current = store_->record(admission_id);
  // An answer about another admission would be filed as a record of its own.
  if (answer.at("admission_id") != Json(admission_id)) return current;
  for (const std::string_view key : ADMISSION_KEYS) current[key] = answer.at(key);
  store_->put(current);
  return start_if_ready(admission_id);
}

Json ManagedModelAdmissionManager::start_if_ready(const std::string& admission_id) {
  const std::lock_guard guard(lock_);
  Json record = store_->record(admission_id);
  if (is_cancelled(record) || record.at("state") != Json("ready") ||
      !record.at("download_id").is_null()) {
    return record;
  }
  std::string download_id;
  try {
    download_id = start_download_(record, std::string(DOWNLOAD_KEY_PREFIX) + admission_id);
  } catch (...) {
    // Dropped: the next poll, or a resume, asks the starter again with the same key.
    return record;
  }
  record["download_id"] = Json(download_id);
  return store_->put(record);
}

Json ManagedModelAdmissionManager::cancel_local(const std::string& admission_id) {
  const std::lock_guard guard(lock_);
  return store_->set_acquisition_cancelled(admission_id, true);
}

Json ManagedModelAdmissionManager::resume_local(const std::string& admission_id) {
  const std::lock_guard guard(lock_);
  store_->set_acquisition_cancelled(admission_id, false);
  return start_if_ready(admission_id);
}

}  // namespace vellox::console::managed_model_admission
