/*
 * Builds small archives of stored members in a temporary directory, damages their bytes or
 * tightens the policy limits, and expects each refusal to carry its exact message. The fixture
 * writes a ZIP, may patch its central directory, then opens it and runs the container steps on the
 * same descriptor. The payload tests carry one set of claimed names from call to call, so there
 * the order of the claims is part of what is tested. The validator test needs no archive and
 * passes JSON values straight to the checks.
 */
#include "vellox/models/private_mlx_source/container.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vellox::private_mlx_source_reader {
namespace {

namespace fs = std::filesystem;
using errors::FormatError;
using private_mlx_policy::PrivateMlxLimits;
using private_mlx_policy::PrivateMlxReadPolicy;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

base::Json parse(std::string_view text) { return base::parse_json(text); }

class ClosureContainerTest : public ::testing::Test {
 protected:
  base::testing::TempDir dir;
  // Built from `dir`, so it must stay declared after it. The directory is resolved once, so the
  // roots given to the policy and the paths of the test files share one spelling even when the
  // temporary directory lies behind a symbolic link.
  fs::path root = base::real_path_strict(dir.path());

  PrivateMlxReadPolicy policy(PrivateMlxLimits limits = {}) const {
    return PrivateMlxReadPolicy::enabled_for({root}, {root}, limits);
  }

  // Takes a vector of pairs rather than a map, so that members keep their order and one name can
  // be written twice, which the repeated-member case needs.
  fs::path write_zip(const std::vector<std::pair<std::string, std::string>>& members,
                     const std::string& name = "closure.zip") const {
    const fs::path path = root / name;
    base::ZipWriter writer(path);
    for (const auto& [member, data] : members) {
      writer.add({.name = member},
                 base::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    }
    writer.finish();
    return path;
  }

  // Rewrites one little-endian 16-bit field of the central record of `member`.
  static void patch_central(const fs::path& path, const std::string& member, std::size_t offset,
                            std::uint16_t value) {
    base::Bytes bytes = base::testing::read_bytes(path);
    const std::string needle = "PK\x01\x02";
    // A central record has 46 fixed bytes and then the member name, so a signature counts only
    // when the name follows at that distance. Field offsets count from the signature: 8 is the
    // flags and 10 the compression method. The local header keeps its old values, so a refusal
    // comes from the central directory.
    for (std::size_t at = 0; at + 46 <= bytes.size(); ++at) {
      if (std::equal(needle.begin(), needle.end(), bytes.begin() + at) &&
          std::string(bytes.begin() + at + 46, bytes.begin() + at + 46 + member.size()) == member) {
        bytes[at + offset] = static_cast<std::uint8_t>(value);
        bytes[at + offset + 1] = static_cast<std::uint8_t>(value >> 8);
      }
    }
    base::testing::write_file(path, bytes);
  }

  // The archive stays open with its reader as long as the container's entries are used.
  struct Opened {
    // Declaration order matters: members are destroyed in reverse, so the container's entry
    // pointers go first, then the reader, then the descriptor the reader uses.
    base::ReadableFile file;
    std::unique_ptr<base::ZipReader> zip;
    ClosureContainer container;
  };
  Opened read(const fs::path& path, const PrivateMlxReadPolicy& with) const {
    Opened opened;
    opened.file = base::open_regular_file(path, base::Links::Refuse);
    // The source gets the bare descriptor, which `opened.file` continues to own. The reader sits
    // on the heap, so its address stays the same if `opened` is moved on return.
    opened.zip = std::make_unique<base::ZipReader>(std::shared_ptr<const base::ByteSource>(
        std::make_shared<base::FileRegionSource>(opened.file.fd.get())));
    opened.container = read_closure_container(*opened.zip, opened.file.fd.get(), with);
    return opened;
  }
};

TEST_F(ClosureContainerTest, TheEndRecordMustBeTheLastAndEndTheFile) {
  const fs::path zip = write_zip({{std::string(MANIFEST), "{}\n"}});
  const base::Bytes good = base::testing::read_bytes(zip);
  // Moves the offset to 5 before the call, a value that neither a fresh open nor a read to the end
  // would leave by chance. When the call throws, the offset check after it is not reached.
  const auto check = [&](const base::Bytes& bytes) {
    base::testing::write_file(root / "probe.zip", bytes);
    const base::ReadableFile file =
        base::open_regular_file(root / "probe.zip", base::Links::Refuse);
    ::lseek(file.fd.get(), 5, SEEK_SET);
    require_single_end_record(file.fd.get());
    EXPECT_EQ(::lseek(file.fd.get(), 0, SEEK_CUR), 5) << "the offset does not move";
  };
  // With a comment of `length` bytes declared and `body` appended.
  const auto with_comment = [&](std::uint16_t length, const base::Bytes& body) {
    // The archive ends with the comment length, low byte first, so its last two bytes can be
    // rewritten in place. The declared length and the appended body are independent, which lets a
    // case make them disagree.
    base::Bytes bytes = good;
    bytes[bytes.size() - 2] = static_cast<std::uint8_t>(length);
    bytes[bytes.size() - 1] = static_cast<std::uint8_t>(length >> 8);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
  };
  EXPECT_NO_THROW(check(good));
  // The longest possible comment puts the record at the very start of the search window: 22 +
  // 65535 = 65557 bytes from the end.
  EXPECT_NO_THROW(check(with_comment(65535, base::Bytes(65535, 'c'))));
  const std::string trailing = "private MLX source ZIP has trailing or ambiguous data";
  const std::string missing = "private MLX source ZIP end record is missing";
  base::Bytes appended = good;
  appended.push_back(0);
  // A second end signature hidden in a comment of the declared 30 bytes. The outer record is
  // consistent, but the search settles on the last signature, whose own length field reads 'x',
  // 'x', or 30840, far past the end of the file.
  base::Bytes inner = {'P', 'K', 5, 6};
  inner.resize(30, 'x');
  // Trailing data means a whole record was found but its comment does not end at the last byte,
  // such as 10 bytes declared and 4 present. A record counts as missing when there is no
  // signature, or when fewer than 22 bytes remain from the last one, as with a bare signature used
  // as the comment.
  for (const auto& [bytes, message] : std::vector<std::pair<base::Bytes, std::string>>{
           {appended, trailing},
           {with_comment(10, base::Bytes(4, 'c')), trailing},
           {with_comment(30, inner), trailing},
           {base::Bytes(21, 0), missing},
           {with_comment(4, {'P', 'K', 5, 6}), missing},
           {base::Bytes{'P', 'K', 5, 6, 0, 0}, missing},
       }) {
    EXPECT_THAT([&] { check(bytes); }, ThrowsMessage<FormatError>(StrEq(message)));
  }
}

// Where an archive breaks two rules at once, the expected message shows which check comes first.
TEST_F(ClosureContainerTest, MembersAreCheckedInOrderBeforeTheManifestIsRead) {
  const std::string manifest = "{\"a\":1}\n";
  // The sizes matter below: the manifest has 8 bytes and the payload 5.
  const fs::path plain =
      write_zip({{std::string(MANIFEST), manifest}, {"payloads/00000001.zst", "12345"}});
  const Opened opened = read(plain, policy());
  const ClosureContainer& container = opened.container;
  EXPECT_EQ(std::string(container.manifest.begin(), container.manifest.end()), manifest);
  EXPECT_EQ(container.members.size(), 2u);

  // One way to spoil the archive: by its bytes through `damage`, which may be empty, or by tighter
  // `limits` on an intact file.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    PrivateMlxLimits limits;
    std::string message;
  };
  // Method 8 is deflate and flag bit 0 marks encryption. The member with both faults must be
  // reported as encrypted, so that check precedes the one for stored members. A manifest limit of
  // 7 is one byte below the real size.
  const std::vector<Case> cases = {
      {"deflated",
       [](const fs::path& p) { patch_central(p, "payloads/00000001.zst", 10, 8); },
       {},
       "private MLX source outer ZIP members must be stored"},
      {"encrypted and deflated",
       [](const fs::path& p) {
         patch_central(p, "payloads/00000001.zst", 10, 8);
         patch_central(p, "payloads/00000001.zst", 8, 1);
       },
       {},
       "encrypted private MLX source members are unsupported"},
      {"member over the archive limit",
       {},
       {.max_archive_bytes = 4},
       "private MLX source ZIP member exceeds its configured limit"},
      {"manifest over its limit",
       {},
       {.max_manifest_bytes = 7},
       "private MLX source manifest is missing or oversized"},
      {"manifest damaged",
       [&](const fs::path& p) {
         // Stored data appears in the file as it is, so the text can be found by search. Turning
         // the key "a" into "b" leaves valid JSON of the same length, so only the checksum can
         // reveal the change.
         base::Bytes bytes = base::testing::read_bytes(p);
         const auto at = std::search(bytes.begin(), bytes.end(), manifest.begin(), manifest.end());
         *(at + 2) = 'b';
         base::testing::write_file(p, bytes);
       },
       {},
       "private MLX source manifest is unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written afresh for each case, so damage does not carry over and `plain` stays intact for the
    // check after the loop.
    const fs::path zip = write_zip(
        {{std::string(MANIFEST), manifest}, {"payloads/00000001.zst", "12345"}}, "case.zip");
    // Cases that only change limits leave the function empty, and calling an empty std::function
    // would throw std::bad_function_call.
    if (c.damage) c.damage(zip);
    EXPECT_THAT([&] { read(zip, policy(c.limits)); }, ThrowsMessage<FormatError>(StrEq(c.message)));
  }
  // Limits equal to the sizes pass.
  EXPECT_NO_THROW(read(plain, policy({.max_archive_bytes = 8, .max_manifest_bytes = 8})));

  // This archive also lacks a manifest, so the message shows that names are checked for repeats
  // before the manifest is looked up.
  const fs::path repeated =
      write_zip({{"payloads/00000001.zst", "1"}, {"payloads/00000001.zst", "2"}}, "r.zip");
  EXPECT_THAT([&] { read(repeated, policy()); },
              ThrowsMessage<FormatError>(StrEq("private MLX source archive repeats a ZIP member")));
  const fs::path no_manifest = write_zip({{"payloads/00000001.zst", "1"}}, "n.zip");
  EXPECT_THAT(
      [&] { read(no_manifest, policy()); },
      ThrowsMessage<FormatError>(StrEq("private MLX source manifest is missing or oversized")));
}

TEST_F(ClosureContainerTest, PayloadsAreClaimedOnceWithConsistentSizesAndNothingIsLeftOver) {
  const fs::path zip = write_zip({{std::string(MANIFEST), "{}\n"},
                                  {"payloads/00000001.zst", "12345"},
                                  {"payloads/00000099.zst", "x"}});
  const Opened opened = read(zip, policy());
  const ClosureContainer& container = opened.container;
  // Shared by all claims below; a name enters it only when its claim succeeds.
  std::unordered_set<std::string> used;
  const PrivateMlxReadPolicy p = policy();
  // A raw length of 0 still admits the 5 stored bytes, because the slack is added to it.
  EXPECT_EQ(
      payload_member(container.members,
                     parse(R"({"payload":"payloads/00000001.zst","payload_bytes":5})"), 0, used, p),
      "payloads/00000001.zst");
  // The second payload is still unclaimed at this point, so the archive holds one member too many.
  EXPECT_THAT(
      [&] { require_declared_members(container.members, used); },
      ThrowsMessage<FormatError>(StrEq("private MLX source archive has undeclared members")));

  // The raw length of 10 leaves ample room, so the slack plays no part in these refusals. The
  // invalid names differ from the form by one digit too few, an upper-case suffix, a trailing
  // slash, and digits from outside ASCII. The last row declares 2 bytes for a member of 1.
  for (const auto& [descriptor, raw, message] :
       std::vector<std::tuple<std::string, std::uint64_t, std::string>>{
           {R"({"payload":"payloads/00000001.zst","payload_bytes":5})", 10,
            "private MLX source payload is referenced more than once"},
           {R"({"payload":"payloads/00000002.zst","payload_bytes":5})", 10,
            "private MLX source payload is missing"},
           {R"({"payload":"payloads/0000001.zst","payload_bytes":5})", 10,
            "private MLX source payload has an invalid form"},
           {R"({"payload":"payloads/00000001.ZST","payload_bytes":5})", 10,
            "private MLX source payload has an invalid form"},
           {R"({"payload":"payloads/00000001.zst/","payload_bytes":5})", 10,
            "private MLX source payload has an invalid form"},
           {R"({"payload":"payloads/٠٠٠٠٠٠٠١.zst","payload_bytes":5})", 10,
            "private MLX source payload has an invalid form"},
           {R"({"payload":7,"payload_bytes":5})", 10,
            "private MLX source payload must be bounded text"},
           {R"({"payload":"payloads/00000099.zst","payload_bytes":true})", 10,
            "private MLX source payload bytes must be an integer"},
           {R"({"payload":"payloads/00000099.zst","payload_bytes":1.0})", 10,
            "private MLX source payload bytes must be an integer"},
           {R"({"payload":"payloads/00000099.zst","payload_bytes":"1"})", 10,
            "private MLX source payload bytes must be an integer"},
           {R"({"payload":"payloads/00000099.zst","payload_bytes":-1})", 10,
            "private MLX source payload bytes exceeds its permitted range"},
           {R"({"payload":"payloads/00000099.zst","payload_bytes":2})", 10,
            "private MLX source payload size is inconsistent"},
       }) {
    EXPECT_THAT([&] { payload_member(container.members, parse(descriptor), raw, used, p); },
                ThrowsMessage<FormatError>(StrEq(message)))
        << descriptor;
  }
  // Several rows above named the second payload and failed. None of them may have claimed it, or
  // the valid claim that follows would be refused as a repeat.
  EXPECT_EQ(used.size(), 1u);
  EXPECT_EQ(
      payload_member(container.members,
                     parse(R"({"payload":"payloads/00000099.zst","payload_bytes":1})"), 0, used, p),
      "payloads/00000099.zst");
  EXPECT_NO_THROW(require_declared_members(container.members, used));
}

TEST_F(ClosureContainerTest, ThePayloadSlackIsOneMebibyteExactly) {
  // One byte more than the slack, 1048577 in all. With a raw length of 0 the limit is 1048576 and
  // the claim fails; with 1 the limit equals the size and it passes.
  const std::string big(PAYLOAD_SLACK_BYTES + 1, 'z');
  const fs::path zip = write_zip({{std::string(MANIFEST), "{}\n"}, {"payloads/00000001.zst", big}});
  const Opened opened = read(zip, policy());
  const ClosureContainer& container = opened.container;
  // Declares the true member size, so only the slack can decide the outcome.
  const base::Json descriptor = parse(R"({"payload":"payloads/00000001.zst","payload_bytes":)" +
                                      std::to_string(big.size()) + "}");
  std::unordered_set<std::string> used;
  EXPECT_THAT([&] { payload_member(container.members, descriptor, 0, used, policy()); },
              ThrowsMessage<FormatError>(StrEq("private MLX source payload size is inconsistent")));
  EXPECT_NO_THROW(payload_member(container.members, descriptor, 1, used, policy()));
}

TEST(ClosureValidators, IntegersTextsAndSchemasAreStrict) {
  // Too large for 64 bits, yet still a JSON integer, so it must fail on its range and not on its
  // type.
  const base::Json big = base::parse_json("123456789012345678901234567890");
  EXPECT_THAT(
      [&] { bounded_integer(&big, "count", 0, 10); },
      ThrowsMessage<FormatError>(StrEq("private MLX source count exceeds its permitted range")));
  // Negative zero counts as the integer 0 and fits a range that holds nothing else.
  const base::Json zero = base::parse_json("-0");
  EXPECT_NO_THROW(bounded_integer(&zero, "count", 0, 0));
  // A null pointer stands for an absent key and gets the same message as a value of the wrong
  // type.
  EXPECT_THAT([&] { bounded_integer(nullptr, "count", 0, 10); },
              ThrowsMessage<FormatError>(StrEq("private MLX source count must be an integer")));

  const base::Json longest(std::string(4096, 'a'));
  const base::Json too_long(std::string(4097, 'a'));
  // Each character takes two bytes in UTF-8, so this text has 4096 code points in 8192 bytes. It
  // passes only if length is counted in code points.
  std::string wide;
  for (int i = 0; i < 4096; ++i) wide += "\xC3\xA9";
  const base::Json wide_text(wide);
  const base::Json empty(std::string{});
  EXPECT_NO_THROW(bounded_text(&longest, "name"));
  EXPECT_NO_THROW(bounded_text(&wide_text, "name"));
  for (const base::Json* bad : {&too_long, &empty}) {
    EXPECT_THAT([&] { bounded_text(bad, "name"); },
                ThrowsMessage<FormatError>(StrEq("private MLX source name must be bounded text")));
  }
  const base::Json label("q4.child_1-a");
  EXPECT_NO_THROW(bounded_text(&label, "label", TextForm::Label));
  const base::Json bad_label("q4 child");
  EXPECT_THAT([&] { bounded_text(&bad_label, "label", TextForm::Label); },
              ThrowsMessage<FormatError>(StrEq("private MLX source label has an invalid form")));
  // Hexadecimal digits must be lower case, and 129 characters is one over the longest label.
  EXPECT_TRUE(matches_form(std::string(64, 'f'), TextForm::Sha256));
  EXPECT_FALSE(matches_form(std::string(64, 'F'), TextForm::Sha256));
  EXPECT_FALSE(matches_form(std::string(129, 'a'), TextForm::Label));

  const base::Json object = base::parse_json(R"({"a":1,"b":2})");
  const base::Json array = base::parse_json("[1]");
  EXPECT_NO_THROW(exact_keys(&object, {"a", "b"}, "child"));
  // The object fails because of its extra key "b", the array because it is not an object at all.
  for (const base::Json* bad : {&object, &array}) {
    EXPECT_THAT(
        [&] { exact_keys(bad, {"a"}, "child"); },
        ThrowsMessage<FormatError>(StrEq("private MLX source child has an unsupported schema")));
  }
}

}  // namespace
}  // namespace vellox::private_mlx_source_reader
