// The `lms` command-line client: finding the executable, bounded runs, strict JSON readers, the
// server's status, start and stop, and the import, load and unload commands.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"

namespace vellox::lmstudio {
namespace {

namespace fs = std::filesystem;
using errors::VelloxError;
using Clock = std::chrono::steady_clock;

// Limits in seconds for the commands that change something, passed to run() in place of the
// client's own limit. Queries such as `ls --json` and `ps --json` keep `timeout_seconds_`.
// SERVER_TIMEOUT covers the start or stop command alone; the wait for the new state that follows
// has a limit of its own.
constexpr double IMPORT_TIMEOUT = 120.0;
constexpr double LOAD_TIMEOUT = 600.0;
constexpr double UNLOAD_TIMEOUT = 120.0;
constexpr double SERVER_TIMEOUT = 120.0;

// The candidate as a usable executable: "~" expanded, resolved without failing, a regular file
// (links followed) that this user may execute.
std::optional<fs::path> usable(const fs::path& candidate) {
  // An empty path is read as the working folder, which the regular-file test below then refuses.
  const fs::path given = candidate.empty() ? fs::path(".") : candidate;
  fs::path resolved;
  try {
    // Where "~" cannot be expanded, the path is resolved as it was given.
    resolved = base::real_path(base::expand_user(given).value_or(given));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  struct stat info = {};
  if (::stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // access() tests with the real user id, not the effective one.
  if (::access(resolved.c_str(), X_OK) != 0) return std::nullopt;
  return resolved;
}

// "lms" as the executable search finds it: the first non-empty PATH entry holding an executable
// non-folder of that name.
std::optional<fs::path> on_search_path(const std::string& name) {
  const char* value = std::getenv("PATH");
  // An unset PATH falls back to the two system folders, whereas a PATH set to nothing finds
  // nothing.
  const std::string path = value != nullptr ? value : "/bin:/usr/bin";
  if (path.empty()) return std::nullopt;  // an empty search path names no folder at all
  std::size_t start = 0;
  for (;;) {
    // "/a::/b" gives "/a", an empty entry that is skipped, and "/b". The last entry has no colon
    // after it, so the loop ends only after that entry has been tried.
    const std::size_t end = path.find(':', start);
    const std::string entry =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry is no folder: reading it as the working folder would run whatever "lms"
    // lies wherever the service was started.
    if (!entry.empty()) {
      const fs::path candidate = fs::path(entry) / name;
      struct stat info = {};
      // Looser than usable(), which also demands a regular file. find_lms_binary passes the hit
      // through usable() before it is returned.
      if (::access(candidate.c_str(), X_OK) == 0 && ::stat(candidate.c_str(), &info) == 0 &&
          !S_ISDIR(info.st_mode)) {
        return candidate;
      }
    }
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

// A model key or identifier goes to `lms` as an argument of its own: one that starts with "-"
// would be read as an option, and control characters (NUL, C0, DEL, C1) have no place in a name.
void check_model_argument(const std::string& value, const char* what) {
  // An empty value passes. A caller that needs text has to test for that itself, as load() does
  // for the gpu setting.
  bool safe = value.empty() || value.front() != '-';
  for (std::size_t i = 0; safe && i < value.size(); ++i) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and would be
    // refused as control characters, and with them all non-ASCII names.
    const auto byte = static_cast<unsigned char>(value[i]);
    // In UTF-8 the C1 controls are the pairs C2 80 to C2 9F. So U+0085 (C2 85) is refused, while
    // U+00A9 (C2 A9) passes.
    const bool c1 = byte == 0xC2 && i + 1 < value.size() &&
                    static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(value[i + 1]) <= 0x9F;
    safe = byte >= 0x20 && byte != 0x7F && !c1;
  }
  if (!safe) throw VelloxError(std::string("LM Studio ") + what + " is not a safe argument");
}

std::chrono::steady_clock::time_point deadline_after(double seconds) {
  const auto now = Clock::now();
  // Written as a negation so that NaN, like zero and negative values, gives a deadline that has
  // already come.
  if (!(seconds > 0)) return now;
  const double limit = std::chrono::duration<double>(Clock::time_point::max() - now).count();
  // Infinity and very large values become the latest time the clock can hold; converting them to
  // the clock's integer ticks would overflow.
  if (seconds >= limit) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void sleep_seconds(double seconds) {
  // Zero, negative and NaN values return at once.
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// For error texts only. Nothing is quoted, so arguments with spaces run together; the command
// itself gets its arguments as a list.
std::string joined(const std::vector<std::string>& arguments) {
  std::string out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i != 0) out += ' ';
    out += arguments[i];
  }
  return out;
}

std::string trimmed(std::string_view text) { return std::string(base::strip_unicode_space(text)); }

// Parses the output of a command, naming a syntax failure as the command line's.
base::Json parse_cli_json(const std::string& text) {
  try {
    // Only syntax errors are renamed. The VelloxError for a repeated key passes through with its
    // own text.
    return parse_lmstudio_json(text);
  } catch (const base::JsonParseError&) {
    std::throw_with_nested(VelloxError("LM Studio CLI returned invalid JSON"));
  }
}

bool is_port(const base::Json& value) {
  if (!value.is_integer()) return false;
  // An integer that does not fit 64 bits has no value here and is refused along with those outside
  // 1 to 65535.
  const auto port = value.to_int64();
  return port && *port >= 1 && *port <= 65535;
}

// The identity an import is matched by: backslashes as "/", then full case folding.
std::string import_identity(std::string_view text) {
  // "Org\Repo\M.GGUF" and "org/repo/m.gguf" get the same identity, so a listing with other
  // separators or another case still matches.
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return base::case_fold(out);
}

bool is_user_repo(std::string_view text) {
  // Exactly one "/" with text on both sides: "org/model" passes, while "/model", "org/", "a/b/c"
  // and "a\b/c" do not.
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return false;
  const std::string_view rest = text.substr(slash + 1);
  return rest.find('/') == std::string_view::npos && text.find('\\') == std::string_view::npos;
}

// The extension rule of the import: from the name's last "." on, none for a name whose only "."
// is its first character.
bool has_gguf_extension(const std::string& name) {
  // "model.Q4.GGUF" passes, since only the part from the last dot counts and its case does not.
  // ".gguf" fails, because its only dot comes first.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return base::ascii_lower(name.substr(dot)) == ".gguf";
}

}  // namespace

std::optional<fs::path> find_lms_binary(const std::optional<fs::path>& explicit_binary) {
  // An explicit path is final: if it is unusable the result is none, with no fall back to the
  // other places. The same holds for the environment variable below, where an empty value counts
  // as unset.
  if (explicit_binary) return usable(*explicit_binary);
  const char* configured = std::getenv("VELLOX_LMS_BINARY");
  if (configured != nullptr && *configured != '\0') return usable(fs::path(configured));
  std::vector<fs::path> candidates;
  // Only the first hit on the search path is a candidate. If usable() refuses it, later PATH
  // entries are not tried and the search goes on in the home folder.
  if (auto found = on_search_path("lms")) candidates.push_back(*found);
  candidates.push_back(fs::path("~") / ".lmstudio" / "bin" / "lms");
  candidates.push_back(fs::path("~") / ".lmstudio" / "bin" / "lms.exe");
  for (const fs::path& candidate : candidates) {
    if (auto path = usable(candidate)) return path;
  }
  return std::nullopt;
}

base::JsonObject reject_repeated_json_keys(JsonPairs pairs) {
  base::JsonObject out;
  out.reserve(pairs.size());
  for (auto& [key, value] : pairs) {
    // The test comes before the insert, since insert_or_assign would let the later value silently
    // replace the earlier one.
    if (out.contains(key)) throw VelloxError("LM Studio JSON repeats key " + base::quoted(key));
    out.insert_or_assign(key, std::move(value));
  }
  return out;
}

base::Json parse_lmstudio_json(std::string_view text) {
  // The reader gets no size limit of its own; for command output, run() has already applied
  // MAX_CLI_OUTPUT.
  try {
    // The reader refuses a repeated key itself, at any depth; it is reported as the builder of
    // objects reports it. The non-finite literals are JSON as LM Studio's tools write it.
    return base::parse_json(text, {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::Reject,
                                   .allow_nonfinite = true,
                                   .max_bytes = std::numeric_limits<std::size_t>::max()});
  } catch (const base::JsonParseError& error) {
    if (error.reason() == base::JsonParseError::Reason::DuplicateKey) {
      throw VelloxError("LM Studio JSON repeats key " + base::quoted(error.duplicate_key()));
    }
    // Other syntax errors leave unchanged, so that a caller such as parse_cli_json can name the
    // source of the text.
    throw;
  }
}

// Throws when no usable executable is found, so an existing client has a resolved path. The search
// happens only here; later changes to PATH or the variable do not affect the client.
LMSClient::LMSClient(const std::optional<fs::path>& binary, double timeout_seconds)
    : timeout_seconds_(timeout_seconds) {
  auto found = find_lms_binary(binary);
  if (!found) throw VelloxError("LM Studio CLI is not installed or executable");
  binary_ = std::move(*found);
}

std::string LMSClient::run(const std::vector<std::string>& arguments,
                           std::optional<double> timeout_seconds) const {
  // The one way to the executable for all commands. It returns standard output only if the command
  // started, ended in time, stayed within the output limit, exited with success and wrote valid
  // UTF-8; otherwise it throws VelloxError.
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.push_back(binary_.string());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  base::process::CapturedRun run;
  try {
    run = base::process::run_captured(
        {.argv = std::move(argv),
         .environment = base::process::current_environment(),
         .max_output_bytes = MAX_CLI_OUTPUT,
         .deadline = deadline_after(timeout_seconds.value_or(timeout_seconds_))});
  } catch (const std::system_error&) {
    std::throw_with_nested(VelloxError("LM Studio CLI failed to execute: " + joined(arguments)));
  } catch (const base::process::RunTimeout&) {
    std::throw_with_nested(VelloxError("LM Studio CLI failed to execute: " + joined(arguments)));
  }
  // Either stream over the limit fails the run, while exactly MAX_CLI_OUTPUT bytes pass. This
  // comes before the exit status, so a run that was both oversized and failed is reported as
  // oversized.
  if (run.out_bytes > MAX_CLI_OUTPUT || run.err_bytes > MAX_CLI_OUTPUT) {
    throw VelloxError("LM Studio CLI output exceeds the safety limit");
  }
  if (!run.status.success()) {
    // An end by signal is shown as a negative number: a child killed by signal 9 reads "exited
    // -9".
    const int status = run.status.code ? *run.status.code : -run.status.signal.value_or(0);
    // Standard error is only quoted in a message, so its bad bytes are replaced and not refused.
    // If it is blank, the first argument, such as "import", stands in for the detail.
    std::string detail = trimmed(base::replace_invalid_utf8(run.err));
    if (detail.empty()) detail = arguments.empty() ? std::string() : arguments.front();
    throw VelloxError("LM Studio CLI exited " + std::to_string(status) + ": " + detail);
  }
  if (!base::is_valid_utf8(run.out)) {
    // Thrown and caught on the spot so that the VelloxError carries the byte offset as its nested
    // cause.
    try {
      throw std::invalid_argument("invalid UTF-8 at byte " +
                                  std::to_string(base::utf8_error_offset(run.out)));
    } catch (const std::invalid_argument&) {
      std::throw_with_nested(VelloxError("LM Studio CLI output is not UTF-8"));
    }
  }
  // A member of a local object is not moved on return by itself, so without std::move the whole
  // output would be copied.
  return std::move(run.out);
}

base::Json LMSClient::json_list(const std::vector<std::string>& arguments) const {
  base::Json document = parse_cli_json(run(arguments));
  // Each entry is proved to be an object here, which is why import_model can look up members of
  // the entries without testing their type.
  bool valid = document.is_array() && document.size() <= MAX_MODEL_LIST_ENTRIES;
  for (std::size_t i = 0; valid && i < document.size(); ++i) valid = document.at(i).is_object();
  if (!valid) throw VelloxError("LM Studio CLI returned an invalid model list");
  return document;
}

base::Json LMSClient::json_object(const std::vector<std::string>& arguments) const {
  base::Json document = parse_cli_json(run(arguments));
  if (!document.is_object()) throw VelloxError("LM Studio CLI returned an invalid object");
  return document;
}

std::string LMSClient::version() { return trimmed(run({"--version"})); }

base::Json LMSClient::models() { return json_list({"ls", "--json"}); }

base::Json LMSClient::loaded() { return json_list({"ps", "--json"}); }

base::Json LMSClient::server_status() const {
  const base::Json document = json_object({"server", "status", "--json"});
  const base::Json* running = document.find("running");
  const base::Json* port = document.find("port");
  // A valid port is required even when the server is reported as stopped; a status without one
  // counts as malformed.
  if (running == nullptr || !running->is_bool() || port == nullptr || !is_port(*port)) {
    throw VelloxError("LM Studio server status is malformed");
  }
  // Only the two checked members are passed on, so nothing else the command prints reaches the
  // callers unchecked.
  base::JsonObject out;
  out.insert_or_assign("running", *running);
  out.insert_or_assign("port", *port);
  return out;
}

// The status is read before the deadline is tested, so it is asked for at least once, even with a
// limit of zero. The limit is not exact: a status command and the pause after it may both run past
// it. A malformed status ends the wait at once.
base::Json LMSClient::wait_for_server(bool running, ServerWaitOptions options) const {
  const auto deadline = deadline_after(options.timeout_seconds);
  for (;;) {
    base::Json status = server_status();
    if (status.at("running").as_bool() == running) return status;
    if (Clock::now() >= deadline) {
      throw VelloxError(std::string("LM Studio server did not ") + (running ? "start" : "stop") +
                        " in time");
    }
    sleep_seconds(options.poll_seconds);
  }
}

base::Json LMSClient::start_server(ServerStartOptions options) {
  // The address is compared as text, so "localhost" is refused although it usually means the same
  // interface.
  if (options.port < 1 || options.port > 65535 ||
      (options.bind != "127.0.0.1" && options.bind != "::1")) {
    throw VelloxError("Vellox may start LM Studio only on a loopback address");
  }
  run({"server", "start", "--port", std::to_string(options.port), "--bind", options.bind},
      SERVER_TIMEOUT);
  // The end of the start command is not taken as proof; the server's own status decides.
  base::Json status = wait_for_server(true);
  // Catches a server that runs on a port other than the requested one, for instance one that was
  // already up. It is left running; only the call fails.
  if (status.at("port").to_int64() != options.port) {
    throw VelloxError("LM Studio server started on an unexpected port");
  }
  // Added only after both checks, so the mark appears on no failed start.
  status.as_object().insert_or_assign("started_by_vellox", true);
  return status;
}

base::Json LMSClient::stop_server() {
  run({"server", "stop"}, SERVER_TIMEOUT);
  base::Json status = wait_for_server(false);
  status.as_object().insert_or_assign("stopped_by_vellox", true);
  return status;
}

base::Json LMSClient::import_capabilities() {
  // The capabilities are read from the help text: a member is true if its flag occurs anywhere in
  // it. This is a plain text search and tries no import.
  const std::string help = run({"import", "--help"});
  base::JsonObject out;
  for (const auto& [member, flag] :
       {std::pair{"dry_run", "--dry-run"}, std::pair{"copy", "--copy"},
        std::pair{"hard_link", "--hard-link"}, std::pair{"symbolic_link", "--symbolic-link"}}) {
    out.insert_or_assign(member, help.find(flag) != std::string::npos);
  }
  return out;
}

base::Json LMSClient::import_model(const fs::path& path, const std::string& user_repo,
                                   const std::string& strategy, ImportOptions options) {
  std::string flag;
  // The strategy names are fixed and there is no default, so a caller has to choose between
  // copying and linking. Note the hyphens: "hard_link", as import_capabilities spells it, is
  // refused.
  if (strategy == "copy") {
    flag = "--copy";
  } else if (strategy == "hard-link") {
    flag = "--hard-link";
  } else if (strategy == "symbolic-link") {
    flag = "--symbolic-link";
  } else {
    throw VelloxError("LM Studio import requires an explicit safe strategy");
  }
  const fs::path given = path.empty() ? fs::path(".") : path;
  // Links are resolved first, so the extension test and the expected path below use the name of
  // the target. A link "m.gguf" to a file named "blob" is refused.
  const fs::path source = base::real_path(base::expand_user(given).value_or(given));
  struct stat info = {};
  if (::stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      !has_gguf_extension(source.filename().string())) {
    throw VelloxError("LM Studio import source is not a GGUF: " + source.string());
  }
  if (!is_user_repo(user_repo)) {
    throw VelloxError("LM Studio user repository must be publisher/repository");
  }
  // Both tests are negated so that NaN fails them too. A wait of 0 is allowed and means a single
  // look at the listing; a poll of 0 is refused, as the loop would then start one command after
  // another without a pause.
  if (!(options.index_wait_seconds >= 0) || !(options.index_poll_seconds > 0)) {
    throw VelloxError("LM Studio index wait values must be positive");
  }
  std::vector<std::string> arguments = {"import", source.string(), "--user-repo", user_repo,
                                        flag,     "--yes"};
  if (options.dry_run) arguments.emplace_back("--dry-run");
  const std::string output = trimmed(run(arguments, IMPORT_TIMEOUT));

  // For "/data/Model.gguf" and "org/repo" this is "org/repo/Model.gguf", the path under which the
  // model should appear in the listing.
  std::string expected_relative = user_repo + "/" + source.filename().string();
  for (char& c : expected_relative) {
    if (c == '\\') c = '/';
  }
  base::JsonArray imported;
  double elapsed = 0.0;
  // A dry run has nothing to look for, so it leaves the list empty and the elapsed time at 0.
  if (!options.dry_run) {
    const std::string expected = import_identity(expected_relative);
    const auto started = Clock::now();
    const auto deadline = deadline_after(options.index_wait_seconds);
    // The listing comes before the deadline test, so the model is looked for at least once.
    for (;;) {
      const base::Json listed = models();
      for (const base::Json& entry : listed.as_array()) {
        // Collected in a flag so that an entry whose two members both match is added once.
        // Different entries that match are all kept.
        bool matches = false;
        for (const char* member : {"path", "indexedModelIdentifier"}) {
          const base::Json* value = entry.find(member);
          if (value != nullptr && value->is_string() &&
              import_identity(value->as_string_view()) == expected) {
            matches = true;
          }
        }
        if (matches) imported.push_back(entry);
      }
      const auto now = Clock::now();
      // Running out of time is not an error: the result is returned with "indexed" false, and the
      // caller has to look at it.
      if (!imported.empty() || now >= deadline) {
        elapsed = std::chrono::duration<double>(now - started).count();
        break;
      }
      // The pause is cut to the time left: with a poll of 1 s and 0.3 s to go it sleeps 0.3 s, and
      // a last listing follows.
      sleep_seconds(std::min(options.index_poll_seconds,
                             std::chrono::duration<double>(deadline - now).count()));
    }
  }
  // Taken before `imported` is moved into the result, after which its content can no longer be
  // relied on.
  const bool indexed = !imported.empty();
  base::JsonObject out;
  out.insert_or_assign("source", source.string());
  out.insert_or_assign("user_repo", user_repo);
  out.insert_or_assign("expected_relative_path", expected_relative);
  out.insert_or_assign("strategy", strategy);
  out.insert_or_assign("dry_run", options.dry_run);
  out.insert_or_assign("output", output);
  out.insert_or_assign("imported_models", std::move(imported));
  out.insert_or_assign("indexed", indexed);
  out.insert_or_assign("index_wait_elapsed_seconds", elapsed);
  // True for a dry run although nothing was looked up, while "indexed" is false there. Only for a
  // real import does it say that the model was found.
  out.insert_or_assign("mapping_verified", options.dry_run ? true : indexed);
  return out;
}

base::Json LMSClient::load(const std::string& model_key, LoadOptions options) {
  // All arguments are checked before the command is put together and run, so a refused value has
  // no effect on LM Studio.
  check_model_argument(model_key, "model key");
  if (options.identifier) check_model_argument(*options.identifier, "identifier");
  std::vector<std::string> arguments = {"load", model_key, "--yes"};
  if (options.identifier) {
    arguments.emplace_back("--identifier");
    arguments.push_back(*options.identifier);
  }
  if (options.context_length) {
    if (*options.context_length <= 0) {
      throw VelloxError("LM Studio context length must be positive");
    }
    arguments.emplace_back("--context-length");
    arguments.push_back(std::to_string(*options.context_length));
  }
  if (options.gpu) {
    // One setting of 1 to 64 characters, never read as an option of its own.
    const std::size_t length = base::utf8_code_points(*options.gpu);
    if (length < 1 || length > 64)
      throw VelloxError("LM Studio gpu setting is not a safe argument");
    check_model_argument(*options.gpu, "gpu setting");
    arguments.emplace_back("--gpu");
    arguments.push_back(*options.gpu);
  }
  if (options.estimate_only) arguments.emplace_back("--estimate-only");
  const std::string output = trimmed(run(arguments, LOAD_TIMEOUT));
  base::JsonObject out;
  out.insert_or_assign("model_key", model_key);
  out.insert_or_assign("identifier",
                       options.identifier ? base::Json(*options.identifier) : base::Json());
  out.insert_or_assign("estimate_only", options.estimate_only);
  out.insert_or_assign("output", output);
  // After a real load the models are listed by a second command, and if that fails the call throws
  // although the model may be loaded. An estimate gives null, which differs from an empty list:
  // the question was not asked.
  out.insert_or_assign("loaded", options.estimate_only ? base::Json() : loaded());
  return out;
}

base::Json LMSClient::unload(const std::string& identifier) {
  check_model_argument(identifier, "identifier");
  const std::string output = trimmed(run({"unload", identifier}, UNLOAD_TIMEOUT));
  base::JsonObject out;
  out.insert_or_assign("identifier", identifier);
  out.insert_or_assign("output", output);
  // Listed afresh after the unload, so the caller sees what is still loaded and can check that the
  // identifier is gone.
  out.insert_or_assign("loaded", loaded());
  return out;
}

}  // namespace vellox::lmstudio
