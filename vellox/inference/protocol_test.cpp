/*
 * Holds the frame layer to exact wire bytes, exact refusal texts and the order in which its checks
 * fire. StringReader feeds prepared bytes to read_frame, in small pieces if asked, and
 * RecordingWriter notes what write_frame does to its output. Expected headers are put together by
 * hand in header(), so a mistake shared by encoding and decoding still shows up as a mismatch.
 * Refusals pass through refusal(), which turns a thrown InferenceProtocolError into its message
 * and a normal return into "<accepted>", so one comparison covers both outcomes.
 */
#include "vellox/inference/protocol.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace vellox::inference::protocol {
namespace {

using base::Json;
using base::JsonObject;

class StringReader final : public ByteReader {
 public:
  // With the default chunk a read is bounded only by the caller's buffer and the bytes left. A
  // chunk of 1 forces read_frame to gather header and payload over many calls.
  explicit StringReader(std::string bytes, std::size_t chunk = SIZE_MAX)
      : bytes_(std::move(bytes)), chunk_(chunk) {}
  std::size_t read(std::span<std::uint8_t> out) override {
    // at_ never passes bytes_.size(), so the subtraction cannot wrap. Once the two are equal n is
    // 0, which is the end-of-stream signal that ByteReader defines.
    const std::size_t n = std::min({out.size(), bytes_.size() - at_, chunk_});
    std::memcpy(out.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

class RecordingWriter final : public ByteWriter {
 public:
  // per_call is the most that one write() takes: 1 forces a call for each byte, and 0 makes a
  // writer that never moves forward.
  explicit RecordingWriter(std::size_t per_call) : per_call_(per_call) {}
  std::size_t write(base::ByteView data) override {
    // Counted before anything is taken, so a call that accepts zero bytes still shows up in the
    // total.
    ++writes;
    const std::size_t n = std::min(per_call_, data.size());
    out.append(reinterpret_cast<const char*>(data.data()), n);
    return n;
  }
  void flush() override { ++flushes; }
  std::string out;
  int writes = 0;
  int flushes = 0;

 private:
  std::size_t per_call_;
};

// A header written out by hand, field by field.
std::string header(std::uint16_t kind, std::uint32_t length, std::uint32_t flags = 0,
                   std::string_view magic = "VXIW", std::uint16_t version = 1,
                   std::uint64_t request = 5, std::uint64_t sequence = 9) {
  // The magic is copied as given and sets the first field's width, so a replacement must also be
  // four characters for the header to come to 4+2+2+4+8+8+4 = 32 bytes.
  std::string out(magic);
  // Writes the low byte first: 102 at width 2 becomes 66 00 in hex, and 65537 at width 4 becomes
  // 01 00 01 00.
  const auto put = [&](std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put(version, 2);
  put(kind, 2);
  put(flags, 4);
  put(request, 8);
  put(sequence, 8);
  put(length, 4);
  return out;
}

// Only the protocol's own error is turned into text. An exception of another type escapes and
// fails the test, so a wrong error type cannot pass for a refusal.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const InferenceProtocolError& error) {
    return error.what();
  }
  return "<accepted>";
}

std::string read_refusal(const std::string& bytes) {
  // The frame itself is dropped. An empty stream, for which read_frame returns nullopt, would
  // therefore also come back as "<accepted>".
  return refusal([&] {
    StringReader reader(bytes);
    read_frame(reader);
  });
}

TEST(WorkerFrames, EncodeToTheExactWireBytesAndReadBackUnchanged) {
  const Frame ping{FrameKind::PING, 5, 9, Json::object()};
  // The length 3 includes the newline that ends a control payload; request 5 and sequence 9 are
  // the defaults of header().
  EXPECT_EQ(encode_frame(ping), header(8, 3) + "{}\n");
  const Frame ack{FrameKind::ACK, 5, 9, Json(JsonObject{{"operation", Json("load")}})};
  // The object takes 20 bytes and its newline makes 21.
  EXPECT_EQ(encode_frame(ack), header(102, 21) + "{\"operation\":\"load\"}\n");
  // The largest ids show that all 64 bits survive the trip. The accented letter takes two bytes in
  // UTF-8, so reading one byte at a time splits a character.
  const Frame token{FrameKind::TOKEN_DELTA, UINT64_MAX, UINT64_MAX, Json("héllo")};
  const std::string bytes = encode_frame(token);
  // Two frames stand back to back: read_frame must consume exactly its own bytes, or the second
  // would not begin at its magic.
  StringReader reader(bytes + encode_frame(ack), 1);  // one byte per read
  const std::optional<Frame> first = read_frame(reader);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, FrameKind::TOKEN_DELTA);
  EXPECT_EQ(first->request_id, UINT64_MAX);
  EXPECT_EQ(first->sequence, UINT64_MAX);
  EXPECT_EQ(first->payload, Json("héllo"));
  EXPECT_EQ(read_frame(reader)->payload, ack.payload);
  EXPECT_FALSE(read_frame(reader));  // a clean end between frames

  // Received control payloads need not be canonical.
  StringReader loose(header(8, 6) + " {} \r\n");
  // The six declared bytes are a space, two braces, a space, CR and LF. Encoding would write the
  // same object as "{}\n".
  EXPECT_EQ(read_frame(loose)->payload, Json::object());
}

TEST(WorkerFrames, ReadingRefusesEachHeaderFaultInItsOrder) {
  // Where a row breaks two rules, the message shows which is checked first: a bad magic wins over
  // version 2. The oversized rows carry no payload at all, so they must be refused on the declared
  // length alone, otherwise they would report an early end. Kinds 0, 10 and 111 lie below, between
  // and above the numbered groups. The line of text is 35 bytes, enough to fill a header and reach
  // the magic check.
  const struct {
    std::string bytes;
    const char* message;
  } cases[] = {
      {header(8, 3).substr(0, 17), "worker frame ended before its declared length"},
      {header(8, 3) + "{}", "worker frame ended before its declared length"},
      {header(8, 3, 0, "VXIX", 2) + "{}\n", "worker frame magic is invalid"},
      {header(8, 3, 0, "VXIW", 2) + "{}\n", "worker protocol version is unsupported"},
      {header(10, 3) + "{}\n", "worker frame kind is unknown"},
      {header(0, 3) + "{}\n", "worker frame kind is unknown"},
      {header(111, 3) + "{}\n", "worker frame kind is unknown"},
      {header(8, 3, 1) + "{}\n", "worker frame contains unknown flags"},
      {header(106, 65537), "worker frame declares an oversized payload"},
      {header(101, 1048577), "worker frame declares an oversized payload"},
      {header(106, 0), "TOKEN_DELTA payload length is invalid"},
      {header(8, 0), "control payload is not valid JSON"},
      {"a line of text, not a frame at all\n", "worker frame magic is invalid"},
      {header(106, 2) + "\xc3(", "TOKEN_DELTA is not valid UTF-8"},
      {header(106, 3) + std::string("a\0b", 3), "TOKEN_DELTA must not contain NUL"},
  };
  // The size is printed to identify a failing row, as the bytes themselves are mostly unprintable.
  for (const auto& c : cases) EXPECT_EQ(read_refusal(c.bytes), c.message) << c.bytes.size();
  // A declared length at the limit passes the header check.
  EXPECT_EQ(read_refusal(header(106, 65536) + std::string(65536, 'x')), "<accepted>");
}

TEST(WorkerFrames, ControlPayloadsAreHeldToTheStrictRules) {
  // Goes straight to decode_payload, so no header or declared length plays a part in these rows.
  const auto decode = [](FrameKind kind, std::string text) {
    return refusal([&] { decode_payload(kind, text); });
  };
  // The capsule object stands at depth 1; `objects` nested objects put their value one deeper.
  const auto nested = [](int objects, const std::string& value) {
    // nested(2, "1") gives {"capsule":{"a":{"a":1}}}. With 15 objects the value lands at depth 16,
    // equal to MAX_JSON_DEPTH; with 16 it lands at 17 and is refused.
    std::string out = "{\"capsule\":";
    for (int i = 1; i < objects; ++i) out += "{\"a\":";
    out += "{\"a\":" + value;
    for (int i = 0; i < objects; ++i) out += "}";
    return out + "}";
  };
  // The integer rows mark both ends of the range: -2^63 and 2^64-1 pass, 2^64 does not. 1e400 is
  // beyond what a double can hold. A lone surrogate is refused as a value and as a key, while a
  // proper high and low pair is accepted. The 100000 open brackets must end in the depth refusal,
  // not in runaway recursion.
  const struct {
    FrameKind kind;
    std::string text;
    const char* message;
  } cases[] = {
      {FrameKind::PING, R"({"x":1})", "PING payload keys do not match; missing=[], unknown=['x']"},
      {FrameKind::LOAD, R"({"model_files":["a"]})",
       "LOAD payload keys do not match; missing=['plan'], unknown=[]"},
      {FrameKind::ACK, R"({"operation":"load","operation":"cancel"})",
       "control JSON contains duplicate key 'operation'"},
      {FrameKind::INSPECT, R"({"capsule":{"a":NaN}})",
       "control JSON contains unsupported constant NaN"},
      {FrameKind::INSPECT, R"({"capsule":{"a":-Infinity}})",
       "control JSON contains unsupported constant -Infinity"},
      {FrameKind::INSPECT, R"({"capsule":{"a":18446744073709551616}})",
       "control JSON integer exceeds the protocol range"},
      {FrameKind::INSPECT, R"({"capsule":{"a":-9223372036854775808,"b":18446744073709551615}})",
       "<accepted>"},
      {FrameKind::INSPECT, R"({"capsule":{"a":1e400}})",
       "control JSON contains a non-finite number"},
      {FrameKind::INSPECT, R"({"capsule":{"a":"\ud800"}})",
       "control JSON contains invalid Unicode"},
      {FrameKind::INSPECT, R"({"capsule":{"\udc00":1}})",
       "control JSON key contains invalid Unicode"},
      {FrameKind::INSPECT, R"({"capsule":{"a":"\u0000"}})", "control JSON contains NUL"},
      {FrameKind::INSPECT, R"({"capsule":{"a":"\ud83d\ude00"}})", "<accepted>"},
      {FrameKind::INSPECT, nested(15, "1"), "<accepted>"},
      {FrameKind::INSPECT, nested(15, "{}"), "<accepted>"},
      {FrameKind::INSPECT, nested(16, "1"), "control JSON exceeds maximum nesting depth"},
      {FrameKind::INSPECT, std::string(100000, '[') + std::string(100000, ']'),
       "control JSON exceeds maximum nesting depth"},
      {FrameKind::INSPECT, "\xef\xbb\xbf{\"capsule\":{}}", "control payload is not valid JSON"},
      {FrameKind::INSPECT, R"({"capsule":[]})", "INSPECT.capsule must be an object"},
      {FrameKind::STATE, R"({"state":"thinking"})", "STATE contains an unexpected worker state"},
      {FrameKind::STATE, R"({"state":1})", "STATE contains an unexpected worker state"},
      {FrameKind::USAGE, R"({"prompt_tokens":-1,"output_tokens":0,"rendered_prompt_sha256":"x"})",
       "USAGE.prompt_tokens must be a bounded non-negative integer"},
      {FrameKind::USAGE, R"({"prompt_tokens":1,"output_tokens":0,"rendered_prompt_sha256":"x"})",
       "USAGE.rendered_prompt_sha256 is invalid"},
      {FrameKind::ERROR, R"({"code":"Bad"})", "ERROR.code is not a canonical identifier"},
      {FrameKind::LOAD, R"({"model_files":[],"plan":{}})",
       "LOAD requires model files and a plan object"},
      {FrameKind::LOAD, R"({"model_files":["a",""],"plan":{}})",
       "LOAD.model_files[1] must be non-empty text without NUL"},
      {FrameKind::INITIALIZE, R"({"nonce":"n","protocol_version":2})",
       "payload protocol version does not match the frame"},
      {FrameKind::INSPECT_RESULT, R"({"compatible":1,"details":{}})",
       "INSPECT_RESULT fields have invalid types"},
  };
  // The cut to 80 characters keeps the 200000-bracket row from flooding the output on failure.
  for (const auto& c : cases) EXPECT_EQ(decode(c.kind, c.text), c.message) << c.text.substr(0, 80);

  // The value count: 8190 members of the capsule make 16383 values; one more is too many.
  const auto members = [](int count) {
    // The figure 16383 comes out when keys count too: 3 for the outer object, its key and the
    // capsule, plus 2 x 8190. With 8191 members it is 16385, past MAX_JSON_NODES at 16384.
    JsonObject capsule;
    for (int i = 0; i < count; ++i) capsule.insert_or_assign("k" + std::to_string(i), Json(i));
    return Json(JsonObject{{"capsule", Json(std::move(capsule))}});
  };
  EXPECT_EQ(refusal([&] { encode_payload(FrameKind::INSPECT, members(8190)); }), "<accepted>");
  EXPECT_EQ(refusal([&] { encode_payload(FrameKind::INSPECT, members(8191)); }),
            "control JSON contains too many values");
}

TEST(WorkerFrames, TheReadyPayloadMustDeclareExactlyTheParentsLimits) {
  // The two limits equal MAX_CONTROL_PAYLOAD_BYTES and MAX_TOKEN_DELTA_BYTES. Each variant below
  // copies this accepted payload and alters one field, so its refusal can only come from that
  // field.
  Json ready(JsonObject{{"adapter_version", Json("vellox-worker-llama-v0.1")},
                        {"backend_classes", Json(base::JsonArray{Json("cpu")})},
                        {"limits", Json(JsonObject{{"control_bytes", Json(1048576)},
                                                   {"token_delta_bytes", Json(65536)}})},
                        {"nonce", Json("abc")},
                        {"operations", Json::array()},
                        {"protocol_version", Json(1)},
                        {"upstream_revision", Json(std::string(40, 'a'))},
                        {"worker_sha256", Json(std::string(64, 'b'))}});
  EXPECT_EQ(refusal([&] { encode_payload(FrameKind::READY, ready); }), "<accepted>");
  Json larger = ready;
  larger["limits"]["control_bytes"] = Json(2097152);
  EXPECT_EQ(refusal([&] { encode_payload(FrameKind::READY, larger); }),
            "READY.limits do not match parent limits");
  Json revision = ready;
  // Right length and valid hex digits, but in upper case, so only the lower-case rule can refuse
  // it.
  revision["upstream_revision"] = Json(std::string(40, 'A'));
  EXPECT_EQ(refusal([&] { encode_payload(FrameKind::READY, revision); }),
            "READY.upstream_revision is invalid");
}

TEST(WorkerFrames, WritingContinuesShortWritesAndRefusesAWriterThatTakesNothing) {
  const Frame frame{FrameKind::CANCEL, 3, 4, Json::object()};
  RecordingWriter slow(1);
  write_frame(slow, frame);
  EXPECT_EQ(slow.out, encode_frame(frame));
  // 32 header bytes plus the three of "{}\n", taken one per call.
  EXPECT_EQ(slow.writes, 35);
  EXPECT_EQ(slow.flushes, 1);
  RecordingWriter stuck(0);
  EXPECT_EQ(refusal([&] { write_frame(stuck, frame); }),
            "worker frame write made no forward progress");
  // A single call that takes nothing ends the attempt; retrying would loop forever. The flush is
  // skipped because the frame never went out whole.
  EXPECT_EQ(stuck.writes, 1);
  EXPECT_EQ(stuck.flushes, 0);

  // Number 206 names no kind. The cast itself is well defined because the enum has a fixed
  // underlying type.
  EXPECT_EQ(refusal([&] {
              encode_frame({static_cast<FrameKind>(106 + 100), 0, 0});
            }),
            "frame kind is unknown");
  EXPECT_EQ(refusal([&] {
              // KNOWN_FLAGS is 0, so even the lowest bit is refused.
              encode_frame({FrameKind::PING, 0, 0, Json::object(), 1});
            }),
            "frame contains unknown flags");
  EXPECT_EQ(refusal([&] {
              encode_frame({FrameKind::TOKEN_DELTA, 0, 0, Json("")});
            }),
            "TOKEN_DELTA must be non-empty text without NUL");
  EXPECT_EQ(refusal([&] {
              encode_frame({FrameKind::TOKEN_DELTA, 0, 0, Json(std::string(65537, 'x'))});
            }),
            "TOKEN_DELTA exceeds the maximum length");
}

TEST(WorkerFrames, OneNumberingPerDirectionAcrossKindsAndRequests) {
  FrameSequenceValidator validator;
  // A refused frame must not move the counter: after sequence 1 is turned away, 0 is still the
  // number expected next.
  EXPECT_EQ(refusal([&] {
              validator.accept({FrameKind::READY, 0, 1});
            }),
            "unexpected frame sequence 1; expected 0");
  validator.accept({FrameKind::READY, 0, 0});
  validator.accept({FrameKind::ACK, 9, 1});
  EXPECT_EQ(refusal([&] {
              validator.accept({FrameKind::STATE, 9, 3});
            }),
            "unexpected frame sequence 3; expected 2");
}

}  // namespace
}  // namespace vellox::inference::protocol
