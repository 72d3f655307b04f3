// The hub client over HTTPS: model information and file downloads at a revision.
#include <cstdlib>
#include <optional>

#include "base/fs.hpp"
#include "base/http_client.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/https.hpp"
#include "vellox/tools/huggingface_download/huggingface_download.hpp"

namespace vellox::huggingface_download {
namespace {

using errors::VelloxError;

constexpr std::uint64_t MAX_MODEL_INFO_BYTES = 64u << 20;
constexpr auto DOWNLOAD_TIMEOUT = std::chrono::hours(24);

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Percent-encodes everything but unreserved characters (and "/" where `keep_slash`).
std::string encode(std::string_view text, bool keep_slash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xf];
    }
  }
  return out;
}

bool loopback_http(std::string_view endpoint) {
  for (const char* prefix : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:",
                             "http://localhost/", "http://[::1]:", "http://[::1]/"}) {
    if (endpoint.starts_with(prefix)) return true;
  }
  return endpoint == "http://127.0.0.1" || endpoint == "http://localhost";
}

// A repository path made only of ordinary names: nothing it names can leave the folder.
std::filesystem::path safe_relative(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) {
    throw VelloxError("Hugging Face file path is unsafe");
  }
  std::filesystem::path out;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    const std::string part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") {
      throw VelloxError("Hugging Face file path is unsafe");
    }
    out /= part;
    start = slash + 1;
  }
  return out;
}

class HttpsHub final : public HubClient {
 public:
  explicit HttpsHub(HubOptions options) : options_(std::move(options)) {
    if (options_.endpoint.empty()) options_.endpoint = environment("HF_ENDPOINT");
    if (options_.endpoint.empty()) options_.endpoint = "https://huggingface.co";
    while (options_.endpoint.ends_with("/")) options_.endpoint.pop_back();
    if (options_.endpoint.starts_with("https://")) {
      tls_.emplace(https::verified_https_context());
    } else if (!loopback_http(options_.endpoint)) {
      // Credentials and downloads never cross the network in the clear.
      throw VelloxError("Hugging Face endpoint must use https");
    }
    if (options_.cache_dir.empty()) {
      const std::string home = environment("HF_HOME");
      options_.cache_dir =
          home.empty() ? base::expand_user("~/.cache/huggingface/downloads").value_or("/tmp")
                       : std::filesystem::path(home) / "downloads";
    }
  }

  ModelInfo model_info(const std::string& repo_id, const std::string& revision,
                       std::chrono::milliseconds timeout, bool files_metadata,
                       const Token& token) override {
    base::http_client::Request request =
        make_request("/api/models/" + encode(repo_id, true) + "/revision/" +
                         encode(revision, false) + (files_metadata ? "?blobs=true" : ""),
                     token);
    request.timeout = timeout;
    request.max_body_bytes = MAX_MODEL_INFO_BYTES;
    const base::http_client::Response response = checked(base::http_client::perform(request));
    const base::Json document = base::parse_json(
        std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()),
        {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::LastWins});
    if (!document.is_object())
      throw std::invalid_argument("hub model information is not an object");
    ModelInfo info;
    if (const base::Json* sha = document.find("sha"); sha != nullptr && sha->is_string()) {
      info.sha = sha->as_string();
    }
    if (const base::Json* siblings = document.find("siblings");
        siblings != nullptr && siblings->is_array()) {
      for (const base::Json& sibling : siblings->as_array()) {
        if (!sibling.is_object()) {
          info.siblings.push_back({});
          continue;
        }
        const base::Json* name = sibling.find("rfilename");
        const base::Json* size = sibling.find("size");
        const base::Json* lfs = sibling.find("lfs");
        info.siblings.push_back({.rfilename = name != nullptr ? *name : base::Json(),
                                 .size = size != nullptr ? *size : base::Json(),
                                 .lfs = lfs != nullptr ? *lfs : base::Json()});
      }
    }
    return info;
  }

  std::filesystem::path download_file(const std::string& repo_id, const std::string& filename,
                                      const std::string& revision, const Token& token) override {
    const std::filesystem::path target = options_.cache_dir / safe_relative(repo_id) /
                                         safe_relative(revision) / safe_relative(filename);
    fetch(repo_id, filename, revision, token, target);
    return target;
  }

  std::filesystem::path snapshot_download(const std::string& repo_id, const std::string& revision,
                                          const std::filesystem::path& local_dir,
                                          bool local_files_only, const Token& token) override {
    if (local_files_only) {
      const auto status = base::lstat_path(local_dir);
      if (!status || !status->is_directory()) {
        throw VelloxError("Hugging Face snapshot is not available offline");
      }
      return local_dir;
    }
    const ModelInfo info = model_info(repo_id, revision, std::chrono::minutes(5), false, token);
    base::make_directories(local_dir);
    for (const HubSibling& sibling : info.siblings) {
      if (!sibling.rfilename.is_string()) {
        throw VelloxError("Hugging Face returned an invalid repository path");
      }
      const std::string& name = sibling.rfilename.as_string();
      fetch(repo_id, name, revision, token, local_dir / safe_relative(name));
    }
    return local_dir;
  }

 private:
  base::http_client::Request make_request(const std::string& path, const Token& token) const {
    base::http_client::Request request{
        .url = options_.endpoint + path, .follow_redirects = true, .tls = tls_ ? &*tls_ : nullptr};
    std::string credential;
    if (const auto* text = std::get_if<std::string>(&token)) {
      credential = *text;
    } else if (!std::holds_alternative<bool>(token) || std::get<bool>(token)) {
      credential = environment("HF_TOKEN");
    }
    if (!credential.empty()) request.headers.emplace_back("Authorization", "Bearer " + credential);
    return request;
  }

  static base::http_client::Response checked(base::http_client::Response response) {
    if (response.status >= 400) {
      throw HubHttpError(response.status,
                         "Hugging Face hub answered " + std::to_string(response.status));
    }
    return response;
  }

  // Downloads one file into `target`: written beside it, synced and renamed into place.
  void fetch(const std::string& repo_id, const std::string& filename, const std::string& revision,
             const Token& token, const std::filesystem::path& target) {
    base::make_directories(target.parent_path());
    base::FilePublication part(target, {.suffix = ".part"});
    {
      base::http_client::Request request =
          make_request("/" + encode(repo_id, true) + "/resolve/" + encode(revision, false) + "/" +
                           encode(filename, true),
                       token);
      request.timeout = DOWNLOAD_TIMEOUT;
      request.max_body_bytes = options_.max_file_bytes;
      long status = 0;
      request.on_body = [&](base::ByteView piece) { part.write(piece); };
      status = checked(base::http_client::perform(request)).status;
      (void)status;
      part.commit();
    }
  }

  HubOptions options_;
  std::optional<base::TlsClientContext> tls_;
};

}  // namespace

std::unique_ptr<HubClient> make_hub_client(HubOptions options) {
  return std::make_unique<HttpsHub>(std::move(options));
}

}  // namespace vellox::huggingface_download
