// Model downloads through the agent: the pull command the service sends, and the agent's record
// of each download with its per-source byte accounting.
#include "base/json.hpp"
#include "vellox/console/razod/razod.hpp"

namespace vellox::console::razod {

using base::Json;
using base::model::boolean;
using base::model::enumeration;
using base::model::integer;
using base::model::list;
using base::model::literal;
using base::model::Model;
using base::model::nested;
using base::model::Record;
using base::model::RuleError;
using base::model::text;

namespace {

// The compiler offers this type beyond standard C++; __extension__ keeps GCC and Clang from
// warning about it in pedantic builds.
__extension__ typedef unsigned __int128 uint128;

// Ties path to mode: "file" needs a path and the other modes must not have one. The defaults,
// "auto" with a null path, satisfy this, so an empty selection object is valid.
void validate_path(Record& record) {
  if (record.text("mode") == "file") {
    const std::optional<std::string> path = record.optional_text("path");
    // The field itself limits only the length. The shape is checked here, so "/a" or "a/../b"
    // passes the field and fails in this rule.
    if (!path || !is_safe_repository_path(*path)) {
      throw RuleError("File selection requires a safe repository path");
    }
  } else if (!record.is_null("path")) {
    throw RuleError("Only file selection accepts a repository path");
  }
}

// Checks what single fields cannot: that the byte counters add up, and that mode, status,
// completion time and error fit together. It runs after the field checks and stops at the first
// contradiction.
void validate_accounting(Record& record) {
  const Record sources = record.nested("sources");
  // Six counters of up to 2^63 - 1 each: summed without wrap-around.
  uint128 accounted = 0;
  // discarded_bytes is not in this list, so it never affects the balance. With 10 peer bytes, 90
  // origin bytes and zeros elsewhere, downloaded_bytes must be 100 whatever was discarded.
  for (const char* key : {"peer_bytes", "lan_bytes", "organization_seed_bytes",
                          "managed_seed_bytes", "origin_bytes", "relay_bytes"}) {
    // The cast keeps the value only because count() has already refused negative numbers; a
    // negative one would turn into a huge unsigned value.
    accounted += static_cast<uint128>(sources.integer(key));
  }
  if (accounted != static_cast<uint128>(record.integer("downloaded_bytes"))) {
    throw RuleError("Razod source accounting does not match downloaded bytes");
  }
  // Direct mode may still count organization seed, managed seed and origin bytes. Only the three
  // counters tested here must be zero.
  if (record.text("mode") == "direct" &&
      (sources.integer("peer_bytes") != 0 || sources.integer("lan_bytes") != 0 ||
       sources.integer("relay_bytes") != 0)) {
    throw RuleError("Direct mode cannot account peer or relay bytes");
  }
  const std::string& status = record.text("status");
  const bool terminal = status == "completed" || status == "failed" || status == "cancelled";
  // Works in both directions: a "completed" download without a finish time is refused, and so is a
  // "queued" one that has a finish time.
  if (terminal != !record.is_null("finished_at")) {
    throw RuleError("Razod terminal status and completion time disagree");
  }
  // Together with the next check this makes the error present exactly when the status is "failed".
  // A cancelled download ends without one.
  if (status == "failed" && record.is_null("error")) {
    throw RuleError("A failed Razod download requires a public error");
  }
  if (status != "failed" && !record.is_null("error")) {
    throw RuleError("Only a failed Razod download may expose an error");
  }
}

// Shared by the byte counters. Zero is valid, and the lower bound is what lets validate_accounting
// add them up as unsigned values.
base::model::Field count() { return integer().ge(0); }
base::model::Field time() { return text().min_length(20).max_length(40); }
// Used by both the pull command and the download record, so a mode added here is accepted in both;
// validate_accounting then has to be checked for it too.
base::model::Field network_mode() { return enumeration({"auto", "direct"}); }
base::model::Field target() { return enumeration({"cache", "model"}); }

}  // namespace

// The path field allows null and defaults to it, because its presence depends on the mode, which
// validate_path decides.
const Model& razod_pull_selection() {
  static const Model model =
      detail::contract_model("RazodPullSelection")
          .field("mode", enumeration({"auto", "file", "repository"}).default_value("auto"))
          .field("path", text().min_length(1).max_length(512).nullable().default_value(nullptr))
          .after("validate_path", validate_path);
  return model;
}

// Each half of the repository name has 1 to 96 characters, which gives the total limits: 1 + 1 + 1
// = 3 and 96 + 1 + 96 = 193. A half must start with a letter or digit, so neither can be "." or
// "..". Calling razod_pull_selection() while this model is built makes sure the nested model
// exists first, whichever function is called first.
const Model& razod_pull_source() {
  static const Model model =
      detail::contract_model("RazodPullSource")
          .field("provider", enumeration({"huggingface"}))
          .field("repository",
                 text().min_length(3).max_length(193).pattern(
                     "^[A-Za-z0-9][A-Za-z0-9._-]{0,95}/[A-Za-z0-9][A-Za-z0-9._-]{0,95}$"))
          .field("requested_revision", text().min_length(1).max_length(200))
          .field("selection", nested(razod_pull_selection()).nullable().default_value(nullptr));
  return model;
}

// Format and version may be left out and are then filled in, but source, mode and target have no
// default, so a command has to choose them.
const Model& razod_pull_command() {
  static const Model model =
      detail::contract_model("RazodPullCommand")
          .field(
              "format",
              enumeration({"vellox-razod-pull-request"}).default_value("vellox-razod-pull-request"))
          .field("version", literal({Json(2)}).default_value(2))
          .field("source", nested(razod_pull_source()))
          .field("mode", network_mode())
          .field("target", target());
  return model;
}

// Only the form of the counters is checked here. Whether they add up is decided in razod_download,
// which also knows the total.
const Model& razod_source_accounting() {
  static const Model model = detail::contract_model("RazodSourceAccounting")
                                 .field("peer_bytes", count())
                                 .field("lan_bytes", count())
                                 .field("organization_seed_bytes", count())
                                 .field("managed_seed_bytes", count())
                                 .field("origin_bytes", count())
                                 .field("relay_bytes", count())
                                 .field("discarded_bytes", count());
  return model;
}

// Undeclared keys are dropped, so an agent may report more than is listed here without being
// refused. The fields that depend on progress are nullable with a null default; finished_at and
// error are then tied to the status by validate_accounting, while started_at, resolved_revision
// and cancel_requested are not tied to it.
const Model& razod_download() {
  static const Model model =
      detail::contract_model("RazodDownload")
          .field("format", enumeration({"vellox-razod-download"}))
          .field("version", literal({Json(2)}))
          .field("id", text().pattern("^[0-9a-f]{32}$"))
          .field("source", nested(razod_pull_source()))
          .field("resolved_revision",
                 text().pattern("^[0-9a-f]{40}$").nullable().default_value(nullptr))
          .field("mode", network_mode())
          .field("target", target())
          .field("status", enumeration({"queued", "resolving", "downloading", "verifying",
                                        "materializing", "completed", "failed", "cancelled"}))
          .field("stage", text().min_length(1).max_length(64))
          .field("logical_bytes", count())
          .field("required_transport_bytes", count())
          .field("local_reused_bytes", count())
          .field("downloaded_bytes", count())
          .field("uploaded_bytes", count())
          .field("sources", nested(razod_source_accounting()))
          .field("rates", nested(razod_rates()))
          .field("cancel_requested", boolean())
          .field("created_at", time())
          .field("started_at", time().nullable().default_value(nullptr))
          .field("finished_at", time().nullable().default_value(nullptr))
          .field("error", enumeration({"origin_unavailable", "policy_denied", "verification_failed",
                                       "storage_unavailable", "operation_failed"})
                              .nullable()
                              .default_value(nullptr))
          .after("validate_accounting", validate_accounting);
  return model;
}

// The downloads key must be present, though the list may be empty. More than 1000 entries are
// refused, not cut off, so a sender has to keep within that number.
const Model& razod_download_list() {
  static const Model model =
      detail::contract_model("RazodDownloadList")
          .field("format", enumeration({"vellox-razod-download-list"}))
          .field("version", literal({Json(2)}))
          .field("downloads", list(nested(razod_download())).max_items(1000));
  return model;
}

}  // namespace vellox::console::razod
