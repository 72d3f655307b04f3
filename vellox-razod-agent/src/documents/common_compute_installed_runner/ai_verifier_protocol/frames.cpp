// The canonical text of the protocol's documents and the frames that carry them.
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox-razod-agent/src/documents/common_compute_installed_runner/ai_verifier_protocol/ai_verifier_protocol.hpp"

namespace vellox_razod_agent::common_compute_installed_runner::ai_verifier_protocol {
namespace {

using E = VerifierProtocolError;

// Deeper than any document of the protocol; a hostile one cannot exhaust the stack.
constexpr std::size_t MAX_DEPTH = 32;

// The integer rule and, for values built in memory, UTF-8 texts and keys. Walks with a stack of
// its own.
bool writable(const base::Json& root, bool check_utf8) {
  // Holds the values still to be visited, on the heap, so deep nesting costs memory and not call
  // frames. The visiting order does not matter, because one refused value refuses the whole.
  std::vector<const base::Json*> pending{&root};
  while (!pending.empty()) {
    const base::Json& value = *pending.back();
    pending.pop_back();
    switch (value.kind()) {
      case base::JsonKind::Null:
      case base::JsonKind::Bool:
        break;
      case base::JsonKind::Integer: {
        const std::optional<std::uint64_t> number = value.to_uint64();
        // The range is 0 to MAX_INTEGER; a number without an unsigned 64-bit form, such as -1, is
        // refused too.
        if (!number || *number > MAX_INTEGER) return false;
        break;
      }
      case base::JsonKind::Float:
        // Refused whatever its value, so 1.0 held as a float does not pass for the integer 1.
        return false;
      case base::JsonKind::String:
        if (check_utf8 && !base::is_valid_utf8(value.as_string_view())) return false;
        break;
      case base::JsonKind::Array:
        for (const base::Json& item : value.as_array()) pending.push_back(&item);
        break;
      case base::JsonKind::Object:
        for (const base::JsonMember& member : value.as_object().members()) {
          // Keys are texts of their own and are not pushed on the stack, so they have to be
          // checked here.
          if (check_utf8 && !base::is_valid_utf8(member.key)) return false;
          pending.push_back(&member.value);
        }
        break;
    }
  }
  return true;
}

// Base's compact writer with sorted keys writes exactly the protocol's escapes (the two-character
// ones, \u00XX for the other controls, everything else as its UTF-8 bytes).
std::optional<std::string> canonical_text(const base::Json& value, bool check_utf8) {
  if (!writable(value, check_utf8)) return std::nullopt;
  std::string text = base::write_json(value, {.sort_keys = true});
  text.push_back('\n');
  // The newline counts towards the limit, so JSON of exactly MAX_FRAME_BYTES is one byte too long.
  // read_frame_body applies the same limit to what arrives.
  if (text.size() > MAX_FRAME_BYTES) return std::nullopt;
  return text;
}

}  // namespace

std::string_view code(VerifierProtocolError error) noexcept {
  switch (error) {
    case E::InvalidDocument:
      return "invalid_document";
    case E::InvalidProfile:
      return "invalid_profile";
    case E::InvalidObjects:
      return "invalid_objects";
    case E::Mismatch:
      return "mismatch";
    case E::Cancelled:
      return "cancelled";
    case E::Io:
      // Leaves the switch for the final return, which also gives a value outside the enumerators a
      // text.
      break;
  }
  return "io";
}

VerifierProtocolFailure::VerifierProtocolFailure(VerifierProtocolError error)
    : std::runtime_error(std::string(code(error))), error_(error) {}

void fail(VerifierProtocolError error) { throw VerifierProtocolFailure(error); }

// Applies the integer rule and the ban on floats, but leaves UTF-8 unchecked.
bool integers(const base::Json& value) { return writable(value, false); }

// For values built in memory, which no parser has checked, hence the UTF-8 test. A value that
// cannot be written and one that is too long both end in InvalidDocument.
std::string canonical_value(const base::Json& value) {
  std::optional<std::string> text = canonical_text(value, true);
  if (!text) fail(E::InvalidDocument);
  return std::move(*text);
}

base::Json parse_value(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > MAX_FRAME_BYTES) fail(E::InvalidDocument);
  base::Json value;
  try {
    // A repeated key is taken once; the comparison below then refuses the text.
    value =
        base::parse_json(bytes, {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::LastWins,
                                 .max_bytes = bytes.size(),
                                 .max_depth = MAX_DEPTH});
  } catch (const base::JsonParseError&) {
    fail(E::InvalidDocument);
  }
  // The reader has checked the UTF-8 already.
  const std::optional<std::string> again = canonical_text(value, false);
  // Accepts just one spelling of each document. `{"a":1}` with its newline passes; a space after
  // the colon, unsorted keys or a lacking newline do not. A text with "a" as 1 and again as 2 is
  // written back with one member and so differs.
  if (!again || *again != bytes) fail(E::InvalidDocument);
  return value;
}

std::string sha256(std::string_view bytes) { return base::sha256_hex(base::as_bytes(bytes)); }

// ---- Streams -----------------------------------------------------------------------------------

StreamStep FdReader::read(std::span<std::uint8_t> into) {
  // May deliver fewer bytes than asked. At the end of the stream the count is 0 with status Done,
  // which read_exact treats as a failure and require_eof as success.
  const ssize_t got = ::read(fd_, into.data(), into.size());
  if (got < 0) {
    return {errno == EINTR ? StreamStep::Status::Interrupted : StreamStep::Status::Failed, 0};
  }
  return {StreamStep::Status::Done, static_cast<std::size_t>(got)};
}

StreamStep FdWriter::write(std::span<const std::uint8_t> from) {
  const ssize_t put = ::write(fd_, from.data(), from.size());
  if (put < 0) {
    return {errno == EINTR ? StreamStep::Status::Interrupted : StreamStep::Status::Failed, 0};
  }
  return {StreamStep::Status::Done, static_cast<std::size_t>(put)};
}

namespace {
// Called around each stream step, so a cancellation takes effect between system calls; it does not
// wake a call that is blocking.
void go_on(const ContinueCheck& check) {
  if (!check()) fail(E::Cancelled);
}
}  // namespace

void read_exact(ByteReader& stream, std::span<std::uint8_t> buffer, const ContinueCheck& check) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    go_on(check);
    StreamStep step = stream.read(buffer.subspan(filled));
    while (step.status == StreamStep::Status::Interrupted) {
      // A signal that interrupts a blocked read leads back to the check, so a cancelled caller
      // leaves here instead of blocking again.
      go_on(check);
      step = stream.read(buffer.subspan(filled));
    }
    // A stream that ends before the buffer is full is an Io error, even at the first byte.
    if (step.status == StreamStep::Status::Failed || step.count == 0) fail(E::Io);
    go_on(check);
    // The cap keeps `filled` within the buffer even if a reader reports more than it was asked
    // for.
    filled += std::min(step.count, buffer.size() - filled);
  }
  go_on(check);
}

std::string read_frame_body(ByteReader& stream, const ContinueCheck& check) {
  go_on(check);
  std::uint8_t header[4];
  read_exact(stream, header, check);
  // Big-endian: the bytes 0, 0, 1, 2 give 258. Each byte is widened before the shift, since a
  // first byte of 128 or more would not fit a signed int once shifted by 24.
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // Has to come before the allocation, so a header alone cannot claim more memory than one frame
  // may use.
  if (length == 0 || length > MAX_FRAME_BYTES) fail(E::InvalidDocument);
  go_on(check);
  std::string body(length, '\0');
  auto* bytes = reinterpret_cast<std::uint8_t*>(body.data());
  for (std::size_t at = 0; at < body.size();) {
    go_on(check);
    const std::size_t chunk = std::min(IO_CHUNK_BYTES, body.size() - at);
    read_exact(stream, std::span(bytes + at, chunk), check);
    at += chunk;
  }
  go_on(check);
  return body;
}

void require_eof(ByteReader& stream, const ContinueCheck& check) {
  go_on(check);
  std::uint8_t byte = 0;
  for (;;) {
    go_on(check);
    // Blocks until the other side closes or sends something; an open but silent stream is not an
    // end.
    const StreamStep step = stream.read(std::span(&byte, 1));
    if (step.status == StreamStep::Status::Interrupted) continue;
    if (step.status == StreamStep::Status::Failed) fail(E::Io);
    // A byte after the expected end is a fault of the content, not of the stream, hence
    // InvalidObjects and not Io.
    if (step.count != 0) fail(E::InvalidObjects);
    go_on(check);
    return;
  }
}

void write_bytes(ByteWriter& stream, std::span<const std::uint8_t> bytes,
                 const ContinueCheck& check) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    go_on(check);
    const auto chunk = bytes.subspan(written, std::min(IO_CHUNK_BYTES, bytes.size() - written));
    StreamStep step = stream.write(chunk);
    while (step.status == StreamStep::Status::Interrupted) {
      go_on(check);
      // The same chunk is offered again, because an interrupted step has written nothing.
      step = stream.write(chunk);
    }
    // A step that writes nothing counts as a failure; otherwise the loop could spin without
    // progress.
    if (step.status == StreamStep::Status::Failed || step.count == 0) fail(E::Io);
    // After a partial write the next chunk starts at the first unwritten byte.
    written += std::min(step.count, chunk.size());
    go_on(check);
  }
  go_on(check);
}

void write_frame_text(ByteWriter& stream, const std::string& text, const ContinueCheck& check) {
  go_on(check);
  // The length is not checked here, and the cast keeps only 32 bits. Texts from canonical_value
  // are already held to MAX_FRAME_BYTES. A length of 258 goes out as 0, 0, 1, 2, as
  // read_frame_body expects.
  const auto length = static_cast<std::uint32_t>(text.size());
  const std::uint8_t header[4] = {
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  write_bytes(stream, header, check);
  // A cancellation from here on leaves a header without its whole body on the stream, so no
  // further frame can follow on it.
  go_on(check);
  write_bytes(stream, base::as_bytes(text), check);
  go_on(check);
}

}  // namespace vellox_razod_agent::common_compute_installed_runner::ai_verifier_protocol
