/*
 * Turns the outcome of an installation into a JSON document and publishes it as a private file.
 * The data goes one way: write_status has status_document build the members, serialize make the
 * text, and an atomic write put it in place. A failure on the way is swallowed, so the caller's
 * own result is unaffected.
 */
#include "updater/src/status_file.hpp"

#include <charconv>
#include <chrono>

#include "base/bytes.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/time.hpp"

namespace vellox_updater::status_file {
namespace {

// The build as a decimal integer; 0 for a text that does not read as one (too large included).
std::int64_t build_number(std::string_view build) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(build.data(), build.data() + build.size(), value);
  // The whole text must be used up: "12a" reads as 12 but stops at the "a", so it gives 0.
  if (error != std::errc() || end != build.data() + build.size()) return 0;
  return value;
}

}  // namespace

base::Json status_document(const UpdateOutcome& outcome) {
  base::JsonObject document;
  document.insert_or_assign("format", base::Json(FORMAT));
  document.insert_or_assign("schema", base::Json(SCHEMA));
  document.insert_or_assign("status", base::Json(outcome.status));
  document.insert_or_assign("event_id", base::Json(base::crypto::random_uuid()));
  document.insert_or_assign("version", base::Json(outcome.version));
  document.insert_or_assign("build", base::Json(build_number(outcome.build)));
  document.insert_or_assign("updated_at",
                            base::Json(base::utc_timestamp(std::chrono::floor<std::chrono::seconds>(
                                std::chrono::system_clock::now()))));
  // A message handed over with another status is left out.
  if (outcome.status == FAILED && outcome.message) {
    document.insert_or_assign("message", base::Json(*outcome.message));
  }
  return base::Json(std::move(document));
}

std::string serialize(const base::Json& document) {
  return base::write_json(document, {.sort_keys = true, .indent = 2});
}

void write_status(const std::filesystem::path& file, const UpdateOutcome& outcome) noexcept {
  // The function is noexcept, so an exception leaving it would end the program; building the
  // document is inside for that reason too.
  try {
    const std::string text = serialize(status_document(outcome));
    // Comes first because the file is created within this folder.
    base::make_directories(file.parent_path(), base::PRIVATE_DIRECTORY_MODE);
    base::atomic_write_file(file, base::as_bytes(text), {.mode = base::PRIVATE_FILE_MODE});
  } catch (...) {
    // The outcome is a courtesy to the next start; the installation's own result stands.
  }
}

}  // namespace vellox_updater::status_file
