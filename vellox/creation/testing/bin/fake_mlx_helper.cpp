// A stand-in for the MLX compute helper in the accelerator's tests: it speaks the helper's frames
// but misbehaves as VELLOX_FAKE_MLX_MODE asks (stalls, closes early, sends a bad ready document, a
// short frame or a crafted response). Outputs are zero bytes with correct digests unless a mode
// breaks them.
#include <signal.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/bytes.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"

namespace {

// Sends one ready frame on standard output, then answers compute requests from standard input
// until the input ends or a chosen mode makes it stop. main reads its settings from the
// environment through env, builds each frame as a header plus a body, and moves bytes with get and
// put, which loop over partial transfers. A request must be read to its last byte before the reply
// goes out, because nothing but the announced lengths separates one frame from the next. The exit
// code tells how it ended: 0 for end of input or a planned early stop, 1 after an error or exit
// response, 2 for a cut request body and 3 for a failed write.
std::string env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  // A variable set to an empty string counts as set, so the fallback applies only when it is
  // absent.
  return value == nullptr ? fallback : value;
}

// A stand-in helper program speaking on its standard streams.
void put(const base::Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::optional<std::size_t> n;
    try {
      n = base::process::write_pipe(1, base::ByteView(bytes).subspan(done));
    } catch (const std::system_error&) {
      std::_Exit(3);
    }
    // An empty optional means that nothing was transferred this time, so the same remainder is
    // tried again; a zero count is different and ends the program.
    if (!n) continue;
    if (*n == 0) std::_Exit(3);
    done += *n;
  }
}

// Fills exactly n bytes or returns false on end of input or a read error. With n equal to 0 it
// returns true without reading, which lets main ask for empty descriptors or payloads.
bool get(std::uint8_t* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    std::optional<std::size_t> got;
    try {
      got = base::process::read_pipe(0, std::span(data + done, n - done));
    } catch (const std::system_error&) {
      return false;
    }
    if (!got) continue;
    if (*got == 0) return false;
    done += *got;
  }
  return true;
}

// The fields add up to 32 bytes: magic at 0, version at 4, kind at 6, id at 8, count at 16,
// descriptor length at 20 and payload length at 24. main reads requests at these same offsets, so
// a change here must be made there too.
base::Bytes header(std::uint16_t kind, std::uint64_t id, std::uint32_t count,
                   std::uint32_t descriptor_bytes, std::uint64_t payload_bytes) {
  base::Bytes out = {'V', 'X', 'M', 'C'};
  base::store_le<std::uint16_t>(out, 1);
  base::store_le<std::uint16_t>(out, kind);
  base::store_le<std::uint64_t>(out, id);
  base::store_le<std::uint32_t>(out, count);
  base::store_le<std::uint32_t>(out, descriptor_bytes);
  base::store_le<std::uint64_t>(out, payload_bytes);
  return out;
}

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

std::string default_ready(const std::string& mode) {
  const std::string backend = mode == "cpu" ? "cpu" : "metal";
  return R"({"adapter":"Fake GPU","backend":")" + backend +
         R"(","cpu_workers":2,"execution_mode":")" + mode +
         R"(","format":"vellox-mlx-compute-helper-ready","max_batches":64,)"
         R"("max_payload_bytes":67108864,"operations":{"f32-to-f16-predict":1,)"
         R"("mlx-affine-reconstruct":1},"version":1})";
}

}  // namespace

int main(int argc, char** argv) {
  std::string execution_mode = "hybrid";
  for (int i = 1; i < argc; ++i) {
    // When both flags are given, the last one wins.
    if (std::strcmp(argv[i], "--cpu-only") == 0) execution_mode = "cpu";
    if (std::strcmp(argv[i], "--gpu-only") == 0) execution_mode = "gpu";
  }
  const std::string mode = env("VELLOX_FAKE_MLX_MODE", "serve");
  if (mode == "exit") return 0;
  if (mode == "stall") sleep_forever();
  // With SIGTERM ignored, a polite stop has no effect and the parent has to use SIGKILL; plain
  // "stall" still dies on SIGTERM.
  if (mode == "stall-ignore-term") {
    ::signal(SIGTERM, SIG_IGN);
    sleep_forever();
  }
  if (mode == "short-ready") {
    // The header is cut to 10 of its 32 bytes, so the reader meets end of stream inside the header
    // itself.
    base::Bytes partial = header(3, 0, 0, 0, 10);
    partial.resize(10);
    put(partial);
    return 0;
  }
  // env returns its own string, so the temporary behind c_str() only has to last until the end of
  // this statement.
  const std::string ready = env("VELLOX_FAKE_MLX_READY", default_ready(execution_mode).c_str());
  const std::uint16_t ready_kind =
      static_cast<std::uint16_t>(std::stoi(env("VELLOX_FAKE_MLX_READY_KIND", "3")));
  const std::uint64_t ready_id = std::stoull(env("VELLOX_FAKE_MLX_READY_ID", "0"));
  base::Bytes frame = header(ready_kind, ready_id, 0, 0, ready.size());
  frame.insert(frame.end(), ready.begin(), ready.end());
  put(frame);
  if (mode == "ready-then-exit") return 0;

  const std::string response = env("VELLOX_FAKE_MLX_RESPONSE", "zeros");
  const std::string engines = env("VELLOX_FAKE_MLX_ENGINE", "1");
  for (;;) {
    std::uint8_t raw[32];
    // End of input between requests is the normal way to stop, hence exit code 0.
    if (!get(raw, 32)) return 0;
    const base::ByteView h(raw, 32);
    const std::uint16_t kind = base::load_le<std::uint16_t>(h, 6);
    const std::uint64_t id = base::load_le<std::uint64_t>(h, 8);
    const std::uint32_t count = base::load_le<std::uint32_t>(h, 16);
    base::Bytes descriptors(base::load_le<std::uint32_t>(h, 20));
    base::Bytes payload(base::load_le<std::uint64_t>(h, 24));
    // The payload is drained even though its content is not used; otherwise its bytes would be
    // taken for the next header.
    if (!get(descriptors.data(), descriptors.size()) || !get(payload.data(), payload.size()))
      return 2;
    if (response == "exit") return 1;
    if (response == "stall") sleep_forever();
    if (response == "error") {
      const std::string text = env("VELLOX_FAKE_MLX_TEXT");
      base::Bytes out = header(5, id, 0, 0, text.size());
      out.insert(out.end(), text.begin(), text.end());
      put(out);
      return 1;
    }
    std::vector<std::uint64_t> lengths;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (kind == 1) {
        const base::ByteView d = base::ByteView(descriptors).subspan(80 * i, 80);
        // Widening the first factor to 64 bits keeps the product from wrapping at 32 bits. The
        // product counts bits: 4 * 64 * 5 / 8 gives 160 bytes.
        lengths.push_back(std::uint64_t{base::load_le<std::uint32_t>(d, 8)} *
                          base::load_le<std::uint32_t>(d, 12) * d[25] / 8);
      } else {
        // The output is half the input length, as four-byte floats become two-byte ones: 4096
        // bytes in, 2048 out.
        lengths.push_back(base::load_le<std::uint64_t>(descriptors, 24 * i + 8) / 2);
      }
    }
    std::uint64_t total = 0;
    for (const std::uint64_t length : lengths) total += length;
    const std::uint64_t reply_id = response == "wrong-id" ? id + 1 : id;
    base::Bytes out = header(4, reply_id, count, 64 * count, total);
    std::uint64_t offset = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      base::Bytes d;
      // Only the last descriptor is shifted by one; the running offset stays correct, so the
      // earlier ones remain valid.
      base::store_le<std::uint64_t>(
          d, response == "bad-offset" && i + 1 == count ? offset + 1 : offset);
      std::uint8_t engine =
          static_cast<std::uint8_t>(engines == "alternate" ? 1 + i % 2 : std::stoi(engines));
      if (response == "engine0") engine = 0;
      d.push_back(engine);
      // Offset and engine take 9 bytes; zero filler up to 16 puts the length at 16, the wall time
      // at 24 and the digest at 32, which makes the 64 bytes per output announced in the header.
      d.resize(16, 0);
      base::store_le<std::uint64_t>(d, lengths[i]);
      const double wall = response == "nan-wall" ? std::nan("") : 0.001;
      base::store_le<std::uint64_t>(d, std::bit_cast<std::uint64_t>(wall));
      base::Sha256Digest digest = base::sha256(base::Bytes(lengths[i], 0));
      if (response == "bad-hash" && i == 0) digest[0] ^= 1;
      d.insert(d.end(), digest.begin(), digest.end());
      out.insert(out.end(), d.begin(), d.end());
      offset += lengths[i];
    }
    out.resize(out.size() + total, 0);
    if (response == "short-response") {
      // The header still announces the full total, so the reader is left one byte short when the
      // program exits.
      out.resize(out.size() - 1);
      put(out);
      return 0;
    }
    put(out);
  }
}
