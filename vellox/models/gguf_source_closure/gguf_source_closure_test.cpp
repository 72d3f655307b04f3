/*
 * Exercises the GGUF source-closure reader from its value checks up to published files, mostly by
 * breaking one thing and requiring one exact error. A closure is a ZIP archive holding a sealed
 * manifest and zlib payloads, from which a target GGUF is rebuilt together with a Safetensors
 * source. The usual path is a Workspace that writes both inputs under approved roots, an optional
 * edit or byte patch, open(), then a restore whose output, receipt and leftover files are
 * examined. Manifest edits are normally sealed again, because a stale digest is refused before
 * later rules are reached. The detail functions are also called directly for codecs, paths,
 * payload streams and source reads.
 */
#include "vellox/models/gguf_source_closure/gguf_source_closure.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/models/gguf_source_closure/internal.hpp"
#include "vellox/models/testing/gguf_closure_fixtures.hpp"

namespace vellox::gguf_source_closure {
namespace {

namespace fs = std::filesystem;
namespace fx = vellox::testing::gguf_closure;
using base::Bytes;
using base::Json;
using base::JsonObject;
using base::testing::TempDir;

// The error class a refusal must have. Vellox means the base class with none of the three listed
// subclasses, so a case that starts throwing a more specific error fails as well.
enum class Kind { Vellox, Format, Integrity, UnsafePath };

// Runs `body` and requires the error of exactly that class (VelloxError itself where Kind::Vellox)
// with exactly that message.
void expect_refusal(const std::function<void()>& body, Kind kind, const std::string& message) {
  // Only VelloxError is caught, so another exception leaves this helper and fails the calling
  // test. Failures recorded here are not fatal: a table loop goes on to its next case.
  try {
    body();
    ADD_FAILURE() << "nothing was refused; expected: " << message;
  } catch (const errors::VelloxError& error) {
    EXPECT_EQ(std::string(error.what()), message);
    // Comparing the cast's outcome with the expected kind tests both directions. For Kind::Format
    // this cast must succeed and the other two must give null; for Kind::Vellox all three must
    // give null.
    EXPECT_EQ(dynamic_cast<const errors::FormatError*>(&error) != nullptr, kind == Kind::Format)
        << message;
    EXPECT_EQ(dynamic_cast<const errors::IntegrityError*>(&error) != nullptr,
              kind == Kind::Integrity)
        << message;
    EXPECT_EQ(dynamic_cast<const errors::UnsafePathError*>(&error) != nullptr,
              kind == Kind::UnsafePath)
        << message;
  }
}

// A closure on disk under approved roots: closures/, sources/ and out/ inside a temporary folder.
struct Workspace {
  // Must stay the first member: members are initialised in declaration order and the paths below
  // are built from it. It is also destroyed last, after everything that refers to the folder.
  TempDir dir;
  // Roots are resolved when a path is approved but requests are not. Without resolving here, a
  // temporary folder reached through a symbolic link would put the workspace's own paths outside
  // its roots.
  fs::path root = base::real_path(dir.path());
  fs::path archive = root / "closures" / "model.closure.zip";
  fs::path source = root / "sources" / "model.safetensors";
  fs::path out = root / "out";
  fx::Closure closure;
  GGUFSourceClosurePolicy policy;

  explicit Workspace(fx::Closure c = fx::sample_closure(),
                     GGUFSourceClosureLimits limits = GGUFSourceClosureLimits())
      : closure(std::move(c)) {
    // The folders have to exist before write() puts the archive and the source into them. The out
    // folder starts empty, which lets tests compare its whole listing after a restore.
    for (const fs::path& folder : {root / "closures", root / "sources", out}) {
      base::testing::make_dir(folder);
    }
    policy = {.enabled = true,
              .archive_roots = {root / "closures"},
              .source_roots = {root / "sources"},
              .output_roots = {out},
              .limits = limits};
    write();
  }
  void write(const std::vector<std::pair<base::ZipMemberHeader, Bytes>>& extra = {},
             const std::string& manifest_text = {}) {
    // The old archive is removed first so that each call builds a new file. The source is
    // rewritten as well, so a test that damages the source on disk must do it after the last
    // write() or edit().
    fs::remove(archive);
    fx::write_archive(archive, closure, extra, manifest_text);
    base::testing::write_file(source, closure.source);
  }
  // Edits the manifest, seals it again and rewrites the archive.
  void edit(const std::function<void(Json&)>& change, bool reseal = true) {
    // The change is made in the stored manifest, so successive edits add up. With reseal false the
    // digests are left as the change leaves them, which is how the digest checks themselves are
    // reached.
    change(closure.manifest);
    if (reseal) fx::seal(closure.manifest);
    write();
  }
  GGUFSourceClosureReader open() const {
    return GGUFSourceClosureReader::open(archive, source, policy);
  }
  Json& record(std::size_t i) { return closure.manifest["target"]["records"].at(i); }
};

// Changes the central directory record of `name` in the archive at `path`: `patch` gets the
// record's first byte (flags at +8, method at +10).
void patch_central(const fs::path& path, const std::string& name,
                   const std::function<void(std::uint8_t*)>& patch) {
  // Works on the finished file, so the central directory can be made to say something the writer
  // would not produce. The local header and the member's data keep their old values.
  Bytes bytes = base::testing::read_bytes(path);
  // A central record has 46 fixed bytes before its name. Adding to the index instead of
  // subtracting from the size keeps the test right for files under 46 bytes, where an unsigned
  // subtraction would wrap.
  for (std::size_t at = 0; at + 46 <= bytes.size(); ++at) {
    if (bytes[at] != 'P' || bytes[at + 1] != 'K' || bytes[at + 2] != 1 || bytes[at + 3] != 2) {
      continue;
    }
    // The name length is a little-endian 16-bit field at +28: bytes 0D 00 give 13, so the name
    // covers offsets 46 to 58 of the record.
    const std::size_t length = bytes[at + 28] | (bytes[at + 29] << 8);
    if (std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at + 46),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + 46 + length)) == name) {
      patch(bytes.data() + at);
      base::testing::write_file(path, bytes);
      return;
    }
  }
  // Reached when no record carries the name. FAIL returns from this helper only, so the caller
  // runs on with the archive unpatched, but the test is already marked as failed.
  FAIL() << "no central record for " << name;
}

// Copies the range and does not check it: offset plus length must not exceed the size of the
// input.
Bytes slice(const Bytes& bytes, std::uint64_t offset, std::uint64_t length) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
               bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// ---- Limits and value checks
// --------------------------------------------------------------------------

TEST(GGUFSourceClosureLimits, ChecksPositivityOverAllFieldsBeforeTheCeilings) {
  // The three defaults pinned here are 1 MiB per stream chunk, one million records and 16 TiB of
  // archive. A change to any of them shows up as a failure rather than as a silent change of
  // behaviour.
  const GGUFSourceClosureLimits defaults;
  EXPECT_EQ(defaults.stream_chunk_bytes(), 1048576u);
  EXPECT_EQ(defaults.max_records(), 1000000u);
  EXPECT_EQ(defaults.max_archive_bytes(), std::uint64_t{1} << 44);
  using Fields = GGUFSourceClosureLimits::Fields;
  const std::string positive = "GGUF source-closure limits must be positive integers";
  const std::string ceiling = "GGUF source-closure limits may only tighten hard ceilings";
  struct Case {
    const char* name;
    Fields fields;
    std::string message;  // empty: accepted
  };
  // Each row sets one or two fields and leaves the rest at their defaults. The row with a zero
  // beside an oversized value must report the positivity message, which shows that all fields are
  // tested for being positive before any is held against its ceiling. The fields are signed, so -1
  // arrives as -1 and not as a huge number.
  for (const Case& c : std::vector<Case>{
           {"chunk at its ceiling", {.stream_chunk_bytes = HARD_MAX_STREAM_CHUNK_BYTES}, ""},
           {"chunk above", {.stream_chunk_bytes = HARD_MAX_STREAM_CHUNK_BYTES + 1}, ceiling},
           {"records above", {.max_records = 1000001}, ceiling},
           {"records zero", {.max_records = 0}, positive},
           {"records negative", {.max_records = -1}, positive},
           {"zero beside a value above its ceiling",
            {.max_archive_bytes = 0, .max_target_bytes = HARD_MAX_TARGET_BYTES + 1},
            positive},
           {"every field 1", {1, 1, 1, 1, 1, 1, 1, 1}, ""},
       }) {
    SCOPED_TRACE(c.name);
    if (c.message.empty()) {
      EXPECT_NO_THROW(GGUFSourceClosureLimits{c.fields});
    } else {
      // The refusal is a std::invalid_argument raised while constructing the limits, so limits
      // outside the bounds never exist as an object that could be put into a policy.
      EXPECT_THAT([&] { GGUFSourceClosureLimits{c.fields}; },
                  ::testing::ThrowsMessage<std::invalid_argument>(::testing::StrEq(c.message)));
    }
  }
  // A policy nobody filled in is closed twice over: it is disabled, and it has no roots, and an
  // empty root list approves no path.
  const GGUFSourceClosurePolicy policy;
  EXPECT_FALSE(policy.enabled);
  EXPECT_TRUE(policy.archive_roots.empty() && policy.source_roots.empty() &&
              policy.output_roots.empty());
  EXPECT_EQ(policy.limits, defaults);
}

TEST(GGUFSourceClosureChecks, ValueChecksAcceptOneShapeEach) {
  const std::string digest(64, 'a');
  // The low 64 bits of 2^70 are all zero. A check that cut the number down to 64 bits would see 0
  // and accept it as lying in [0, 10], so this value proves that big integers are refused by their
  // real size.
  const Json big = Json::integer_from_text("1180591620717411303424");  // 2^70
  const std::string range = "x must be an integer in [0, 10]";
  const auto integer = [](const Json& value) { detail::integer(&value, "x", 10); };
  for (const Json& accepted : {Json(0), Json(10)}) EXPECT_NO_THROW(integer(accepted));
  // The refusals go by JSON type as well as by range. true would convert to 1 and 1.0 equals 1,
  // both inside the range, yet neither counts as an integer here.
  for (const Json& refused : {Json(-1), Json(11), Json(true), Json(false), Json(1.0),
                              base::parse_json("1e3"), Json("5"), Json(nullptr), big}) {
    SCOPED_TRACE(base::write_json(refused));
    expect_refusal([&] { integer(refused); }, Kind::Format, range);
  }
  // A null pointer stands for an absent field and gets the same message as a wrong value. The
  // fourth argument raises the lower bound, which is why the text says [1, 5] and not [0, 5].
  expect_refusal([] { detail::integer(nullptr, "y", 5, 1); }, Kind::Format,
                 "y must be an integer in [1, 5]");

  const auto check_digest = [](const Json& value) { detail::digest(&value, "d"); };
  EXPECT_NO_THROW(check_digest(Json(digest)));
  // Exactly 64 lowercase hexadecimal characters are accepted. The last value is a good digest
  // followed by a newline, 65 characters in all, so a match that ignores a final line break would
  // wrongly let it pass.
  for (const std::string& refused :
       {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'), digest + "\n"}) {
    expect_refusal([&] { check_digest(Json(refused)); }, Kind::Format,
                   "d must be a lowercase SHA-256 digest");
  }
  const auto check_identifier = [](const Json& value) { detail::identifier(&value, "w"); };
  // The accepted values mark the limits: one character is enough, a digit may come first, 128
  // characters is the longest, and the marks . : + _ - may stand after the first character.
  for (const std::string& accepted :
       {std::string("a"), std::string("7"), std::string(128, 'x'), std::string("v1.2:b+c_d-e")}) {
    EXPECT_NO_THROW(check_identifier(Json(accepted)));
  }
  // 129 characters is one too many and an empty text one too few. The marks allowed further on may
  // not lead, and neither spaces nor letters outside ASCII are allowed anywhere.
  for (const std::string& refused :
       {std::string(129, 'x'), std::string(""), std::string("_a"), std::string(".a"),
        std::string("-a"), std::string("a b"), std::string("\u00e9t\u00e9")}) {
    SCOPED_TRACE(refused);
    expect_refusal([&] { check_identifier(Json(refused)); }, Kind::Format,
                   "w is not a bounded identifier");
  }
  const Json object = base::parse_json(R"({"b":1,"a":2})");
  // Comparing addresses shows that the checked object itself is handed back and not a copy, so
  // callers can go on reading from the result. The members stand as b, a while the list says a, b:
  // order does not count.
  EXPECT_EQ(&detail::exact_keys(&object, {"a", "b"}, "o"), &object);
  // One member missing, one too many, a list and a null are all refused with the same message, so
  // the caller does not have to test for an object first.
  for (const Json& refused :
       {base::parse_json(R"({"a":1})"), base::parse_json(R"({"a":1,"b":2,"c":3})"),
        base::parse_json("[]"), Json(nullptr)}) {
    expect_refusal(
        [&] {
          detail::exact_keys(&refused, {"a", "b"}, "o");
        },
        Kind::Format, "o fields do not match the versioned contract");
  }
}

TEST(GGUFSourceClosureChecks, RepeatedKeysAreNamedInnermostFirstAndQuoted) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string prefix = "GGUF source closure manifest repeats key ";
  // The quoting of the key depends on its content. Single quotes are the normal form, double
  // quotes are used when the key holds only a single quote, and a key with both kinds goes back to
  // single quotes with the inner ones escaped. A line break is written as a backslash and n, which
  // keeps the message on one line.
  for (const Case& c : std::vector<Case>{
           {R"({"a":1,"a":2})", prefix + "'a'"},
           // The outer repetition comes first in the text, but the inner object closes first.
           {R"({"x":1,"x":{"k":1,"k":2}})", prefix + "'k'"},
           {R"({"it's":1,"it's":2})", prefix + "\"it's\""},
           {R"({"it's \"q\"":1,"it's \"q\"":2})", prefix + "'it\\'s \"q\"'"},
           {R"({"a\nb":1,"a\nb":2})", prefix + "'a\\nb'"},
       }) {
    SCOPED_TRACE(c.text);
    expect_refusal([&] { detail::parse_manifest_text(c.text); }, Kind::Format, c.message);
  }
  // Keys are compared with case, so A and a are two different members and no repetition.
  EXPECT_NO_THROW(detail::parse_manifest_text(R"({"A":1,"a":2,"o":{}})"));
  // A byte-order mark, a text that stops early and a broken character share one message. In the
  // last text, C3 opens a two-byte UTF-8 sequence but is followed by a quotation mark, which
  // cannot continue it.
  for (const std::string& text :
       {std::string("\xEF\xBB\xBF{}"), std::string("{"), std::string("{\"a\":\"\xC3\"}")}) {
    expect_refusal([&] { detail::parse_manifest_text(text); }, Kind::Format,
                   "GGUF source closure manifest is not valid UTF-8 JSON");
  }
  // Integers stay exact beyond 64 bits and apart from numbers with a fraction.
  const Json parsed = detail::parse_manifest_text(R"({"n":1180591620717411303424,"f":1.0})");
  EXPECT_TRUE(parsed.find("n")->is_big_integer());
  EXPECT_TRUE(parsed.find("f")->is_float());
}

// ---- Derivation codecs
// ----------------------------------------------------------------------------------

Bytes bf16_block(std::initializer_list<float> leading) {
  // 64 bytes hold 32 BF16 values, the amount that makes one Q8_0 block. Values not given stay
  // zero, and more than 32 would write past the end.
  Bytes raw(64, 0);
  std::size_t i = 0;
  for (const float value : leading) {
    // A BF16 value is the upper half of the F32 bits, stored low byte first. 1.0f is 0x3F800000,
    // which gives the bytes 80 3F. The lower half is dropped without rounding, so only values that
    // fit BF16 exactly arrive unchanged.
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    raw[2 * i] = static_cast<std::uint8_t>(bits >> 16);
    raw[2 * i + 1] = static_cast<std::uint8_t>(bits >> 24);
    ++i;
  }
  return raw;
}

// Half-precision bits in the byte order of the file, low byte first: 0x2008 becomes 08 20.
Bytes scale(std::uint16_t bits) {
  return {static_cast<std::uint8_t>(bits & 0xFF), static_cast<std::uint8_t>(bits >> 8)};
}

TEST(GGUFSourceClosureCodecs, WideningIsABitCopy) {
  // The two source bytes become the upper half of a little-endian F32 and the lower half is zero:
  // 0x3F80 turns into 0x3F800000, which is 1.0.
  EXPECT_EQ(detail::bf16_to_f32(Bytes{0x80, 0x3F}), (Bytes{0, 0, 0x80, 0x3F}));
  // 0x7FC0 is a NaN. Its bits must come through as they are, which arithmetic on floats would not
  // guarantee.
  EXPECT_EQ(detail::bf16_to_f32(Bytes{0xC0, 0x7F}), (Bytes{0, 0, 0xC0, 0x7F}));
  EXPECT_TRUE(detail::bf16_to_f32(Bytes{}).empty());
  expect_refusal([] { detail::bf16_to_f32(Bytes(3)); }, Kind::Integrity,
                 "BF16 source chunk is not element-aligned");
  // The two correction operations in numbers: 0F xor FF is F0, and FF plus 02 is 257, which leaves
  // 01 after taking it modulo 256. Inputs of unequal length are refused below instead of being cut
  // to the shorter one.
  EXPECT_EQ(detail::xor_bytes(Bytes{0x0F}, Bytes{0xFF}), Bytes{0xF0});
  EXPECT_EQ(detail::add_mod_256(Bytes{0xFF}, Bytes{0x02}), Bytes{0x01});
  expect_refusal([] { detail::xor_bytes(Bytes(3), Bytes(4)); }, Kind::Integrity,
                 "GGUF source closure XOR inputs differ in length");
  expect_refusal([] { detail::add_mod_256(Bytes(3), Bytes(4)); }, Kind::Integrity,
                 "GGUF source closure modular inputs differ in length");
}

TEST(GGUFSourceClosureCodecs, PredictsQ8ScalesRoundedToHalfPrecision) {
  struct Case {
    float largest;
    std::uint16_t bits;
  };
  // The scale is the largest magnitude divided by 127, rounded to half precision. For 1.0 that is
  // about 0.007874, or 2^-7 times 1.00787; the fraction comes to 8.06 of 1024 steps and rounds to
  // 8, so the bits are 0x2000 + 8 = 0x2008. At the top, 8323072 / 127 is exactly 65536 and becomes
  // infinity, while the BF16 value just below gives about 65278, which rounds to 65280 and stays
  // finite.
  for (const Case& c : std::vector<Case>{{1.0f, 0x2008},
                                         {127.0f, 0x3C00},
                                         {2.0f, 0x2408},
                                         {0.0f, 0x0000},
                                         {-0.0f, 0x0000},
                                         // The first BF16 magnitude whose quotient overflows.
                                         {8323072.0f, 0x7C00},
                                         {8290304.0f, 0x7BF8}}) {
    SCOPED_TRACE(c.largest);
    // The largest magnitude stands in the middle and is negative. This catches code that takes the
    // first or last value, or that forgets the absolute value. The expected scales are all
    // positive or zero.
    EXPECT_EQ(detail::predict_q8_0_scales(bf16_block({c.largest / 2, -c.largest, c.largest / 4})),
              scale(c.bits));
  }
  // Blocks predict one scale each; a non-finite value anywhere fails the whole input.
  Bytes two = bf16_block({1.0f});
  // A block with largest magnitude 1 followed by one with 127 must give 0x2008 and 0x3C00 in that
  // order, so 128 source bytes yield 4 scale bytes.
  const Bytes second = bf16_block({-127.0f});
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(detail::predict_q8_0_scales(two), (Bytes{0x08, 0x20, 0x00, 0x3C}));
  // The bad value sits in the second block behind a sound first one. The call throws, so the
  // caller does not get the first block's scale as a partial result.
  for (const float bad : {INFINITY, -INFINITY, NAN}) {
    Bytes input = bf16_block({1.0f});
    const Bytes tail = bf16_block({2.0f, bad});
    input.insert(input.end(), tail.begin(), tail.end());
    expect_refusal([&] { detail::predict_q8_0_scales(input); }, Kind::Integrity,
                   "BF16-to-Q8_0 source contains a non-finite value");
  }
  EXPECT_TRUE(detail::predict_q8_0_scales(Bytes{}).empty());
}

TEST(GGUFSourceClosureCodecs, PredictsQ8CodesFromTheRestoredScale) {
  struct Case {
    const char* name;
    std::uint16_t target_scale;
    std::vector<float> values;
    std::vector<std::uint8_t> codes;
  };
  // Each code is the value divided by the scale, rounded with ties to even and clamped to the
  // range of a signed byte. With scale 1, 2.5 gives 2 and 3.5 gives 4; 127.5 rounds to 128 and is
  // clamped to 127, and -200 is clamped to -128, stored as 0x80. With scale 0x2008, about
  // 0.0078735, 1.0 gives 127.008 and so 127, while 0.5 gives 63.504 and so 64.
  for (const Case& c : std::vector<Case>{
           {"ties to even", 0x3C00, {2.5f, 3.5f, -2.5f, 127.5f, -200.0f}, {2, 4, 0xFE, 127, 0x80}},
           {"zero scale divides by one", 0x0000, {3.5f, 200.0f}, {4, 127}},
           {"negative zero scale", 0x8000, {3.5f, 200.0f}, {4, 127}},
           {"infinite scale", 0x7C00, {3.5f, -100.0f, 1e30f}, {0, 0, 0}},
           {"the scale of largest 1.0", 0x2008, {1.0f, 0.5f}, {127, 64}},
           {"negative scale keeps its sign", 0xBC00, {3.0f}, {0xFD}},
       }) {
    SCOPED_TRACE(c.name);
    Bytes raw(64, 0);
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &c.values[i], 4);
      raw[2 * i] = static_cast<std::uint8_t>(bits >> 16);
      raw[2 * i + 1] = static_cast<std::uint8_t>(bits >> 24);
    }
    // The scale is an argument and is not worked out from the values, so the codes follow whatever
    // scale the target really has, including zero, negative and infinite ones.
    const Bytes codes = detail::predict_q8_0_codes(raw, scale(c.target_scale));
    // One block of 64 source bytes always makes 32 codes. The assertion is fatal because the next
    // statement builds a range inside the result, which would run past the end of a shorter one.
    ASSERT_EQ(codes.size(), 32u);
    EXPECT_EQ(Bytes(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(c.codes.size())),
              Bytes(c.codes.begin(), c.codes.end()));
  }
}

TEST(GGUFSourceClosureCodecs, HalfConversionRoundsToNearestEven) {
  // 65504 is the largest finite half. The next step would be 65536, so the midpoint is 65520:
  // 65519 still rounds down, and 65520 is a tie that goes to the even side, which is infinity.
  EXPECT_EQ(detail::float_to_half(65504.0f), 0x7BFF);
  EXPECT_EQ(detail::float_to_half(65519.0f), 0x7BFF);
  EXPECT_EQ(detail::float_to_half(65520.0f), 0x7C00);
  EXPECT_EQ(detail::float_to_half(std::ldexp(1.0f, -24)), 0x0001);     // smallest subnormal
  EXPECT_EQ(detail::float_to_half(std::ldexp(1.0f, -25)), 0x0000);     // tie to even: zero
  EXPECT_EQ(detail::float_to_half(std::ldexp(3.0f, -25)), 0x0002);     // 1.5 units: even 2
  EXPECT_EQ(detail::float_to_half(std::ldexp(1023.5f, -24)), 0x0400);  // rounds into normals
  EXPECT_EQ(detail::float_to_half(-1.0f), 0xBC00);
  // Against the fixtures' own rounding, over every BF16 pattern of finite value.
  for (std::uint32_t word = 0; word < 0x10000; ++word) {
    // Skips BF16 infinities and NaNs. The same word is used below as a half, but nothing is lost
    // there: with the bits 0x7F80 all set, a half has a full exponent and a non-zero fraction, so
    // each skipped word is a NaN in that reading too.
    if ((word & 0x7F80) == 0x7F80) continue;
    const float value = fx::bf16_float(static_cast<std::uint16_t>(word)) / 127.0f;
    ASSERT_EQ(detail::float_to_half(value), fx::half_bits(value)) << word;
    const auto half = static_cast<std::uint16_t>(word);
    if ((half & 0x7C00) == 0x7C00 && (half & 0x3FF) != 0) continue;  // NaNs compare unequal
    ASSERT_EQ(detail::half_to_float(half), fx::half_float(half)) << word;
  }
  // NaNs were left out of the loop because equality cannot test them, so one is checked here by
  // class.
  EXPECT_TRUE(std::isnan(detail::half_to_float(0x7E00)));
}

// ---- Round trips
// ----------------------------------------------------------------------------------------

TEST(GGUFSourceClosureRestore, RebuildsTheExactGgufAndEachTensor) {
  Workspace ws;
  const GGUFSourceClosureReader reader = ws.open();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  // The callback records every (done, total) pair, so the checks below can see the order and the
  // end points of the reports and not just the final one.
  const Json receipt = reader.restore(ws.out / "model.gguf",
                                      {.progress = [&](std::uint64_t done, std::uint64_t total) {
                                        calls.emplace_back(done, total);
                                      }});
  EXPECT_EQ(base::testing::read_bytes(ws.out / "model.gguf"), ws.closure.target);
  // The complete listing is compared, so a temporary file left beside the result would fail here.
  // The mode check after it requires read and write access for the owner and nothing for others.
  EXPECT_EQ(base::testing::names_in(ws.out), std::vector<std::string>{"model.gguf"});
  EXPECT_EQ(base::testing::mode_of(ws.out / "model.gguf") & 0777, 0600u);
  const std::uint64_t size = ws.closure.target.size();
  // At least two reports are needed for the first and last to be separate calls. The first comes
  // with zero bytes done, the last with the full size, and the count never goes backwards in
  // between.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front(), std::make_pair(std::uint64_t{0}, size));
  EXPECT_EQ(calls.back(), std::make_pair(size, size));
  EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end()));

  // The check returns a reference to the very receipt it was given, which the address comparison
  // proves.
  EXPECT_EQ(&verify_gguf_source_closure_receipt(receipt), &receipt);
  EXPECT_EQ(*receipt.find("operation"), Json("restore"));
  EXPECT_EQ(*receipt.find("target"),
            Json(JsonObject{{"bytes", size}, {"sha256", fx::sha256_of(ws.closure.target)}}));
  EXPECT_EQ(*receipt.find("archive_sha256"),
            Json(fx::sha256_of(base::testing::read_bytes(ws.archive))));
  // The receipt names no output: a second restore elsewhere gives the same one.
  EXPECT_EQ(reader.restore(ws.out / "again.gguf"), receipt);
  // A replay is a full restore to a new destination. It returns the receipt of that new run, which
  // must equal the one it was given.
  EXPECT_EQ(reader.replay_receipt(receipt, ws.out / "replayed.gguf"), receipt);

  // Each tensor is also restored alone and compared with its slice of the target. Record offsets
  // count from the start of the GGUF file, so they can be used directly on the target bytes, while
  // progress counts from 0 to the tensor's own length.
  for (const Json& record : ws.closure.manifest.find("target")->find("records")->as_array()) {
    const std::string name(record.find("name")->as_string_view());
    SCOPED_TRACE(name);
    const fs::path out = ws.out / (name + ".bin");
    std::vector<std::uint64_t> done;
    const Json tensor_receipt = reader.restore_tensor(
        name, out, {.progress = [&](std::uint64_t d, std::uint64_t) { done.push_back(d); }});
    const std::uint64_t length = *record.find("length")->to_uint64();
    EXPECT_EQ(base::testing::read_bytes(out),
              slice(ws.closure.target, *record.find("offset")->to_uint64(), length));
    EXPECT_EQ(done.front(), 0u);
    EXPECT_EQ(done.back(), length);
    // A tensor receipt differs from a whole-file one in its target: it also carries the name, and
    // its digest is the record's own rather than that of the file.
    EXPECT_EQ(*tensor_receipt.find("target"),
              Json(JsonObject{
                  {"bytes", length}, {"name", name}, {"sha256", *record.find("target_sha256")}}));
    EXPECT_NO_THROW(verify_gguf_source_closure_receipt(tensor_receipt));
    EXPECT_EQ(reader.replay_receipt(tensor_receipt, ws.out / (name + ".again")), tensor_receipt);
  }
}

TEST(GGUFSourceClosureRestore, ReadsZip64ArchivesAndRootsUnderTheHomeFolder) {
  Workspace ws;
  fs::remove(ws.archive);
  // The archive written by the Workspace is replaced by one that uses the ZIP64 structures even
  // though its size does not call for them. The restore at the end shows that the payloads are
  // found through those fields.
  fx::write_archive(ws.archive, ws.closure, {}, {}, {.force_zip64 = true});
  // Roots and paths written from "~" expand to the home folder before they are compared.
  const base::testing::ScopedEnv home("HOME", ws.root.string());
  GGUFSourceClosurePolicy policy = ws.policy;
  policy.archive_roots = {"~/closures"};
  const GGUFSourceClosureReader reader =
      GGUFSourceClosureReader::open("~/closures/model.closure.zip", ws.source, policy);
  // The reader keeps the expanded path and not the text with the tilde.
  EXPECT_EQ(reader.archive_path(), ws.archive);
  reader.restore(ws.out / "model.gguf");
  EXPECT_EQ(base::testing::read_bytes(ws.out / "model.gguf"), ws.closure.target);
}

TEST(GGUFSourceClosureRestore, ChunkSizesChangeNothingButThePieces) {
  // Chunks of 1 byte, of less than one F32 element or Q8_0 block, and of several blocks.
  for (const std::int64_t chunk : {1, 3, 7, 100, 128, 4096}) {
    SCOPED_TRACE(chunk);
    Workspace ws(fx::sample_closure(), GGUFSourceClosureLimits({.stream_chunk_bytes = chunk}));
    std::uint64_t previous = 0, largest = 0;
    ws.open().restore(ws.out / "model.gguf", {.progress = [&](std::uint64_t done, std::uint64_t) {
                        largest = std::max(largest, done - previous);
                        previous = done;
                      }});
    EXPECT_EQ(base::testing::read_bytes(ws.out / "model.gguf"), ws.closure.target);
    // A derivation step cannot be smaller than one element or block, so with small chunks the
    // pieces exceed the chunk. At chunk 1 a Q8_0 block of 34 bytes passes the bound of 64, while
    // two blocks at once, 68 bytes, would not.
    EXPECT_LE(largest, static_cast<std::uint64_t>(std::max<std::int64_t>(chunk, 64)));
  }
}

TEST(GGUFSourceClosureRestore, DerivedChunksFollowTheStepSizes) {
  fx::ClosureSpec spec;
  // The lengths are chosen so that the last step falls short. Five values widen to 20 bytes of
  // F32, and 96 values make three Q8_0 blocks: 192 source bytes become 3 times 34, or 102, target
  // bytes.
  spec.sources = {{"e", {5}, fx::bf16_ramp(5, 4)}, {"q", {96}, fx::bf16_ramp(96, 5)}};
  spec.tensors = {{.name = "e", .codec = CODEC_F32_EXACT, .source = "e"},
                  {.name = "q", .codec = CODEC_Q8, .source = "q"}};
  const fx::Closure closure = fx::make_closure(spec);
  struct Case {
    std::int64_t chunk;
    const char* tensor;
    std::vector<std::uint64_t> pieces;
  };
  // The F32 step is counted in target bytes and rounded down to whole elements of 4, with at least
  // one: chunk 7 gives 4, chunk 8 gives 8 and leaves 4 at the end. The Q8_0 step is counted in
  // source bytes of 64 per block: chunk 100 holds one block and chunk 128 holds two. Counted in
  // target bytes, 100 would already hold two blocks.
  for (const Case& c : std::vector<Case>{{8, "e", {8, 8, 4}},
                                         {1, "e", {4, 4, 4, 4, 4}},
                                         {7, "e", {4, 4, 4, 4, 4}},
                                         {100, "q", {34, 34, 34}},
                                         {128, "q", {68, 34}}}) {
    SCOPED_TRACE(std::to_string(c.chunk) + " " + c.tensor);
    Workspace ws(closure, GGUFSourceClosureLimits({.stream_chunk_bytes = c.chunk}));
    std::vector<std::uint64_t> pieces;
    std::uint64_t previous = 0;
    ws.open().restore_tensor(c.tensor, ws.out / "t.bin",
                             {.progress = [&](std::uint64_t done, std::uint64_t) {
                               // The opening report has zero bytes done and is no piece. It is
                               // left out so that the list holds only real output steps.
                               if (done != 0) pieces.push_back(done - previous);
                               previous = done;
                             }});
    EXPECT_EQ(pieces, c.pieces);
  }
}

TEST(GGUFSourceClosureRestore, EmptySourceTensorStillRunsItsChecks) {
  fx::ClosureSpec spec;
  // The source holds an empty tensor z beside w. Only w is used by a record, so the source file
  // must be readable with a tensor of zero elements in it.
  spec.sources = {{"z", {0, 7}, {}}, {"w", {2}, fx::bf16_ramp(2, 1)}};
  spec.tensors = {{.name = "w", .codec = CODEC_F32_EXACT, .source = "w"}};
  Workspace ws(fx::make_closure(spec));
  // A contract of length 0 is valid; its digest is still checked when its record streams. Here
  // the F32 record's own contract names a wrong digest that only the restore can see.
  ws.edit([](Json& m) { m["target"]["records"].at(0)["source"]["sha256"] = std::string(64, 'e'); });
  // Opening succeeds although the digest is wrong: at this stage the source as a whole and the
  // tensor's contract agree, and the tensor's bytes are hashed when they are streamed.
  const GGUFSourceClosureReader reader = ws.open();
  expect_refusal([&] { reader.restore(ws.out / "model.gguf"); }, Kind::Integrity,
                 "authoritative source tensor digest mismatch");
  EXPECT_TRUE(base::testing::names_in(ws.out).empty());
}

// ---- Opening refusals
// ----------------------------------------------------------------------------------

TEST(GGUFSourceClosureOpen, RefusesBeforeTouchingAnythingWhenDisabledOrOutsideTheRoots) {
  Workspace ws;
  // Neither path exists, and the default policy is disabled. Getting the disabled message instead
  // of an error about opening a file proves that the switch is tested before the file system is
  // used.
  expect_refusal([&] { GGUFSourceClosureReader::open("/nonexistent/a", "/nonexistent/b"); },
                 Kind::Vellox, "private GGUF source-closure reader is disabled");
  GGUFSourceClosurePolicy policy = ws.policy;
  policy.enabled = false;
  expect_refusal([&] { GGUFSourceClosureReader::open(ws.archive, ws.source, policy); },
                 Kind::Vellox, "private GGUF source-closure reader is disabled");
  // The source is confined before the (valid) archive is opened.
  expect_refusal([&] { GGUFSourceClosureReader::open(ws.archive, ws.root / "x", ws.policy); },
                 Kind::Vellox, "source is outside the explicitly approved roots");
  // With the root list emptied nothing is approved, even for a path that was fine a moment ago. An
  // empty list does not mean that there is no restriction.
  policy = ws.policy;
  policy.archive_roots.clear();
  expect_refusal([&] { GGUFSourceClosureReader::open(ws.archive, ws.source, policy); },
                 Kind::Vellox, "archive is outside the explicitly approved roots");
}

TEST(GGUFSourceClosureOpen, ConfinesPathsLexicallyUnderResolvedRoots) {
  TempDir dir;
  const fs::path root = base::real_path(dir.path());
  // The layout has one approved folder, models, with a real subfolder, a link to a file and a link
  // to a folder inside it. Beside it, alias is a link to models itself, and var is a link to
  // private, so that var/x is a real folder below a linked one.
  base::testing::make_dir(root / "models");
  base::testing::make_dir(root / "models" / "a");
  base::testing::make_dir(root / "real");
  base::testing::write_file(root / "models" / "file", "x");
  base::testing::make_symlink(root / "models" / "file", root / "models" / "link");
  base::testing::make_symlink(root / "real", root / "models" / "sub");
  base::testing::make_symlink(root / "models", root / "alias");
  base::testing::make_dir(root / "private");
  base::testing::make_dir(root / "private" / "x");
  base::testing::make_symlink(root / "private", root / "var");
  const std::vector<fs::path> roots = {root / "models"};
  // The dots are removed by working on the text of the path, giving models/b. Neither b nor the
  // destination in the third check exists yet, which must be allowed because an output is created
  // later.
  EXPECT_EQ(detail::approved_path(root / "models" / "a" / ".." / "b", roots, "output"),
            root / "models" / "b");
  EXPECT_EQ(detail::approved_path(root / "models", roots, "output"), root / "models");
  EXPECT_EQ(detail::approved_path(root / "models" / "not-yet", roots, "output"),
            root / "models" / "not-yet");
  // A root below a linked folder resolves; requests are never resolved, so only the canonical
  // spelling is inside it.
  EXPECT_EQ(detail::approved_path(root / "private" / "x" / "f", {root / "var" / "x"}, "output"),
            root / "private" / "x" / "f");
  expect_refusal(
      [&] { detail::approved_path(root / "var" / "x" / "f", {root / "var" / "x"}, "output"); },
      Kind::Vellox, "output is outside the explicitly approved roots");
  // The first matching root is the one below which components are walked.
  EXPECT_EQ(detail::approved_path(root / "models" / "a" / "f",
                                  {root / "models" / "a", root / "models"}, "output"),
            root / "models" / "a" / "f");
  struct Case {
    fs::path path;
    std::vector<fs::path> roots;
    std::string message;
  };
  // The comparison goes by whole components, so models2 is not inside models although the text
  // begins alike. Going through alias counts as outside, since requests are not followed through
  // links. A link as the last component and a link on the way have separate messages. In the last
  // case the path fits the first root, yet the linked second root still causes a refusal.
  for (const Case& c : std::vector<Case>{
           {root / "models" / "a" / ".." / ".." / "etc", roots,
            "output is outside the explicitly approved roots"},
           {root / "models2" / "x", roots, "output is outside the explicitly approved roots"},
           {root / "alias" / "x", roots, "output is outside the explicitly approved roots"},
           {root / "models" / "x", {}, "output is outside the explicitly approved roots"},
           {root / "models" / "link", roots, "output cannot be a symbolic link"},
           {root / "models" / "sub" / "x", roots, "output path contains a symbolic link"},
           {root / "models" / "x",
            {root / "models", root / "alias"},
            "approved output root cannot be a symbolic link"},
       }) {
    SCOPED_TRACE(c.path.string());
    expect_refusal([&] { detail::approved_path(c.path, c.roots, "output"); }, Kind::Vellox,
                   c.message);
  }
}

TEST(GGUFSourceClosureOpen, OpensOnlyRegularFilesAndNeverWaitsOnAPipe) {
  TempDir dir;
  // A named pipe is a case where opening alone can go wrong: a plain open for reading waits for a
  // writer. The file type can only be judged once the open has returned.
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer ever comes: a blocking open would hang here.
  expect_refusal([&] { detail::open_private_input(fifo); }, Kind::Vellox,
                 "private GGUF closure input is not a regular file");
  expect_refusal([&] { detail::open_private_input(dir.path()); }, Kind::Vellox,
                 "private GGUF closure input is not a regular file");
  base::testing::write_file(dir / "f", "abc");
  base::testing::make_symlink(dir / "f", dir / "l");
  // A link to a good file and a missing file end in the same message. The difference remains
  // available in the nested system error, and the check on it would also fail if nothing were
  // nested.
  for (const fs::path& path : {dir / "l", dir / "missing"}) {
    try {
      detail::open_private_input(path);
      ADD_FAILURE() << path;
    } catch (const errors::VelloxError& error) {
      EXPECT_STREQ(error.what(), "cannot open private GGUF closure input safely");
      EXPECT_THROW(std::rethrow_if_nested(error), std::system_error);  // the cause is kept
    }
  }
  detail::InputHandle input = detail::open_private_input(dir / "f");
  // Hashing in pieces of one byte must give the same digest as hashing the whole. The next line
  // requires the handle's offset to be 0 afterwards, so hashing does not disturb later users of
  // the same handle.
  EXPECT_EQ(detail::handle_sha256(input.fd.get(), 1), fx::sha256_of(base::to_bytes("abc")));
  EXPECT_EQ(::lseek(input.fd.get(), 0, SEEK_CUR), 0);
  EXPECT_NO_THROW(detail::require_unchanged(dir / "f", input.fingerprint));
  // The file grows from 3 to 4 bytes, so the fingerprint differs by size even where two writes
  // fall within one tick of the file time.
  base::testing::write_file(dir / "f", "abcd");
  expect_refusal([&] { detail::require_unchanged(dir / "f", input.fingerprint); }, Kind::Integrity,
                 "private GGUF closure input changed during the operation");
  fs::remove(dir / "f");
  expect_refusal([&] { detail::require_unchanged(dir / "f", input.fingerprint); }, Kind::Integrity,
                 "private GGUF closure input disappeared");
}

TEST(GGUFSourceClosureOpen, RefusesUnsoundArchives) {
  struct Case {
    const char* name;
    std::function<void(Workspace&)> spoil;
    Kind kind;
    std::string message;
  };
  // Builds a spoiling step that adds one member to the archive. The inner lambda copies the name
  // and mode because it runs long after this call has returned.
  const auto extra = [](std::string name, std::uint32_t mode = 0600) {
    return [=](Workspace& ws) { ws.write({{format::zip_info(name, mode), base::to_bytes("x")}}); };
  };
  // Rows that damage one aspect of the archive, source or manifest. Order matters in several of
  // them: a manifest with both a repeated key and bad UTF-8 must be reported as bad UTF-8, so the
  // encoding of the whole text is judged before any key. The two rows with a plain extra member
  // show that a mode of 0 and bare permission bits both count as a regular file, so such a member
  // is refused only for not being declared.
  for (const Case& c : std::vector<Case>{
           {"not a ZIP", [](Workspace& ws) { base::testing::write_file(ws.archive, "not a zip"); },
            Kind::Format, "GGUF source closure ZIP framing is invalid"},
           {"a repeated member", extra(std::string(MANIFEST)), Kind::Format,
            "GGUF source closure repeats a ZIP member"},
           // Code page 437 0x82 and the UTF-8 "é" of a flagged name are the same text.
           {"a repeated name in two encodings",
            [](Workspace& ws) {
              ws.write({{format::zip_info("caf\x82"), base::to_bytes("a")},
                        {format::zip_info("caf\u00e9"), base::to_bytes("b")}});
              // Byte 9 is the upper half of the flags. Clearing it removes bit 11, which marks a
              // name as UTF-8, so the byte 0x82 is read in code page 437, where it is é. The two
              // names differ in bytes but are equal as text.
              patch_central(ws.archive, "caf\x82", [](std::uint8_t* record) { record[9] = 0; });
            },
            Kind::Format, "GGUF source closure repeats a ZIP member"},
           {"a symbolic-link member", extra("notes.txt", 0120777), Kind::Format,
            "GGUF source closure ZIP members must be regular files"},
           {"a directory member", extra("payloads/"), Kind::UnsafePath,
            "non-canonical archive path: 'payloads/'"},
           {"an undeclared member", extra("notes.txt", 0), Kind::Format,
            "GGUF source closure contains undeclared ZIP members"},
           {"a member with permission bits only", extra("notes.txt", 0600), Kind::Format,
            "GGUF source closure contains undeclared ZIP members"},
           {"a manifest that is no JSON", [](Workspace& ws) { ws.write({}, "{\"format\":"); },
            Kind::Format, "GGUF source closure manifest is not valid UTF-8 JSON"},
           {"bytes that are not UTF-8 after a repeated key",
            [](Workspace& ws) { ws.write({}, "{\"a\":1,\"a\":2,\"b\":\"\xFF\"}"); }, Kind::Format,
            "GGUF source closure manifest is not valid UTF-8 JSON"},
           {"a repeated key in a nested object",
            [](Workspace& ws) { ws.write({}, "{\"a\":{\"k\":1,\"k\":2}}"); }, Kind::Format,
            "GGUF source closure manifest repeats key 'k'"},
           {"a manifest with a byte-order mark",
            [](Workspace& ws) {
              ws.write({}, "\xEF\xBB\xBF" + format::canonical_json(ws.closure.manifest));
            },
            Kind::Format, "GGUF source closure manifest is not valid UTF-8 JSON"},
           {"a manifest altered after its CRC-32",
            [](Workspace& ws) {
              Bytes bytes = base::testing::read_bytes(ws.archive);
              const std::string text(bytes.begin(), bytes.end());
              // Members are stored without compression, so the manifest's text can be found
              // directly in the archive. Changing one letter keeps all lengths and offsets valid
              // and leaves the CRC-32 as the thing that no longer fits; it is refused before the
              // text is read as JSON.
              bytes[text.find("vellox-gguf-source-closure\"")] = 'V';
              base::testing::write_file(ws.archive, bytes);
            },
            Kind::Format, "GGUF source closure ZIP framing is invalid"},
           {"a compressed manifest",
            [](Workspace& ws) {
              // Byte 10 holds the compression method and 8 means deflate. The data itself remains
              // stored, so the refusal comes from the declared method.
              patch_central(ws.archive, std::string(MANIFEST),
                            [](std::uint8_t* record) { record[10] = 8; });
            },
            Kind::Format, "GGUF source closure manifest is absent or unsafe"},
           {"an encrypted payload",
            [](Workspace& ws) {
              // Bit 0 of the flags marks a member as encrypted. The other flag bits are kept, so
              // this is the only property that changes.
              patch_central(ws.archive, ws.closure.payloads.begin()->first,
                            [](std::uint8_t* record) { record[8] |= 1; });
            },
            Kind::Format, "GGUF source closure members must be unencrypted ZIP_STORED data"},
           {"a deflated payload",
            [](Workspace& ws) {
              patch_central(ws.archive, ws.closure.payloads.begin()->first,
                            [](std::uint8_t* record) { record[10] = 8; });
            },
            Kind::Format, "GGUF source closure members must be unencrypted ZIP_STORED data"},
           {"no manifest",
            [](Workspace& ws) {
              // Builds a valid ZIP with all payloads and no manifest. It shares its message with
              // the compressed manifest above, as both leave no usable manifest.
              fs::remove(ws.archive);
              base::ZipWriter writer(ws.archive);
              for (const auto& [name, stored] : ws.closure.payloads) {
                writer.add(format::zip_info(name), stored);
              }
              writer.finish();
            },
            Kind::Format, "GGUF source closure manifest is absent or unsafe"},
           {"a source of another size",
            [](Workspace& ws) { base::testing::write_file(ws.source, "x"); }, Kind::Integrity,
            "authoritative source does not match the closure binding"},
           {"a source with one byte changed",
            [](Workspace& ws) {
              // The flipped bit is in the last byte, so the size and the Safetensors header stay
              // as they were and only the digest can tell the two files apart.
              Bytes changed = ws.closure.source;
              changed.back() ^= 1;
              base::testing::write_file(ws.source, changed);
            },
            Kind::Integrity, "authoritative source does not match the closure binding"},
       }) {
    SCOPED_TRACE(c.name);
    // A new workspace for each case, since the spoiling steps change files on disk and one case
    // must not inherit the damage of another.
    Workspace ws;
    c.spoil(ws);
    expect_refusal([&] { ws.open(); }, c.kind, c.message);
  }
}

TEST(GGUFSourceClosureOpen, AppliesTheArchiveAndMemberLimits) {
  Workspace ws;
  // The limits are taken from the real sizes, so each pair of rows tests the exact border: the
  // size itself is accepted and one byte less is refused.
  const auto size = static_cast<std::int64_t>(fs::file_size(ws.archive));
  const auto manifest_size =
      static_cast<std::int64_t>(format::canonical_json(ws.closure.manifest).size());
  struct Case {
    const char* name;
    GGUFSourceClosureLimits::Fields fields;
    std::string message;  // empty: opens
  };
  for (const Case& c : std::vector<Case>{
           {"archive at its limit", {.max_archive_bytes = size}, ""},
           {"archive above",
            {.max_archive_bytes = size - 1},
            "GGUF source closure exceeds the archive safety limit"},
           {"manifest at its limit", {.max_manifest_bytes = manifest_size}, ""},
           {"manifest above",
            {.max_manifest_bytes = manifest_size - 1},
            "GGUF source closure manifest is absent or unsafe"},
       }) {
    SCOPED_TRACE(c.name);
    GGUFSourceClosurePolicy policy = ws.policy;
    policy.limits = GGUFSourceClosureLimits(c.fields);
    if (c.message.empty()) {
      EXPECT_NO_THROW(GGUFSourceClosureReader::open(ws.archive, ws.source, policy));
    } else {
      expect_refusal([&] { GGUFSourceClosureReader::open(ws.archive, ws.source, policy); },
                     Kind::Format, c.message);
    }
  }

  // A source file grown past the limit that its own binding still fits.
  {
    GGUFSourceClosurePolicy policy = ws.policy;
    policy.limits = GGUFSourceClosureLimits(
        {.max_source_bytes = static_cast<std::int64_t>(ws.closure.source.size())});
    // The file is one byte longer than the limit while the size named in the manifest still fits
    // it. The limit message must win over the one for a mismatch, so an oversized source is turned
    // away before it is compared with its binding.
    Bytes grown = ws.closure.source;
    grown.push_back(0);
    base::testing::write_file(ws.source, grown);
    expect_refusal([&] { GGUFSourceClosureReader::open(ws.archive, ws.source, policy); },
                   Kind::Format, "GGUF source exceeds the source safety limit");
    base::testing::write_file(ws.source, ws.closure.source);
  }

  // The member count is bounded by 4 x max_records + 2, whatever the manifest holds: exactly that
  // many pass the count (and fail later), one more fails it, and a repeated name is named first.
  const std::size_t members = ws.closure.payloads.size() + 1;
  // Picks a record limit whose member bound lies a little above the archive's real member count,
  // leaving room for extras. With 10 members, for instance, (10 - 2 + 3) / 4 + 1 is 3 and the
  // bound is 4 * 3 + 2 = 14, so 4 extra members reach it exactly. The integer division rounds up
  // because 3 is added first.
  const std::size_t records = (members - 2 + 3) / 4 + 1;
  const std::size_t bound = 4 * records + 2;
  // Writes the archive again with that many differently named extra members. With repeat set, one
  // more is added under the name of the first, so the count grows by one as well.
  const auto with_extras = [&](std::size_t count, bool repeat) {
    std::vector<std::pair<base::ZipMemberHeader, Bytes>> extras;
    for (std::size_t i = 0; i < count; ++i) {
      extras.push_back({format::zip_info("extra-" + std::to_string(i)), base::to_bytes("x")});
    }
    if (repeat) extras.push_back({format::zip_info("extra-0"), base::to_bytes("x")});
    ws.write(extras);
  };
  GGUFSourceClosurePolicy policy = ws.policy;
  policy.limits = GGUFSourceClosureLimits({.max_records = static_cast<std::int64_t>(records)});
  const auto open = [&] { GGUFSourceClosureReader::open(ws.archive, ws.source, policy); };
  with_extras(bound - members, false);
  // An archive exactly at the bound passes the count and fails on a later rule. Which one depends
  // on the limit: the sample closure has five records, so a limit below 5 stops at the record
  // count, and a higher one gets as far as the undeclared members.
  expect_refusal(open, Kind::Format,
                 records >= 5
                     ? "GGUF source closure contains undeclared ZIP members"
                     : "GGUF source closure records are missing or exceed the safety limit");
  with_extras(bound - members + 1, false);
  expect_refusal(open, Kind::Format,
                 "GGUF source closure ZIP member count exceeds the safety limit");
  with_extras(bound - members + 1, true);
  expect_refusal(open, Kind::Format, "GGUF source closure repeats a ZIP member");
}

TEST(GGUFSourceClosureOpen, BindsTheSourceTensorsToTheirContracts) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string message;
  };
  // The changed manifests are sealed again and agree with themselves, so only the comparison with
  // the source file can refuse them. The shapes [4,32,1] and [32,4] hold 128 elements just as
  // [4,32] does, so the byte length still fits and the dimensions have to be compared one by one.
  for (const Case& c : std::vector<Case>{
           {"a tensor the source lacks",
            [](Json& m) { m["target"]["records"].at(1)["source"]["name"] = "missing"; },
            "authoritative source omits a required tensor"},
           {"a shape with an extra unit dimension",
            [](Json& m) {
              m["target"]["records"].at(1)["source"]["shape"] = base::parse_json("[4,32,1]");
            },
            "authoritative source tensor contract is incompatible"},
           {"a transposed shape",
            [](Json& m) {
              m["target"]["records"].at(1)["source"]["shape"] = base::parse_json("[32,4]");
            },
            "authoritative source tensor contract is incompatible"},
       }) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    ws.edit(c.change);
    expect_refusal([&] { ws.open(); }, Kind::Integrity, c.message);
  }
}

TEST(GGUFSourceClosureOpen, InspectionDescribesTheValidatedClosure) {
  Workspace ws;
  const GGUFSourceClosureReader reader = ws.open();
  Json document = reader.inspect();
  // The counts add up to 1 + 1 + 2 + 1 = 5, which matches the number of tensors reported for the
  // target further down.
  EXPECT_EQ(base::write_json(*document.find("codec_counts")),
            R"({"bf16-f32-widen-v1":1,"bf16-f32-widen-xor-v1":1,)"
            R"("bf16-q8_0-scale-xor-code-sub-v1":2,"independent-zlib-v1":1})");
  std::vector<std::string> keys;
  // The list is compared in order, so this pins the sorted order of the members as well as their
  // names.
  for (const base::JsonMember& member : document.as_object()) keys.emplace_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"access", "archive_sha256", "codec_counts", "format",
                                            "generator", "private_reader_only", "source", "target",
                                            "version"}));
  EXPECT_EQ(*document.find("target"), Json(JsonObject{{"bytes", ws.closure.target.size()},
                                                      {"sha256", fx::sha256_of(ws.closure.target)},
                                                      {"tensors", 5}}));
  EXPECT_EQ(*document.find("source"), *ws.closure.manifest.find("source"));
  // The returned document belongs to the caller. Changing it must not reach the reader, which a
  // second inspection shows.
  document["generator"]["writer"]["id"] = "changed";
  EXPECT_EQ(reader.inspect().find("generator")->find("writer")->find("id")->as_string_view(),
            "vellox-test");
}

// ---- Manifest refusals
// ----------------------------------------------------------------------------------

TEST(GGUFSourceClosureManifest, RefusesEachBrokenRuleWithItsMessage) {
  using Change = std::function<void(Json&)>;
  const auto rec = [](Json& m, std::size_t i) -> Json& { return m["target"]["records"].at(i); };
  struct Case {
    const char* name;
    Change change;
    Kind kind;
    std::string message;
    // True for most rows: the manifest is sealed after the change, so its digests agree and the
    // check meant by the row is reached. Rows about the digests themselves turn it off.
    bool reseal = true;
  };
  // A name in the canonical form, 64 hexadecimal digits and the right ending, that no member in
  // the archive has. It gets past the check of the form and fails only for being absent.
  const std::string undeclared_name = "payloads/" + std::string(64, 'f') + ".zlib";
  // Each row breaks one rule and gives the message that must come of it. Many values are near
  // misses: 1 for true and 0 for false show that flags are not compared by number, and 5.0 shows
  // that a length must be written as an integer. The rows also fix the wording with which a record
  // is named, such as record token_embd.weight.payloads[0], so that a user can find the faulty
  // place.
  for (const Case& c : std::vector<Case>{
           {"a tenth member", [](Json& m) { m["extra"] = 1; }, Kind::Format,
            "GGUF source closure manifest fields do not match the versioned contract"},
           {"version 2", [](Json& m) { m["version"] = 2; }, Kind::Format,
            "unsupported GGUF source closure format or version"},
           {"private_reader_only 1", [](Json& m) { m["private_reader_only"] = 1; }, Kind::Format,
            "GGUF source closure v1 must remain private and reader-only"},
           {"predictor materialization 0",
            [](Json& m) { m["access"]["predictor_materialization"] = 0; }, Kind::Format,
            "GGUF source closure access semantics are unsupported"},
           {"another compression", [](Json& m) { m["compression"]["codec"] = "zstd"; },
            Kind::Format, "GGUF source closure compression contract is unsupported"},
           {"an upper-case manifest digest",
            [](Json& m) { m["manifest_sha256"] = std::string(64, 'A'); }, Kind::Format,
            "manifest_sha256 must be a lowercase SHA-256 digest", false},
           {"a value changed without resealing", [](Json& m) { m["target"]["gguf_version"] = 2; },
            Kind::Integrity, "GGUF source closure manifest digest is inconsistent", false},
           {"a writer changed with only the manifest digest redone",
            [](Json& m) {
              // The manifest digest is redone by hand and the generator's own digest is left
              // alone. The first check passes, so the second one is seen to work by itself.
              m["generator"]["writer"]["id"] = "other";
              m["manifest_sha256"] = detail::manifest_digest(m);
            },
            Kind::Integrity, "GGUF source closure generator binding is inconsistent", false},
           {"a source of another format", [](Json& m) { m["source"]["format"] = "gguf"; },
            Kind::Format, "GGUF source closure v1 requires a Safetensors source"},
           {"a writer version that is a number",
            [](Json& m) { m["generator"]["writer"]["version"] = 1; }, Kind::Format,
            "generator.writer.version is not a bounded identifier"},
           {"target bytes 0", [](Json& m) { m["target"]["bytes"] = 0; }, Kind::Format,
            "target.bytes must be an integer in [1, 17592186044416]"},
           {"gguf_version 4", [](Json& m) { m["target"]["gguf_version"] = 4; }, Kind::Format,
            "GGUF source closure target version is unsupported"},
           {"no records", [](Json& m) { m["target"]["records"] = Json::array(); }, Kind::Format,
            "GGUF source closure records are missing or exceed the safety limit"},
           {"a repeated record name", [&](Json& m) { rec(m, 1)["name"] = "token_embd.weight"; },
            Kind::Format, "GGUF source closure tensor names must be non-empty and unique"},
           {"an unknown codec", [&](Json& m) { rec(m, 0)["codec"] = "gzip"; }, Kind::Format,
            "unsupported GGUF source closure tensor codec: gzip"},
           {"type id 256", [&](Json& m) { rec(m, 0)["type_id"] = 256; }, Kind::Format,
            "record token_embd.weight.type_id must be an integer in [0, 255]"},
           {"type id without a row", [&](Json& m) { rec(m, 0)["type_id"] = 4; }, Kind::Format,
            "record token_embd.weight GGML type is inconsistent"},
           {"a shape holding true",
            [&](Json& m) { rec(m, 0)["shape"] = base::parse_json("[true]"); }, Kind::Format,
            "record token_embd.weight shape is invalid"},
           {"a Q4_0 tensor of 48 elements",
            [&](Json& m) {
              // Type, name and shape are set together so that they agree with one another. Q4_0
              // packs 32 elements into a block, and 48 elements would be one and a half blocks,
              // which has no valid byte length.
              rec(m, 0)["type_id"] = 2;
              rec(m, 0)["dtype"] = "Q4_0";
              rec(m, 0)["shape"] = base::parse_json("[48]");
            },
            Kind::Format, "record token_embd.weight length does not match its GGML type and shape"},
           {"an offset one past the layout",
            [&](Json& m) { rec(m, 0)["offset"] = *rec(m, 0).find("offset")->to_uint64() + 1; },
            Kind::Format, "GGUF source closure target layout is not contiguous"},
           {"a suffix dropped", [](Json& m) { m["target"]["suffix"] = nullptr; }, Kind::Format,
            "GGUF source closure records do not cover the target"},
           {"an exact record with a payload",
            [&](Json& m) {
              // Borrows a well-formed payload from record 0, so the fault is that the exact codec
              // has a payload at all and not that the payload is malformed.
              rec(m, 2)["payloads"] =
                  base::JsonArray{*rec(m, 0).find("payloads")->as_array().begin()};
            },
            Kind::Format, "BF16-to-F32 exact record is inconsistent"},
           {"Q8 corrections swapped",
            [&](Json& m) {
              // The two corrections are told apart by position. The tensor has 128 elements, or
              // four blocks, which need 8 bytes for scales and 128 for codes, so after the swap
              // neither place holds the right amount.
              base::JsonArray& payloads = rec(m, 1)["payloads"].as_array();
              std::swap(payloads[0], payloads[1]);
            },
            Kind::Format, "BF16-to-Q8_0 record is inconsistent"},
           {"an independent record with a source",
            [&](Json& m) { rec(m, 0)["source"] = *rec(m, 1).find("source"); }, Kind::Format,
            "independent GGUF records require exactly one payload"},
           {"a lower-case source dtype", [&](Json& m) { rec(m, 1)["source"]["dtype"] = "bf16"; },
            Kind::Format, "GGUF source closure v1 accepts only BF16 source tensors"},
           {"a source length that is not its shape's",
            [&](Json& m) {
              // Two faults at once: 16 is not the 256 bytes that 4 * 32 values of two bytes need,
              // and the digest is in upper case. The length message must come first.
              rec(m, 1)["source"]["length"] = 16;
              rec(m, 1)["source"]["sha256"] = std::string(64, 'A');
            },
            Kind::Format, "record blk.0.attn.weight.source BF16 length does not match its shape"},
           {"a source shape of nine dimensions",
            [&](Json& m) {
              // Nine dimensions of 1 still multiply to one element, so the refusal is for the
              // number of dimensions and not for the size.
              rec(m, 1)["source"]["shape"] = base::parse_json("[1,1,1,1,1,1,1,1,1]");
            },
            Kind::Format, "record blk.0.attn.weight.source.shape is invalid"},
           {"a payload name in upper case",
            [&](Json& m) {
              rec(m, 0)["payloads"].at(0)["member"] = "payloads/" + std::string(64, 'A') + ".zlib";
            },
            Kind::Format, "record token_embd.weight.payloads[0] member is not canonical"},
           {"a raw length of 0", [&](Json& m) { rec(m, 0)["payloads"].at(0)["raw_bytes"] = 0; },
            Kind::Format, "GGUF source closure payloads must be non-empty"},
           {"a raw length of 5.0", [&](Json& m) { rec(m, 0)["payloads"].at(0)["raw_bytes"] = 5.0; },
            Kind::Format,
            "record token_embd.weight.payloads[0].raw_bytes must be an integer in [0, "
            "4398046511104]"},
           {"two declarations of one member that differ",
            [&](Json& m) {
              // The order of the three statements makes the conflict. The copy in gap_before is
              // taken while the digest is all zeros, and the suffix is changed afterwards, so two
              // descriptors name the same member and claim different raw content.
              m["target"]["suffix"]["raw_sha256"] = std::string(64, '0');
              rec(m, 0)["gap_before"] = *m.find("target")->find("suffix");
              m["target"]["suffix"]["raw_sha256"] = std::string(64, '1');
            },
            Kind::Format, "GGUF source closure payload member has conflicting declarations"},
           {"a declared member that is absent",
            [&](Json& m) { m["target"]["prefix"]["member"] = undeclared_name; }, Kind::Format,
            "target.prefix member is absent"},
           {"a stored length that disagrees with the ZIP",
            [&](Json& m) {
              m["target"]["prefix"]["stored_bytes"] =
                  *m.find("target")->find("prefix")->find("stored_bytes")->to_uint64() + 1;
            },
            Kind::Format, "target.prefix stored length is inconsistent"},
       }) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    ws.edit(c.change, c.reseal);
    expect_refusal([&] { ws.open(); }, c.kind, c.message);
  }
}

TEST(GGUFSourceClosureManifest, DigestIgnoresMemberOrderAndWhitespace) {
  Workspace ws;
  // Pretty-printed with the members in another order: the same manifest digest.
  JsonObject reversed;
  const auto& members = ws.closure.manifest.as_object().members();
  // Inserting in reverse gives the same members in another order. The text is not sealed again, so
  // opening it proves that the digest is taken over a normal form and not over the bytes in the
  // archive.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    reversed.insert_or_assign(it->key, it->value);
  }
  ws.write({}, base::write_json(Json(reversed), {.indent = 2}));
  EXPECT_NO_THROW(ws.open());
  // "version" compares by value: 1.0 is 1.
  ws.edit([](Json& m) { m["version"] = 1.0; });
  EXPECT_NO_THROW(ws.open());
}

// ---- Streaming faults
// -----------------------------------------------------------------------------------

// A closure of one independent tensor whose payload member holds `stored`.
fx::Closure independent_closure(const Bytes& stored, const Bytes& raw,
                                std::uint64_t declared_raw_bytes) {
  fx::ClosureSpec spec;
  // One independent tensor and no source tensors, so a restore of it depends on its payload stream
  // alone. The raw bytes given here also fix the raw digest that the descriptor keeps.
  spec.tensors = {{.name = "t", .codec = CODEC_INDEPENDENT, .type_id = 24, .independent = raw}};
  fx::Closure closure = fx::make_closure(spec);
  Json& descriptor = closure.manifest["target"]["records"].at(0)["payloads"].at(0);
  // Copied into a string of its own because the field it comes from is overwritten a few lines
  // below, which would leave a view pointing at replaced text.
  const std::string old_member(descriptor.find("member")->as_string_view());
  closure.payloads.erase(old_member);
  // The replacement member is named after its own digest, and its stored size and digest are set
  // to match. Opening therefore finds nothing wrong, and only unpacking the stream can show that
  // the content is not what was declared.
  const std::string member = "payloads/" + fx::sha256_of(stored) + ".zlib";
  closure.payloads[member] = stored;
  descriptor["member"] = member;
  descriptor["stored_bytes"] = stored.size();
  descriptor["stored_sha256"] = fx::sha256_of(stored);
  descriptor["raw_bytes"] = declared_raw_bytes;
  // Has to come last: a change to the descriptor after sealing would be refused at opening for its
  // digest.
  fx::seal(closure.manifest);
  return closure;
}

TEST(GGUFSourceClosurePayloads, RefusesPayloadsThatDoNotHoldWhatTheyDeclare) {
  const Bytes raw(64, 7);
  const Bytes stream = base::zlib_compress(raw, 6);
  Bytes with_tail = stream;
  with_tail.push_back(0);
  // Three bytes are missing from the four-byte checksum at the end. All the data can be unpacked,
  // but the stream never reaches its end, which is a different state from damaged data.
  Bytes cut(stream.begin(), stream.end() - 3);
  Bytes corrupt = stream;
  corrupt[corrupt.size() - 1] ^= 0xFF;  // the Adler-32 trailer
  const Bytes longer = base::zlib_compress(Bytes(65, 7), 6);
  const Bytes shorter = base::zlib_compress(Bytes(63, 7), 6);
  struct Case {
    const char* name;
    Bytes stored;
    std::int64_t chunk;
    std::string message;
  };
  // The first two rows store the same bytes and differ in the chunk alone. At 4096 the extra byte
  // arrives together with the end of the stream; when the chunk equals the stream's length, the
  // stream ends with its piece and the extra byte is left over in the member. Each way of noticing
  // it has its own message. The too-short stream is likewise read whole and byte by byte.
  for (const Case& c : std::vector<Case>{
           {"trailing bytes in the same piece", with_tail, 4096,
            "GGUF source closure payload has trailing compressed data"},
           {"trailing bytes at a piece boundary", with_tail,
            static_cast<std::int64_t>(stream.size()),
            "GGUF source closure payload has trailing member bytes"},
           {"a cut stream", cut, 4096, "GGUF source closure payload is truncated"},
           {"a corrupt trailer", corrupt, 4096, "GGUF source closure zlib payload is corrupt"},
           {"one byte too many", longer, 4096,
            "GGUF source closure payload expands beyond its limit"},
           {"one byte too few", shorter, 4096,
            "GGUF source closure payload has the wrong raw length"},
           {"one byte too few, in single bytes", shorter, 1,
            "GGUF source closure payload has the wrong raw length"},
       }) {
    SCOPED_TRACE(c.name);
    fx::Closure closure = independent_closure(c.stored, raw, raw.size());
    Workspace ws(closure, GGUFSourceClosureLimits({.stream_chunk_bytes = c.chunk}));
    // Opening is outside the expected refusal on purpose: it must succeed, since payloads are
    // unpacked only when a tensor is restored.
    const GGUFSourceClosureReader reader = ws.open();
    expect_refusal([&] { reader.restore_tensor("t", ws.out / "t.bin"); }, Kind::Integrity,
                   c.message);
    EXPECT_TRUE(base::testing::names_in(ws.out).empty());
  }
}

TEST(GGUFSourceClosurePayloads, ChecksBothDigestsAndConsumption) {
  Workspace ws;
  // Sets a raw digest that the content does not have and seals the manifest again, so the stored
  // bytes and their own digest remain valid.
  ws.edit([](Json& m) {
    m["target"]["records"].at(0)["payloads"].at(0)["raw_sha256"] = std::string(64, '0');
  });
  // The raw digest only fails once every byte was handed out: at the tensor's end.
  const GGUFSourceClosureReader reader = ws.open();
  expect_refusal([&] { reader.restore(ws.out / "model.gguf"); }, Kind::Integrity,
                 "GGUF source closure raw payload digest mismatch");

  Workspace direct;
  const GGUFSourceClosureReader opened = direct.open();
  detail::InputHandle archive = detail::open_private_input(direct.archive);
  const detail::Package package = detail::open_package(archive.fd.get());
  const Json& prefix = *direct.closure.manifest.find("target")->find("prefix");
  const std::uint64_t raw = *prefix.find("raw_bytes")->to_uint64();
  // Pieces of 8 bytes make the member arrive in several reads, so a reader has to keep its place
  // between calls.
  detail::PayloadReader reader_a(package, prefix, 8);
  detail::PayloadReader reader_b(package, prefix, 8);  // two readers of one member, side by side
  // Asking for nothing is allowed and gives nothing, whereas a negative length is refused as going
  // beyond the contract and does not harm the reader.
  EXPECT_TRUE(reader_a.read_exact(0).empty());
  expect_refusal([&] { reader_a.read_exact(-1); }, Kind::Integrity,
                 "GGUF source closure payload read exceeds its contract");
  // One reader stops after 5 bytes, the other then reads the whole member, and both must have the
  // right bytes. They share the archive handle, so this would fail if a reader relied on the
  // handle's offset.
  const Bytes head = reader_a.read_exact(5);
  EXPECT_EQ(reader_b.read_exact(static_cast<std::int64_t>(raw)),
            slice(direct.closure.target, 0, raw));
  EXPECT_EQ(head, slice(direct.closure.target, 0, 5));
  // Five bytes have been read and the rest is still there, so finishing is refused. Reading the
  // full length now is refused too, as it is five bytes more than remain.
  expect_refusal([&] { reader_a.finish(); }, Kind::Integrity,
                 "GGUF source closure payload was not consumed exactly");
  expect_refusal([&] { reader_a.read_exact(static_cast<std::int64_t>(raw)); }, Kind::Integrity,
                 "GGUF source closure payload read exceeds its contract");
  EXPECT_NO_THROW(reader_b.finish());
  // Closing is done twice to show that the second call is harmless.
  reader_b.close();
  reader_b.close();

  Json wrong = prefix;
  wrong["stored_sha256"] = std::string(64, '0');
  detail::PayloadReader reader_c(package, wrong, 1 << 20);
  // The whole member fits one piece, so its end (and the stored digest) comes with the first read.
  expect_refusal([&] { reader_c.read_exact(1); }, Kind::Integrity,
                 "GGUF source closure stored payload digest mismatch");
}

TEST(GGUFSourceClosureSource, ReadsWithinTheTensorAndProvesItsDigest) {
  TempDir dir;
  const Bytes file = base::to_bytes("0123456789abcdef");
  base::testing::write_file(dir / "s", file);
  const detail::InputHandle input = detail::open_private_input(dir / "s");
  // The tensor starts at offset 4 and has 6 bytes, three BF16 values, so within the file it covers
  // the text 456789 and nothing on either side of it.
  const safetensors::TensorDescriptor descriptor{"t", "BF16", {3}, 4, 6};
  const std::string digest = fx::sha256_of(slice(file, 4, 6));
  detail::SourceTensorReader reader(descriptor, digest, input.fd.get());
  EXPECT_TRUE(reader.read_exact(0).empty());
  EXPECT_EQ(reader.read_exact(4), base::to_bytes("4567"));
  ::lseek(input.fd.get(), 11, SEEK_SET);  // another reader moving the shared handle
  // Two bytes are left, so asking for three is refused. The refusal consumes nothing: the read of
  // two below still gets 89, and finishing then succeeds although an earlier attempt was turned
  // down.
  expect_refusal([&] { reader.read_exact(3); }, Kind::Integrity,
                 "GGUF source tensor read exceeds its contract");
  expect_refusal([&] { reader.finish(); }, Kind::Integrity,
                 "authoritative source tensor was not consumed exactly");
  EXPECT_EQ(reader.read_exact(2), base::to_bytes("89"));
  EXPECT_NO_THROW(reader.finish());

  detail::SourceTensorReader wrong(descriptor, std::string(64, '0'), input.fd.get());
  wrong.read_exact(6);
  expect_refusal([&] { wrong.finish(); }, Kind::Integrity,
                 "authoritative source tensor digest mismatch");
  // Cut to 7 bytes, the file has only 3 of the tensor's 6 left. The short read is reported as a
  // changed source and not as a short tensor, because the file held the full range when it was
  // opened.
  ASSERT_EQ(::truncate((dir / "s").c_str(), 7), 0);
  detail::SourceTensorReader cut(descriptor, digest, input.fd.get());
  expect_refusal([&] { cut.read_exact(6); }, Kind::Integrity,
                 "authoritative source changed while reading a tensor");
}

// ---- Restore refusals and publication
// -------------------------------------------------------------------

TEST(GGUFSourceClosureRestore, RefusesDestinationsAndChangedInputs) {
  Workspace ws;
  const GGUFSourceClosureReader reader = ws.open();
  // A file and a folder both count as a taken destination. The checks after the refusals make sure
  // that the file keeps its content and that no temporary is left.
  base::testing::write_file(ws.out / "taken.gguf", "mine");
  base::testing::make_dir(ws.out / "folder");
  expect_refusal([&] { reader.restore(ws.out / "taken.gguf"); }, Kind::Vellox,
                 "GGUF source closure restore destination already exists");
  expect_refusal([&] { reader.restore(ws.out / "folder"); }, Kind::Vellox,
                 "GGUF source closure restore destination already exists");
  expect_refusal([&] { reader.restore(ws.out / "missing" / "x.gguf"); }, Kind::Vellox,
                 "GGUF source closure output parent is missing or unsafe");
  expect_refusal([&] { reader.restore(ws.root / "x.gguf"); }, Kind::Vellox,
                 "output is outside the explicitly approved roots");
  // Tensor names are compared with case: the record is called token_embd.weight, so the capital
  // letter makes it unknown.
  expect_refusal([&] { reader.restore_tensor("Token_embd.weight", ws.out / "t.bin"); },
                 Kind::Vellox, "GGUF source closure tensor is not present");
  EXPECT_EQ(base::testing::read_file(ws.out / "taken.gguf"), "mine");
  EXPECT_EQ(base::testing::names_in(ws.out), (std::vector<std::string>{"folder", "taken.gguf"}));

  // A new modification time with the same bytes.
  const struct timespec later[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, ws.source.c_str(), later, 0), 0);
  expect_refusal([&] { reader.restore(ws.out / "a.gguf"); }, Kind::Integrity,
                 "GGUF source closure inputs changed after validation");

  // The same device, inode, size and time, with other bytes.
  Workspace same;
  const GGUFSourceClosureReader second = same.open();
  struct stat before {};
  ASSERT_EQ(::stat(same.archive.c_str(), &before), 0);
  Bytes bytes = base::testing::read_bytes(same.archive);
  bytes[bytes.size() - 30] ^= 1;
  {
    // Writes into the existing file instead of replacing it, which keeps the inode and the size.
    // The times are put back after the write, because writing sets a new modification time.
    base::UniqueFd fd(::open(same.archive.c_str(), O_WRONLY));
    ASSERT_TRUE(fd);
    base::write_all_at(fd.get(), bytes, 0);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd.get(), times), 0);
  }
  // With the size and time unchanged, only hashing the archive again before the restore can reveal
  // the altered byte.
  expect_refusal([&] { second.restore(same.out / "a.gguf"); }, Kind::Integrity,
                 "GGUF source closure input digest changed after validation");
  EXPECT_TRUE(base::testing::names_in(same.out).empty());
}

TEST(GGUFSourceClosureRestore, CancelAndFailuresLeaveNothingBehind) {
  Workspace ws;
  const GGUFSourceClosureReader reader = ws.open();
  std::vector<std::string> events;
  // Both callbacks add to one list, so the list shows their order: the report of zero bytes comes
  // first, then the first cancel call, which ends the run before any later progress report. The
  // exception is of the caller's own type and must come out of the restore as it is.
  const RestoreOptions options{
      .progress = [&](std::uint64_t done,
                      std::uint64_t) { events.push_back("progress " + std::to_string(done)); },
      .cancel =
          [&] {
            events.push_back("cancel");
            throw std::runtime_error("stopped");
          }};
  EXPECT_THROW(reader.restore(ws.out / "model.gguf", options), std::runtime_error);
  EXPECT_EQ(events, (std::vector<std::string>{"progress 0", "cancel"}));
  events.clear();
  EXPECT_THROW(reader.restore_tensor("output.q8", ws.out / "t.bin", options), std::runtime_error);
  EXPECT_EQ(events, (std::vector<std::string>{"progress 0", "cancel"}));
  EXPECT_TRUE(base::testing::names_in(ws.out).empty());

  // The temporary is private and hidden beside the destination while it is written.
  bool seen = false;
  // The cancel callback is used as a window into the running restore and does not stop it. The
  // name needs both the leading dot with the destination's name and the ending, so the temporary
  // can be told from a finished file.
  reader.restore(ws.out / "model.gguf", {.cancel = [&] {
                   for (const std::string& name : base::testing::names_in(ws.out)) {
                     EXPECT_TRUE(name.starts_with(".model.gguf.") && name.ends_with(".restoring"))
                         << name;
                     EXPECT_EQ(base::testing::mode_of(ws.out / name) & 0777, 0600u);
                     seen = true;
                   }
                 }});
  // The loop above checks nothing if the folder is empty on every call. This makes sure that the
  // temporary was really there to be looked at.
  EXPECT_TRUE(seen);
}

TEST(GGUFSourceClosureRestore, ProvesTheInputsUnchangedBeforePublishing) {
  // The source touched while the restore runs (a new time, the same bytes): every digest matches,
  // yet nothing is published.
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole);
    Workspace ws;
    const GGUFSourceClosureReader reader = ws.open();
    bool touched = false;
    const RestoreOptions options{.cancel = [&] {
      // The callback runs many times, but the file is touched on the first call only, at a point
      // where the checks made before the restore are already over.
      if (touched) return;
      touched = true;
      const struct timespec later[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, ws.source.c_str(), later, 0), 0);
    }};
    // The message differs from the one for inputs that changed between opening and restoring. This
    // one belongs to the last comparison, made after the bytes are written and before the file
    // gets its name. Both kinds of restore are run because each has to make it.
    expect_refusal(
        [&] {
          whole ? reader.restore(ws.out / "model.gguf", options)
                : reader.restore_tensor("output.q8", ws.out / "t.bin", options);
        },
        Kind::Integrity, "private GGUF closure input changed during the operation");
    EXPECT_TRUE(base::testing::names_in(ws.out).empty());
  }
}

TEST(GGUFSourceClosureRestore, RefusesTensorsAndFilesThatAreNotExact) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string message;
  };
  // The payloads and the source are sound and just the expected result is wrong, so the output is
  // built in full before the mismatch is found. It must then be discarded and not published.
  for (const Case& c : std::vector<Case>{
           {"a tensor digest",
            [](Json& m) { m["target"]["records"].at(3)["target_sha256"] = std::string(64, '0'); },
            "restored GGUF tensor 'output.weight' is not exact"},
           {"the whole-file digest", [](Json& m) { m["target"]["sha256"] = std::string(64, '0'); },
            "restored GGUF does not match its complete SHA-256"},
       }) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    ws.edit(c.change);
    expect_refusal([&] { ws.open().restore(ws.out / "model.gguf"); }, Kind::Integrity, c.message);
    EXPECT_TRUE(base::testing::names_in(ws.out).empty());
  }
  // Exact bytes that are no GGUF file are never published.
  fx::ClosureSpec spec;
  spec.tensors = {
      {.name = "t", .codec = CODEC_INDEPENDENT, .type_id = 24, .independent = Bytes(8, 1)}};
  fx::Closure broken = fx::make_closure(spec);
  Bytes target = broken.target;
  target[0] = 'X';
  // A copy of the old descriptor, needed after the manifest's own is replaced. The old payload is
  // removed as well, because a member that no descriptor names would be refused at opening.
  const Json old_prefix = *broken.manifest.find("target")->find("prefix");
  broken.payloads.erase(std::string(old_prefix.find("member")->as_string_view()));
  broken.manifest["target"]["prefix"] =
      fx::payload(broken.payloads, slice(target, 0, *old_prefix.find("raw_bytes")->to_uint64()));
  // All digests are made to fit the damaged target, so every comparison succeeds. What remains is
  // the check that the finished file can be read as GGUF, and the first byte of its magic is
  // wrong.
  broken.manifest["target"]["sha256"] = fx::sha256_of(target);
  fx::seal(broken.manifest);
  Workspace bad(broken);
  EXPECT_THAT([&] { bad.open().restore(bad.out / "model.gguf"); },
              ::testing::ThrowsMessage<errors::FormatError>(
                  ::testing::StartsWith("GGUF magic is invalid: ")));
  EXPECT_TRUE(base::testing::names_in(bad.out).empty());
}

TEST(GGUFSourceClosurePublication, NeverReplacesAndFallsBackToAnExclusiveRename) {
  Workspace ws;
  const GGUFSourceClosureReader reader = ws.open();
  // An entry that appears at the destination while the restore runs stays as it was.
  base::inject_fs_fault({.operation = base::FsOperation::Link,
                         .path_contains = "model.gguf",
                         .action = [&](std::string_view) {
                           base::testing::write_file(ws.out / "model.gguf", "theirs");
                         }});
  try {
    reader.restore(ws.out / "model.gguf");
    ADD_FAILURE() << "published over another entry";
  } catch (const errors::VelloxError& error) {
    EXPECT_STREQ(error.what(), "GGUF source closure restore destination appeared concurrently");
    EXPECT_THROW(std::rethrow_if_nested(error), std::system_error);
  }
  // Injected faults stay active beyond the call they were made for, so they are cleared before the
  // next step.
  base::clear_fs_faults();
  EXPECT_EQ(base::testing::read_file(ws.out / "model.gguf"), "theirs");
  EXPECT_EQ(base::testing::names_in(ws.out), std::vector<std::string>{"model.gguf"});

  // A file system without hard links: the rename that refuses an existing name publishes.
  for (const int error : {EPERM, ENOTSUP}) {
    SCOPED_TRACE(error);
    const fs::path out = ws.out / ("fallback-" + std::to_string(error) + ".gguf");
    base::inject_fs_fault({.operation = base::FsOperation::Link,
                           .path_contains = out.filename().string(),
                           .error = error});
    reader.restore(out);
    base::clear_fs_faults();
    EXPECT_EQ(base::testing::read_bytes(out), ws.closure.target);
  }
  // Other link failures are the operating system's, and nothing stays behind.
  base::inject_fs_fault({.operation = base::FsOperation::Link, .error = EIO});
  EXPECT_THROW(reader.restore(ws.out / "eio.gguf"), std::system_error);
  base::clear_fs_faults();
  // The three names are model.gguf and the two fallback files. Neither the failed output nor its
  // temporary is among them.
  EXPECT_EQ(base::testing::names_in(ws.out).size(), 3u);
}

// ---- Receipts
// --------------------------------------------------------------------------------------------

TEST(GGUFSourceClosureReceipts, VerifiesMembersKindDigestsTargetAndSeal) {
  Workspace ws;
  const GGUFSourceClosureReader reader = ws.open();
  // Two genuine receipts serve as the starting point, one for the whole file and one for a tensor,
  // since their targets have different members.
  const Json whole = reader.restore(ws.out / "model.gguf");
  const Json tensor = reader.restore_tensor("output.weight", ws.out / "t.bin");
  using Change = std::function<void(Json&)>;
  struct Case {
    const char* name;
    const Json* receipt;
    Change change;
    Kind kind;
    std::string message;  // empty: accepted
    bool reseal = true;
  };
  const std::string members =
      "GGUF source closure receipt fields do not match the versioned contract";
  const std::string unsupported = "GGUF source closure receipt is unsupported";
  const std::string bytes_range = "receipt.target.bytes must be an integer in [0, 17592186044416]";
  // The rows show what the check does without any input files. A size of 0 and one at the ceiling
  // are accepted although no such file was restored, because the receipt is judged by its form and
  // its seal. Comparing it with real inputs is left to the replay.
  for (const Case& c : std::vector<Case>{
           {"a tenth member", &whole, [](Json& r) { r["extra"] = 1; }, Kind::Format, members},
           {"no exact", &whole, [](Json& r) { r.as_object().erase("exact"); }, Kind::Format,
            members},
           {"an array", &whole, [](Json& r) { r = Json::array(); }, Kind::Format, members, false},
           {"exact 1", &whole, [](Json& r) { r["exact"] = 1; }, Kind::Format, unsupported},
           {"exact false", &whole, [](Json& r) { r["exact"] = false; }, Kind::Format, unsupported},
           {"restore_tensor", &whole, [](Json& r) { r["operation"] = "restore_tensor"; },
            Kind::Format, unsupported},
           {"the manifest's format", &whole, [](Json& r) { r["format"] = FORMAT; }, Kind::Format,
            unsupported},
           {"every input digest upper-case", &whole,
            [](Json& r) {
              // All three digests are bad, and the message must name the archive's, which fixes
              // the order in which they are checked.
              for (const char* key : {"archive_sha256", "source_sha256", "generator_sha256"}) {
                r[key] = std::string(64, 'A');
              }
            },
            Kind::Format, "receipt.archive_sha256 must be a lowercase SHA-256 digest"},
           {"a target that is a list", &whole, [](Json& r) { r["target"] = Json::array(); },
            Kind::Format, "GGUF source closure receipt target is malformed"},
           {"a whole-file target with a name", &whole, [](Json& r) { r["target"]["name"] = "x"; },
            Kind::Format, "receipt.target fields do not match the versioned contract"},
           {"an empty tensor name", &tensor, [](Json& r) { r["target"]["name"] = ""; },
            Kind::Format, "GGUF source closure receipt tensor name is malformed"},
           {"a tensor name 7", &tensor, [](Json& r) { r["target"]["name"] = 7; }, Kind::Format,
            "GGUF source closure receipt tensor name is malformed"},
           {"bytes 0", &whole, [](Json& r) { r["target"]["bytes"] = 0; }, Kind::Format, ""},
           {"bytes at the ceiling", &whole,
            [](Json& r) { r["target"]["bytes"] = HARD_MAX_TARGET_BYTES; }, Kind::Format, ""},
           {"bytes above", &whole,
            [](Json& r) { r["target"]["bytes"] = HARD_MAX_TARGET_BYTES + 1; }, Kind::Format,
            bytes_range},
           {"bytes 10.0", &whole, [](Json& r) { r["target"]["bytes"] = 10.0; }, Kind::Format,
            bytes_range},
           {"bytes true", &whole, [](Json& r) { r["target"]["bytes"] = true; }, Kind::Format,
            bytes_range},
           {"a member changed without resealing", &whole, [](Json& r) { r["target"]["bytes"] = 5; },
            Kind::Integrity, "GGUF source closure receipt digest mismatch", false},
           {"an upper-case seal", &whole,
            [](Json& r) { r["receipt_sha256"] = std::string(64, 'A'); }, Kind::Format,
            "receipt.receipt_sha256 must be a lowercase SHA-256 digest", false},
       }) {
    SCOPED_TRACE(c.name);
    Json receipt = *c.receipt;
    c.change(receipt);
    // The old seal is taken out before a new one is made, so that the changed receipt agrees with
    // itself and the rule meant by the row decides. The array row has no members to seal and is
    // left as it is.
    if (c.reseal && receipt.is_object()) {
      receipt.as_object().erase("receipt_sha256");
      receipt = detail::seal_receipt(receipt);
    }
    if (c.message.empty()) {
      EXPECT_NO_THROW(verify_gguf_source_closure_receipt(receipt));
    } else {
      expect_refusal([&] { verify_gguf_source_closure_receipt(receipt); }, c.kind, c.message);
    }
  }
  // Member order, at either level, changes neither the check nor the replay.
  JsonObject reordered;
  const auto& all = whole.as_object().members();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    reordered.insert_or_assign(it->key, it->value);
  EXPECT_NO_THROW(verify_gguf_source_closure_receipt(Json(reordered)));
  // The replay gives back the receipt of its own run, so the result equals the original even
  // though the one passed in had its members in another order.
  EXPECT_EQ(reader.replay_receipt(Json(reordered), ws.out / "reordered.gguf"), whole);
}

TEST(GGUFSourceClosureReceipts, ReplayProvesTheReceiptAgainstTheseInputs) {
  Workspace ws;
  const GGUFSourceClosureReader reader = ws.open();
  const Json receipt = reader.restore(ws.out / "model.gguf");
  // One input digest at a time is replaced and the receipt sealed again, so it is valid in itself
  // but speaks of other files. It is refused before anything is written, which the check for the
  // missing output confirms.
  for (const char* key : {"archive_sha256", "source_sha256", "generator_sha256"}) {
    SCOPED_TRACE(key);
    Json other = receipt;
    other[key] = std::string(64, '0');
    other.as_object().erase("receipt_sha256");
    other = detail::seal_receipt(other);
    expect_refusal([&] { reader.replay_receipt(other, ws.out / "other.gguf"); }, Kind::Integrity,
                   "GGUF source closure receipt belongs to other inputs");
    EXPECT_FALSE(fs::exists(ws.out / "other.gguf"));
  }
  // Here the inputs match and the claimed result does not. That can only be found by restoring, so
  // the file is already published when the difference is reported, and it stays in place with the
  // correct content.
  Json claims = receipt;
  claims["target"]["sha256"] = std::string(64, '0');
  claims.as_object().erase("receipt_sha256");
  claims = detail::seal_receipt(claims);
  expect_refusal([&] { reader.replay_receipt(claims, ws.out / "claimed.gguf"); }, Kind::Integrity,
                 "GGUF source closure receipt replay diverged");
  EXPECT_EQ(base::testing::read_bytes(ws.out / "claimed.gguf"), ws.closure.target);
  expect_refusal([&] { reader.replay_receipt(receipt, ws.out / "model.gguf"); }, Kind::Vellox,
                 "GGUF source closure restore destination already exists");
  // Starts from a real tensor receipt and changes the name alone. The receipt passes its own check
  // after sealing, and the refusal is the same as that of restore_tensor for a name that no record
  // has.
  Json absent = reader.restore_tensor("output.weight", ws.out / "t.bin");
  absent["target"]["name"] = "nope";
  absent.as_object().erase("receipt_sha256");
  absent = detail::seal_receipt(absent);
  expect_refusal([&] { reader.replay_receipt(absent, ws.out / "nope.bin"); }, Kind::Vellox,
                 "GGUF source closure tensor is not present");
}

}  // namespace
}  // namespace vellox::gguf_source_closure
