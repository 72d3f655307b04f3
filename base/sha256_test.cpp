/*
 * Checks SHA-256 digests from the one-shot, streaming, two-state, file and read-ahead calls. The
 * in-memory cases compare with fixed vectors or with OpenSSL's own digest; several run through
 * on_both_paths, which repeats a body with the SHA extensions switched off, so both
 * implementations meet the same inputs. pattern makes repeatable bytes and in_pieces cuts them at
 * shifting block offsets. The file cases write into a temporary directory and compare with
 * sha256_hex of the same content, so they lean on the in-memory cases. Around failures they count
 * open descriptors to show that nothing leaks.
 */
#include "base/sha256.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/sha256_internal.hpp"
#include "base/sha256_read_ahead.hpp"
#include "base/testing/temp_dir.hpp"

namespace base {
namespace {

using ::base::testing::TempDir;

// 1,000,000 bytes are exactly 15,625 blocks of 64, so the padding falls in a block of its own.
std::string million_a() { return std::string(1000000, 'a'); }

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // The third input is 56 bytes long: with the 0x80 byte and the 8-byte length it no longer fits
  // one block, so the padding spills into a second.
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million_a(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    EXPECT_EQ(sha256_hex(as_bytes(c.input)), c.digest);
    EXPECT_EQ(hex_encode(sha256(as_bytes(c.input))), c.digest);
    Sha256 hasher;
    hasher.update(as_bytes(c.input));
    EXPECT_EQ(hasher.finish_hex(), c.digest);
  }
}

TEST(Sha256, StreamingEqualsOneShotWhereverTheInputIsSplit) {
  std::string input;
  // 37 is odd, so the 200 bytes are all different and a lost, repeated or swapped byte changes the
  // input.
  for (int i = 0; i < 200; ++i) input += static_cast<char>(i * 37);
  const std::string expected = sha256_hex(as_bytes(input));
  // Three pieces, [0, a), [a, b) and the rest, over three whole blocks and 8 bytes. Empty pieces
  // are included: the first at a = 0, the second at b = a, the third at a = 70, b = 200.
  for (std::size_t a = 0; a <= input.size(); a += 7) {
    for (std::size_t b = a; b <= input.size(); b += 13) {
      Sha256 hasher;
      hasher.update(as_bytes(std::string_view(input).substr(0, a)));
      hasher.update(as_bytes(std::string_view(input).substr(a, b - a)));
      hasher.update(as_bytes(std::string_view(input).substr(b)));
      ASSERT_EQ(hasher.finish_hex(), expected) << a << " " << b;
    }
  }
  // 50 bytes do not fill a block, so nothing is hashed yet: the move has to carry the buffered
  // bytes and the length along with the state words.
  Sha256 moved_from;
  moved_from.update(as_bytes(input.substr(0, 50)));
  Sha256 moved = std::move(moved_from);
  moved.update(as_bytes(input.substr(50)));
  EXPECT_EQ(moved.finish_hex(), expected);
}

TEST(Sha256, RefusesUseAfterFinish) {
  Sha256 hasher;
  // Finishing without any update is valid and gives the digest of empty input; what must throw is
  // the second use.
  hasher.finish();
  EXPECT_THROW(hasher.update(as_bytes("x")), std::logic_error);
  EXPECT_THROW(hasher.finish(), std::logic_error);

  // A moved-from state counts as finished; the state goes on in its new place.
  Sha256 source;
  source.update(as_bytes("ab"));
  Sha256 target;
  target = std::move(source);
  EXPECT_THROW(source.update(as_bytes("c")), std::logic_error);
  target.update(as_bytes("c"));
  EXPECT_EQ(target.finish_hex(), sha256_hex(as_bytes("abc")));
}

// The reference every case is checked against: OpenSSL's one-shot digest.
std::string reference_hex(ByteView data) {
  Sha256Digest out{};
  unsigned int length = 0;
  // EVP_Digest returns 1 on success. This is EXPECT and not ASSERT because an ASSERT returns
  // without a value, which a function returning a string cannot do.
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr), 1);
  return hex_encode(out);
}

// A xorshift generator, so the same size and seed give the same bytes, and a shorter result is a
// prefix of a longer one with the same seed. The state must not start at zero, where it would
// stay; the + 1 makes seed 0 start at 1.
Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::uint8_t& byte : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<std::uint8_t>(x);
  }
  return out;
}

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Feeds `data` in pieces of the given sizes, cycling, through `feed`.
template <typename Feed>
void in_pieces(ByteView data, const std::vector<std::size_t>& sizes, Feed feed) {
  // `sizes` must not be empty and needs a nonzero entry, or the loop cannot advance. The last
  // piece is cut to what is left: 10 bytes with sizes {1, 3, 7} go in as 1, 3 and 6. Empty data
  // never reaches `feed`.
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    const std::size_t n = std::min(sizes[i % sizes.size()], data.size() - at);
    feed(data.subspan(at, n));
    at += n;
  }
}

// The internal check is declared on x86 only; this wrapper gives the tests an answer on other CPUs
// too.
bool cpu_has_sha_extensions() {
#if defined(__x86_64__) || defined(__i386__)
  return sha256_internal::cpu_has_sha_extensions();
#else
  return false;
#endif
}

// Runs `body` once on the path this CPU picks and once as on a CPU without the SHA extensions.
template <typename Body>
void on_both_paths(Body body) {
  // A Sha256 keeps the path it was made with, so `body` must create its states itself. Where the
  // CPU lacks the extensions, both passes take the OpenSSL path and the switch is expected off in
  // both.
  for (const bool without : {false, true}) {
    SCOPED_TRACE(without ? "without the SHA extensions" : "this CPU's path");
    // Lives for one pass only: the first pass of the next caller expects the switch to be on again
    // where the CPU allows it.
    std::optional<CpuSwitch::Off> off;
    if (without) off.emplace(sha256_internal::sha_extensions());
    EXPECT_EQ(sha256_internal::sha_extensions().on(), !without && cpu_has_sha_extensions());
    // A failed ASSERT inside `body` returns from `body` alone, so the other path is still run.
    body();
  }
}

// The sizes add up to 511, one less than eight blocks, so each cycle starts one byte earlier in
// its block: at offset 0, then 63, then 62. After 64 cycles (32,704 bytes) each size has started
// at every block offset.
const std::vector<std::size_t> ODD_PIECES = {1, 3, 7, 13, 31, 64, 65, 127, 200};

TEST(Sha256, MatchesOpenSslAtBlockEdgesWholeAndInPieces) {
  on_both_paths([] {
    // 55 bytes is the longest input whose padding (one byte and the 8-byte length) fits the same
    // block; 56 needs another, and 119 and 120 repeat that edge one block later. The last size is
    // 65,536 whole blocks and 7 bytes.
    for (const std::size_t size :
         {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, (4 << 20) + 7}) {
      SCOPED_TRACE(size);
      const Bytes data = pattern(size, static_cast<std::uint32_t>(size));
      const std::string expected = reference_hex(data);
      EXPECT_EQ(sha256_hex(data), expected);
      Sha256 pieces;
      in_pieces(data, ODD_PIECES, [&](ByteView piece) { pieces.update(piece); });
      EXPECT_EQ(pieces.finish_hex(), expected);
    }
  });
}

TEST(Sha256, BothStatesMatchTheirOwnDigestsAtAnyBlockOffsets) {
  // Each state has taken its own prefix first, so the two sit at different places in their
  // blocks; the shared bytes then go in whole or in odd pieces.
  on_both_paths([] {
    // 0 and 64 both sit on a block boundary but differ in length, which the padding encodes; 100
    // leaves 36 bytes in the partial block. Pairing the list with itself gives equal as well as
    // unequal offsets.
    const std::vector<std::size_t> prefixes = {0, 1, 55, 56, 63, 64, 65, 100};
    // Size 0 passes an empty view when whole and makes no call at all in pieces; 4099 is 64 blocks
    // and 3 bytes.
    for (const std::size_t size : {0, 1, 63, 64, 65, 200, 4099}) {
      const Bytes data = pattern(size, 7);
      for (const std::size_t first_prefix : prefixes) {
        for (const std::size_t second_prefix : prefixes) {
          for (const bool whole : {true, false}) {
            SCOPED_TRACE(::testing::Message()
                         << size << " bytes after " << first_prefix << " and " << second_prefix
                         << (whole ? " whole" : " in pieces"));
            // Different seeds keep the two heads different even at equal nonzero lengths, so
            // mixing up the states would show in the digests.
            const Bytes first_head = pattern(first_prefix, 1);
            const Bytes second_head = pattern(second_prefix, 2);
            Sha256 first;
            Sha256 second;
            first.update(first_head);
            second.update(second_head);
            if (whole) {
              sha256_update_both(first, second, data);
            } else {
              in_pieces(data, ODD_PIECES,
                        [&](ByteView piece) { sha256_update_both(first, second, piece); });
            }
            ASSERT_EQ(first.finish_hex(), reference_hex(concat(first_head, data)));
            ASSERT_EQ(second.finish_hex(), reference_hex(concat(second_head, data)));
          }
        }
      }
    }
  });
}

TEST(Sha256, ChunkDigestsAndTheFileDigestInOnePass) {
  // A digest per chunk beside one over the whole file, on a large input whose chunks leave the
  // file's state at a different offset in its block each time.
  on_both_paths([] {
    const Bytes file = pattern((4 << 20) + 7, 3);
    // 1000003 is 3 more than a multiple of 64, so the file's state starts the five chunks at
    // offsets 0, 3, 6, 9 and 12, while `part` starts each at 0. The last chunk has 194,299 bytes.
    const std::size_t chunk = 1000003;
    Sha256 whole;
    for (std::size_t at = 0; at < file.size(); at += chunk) {
      const ByteView piece = ByteView(file).subspan(at, std::min(chunk, file.size() - at));
      Sha256 part;
      sha256_update_both(part, whole, piece);
      ASSERT_EQ(part.finish_hex(), reference_hex(piece)) << at;
    }
    EXPECT_EQ(whole.finish_hex(), reference_hex(file));
  });
}

TEST(Sha256, ACopyGoesOnFromWhereItWasTaken) {
  Bytes data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const ByteView all(data);
  // Copies are taken from a fresh state, inside the first block, exactly on a block boundary, and
  // 36 bytes into the second block.
  for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{100}}) {
    Sha256 hasher;
    hasher.update(all.first(at));
    Sha256 copy = hasher.copy();
    // The original goes its own way before the copy is used: if the two shared any state, these
    // bytes would end up in the copy's digest.
    hasher.update(to_bytes("something else"));
    copy.update(all.subspan(at));
    EXPECT_EQ(copy.finish_hex(), sha256_hex(all)) << at;
  }
  Sha256 finished;
  finished.finish();
  // The whole expression is under test, so the error may come from copy() or from update().
  EXPECT_THROW(finished.copy().update(all), std::logic_error);
}

TEST(Sha256, BothRefusesAFinishedStateOrOneStateTwice) {
  const Bytes data = pattern(300, 4);
  Sha256 open;
  open.update(ByteView(data).first(10));
  Sha256 done;
  done.finish();
  // Both argument orders matter: code that updated one state before checking the other would pass
  // one order and leave the open state changed in the other.
  EXPECT_THROW(sha256_update_both(open, done, data), std::logic_error);
  EXPECT_THROW(sha256_update_both(done, open, data), std::logic_error);
  EXPECT_THROW(sha256_update_both(open, open, data), std::logic_error);
  // The open state took nothing from the refused calls.
  open.update(ByteView(data).subspan(10));
  EXPECT_EQ(open.finish_hex(), reference_hex(data));
}

// Iterating over the directory may itself hold a descriptor, which is then counted each time, so
// only the difference between two counts means anything.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST(Sha256File, HashesInBlocksAndReportsProgress) {
  TempDir dir;
  const std::string content = million_a() + "tail";
  // The temporary stream is destroyed at the end of the statement, so the content is flushed and
  // the file closed before it is hashed.
  std::ofstream(dir / "f", std::ios::binary) << content;
  std::vector<std::uint64_t> progress;
  EXPECT_EQ(sha256_file_hex(dir / "f", 65536,
                            [&](std::uint64_t done, std::uint64_t total) {
                              progress.push_back(done);
                              EXPECT_EQ(total, content.size());
                            }),
            sha256_hex(as_bytes(content)));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), content.size());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // A block size of 0 must be accepted and still give the full digest.
  EXPECT_EQ(sha256_file_hex(dir / "f", 0), sha256_hex(as_bytes(content)));

  std::ofstream(dir / "empty", std::ios::binary).flush();
  EXPECT_EQ(sha256_file_hex(dir / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256File, FailsCleanly) {
  TempDir dir;
  std::ofstream(dir / "f", std::ios::binary) << "data";
  std::filesystem::create_symlink(dir / "f", dir / "link");
  EXPECT_THROW(sha256_file_hex(dir / "missing"), std::system_error);
  EXPECT_THROW(sha256_file_hex(dir / "link"), std::system_error);
  EXPECT_THROW(sha256_file_hex(dir.path()), std::system_error);  // a directory cannot be read

  // A progress callback that stops the work must not leak the descriptor.
  const std::size_t before = open_descriptors();
  // A type unrelated to std::exception, so a handler for standard exceptions could not catch or
  // convert it on the way.
  struct Stop {};
  EXPECT_THROW(sha256_file_hex(dir / "f", 1, [](std::uint64_t, std::uint64_t) { throw Stop{}; }),
               Stop);
  EXPECT_EQ(open_descriptors(), before);

  // A failing read is reported, also as root (where no mode makes a file unreadable).
  inject_fs_fault({.operation = FsOperation::Read, .path_contains = "/f", .error = EIO});
  // Written out because EXPECT_THROW checks only the type, and the error code matters here.
  try {
    sha256_file_hex(dir / "f");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EIO);
  }
  clear_fs_faults();
  EXPECT_EQ(open_descriptors(), before);
}

TEST(Sha256File, ReadAheadHashesEveryBlockOnceInOrderAndReportsReadErrors) {
  TempDir dir;
  constexpr std::size_t BLOCK = 4096;
  std::string content;
  for (std::size_t i = 0; content.size() < 5 * BLOCK + 7; ++i) {
    // The values repeat every 251 bytes, which does not divide the 4096-byte block, so
    // neighbouring full blocks differ and a block hashed twice or out of order changes the digest.
    content.push_back(static_cast<char>(i * 131 % 251));
  }
  // Covers no data, less than one block, exactly one, the first size that needs a second, an end
  // on a block boundary, and five blocks with 7 bytes left over.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, BLOCK - 1, BLOCK, BLOCK + 1, 2 * BLOCK, content.size()}) {
    SCOPED_TRACE(size);
    std::ofstream(dir / "f", std::ios::binary | std::ios::trunc) << content.substr(0, size);
    EXPECT_EQ(sha256_file_read_ahead(dir / "f", Links::Refuse, BLOCK),
              sha256_hex(as_bytes(content.substr(0, size))));
  }
  // 2,000,004 bytes are two reads at the default block size of 1,048,576: one full and one of
  // 951,428 bytes.
  const std::string large = million_a() + million_a() + "tail";
  std::ofstream(dir / "large", std::ios::binary) << large;
  EXPECT_EQ(sha256_file_read_ahead(dir / "large", Links::Refuse), sha256_hex(as_bytes(large)));

  std::filesystem::create_symlink(dir / "large", dir / "link");
  EXPECT_THROW(sha256_file_read_ahead(dir / "link", Links::Refuse), std::system_error);
  EXPECT_EQ(sha256_file_read_ahead(dir / "link", Links::Follow, BLOCK),
            sha256_hex(as_bytes(large)));

  // A read that fails on the helper's thread is the caller's error, and nothing is left open.
  const std::size_t before = open_descriptors();
  inject_fs_fault({.operation = FsOperation::Read, .path_contains = "/large", .error = EIO});
  try {
    sha256_file_read_ahead(dir / "large", Links::Refuse, BLOCK);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EIO);
  }
  clear_fs_faults();
  EXPECT_EQ(open_descriptors(), before);
}

TEST(Sha256File, FollowsALinkOnlyWhenAskedAndStopsWhereCancelThrows) {
  TempDir dir;
  const std::string content(10, 'x');
  std::ofstream(dir / "f", std::ios::binary) << content;
  std::filesystem::create_symlink(dir / "f", dir / "link");
  EXPECT_EQ(sha256_file(dir / "link", Links::Follow), sha256_hex(as_bytes(content)));
  EXPECT_THROW(sha256_file(dir / "link", Links::Refuse), std::system_error);

  // Cancel is asked before every block, the last empty read included, and its error passes
  // unchanged with the descriptor closed.
  int asked = 0;
  EXPECT_EQ(sha256_file(dir / "f", Links::Refuse, 4, {}, [&] { ++asked; }),
            sha256_hex(as_bytes(content)));
  EXPECT_EQ(asked, 4);  // 4 + 4 + 2 bytes, then the end
  const std::size_t before = open_descriptors();
  struct Stop {};
  int blocks = 0;
  EXPECT_THROW(sha256_file(dir / "f", Links::Refuse, 4, {},
                           [&] {
                             // Throws on the second call, when one block has been hashed and the
                             // file is open.
                             if (++blocks == 2) throw Stop{};
                           }),
               Stop);
  EXPECT_EQ(open_descriptors(), before);

  const ReadableFile file = open_read_only(dir / "f", Links::Refuse);
  // Cancel throws before the first read, so the offset stays at 0. The next call therefore hashes
  // all 10 bytes, which also shows that the failed call left the caller's descriptor open.
  EXPECT_THROW(sha256_fd_hex(file.fd.get(), 4, [] { throw Stop{}; }), Stop);
  EXPECT_EQ(sha256_fd_hex(file.fd.get(), 4, [] {}), sha256_hex(as_bytes(content)));
}

}  // namespace
}  // namespace base
