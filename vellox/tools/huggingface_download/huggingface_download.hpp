// Commit-pinned Hugging Face snapshots downloaded in a child copy of the service: the child mode
// that serves one request, the parent side that starts and judges it, and the hub client both
// reach the hub through.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace vellox::huggingface_download {

inline constexpr std::size_t MAX_REQUEST_BYTES = 16384;
inline constexpr std::size_t MAX_RESPONSE_BYTES = 2048;

// The hub credential: an access token, true/null (the client's own stored one) or false (none).
using Token = std::variant<std::nullptr_t, bool, std::string>;

// ---- Hub client
// -----------------------------------------------------------------------------------

struct HubSibling {
  base::Json rfilename;  // as the hub gave it: null when absent, else usually text
  base::Json size;       // null when the hub gave none
  base::Json lfs;        // null, or an object with "size"
};

struct ModelInfo {
  std::optional<std::string> sha;
  std::vector<HubSibling> siblings;
};

// An error status from the hub (an unknown repository or revision, a refused credential).
class HubHttpError : public std::runtime_error {
 public:
  HubHttpError(long status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  long status() const noexcept { return status_; }

 private:
  long status_;
};

class HubClient {
 public:
  virtual ~HubClient() = default;
  virtual ModelInfo model_info(const std::string& repo_id, const std::string& revision,
                               std::chrono::milliseconds timeout, bool files_metadata,
                               const Token& token) = 0;
  // Downloads one file at `revision` into a private cache folder and returns its path.
  virtual std::filesystem::path download_file(const std::string& repo_id,
                                              const std::string& filename,
                                              const std::string& revision, const Token& token) = 0;
  // Places every file of the repository at `revision` under `local_dir` and returns the folder
  // holding the snapshot. With `local_files_only` nothing is fetched: an existing folder is the
  // snapshot.
  virtual std::filesystem::path snapshot_download(const std::string& repo_id,
                                                  const std::string& revision,
                                                  const std::filesystem::path& local_dir,
                                                  bool local_files_only, const Token& token) = 0;
};

struct HubOptions {
  std::string endpoint;  // empty: $HF_ENDPOINT, else "https://huggingface.co"
  std::filesystem::path
      cache_dir;  // empty: $HF_HOME/downloads, else ~/.cache/huggingface/downloads
  std::uint64_t max_file_bytes = std::uint64_t{1} << 40;
};

// The real client over HTTPS, verified with the service's HTTPS context (plain http only for a
// loopback endpoint). Transport failures throw base::http_client::Error, error statuses
// HubHttpError.
std::unique_ptr<HubClient> make_hub_client(HubOptions options = {});

// Public model metadata, always asked for without a credential: the hub's model listing and the
// model information of one revision, as the hub's JSON. Transport failures throw
// base::http_client::Error, error statuses HubHttpError, an answer that is no JSON
// base::JsonParseError and one of another shape std::invalid_argument.
class HubMetadataClient {
 public:
  virtual ~HubMetadataClient() = default;
  // At most `limit` items of the listing, in the hub's order, following its next-page links on
  // the same endpoint until `limit` items are read or no page follows.
  virtual base::JsonArray list_models(const std::string& search, const std::string& sort,
                                      std::size_t limit, bool full, bool card_data) = 0;
  virtual base::Json model_info(const std::string& repo_id, const std::string& revision,
                                bool files_metadata) = 0;
};

// Over the endpoint of make_hub_client (HubOptions::endpoint, else $HF_ENDPOINT, else the public
// hub), verified with the service's HTTPS context; no redirect is followed.
std::unique_ptr<HubMetadataClient> make_hub_metadata_client(HubOptions options = {});

// ---- Child mode
// -----------------------------------------------------------------------------------

using HubClientFactory = std::function<std::unique_ptr<HubClient>()>;

// Serves one snapshot request: reads it from `input_fd`, answers on the process's standard output
// (which, with standard error, is turned to the null device for everything else), and returns 0
// or 1. Once a valid request is read, any byte, end or error on `input_fd` ends the process at
// once with status 75.
int run_snapshot_request(HubClientFactory factory = {}, int input_fd = 0);

namespace detail {
// Parses one protocol line strictly; a repeated member anywhere throws std::invalid_argument
// "duplicate download protocol field".
base::Json parse_protocol_json(std::string_view text);
// Validates a raw request line and returns the request object; std::invalid_argument names the
// first rule broken.
base::Json request(std::string_view line);
}  // namespace detail

// ---- Parent side
// ----------------------------------------------------------------------------------

struct ChildCommand {
  std::vector<std::string> argv;
  std::map<std::string, std::string> environment;
};

// [executable, "--huggingface-snapshot"] with a copy of this process's environment; the
// executable must be the installed service (its own path unless `executable` is given).
ChildCommand snapshot_child_command(const std::optional<std::filesystem::path>& executable = {});

struct IsolatedOptions {
  std::optional<std::filesystem::path> executable = {};  // the service executable to run
};

// Downloads `repo_id` at `revision` into `destination` through a child copy of the service and
// returns the destination with links resolved. `cancel` is called before any work, before the
// output file is made, on every 50 ms turn of the wait and after the child exits; its exception
// passes unchanged once the child is stopped and everything is released. Other failures are
// errors::VelloxError.
std::filesystem::path snapshot_download_isolated(const std::string& repo_id,
                                                 const std::string& revision,
                                                 const std::filesystem::path& destination,
                                                 bool offline, const Token& token,
                                                 const std::function<void()>& cancel,
                                                 IsolatedOptions options = {});

}  // namespace vellox::huggingface_download
