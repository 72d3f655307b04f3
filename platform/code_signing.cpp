// The Linux stand-in for code-signing checks: a code is the executable file it runs or names, and
// its signature is the row of the trusted table for the file's digest. Executables are opened
// with plain POSIX calls: they are looked at, never changed, and /proc's links to a process's
// executable must be followed.
#include "platform/code_signing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"

namespace platform::code_signing {
namespace {

// PREFIX ends with the quote that opens the identifier, and MIDDLE holds the identifier's closing
// quote and the team's opening one. Writing and parsing share both constants, so a change here
// changes the two together.
constexpr std::string_view PREFIX = "anchor apple generic and identifier \"";
constexpr std::string_view MIDDLE = "\" and certificate leaf[subject.OU] = \"";

// Bytes outside ASCII are refused whether char is signed (they are negative, so below 0x20) or
// unsigned (above 0x7e).
bool is_quotable(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// Root or the effective user owns it, and neither its group nor others may write to it.
bool is_protected(const base::FileStatus& status) {
  // 022 masks the write bits of group and others: 0644 & 022 is 0 and passes, 0620 & 022 is 020
  // and fails.
  return (status.owner == 0 || status.owner == ::geteuid()) && (status.mode & 022) == 0;
}

// Callers add their own flags to a read-only, close-on-exec open. The errno is dropped: a missing
// file and a denied one both give `what`.
base::UniqueFd open_or_refuse(const std::string& path, int flags, const char* what) {
  const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw CodeSigningError(what);
  return base::UniqueFd(fd);
}

}  // namespace

// Nothing is escaped or checked here. A value with a quote in it still yields text, but
// compile_requirement refuses that text.
std::string requirement_text(std::string_view identifier, std::string_view team) {
  std::string text(PREFIX);
  text += identifier;
  text += MIDDLE;
  text += team;
  text += '"';
  return text;
}

Requirement compile_requirement(std::string_view text) {
  if (!text.starts_with(PREFIX) || !text.ends_with('"')) {
    throw CodeSigningError("requirement does not compile");
  }
  // The final 1 drops the closing quote. Text equal to PREFIX passes the test above through
  // PREFIX's own quote; the length then wraps to npos, inner is empty, and the search for MIDDLE
  // fails.
  const std::string_view inner = text.substr(PREFIX.size(), text.size() - PREFIX.size() - 1);
  // The first MIDDLE splits the values. A second one would stay in the team with its quotes, which
  // is_quotable refuses.
  const std::size_t middle = inner.find(MIDDLE);
  if (middle == std::string_view::npos) throw CodeSigningError("requirement does not compile");
  Requirement requirement{.identifier = std::string(inner.substr(0, middle)),
                          .team = std::string(inner.substr(middle + MIDDLE.size()))};
  if (!is_quotable(requirement.identifier) || !is_quotable(requirement.team)) {
    throw CodeSigningError("requirement does not compile");
  }
  return requirement;
}

Code Code::running_self() {
  return Code(open_or_refuse("/proc/self/exe", 0, "own code is unavailable"), true);
}

Code Code::running_guest(pid_t pid) {
  if (pid <= 0) throw CodeSigningError("guest code is unavailable");
  // The descriptor fixes the file at this moment: if the process ends or executes another program
  // later, this code still means the file opened here.
  return Code(
      open_or_refuse("/proc/" + std::to_string(pid) + "/exe", 0, "guest code is unavailable"),
      true);
}

Code Code::static_at(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the check below then
  // refuses it. O_NOFOLLOW covers the last component only, so links among the parent folders are
  // followed.
  base::UniqueFd fd = open_or_refuse(path.string(), O_NOFOLLOW | O_NONBLOCK, "no static code");
  struct stat status {};
  // The check asks the open descriptor, not the path, so a file swapped in under the same name
  // cannot come between check and use.
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    throw CodeSigningError("no static code");
  }
  return Code(std::move(fd), false);
}

Code Code::static_code() const {
  // The copy has its own descriptor and lifetime but shares the file offset with the original.
  const int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw CodeSigningError("no static code");
  return Code(base::UniqueFd(copy), false);
}

base::Bytes Code::digest() const {
  try {
    // An earlier digest, through this descriptor or a duplicate of it, may have moved the offset,
    // so hashing starts with a rewind.
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) throw CodeSigningError("code is unreadable");
    return base::hex_decode(base::sha256_fd_hex(fd_.get()));
  } catch (const CodeSigningError&) {
    throw;
  } catch (const std::exception&) {
    throw CodeSigningError("code is unreadable");
  }
}

TrustedSignatures TrustedSignatures::load(const std::filesystem::path& path) {
  std::vector<Row> rows;
  try {
    // Whoever can write to the folder could replace a well-protected table, so the folder is
    // checked first. lstat does not follow a final link, so a folder reached through one is
    // refused as not a directory.
    const std::optional<base::FileStatus> folder = base::lstat_path(path.parent_path());
    if (!folder || !folder->is_directory() || !is_protected(*folder)) {
      throw CodeSigningError("trusted signatures are unprotected");
    }
    base::ReadableFile file = base::open_regular_file(path, base::Links::Refuse);
    if (!is_protected(file.status)) throw CodeSigningError("trusted signatures are unprotected");
    const std::optional<base::Bytes> bytes =
        base::read_fd_bounded(file.fd.get(), MAX_TRUSTED_SIGNATURES_BYTES);
    if (!bytes) throw CodeSigningError("trusted signatures are too large");
    const base::Json table = base::parse_json(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    // The pointer leads into `table`, which must outlive the loop. An empty array is accepted and
    // gives a table in which every code is unsigned.
    const base::Json* signatures = table.is_object() ? table.find("signatures") : nullptr;
    if (signatures == nullptr || !signatures->is_array()) {
      throw CodeSigningError("trusted signatures are malformed");
    }
    for (const base::Json& entry : signatures->as_array()) {
      const base::Json* sha256 = entry.is_object() ? entry.find("sha256") : nullptr;
      const base::Json* identifier = entry.is_object() ? entry.find("identifier") : nullptr;
      const base::Json* team = entry.is_object() ? entry.find("team") : nullptr;
      // One bad row refuses the whole table. row_for compares digests as text, so rows must keep
      // to one spelling: 64 lower-case digits.
      if (sha256 == nullptr || !sha256->is_string() ||
          !base::is_lower_hex(sha256->as_string_view(), 64) || identifier == nullptr ||
          !identifier->is_string() || (team != nullptr && !team->is_null() && !team->is_string())) {
        throw CodeSigningError("trusted signatures are malformed");
      }
      // An absent team and a null one both become nullopt, and such a row satisfies no
      // requirement.
      rows.push_back({.sha256 = sha256->as_string(),
                      .identifier = identifier->as_string(),
                      .team = team != nullptr && team->is_string()
                                  ? std::optional<std::string>(team->as_string())
                                  : std::nullopt});
    }
  } catch (const CodeSigningError&) {
    throw;
  } catch (const std::exception&) {
    throw CodeSigningError("trusted signatures are unreadable");
  }
  return TrustedSignatures(std::move(rows));
}

TrustedSignatures TrustedSignatures::beside(const std::filesystem::path& executable) {
  return load(executable.parent_path() / TRUSTED_SIGNATURES_FILE);
}

// Fills `digest` even when no row matches. With duplicate rows the first wins. The returned
// pointer leads into rows_, so it must not outlive the table.
const TrustedSignatures::Row* TrustedSignatures::row_for(const Code& code,
                                                         base::Bytes& digest) const {
  digest = code.digest();
  const std::string hex = base::hex_encode(digest);
  for (const Row& row : rows_) {
    if (row.sha256 == hex) return &row;
  }
  return nullptr;
}

SigningInformation TrustedSignatures::signing_information(const Code& code) const {
  SigningInformation information;
  // The lookup writes straight into cdhash, so unsigned code still reports its hash while
  // identifier and team stay absent.
  if (const Row* row = row_for(code, information.cdhash)) {
    information.identifier = row->identifier;
    information.team = row->team;
  }
  return information;
}

void TrustedSignatures::check_validity(const Code& code, const Requirement& requirement) const {
  base::Bytes digest;
  const Row* row = row_for(code, digest);
  // The order matters: the row and then its team must be known to exist before they are
  // dereferenced. The digest is taken anew on each call, so an earlier success says nothing about
  // the file's present bytes.
  if (row == nullptr || row->identifier != requirement.identifier || !row->team ||
      *row->team != requirement.team) {
    throw CodeSigningError("code does not satisfy its requirement");
  }
}

}  // namespace platform::code_signing
