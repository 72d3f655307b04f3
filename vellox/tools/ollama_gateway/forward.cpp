// The gateway port: every request goes on to Ollama as it came, its answer comes back as Ollama
// sends it, a streamed one piece by piece. A body that names the public name of a registration
// with a ready hydration is sent to that hydration's cache model instead, under a request lease
// that keeps the hydration from being released while it runs; a generation served so leaves a
// receipt.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/http_client.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/tools/ollama_gateway/internal.hpp"

namespace vellox::ollama_gateway {

namespace {

using base::Json;
using base::JsonObject;
using base::http::Request;
using base::http::Response;
using base::http::StreamWriter;
using ollama_repository::OllamaRepository;

// The limit is checked before a piece is added, not after, so the queue may pass it by one piece:
// with one byte of room left, a piece of 16 KiB still goes in whole.
constexpr std::size_t MAX_QUEUED_BYTES = std::size_t{4} << 20;
// Bounds the unfinished line the watch holds in memory. Going past it ends the watching, and with
// it the receipt, while the client's answer runs on untouched.
constexpr std::size_t MAX_WATCHED_LINE = std::size_t{16} << 20;
// Setting `stopping` wakes no waiter on the relay's condition variable, and neither does a client
// that goes away, so waits for the answer are cut into steps of this length and look again after
// each.
constexpr auto WAIT_STEP = std::chrono::milliseconds(100);
// One beat a minute against a lease of 600 seconds leaves room for several failed renewals before
// the lease runs out.
constexpr auto LEASE_HEARTBEAT = std::chrono::seconds(60);
constexpr std::string_view UNAVAILABLE = "Ollama is unavailable at the configured local endpoint";

// Host and Content-Length are in the list although they are not connection headers: Host names the
// gateway rather than Ollama, and the body's length changes when the model name is replaced.
bool hop_by_hop(std::string_view name) {
  for (std::string_view hop : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
                               "TE", "Trailer", "Upgrade", "Content-Length", "Host", "Expect"}) {
    if (base::http::iequals(name, hop)) return true;
  }
  return false;
}

Response error_answer(int status, std::string_view message) {
  return Response::json(Json(JsonObject{{"error", Json(message)}}), status);
}

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 marks the continuation of a
// character. "béta" is five bytes, but the second byte of "é" is skipped, which gives 4.
std::int64_t code_points(std::string_view text) {
  return std::count_if(text.begin(), text.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

// A registration's hydrated cache model, held by a request lease for as long as it serves.
struct ServedModel {
  std::string registration_id;
  std::string hydration_id;
  std::optional<std::string> model_digest;
  std::string internal_name;
  std::string lease_id;
  std::string lease_token;
};

// A missing member and one of another type both give nullopt. Since an empty optional is unequal
// to any string, callers can compare the result with a literal directly and have both cases count
// as a mismatch.
std::optional<std::string> text_member(const JsonObject& record, std::string_view key) {
  const Json* value = record.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// Every nullopt here means that the request goes on under the name it came with. The lease is
// taken as the last step, so the early returns have nothing to give back; after a success the
// caller owns the lease and must see that it is ended.
std::optional<ServedModel> take_served_model(const OllamaRepository& repository,
                                             const std::string& ollama_url,
                                             const std::string& public_name) {
  const auto endpoint = repository.endpoint_for_url(ollama_url);
  if (!endpoint) return std::nullopt;
  const auto endpoint_id = text_member(*endpoint, "id");
  if (!endpoint_id) return std::nullopt;
  const auto registration = repository.registration_by_name(*endpoint_id, public_name);
  if (!registration || text_member(*registration, "registration_mode") != "gateway-virtual") {
    return std::nullopt;
  }
  const std::string registration_id = text_member(*registration, "id").value_or("");
  const auto hydration = repository.hydration_for_registration(registration_id);
  if (!hydration || text_member(*hydration, "state") != "ready") return std::nullopt;
  const auto internal_name = text_member(*hydration, "internal_name");
  if (!internal_name || internal_name->empty()) return std::nullopt;
  JsonObject lease;
  try {
    lease = repository.begin_request(registration_id, REQUEST_LEASE_SECONDS);
  } catch (const errors::VelloxError&) {
    return std::nullopt;  // released meanwhile: Ollama answers for the name itself
  }
  return ServedModel{.registration_id = registration_id,
                     .hydration_id = text_member(*hydration, "id").value_or(""),
                     .model_digest = text_member(*hydration, "model_digest"),
                     .internal_name = *internal_name,
                     .lease_id = text_member(lease, "id").value_or(""),
                     .lease_token = text_member(lease, "request_token").value_or("")};
}

// Reads a generation's answer lines as they pass: the text they carry and the final line.
class AnswerWatch {
 public:
  explicit AnswerWatch(std::string path) : path_(std::move(path)) {}

  // Pieces may break anywhere, so the tail after the last line feed waits in `pending_` for the
  // next call. For the piece `{"a":1}\n{"b"` the first object is read at once and `{"b"` is kept.
  void feed(base::ByteView bytes) {
    if (broken_) return;
    pending_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t end;
    while ((end = pending_.find('\n')) != std::string::npos) {
      // The view points into `pending_`, so the line has to be read completely before the erase
      // below moves the bytes under it.
      line(std::string_view(pending_).substr(0, end));
      pending_.erase(0, end + 1);
    }
    // Whole lines are gone by now, so this measures a single unterminated line and not the length
    // of the answer.
    if (pending_.size() > MAX_WATCHED_LINE) broken_ = true;
  }
  // Reads a last line that came without a line feed, as an answer sent as one JSON object may. It
  // must run before `complete()` is asked, or such an answer would seem to have no final line.
  void finish() {
    if (!broken_ && !pending_.empty()) line(pending_);
    pending_.clear();
  }
  bool complete() const { return !broken_ && final_.has_value(); }
  const std::string& text() const { return text_; }
  // May be called only after `complete()` has returned true, as the optional is read without a
  // check.
  const Json& final_line() const { return *final_; }

 private:
  void line(std::string_view text) {
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) return;
    Json parsed;
    try {
      parsed = base::parse_json(text);
    } catch (const base::JsonParseError&) {
      // One unreadable line ends the watch for good: text may be missing from then on, and a
      // receipt over part of the answer would carry a wrong hash and a wrong count.
      broken_ = true;
      return;
    }
    if (!parsed.is_object()) return;
    // The text is taken before the final line is moved away below, because that line can carry
    // text of its own.
    text_ += answer_text(path_, parsed);
    const Json* done = parsed.find("done");
    if (done != nullptr && done->is_bool() && done->as_bool()) final_ = std::move(parsed);
  }

  std::string path_;
  std::string pending_;
  std::string text_;
  std::optional<Json> final_;
  bool broken_ = false;
};

// Thrown out of the transfer's callbacks to end it early. `transfer()` catches it like any other
// failure, so an abandoned generation gets no receipt but its lease is still ended.
struct Abandoned {};

// One request on its way to Ollama and back. The transfer runs on a thread of its own, which the
// relay's last owner joins; its answer waits in a bounded queue for the client to take.
class Relay {
 public:
  Relay(GatewayState& state, base::http_client::Request request, std::optional<ServedModel> served,
        std::string path)
      : state_(state),
        request_(std::move(request)),
        served_(std::move(served)),
        path_(std::move(path)) {
    // The members are tested and not the parameters, which have been moved from by now. A served
    // model on another path, such as an embedding, holds a lease but has no watch and leaves no
    // receipt.
    if (served_ && (path_ == "/api/generate" || path_ == "/api/chat")) watch_.emplace(path_);
    ++state_.forwarding;
  }
  // The order matters: the transfer may be asleep in `on_body` waiting for room that nobody will
  // make, and joining before `abandon()` could then wait forever. The join must also come before
  // the members go, since the thread works on them through `this`.
  ~Relay() {
    abandon();
    if (worker_.joinable()) worker_.join();
    --state_.forwarding;
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // To be called once: assigning to a thread that is still joinable would terminate the program.
  void start() {
    worker_ = std::thread([this] { transfer(); });
  }

  // Until the head has come, the transfer has ended or the gateway stops: false in that last case.
  bool wait_for_head() {
    std::unique_lock lock(mutex_);
    while (!head_ && !ended_) {
      if (state_.stopping) return false;
      changed_.wait_for(lock, WAIT_STEP);
    }
    return true;
  }
  bool has_head() {
    const std::lock_guard lock(mutex_);
    return head_.has_value();
  }
  bool ended() {
    const std::lock_guard lock(mutex_);
    return ended_;
  }
  std::exception_ptr failure() {
    const std::lock_guard lock(mutex_);
    return failure_;
  }

  // Needs a head, so `has_head()` must have been true. The body is left empty for the caller, who
  // either fills it in whole or attaches a stream.
  Response head_answer() {
    const std::lock_guard lock(mutex_);
    Response response;
    response.status = static_cast<int>(head_->status);
    for (const auto& [name, value] : head_->headers) {
      if (!hop_by_hop(name)) response.headers.append(name, value);
    }
    return response;
  }
  // Wakes nobody after emptying the queue, unlike `pump()`. That is enough because it is called
  // once the transfer has ended, when no producer can be waiting for room.
  std::string take_all() {
    const std::lock_guard lock(mutex_);
    std::string body;
    for (std::string& piece : chunks_) body += piece;
    chunks_.clear();
    queued_ = 0;
    return body;
  }

  // Runs on the client's side of the queue until the transfer has ended and everything queued is
  // written. The end is looked at only when the queue is empty, so pieces that arrived just before
  // it are not lost.
  void pump(StreamWriter& writer) {
    for (;;) {
      std::string piece;
      {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, WAIT_STEP, [&] { return !chunks_.empty() || ended_; });
        if (!chunks_.empty()) {
          piece = std::move(chunks_.front());
          chunks_.pop_front();
          queued_ -= piece.size();
          // The transfer may be waiting for room under the queue limit; without this wake-up a
          // full queue would stay stalled.
          changed_.notify_all();
        } else if (ended_) {
          break;
        } else {
          // The lock must be released before `abandon()` takes the same mutex, which is not
          // recursive. It also lets the transfer go on while the client's connection is looked at.
          lock.unlock();
          if (!writer.open()) return abandon();
          continue;
        }
      }
      // Written outside the lock, so a slow client holds up the transfer through the full queue
      // and not through the mutex.
      if (!writer.write(piece)) return abandon();
    }
    // Cut short upstream: only a connection closed without the last chunk tells the client.
    if (failure()) throw std::runtime_error("the Ollama answer was cut short");
  }

  void abandon() {
    const std::lock_guard lock(mutex_);
    abandoned_ = true;
    changed_.notify_all();
  }

 private:
  struct Head {
    long status;
    base::http_client::Headers headers;
  };

  // The thread's whole work: perform the request, settle receipt and lease, and then announce the
  // end. No exception may leave it, as one that escapes a thread function terminates the process.
  void transfer() {
    std::optional<long> status;
    bool completed = false;
    last_heartbeat_ = std::chrono::steady_clock::now();
    request_.on_head = [this](long code, const base::http_client::Headers& headers) {
      const std::lock_guard lock(mutex_);
      head_ = Head{code, headers};
      changed_.notify_all();
    };
    request_.on_body = [this](base::ByteView piece) {
      // No lock is needed for the watch: it is made before the thread starts and then used by this
      // thread alone.
      if (watch_) watch_->feed(piece);
      std::unique_lock lock(mutex_);
      // Holding the callback here is what slows Ollama down to the client's pace, instead of
      // letting the answer pile up in memory.
      changed_.wait(lock, [&] { return abandoned_ || queued_ < MAX_QUEUED_BYTES; });
      if (abandoned_) throw Abandoned{};
      chunks_.emplace_back(reinterpret_cast<const char*>(piece.data()), piece.size());
      queued_ += piece.size();
      changed_.notify_all();
    };
    request_.cancel = [this] {
      {
        const std::lock_guard lock(mutex_);
        if (abandoned_) throw Abandoned{};
      }
      if (state_.stopping) throw Abandoned{};
      heartbeat();
    };
    try {
      status = base::http_client::perform(request_).status;
      completed = true;
    } catch (...) {
      const std::lock_guard lock(mutex_);
      failure_ = std::current_exception();
    }
    // A failed transfer is settled without a status, which cannot equal 200, so a head of 200
    // followed by a broken body leaves no receipt.
    settle(completed ? status : std::nullopt);
    const std::lock_guard lock(mutex_);
    // Set after `settle()`, so a client that has seen the end of its answer finds the lease
    // already ended and the receipt written, and after `failure_`, so whoever sees the end also
    // sees how it came.
    ended_ = true;
    changed_.notify_all();
  }

  void heartbeat() {
    if (!served_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_heartbeat_ < LEASE_HEARTBEAT) return;
    // Moved on before the attempt, so a renewal that fails is tried again after a full interval
    // and not at every call.
    last_heartbeat_ = now;
    try {
      state_.repository.touch_request(served_->lease_id, served_->lease_token,
                                      REQUEST_LEASE_SECONDS);
    } catch (const std::exception&) {
      // An expired lease is no reason to cut a running answer short; the next beat tries again.
    }
  }

  // Before the client sees the end of the answer: the receipt of a whole generation, then the
  // lease's end.
  void settle(std::optional<long> status) {
    if (!served_) return;
    if (watch_ && status == 200) {
      watch_->finish();
      if (watch_->complete()) {
        try {
          state_.repository.record_inference(
              {.registration_id = served_->registration_id,
               .hydration_id = served_->hydration_id,
               .model_digest = served_->model_digest,
               .request_nonce_sha256 = base::sha256_hex(request_.body),
               .response_sha256 = base::sha256_hex(base::as_bytes(watch_->text())),
               .response_characters = code_points(watch_->text()),
               .stats = receipt_stats(path_, watch_->final_line())});
        } catch (const std::exception&) {
          // The registration went away meanwhile; its receipts went with it.
        }
      }
    }
    // A try block of its own, so a receipt that could not be written does not keep the lease from
    // being ended.
    try {
      state_.repository.end_request(served_->lease_id, served_->lease_token);
    } catch (const std::exception&) {
      // Expired and swept: nothing holds the hydration any more either way.
    }
  }

  GatewayState& state_;
  base::http_client::Request request_;
  std::optional<ServedModel> served_;
  std::string path_;
  std::optional<AnswerWatch> watch_;
  std::chrono::steady_clock::time_point last_heartbeat_;
  // Guards the head, the queue and its byte count, the two flags and the failure. The watch, the
  // request and the heartbeat time belong to the transfer's thread once it runs.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Head> head_;
  std::deque<std::string> chunks_;
  std::size_t queued_ = 0;
  bool ended_ = false;
  bool abandoned_ = false;
  std::exception_ptr failure_;
  std::thread worker_;
};

// Checks the host, builds the upstream request, swaps the model name where a hydration serves it,
// and then hands everything to a relay. The answer goes back whole if the transfer has already
// ended well, and as a stream otherwise.
Response forward(GatewayState& state, Request& request) {
  const std::string* host = request.header("Host");
  if (host == nullptr || !loopback_host(*host)) {
    return error_answer(403, "the Ollama gateway answers loopback clients only");
  }
  base::http_client::Request upstream;
  upstream.method = request.method;
  upstream.url = state.ollama_url + request.target;
  upstream.connect_timeout = std::chrono::seconds(10);
  upstream.timeout = std::chrono::milliseconds(0);  // a generation takes as long as it takes
  // So high that it does not bound an answer in practice; what is held in memory is limited by the
  // relay's queue.
  upstream.max_body_bytes = std::uint64_t{1} << 50;
  for (const auto& field : request.headers.fields()) {
    // Without Accept-Encoding Ollama answers in the identity coding, which the watch can read.
    if (hop_by_hop(field.name) || base::http::iequals(field.name, "Accept-Encoding")) continue;
    upstream.headers.emplace_back(field.name, field.value);
  }
  std::string body = std::move(request.body);
  std::optional<ServedModel> served;
  if (request.method == "POST" && !body.empty()) {
    try {
      Json parsed = base::parse_json(body);
      if (const auto name = requested_model(request.path, parsed)) {
        served = take_served_model(state.repository, state.ollama_url, *name);
        if (served) {
          // The body is written anew only in this case. Every other body goes on byte for byte,
          // including JSON whose spacing or member order would not survive a rewrite.
          parsed.as_object().insert_or_assign("model", Json(served->internal_name));
          body = base::write_json(parsed);
        }
      }
    } catch (const base::JsonParseError&) {
      // Not JSON: Ollama gives its own answer.
    }
  }
  upstream.body.assign(body.begin(), body.end());
  // From here the relay owns the lease. The early returns below drop its last reference, which
  // abandons the transfer, joins its thread and so ends the lease as well.
  auto relay = std::make_shared<Relay>(state, std::move(upstream), std::move(served), request.path);
  relay->start();
  if (!relay->wait_for_head()) return error_answer(503, "the Ollama gateway is stopping");
  if (!relay->has_head()) return error_answer(502, UNAVAILABLE);
  Response response = relay->head_answer();
  // A transfer that failed after its head takes the stream path too, where `pump()` sends what
  // arrived and then throws. Putting the partial body into a plain response would make it look
  // complete.
  if (relay->ended() && !relay->failure()) {
    response.body = relay->take_all();
    return response;
  }
  // The captured pointer keeps the relay, its thread and its lease alive after this function
  // returns, for as long as the response holds the stream.
  response.stream = [relay](StreamWriter& writer) { relay->pump(writer); };
  return response;
}

}  // namespace

bool loopback_host(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with("[")) {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return false;
    // For "[::1]:17666" the bracket closes at index 4, the rest is ":17666" and the three
    // characters between the brackets are "::1". Other spellings of the same address are refused.
    return name.substr(1, close - 1) == "::1";
  }
  name = name.substr(0, name.find(':'));
  if (base::http::iequals(name, "localhost")) return true;
  // 127.0.0.0/8 in dotted decimal: four parts of one to three digits, each at most 255.
  int parts = 0;
  std::size_t at = 0;
  // The bound includes the end itself, so an empty name or a trailing dot yields one more, empty
  // part and is refused: "127.0.0.1." fails at its fifth part.
  while (at <= name.size()) {
    const std::size_t end = std::min(name.find('.', at), name.size());
    const std::string_view part = name.substr(at, end - at);
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    if (parts == 0 && part != "127") return false;
    ++parts;
    at = end + 1;
  }
  return parts == 4;
}

std::optional<std::string> requested_model(std::string_view path, const Json& body) {
  static constexpr std::string_view SERVING[] = {
      "/api/generate", "/api/chat",       "/api/embed",     "/api/embeddings",
      "/api/show",     "/v1/completions", "/v1/embeddings", "/v1/chat/completions"};
  // The path must match exactly. A body that names a model on any other path is not looked at and
  // keeps its public name.
  if (std::find(std::begin(SERVING), std::end(SERVING), path) == std::end(SERVING)) {
    return std::nullopt;
  }
  if (!body.is_object()) return std::nullopt;
  const Json* model = body.find("model");
  if (model == nullptr || !model->is_string() || model->as_string_view().empty()) {
    return std::nullopt;
  }
  return model->as_string();
}

// A chat line `{"message":{"content":"hi"}}` gives "hi". A missing member, one of another type or
// another path gives an empty string, so the caller can append the result without checking.
std::string answer_text(std::string_view path, const Json& line) {
  const Json* piece = nullptr;
  if (path == "/api/generate") {
    piece = line.find("response");
  } else if (path == "/api/chat") {
    if (const Json* message = line.find("message"); message != nullptr && message->is_object()) {
      piece = message->find("content");
    }
  }
  return piece != nullptr && piece->is_string() ? piece->as_string() : std::string();
}

JsonObject receipt_stats(std::string_view path, const Json& final_line) {
  JsonObject stats{{"source", Json("gateway")}, {"path", Json(path)}};
  for (std::string_view key :
       {"done_reason", "total_duration", "load_duration", "prompt_eval_count",
        "prompt_eval_duration", "eval_count", "eval_duration"}) {
    // Members the final line lacks are left out rather than stored as null or zero, so a receipt
    // shows what Ollama really reported.
    if (const Json* value = final_line.find(key); value != nullptr) {
      stats.insert_or_assign(std::string(key), *value);
    }
  }
  return stats;
}

// The same catch-all route is added once for each method. The handlers keep a reference to the
// state, which therefore has to outlive the app.
void add_gateway_routes(base::http::App& app, GatewayState& state) {
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}) {
    app.router().add(
        {.method = method,
         .path = "/{rest:path}",
         .max_body = MAX_FORWARD_BODY,
         .in_schema = false,
         .respond = [&state](base::http::Call& call) { return forward(state, call.request); }});
  }
}

}  // namespace vellox::ollama_gateway
