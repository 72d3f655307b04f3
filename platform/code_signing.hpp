// What the device signer needs of the platform's code signing: the code of a running process and
// of a file on disk, their validity against a designated requirement, and the identity their
// signature names (identifier, team identifier, code directory hash).
//
// On macOS these are the Security framework's code objects, anchored in Apple's certificate
// chain. No Linux executable carries a signature, so here the anchor is a table of trusted
// signatures that the installation keeps beside the signer ("code-signatures.json"): each row
// names the SHA-256 of one executable file and the identifier and team identifier it is signed
// with. An executable whose digest has no row is unsigned. The code directory hash of any
// executable is that SHA-256 of its bytes, so a changed file is another code.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/fs.hpp"

namespace platform::code_signing {

// The table's file name, in the folder of the executable that consults it.
inline constexpr std::string_view TRUSTED_SIGNATURES_FILE = "code-signatures.json";
inline constexpr std::uint64_t MAX_TRUSTED_SIGNATURES_BYTES = 1 << 20;

// A code object cannot be had, a requirement cannot be compiled, a signature is unreadable or a
// validity check fails. The message tells nothing to a caller; it only helps a test.
class CodeSigningError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A compiled designated requirement of the one form the signer states:
// anchor apple generic and identifier "<identifier>" and certificate leaf[subject.OU] = "<team>"
struct Requirement {
  std::string identifier;
  std::string team;
};

// The requirement text for an identifier and a team identifier.
std::string requirement_text(std::string_view identifier, std::string_view team);
// Compiles text of exactly the form above (quoted values of printable ASCII without quotes or
// backslashes); anything else throws CodeSigningError.
Requirement compile_requirement(std::string_view text);

// What a signature says of its code.
struct SigningInformation {
  std::optional<std::string> identifier;  // absent for unsigned code
  std::optional<std::string> team;        // absent for unsigned or ad-hoc signed code
  base::Bytes cdhash;                     // the code directory hash: SHA-256 of the file
};

// A code object: the executable file behind a running process or at a path, held open so that
// every later look reads the very file first found.
class Code {
 public:
  // The calling process's own running code.
  static Code running_self();
  // The running code of the process `pid` (the executable it runs, even when its name has since
  // been replaced). Throws CodeSigningError when there is no such process or it is not readable.
  static Code running_guest(pid_t pid);
  // The static code of the file at `path`; a final link is not followed. Throws
  // CodeSigningError.
  static Code static_at(const std::filesystem::path& path);

  // The code on disk behind this code: for static code, itself.
  Code static_code() const;
  bool running() const noexcept { return running_; }

  // SHA-256 of the file's bytes as they are now. Throws CodeSigningError.
  base::Bytes digest() const;

 private:
  Code(base::UniqueFd fd, bool running) : fd_(std::move(fd)), running_(running) {}
  base::UniqueFd fd_;
  bool running_ = false;
};

// The anchor: the table of trusted signatures.
class TrustedSignatures {
 public:
  struct Row {
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::string identifier;
    std::optional<std::string> team;
  };

  explicit TrustedSignatures(std::vector<Row> rows) : rows_(std::move(rows)) {}

  // Reads the table at `path`:
  //   {"signatures": [{"sha256": "<hex>", "identifier": "<id>", "team": "<team>"}, ...]}
  // ("team" may be absent or null). The file must be a regular file of root or the effective
  // user without group or other write permission, in a folder of the same kind, at most
  // MAX_TRUSTED_SIGNATURES_BYTES; a link at the path is refused. Throws CodeSigningError.
  static TrustedSignatures load(const std::filesystem::path& path);
  // The table beside `executable` (TRUSTED_SIGNATURES_FILE in its folder).
  static TrustedSignatures beside(const std::filesystem::path& executable);

  // The signing information of `code`: its digest, and the identity of its row if it has one.
  // Throws CodeSigningError when the code cannot be read.
  SigningInformation signing_information(const Code& code) const;
  // Succeeds when `code` is signed (has a row) with the requirement's identifier and team; the
  // same for running code (whose file is the one the process runs) and for static code. Throws
  // CodeSigningError otherwise.
  void check_validity(const Code& code, const Requirement& requirement) const;

 private:
  const Row* row_for(const Code& code, base::Bytes& digest) const;
  std::vector<Row> rows_;
};

}  // namespace platform::code_signing
