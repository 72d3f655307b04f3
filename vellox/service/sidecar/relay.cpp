// The relay-read child mode: the network agent asks for one catalog object by its blinded
// identities and gets the verified stored payload, unframed.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/json_checks.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/service/sidecar/internal.hpp"
#include "vellox/service/sidecar/sidecar.hpp"

namespace sidecar {

namespace fs = std::filesystem;
using base::Json;
using vellox::errors::VelloxError;

namespace detail {

// Returns what arrives before the end of the input, at most limit bytes. Callers pass their
// maximum plus one, so that a longer request is seen as too long and not silently shortened.
base::Bytes read_request(int source, std::size_t limit) {
  base::Bytes request(limit);
  std::size_t filled = 0;
  while (filled < limit) {
    // One read may deliver less than asked for, as pipes often do, so reading goes on until the
    // buffer is full or a read returns nothing. A sender that keeps its end open after a short
    // request keeps this waiting.
    const std::size_t got =
        base::read_some(source, std::span<std::uint8_t>(request.data() + filled, limit - filled));
    if (got == 0) break;
    filled += got;
  }
  request.resize(filled);
  return request;
}

void write_answer(int destination, base::ByteView answer) { base::write_all(destination, answer); }

// Used while a failure is being reported, so a failed write is dropped: an exception leaving a
// noexcept function would end the process before the status is returned.
void write_text(int fd, std::string_view text) noexcept {
  try {
    base::write_all(fd, base::as_bytes(text));
  } catch (...) {
  }
}

// Only a parse error turns into an empty result; other exceptions reach the caller.
std::optional<Json> parse_request(std::string_view text) {
  try {
    return base::parse_json(text, base::JsonReadOptions::lenient());
  } catch (const base::JsonParseError&) {
    return std::nullopt;
  }
}

bool is_canonical_encoding(const Json& value, std::string_view text) {
  try {
    return vellox::format::canonical_json(value) == text;
  } catch (const std::exception&) {
    return false;  // a value with no canonical form (NaN, infinity) cannot equal any request
  }
}

// Turns the outcome of a mode into its exit status. The first three kinds of failure are silent
// and leave the parent with status 1 alone. They must stand ahead of std::exception, because a
// handler for the base class would take the standard ones first.
int run_child_mode(const std::function<int()>& body) {
  try {
    return body();
  } catch (const VelloxError&) {
  } catch (const std::system_error&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::exception& e) {
    // Not one of the failures the caller expects: say what it was, on standard error only.
    write_text(STDERR_FILENO, std::string(typeid(e).name()) + ": " + e.what() + "\n");
  } catch (...) {
    write_text(STDERR_FILENO, "unknown failure\n");
  }
  return 1;
}

}  // namespace detail

// A HOME that is set and not empty wins over the account database. If neither gives a folder, the
// result is a relative path, which publish_catalog_request refuses as not absolute.
fs::path default_catalog_root() {
  fs::path home;
  if (const char* from_environment = std::getenv("HOME"); from_environment && *from_environment) {
    home = from_environment;
  } else if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir) {
    home = account->pw_dir;
  }
  return home / "Library" / "Application Support" / "ai.vellox.local" / "catalog";
}

namespace {

// The lengths are given because the closing zero byte belongs to the domain: 28 characters and the
// zero make 29, and 30 and the zero make 31. Built from the bare literal, the view would stop
// before the zero. Changing either text changes all ids derived with it.
constexpr std::string_view OBJECT_DOMAIN{"VELLOX-K2K-CATALOG-OBJECT-V1\0", 29};
constexpr std::string_view REVISION_DOMAIN{"VELLOX-K2K-CATALOG-REVISION-V1\0", 31};

[[noreturn]] void binding_invalid() { throw VelloxError("Razod relay object binding is invalid"); }

bool same_file(const base::FileStatus& a, const base::FileStatus& b) {
  return a.identity() == b.identity();
}

bool is_relay_request(const Json& request, std::string_view text) {
  // The encoding and the exact key set are settled first, so the lookups further down can rely on
  // every key being present.
  if (!request.is_object() || !detail::is_canonical_encoding(request, text)) return false;
  if (!base::has_exactly_keys(request, {"format", "version", "catalog_root", "asset_id",
                                        "revision_id", "sha256", "bytes"}))
    return false;
  if (!base::is_text(request.find("format"), RAZOD_RELAY_READ_REQUEST_FORMAT) ||
      !base::number_equals(request.find("version"), 1) ||
      !base::is_text(request.find("catalog_root"), DEFAULT_CATALOG_SELECTOR))
    return false;
  for (const char* key : {"asset_id", "revision_id", "sha256"}) {
    if (!vellox::format::is_digest(request.at(key))) return false;
  }
  const Json& bytes = request.at("bytes");
  // The value is converted only if it is an integer, and an empty result fails the range test.
  // Both ends count: a size of 1 and the maximum itself are accepted, 0 is not.
  const std::optional<std::uint64_t> size = bytes.is_integer() ? bytes.to_uint64() : std::nullopt;
  return size && *size >= 1 && *size <= MAX_RAZOD_RELAY_OBJECT_BYTES;
}

}  // namespace

// Hashes the domain and then the decoded digest, not its hex text: 64 hex digits add 32 bytes. The
// peer must do the same to arrive at the same id.
std::string relay_asset_id(std::string_view object_digest) {
  base::Sha256 hash;
  hash.update(base::as_bytes(OBJECT_DOMAIN));
  hash.update(base::hex_decode(object_digest));
  return hash.finish_hex();
}

// Hashing the canonical form makes the id independent of member order and spacing, while a change
// to any metadata value gives another revision.
std::string relay_revision_id(const Json& object_metadata) {
  base::Sha256 hash;
  hash.update(base::as_bytes(REVISION_DOMAIN));
  hash.update(base::as_bytes(vellox::format::canonical_json(object_metadata)));
  return hash.finish_hex();
}

// Reads a file only if it is the same single regular file before, during and after the read, with
// exactly the expected size. Failures of the file system come out as the same binding error as a
// mismatch.
base::Bytes read_bound_file(const fs::path& path, std::uint64_t expected_bytes) {
  base::Bytes body;
  try {
    // Looks at the path without following a link, so a symbolic link is noticed here. The link
    // count of 1 also refuses a file that can be reached under a second name.
    const std::optional<base::FileStatus> before = base::lstat_path(path);
    if (!before)
      throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
    if (before->is_symlink() || !before->is_regular() || before->link_count != 1) binding_invalid();
    const base::UniqueFd file = base::open_file(path, O_RDONLY);
    // The path may have been replaced between the look and the open, so the opened file must have
    // the identity seen before.
    const base::FileStatus opened = base::stat_fd(file.get());
    if (!opened.is_regular() || opened.link_count != 1 || opened.size != expected_bytes ||
        !same_file(opened, *before))
      binding_invalid();
    // One byte more than expected, so that a file that grew unseen shows in the count.
    body = detail::read_request(file.get(), static_cast<std::size_t>(expected_bytes) + 1);
    // The descriptor shows whether the file was resized or linked during the read, and the path
    // shows whether it still leads to that file. Each check misses what the other finds.
    const base::FileStatus after = base::stat_fd(file.get());
    const std::optional<base::FileStatus> current = base::lstat_path(path);
    if (after.size != expected_bytes || after.link_count != 1 || !same_file(after, opened) ||
        !current || !same_file(*current, opened) || current->link_count != 1)
      binding_invalid();
  } catch (const VelloxError&) {
    throw;
  } catch (const std::system_error&) {
    // The system error stays attached as the nested cause, while callers need to handle only the
    // one error type.
    std::throw_with_nested(VelloxError("Razod relay object binding is invalid"));
  }
  // With 100 bytes expected, up to 101 are read, so a count of 101 reveals growth and 99 a file
  // that ended early.
  if (body.size() != expected_bytes) binding_invalid();
  return body;
}

// Nothing is returned until the request, the metadata binding and the payload's digest have all
// been checked, in that order, so the cheap refusals come before the payload is read.
base::Bytes read_relay_object(base::ByteView payload) {
  constexpr const char* INVALID = "Razod relay request is invalid";
  if (payload.empty() || payload.size() > MAX_RAZOD_RELAY_REQUEST_BYTES || payload.back() != '\n')
    throw VelloxError(INVALID);
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  const std::optional<Json> request = detail::parse_request(text);
  if (!request || !is_relay_request(*request, text)) throw VelloxError(INVALID);
  const std::string_view asset_id = request->at("asset_id").as_string_view();
  // The conversion cannot be empty here, because the request check has already required an integer
  // in range.
  const std::uint64_t bytes = *request->at("bytes").to_uint64();

  const fs::path root = vellox::catalog::catalog_root(default_catalog_root());
  // Nothing maps relay ids back to objects: every request scans the catalog's object ids.
  std::vector<std::string> matches;
  for (const std::string& id : vellox::catalog::detail::all_object_ids(root)) {
    if (relay_asset_id(id) == asset_id) matches.push_back(id);
  }
  // No match and more than one match are refused alike, so the caller does not learn whether the
  // object exists.
  if (matches.size() != 1) binding_invalid();
  const std::string& digest = matches.front();
  const fs::path payload_path = vellox::catalog::detail::object_dir(root, digest) / "payload";
  const Json metadata = vellox::catalog::detail::object_metadata(root, digest);
  // A missing stored size fails the pointer test before it is used, and one that is no unsigned
  // integer gives an empty value, which never equals the requested size.
  const Json* stored = metadata.find("stored_size");
  if (relay_revision_id(metadata) != request->at("revision_id").as_string_view() ||
      stored == nullptr || stored->to_uint64() != bytes)
    binding_invalid();

  base::Bytes body = read_bound_file(payload_path, bytes);
  // The file checks prove which file was read, not what it holds; the digest named in the request
  // settles the content.
  if (body.size() != bytes || base::sha256_hex(body) != request->at("sha256").as_string_view())
    throw VelloxError("Razod relay object failed verification");
  return body;
}

int run_relay_read_mode(int source, int destination) {
  return detail::run_child_mode([&] {
    const base::Bytes request = detail::read_request(source, MAX_RAZOD_RELAY_REQUEST_BYTES + 1);
    // The payload goes out without a frame or a status of its own, so it has to be read and
    // verified completely before the first byte is written. A refused request leaves the output
    // empty and gives status 1.
    const base::Bytes body = read_relay_object(request);
    detail::write_answer(destination, body);
    return 0;
  });
}

}  // namespace sidecar
