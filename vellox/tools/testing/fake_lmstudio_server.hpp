// A stand-in for LM Studio's local REST server on 127.0.0.1: POST "/api/v1/chat" with the chat
// request document, answered by default as a model that echoes the nonce of the health check.
// Tests may replace the answer; every request body is kept.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/http_server.hpp"
#include "base/json.hpp"

namespace vellox::testing {

class FakeLMStudioServer {
 public:
  // Gets the parsed request document; returns the whole answer.
  using Answer = std::function<base::http::Response(const base::Json& request)>;

  // The default answer: LM Studio's reply shape, the model named as the instance, the last word of
  // the prompt (the nonce) as the text, and its statistics.
  static base::http::Response echo(const base::Json& request) {
    const std::string input(request.at("input").as_string_view());
    const std::string nonce = input.substr(input.rfind(' ') + 1);
    base::JsonObject message;
    message.insert_or_assign("type", "message");
    message.insert_or_assign("content", nonce);
    base::JsonObject stats;
    stats.insert_or_assign("input_tokens", 24);
    stats.insert_or_assign("total_output_tokens", 6);
    stats.insert_or_assign("reasoning_output_tokens", 0);
    stats.insert_or_assign("tokens_per_second", 41.5);
    stats.insert_or_assign("time_to_first_token_seconds", 0.12);
    base::JsonObject reply;
    reply.insert_or_assign("model_instance_id", request.at("model"));
    reply.insert_or_assign("output", base::JsonArray{base::Json(std::move(message))});
    reply.insert_or_assign("stats", std::move(stats));
    reply.insert_or_assign("response_id", "resp_fake");
    return base::http::Response::json(reply);
  }

  explicit FakeLMStudioServer(Answer answer = echo) : answer_(std::move(answer)) {
    app_.router().add({
        .method = "POST",
        .path = "/api/v1/chat",
        .max_body = 1u << 20,
        .in_schema = false,
        .respond =
            [this](base::http::Call& call) {
              base::Json request = base::parse_json(call.request.body);
              Answer answer;
              {
                const std::lock_guard lock(mutex_);
                bodies_.push_back(call.request.body);
                content_types_.push_back(call.request.header("Content-Type")
                                             ? *call.request.header("Content-Type")
                                             : std::string());
                answer = answer_;
              }
              return answer(request);
            },
    });
    base::UniqueFd listener = base::http::listen_loopback();
    port_ = base::http::local_port(listener.get());
    server_ = std::make_unique<base::http::Server>(app_, std::move(listener),
                                                   base::http::ServerOptions{
                                                       .threads = 2,
                                                       .handle_signals = false,
                                                   });
    runner_ = std::thread([this] { server_->run(); });
  }
  ~FakeLMStudioServer() {
    server_->request_exit();
    runner_.join();
  }
  FakeLMStudioServer(const FakeLMStudioServer&) = delete;
  FakeLMStudioServer& operator=(const FakeLMStudioServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set_answer(Answer answer) {
    const std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // The raw bodies of the chat requests so far, in order.
  std::vector<std::string> bodies() const {
    const std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> content_types() const {
    const std::lock_guard lock(mutex_);
    return content_types_;
  }

 private:
  base::http::App app_{base::http::AppOptions{.openapi_path = "", .docs_path = ""}};
  mutable std::mutex mutex_;
  Answer answer_;
  std::vector<std::string> bodies_;
  std::vector<std::string> content_types_;
  std::uint16_t port_ = 0;
  std::unique_ptr<base::http::Server> server_;
  std::thread runner_;
};

}  // namespace vellox::testing
