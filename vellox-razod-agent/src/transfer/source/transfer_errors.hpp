// The failures of moving bytes from peers: a transfer source (a peer or relay serving transport
// assets and superframes) and the peer staging store that receives them. Every value has a stable
// snake_case code, which is also its display text; there is no other message. A staging error
// wraps the error of the source that fed it and, when it interrupts a file, how many bytes of it
// were written durably, so a transfer can resume there. (The origin side's twins live with the
// origin adapters in origin_transfer.) Small values, copied freely; pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vellox_razod_agent::source {

enum class SourceError : std::uint8_t {
  Invalid,
  Closed,
  Cancelled,
  Stalled,
  Missing,
  Integrity,
  Io
};
// "source_invalid", "source_closed", ..., "source_io".
std::string_view code(SourceError error) noexcept;
// The variant's name ("Stalled").
std::string_view debug_name(SourceError error) noexcept;
std::ostream& operator<<(std::ostream& out, SourceError error);  // the code

// What source operations throw; what() is the code.
class SourceFailure : public std::runtime_error {
 public:
  explicit SourceFailure(SourceError error);
  SourceError code() const noexcept { return code_; }

 private:
  SourceError code_;
};

}  // namespace vellox_razod_agent::source

namespace vellox_razod_agent::staging {

enum class StagingErrorKind : std::uint8_t {
  Invalid,
  UnsafePath,
  StateMismatch,
  Integrity,
  DiskBudget,
  Io,
  Source,       // the source failed before anything durable was written
  Interrupted,  // the source failed after durable_bytes of the current file were durable
};

class StagingError {
 public:
  using Kind = StagingErrorKind;

  // A kind without payload; Source and Interrupted throw std::invalid_argument (use the factories
  // below).
  explicit StagingError(Kind kind);
  static StagingError source(source::SourceError error) noexcept;
  static StagingError interrupted(source::SourceError error, std::uint64_t durable_bytes) noexcept;

  Kind kind() const noexcept { return kind_; }
  // The wrapped source error of Source and Interrupted.
  std::optional<source::SourceError> source_error() const noexcept;
  // The durable bytes of Interrupted; 0 for every other kind.
  std::uint64_t durable_bytes() const noexcept { return durable_bytes_; }

  // "staging_io", ...; a wrapping kind gives the code of its source error.
  std::string_view code() const noexcept;
  // "Io", "Source(Io)", "Interrupted { error: Stalled, durable_bytes: 1048576 }".
  std::string debug_text() const;

  friend bool operator==(const StagingError&, const StagingError&) = default;

 private:
  StagingError(Kind kind, source::SourceError error, std::uint64_t durable_bytes) noexcept
      : kind_(kind), error_(error), durable_bytes_(durable_bytes) {}

  Kind kind_;
  source::SourceError error_ = source::SourceError::Io;  // meaningful for wrapping kinds only
  std::uint64_t durable_bytes_ = 0;
};
std::ostream& operator<<(std::ostream& out, const StagingError& error);  // the code

// What staging operations throw; what() is the code.
class StagingFailure : public std::runtime_error {
 public:
  explicit StagingFailure(StagingError error);
  const StagingError& code() const noexcept { return code_; }

 private:
  StagingError code_;
};

}  // namespace vellox_razod_agent::staging
