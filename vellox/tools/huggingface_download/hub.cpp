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

// 64 MiB (67,108,864 bytes), the cap on replies that are parsed as JSON; file downloads take
// `max_file_bytes` from the options instead.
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
    // Unsigned, because a plain char may be negative above 0x7f and would then give a bad index
    // into `digits`.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      // High half of the byte first: a slash, 0x2f, becomes %2F, and a two-byte UTF-8 character
      // becomes two such groups.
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
  // A leading slash would make the path absolute, and joining it to a folder with operator/ would
  // drop that folder. A NUL would end the name early in a system call.
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) {
    throw VelloxError("Hugging Face file path is unsafe");
  }
  std::filesystem::path out;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing slash is noticed: for "a/" the second round starts
  // at 2, the size, and finds an empty part, which is refused. For "a/b" the parts are "a" and
  // "b", and `start` ends at 4.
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

// The endpoint without a trailing slash, and the TLS context it needs (none for plain loopback).
std::string resolved_endpoint(std::string endpoint, std::optional<base::TlsClientContext>& tls) {
  // The caller's option wins over HF_ENDPOINT, which wins over the public hub.
  if (endpoint.empty()) endpoint = environment("HF_ENDPOINT");
  if (endpoint.empty()) endpoint = "https://huggingface.co";
  while (endpoint.ends_with("/")) endpoint.pop_back();
  // `tls` is filled only on this branch; for plain loopback it stays empty and the clients pass a
  // null context.
  if (endpoint.starts_with("https://")) {
    tls.emplace(https::verified_https_context());
  } else if (!loopback_http(endpoint)) {
    // Credentials and downloads never cross the network in the clear.
    throw VelloxError("Hugging Face endpoint must use https");
  }
  return endpoint;
}

// Hub replies may repeat a key and the last one counts, whereas parse_protocol_json rejects
// repeats.
base::Json parsed_body(const base::http_client::Response& response) {
  return base::parse_json(
      std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()),
      {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::LastWins});
}

// Hub client that can send a credential. Its requests share make_request for address, TLS and
// token, and `checked` for the status; fetch serves both the cache of download_file and the folder
// of snapshot_download.
class HttpsHub final : public HubClient {
 public:
  explicit HttpsHub(HubOptions options) : options_(std::move(options)) {
    options_.endpoint = resolved_endpoint(std::move(options_.endpoint), tls_);
    // Without a cache folder from the caller, HF_HOME/downloads is used, then the folder under the
    // user's home, and /tmp when the home cannot be expanded.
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
    // The slash in "org/model" separates path segments and is kept; a revision is one segment, so
    // "refs/pr/1" is sent as refs%2Fpr%2F1.
    base::http_client::Request request =
        make_request("/api/models/" + encode(repo_id, true) + "/revision/" +
                         encode(revision, false) + (files_metadata ? "?blobs=true" : ""),
                     token);
    request.timeout = timeout;
    request.max_body_bytes = MAX_MODEL_INFO_BYTES;
    const base::http_client::Response response = checked(base::http_client::perform(request));
    const base::Json document = parsed_body(response);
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
          // An entry that is not an object keeps its place in the list, so a malformed reply is
          // not silently shortened; snapshot_download later refuses an entry whose name is not a
          // string.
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
    // Each part passes safe_relative before it is joined, so a revision or file name with a ".."
    // part throws before a request is sent. An existing target is not looked for: every call
    // downloads anew.
    const std::filesystem::path target = options_.cache_dir / safe_relative(repo_id) /
                                         safe_relative(revision) / safe_relative(filename);
    fetch(repo_id, filename, revision, token, target);
    return target;
  }

  std::filesystem::path snapshot_download(const std::string& repo_id, const std::string& revision,
                                          const std::filesystem::path& local_dir,
                                          bool local_files_only, const Token& token) override {
    if (local_files_only) {
      // Offline, only the folder's presence is tested, not its contents. lstat does not follow a
      // link, so a symbolic link to a folder is refused as well.
      const auto status = base::lstat_path(local_dir);
      if (!status || !status->is_directory()) {
        throw VelloxError("Hugging Face snapshot is not available offline");
      }
      return local_dir;
    }
    const ModelInfo info = model_info(repo_id, revision, std::chrono::minutes(5), false, token);
    base::make_directories(local_dir);
    // Files come one after another, and the first failure throws out of the loop; the files
    // already fetched stay in `local_dir`.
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
    // The request points at this object's `tls_`, so it must not outlive the client.
    base::http_client::Request request{
        .url = options_.endpoint + path, .follow_redirects = true, .tls = tls_ ? &*tls_ : nullptr};
    std::string credential;
    // A string is used as given, and an empty one sends no header. False sends none either; true
    // and null fall back to HF_TOKEN. The holds_alternative test comes first below because
    // std::get of an alternative not held throws.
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
      // The body is written as it arrives, before the status is checked, so the text of an error
      // reply may land in the part file too. `checked` throws for a status of 400 and above, and
      // commit is then not reached.
      request.on_body = [&](base::ByteView piece) { part.write(piece); };
      status = checked(base::http_client::perform(request)).status;
      (void)status;
      part.commit();
    }
  }

  HubOptions options_;
  std::optional<base::TlsClientContext> tls_;
};

// The target of a `Link` header's rel="next" entry, or empty.
std::string next_link(const std::optional<std::string>& link) {
  if (!link.has_value()) return {};
  std::size_t at = 0;
  while (at < link->size()) {
    const std::size_t open = link->find('<', at);
    if (open == std::string::npos) break;
    const std::size_t close = link->find('>', open);
    if (close == std::string::npos) break;
    // The search for the comma starts at '>', so commas inside the target do not split it. The
    // text between '>' and the comma holds this entry's parameters; the last entry runs to the end
    // of the header.
    const std::size_t end = std::min(link->find(',', close), link->size());
    const std::string params = link->substr(close + 1, end - close - 1);
    if (params.find("rel=\"next\"") != std::string::npos ||
        params.find("rel=next") != std::string::npos) {
      return link->substr(open + 1, close - open - 1);
    }
    at = end + 1;
  }
  return {};
}

// Listing and lookup client that sends no credential: `get` adds only an Accept header.
class HttpsHubMetadata final : public HubMetadataClient {
 public:
  explicit HttpsHubMetadata(HubOptions options)
      : endpoint_(resolved_endpoint(std::move(options.endpoint), tls_)) {}

  base::JsonArray list_models(const std::string& search, const std::string& sort, std::size_t limit,
                              bool full, bool card_data) override {
    std::string url = endpoint_ + "/api/models?search=" + encode(search, false) +
                      "&sort=" + encode(sort, false) + "&limit=" + std::to_string(limit) +
                      (full ? "&full=true" : "") + (card_data ? "&cardData=true" : "");
    base::JsonArray items;
    // Pages are followed until the limit is met or no next link is left. With a limit of 150 and
    // pages of 100 items, the second page gives 50 and ends the loop; a limit of 0 sends no
    // request.
    while (!url.empty() && items.size() < limit) {
      const base::http_client::Response response = get(url);
      base::Json page = parsed_body(response);
      if (!page.is_array()) throw std::invalid_argument("hub model listing is not a list");
      for (base::Json& item : page.as_array()) {
        if (items.size() == limit) break;
        items.push_back(std::move(item));
      }
      // An absent next link gives an empty string, which the prefix test below clears as well. The
      // slash added there keeps the endpoint from matching a longer host name that begins alike.
      url = next_link(response.header("Link"));
      // A next page elsewhere than this endpoint is not followed.
      if (!url.starts_with(endpoint_ + "/")) url.clear();
    }
    return items;
  }

  base::Json model_info(const std::string& repo_id, const std::string& revision,
                        bool files_metadata) override {
    base::Json document =
        parsed_body(get(endpoint_ + "/api/models/" + encode(repo_id, true) + "/revision/" +
                        encode(revision, false) + (files_metadata ? "?blobs=true" : "")));
    if (!document.is_object()) {
      throw std::invalid_argument("hub model information is not an object");
    }
    return document;
  }

 private:
  base::http_client::Response get(const std::string& url) const {
    base::http_client::Request request{.url = url, .tls = tls_ ? &*tls_ : nullptr};
    request.headers.emplace_back("Accept", "application/json");
    request.max_body_bytes = MAX_MODEL_INFO_BYTES;
    base::http_client::Response response = base::http_client::perform(request);
    if (response.status < 200 || response.status >= 300) {
      throw HubHttpError(response.status,
                         "Hugging Face hub answered " + std::to_string(response.status));
    }
    return response;
  }

  // Declared before `endpoint_`, whose initializer fills it: members are built in this order, and
  // with the two swapped resolved_endpoint would write to an object not yet constructed.
  std::optional<base::TlsClientContext> tls_;
  std::string endpoint_;
};

}  // namespace

std::unique_ptr<HubClient> make_hub_client(HubOptions options) {
  return std::make_unique<HttpsHub>(std::move(options));
}

std::unique_ptr<HubMetadataClient> make_hub_metadata_client(HubOptions options) {
  return std::make_unique<HttpsHubMetadata>(std::move(options));
}

}  // namespace vellox::huggingface_download
