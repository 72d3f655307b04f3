// The console's request models.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/model.hpp"
#include "base/text.hpp"
#include "vellox/console/app/app.hpp"

namespace vellox::console::app {
namespace {

using base::Json;
using base::model::boolean;
using base::model::enumeration;
using base::model::Extra;
using base::model::Field;
using base::model::integer;
using base::model::list;
using base::model::Model;
using base::model::Record;
using base::model::RuleError;
using base::model::text;

// Only lower-case hex digits match, so the upper-case form of the same digest is refused and not
// folded.
constexpr const char* DIGEST_PATTERN = "^[0-9a-f]{64}$";
// Exactly one slash fits, since neither part's character set contains it. Each part is 1 to 96
// characters and must start with a letter or digit, which refuses "owner/.name" and "-owner/name".
constexpr const char* REPOSITORY_PATTERN =
    "^[A-Za-z0-9][A-Za-z0-9._-]{0,95}/[A-Za-z0-9][A-Za-z0-9._-]{0,95}$";

// An omitted value and an explicit null both end up as null, so the rules above the fields can
// test is_null without telling the two apart.
Field optional_text() { return text().nullable().default_value(nullptr); }
// The bounds follow from the pattern: 1 + 1 + 1 = 3 for "a/b" and 96 + 1 + 96 = 193 at most.
Field repository() { return text().min_length(3).max_length(193).pattern(REPOSITORY_PATTERN); }

// ---- validate_source ----

void validate_source(const Record& r) {
  if (r.text("provider") == "huggingface") {
    // The revision is left out of this test, so a Hugging Face request may carry one or not.
    if (r.is_null("repository") || !r.is_null("selection_token")) {
      throw RuleError("Hugging Face analysis requires only repository metadata");
    }
    return;
  }
  // A revision is refused here too, even beside a valid token, because it only goes with a
  // repository.
  if (r.is_null("selection_token") || !r.is_null("repository") || !r.is_null("revision")) {
    throw RuleError("local analysis requires only a native selection token");
  }
}

// ---- validate_residency ----

bool is_safe_repository_path(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  // The loop below splits on '/' alone, so a backslash path such as "a\..\b" would pass as one
  // harmless-looking segment if it were not refused here.
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // After a trailing slash start equals the path's size, which substr accepts and answers with
    // an empty view. "weights/" therefore fails on its last segment, just as "weights//model"
    // fails on its middle one.
    const std::string_view segment = std::string_view(path).substr(
        start, slash == std::string::npos ? path.npos : slash - start);
    // Whole segments are compared, so ".." is refused while a name like "v1.2..final" passes.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Compares fields that are each valid alone. The K2K test comes first, so its message wins when
// the selection is wrong as well.
void validate_residency(const Record& r) {
  if (r.text("residency") == "k2k" && r.text("target") != "model") {
    throw RuleError("K2K residency requires a model download");
  }
  const std::string& mode = r.text("selection_mode");
  const std::optional<std::string> path = r.optional_text("selection_path");
  if (mode == "file") {
    // The null test must come first, as it guards the dereference of path.
    if (!path || !is_safe_repository_path(*path)) {
      throw RuleError("File selection requires a safe repository path");
    }
  } else if (path) {
    // Both "auto" and "repository" end here; a null path passes.
    throw RuleError("Only file selection accepts a repository path");
  }
}

// ---- _validate_privacy_scope ----

bool is_message_control(char32_t c) {
  // The gaps in these ranges are deliberate room for tab (0x09), line feed (0x0A) and carriage
  // return (0x0D), which a multi-line message needs.
  return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
}

// The address form "[^\s@]+@[^\s@]+\.[^\s@]+" with Unicode white space, and no control character.
bool is_reply_address(std::string_view address) {
  const std::optional<std::vector<char32_t>> chars = base::decode_utf8(address);
  if (!chars) return false;
  for (char32_t c : *chars) {
    // This works on code points because a no-break space, for one, takes two bytes in UTF-8. The
    // searches below may use bytes, since '@' and '.' are ASCII and cannot occur inside a
    // multi-byte sequence.
    if (c <= 0x1F || c == 0x7F || base::is_unicode_space(c)) return false;
  }
  const std::size_t at = address.find('@');
  if (at == 0 || at == std::string_view::npos) return false;
  const std::string_view domain = address.substr(at + 1);
  if (domain.find('@') != std::string_view::npos) return false;
  // A dot with at least one character on each side; the characters may be dots too.
  for (std::size_t i = 1; i + 1 < domain.size(); ++i) {
    // The loop leaves out the first and last byte, so ".com" and "example." fail while "a..b"
    // passes at index 1. Writing i + 1 < size, and not i < size - 1, avoids wrapping around for an
    // empty domain.
    if (domain[i] == '.') return true;
  }
  return false;
}

bool is_app_version(const std::string& version) {
  // The empty test is needed because all_of is true for an empty range.
  if (version.empty() || version.size() > 64) return false;
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '+' || c == '-';
  });
}

// Takes the record by mutable reference because it replaces both texts with their trimmed forms.
// The first failure throws, so message problems hide reply problems, and those hide diagnostic
// ones.
void validate_privacy_scope(Record& r) {
  // This is a copy, so overwriting the field on the next line cannot change the text being
  // checked.
  const std::string message(base::strip_unicode_space(r.text("message")));
  r.get("message") = Json(message);
  const std::optional<std::vector<char32_t>> chars = base::decode_utf8(message);
  // The field's own minimum counted the surrounding spaces, so the length is tested again after
  // trimming, in code points: nine characters between six spaces pass the field and fail here.
  if (!chars || chars->size() < 10 ||
      std::any_of(chars->begin(), chars->end(), is_message_control)) {
    throw RuleError("invalid feedback message");
  }

  const std::string reply(base::strip_unicode_space(r.text("reply_email")));
  r.get("reply_email") = Json(reply);
  // The check must follow the trimming, because is_reply_address refuses white space anywhere.
  if (!is_reply_address(reply)) throw RuleError("invalid reply email");

  const bool any_context =
      !r.is_null("app_version") || !r.is_null("app_build") || !r.is_null("platform");
  const bool consent = r.boolean("include_diagnostics");
  // Refuses both directions: context sent without consent, and consent given with no context at
  // all.
  if (any_context != consent) {
    throw RuleError("diagnostic consent does not match diagnostic fields");
  }
  // Without consent all three context fields are known to be null at this point, so there is no
  // version to read.
  if (!consent) return;
  // Consent with only part of the context gets this far. The null tests precede r.text, so the
  // version is read only when there is one.
  if (r.is_null("app_version") || r.is_null("app_build") || r.is_null("platform") ||
      !is_app_version(r.text("app_version"))) {
    throw RuleError("invalid diagnostic context");
  }
}

}  // namespace

// The order matters: an ArtifactKind value is used as an index into this list, so a new kind must
// take the same position in both.
const std::vector<std::string>& artifact_kinds() {
  static const std::vector<std::string> kinds = {"checkpoint", "adapter", "activations", "generic"};
  return kinds;
}

Field artifact_kind() { return enumeration(artifact_kinds()); }

// The model is built on the first call and shared afterwards, so the returned reference stays
// valid. Without Extra::Forbid, undeclared keys are accepted and dropped.
const Model& extract_tensor_request() {
  static const Model model = Model("ExtractTensorRequest")
                                 .field("name", text().min_length(1).max_length(1024))
                                 .field("file", optional_text().min_length(1).max_length(4096));
  return model;
}

const Model& analyze_import_request() {
  static const Model model =
      Model("AnalyzeImportRequest")
          .field("provider", enumeration({"huggingface", "local"}))
          .field("repository", repository().nullable().default_value(nullptr))
          .field("revision", optional_text().min_length(1).max_length(200))
          .field("selection_token", optional_text().pattern(DIGEST_PATTERN))
          .after("validate_source", validate_source);
  return model;
}

const Model& native_folder_selection_request() {
  static const Model model =
      Model("NativeFolderSelectionRequest").field("path", text().min_length(1).max_length(32768));
  return model;
}

// Only the length of confirm_name is checked here; a different phrase still validates.
const Model& delete_family_request() {
  static const Model model =
      Model("DeleteFamilyRequest")
          .field("confirm_name", text().min_length(1).max_length(128).description(
                                     "The phrase \"delete family\" (letter case and "
                                     "surrounding spaces are ignored)"))
          .field("reclaim_outputs", boolean().default_value(true));
  return model;
}

// The name pattern allows 1 + 127 = 128 characters, in step with max_length; change both together.
const Model& commit_import_request() {
  static const Model model =
      Model("CommitImportRequest")
          .field("analysis_job_id", text().pattern("^[0-9a-f]{32}$"))
          .field("name",
                 text().min_length(1).max_length(128).pattern("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"))
          .field("base_artifact_id", optional_text().pattern(DIGEST_PATTERN))
          .field("confirm_base_mismatch", boolean().default_value(false));
  return model;
}

// The pattern admits UUID versions 1 to 5 with a variant digit of 8, 9, a or b. Repeated tokens
// are not refused.
const Model& league_metrics_request() {
  static const Model model =
      Model("LeagueMetricsRequest")
          .field("challenge_id",
                 text().pattern(
                     "^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
          .field("selection_tokens", list(text()).max_items(32).default_value(base::JsonArray{}));
  return model;
}

const Model& league_enrollment_request() {
  // Checks the shape only, not whether the digits form a real date or time.
  const char* period = "^(?:D|W)-[0-9]{8}T[0-9]{6}Z$";
  static const Model model =
      Model("LeagueEnrollmentRequest", Extra::Forbid)
          .field("period_id", optional_text().pattern(period))
          .field("current_period_id", optional_text().pattern(period))
          .field("active", boolean().nullable().default_value(nullptr))
          .field("revoked_at", optional_text().max_length(40))
          .field("winner_excluded_at", optional_text().max_length(40))
          .field("last_verified_entry_at", optional_text().max_length(40))
          .field("verified_network_seconds", integer().ge(0).nullable().default_value(nullptr));
  return model;
}

// The field limits apply to the texts as sent; the rule then trims them and checks again.
const Model& feedback_submission_request() {
  static const Model model =
      Model("FeedbackSubmissionRequest", Extra::Forbid)
          .field("message", text().min_length(10).max_length(4000))
          .field("reply_email", text().min_length(3).max_length(254))
          .field("include_diagnostics", boolean().default_value(false))
          .field("app_version", optional_text().max_length(64))
          .field("app_build", integer().ge(0).le(2147483647).nullable().default_value(nullptr))
          .field("platform", enumeration({"vellox-macos", "vellox-windows", "vellox-linux"})
                                 .nullable()
                                 .default_value(nullptr))
          .after("_validate_privacy_scope", validate_privacy_scope);
  return model;
}

// Only the repository is required. The defaults satisfy validate_residency: a device residency,
// and "auto" selection with a null path.
const Model& razod_download_request() {
  static const Model model =
      Model("RazodDownloadRequest")
          .field("provider", enumeration({"huggingface"}).default_value("huggingface"))
          .field("repository", repository())
          .field("revision", text().min_length(1).max_length(200).default_value("main"))
          .field("mode", enumeration({"auto", "direct"}).default_value("auto"))
          .field("target", enumeration({"cache", "model"}).default_value("cache"))
          .field("residency", enumeration({"device", "k2k"}).default_value("device"))
          .field("selection_mode",
                 enumeration({"auto", "file", "repository"}).default_value("auto"))
          .field("selection_path", optional_text().min_length(1).max_length(512))
          .after("validate_residency", validate_residency);
  return model;
}

const Model& model_residency_request() {
  static const Model model =
      Model("ModelResidencyRequest").field("desired", enumeration({"device", "k2k"}));
  return model;
}

const Model& smart_offload_apply_request() {
  static const Model model = Model("SmartOffloadApplyRequest", Extra::Forbid)
                                 .field("target_percent", integer().ge(0).le(100))
                                 .field("target_bytes", integer().ge(0).le(MAX_SAFE_INTEGER));
  return model;
}

// The provider pattern alone limits the length, to 1 + 95 = 96 characters.
const Model& open_code_activate_request() {
  static const Model model =
      Model("OpenCodeActivateRequest", Extra::Forbid)
          .field("family_id", text().pattern(DIGEST_PATTERN))
          .field("version_id", text().pattern(DIGEST_PATTERN))
          .field("provider_id", text().pattern("^[A-Za-z0-9][A-Za-z0-9._-]{0,95}$"));
  return model;
}

}  // namespace vellox::console::app
