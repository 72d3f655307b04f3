/*
 * Checks the verifier protocol from both ends: canonical text, document rules, the proof
 * comparison and framing over streams. One valid request is built from small fixtures, and most
 * tests alter a copy of it and compare the failure kind through `error_of`. The bytes and digests
 * are also held against vectors made outside this code, so a change to a fixture string needs new
 * vectors. In-memory streams stand in for pipes and bring about short reads, interruptions and
 * stalls on demand.
 */
#include "vellox-razod-agent/src/documents/common_compute_installed_runner/ai_verifier_protocol/ai_verifier_protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/sha256.hpp"

namespace vellox_razod_agent::common_compute_installed_runner::ai_verifier_protocol {
namespace {

using E = VerifierProtocolError;

// Vectors written by testdata/vectors.py with Python's json and hashlib alone.
std::map<std::string, std::string> python_vectors() {
  // Names and values are split at white space, so binary values are stored as hex.
  std::ifstream in(VELLOX_SOURCE_DIR
                   "/vellox-razod-agent/src/documents/common_compute_installed_runner/"
                   "ai_verifier_protocol/testdata/vectors.txt");
  std::map<std::string, std::string> vectors;
  std::string name, value;
  while (in >> name >> value) vectors[name] = value;
  // A file that did not open gives an empty map and fails here. The check does not stop the test;
  // a later `at` on a missing name throws.
  EXPECT_EQ(vectors.size(), 7u);
  return vectors;
}

std::string unhex(const std::string& hex) {
  const auto bytes = base::hex_decode(hex);
  return std::string(bytes.begin(), bytes.end());
}
// Gives a well-formed digest, distinct for each label, where a test needs no real content behind
// it. The labels enter the hashed documents, so they are part of what the vectors fix.
std::string digest(std::string_view label) { return sha256(label); }
std::string hex(std::string_view bytes) { return base::hex_encode(base::as_bytes(bytes)); }

// The fixture of testdata/vectors.py.
const std::string PROMPT = "Say hello in Catalan.";
// Holds two-byte and three-byte UTF-8 characters, so its size is 18 bytes for 14 characters; the
// descriptors count bytes.
const std::string ANSWER = "Hola, m\xc3\xb3n! \xc3\xa9/\xe2\x80\xa8";
const std::string METADATA = "{\"tokens\":3}\n";

// Every rule of `validate` holds for this profile, so a test that changes one field knows which
// rule it broke.
VerificationProfile profile() {
  VerificationProfile p;
  p.workload_kind = "inference.text";
  p.producer_platform = "macos-aarch64";
  p.requester_platform = "linux-x86_64";
  p.producer_runner_revision_sha256 = digest("runner");
  p.model_profile_sha256 = digest("model profile");
  p.target_pack_manifest_sha256 = digest("target pack");
  p.consumer_revision_sha256 = digest("consumer");
  p.input_root_sha256 = digest("input root");
  // Size and digest come from the same strings that are later sent as plaintexts, which keeps
  // descriptors and content in step.
  p.expected_outputs = {{.role = "inference.output",
                         .media_type = "text/plain",
                         .plaintext_bytes = ANSWER.size(),
                         .plaintext_sha256 = sha256(ANSWER)},
                        {.role = "result.metadata",
                         .media_type = "application/json",
                         .plaintext_bytes = METADATA.size(),
                         .plaintext_sha256 = sha256(METADATA)}};
  p.consumer_resources.runner_ram_bytes = 268435456;
  return p;
}

std::vector<ObjectDescriptor> inputs() {
  return {{.object_id = digest("input object"),
           .role = "inference.input",
           .media_type = "text/plain",
           .plaintext_bytes = PROMPT.size(),
           .plaintext_sha256 = sha256(PROMPT)}};
}

// Everything but the object id is copied from the expected outputs, in their order, because a
// request whose outputs differ from its profile's list is a mismatch.
std::vector<ObjectDescriptor> outputs(const VerificationProfile& p) {
  std::vector<ObjectDescriptor> out;
  for (std::size_t i = 0; i < p.expected_outputs.size(); ++i) {
    const ExpectedOutput& e = p.expected_outputs[i];
    out.push_back({.object_id = digest("output object " + std::to_string(i)),
                   .role = e.role,
                   .media_type = e.media_type,
                   .plaintext_bytes = e.plaintext_bytes,
                   .plaintext_sha256 = e.plaintext_sha256});
  }
  return out;
}

// `create` fills in the profile's digest as the output contract and validates, so a broken fixture
// throws here and not in the test's own step. `p` is const and therefore copied into the call,
// which leaves it intact for `outputs(p)` whatever order the arguments are evaluated in.
Request request() {
  const VerificationProfile p = profile();
  return Request::create("3f1c2a4e-8b7d-4c6e-9a5f-1e2d3c4b5a69", digest("execution spec"), p,
                         inputs(), outputs(p));
}

// Runs a step that must fail and returns the kind of failure. Exceptions of other types pass
// through and fail the test by themselves.
E error_of(const std::function<void()>& step) {
  try {
    step();
  } catch (const VerifierProtocolFailure& failure) {
    return failure.error();
  }
  // Recorded as a failure of its own, since the Io returned next could be the very kind the caller
  // expects.
  ADD_FAILURE() << "no failure";
  return E::Io;
}

// In-memory streams: a reader that hands out at most `step` bytes a call (an interruption
// before every call when asked), a writer that takes at most `step` a call, or 0 at `stall_at`.
class MemoryReader final : public ByteReader {
 public:
  // The default step of 1 MiB is above the largest frame, so by default each request is served in
  // one call as far as the bytes last.
  explicit MemoryReader(std::string bytes, std::size_t step = 1 << 20, bool interrupt = false)
      : bytes_(std::move(bytes)), step_(step), interrupt_(interrupt) {}
  StreamStep read(std::span<std::uint8_t> into) override {
    // The flag flips on each call: the first is interrupted, the second delivers, the third is
    // interrupted again. An interrupted call moves no bytes and is not counted in `calls_`.
    if (interrupt_ && (flip_ = !flip_)) return {StreamStep::Status::Interrupted, 0};
    // Once all bytes are handed out this is 0, which with Done means the end of the stream.
    const std::size_t n = std::min({into.size(), step_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, into.data());
    at_ += n;
    ++calls_;
    return {StreamStep::Status::Done, n};
  }
  std::size_t calls() const { return calls_; }

 private:
  std::string bytes_;
  std::size_t step_;
  bool interrupt_;
  bool flip_ = false;
  std::size_t at_ = 0;
  std::size_t calls_ = 0;
};
class MemoryWriter final : public ByteWriter {
 public:
  explicit MemoryWriter(std::size_t step = 1 << 20, std::size_t stall_at = SIZE_MAX)
      : step_(step), stall_at_(stall_at) {}
  StreamStep write(std::span<const std::uint8_t> from) override {
    // The mark is compared with what was taken before this call, so a single write may run past
    // it; only the next one stalls.
    if (bytes.size() >= stall_at_) return {StreamStep::Status::Done, 0};
    const std::size_t n = std::min(from.size(), step_);
    bytes.append(reinterpret_cast<const char*>(from.data()), n);
    return {StreamStep::Status::Done, n};
  }
  std::string bytes;

 private:
  std::size_t step_;
  std::size_t stall_at_;
};

const ContinueCheck ALWAYS = [] { return true; };

TEST(AiVerifierProtocol, DocumentsFramesAndDigestsAreThoseAnIndependentWriterMakes) {
  const auto vectors = python_vectors();
  const Request r = request();
  // Compared as hex so that a failure prints readable text.
  EXPECT_EQ(hex(canonical(r.verification_profile)), vectors.at("profile_text"));
  EXPECT_EQ(r.verification_profile.sha256(), vectors.at("profile_sha256"));
  EXPECT_EQ(r.output_contract_sha256, vectors.at("profile_sha256"));
  EXPECT_EQ(r.verification_profile.output_inventory_sha256(),
            vectors.at("output_inventory_sha256"));
  // The text is parsed and written again; equality shows that the vector's escapes and member
  // order are reproduced byte for byte.
  EXPECT_EQ(canonical_value(base::parse_json(unhex(vectors.at("canonical_tricky")))),
            unhex(vectors.at("canonical_tricky")));

  // The agent's half: the request frame, then the plaintexts in list order.
  MemoryWriter sent(1000);
  write_frame(sent, r, ALWAYS);
  // The request's inputs come first, then its outputs, with nothing between them: the sizes in the
  // descriptors are all that tells one plaintext from the next.
  for (const std::string* object : {&PROMPT, &ANSWER, &METADATA}) {
    write_bytes(sent, base::as_bytes(*object), ALWAYS);
  }
  EXPECT_EQ(hex(sent.bytes), vectors.at("exchange_input"));

  // The consumer's half: the request read back, its objects checked, the proof it answers.
  MemoryReader received(unhex(vectors.at("exchange_input")), 7, true);
  const Request read = read_frame<Request>(received, ALWAYS);
  EXPECT_EQ(read, r);
  read.validate();
  MemoryWriter answered;
  write_frame(answered, read.proof(), ALWAYS);
  EXPECT_EQ(hex(answered.bytes), vectors.at("proof_frame"));

  // And the agent accepts exactly that proof.
  MemoryReader proof_stream(unhex(vectors.at("proof_frame")));
  const Proof proof = read_frame<Proof>(proof_stream, ALWAYS);
  // Even a correct proof has to be the last thing in its stream.
  require_eof(proof_stream, ALWAYS);
  r.verify_proof(proof);
}

TEST(AiVerifierProtocol, ReadersTakeOnlyTheOneCanonicalText) {
  const std::string text = canonical(request().verification_profile);
  const std::string plain = canonical(request());
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The text ends in exactly one line feed, which is dropped here to make the first case.
  const std::string body = text.substr(0, text.size() - 1);
  for (const Case& c : std::vector<Case>{
           {"no final line feed", body},
           {"two final line feeds", text + "\n"},
           {"a space after a colon", std::string(text).replace(text.find(':'), 1, ": ")},
           {"a member out of order",
            "{\"format\":\"x\",\"algorithm\":\"y\"" + text.substr(text.find(',', 40))},
           {"a key twice",
            "{\"algorithm\":\"" + std::string(PROFILE_ALGORITHM) + "\"," + text.substr(1)},
           {"an escaped solidus",
            std::string(plain).replace(plain.find("text/plain"), 10, "text\\/plain")},
           {"a letter as an escape",
            std::string(plain).replace(plain.find("text/plain"), 1, "\\u0074")},
           {"a negative number",
            std::string(plain).replace(plain.find("\"version\":1"), 11, "\"version\":-1")},
           {"an exponent",
            std::string(plain).replace(plain.find("\"version\":1"), 11, "\"version\":1e0")},
           {"a fraction",
            std::string(plain).replace(plain.find("\"version\":1"), 11, "\"version\":1.0")},
           {"2^53", std::string(plain).replace(plain.find("\"version\":1"), 11,
                                               "\"version\":9007199254740992")},
           {"the top-level positional form",
            "[\"" + std::string(PROOF_FORMAT) + "\",1,\"a\",\"b\",\"c\",\"d\",\"e\"]\n"},
           {"empty", ""},
       }) {
    SCOPED_TRACE(c.name);
    // Each text is tried as all three types. It was made from one of them at most, so for the
    // other types the members are wrong as well.
    EXPECT_EQ(error_of([&] { (void)parse<Request>(c.bytes); }), E::InvalidDocument);
    EXPECT_EQ(error_of([&] { (void)parse<VerificationProfile>(c.bytes); }), E::InvalidDocument);
    EXPECT_EQ(error_of([&] { (void)parse<Proof>(c.bytes); }), E::InvalidDocument);
  }
  // 2^53 - 1 is an integer of the form; a record lacking a field or with one more is refused.
  const base::Json big = base::parse_json("{\"a\":9007199254740991}");
  // The upper bound itself must survive a round trip; 2^53 in the table above is the first integer
  // refused.
  EXPECT_EQ(parse_value(canonical_value(big)), big);
  base::Json extra = request().to_json();
  // The altered tree is written canonically again, so the text is in good form and only the set of
  // members can be the cause.
  extra["extra"] = 1;
  EXPECT_EQ(error_of([&] { (void)parse<Request>(canonical_value(extra)); }), E::InvalidDocument);
  base::Json missing = request().to_json();
  missing.as_object().erase("inputs");
  EXPECT_EQ(error_of([&] { (void)parse<Request>(canonical_value(missing)); }), E::InvalidDocument);
  // A nested record may come in its positional form; it means the same request.
  base::Json positional = request().to_json();
  // Five values in the declaration order of ConsumerResources. The parsed values are equal to the
  // request's, though the two texts differ.
  positional["verification_profile"]["consumer_resources"] =
      base::parse_json("[\"vellox-common-compute-runner-resources\",1,\"cpu\",1,268435456]");
  EXPECT_EQ(parse<Request>(canonical_value(positional)), request());
}

TEST(AiVerifierProtocol, RequestsFollowTheirRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    E error;
  };
  // The id supplies both digests, and no plaintext exists: `validate` sees descriptors only, so
  // sizes of many megabytes cost nothing here.
  const auto object = [](std::uint64_t bytes, const std::string& id) {
    return ObjectDescriptor{.object_id = digest(id),
                            .role = "context.metadata",
                            .media_type = "text/plain",
                            .plaintext_bytes = bytes,
                            .plaintext_sha256 = digest(id)};
  };
  // Wraps an edit of the profile and then renews the output contract, so the broken profile rule
  // is the only fault. The digest is taken from the canonical text because the profile's own
  // `sha256` validates first and would throw on these edits.
  const auto with_profile = [](std::function<void(VerificationProfile&)> edit) {
    return [edit](Request& r) {
      edit(r.verification_profile);
      r.output_contract_sha256 = sha256(canonical(r.verification_profile));
    };
  };
  // The expected kinds show the order of the rules. Positions 14 and 19 of the job id are the
  // UUID's version and variant digits. The last three cases keep both descriptor lists valid by
  // themselves, so they get past InvalidObjects and fail as Mismatch against the profile or the
  // need for an inference input.
  for (const Case& c : std::vector<Case>{
           {"a job id in capitals",
            [](Request& r) { r.job_id = "3F1C2A4E-8B7D-4C6E-9A5F-1E2D3C4B5A69"; },
            E::InvalidDocument},
           {"version digit 6", [](Request& r) { r.job_id[14] = '6'; }, E::InvalidDocument},
           {"version digit 0", [](Request& r) { r.job_id[14] = '0'; }, E::InvalidDocument},
           {"variant digit c", [](Request& r) { r.job_id[19] = 'c'; }, E::InvalidDocument},
           {"the all-zero uuid",
            [](Request& r) { r.job_id = "00000000-0000-0000-0000-000000000000"; },
            E::InvalidDocument},
           {"the profile digest in capitals",
            [](Request& r) {
              // The capitals are refused as bad form before the digest is compared with the
              // profile's; otherwise this would be a Mismatch.
              std::transform(r.output_contract_sha256.begin(), r.output_contract_sha256.end(),
                             r.output_contract_sha256.begin(), ::toupper);
            },
            E::InvalidDocument},
           {"a versioned workload kind",
            with_profile([](VerificationProfile& p) { p.workload_kind = "inference.text.v1"; }),
            E::InvalidProfile},
           {"another product",
            with_profile([](VerificationProfile& p) { p.product_namespace = "quarn"; }),
            E::InvalidProfile},
           {"two threads",
            with_profile([](VerificationProfile& p) { p.consumer_resources.cpu_threads = 2; }),
            E::InvalidProfile},
           {"no memory",
            with_profile([](VerificationProfile& p) { p.consumer_resources.runner_ram_bytes = 0; }),
            E::InvalidProfile},
           {"cuda",
            with_profile([](VerificationProfile& p) { p.consumer_resources.backend = "cuda"; }),
            E::InvalidProfile},
           {"an expected output one byte too large", with_profile([](VerificationProfile& p) {
              p.expected_outputs[0].plaintext_bytes = MAX_OBJECT_BYTES + 1;
            }),
            E::InvalidProfile},
           {"33 inputs",
            [&](Request& r) {
              // With the fixture's own input this makes 33, one above MAX_OBJECTS; the ids differ,
              // so the duplicate rule is not what fails.
              for (int i = 0; i < 32; ++i) r.inputs.push_back(object(1, std::to_string(i)));
            },
            E::InvalidObjects},
           {"one object id twice", [](Request& r) { r.inputs.push_back(r.inputs[0]); },
            E::InvalidObjects},
           {"inputs one byte over the set",
            [&](Request& r) {
              // The four sizes add up to MAX_OBJECT_SET_BYTES + 1. The 1000 taken off "b" and
              // given to "c" keeps "b" within the limit for a single object: without it "b" would
              // be 67108859 bytes, 11 too many.
              r.inputs.push_back(object(MAX_OBJECT_BYTES, "a"));
              r.inputs.push_back(
                  object(MAX_OBJECT_SET_BYTES - MAX_OBJECT_BYTES - PROMPT.size() - 1000, "b"));
              r.inputs.push_back(object(1001, "c"));
            },
            E::InvalidObjects},
           {"a media type with a parameter",
            [](Request& r) { r.inputs[0].media_type = "text/plain;charset=utf-8"; },
            E::InvalidObjects},
           {"an output role among the inputs",
            [](Request& r) { r.inputs[0].role = "inference.output"; }, E::InvalidObjects},
           {"no inference input", [](Request& r) { r.inputs[0].role = "context.metadata"; },
            E::Mismatch},
           {"the outputs in another order",
            [](Request& r) { std::swap(r.outputs[0], r.outputs[1]); }, E::Mismatch},
           {"one output too few", [](Request& r) { r.outputs.pop_back(); }, E::Mismatch},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh request for each case, so no change carries over.
    Request r = request();
    c.change(r);
    EXPECT_EQ(error_of([&] { r.validate(); }), c.error);
  }
  // The bounds themselves are allowed: 32 entries, 64 MiB less 16 bytes, 128 MiB in all, and one
  // object id both among the inputs and the outputs.
  Request r = request();
  r.inputs.push_back(object(MAX_OBJECT_BYTES, "a"));
  // With the 21 bytes of PROMPT and the 29 one-byte objects below, the sum is exactly 134217728,
  // and 1 + 2 + 29 entries make 32.
  r.inputs.push_back(object(MAX_OBJECT_SET_BYTES - MAX_OBJECT_BYTES - PROMPT.size() - 29, "b"));
  for (int i = 0; i < 29; ++i) r.inputs.push_back(object(1, "c" + std::to_string(i)));
  // Ids have to be unique within one list only.
  r.outputs[0].object_id = r.inputs[0].object_id;
  EXPECT_EQ(r.inputs.size(), 32u);
  r.validate();
  for (const char* good : {"text/plain", "application/json", "a/b"}) EXPECT_TRUE(media(good));
  for (const char* bad : {"text/plain; q=1", "a/b/c", "/a", "a/", ""}) EXPECT_FALSE(media(bad));
  // 64 + 1 + 64 is 129 characters and refused; the next line's 128 is the longest accepted.
  EXPECT_FALSE(media(std::string(64, 'a') + "/" + std::string(64, 'b')));
  EXPECT_TRUE(media(std::string(63, 'a') + "/" + std::string(64, 'b')));
}

TEST(AiVerifierProtocol, OnlyTheProofTheRequestCallsForIsAccepted) {
  const Request r = request();
  // Success is silent: a refusal would throw and fail the test.
  r.verify_proof(r.proof());
  // The changed job id and inventory digest are still well formed, so only comparison with the
  // request can reveal them. An altered format or version is likewise a Mismatch here, not a
  // document error.
  for (const auto& change : std::vector<std::function<void(Proof&)>>{
           [](Proof& p) { p.version = 2; },
           [](Proof& p) { p.job_id = "3f1c2a4e-8b7d-4c6e-9a5f-1e2d3c4b5a6a"; },
           [](Proof& p) { p.observed_output_inventory_sha256 = digest("other"); },
           [](Proof& p) { p.format += " "; },
       }) {
    Proof p = r.proof();
    change(p);
    EXPECT_EQ(error_of([&] { r.verify_proof(p); }), E::Mismatch);
  }
}

TEST(AiVerifierProtocol, FramesAreBoundedAndStreamsEndExactly) {
  // The length is given apart from the body so that a header can lie. It goes out big-endian, each
  // cast keeping the low byte: 131073 becomes 00 02 00 01.
  const auto framed = [](std::uint32_t length, std::string body) {
    std::string out(4, '\0');
    out[0] = static_cast<char>(length >> 24);
    out[1] = static_cast<char>(length >> 16);
    out[2] = static_cast<char>(length >> 8);
    out[3] = static_cast<char>(length);
    return out + body;
  };
  // The largest body is read whole; one more byte or none is refused before any body byte.
  const std::string largest = "\"" + std::string(MAX_FRAME_BYTES - 3, 'a') + "\"\n";
  // Two quotes and the line feed take 3 bytes, so with MAX_FRAME_BYTES - 3 letters the body is
  // exactly 131072 bytes long. It arrives 1000 bytes at a time.
  MemoryReader at_bound(framed(MAX_FRAME_BYTES, largest), 1000);
  EXPECT_EQ(read_frame_body(at_bound, ALWAYS), largest);
  for (const std::uint32_t length : {std::uint32_t{0}, std::uint32_t{MAX_FRAME_BYTES + 1}}) {
    MemoryReader reader(framed(length, "x"));
    EXPECT_EQ(error_of([&] { (void)read_frame_body(reader, ALWAYS); }), E::InvalidDocument);
    // One call means that the header alone was read and the waiting "x" was left in place.
    EXPECT_EQ(reader.calls(), 1u);
  }
  // The stream ends one byte short of a header. That is a broken stream, hence Io and not
  // InvalidDocument.
  MemoryReader short_header(std::string(3, '\0'));
  EXPECT_EQ(error_of([&] { (void)read_frame_body(short_header, ALWAYS); }), E::Io);
  MemoryReader trailing(canonical(request().proof()) + "x");
  std::string all(canonical(request().proof()).size(), '\0');
  // Takes exactly the proof's bytes and leaves the "x" for `require_eof` to find.
  read_exact(trailing, std::span(reinterpret_cast<std::uint8_t*>(all.data()), all.size()), ALWAYS);
  EXPECT_EQ(error_of([&] { require_eof(trailing, ALWAYS); }), E::InvalidObjects);

  // A check that turns false mid-body stops the read at its next consultation.
  const std::string body = "\"" + std::string(100000 - 3, 'b') + "\"\n";
  // The body is 100000 bytes, which would take 25 calls at 4096 each, after one for the header.
  MemoryReader slow(framed(static_cast<std::uint32_t>(body.size()), body), 4096);
  // The check says yes 19 times and then no. Asked before and after each call, that is spent after
  // about ten calls, well short of the 26 a full read takes.
  int asked = 0;
  EXPECT_EQ(error_of([&] { (void)read_frame_body(slow, [&] { return ++asked < 20; }); }),
            E::Cancelled);
  EXPECT_LT(slow.calls(), 12u);

  // A writer that takes part of each offer gets the rest; one that takes nothing is an error.
  MemoryWriter partial(3);
  write_frame(partial, request().proof(), ALWAYS);
  EXPECT_EQ(partial.bytes, framed(static_cast<std::uint32_t>(canonical(request().proof()).size()),
                                  canonical(request().proof())));
  // The mark equals the header's length: the header is taken, then the body's first offer gets 0.
  // That has to end in Io, since retrying would never finish.
  MemoryWriter stalled(1 << 20, 4);
  EXPECT_EQ(error_of([&] { write_frame(stalled, request().proof(), ALWAYS); }), E::Io);
  // A document that cannot be written never reaches the stream.
  Request unwritable = request();
  // A lone 0xff byte is not UTF-8, so canonical writing fails. Because the text is made before the
  // header is sent, the peer is not left waiting for a body that never comes.
  unwritable.job_id = "\xff";
  MemoryWriter untouched;
  EXPECT_EQ(error_of([&] { write_frame(untouched, unwritable, ALWAYS); }), E::InvalidDocument);
  EXPECT_TRUE(untouched.bytes.empty());
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_installed_runner::ai_verifier_protocol
