// The journal format, its reader and writer, the hashing of inputs and the approved-root guards.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <set>

#include "base/fs.hpp"
#include "base/json_file.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/library/retirement/internal.hpp"

namespace vellox::retirement {
namespace detail {
namespace {

using errors::IntegrityError;
using errors::VelloxError;

// The length must be exactly `size`, so 31 or 33 characters fail before the character test runs.
bool all_of_class(std::string_view text, std::size_t size, bool (*ok)(char)) {
  return text.size() == size && std::all_of(text.begin(), text.end(), ok);
}

// Uppercase digits are refused, so a digest has a single spelling and can be compared as plain
// text.
bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A part has 1 to 96 characters and starts with a letter or digit, which rules out "..", ".x" and
// "-x". The slash is not in the allowed set, and is_repository relies on that.
bool repository_part(std::string_view part) {
  if (part.empty() || part.size() > 96 || !alnum(part.front())) return false;
  return std::all_of(part.begin(), part.end(),
                     [](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// The text is split at the first slash. A second one would land in the second part and fail there,
// so "a/b" passes while "a/b/c" and "noslash" do not.
bool is_repository(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  return repository_part(text.substr(0, slash)) && repository_part(text.substr(slash + 1));
}

// A missing value counts as a failure. A big integer is judged by the first character of its text,
// since only the sign matters here: 1 followed by 30 zeros passes without being converted to 64
// bits.
bool nonnegative_integer(const base::Json* value) {
  if (value == nullptr || !value->is_integer()) return false;
  if (value->is_big_integer()) return value->integer_text().front() != '-';
  return *value->to_int64() >= 0;
}

bool is_string(const base::Json& journal, std::string_view key) {
  const base::Json* value = journal.find(key);
  return value != nullptr && value->is_string();
}

}  // namespace

// When expansion gives no result the path is used as it was written, so callers have a path to go
// on with.
fs::path expand(const fs::path& path) { return base::expand_user(path).value_or(path); }

fs::path resolve(const fs::path& path) { return base::real_path(path); }

// The status is that of the path itself, not of what a link points to. A path without a status is
// reported as no link.
bool is_link(const fs::path& path) {
  const auto status = base::lstat_path(path);
  return status && status->is_symlink();
}

// A dangling symlink counts as present here, whereas exists_following asks about the target and
// says no.
bool exists_no_follow(const fs::path& path) { return base::lstat_path(path).has_value(); }

// The overload with an error code turns a failed lookup into false instead of an exception.
bool exists_following(const fs::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

bool is_regular_not_link(const fs::path& path) {
  const auto status = base::lstat_path(path);
  return status && status->is_regular();
}

// For /m/a.gguf the name is ".a.gguf.vellox-retiring-" followed by the transaction id. The id
// keeps two transactions on the same file from sharing a staging name.
std::string staging_name(const fs::path& source, std::string_view transaction_id) {
  return "." + source.filename().string() + ".vellox-retiring-" + std::string(transaction_id);
}

// Both halves matter: the staging file must sit beside the source and carry exactly the derived
// name, so no other path can pass as staging. The paths are compared as given, without resolving
// links.
bool staging_rule_holds(const fs::path& source, const fs::path& staging,
                        std::string_view transaction_id) {
  return staging.parent_path() == source.parent_path() &&
         staging.filename().string() == staging_name(source, transaction_id);
}

bool is_transaction_id(std::string_view text) { return all_of_class(text, 32, lower_hex); }
bool is_digest(std::string_view text) { return all_of_class(text, 64, lower_hex); }

// "committed" is final here, yet active_retirements_matching still counts such a journal as
// active. The two lists serve different questions and must not be merged.
bool is_final_state(std::string_view state) {
  return state == "committed" || state == "rolled_back" || state == "recovered" ||
         state == "restored";
}

// The checks run from the outside in: file type, parsing, the fields common to all journals, the
// policy, and last the extra fields of a public journal. Each stage has its own message, and later
// stages rely on what earlier ones proved.
base::Json read_journal(const fs::path& path) {
  const std::string shown = path.string();
  const auto status = base::lstat_path(path);
  // The status is taken without following links and before the file is read, so a symlink to a
  // valid journal is refused too.
  if (!status || !status->is_regular()) {
    throw VelloxError("retirement journal is unsafe: " + shown);
  }
  base::Json journal;
  try {
    journal = read_journal_file(path);
  } catch (const std::exception&) {
    // The parser's own error stays attached as the nested cause, while the outer message names the
    // journal.
    std::throw_with_nested(VelloxError("retirement journal is unreadable: " + shown));
  }
  const auto text_is = [&](std::string_view key, std::string_view want) {
    const base::Json* value = journal.find(key);
    return value != nullptr && value->is_string() && value->as_string_view() == want;
  };
  // From here on `valid` is chained with &&. Once it is false no later lookup runs, which matters
  // because `at` is used on keys that were only just proven to be present.
  bool valid = journal.is_object() && text_is("format", JOURNAL_FORMAT);
  if (valid) {
    const base::Json* version = journal.find("version");
    valid = version != nullptr && version->is_integer() &&
            version->to_int64() == std::optional<std::int64_t>(JOURNAL_VERSION);
  }
  valid = valid && is_string(journal, "transaction_id") &&
          is_transaction_id(journal.at("transaction_id").as_string_view());
  valid = valid && is_string(journal, "state") &&
          std::find(std::begin(JOURNAL_STATES), std::end(JOURNAL_STATES),
                    journal.at("state").as_string_view()) != std::end(JOURNAL_STATES);
  // An empty label is refused, while the three paths are checked only for being text. The staging
  // name has its own test in staging_rule_holds.
  valid = valid && is_string(journal, "source") && is_string(journal, "staging") &&
          is_string(journal, "archive") && is_string(journal, "label") &&
          !journal.at("label").as_string_view().empty();
  valid = valid && is_string(journal, "sha256") && is_digest(journal.at("sha256").as_string_view());
  valid = valid && is_string(journal, "archive_sha256") &&
          is_digest(journal.at("archive_sha256").as_string_view());
  for (const char* key :
       {"bytes", "allocated_bytes", "created_unix_seconds", "updated_unix_seconds"}) {
    valid = valid && nonnegative_integer(journal.find(key));
  }
  // Journals written before the original's permissions were recorded have no mode.
  if (const base::Json* mode = journal.find("mode"); mode != nullptr) {
    // The big-integer test must come before the conversion is dereferenced. The upper bound then
    // limits the number to permission bits.
    valid = valid && nonnegative_integer(mode) && !mode->is_big_integer() &&
            *mode->to_int64() <= std::int64_t{base::PERMISSION_BITS};
  }
  if (!valid) throw VelloxError("retirement journal is malformed: " + shown);
  // A missing policy and a null one are both accepted. Anything else must be one of the two known
  // words, so the number 1 and the text "lenient" get this separate error.
  const base::Json* policy = journal.find("verification_policy");
  if (policy != nullptr && !policy->is_null() &&
      !(policy->is_string() && (policy->as_string_view() == "public-redownloadable" ||
                                policy->as_string_view() == "exact-private"))) {
    throw VelloxError("retirement journal has an unknown policy: " + shown);
  }
  // Origin evidence may be absent, but if present it must be valid, and its own error is passed
  // on. The six identity numbers are required, because source_identity_matches and
  // archive_identity_matches read them with `at`.
  if (is_public(journal)) {
    const base::Json* origin = journal.find("recovery_origin");
    if (origin != nullptr && !origin->is_null()) validate_recovery_origin(*origin);
    for (const char* key : {"source_device", "source_inode", "archive_device", "archive_inode",
                            "archive_bytes", "archive_mtime_ns"}) {
      if (!nonnegative_integer(journal.find(key))) {
        throw VelloxError("recoverable retirement journal is malformed: " + shown);
      }
    }
  }
  return journal;
}

// A policy that is missing, null or not text gives false, just like "exact-private", so the
// stricter public checks apply only to an explicit value.
bool is_public(const base::Json& journal) {
  const base::Json* policy = journal.find("verification_policy");
  return policy != nullptr && policy->is_string() &&
         policy->as_string_view() == "public-redownloadable";
}

namespace {

Signature signature_from(const base::FileStatus& s) {
  return {s.device, s.inode, s.size, s.modification_ns, s.status_change_ns};
}

// Hashes through one descriptor and returns the digest with the signatures before and after.
std::string hash_fd(const fs::path& path, Signature* before, Signature* after) {
  try {
    // The file is opened once and read through that descriptor, so replacing the path meanwhile
    // cannot switch the bytes being hashed.
    const base::ReadableFile file = base::open_regular_file(path, base::Links::Follow);
    if (before != nullptr) *before = signature_from(file.status);
    std::string digest = base::sha256_fd_hex(file.fd.get(), std::size_t{1} << 20);
    // Taken from the same descriptor after the last read, so that a write during hashing shows up
    // as a difference from the first signature.
    if (after != nullptr) *after = signature_from(base::stat_fd(file.fd.get()));
    return digest;
  } catch (const std::system_error&) {
    std::throw_with_nested(VelloxError("cannot hash retirement input: " + path.string()));
  }
}

}  // namespace

// No signatures are requested, so this digest says nothing about whether the file changed while it
// was read. Use sha256_unchanged where that matters.
std::string sha256_of(const fs::path& path) { return hash_fd(path, nullptr, nullptr); }

// The first signature catches a change between the caller's earlier look and the open; the second
// catches one made during hashing. The status change time is part of the comparison, so even a
// chmod in between is refused although the content is the same.
std::string sha256_unchanged(const fs::path& path, const Signature& expected,
                             std::string_view changed_message) {
  Signature before, after;
  std::string digest = hash_fd(path, &before, &after);
  if (before != expected || after != expected) throw IntegrityError(std::string(changed_message));
  return digest;
}

// The result keeps the order and number of the given roots, duplicates included. One bad root
// fails the whole call, so callers don't go on with a shortened list.
std::vector<fs::path> resolve_approved_roots(const std::vector<fs::path>& roots) {
  if (roots.empty()) throw VelloxError("original retirement requires an approved models root");
  std::vector<fs::path> resolved;
  for (const fs::path& item : roots) {
    const fs::path requested = expand(item);
    // This must happen before resolving, which would follow the link and leave nothing to detect.
    if (is_link(requested)) {
      throw VelloxError("approved models root is a symlink: " + requested.string());
    }
    const fs::path root = resolve(requested);
    const auto status = base::lstat_path(root);
    // A root that exists but is not a directory is reported as missing as well.
    if (!status || !status->is_directory()) {
      throw VelloxError("approved models root is missing: " + root.string());
    }
    resolved.push_back(root);
  }
  return resolved;
}

// Absent or null evidence is no error and gives an empty result. Everything else is either
// returned as a copy or refused, first for its shape and then for its values.
std::optional<base::Json> validate_recovery_origin(const std::optional<base::Json>& value) {
  if (!value || value->is_null()) return std::nullopt;
  static const std::set<std::string> names = {"provider", "repository", "revision", "artifact_id",
                                              "transport_revision_id"};
  // Five members, no unknown name and text values throughout mean that, with distinct keys, each
  // expected name is present. The `at` calls further down depend on this.
  bool complete = value->is_object() && value->as_object().size() == names.size();
  if (complete) {
    for (const auto& member : value->as_object()) {
      if (!names.contains(std::string(member.key)) || !member.value.is_string()) {
        complete = false;
      }
    }
  }
  if (!complete) throw VelloxError("recoverable retirement needs complete public origin evidence");
  const auto text = [&](const char* key) { return value->at(key).as_string_view(); };
  // The comparison is strict about case and length: "HuggingFace" fails, and so does a revision of
  // 39 digits or one with capitals.
  if (text("provider") != "huggingface" || !is_repository(text("repository")) ||
      !all_of_class(text("revision"), 40, lower_hex) || !is_digest(text("artifact_id")) ||
      !is_digest(text("transport_revision_id"))) {
    throw VelloxError("recoverable retirement origin evidence is invalid");
  }
  return base::Json(*value);
}

std::vector<std::string> journal_names(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> names;
  for (const std::string& name : base::list_directory(folder)) {
    // 5 is the length of ".json". The size test keeps prefix and suffix from overlapping and stops
    // `name.size() - 5` from wrapping around on short names.
    if (name.size() >= prefix.size() + 5 && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - 5, 5, ".json") == 0) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The journal must already hold the source identity numbers, which read_journal guarantees for
// public journals only. Times are not compared, so a touched file still matches as long as device,
// inode and size agree.
bool source_identity_matches(const fs::path& path, const base::Json& journal) {
  const Signature s = signature_of(path);
  return journal.at("source_device").to_uint64() == s.device &&
         journal.at("source_inode").to_uint64() == s.inode &&
         journal.at("bytes").to_uint64() == s.size;
}

// Unlike the source check this one includes the modification time, so an archive rewritten in
// place with the same size no longer matches.
bool archive_identity_matches(const fs::path& path, const base::Json& journal) {
  const Signature s = signature_of(path);
  return journal.at("archive_device").to_uint64() == s.device &&
         journal.at("archive_inode").to_uint64() == s.inode &&
         journal.at("archive_bytes").to_uint64() == s.size &&
         journal.at("archive_mtime_ns").to_int64() == s.modification_ns;
}

}  // namespace detail

namespace {
namespace fs = std::filesystem;
}  // namespace

std::string new_transaction_id() { return base::random_hex(16); }

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void write_journal_file(const fs::path& path, const base::Json& payload) {
  // The folder has to exist before the file can be written into it, so a first journal may create
  // its own receipts folder.
  base::make_directories_durable(path.parent_path());
  const std::string text = format::canonical_json(payload);
  // The view only points into `text`, which must therefore stay alive until the write returns. A
  // failed write leaves the previous journal in place.
  base::atomic_write_file(
      path, base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void fsync_directory(const fs::path& path) {
  // Opening stays outside the try block: a folder that cannot be opened still throws, and only a
  // failing sync is tolerated.
  base::UniqueFd fd = base::open_directory(path);
  try {
    base::sync_fd(fd.get());
  } catch (const std::system_error&) {
    // An open folder that cannot be synced is left to the file system; the rename is done.
  }
}

// A failed sync is passed on here, in contrast to fsync_directory, because the caller must not
// take the file's content as stored.
void fsync_file(const fs::path& path) {
  const base::ReadableFile file = base::open_read_only(path, base::Links::Follow);
  base::sync_fd(file.fd.get());
}

// The fields have the same order as in signature_from, so a signature taken here can be handed to
// sha256_unchanged as the expected one.
Signature signature_of(const fs::path& path) {
  const base::ReadableFile file = base::open_read_only(path, base::Links::Follow);
  const base::FileStatus& s = file.status;
  return {s.device, s.inode, s.size, s.modification_ns, s.status_change_ns};
}

// Paths are compared component by component and exactly as given, so callers should pass resolved
// ones. For /models/ab/x.gguf and the root /models/a the walk stops at "ab" against "a", and the
// file is not approved. An empty list approves nothing.
bool approved(const fs::path& path, const std::vector<fs::path>& roots) {
  for (const fs::path& root : roots) {
    auto p = path.begin();
    auto r = root.begin();
    for (; r != root.end() && p != path.end() && *r == *p; ++r, ++p) {
    }
    // Trailing empty component of a root written with "/" at the end counts as nothing.
    if (r != root.end() && r->empty() && std::next(r) == root.end()) ++r;
    // The whole root must have matched and the path must go on beyond it, so /models/a is not
    // approved by the root /models/a itself.
    if (r == root.end() && p != path.end()) return true;
  }
  return false;
}

// Only size and syntax are checked here. The fields are the business of read_journal, or of the
// caller.
base::Json read_journal_file(const fs::path& path) {
  return base::read_json_file(
      path, {.max_bytes = MAX_JOURNAL_BYTES, .options = base::JsonReadOptions::lenient()});
}

namespace {

// The journals whose archive `names` accepts (given resolved), in name order; unreadable ones
// always count.
std::vector<fs::path> active_retirements_matching(
    const fs::path& receipts_directory, const std::function<bool(const fs::path&)>& names) {
  using namespace detail;
  const fs::path folder = resolve(expand(receipts_directory));
  // Without a receipts folder there is nothing to report, and returning early avoids listing a
  // missing folder.
  if (!exists_no_follow(folder)) return {};
  std::vector<fs::path> active;
  // Both journal formats live side by side; each names its archive in "archive".
  std::vector<std::string> journals = journal_names(folder, "retirement-");
  // Neither prefix is the start of the other, so no journal is listed twice. Names are sorted
  // within each format, with this group after the first.
  for (const std::string& name : journal_names(folder, "mlx-retirement-")) {
    journals.push_back(name);
  }
  for (const std::string& name : journals) {
    const fs::path path = folder / name;
    try {
      // read_journal would refuse the second format by its format name, so the plain reader is
      // used and just the two needed fields are checked.
      const base::Json journal = read_journal_file(path);
      const base::Json* state = journal.find("state");
      const base::Json* named = journal.find("archive");
      if (state == nullptr || !state->is_string() || named == nullptr || !named->is_string()) {
        // Caught a few lines below, where the journal is counted as active; the text never reaches
        // a caller.
        throw VelloxError("malformed");
      }
      const std::string_view s = state->as_string_view();
      // Only these three states drop a journal. Committed, unfinished and unrecognized states all
      // go on to the archive test.
      if (s == "rolled_back" || s == "recovered" || s == "restored") continue;
      // Resolving happens inside the try block, so a path that makes it throw also leaves the
      // journal counted.
      if (!names(resolve(expand(named->as_string())))) continue;
      active.push_back(path);
    } catch (const std::exception&) {
      // A journal that cannot be read may still be the only record of a retired model.
      active.push_back(path);
    }
  }
  return active;
}

}  // namespace

// Both sides are expanded and resolved before comparison, so different spellings of one archive
// path still match.
std::vector<std::filesystem::path> active_retirements_for(
    const std::filesystem::path& receipts_directory, const std::filesystem::path& archive) {
  const fs::path wanted = detail::resolve(detail::expand(archive));
  return active_retirements_matching(receipts_directory,
                                     [&](const fs::path& named) { return named == wanted; });
}

// The path itself counts as well as what lies below it: /v/a matches /v/a and /v/a/x.v, but not
// /v/ab/x.v, since whole components are compared.
std::vector<std::filesystem::path> active_retirements_under(
    const std::filesystem::path& receipts_directory, const std::filesystem::path& path) {
  const fs::path wanted = detail::resolve(detail::expand(path));
  return active_retirements_matching(receipts_directory, [&](const fs::path& named) {
    const auto [end, ignored] =
        std::mismatch(wanted.begin(), wanted.end(), named.begin(), named.end());
    // Reaching the end of `wanted` means that all its components were found at the start of
    // `named`. If `named` is shorter, the walk stops early and the answer is no.
    return end == wanted.end();
  });
}

}  // namespace vellox::retirement
