// Opaque ids, the canonical installation proof and the device signer run.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <span>
#include <system_error>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/process.hpp"
#include "vellox/creation/planning/internal.hpp"

namespace vellox::planning {
namespace {

using Clock = std::chrono::steady_clock;

// The exact set of keys a reply may hold, matched by has_exact_fields in sign(). The order of keys
// in the reply is free, but a missing or fourth key refuses it.
constexpr std::string_view REPLY_FIELDS[] = {"format", "schema", "signature"};

// Checks length and alphabet only and decodes nothing. Both callers pass the unpadded base64url
// length of a whole number of bytes: 43 characters carry 32 bytes, 86 carry 64.
bool is_url_safe_text(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

bool is_planner_path(std::string_view path) {
  return path == LEGACY_PLANNER_PATH || path == PLANNER_PATH || path == FAMILY_PLANNER_PATH;
}

struct ChildOutput {
  std::string out;
  bool finished = false;  // both streams reached their end
};

// Reads standard output (keeping at most the bound plus one byte) and drains standard error
// until both end or the deadline passes.
ChildOutput read_output(base::process::Child& child, Clock::time_point deadline) {
  ChildOutput result;
  int fds[2] = {child.stdout_pipe().get(), child.stderr_pipe().get()};
  // A negative descriptor counts as a stream that has already ended, so it is never polled.
  bool open[2] = {fds[0] >= 0, fds[1] >= 0};
  char buffer[4096];
  while (open[0] || open[1]) {
    // Worked out again on every round, so a child that keeps writing cannot push the deadline
    // back.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Leaves finished false, which sign() reports as a time-out. The cast truncates, so less than
    // one millisecond left also counts as expired.
    if (left.count() <= 0) return result;
    pollfd polls[2];
    nfds_t count = 0;
    // Maps a poll slot back to its stream. Once standard output has ended, slot 0 holds standard
    // error and which[0] is 1.
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      polls[count] = {.fd = fds[i], .events = POLLIN, .revents = 0};
      which[count++] = i;
    }
    // A wait lasts one second at most, which also keeps the cast to int in range. When it runs
    // out, no revents are set and the loop checks the deadline again.
    const int ready =
        ::poll(polls, count, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (nfds_t p = 0; p < count; ++p) {
      // Takes any event, not just POLLIN: a hangup may arrive alone and must still reach the read
      // that sees the end of the stream.
      if (polls[p].revents == 0) continue;
      // The signer's output pipes, drained as they fill.
      const std::optional<std::size_t> got = base::process::read_pipe(
          polls[p].fd, std::span(reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer));
      // No value means nothing was read this time and the stream stays open; zero bytes means it
      // has ended.
      if (!got) continue;
      if (*got == 0) {
        open[which[p]] = false;
        continue;
      }
      if (which[p] == 0 && result.out.size() <= MAX_SIGNER_OUTPUT) {
        // The one byte over the bound lets sign() tell a reply that is too long from one that just
        // fits. With a bound of 4096 and 4000 bytes held, room is 97. Later bytes are read and
        // dropped so the child does not block.
        const std::size_t room = MAX_SIGNER_OUTPUT + 1 - result.out.size();
        result.out.append(buffer, std::min<std::size_t>(room, *got));
      }
    }
  }
  result.finished = true;
  return result;
}

}  // namespace

// Joins a prefix of 1 to 12 lowercase letters, an underscore and 18 random bytes. As 18 is a
// multiple of 3, base64url gives exactly 24 characters without padding, so "plan" yields 29
// characters in all.
std::string new_opaque_id(std::string_view prefix) {
  if (prefix.empty() || prefix.size() > 12 ||
      !std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    throw PlannerError("opaque id prefix is invalid");
  }
  std::string id =
      std::string(prefix) + "_" + base::base64url_encode(base::crypto::random_bytes(18));
  // Keeps the generator in step with the checker: a change to one that the other does not accept
  // fails here.
  if (!detail::is_opaque_id(id)) throw PlannerError("opaque id generation failed");
  return id;
}

// Builds seven lines, the version line and then the six fields in fixed order, each ended by a
// newline, the last included. The digest, timestamp and nonce checks run first and rule out a
// newline inside those values, which would shift the lines after it.
std::string canonical_installation_proof(const ProofFields& fields) {
  const bool digits =
      fields.timestamp.size() == 10 && std::all_of(fields.timestamp.begin(), fields.timestamp.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
  if (fields.method != "POST" || !is_planner_path(fields.path) ||
      !base::is_lower_hex(fields.body_sha256, 64) || !digits ||
      !is_url_safe_text(fields.nonce, 43) || !detail::is_installation_id(fields.installation_id)) {
    throw PlannerError("installation proof fields are invalid");
  }
  std::string text = "vellox-installation-proof-v1\n";
  for (const std::string* line : {&fields.method, &fields.path, &fields.body_sha256,
                                  &fields.timestamp, &fields.nonce, &fields.installation_id}) {
    text += *line;
    text += '\n';
  }
  return text;
}

// Runs the program once per call, passing the fields as separate arguments, and goes through
// spawn, read, wait and parse in that order. The message of the PlannerError tells which stage
// refused.
std::string ExternalInstallationProofSigner::sign(const ProofFields& fields) const {
  // The regular file test is needed beside access(), because a directory can have the execute bit
  // too.
  struct stat info = {};
  if (::stat(executable_.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      ::access(executable_.c_str(), X_OK) != 0) {
    throw PlannerError("installation proof signer is unavailable");
  }
  namespace process = base::process;
  std::optional<process::Child> child;
  try {
    // Standard error is piped although its text is never used; read_output has to drain it, or a
    // full pipe would block the child.
    child.emplace(process::Child::spawn({
        .argv = {executable_.string(), "sign", "--method", fields.method, "--path", fields.path,
                 "--body-sha256", fields.body_sha256, "--timestamp", fields.timestamp, "--nonce",
                 fields.nonce, "--installation-id", fields.installation_id},
        .environment = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}},
        .stdin_spec = {.kind = process::Stream::Null},
        .stdout_spec = {.kind = process::Stream::Pipe},
        .stderr_spec = {.kind = process::Stream::Pipe},
    }));
  } catch (const std::exception&) {
    std::throw_with_nested(PlannerError("installation proof signer failed"));
  }
  // One deadline covers both reading and waiting for the exit, so the two together stay within
  // timeout_.
  const auto deadline = Clock::now() + timeout_;
  ChildOutput output;
  // Stays empty when the streams did not end in time or the child did not exit in time. Both cases
  // take the time-out branch below.
  std::optional<process::ExitStatus> status;
  try {
    output = read_output(*child, deadline);
    if (output.finished) {
      // The streams ended; the time-out still holds for a child that closed them early.
      const auto left =
          std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                   std::chrono::milliseconds(0));
      // With a time-out of 500 ms and streams that end after 120 ms, about 380 ms are left for the
      // exit. The floor of zero avoids a negative wait.
      status = child->wait_for(left);
    }
  } catch (const std::exception&) {
    child->stop(std::chrono::milliseconds(0));
    std::throw_with_nested(PlannerError("installation proof signer failed"));
  }
  if (!status) {
    // An error while stopping is swallowed so that the caller still gets the time-out error.
    try {
      child->stop(std::chrono::milliseconds(0));
    } catch (...) {
    }
    try {
      // Thrown only to be caught at once: throw_with_nested stores the exception being handled, so
      // this lets a caller unwrap the timed_out code.
      throw std::system_error(std::make_error_code(std::errc::timed_out), "device signer");
    } catch (const std::exception&) {
      std::throw_with_nested(PlannerError("installation proof signer authorization timed out"));
    }
  }
  // Comes before parsing, so a well-formed reply from a program that exits with a failure is still
  // refused.
  if (!status->success() || output.out.size() > MAX_SIGNER_OUTPUT) {
    throw PlannerError("installation proof signer rejected the request");
  }
  base::Json reply;
  try {
    reply = base::parse_json(output.out);
  } catch (const std::exception&) {
    std::throw_with_nested(PlannerError("installation proof signer returned invalid data"));
  }
  const base::Json* signature = reply.find("signature");
  // The order matters: as_object() needs the object test first, and signature may be dereferenced
  // only after the exact field check has shown that the key exists.
  if (!reply.is_object() || !detail::has_exact_fields(reply.as_object(), REPLY_FIELDS) ||
      !detail::is_string_equal(reply.find("format"), "vellox-installation-signature") ||
      !detail::is_int_equal(reply.find("schema"), 1) || !signature->is_string() ||
      !is_url_safe_text(signature->as_string_view(), 86)) {
    throw PlannerError("installation proof signer returned invalid data");
  }
  return signature->as_string();
}

}  // namespace vellox::planning
