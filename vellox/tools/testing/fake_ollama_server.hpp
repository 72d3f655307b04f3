// A stand-in for a local Ollama server on 127.0.0.1, speaking raw HTTP/1.1 on real sockets: an
// in-memory store of models whose blobs are reference-counted (a delete frees a blob only when no
// model uses it any more) and a log of every request as it arrived (method, path, header lines in
// order, body bytes). A test may answer a request itself with raw reply bytes.
//
// With a store folder the blobs also live on disk as Ollama keeps them ("blobs/sha256-<hex>"):
// uploads and disk models write them, a delete that frees a blob removes its file, and a model
// made by create is shown with a FROM line naming its weights blob there. Generate answers a
// verification prompt by echoing its last line, and keeps the running list as keep-alive says.
// Generate and chat stream their answer as Ollama does unless the body says "stream": false: a
// chunked "application/x-ndjson" body, one line per word, then a final line with "done" true.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"

namespace vellox::testing {

struct LoggedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  bool complete = false;  // the whole declared body arrived

  std::vector<std::string> header_names() const {
    std::vector<std::string> names;
    for (const auto& header : headers) names.push_back(header.first);
    return names;
  }
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& header : headers) {
      if (header.first == name) return header.second;
    }
    return std::nullopt;
  }
};

class FakeOllamaServer {
 public:
  // Raw bytes to send instead of the store's answer; an empty text closes without answering.
  using Override = std::function<std::optional<std::string>(const LoggedRequest&)>;

  static std::string reply(int status, std::string_view body,
                           std::string_view content_type = "application/json") {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Fake\r\n";
    if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
  }

  FakeOllamaServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FakeOllamaServer() {
    stopping_ = true;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      const std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
    ::close(listener_);
  }
  FakeOllamaServer(const FakeOllamaServer&) = delete;
  FakeOllamaServer& operator=(const FakeOllamaServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set_override(Override answer) {
    const std::lock_guard lock(mutex_);
    override_ = std::move(answer);
  }
  void set_version(std::string version) {
    const std::lock_guard lock(mutex_);
    version_ = std::move(version);
  }
  // Puts a blob in the store (unreferenced until a model uses it).
  std::string add_blob(const std::string& bytes) {
    const std::string digest = "sha256:" + base::sha256_hex(base::as_bytes(bytes));
    const std::lock_guard lock(mutex_);
    blobs_[digest] = bytes;
    return digest;
  }
  bool holds_blob(const std::string& digest) const {
    const std::lock_guard lock(mutex_);
    return blobs_.contains(digest);
  }
  std::optional<std::string> blob(const std::string& digest) const {
    const std::lock_guard lock(mutex_);
    const auto found = blobs_.find(digest);
    if (found == blobs_.end()) return std::nullopt;
    return found->second;
  }
  std::vector<std::string> model_names() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, model] : models_) names.push_back(name);
    return names;
  }
  // A model served with this show reply (and no blobs of its own).
  void add_model(const std::string& name, base::JsonObject show) {
    const std::lock_guard lock(mutex_);
    models_[name] = Model{.blobs = {}, .files = {}, .show = std::move(show)};
  }
  // Tag entries listed beside the models' own (a tag the show request does not know, say).
  void add_tag(base::Json tag) {
    const std::lock_guard lock(mutex_);
    extra_tags_.push_back(std::move(tag));
  }
  void set_running(base::JsonArray running) {
    const std::lock_guard lock(mutex_);
    running_ = std::move(running);
  }
  // Keeps the blobs on disk under `root` too (the caller makes it a source root of the scan).
  void set_store_root(std::filesystem::path root) {
    std::filesystem::create_directories(root / "blobs");
    const std::lock_guard lock(mutex_);
    store_root_ = std::move(root);
  }
  std::filesystem::path blob_path(const std::string& digest) const {
    return store_root_ / "blobs" / ("sha256-" + digest.substr(7));
  }
  // A model pulled into the store: its weights blob on disk and a show reply naming it; the tag's
  // digest is `digest` or one derived from the name.
  std::string add_disk_model(const std::string& name, const std::string& weights,
                             base::JsonObject show = {}, std::optional<std::string> digest = {}) {
    const std::string blob = add_blob(weights);
    const std::lock_guard lock(mutex_);
    write_blob_file(blob, weights);
    show.insert_or_assign("modelfile", "FROM " + blob_path(blob).string() + "\n");
    if (!show.contains("details")) {
      show.insert_or_assign("details", base::JsonObject{{"format", "gguf"}, {"family", "llama"}});
    }
    models_[name] = Model{.blobs = {blob}, .files = {}, .show = std::move(show), .digest = digest};
    return blob;
  }
  std::optional<std::string> tag_digest(const std::string& name) const {
    const std::lock_guard lock(mutex_);
    const auto found = models_.find(name);
    if (found == models_.end()) return std::nullopt;
    return digest_for(found->first, found->second);
  }
  // Answers to generate requests: none means the echo of the prompt's last line.
  void set_generate_reply(std::function<std::optional<base::JsonObject>(const base::Json&)> make) {
    const std::lock_guard lock(mutex_);
    generate_reply_ = std::move(make);
  }
  // Told every request that changed the store (a blob upload, create, delete), after the change
  // and before the reply: a test may stop its client there.
  void set_after_change(std::function<void(const LoggedRequest&)> hook) {
    const std::lock_guard lock(mutex_);
    after_change_ = std::move(hook);
  }
  // While held, a streamed answer stops before its final line (for at most 10 seconds).
  void hold_streams(bool held) { streams_held_ = held; }
  // Streamed answers waiting now to send their final line.
  int streams_waiting() const { return streams_waiting_; }
  std::vector<LoggedRequest> log() const {
    const std::lock_guard lock(mutex_);
    return log_;
  }
  std::size_t connections() const { return connections_.load(); }

 private:
  struct Model {
    std::set<std::string> blobs;
    base::JsonObject files;
    std::optional<base::JsonObject> show = std::nullopt;
    std::optional<std::string> digest = std::nullopt;
  };

  static std::string digest_for(const std::string& name, const Model& model) {
    return model.digest ? *model.digest : base::sha256_hex(base::as_bytes(name));
  }
  void write_blob_file(const std::string& digest, const std::string& bytes) {
    if (store_root_.empty()) return;
    std::ofstream(blob_path(digest), std::ios::binary) << bytes;
  }

  void accept_loop() {
    while (!stopping_) {
      pollfd entry{.fd = listener_, .events = POLLIN, .revents = 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      const std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // Reads until `want` bytes are buffered or the peer closes; false on close.
  bool read_more(int fd, std::string& buffer) {
    char block[65536];
    for (;;) {
      if (stopping_) return false;
      pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      const ssize_t got = ::recv(fd, block, sizeof block, 0);
      if (got <= 0) return false;
      buffer.append(block, static_cast<std::size_t>(got));
      return true;
    }
  }

  void serve(int fd) {
    std::string buffer;
    while (buffer.find("\r\n\r\n") == std::string::npos) {
      if (!read_more(fd, buffer)) return;
    }
    LoggedRequest request;
    const std::size_t head_end = buffer.find("\r\n\r\n");
    const std::string head = buffer.substr(0, head_end);
    buffer.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    request.method = request_line.substr(0, request_line.find(' '));
    request.path = request_line.substr(request.method.size() + 1,
                                       request_line.rfind(' ') - request.method.size() - 1);
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line =
          head.substr(start, line_end == std::string::npos ? head.npos : line_end - start);
      const std::size_t colon = line.find(':');
      request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    const std::size_t length = std::stoull(request.header("Content-Length").value_or("0"));
    while (buffer.size() < length && read_more(fd, buffer)) {
    }
    request.complete = buffer.size() >= length;
    request.body = buffer.substr(0, std::min(length, buffer.size()));
    Override answer;
    {
      const std::lock_guard lock(mutex_);
      // A large upload is logged without its bytes, so that a long run keeps no copies of them.
      log_.push_back(request);
      if (log_.back().body.size() > (std::size_t{16} << 20)) log_.back().body.clear();
      answer = override_;
    }
    if (!request.complete) return;
    std::optional<std::string> raw;
    if (answer) raw = answer(request);
    if (!raw && stream_answer(fd, request)) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
    if (!raw) {
      raw = respond(request);
      const bool changes = (request.method == "POST" && (request.path.starts_with("/api/blobs/") ||
                                                         request.path == "/api/create")) ||
                           request.method == "DELETE";
      std::function<void(const LoggedRequest&)> hook;
      {
        const std::lock_guard lock(mutex_);
        hook = after_change_;
      }
      if (changes && hook && raw->starts_with("HTTP/1.1 2")) hook(request);
    }
    if (!raw->empty()) send_all(fd, *raw);
    ::shutdown(fd, SHUT_WR);
  }

  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  static std::string error(int status, const std::string& message) {
    base::JsonObject body;
    body.insert_or_assign("error", message);
    return reply(status, base::write_json(base::Json(std::move(body))));
  }
  static std::string ok(base::JsonObject body) {
    return reply(200, base::write_json(base::Json(std::move(body))));
  }

  std::string respond(const LoggedRequest& request) {
    const std::lock_guard lock(mutex_);
    const std::string& path = request.path;
    if (path.starts_with("/api/blobs/")) {
      const std::string digest = path.substr(11);
      if (request.method == "HEAD") {
        return blobs_.contains(digest) ? reply(200, "", "") : reply(404, "", "");
      }
      if ("sha256:" + base::sha256_hex(base::as_bytes(request.body)) != digest) {
        return error(400, "digest mismatch");
      }
      blobs_[digest] = request.body;
      write_blob_file(digest, request.body);
      return reply(201, "", "");
    }
    if (request.method == "GET" && path == "/api/version") {
      return ok({{"version", version_}});
    }
    if (request.method == "GET" && (path == "/api/tags" || path == "/api/ps")) {
      base::JsonArray models = running_;
      if (path == "/api/tags") {
        models.clear();
        for (const auto& [name, model] : models_) {
          models.push_back(base::Json(base::JsonObject{{"name", name},
                                                       {"model", name},
                                                       {"digest", digest_for(name, model)},
                                                       {"modified_at", "2024-05-01T10:00:00Z"}}));
        }
        for (const base::Json& tag : extra_tags_) models.push_back(tag);
      }
      return ok({{"models", base::Json(std::move(models))}});
    }
    base::Json body;
    try {
      body = base::parse_json(request.body);
    } catch (const base::JsonParseError&) {
      return error(400, "invalid JSON");
    }
    const base::Json* model_name = body.find("model");
    const std::string name = model_name && model_name->is_string() ? model_name->as_string() : "";
    if (request.method == "POST" && path == "/api/show") {
      const auto found = models_.find(name);
      if (found == models_.end()) return error(404, "model '" + name + "' not found");
      if (found->second.show) return ok(*found->second.show);
      return ok({{"modelfile", "FROM " + name}, {"details", base::Json::object()}});
    }
    if (request.method == "POST" && path == "/api/create") {
      Model model;
      if (const base::Json* files = body.find("files"); files && files->is_object()) {
        for (const auto& file : files->as_object()) {
          const std::string digest(file.value.as_string_view());
          if (!blobs_.contains(digest)) return error(400, "missing blob " + digest);
          model.blobs.insert(digest);
        }
        model.files = files->as_object();
      }
      // Like Ollama's manifest digest: a function of what the model is made of.
      base::JsonObject made = body.as_object();
      made.erase("model");
      made.erase("stream");
      model.digest = base::sha256_hex(base::as_bytes(base::write_json(base::Json(made))));
      if (!store_root_.empty() && !model.blobs.empty()) {
        base::JsonObject show = made;
        show.erase("files");
        show.insert_or_assign("modelfile",
                              "FROM " + blob_path(*model.blobs.begin()).string() + "\n");
        show.insert_or_assign("details", base::JsonObject{{"format", "gguf"}, {"family", "llama"}});
        model.show = std::move(show);
      }
      models_[name] = std::move(model);
      return ok({{"status", "success"}});
    }
    if (request.method == "DELETE" && path == "/api/delete") {
      const auto found = models_.find(name);
      if (found == models_.end()) return error(404, "model '" + name + "' not found");
      const std::set<std::string> released = found->second.blobs;
      models_.erase(found);
      for (const std::string& digest : released) {
        bool used = false;
        for (const auto& [other, model] : models_) used = used || model.blobs.contains(digest);
        if (!used) {
          blobs_.erase(digest);
          if (!store_root_.empty()) std::filesystem::remove(blob_path(digest));
        }
      }
      forget_running(name);
      return reply(200, "");
    }
    if (request.method == "POST" && path == "/api/generate") {
      if (!models_.contains(name)) return error(404, "model '" + name + "' not found");
      const base::Json* keep_alive = body.find("keep_alive");
      if (keep_alive != nullptr && keep_alive->to_int64() == 0) {
        forget_running(name);
        return ok({{"model", name}, {"response", ""}, {"done", true}, {"done_reason", "unload"}});
      }
      forget_running(name);
      running_.push_back(base::Json(base::JsonObject{{"name", name}, {"model", name}}));
      if (generate_reply_) {
        if (auto made = generate_reply_(body)) return ok(std::move(*made));
      }
      const base::Json* prompt = body.find("prompt");
      std::string text = prompt != nullptr && prompt->is_string() ? prompt->as_string() : "";
      text = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
      return ok({{"model", name},
                 {"response", text.empty() ? "fake reply" : text + "\n"},
                 {"done", true},
                 {"done_reason", "stop"},
                 {"eval_count", 7},
                 {"eval_duration", 1200},
                 {"total_duration", 5000}});
    }
    return error(404, "404 page not found");
  }

  // Answers a streaming generate or chat request itself; false for any other request.
  bool stream_answer(int fd, const LoggedRequest& request) {
    if (request.method != "POST" ||
        (request.path != "/api/generate" && request.path != "/api/chat"))
      return false;
    base::Json body;
    try {
      body = base::parse_json(request.body);
    } catch (const base::JsonParseError&) {
      return false;
    }
    const base::Json* stream = body.find("stream");
    if (!body.is_object() || (stream != nullptr && stream->is_bool() && !stream->as_bool()))
      return false;
    const base::Json* model = body.find("model");
    const std::string name = model && model->is_string() ? model->as_string() : "";
    std::string text;
    {
      const std::lock_guard lock(mutex_);
      if (!models_.contains(name)) return false;
      const base::Json* prompt = body.find("prompt");
      text = prompt != nullptr && prompt->is_string() ? prompt->as_string() : "";
      if (request.path == "/api/chat") {
        const base::Json* messages = body.find("messages");
        if (messages != nullptr && messages->is_array() && !messages->as_array().empty()) {
          const base::Json* content = messages->as_array().back().find("content");
          if (content != nullptr && content->is_string()) text = content->as_string();
        }
      }
    }
    if (text.empty()) text = "fake reply";
    send_all(fd,
             "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n"
             "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    auto line = [&](base::JsonObject object) {
      object.insert_or_assign("model", name);
      object.insert_or_assign("created_at", "2024-05-01T10:00:00Z");
      const std::string bytes = base::write_json(base::Json(std::move(object))) + "\n";
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      send_all(fd, std::string(size) + bytes + "\r\n");
    };
    auto piece = [&](std::string words, bool done) {
      base::JsonObject object;
      if (request.path == "/api/chat") {
        object.insert_or_assign("message",
                                base::JsonObject{{"role", "assistant"}, {"content", words}});
      } else {
        object.insert_or_assign("response", words);
      }
      object.insert_or_assign("done", done);
      if (done) {
        object.insert_or_assign("done_reason", "stop");
        object.insert_or_assign("eval_count", 7);
        object.insert_or_assign("eval_duration", 1200);
        object.insert_or_assign("total_duration", 5000);
      }
      line(std::move(object));
    };
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t space = text.find(' ', at);
      const std::size_t end = space == std::string::npos ? text.size() : space + 1;
      piece(text.substr(at, end - at), false);
      at = end;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ++streams_waiting_;
    for (int i = 0; i < 1000 && streams_held_ && !stopping_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    --streams_waiting_;
    piece("", true);
    send_all(fd, "0\r\n\r\n");
    return true;
  }

  void forget_running(const std::string& name) {
    base::JsonArray kept;
    for (base::Json& entry : running_) {
      const base::Json* listed = entry.find("name");
      if (listed == nullptr || !listed->is_string() || listed->as_string() != name) {
        kept.push_back(std::move(entry));
      }
    }
    running_ = std::move(kept);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> streams_held_{false};
  std::atomic<int> streams_waiting_{0};
  std::atomic<std::size_t> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  Override override_;
  std::string version_ = "0.6.2";
  std::map<std::string, std::string> blobs_;
  std::map<std::string, Model> models_;
  base::JsonArray extra_tags_;
  base::JsonArray running_;
  std::vector<LoggedRequest> log_;
  std::filesystem::path store_root_;
  std::function<std::optional<base::JsonObject>(const base::Json&)> generate_reply_;
  std::function<void(const LoggedRequest&)> after_change_;
};

}  // namespace vellox::testing
