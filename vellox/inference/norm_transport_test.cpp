/*
 * Checks the norm transport in both directions: the framed request it writes and the framed
 * observation it accepts back, plus the stream, frame and JSON helpers beneath them. Transport
 * builds a prepared transport, its output bindings and a matching observation from one fixture;
 * the refusal tests then alter such valid values and compare the error code that code_of returns.
 * MemoryReader and MemoryWriter replace real streams, moving bytes in limited pieces and playing
 * scripted interruptions and failures first. Their public counters show what was consumed or
 * attempted, so a test can prove that a refusal came early enough.
 */
#include "vellox/inference/norm_transport.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>

#include "vellox/archive/format.hpp"
#include "vellox/inference/testing/norm_fixture.hpp"

namespace vellox::inference::norm_transport {
namespace {

using norm_profile::InferenceNormError;
using testing::NormFixture;
using testing::repeat_digit;

// Turns the outcome of an action into one comparable string: the code of either norm error type,
// or "accepted" when nothing is thrown. An exception of another type is not caught here, so it
// fails the calling test instead of passing for a code.
std::string code_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const InferenceNormTransportError& error) {
    // A transport error's message must be exactly its code, so the text can carry no further
    // detail about the data. Errors of the other type are not held to this.
    EXPECT_STREQ(error.what(), error.code().c_str());
    return error.code();
  } catch (const InferenceNormError& error) {
    return error.code();
  }
  return "accepted";
}

// Counts how often the code under test asks for permission. The counter is shared through the
// pointer because the callback is copied into a std::function; a plain int captured by value would
// leave the test reading zero.
struct CountedPermission {
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  Permission callback() const {
    return [calls = calls] {
      ++*calls;
      return true;
    };
  }
};

Permission always() {
  return [] { return true; };
}

// Hands out at most `piece` bytes per read; scripted interruptions and "not ready" answers.
class MemoryReader : public NormReadStream {
 public:
  explicit MemoryReader(std::string data, std::size_t piece = SIZE_MAX)
      : data_(std::move(data)), piece_(piece) {}
  // A scripted step is used up before any data moves: 'i', 'n' and 'e' end the call without
  // advancing offset, so a retry sees the same bytes. With the script empty, the smallest of
  // limit, piece and remaining bytes is returned. Once the data is used up that is an empty
  // string, which is how this reader signals the end.
  std::optional<std::string> read(std::size_t limit) override {
    ++reads;
    if (!script.empty()) {
      const char step = script.front();
      script.pop_front();
      if (step == 'i') throw StreamInterrupted();
      if (step == 'n') return std::nullopt;
      if (step == 'e') throw StreamIoError("closed");
    }
    const std::size_t take = std::min({limit, piece_, data_.size() - offset});
    std::string out = data_.substr(offset, take);
    offset += take;
    return out;
  }
  std::deque<char> script;
  std::size_t offset = 0;
  int reads = 0;

 private:
  std::string data_;
  std::size_t piece_;
};

class MemoryWriter : public NormWriteStream {
 public:
  explicit MemoryWriter(std::size_t piece = SIZE_MAX) : piece_(piece) {}
  // The count rises before the script is consulted, so interrupted attempts are included and a
  // count of 0 means the writer was never called. A step other than 'i' or '0' falls through to a
  // normal write, which lets a script place an interruption between two successful writes.
  std::optional<std::size_t> write(std::string_view piece) override {
    ++writes;
    if (!script.empty()) {
      const char step = script.front();
      script.pop_front();
      if (step == 'i') throw StreamInterrupted();
      if (step == '0') return 0;
    }
    // Accepting fewer bytes than offered makes the caller continue from the returned count. With a
    // piece of 10, a 24-byte offer stores 10 bytes and leaves 14 for later calls.
    const std::size_t take = std::min(piece_, piece.size());
    data.append(piece.substr(0, take));
    return take;
  }
  void flush() override {
    ++flushes;
    if (fail_flush) throw StreamIoError("flush");
  }
  std::string data;
  std::deque<char> script;
  int writes = 0;
  int flushes = 0;
  bool fail_flush = false;

 private:
  std::size_t piece_;
};

// Puts a four-byte length, highest byte first, before the document. A document of 258 bytes gets
// the prefix 00 00 01 02. The length covers the document only, not the prefix itself.
std::string framed(const std::string& document) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((document.size() >> shift) & 0xff));
  }
  return out + document;
}

// The profile is parsed from the fixture by its member initializer, so the fixture must stay
// declared before it: members are initialized in declaration order.
struct Transport {
  NormFixture fixture;
  ProposedNormProfile profile = ProposedNormProfile::from_json(fixture.profile());
  // Lists sample '2' before sample '1' on purpose, so that a request in profile order shows the
  // transport did its own ordering.
  std::vector<NormOutputBinding> bindings() const {
    return {{repeat_digit('2'), fixture.output_id2, 24, format::sha256_bytes(fixture.output2)},
            {repeat_digit('1'), fixture.output_id1, 24, format::sha256_bytes(fixture.output1)}};
  }
  PreparedNormTransport make(std::vector<NormOutputBinding> outputs) const {
    return PreparedNormTransport(profile, fixture.selection(profile.sha256), outputs, always());
  }
  PreparedNormTransport make() const { return make(bindings()); }

  // The answer the request determines, with the given observed errors.
  base::Json observation(const PreparedNormTransport& transport, std::int64_t cosine,
                         std::int64_t absolute) const {
    // The values must agree with the fixture and with the given transport, whose request digest
    // ties the answer to one request. Only the two observed errors vary; their declared maxima
    // stay at 100000 and 1000000, so a caller can step just past a limit.
    base::Json out = base::Json::object();
    out["format"] = "vellox-ai-proposed-norm-transport-observation";
    out["version"] = 1;
    out["request_sha256"] = transport.request_sha256();
    base::Json& c = out["comparison"];
    c["job_id"] = "0123abcd-0000-4000-8000-00000000beef";
    c["execution_spec_sha256"] = repeat_digit('0');
    c["output_contract_sha256"] = NormFixture::SHA256;
    c["input_root_sha256"] = repeat_digit('7');
    c["sample_coverage_sha256"] = NormFixture::SAMPLE_COVERAGE;
    c["reference_inventory_sha256"] = NormFixture::REFERENCE_INVENTORY;
    c["observed_output_inventory_sha256"] = NormFixture::OUTPUT_INVENTORY;
    c["sample_count"] = 2;
    base::Json first = base::Json::object();
    first["name"] = "vector_cosine_distance_ppm";
    first["algorithm_id"] = "ai-vector-cosine-half-distance-ceil-ppm-v1";
    first["observed_error_ppm"] = cosine;
    first["declared_maximum_error_ppm"] = 100000;
    base::Json second = base::Json::object();
    second["name"] = "vector_max_abs_error_ppm";
    second["algorithm_id"] = "ai-vector-max-absolute-scale-ceil-ppm-v1";
    second["observed_error_ppm"] = absolute;
    second["declared_maximum_error_ppm"] = 1000000;
    c["peaks"] = base::JsonArray{first, second};
    return out;
  }
};

TEST(NormTransport, WritesTheFramedRequestThenEveryPayloadInProfileOrder) {
  const Transport t;
  const PreparedNormTransport transport = t.make();
  const std::string& document = transport.request_document();
  EXPECT_EQ(transport.request_sha256(), format::sha256_bytes(document));
  EXPECT_EQ(document.back(), '\n');
  // The profile member is the profile's own canonical text.
  EXPECT_NE(
      document.find("\"profile\":" + t.profile.document.substr(0, t.profile.document.size() - 1) +
                    ",\"selection\":"),
      std::string::npos);
  // Bindings given in reverse are listed in the profile's sample order.
  EXPECT_LT(document.find(t.fixture.output_id1), document.find(t.fixture.output_id2));

  std::vector<NormOriginalObjects> objects = t.fixture.objects();
  // The objects are also handed over in the wrong order, while the expected bytes keep input,
  // reference and output together per sample, sample 1 first.
  std::swap(objects[0], objects[1]);
  const std::string expected = framed(document) + t.fixture.input1 + t.fixture.reference1 +
                               t.fixture.output1 + t.fixture.input2 + t.fixture.reference2 +
                               t.fixture.output2;
  MemoryWriter whole;
  transport.write_request(whole, objects);
  EXPECT_EQ(whole.data, expected);
  EXPECT_EQ(whole.flushes, 1);
  // Writing twice with the same transport must append identical bytes, so the first write may not
  // use up or change the prepared request.
  transport.write_request(whole, objects);
  EXPECT_EQ(whole.data, expected + expected);

  MemoryWriter small(10);
  // The first attempt is interrupted, the second stores up to 10 bytes, the third is interrupted
  // again, and the rest proceed in pieces of 10. Equal output shows that retries neither repeat
  // nor drop bytes.
  small.script = {'i', 'x', 'i'};
  transport.write_request(small, objects);
  EXPECT_EQ(small.data, expected);
}

TEST(NormTransport, ValidatesEverySampleBeforeWritingAnything) {
  const Transport t;
  const PreparedNormTransport transport = t.make();
  using Objects = std::vector<NormOriginalObjects>;
  // The code depends on what differs. A wrong set of samples is a coverage mismatch, while a wrong
  // id or length is an object mismatch. Flipping one bit keeps the length, so only the content can
  // reveal it, and input and output then report different codes.
  const struct {
    const char* name;
    std::function<void(Objects&)> change;
    const char* code;
  } cases[] = {
      {"one sample missing", [](Objects& o) { o.pop_back(); }, "inference_norm_coverage_mismatch"},
      {"a sample twice", [](Objects& o) { o[1] = o[0]; }, "inference_norm_coverage_mismatch"},
      {"another output object", [](Objects& o) { o[0].output_object_id = repeat_digit('8'); },
       "inference_norm_object_mismatch"},
      {"output of another length", [](Objects& o) { o[0].output_payload += "x"; },
       "inference_norm_object_mismatch"},
      {"input with other bytes", [](Objects& o) { o[1].input_payload[0] ^= 1; },
       "inference_norm_reference_mismatch"},
      {"output with other bytes", [](Objects& o) { o[1].output_payload[0] ^= 1; },
       "inference_norm_transport_object_mismatch"},
  };
  for (const auto& c : cases) {
    Objects objects = t.fixture.objects();
    c.change(objects);
    MemoryWriter writer;
    EXPECT_EQ(code_of([&] { transport.write_request(writer, objects); }), c.code) << c.name;
    // Even a fault in the second sample must be found before the first write call, so a refused
    // request leaves no partial frame on the stream.
    EXPECT_EQ(writer.writes, 0) << c.name;
  }

  MemoryWriter zero;
  // A write that accepts zero bytes makes no progress, so it must end in an I/O error instead of
  // being retried forever.
  zero.script = {'0'};
  EXPECT_EQ(code_of([&] { transport.write_request(zero, t.fixture.objects()); }),
            "inference_norm_transport_io");
  MemoryWriter flush;
  // Here the bytes are written without trouble and only the flush fails, which must still fail the
  // request as a whole.
  flush.fail_flush = true;
  EXPECT_EQ(code_of([&] { transport.write_request(flush, t.fixture.objects()); }),
            "inference_norm_transport_io");
}

TEST(NormTransport, RefusesBindingsThatDoNotFitTheProfile) {
  const Transport t;
  using Bindings = std::vector<NormOutputBinding>;
  // These checks happen on construction, where bindings are measured against the profile without
  // any payload. That is why a declared length of 64 is accepted although the usual binding says
  // 24; 65 is the first length refused.
  const struct {
    const char* name;
    std::function<void(Bindings&)> change;
    const char* code;
  } cases[] = {
      {"at the output bound", [](Bindings& b) { b[0].plaintext_bytes = 64; }, "accepted"},
      {"over the output bound", [](Bindings& b) { b[0].plaintext_bytes = 65; },
       "inference_norm_object_mismatch"},
      {"empty output", [](Bindings& b) { b[0].plaintext_bytes = 0; },
       "inference_norm_object_mismatch"},
      {"digest not a digest", [](Bindings& b) { b[0].plaintext_sha256 = "x"; },
       "inference_norm_object_mismatch"},
      {"output id of an input", [](Bindings& b) { b[0].output_object_id = repeat_digit('a'); },
       "inference_norm_coverage_mismatch"},
      {"two equal output ids", [](Bindings& b) { b[0].output_object_id = b[1].output_object_id; },
       "inference_norm_coverage_mismatch"},
      {"a sample twice", [](Bindings& b) { b[0].sample_id = b[1].sample_id; },
       "inference_norm_coverage_mismatch"},
      {"one binding fewer", [](Bindings& b) { b.pop_back(); }, "inference_norm_coverage_mismatch"},
  };
  for (const auto& c : cases) {
    Bindings bindings = t.bindings();
    c.change(bindings);
    EXPECT_EQ(code_of([&] { t.make(bindings); }), c.code) << c.name;
  }
}

TEST(NormTransport, AcceptsOnlyTheObservationTheRequestDetermines) {
  const Transport t;
  const PreparedNormTransport transport = t.make();
  // The 7-byte pieces force the body to be put together from several reads, so these cases also
  // cover reassembly.
  const auto read = [&](const std::string& stream) {
    return code_of([&] {
      MemoryReader reader(stream, 7);
      transport.read_observation(reader);
    });
  };
  const auto answer = [&](const base::Json& value) {
    return framed(format::canonical_json(value));
  };
  // The declared maximum is inclusive: an observed 100000 against a maximum of 100000 passes, and
  // the case list below shows 100001 refused.
  EXPECT_EQ(read(answer(t.observation(transport, 100000, 0))), "accepted");
  {
    MemoryReader reader(answer(t.observation(transport, 1296, 500000)));
    EXPECT_EQ(transport.read_observation(reader), t.observation(transport, 1296, 500000));
  }

  // Starts from an observation that would be accepted, with both errors at 1, so the change made
  // is the only reason for a refusal.
  const auto changed = [&](const std::function<void(base::Json&)>& change) {
    base::Json value = t.observation(transport, 1, 1);
    change(value);
    return answer(value);
  };
  const auto peak = [](std::size_t index) {
    // The explicit reference return type matters: without it the lambda would return a copy, and
    // assigning to the result would leave the observation unchanged.
    return [index](base::Json& v) -> base::Json& {
      return v["comparison"]["peaks"].as_array()[index];
    };
  };
  // The codes show which stage refuses. Negative or fractional numbers, spaced text and trailing
  // bytes fail as control data, before the meaning is compared. True and null are permitted JSON,
  // so they fail only as an observation. A stream that ends too soon is an I/O error; the cut case
  // keeps the 4 length bytes and 36 bytes of body.
  const struct {
    const char* name;
    std::string stream;
    const char* code;
  } cases[] = {
      {"above the declared maximum", answer(t.observation(transport, 100001, 0)),
       "inference_norm_transport_observation_invalid"},
      {"observed true", changed([&](auto& v) { peak(0)(v)["observed_error_ppm"] = true; }),
       "inference_norm_transport_observation_invalid"},
      {"observed null", changed([&](auto& v) { peak(0)(v)["observed_error_ppm"] = nullptr; }),
       "inference_norm_transport_observation_invalid"},
      {"negative observed", changed([&](auto& v) { peak(0)(v)["observed_error_ppm"] = -1; }),
       "inference_norm_transport_control_invalid"},
      {"fractional observed", changed([&](auto& v) { peak(0)(v)["observed_error_ppm"] = 0.5; }),
       "inference_norm_transport_control_invalid"},
      {"peaks swapped", changed([](auto& v) {
         auto& list = v["comparison"]["peaks"].as_array();
         std::swap(list[0], list[1]);
       }),
       "inference_norm_transport_observation_invalid"},
      {"another request", changed([](auto& v) { v["request_sha256"] = repeat_digit('0'); }),
       "inference_norm_transport_observation_invalid"},
      {"another sample count", changed([](auto& v) { v["comparison"]["sample_count"] = 3; }),
       "inference_norm_transport_observation_invalid"},
      {"another inventory", changed([](auto& v) {
         v["comparison"]["observed_output_inventory_sha256"] = repeat_digit('0');
       }),
       "inference_norm_transport_observation_invalid"},
      {"extra member", changed([](auto& v) { v["note"] = "x"; }),
       "inference_norm_transport_observation_invalid"},
      {"not an object", answer(base::Json(7)), "inference_norm_transport_observation_invalid"},
      {"a byte after the frame", answer(t.observation(transport, 1, 1)) + "\n",
       "inference_norm_transport_control_invalid"},
      {"spaced JSON",
       framed(
           base::write_json(t.observation(transport, 1, 1), {.sort_keys = true, .spaced = true}) +
           "\n"),
       "inference_norm_transport_control_invalid"},
      {"empty stream", "", "inference_norm_transport_io"},
      {"cut inside the body", answer(t.observation(transport, 1, 1)).substr(0, 40),
       "inference_norm_transport_io"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.stream), c.code) << c.name;
}

TEST(NormTransport, FramesAreBoundedCanonicalAndSafe) {
  // Integers pass from 0 to 9007199254740991, which is 2^53 - 1, the largest range that a double
  // holds without gaps. Floats are refused even when whole, and the last case shows that the rule
  // reaches into arrays.
  const struct {
    const char* name;
    base::Json value;
    bool safe;
  } values[] = {
      {"zero", 0, true},
      {"largest safe integer", std::int64_t{9007199254740991}, true},
      {"negative", -1, false},
      {"above the safe range", std::int64_t{9007199254740992}, false},
      {"whole float", 1.0, false},
      {"null", nullptr, true},
      {"empty array", base::Json::array(), true},
      {"empty object", base::Json::object(), true},
      {"array holding a float", base::JsonArray{1, 2.5}, false},
  };
  for (const auto& v : values) EXPECT_EQ(detail::safe(v.value), v.safe) << v.name;

  // A text whose encoding is exactly the limit, then one byte more.
  const std::string exact(MAX_CONTROL - 3, 'x');
  // The 3 bytes held back when building the text are its two quotes and the closing newline, so
  // the encoding comes to exactly MAX_CONTROL.
  EXPECT_EQ(detail::control_bytes(base::Json(exact)).size(), MAX_CONTROL);
  EXPECT_EQ(code_of([&] { detail::control_bytes(base::Json(exact + "x")); }),
            "inference_norm_transport_control_invalid");
  base::Json deep = 1;
  // A hundred nested arrays encode to 202 bytes with the newline, less than observations accepted
  // above, so it is the depth that is refused and not the size.
  for (int i = 0; i < 100; ++i) deep = base::JsonArray{deep};
  EXPECT_EQ(code_of([&] { detail::control_bytes(deep); }),
            "inference_norm_transport_control_invalid");

  // The length is judged before any body byte is read.
  MemoryReader zero(std::string("\0\0\0\0{}", 6));
  EXPECT_EQ(code_of([&] { detail::read_frame(zero, always()); }),
            "inference_norm_transport_control_invalid");
  // Only the length prefix was consumed; the two body bytes are still unread.
  EXPECT_EQ(zero.offset, 4u);
  MemoryReader large(std::string("\0\x02\0\x01", 4) + std::string(10, 'x'));
  // The prefix 00 02 00 01 announces 2 * 65536 + 1 = 131073 bytes. Only 10 follow, so a reader
  // that tried the body first would report an I/O error instead.
  EXPECT_EQ(code_of([&] { detail::read_frame(large, always()); }),
            "inference_norm_transport_control_invalid");
  EXPECT_EQ(large.offset, 4u);
  MemoryReader largest(framed(format::canonical_json(base::Json(exact))));
  EXPECT_EQ(detail::read_frame(largest, always()), base::Json(exact));
  // Each body has a correct length prefix, so its text alone causes the refusal: unsorted keys, a
  // space, no closing newline, a repeated key, an escaped letter and a negative zero.
  for (const std::string body : {"{\"b\":1,\"a\":2}\n", "{\"a\": 1}\n", "{\"a\":1}",
                                 "{\"a\":1,\"a\":1}\n", "\"\\u00e9\"\n", "-0\n"}) {
    MemoryReader reader(framed(body));
    EXPECT_EQ(code_of([&] { detail::read_frame(reader, always()); }),
              "inference_norm_transport_control_invalid")
        << body;
  }
}

TEST(NormTransport, StreamPrimitivesRetryInterruptionsAndCountTheirChecks) {
  CountedPermission bytewise;
  MemoryReader slow("abcdef", 1);
  slow.script = {'i'};
  EXPECT_EQ(detail::read_exact(slow, 6, bytewise.callback()), "abcdef");
  // Six one-byte reads cost two checks each, the call as a whole adds two, and the interruption
  // one: 12 + 2 + 1 = 15.
  EXPECT_EQ(*bytewise.calls, 2 * 6 + 2 + 1);  // the interrupted attempt asked once more

  CountedPermission empty_read;
  MemoryReader nothing("");
  EXPECT_EQ(detail::read_exact(nothing, 0, empty_read.callback()), "");
  EXPECT_EQ(*empty_read.calls, 2);
  // Asking for zero bytes still checks permission twice but must not touch the stream, where a
  // read could block.
  EXPECT_EQ(nothing.reads, 0);

  // Three bytes arrive, then an empty read marks the end while one byte is still owed, which is an
  // error and not a short result.
  MemoryReader short_stream("abc");
  EXPECT_EQ(code_of([&] { detail::read_exact(short_stream, 4, always()); }),
            "inference_norm_transport_io");
  MemoryReader closed("abc");
  closed.script = {'e'};
  EXPECT_EQ(code_of([&] { detail::read_exact(closed, 1, always()); }),
            "inference_norm_transport_io");
  MemoryReader not_ready("");
  // "Not ready" must not be taken for the end of the stream, even though no data is left; only an
  // empty read, as in the next case, proves the end.
  not_ready.script = {'n'};
  EXPECT_EQ(code_of([&] { detail::require_end(not_ready, always()); }),
            "inference_norm_transport_io");
  MemoryReader ended("");
  EXPECT_EQ(code_of([&] { detail::require_end(ended, always()); }), "accepted");

  CountedPermission writes;
  MemoryWriter writer;
  detail::write_chunks(writer, std::string(65537, 'w'), writes.callback());
  // 65537 bytes is one more than 65536, so the text goes out as two chunks. Two checks per chunk
  // and one more make the 5 calls below.
  EXPECT_EQ(writer.writes, 2);
  EXPECT_EQ(*writes.calls, 5);
  CountedPermission no_write;
  detail::write_chunks(writer, "", no_write.callback());
  // Empty data still asks once, so withdrawn permission is noticed even when there is nothing to
  // write.
  EXPECT_EQ(*no_write.calls, 1);

  // The transport lets a failing callback's own error through; false is a withdrawal.
  EXPECT_THROW(detail::chunked_sha256("x", []() -> bool { throw std::logic_error("own"); }),
               std::logic_error);
  EXPECT_EQ(code_of([&] { detail::chunked_sha256("x", [] { return false; }); }),
            "inference_norm_permission_withdrawn");
}

}  // namespace
}  // namespace vellox::inference::norm_transport
