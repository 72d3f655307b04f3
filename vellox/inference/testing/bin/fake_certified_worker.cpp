// A stand-in for the certified inference engine worker, for the tests of the worker client and
// the supervisor. It speaks the worker frames byte for byte with its own header code (32 bytes,
// little-endian: "VXIW", version 1, kind, flags 0, request id, sequence, payload length; control
// payloads as sorted compact JSON with one final line feed), so that the client's encoder is never
// checked against itself.
//
// Its behaviour comes from a JSON object in the environment variable FAKE_WORKER_CONFIG, or else
// from the file "fake-worker.json" in its working directory (an engine pack passes the worker no
// environment of the test's). Keys, all optional:
//   tokens (list of texts), token_delay_ms, prefill_delay_ms, crash_after_frames (exit after
//   writing that many frames), silent_start, wrong_nonce, skip_sequence, garbage_stdout,
//   load_error (a code), load_error_unless_cpu, generate_error (a code), ignore_cancel,
//   ack_cancel (default true), crash_on_cancel, ignore_sigterm, no_usage, flood_frames (that many
//   STATE frames before the first token), stderr_bytes, pid_file, compatible (default true),
//   memory_free_bytes, memory_total_bytes, backend_classes (list), worker_sha256 (default: the
//   variable VELLOX_WORKER_SHA256), devices (the probe's list), operations (READY's list).
// It exits at the end of its standard input, so it never outlives the service that drove it.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace {

using base::Json;
using base::JsonObject;

Json config = Json::object();
std::uint64_t written_frames = 0;
std::uint64_t next_sequence = 0;

std::int64_t option_int(const char* key, std::int64_t fallback) {
  const Json* value = config.find(key);
  return value && value->is_integer() ? *value->to_int64() : fallback;
}
bool option_bool(const char* key, bool fallback = false) {
  const Json* value = config.find(key);
  return value && value->is_bool() ? value->as_bool() : fallback;
}
std::string option_text(const char* key, const std::string& fallback = {}) {
  const Json* value = config.find(key);
  return value && value->is_string() ? value->as_string() : fallback;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::_Exit(9);
    done += static_cast<std::size_t>(n);
  }
}

void put_le(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void send(std::uint16_t kind, std::uint64_t request_id, const std::string& payload) {
  std::string frame = "VXIW";
  put_le(frame, 1, 2);
  put_le(frame, kind, 2);
  put_le(frame, 0, 4);
  put_le(frame, request_id, 8);
  put_le(frame, next_sequence++, 8);
  put_le(frame, payload.size(), 4);
  frame += payload;
  write_all(1, frame);
  ++written_frames;
  const std::int64_t crash_after = option_int("crash_after_frames", -1);
  if (crash_after >= 0 && written_frames >= static_cast<std::uint64_t>(crash_after)) {
    std::_Exit(3);
  }
}

void send_control(std::uint16_t kind, std::uint64_t request_id, const Json& payload) {
  send(kind, request_id, base::write_json(payload, {.sort_keys = true}) + "\n");
}

struct Incoming {
  std::uint16_t kind;
  std::uint64_t request_id;
  Json payload;
};

bool read_exact(std::string& out, std::size_t size) {
  out.resize(size);
  std::size_t have = 0;
  while (have < size) {
    const ssize_t n = ::read(0, out.data() + have, size - have);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint64_t get_le(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// The next frame from the service; the end of standard input ends the worker.
Incoming receive() {
  std::string header;
  if (!read_exact(header, 32)) std::_Exit(0);
  if (header.compare(0, 4, "VXIW") != 0) std::_Exit(4);
  std::string payload;
  if (!read_exact(payload, get_le(header, 28, 4))) std::_Exit(0);
  return {static_cast<std::uint16_t>(get_le(header, 6, 2)), get_le(header, 12, 8),
          base::parse_json(payload)};
}

bool input_waiting(int timeout_ms) {
  pollfd fd{0, POLLIN, 0};
  return ::poll(&fd, 1, timeout_ms) > 0;
}

void state(std::uint64_t request_id, const char* name) {
  send_control(105, request_id, Json(JsonObject{{"state", Json(name)}}));
}

// Streams one turn; returns at its end. A CANCEL read meanwhile ends it as cancelled.
void generate(std::uint64_t request_id) {
  state(request_id, "prefill");
  for (std::int64_t i = 0; i < option_int("flood_frames", 0); ++i) state(request_id, "prefill");
  const std::int64_t prefill_delay = option_int("prefill_delay_ms", 0);
  bool cancelled = false;
  const auto watch = [&](std::int64_t ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
      if (!input_waiting(static_cast<int>(std::max<std::int64_t>(left, 0)))) continue;
      const Incoming incoming = receive();
      if (incoming.kind == 6) {
        if (option_bool("crash_on_cancel")) std::_Exit(5);
        if (option_bool("ignore_cancel")) continue;
        if (option_bool("ack_cancel", true)) {
          send_control(102, request_id, Json(JsonObject{{"operation", Json("cancel")}}));
        }
        cancelled = true;
        return;
      }
    } while (std::chrono::steady_clock::now() < until);
  };
  watch(prefill_delay);
  if (!cancelled) state(request_id, "generating");
  Json tokens = config.find("tokens")
                    ? config.at("tokens")
                    : Json(base::JsonArray{Json("Hello"), Json(", "), Json("world")});
  std::int64_t produced = 0;
  for (const Json& token : tokens.as_array()) {
    if (cancelled) break;
    send(106, request_id, token.as_string());
    ++produced;
    watch(option_int("token_delay_ms", 0));
  }
  if (cancelled) {
    send_control(109, request_id, Json(JsonObject{{"code", Json("cancelled")}}));
    return;
  }
  if (const std::string code = option_text("generate_error"); !code.empty()) {
    send_control(109, request_id, Json(JsonObject{{"code", Json(code)}}));
    return;
  }
  if (!option_bool("no_usage")) {
    send_control(107, request_id,
                 Json(JsonObject{{"output_tokens", Json(produced)},
                                 {"prompt_tokens", Json(7)},
                                 {"rendered_prompt_sha256", Json(std::string(64, 'a'))}}));
  }
  send_control(108, request_id, Json(JsonObject{{"stop_reason", Json("end_of_turn")}}));
}

}  // namespace

int main() {
  if (const char* text = std::getenv("FAKE_WORKER_CONFIG")) {
    config = base::parse_json(text);
  } else if (std::ifstream file("fake-worker.json"); file) {
    config = base::parse_json(
        std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
  }
  if (option_bool("ignore_sigterm")) ::signal(SIGTERM, SIG_IGN);
  if (const std::string pid_file = option_text("pid_file"); !pid_file.empty()) {
    std::ofstream(pid_file) << ::getpid() << "\n";
  }
  if (const std::int64_t bytes = option_int("stderr_bytes", 0); bytes > 0) {
    write_all(2, std::string(static_cast<std::size_t>(bytes), 'e'));
  }
  if (option_bool("skip_sequence")) next_sequence = 1;

  const Incoming initialize = receive();
  if (option_bool("silent_start")) {
    for (;;) receive();
  }
  if (option_bool("garbage_stdout")) write_all(1, "this is not a frame, it is a line of text\n");
  const char* digest_env = std::getenv("VELLOX_WORKER_SHA256");
  Json backends = config.find("backend_classes") ? config.at("backend_classes")
                                                 : Json(base::JsonArray{Json("cpu")});
  const std::string nonce = initialize.payload.at("nonce").as_string();
  send_control(
      101, 0,
      Json(JsonObject{
          {"adapter_version", Json("vellox-worker-llama-v0.1")},
          {"backend_classes", backends},
          {"limits",
           Json(JsonObject{{"control_bytes", Json(1048576)}, {"token_delta_bytes", Json(65536)}})},
          {"nonce", Json(option_bool("wrong_nonce") ? nonce.substr(1) + "0" : nonce)},
          {"operations", config.find("operations") ? config.at("operations") : Json::array()},
          {"protocol_version", Json(1)},
          {"upstream_revision",
           Json(option_text("upstream_revision", "3f1ae2e32cde00c39b96be6d01c2997c29bae555"))},
          {"worker_sha256",
           Json(option_text("worker_sha256", digest_env ? digest_env : std::string(64, '0')))}}));

  for (;;) {
    const Incoming incoming = receive();
    switch (incoming.kind) {
      case 2:  // PROBE
        if (const Json* devices = config.find("devices")) {
          send_control(103, incoming.request_id, Json(JsonObject{{"devices", *devices}}));
          break;
        }
        send_control(
            103, incoming.request_id,
            Json(JsonObject{
                {"devices",
                 Json(base::JsonArray{Json(JsonObject{
                     {"class", Json("cpu")},
                     {"memory_free_bytes",
                      Json(option_int("memory_free_bytes", std::int64_t{24} << 30))},
                     {"memory_total_bytes",
                      Json(option_int("memory_total_bytes", std::int64_t{32} << 30))}})})}}));
        break;
      case 3:  // INSPECT
        send_control(104, incoming.request_id,
                     Json(JsonObject{{"compatible", Json(option_bool("compatible", true))},
                                     {"details", Json::object()}}));
        break;
      case 4: {  // LOAD
        state(incoming.request_id, "loading");
        const std::string placement =
            incoming.payload.at("plan").at("placement_profile").as_string();
        std::string code = option_text("load_error");
        if (option_bool("load_error_unless_cpu") && placement != "cpu-v0") {
          code = "resource_exhausted";
        }
        if (!code.empty()) {
          send_control(109, incoming.request_id, Json(JsonObject{{"code", Json(code)}}));
        } else {
          send_control(102, incoming.request_id, Json(JsonObject{{"operation", Json("load")}}));
        }
        break;
      }
      case 5:  // GENERATE
        generate(incoming.request_id);
        break;
      case 6:  // CANCEL outside a turn: nothing runs, so nothing to stop
        if (option_bool("crash_on_cancel")) std::_Exit(5);
        break;
      case 9:  // SHUTDOWN
        send_control(102, 0, Json(JsonObject{{"operation", Json("shutdown")}}));
        return 0;
      default:
        break;
    }
  }
}
