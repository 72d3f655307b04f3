// The requester side of a shared-compute inference job: one row per job in a SQLite file of its
// own, moved forward one agent command at a time through the razod agent's requester channel
// (registration under an idempotency key, chunked input upload, sealing, advancing, the result's
// download with digest checks, its delivery to the caller and its retirement at the agent).
//
// A job's progress lives in the file, never in the object: every writing operation holds the
// store's write lock ("BEGIN IMMEDIATE") from its first read to its commit, so operations on one
// store run one after another, from any thread or process, while status queries read without
// blocking. Upload progress is the agent's own count: a restart of either side resumes from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "base/model.hpp"
#include "base/sqlite.hpp"
#include "vellox/inference/database.hpp"

namespace vellox::console::razod {
class RazodAgentClient;
}

namespace vellox::inference::compute_requester {

using base::model::Record;

// One input chunk, and the most one result read asks for: 393216 bytes encode to exactly 524288
// characters of unpadded base64url.
inline constexpr std::int64_t CHUNK_BYTES = 393216;
inline constexpr std::int64_t SCHEMA_VERSION = 1;
extern const std::string_view SCHEMA;

// The module's only error; its message is its code and nothing else.
class ComputeRequesterError : public std::runtime_error {
 public:
  explicit ComputeRequesterError(const std::string& code) : std::runtime_error(code) {}
  std::string_view code() const noexcept { return what(); }
};

struct RequesterProgress {
  std::string job_id = {};
  std::string state = {};
  std::optional<std::string> execution_spec_sha256 = std::nullopt;
  std::optional<std::string> result_manifest_sha256 = std::nullopt;
  bool cancel_requested = false;
  friend bool operator==(const RequesterProgress&, const RequesterProgress&) = default;
};

// One verified result object, kept in an unlinked file of the store's folder while the delivery
// lasts rather than in memory: a result may reach 32 objects of 64 MiB each.
class SpilledObject {
 public:
  SpilledObject(base::UniqueFd fd, std::int64_t size, std::string sha256)
      : fd_(std::move(fd)), size_(size), sha256_(std::move(sha256)) {}
  std::int64_t size() const noexcept { return size_; }
  const std::string& sha256() const noexcept { return sha256_; }
  // The readable descriptor, for a caller that copies the object on without holding it whole.
  int fd() const noexcept { return fd_.get(); }
  base::Bytes read() const;

 private:
  base::UniqueFd fd_;
  std::int64_t size_;
  std::string sha256_;
};

// What consume_result hands to the persist callback: a complete, verified result.
struct RequesterDelivery {
  std::string job_id;
  std::string execution_spec_sha256;
  std::string result_manifest_sha256;
  Record metadata;                               // the result info document
  std::map<std::string, SpilledObject> objects;  // by object id
};

// The agent's requester command channel.
class RequesterClient {
 public:
  virtual ~RequesterClient() = default;
  virtual Record compute_requester_command(
      const Record& command, std::optional<std::string> execution_spec_sha256 = std::nullopt) = 0;
};

// The requester channel of a razod agent client (the loopback client, or the one used while no
// agent is connected); its failures pass on unchanged.
class AgentRequesterClient final : public RequesterClient {
 public:
  explicit AgentRequesterClient(console::razod::RazodAgentClient& agent) : agent_(agent) {}
  Record compute_requester_command(const Record& command,
                                   std::optional<std::string> execution_spec_sha256) override;

 private:
  console::razod::RazodAgentClient& agent_;
};

// Input bytes by object id; only the pending object's entry is read.
using RequesterInputs = std::map<std::string, base::Bytes, std::less<>>;

class CommonInferenceRequester {
 public:
  using Permission = std::function<bool()>;
  using Clock = std::function<double()>;
  using Persist = std::function<void(const RequesterDelivery&)>;

  // Opens (creating when new) the store at `path`; "compute_requester_store_incompatible" for a
  // file of another version or holding another table. `client` must outlive the requester.
  CommonInferenceRequester(const std::filesystem::path& path, RequesterClient& client,
                           Permission permitted, Clock clock = {});

  const std::filesystem::path& path() const noexcept { return store_.path(); }

  RequesterProgress register_job(std::string_view idempotency_key, const Record& begin) const;
  RequesterProgress status(const std::string& job_id) const;
  RequesterProgress request_cancel(const std::string& job_id) const;
  // One move of the job: at most one command, or the short series of one preparation pass.
  RequesterProgress step(const std::string& job_id, const RequesterInputs* inputs = nullptr) const;
  // Downloads and verifies the stored result, hands it to `persist` and only then marks the job
  // consumed. The download runs before the write lock is taken; the delivery and the commit run
  // under it, after the row was found unchanged.
  RequesterProgress consume_result(const std::string& job_id, const Persist& persist) const;

 private:
  template <class F>
  decltype(auto) operation(const std::string& job_id, F&& block) const;
  bool allowed() const;
  Record command(const Record& command,
                 std::optional<std::string> execution_spec_sha256 = std::nullopt) const;
  void prepare(base::sqlite::Connection& connection, const Record& begin,
               const RequesterInputs* inputs) const;
  void retire(base::sqlite::Connection& connection, const std::string& job_id,
              const base::sqlite::Row& row) const;

  database::InferenceDatabase store_;
  RequesterClient& client_;
  Permission permitted_;
  Clock clock_;
};

}  // namespace vellox::inference::compute_requester
