// Checks that a protected archive holds an original exactly once and verifies as a whole.
#include <map>
#include <utility>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/retirement/internal.hpp"

namespace vellox::retirement::detail {
namespace {

using errors::IntegrityError;
using errors::VelloxError;

// The pointers lead into the inspected summary and are null for missing fields, so an entry must
// not outlive that summary.
struct Entry {
  const base::Json* filename;
  const base::Json* sha256;
  const base::Json* size;
};

// A non-empty file_details array takes precedence, and the member's own fields are then ignored.
// Otherwise the member itself is treated as a single file.
std::vector<Entry> member_entries(const base::Json& member) {
  std::vector<Entry> entries;
  const base::Json* details = member.find("file_details");
  if (details != nullptr && details->is_array() && !details->as_array().empty()) {
    for (const base::Json& file : details->as_array()) {
      entries.push_back({file.find("filename"), file.find("sha256"), file.find("size")});
    }
  } else {
    entries.push_back({member.find("filename"), member.find("sha256"), member.find("size")});
  }
  return entries;
}

// Null is accepted and simply does not match, so entries with missing fields need no check
// beforehand.
bool text_equals(const base::Json* value, std::string_view want) {
  return value != nullptr && value->is_string() && value->as_string_view() == want;
}

// The value must be a JSON integer; the text "4" does not equal the size 4.
bool size_equals(const base::Json* value, std::uint64_t want) {
  return value != nullptr && value->is_integer() && value->to_uint64() == want;
}

void check_archive_path(const fs::path& archive) {
  if (!is_regular_not_link(archive)) {
    throw VelloxError("protected model archive is missing or unsafe: " + archive.string());
  }
}

const base::Json& members_of(const base::Json& summary) {
  // Static, because the function returns a reference that must stay valid when the summary has no
  // member list.
  static const base::Json empty = base::Json::array();
  const base::Json* members = summary.find("members");
  return members != nullptr && members->is_array() ? *members : empty;
}

void verify_whole(const protected_archives::ArchiveKind& kind, const fs::path& archive) {
  const base::Json result = kind.verify(archive);
  const base::Json* valid = result.find("valid");
  // A result without "valid", or with something other than a boolean there, fails just like false.
  // Exceptions thrown by the kind's verifier pass through unchanged.
  if (valid == nullptr || !valid->is_bool() || !valid->as_bool()) {
    throw IntegrityError("protected model archive fails verification");
  }
}

}  // namespace

// The original must be found in two steps: exactly one member with its label, then exactly one
// entry in it with the same filename, digest and size. Verification comes last and covers the
// whole archive.
void require_protected_member(const protected_archives::ArchiveKinds& kinds,
                              const fs::path& archive, const RequestedOriginal& original) {
  check_archive_path(archive);
  const protected_archives::ArchiveKind& kind = kinds.kind_for(archive);
  const base::Json summary = kind.inspect(archive);
  std::vector<const base::Json*> collected;
  for (const base::Json& member : members_of(summary).as_array()) {
    if (text_equals(member.find("label"), original.label)) collected.push_back(&member);
  }
  std::size_t kept = 0;
  // With two members of the same label nothing is counted, so `kept` stays 0 and the call fails
  // even if one of them would match.
  if (collected.size() == 1) {
    for (const Entry& entry : member_entries(*collected.front())) {
      if (text_equals(entry.filename, original.filename) &&
          text_equals(entry.sha256, original.sha256) && size_equals(entry.size, original.size)) {
        ++kept;
      }
    }
  }
  if (kept != 1) throw IntegrityError("protected model file does not match the original");
  verify_whole(kind, archive);
}

// Checks many originals with one inspection and one verification. Members sharing a label are
// pooled here, so they may hold different files, which require_protected_member would refuse.
void require_protected_members(const protected_archives::ArchiveKinds& kinds,
                               const fs::path& archive,
                               const std::vector<RequestedOriginal>& originals) {
  check_archive_path(archive);
  const protected_archives::ArchiveKind& kind = kinds.kind_for(archive);
  const base::Json summary = kind.inspect(archive);
  // The entries point into `summary`, which must stay alive and unchanged for as long as the index
  // is used.
  std::map<std::pair<std::string, std::string>, std::vector<Entry>> index;
  for (const base::Json& member : members_of(summary).as_array()) {
    const base::Json* label = member.find("label");
    // A member without a text label cannot match any request, so it is skipped and not treated as
    // an error.
    if (label == nullptr || !label->is_string()) continue;
    for (const Entry& entry : member_entries(member)) {
      if (entry.filename == nullptr || !entry.filename->is_string()) continue;
      index[{label->as_string(), entry.filename->as_string()}].push_back(entry);
    }
  }
  for (const RequestedOriginal& original : originals) {
    std::size_t kept = 0;
    const auto found = index.find({original.label, original.filename});
    if (found != index.end()) {
      for (const Entry& entry : found->second) {
        if (text_equals(entry.sha256, original.sha256) && size_equals(entry.size, original.size))
          ++kept;
      }
    }
    // Two identical entries give 2 and a missing one gives 0; both are refused. An empty list of
    // originals skips this loop and leaves only the verification.
    if (kept != 1) throw IntegrityError("protected model file does not match the original");
  }
  verify_whole(kind, archive);
}

}  // namespace vellox::retirement::detail
