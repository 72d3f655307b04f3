/*
 * Checks the outer ZIP of a private MLX source archive and the values in its manifest, refusing
 * bad input with FormatError. read_closure_container tests the end record on the raw descriptor,
 * indexes the members by name, checks their headers and reads the manifest bytes. payload_member
 * then claims one payload for a descriptor, using the bounded checks, and adds its name to a set
 * owned by the caller. The same set goes to require_declared_members once all payloads are
 * claimed, which refuses any member left over.
 */
#include "vellox/models/private_mlx_source/container.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <vector>

#include "base/fs.hpp"
#include "base/json_checks.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::private_mlx_source_reader {
namespace {

using errors::FormatError;

// The ending brings its own leading space: "payload" and " is missing" give "private MLX source
// payload is missing".
std::string source(std::string_view name, std::string_view ending) {
  std::string out = "private MLX source ";
  out += name;
  out += ending;
  return out;
}

// Compares ASCII codes, so the result does not depend on the locale as std::isdigit may.
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

// Looks at bytes and accepts only ASCII characters in every form but Any, which leaves the length
// and emptiness checks to bounded_text.
bool matches_form(std::string_view text, TextForm form) noexcept {
  switch (form) {
    case TextForm::Any:
      return true;
    case TextForm::Payload: {
      constexpr std::string_view prefix = "payloads/";
      constexpr std::string_view suffix = ".zst";
      // The exact length, 9 + 8 + 4 = 21 bytes, is tested first, so the eight characters taken
      // below lie between prefix and suffix. "payloads/00000012.zst" passes; "payloads/12.zst"
      // does not.
      if (text.size() != prefix.size() + 8 + suffix.size() || !text.starts_with(prefix) ||
          !text.ends_with(suffix)) {
        return false;
      }
      const std::string_view digits = text.substr(prefix.size(), 8);
      return std::all_of(digits.begin(), digits.end(), is_digit);
    }
    case TextForm::Label:
      return !text.empty() && text.size() <= 128 &&
             std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' ||
                      c == '_' || c == '-';
             });
    case TextForm::Sha256:
      // Upper-case hex digits are refused, which leaves each digest a single accepted spelling.
      return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return is_digit(c) || (c >= 'a' && c <= 'f');
             });
  }
  // Refuses a form value that no case handles.
  return false;
}

// Both bounds are inclusive. The result refers to the caller's own value, so it lives no longer
// than that document; a null pointer, meaning an absent value, is refused as not being an integer.
const base::Json& bounded_integer(const base::Json* value, std::string_view name,
                                  std::int64_t minimum, std::int64_t maximum) {
  if (value == nullptr || !value->is_integer())
    throw FormatError(source(name, " must be an integer"));
  const std::optional<std::int64_t> exact = value->to_int64();
  // An integer that does not fit into 64 signed bits gives no value and is reported as out of
  // range.
  if (!exact || *exact < minimum || *exact > maximum) {
    throw FormatError(source(name, " exceeds its permitted range"));
  }
  return *value;
}

const base::Json& bounded_text(const base::Json* value, std::string_view name, TextForm form) {
  if (value == nullptr || !value->is_string())
    throw FormatError(source(name, " must be bounded text"));
  const std::string_view text = value->as_string_view();
  // The limit counts code points and not bytes, so text outside ASCII may take more bytes than
  // MAX_TEXT_LENGTH. Empty text is refused whatever the form.
  const std::uint64_t length = base::utf8_code_points(text);
  if (length == 0 || length > static_cast<std::uint64_t>(MAX_TEXT_LENGTH)) {
    throw FormatError(source(name, " must be bounded text"));
  }
  if (!matches_form(text, form)) throw FormatError(source(name, " has an invalid form"));
  return *value;
}

// An unknown key is refused just like a missing one.
const base::Json& exact_keys(const base::Json* value, std::initializer_list<std::string_view> keys,
                             std::string_view label) {
  if (value == nullptr || !value->is_object() || !base::has_exactly_keys(*value, keys)) {
    throw FormatError(source(label, " has an unsupported schema"));
  }
  return *value;
}

void require_single_end_record(int fd) {
  std::uint64_t size = 0;
  try {
    const base::FileStatus status = base::stat_fd(fd);
    if (!status.is_regular()) throw FormatError("private MLX source ZIP must be seekable");
    size = status.size;
  } catch (const std::system_error&) {
    std::throw_with_nested(FormatError("private MLX source ZIP must be seekable"));
  }
  // A file shorter than the search window is read whole, with tail_start at 0.
  const std::uint64_t tail_length = std::min(size, END_RECORD_SEARCH_BYTES);
  const std::uint64_t tail_start = size - tail_length;
  base::Bytes tail(tail_length);
  if (!base::read_exact_at(fd, tail, tail_start)) {
    throw FormatError("private MLX source ZIP end record is missing");
  }
  constexpr std::uint8_t signature[] = {0x50, 0x4B, 0x05, 0x06};
  // Takes the last match, so the same bytes in earlier member data do not matter. If they occur
  // inside the archive comment, that later match is the one judged.
  const auto found =
      std::find_end(tail.begin(), tail.end(), std::begin(signature), std::end(signature));
  const std::uint64_t at = static_cast<std::uint64_t>(found - tail.begin());
  // The fixed part of the record is 22 bytes and must fit into the tail before its bytes 20 and 21
  // are read.
  if (found == tail.end() || at + 22 > tail.size()) {
    throw FormatError("private MLX source ZIP end record is missing");
  }
  // The comment length is little-endian: bytes 5 and 1 give 5 + 256 = 261.
  const std::uint64_t comment = tail[at + 20] | (std::uint64_t{tail[at + 21]} << 8);
  // The record and its comment must end exactly at the end of the file. In a file of 100 bytes a
  // record at 78 without a comment fits, 78 + 22 = 100; one byte appended makes it fail.
  if (tail_start + at + 22 + comment != size) {
    throw FormatError("private MLX source ZIP has trailing or ambiguous data");
  }
}

ClosureContainer read_closure_container(const base::ZipReader& zip, int fd,
                                        const private_mlx_policy::PrivateMlxReadPolicy& policy) {
  require_single_end_record(fd);
  const std::vector<base::ZipEntry>& entries = zip.entries();
  ClosureContainer container;
  container.members.reserve(entries.size());
  for (const base::ZipEntry& entry : entries) {
    std::string name;
    try {
      name = base::zip_entry_text_name(entry);
    } catch (const base::ZipError&) {
      std::throw_with_nested(FormatError("private MLX source ZIP member name is not valid UTF-8"));
    }
    // The map holds pointers to the reader's entries, so the container must not be used after they
    // are gone. emplace reports false for a name already present, which would otherwise hide the
    // second member.
    if (!container.members.emplace(std::move(name), &entry).second) {
      throw FormatError("private MLX source archive repeats a ZIP member");
    }
  }
  if (entries.size() > static_cast<std::uint64_t>(MAX_MEMBERS)) {
    throw FormatError("private MLX source archive has too many ZIP members");
  }
  for (const base::ZipEntry& entry : entries) {
    if ((entry.flags & 1u) != 0) {
      throw FormatError("encrypted private MLX source members are unsupported");
    }
    // Requiring equal sizes means that the uncompressed size used in the later checks is also the
    // number of bytes held in the archive.
    if (entry.method != 0 || entry.compressed_size != entry.uncompressed_size) {
      throw FormatError("private MLX source outer ZIP members must be stored");
    }
    if (entry.uncompressed_size > policy.max_archive_bytes()) {
      throw FormatError("private MLX source ZIP member exceeds its configured limit");
    }
  }
  // The size in the entry is checked before reading, and the same limit is passed on to the read
  // itself.
  const auto manifest = container.members.find(std::string(MANIFEST));
  if (manifest == container.members.end() ||
      manifest->second->uncompressed_size > policy.max_manifest_bytes()) {
    throw FormatError("private MLX source manifest is missing or oversized");
  }
  try {
    container.manifest = zip.read(*manifest->second, policy.max_manifest_bytes());
  } catch (const base::ZipError&) {
    std::throw_with_nested(FormatError("private MLX source manifest is unreadable"));
  }
  return container;
}

std::string payload_member(const MemberMap& members, const base::Json& descriptor,
                           std::uint64_t raw_length, std::unordered_set<std::string>& used,
                           const private_mlx_policy::PrivateMlxReadPolicy& policy) {
  std::string name(
      bounded_text(descriptor.find("payload"), "payload", TextForm::Payload).as_string_view());
  if (used.contains(name))
    throw FormatError("private MLX source payload is referenced more than once");
  const auto member = members.find(name);
  if (member == members.end()) throw FormatError("private MLX source payload is missing");
  // The lower bound of 0 ensures that the conversion to unsigned has a value. The policy caps
  // max_archive_bytes at 2^44, so the cast to signed cannot overflow.
  const std::uint64_t stored =
      *bounded_integer(descriptor.find("payload_bytes"), "payload bytes", 0,
                       static_cast<std::int64_t>(policy.max_archive_bytes()))
           .to_uint64();
  // The declared size must equal the member's size in the ZIP, and may exceed the raw length by no
  // more than the slack.
  if (stored != member->second->uncompressed_size || stored > raw_length + PAYLOAD_SLACK_BYTES) {
    throw FormatError("private MLX source payload size is inconsistent");
  }
  // Recorded only after every check has passed, so a refused descriptor leaves the set unchanged.
  used.insert(name);
  return name;
}

// Must run after the last payload_member call, since a payload not yet claimed looks undeclared.
// The manifest is exempt because no descriptor claims it.
void require_declared_members(const MemberMap& members,
                              const std::unordered_set<std::string>& used) {
  for (const auto& [name, entry] : members) {
    if (name != MANIFEST && !used.contains(name)) {
      throw FormatError("private MLX source archive has undeclared members");
    }
  }
  // Claimed names were all found among the members, so equal counts make the sets equal.
}

}  // namespace vellox::private_mlx_source_reader
