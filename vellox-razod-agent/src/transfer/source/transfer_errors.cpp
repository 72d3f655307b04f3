/*
 * Turns the failures of transfer sources and of the staging store into fixed text and into
 * exceptions. Source errors pass through switches that return literals; a staging error that wraps
 * a source error forwards to the source's text, so a stalled source prints source_stalled from
 * either layer. Both stream operators and the what() of both exception classes take their text
 * from code(), while debug_text() also shows the wrapping kind and its byte count.
 */
#include "vellox-razod-agent/src/transfer/source/transfer_errors.hpp"

namespace vellox_razod_agent::source {

// Io breaks out to the final return, so a value outside the enumeration also yields source_io
// instead of running off the end. With no default label, a compiler can still warn about an
// enumerator that gets no case.
std::string_view code(SourceError error) noexcept {
  switch (error) {
    case SourceError::Invalid:
      return "source_invalid";
    case SourceError::Closed:
      return "source_closed";
    case SourceError::Cancelled:
      return "source_cancelled";
    case SourceError::Stalled:
      return "source_stalled";
    case SourceError::Missing:
      return "source_missing";
    case SourceError::Integrity:
      return "source_integrity";
    case SourceError::Io:
      break;
  }
  return "source_io";
}

std::string_view debug_name(SourceError error) noexcept {
  switch (error) {
    case SourceError::Invalid:
      return "Invalid";
    case SourceError::Closed:
      return "Closed";
    case SourceError::Cancelled:
      return "Cancelled";
    case SourceError::Stalled:
      return "Stalled";
    case SourceError::Missing:
      return "Missing";
    case SourceError::Integrity:
      return "Integrity";
    case SourceError::Io:
      break;
  }
  return "Io";
}

std::ostream& operator<<(std::ostream& out, SourceError error) { return out << code(error); }

// The qualified call is needed: inside the class, plain code names the member accessor, which
// takes no argument and hides the free function.
SourceFailure::SourceFailure(SourceError error)
    : std::runtime_error(std::string(source::code(error))), code_(error) {}

}  // namespace vellox_razod_agent::source

namespace vellox_razod_agent::staging {

namespace {

std::string_view kind_name(StagingErrorKind kind) noexcept {
  switch (kind) {
    case StagingErrorKind::Invalid:
      return "Invalid";
    case StagingErrorKind::UnsafePath:
      return "UnsafePath";
    case StagingErrorKind::StateMismatch:
      return "StateMismatch";
    case StagingErrorKind::Integrity:
      return "Integrity";
    case StagingErrorKind::DiskBudget:
      return "DiskBudget";
    case StagingErrorKind::Io:
      return "Io";
    case StagingErrorKind::Source:
      return "Source";
    case StagingErrorKind::Interrupted:
      break;
  }
  return "Interrupted";
}

}  // namespace

// An accepted kind leaves error_ at Io and durable_bytes_ at 0, so the defaulted equality compares
// two plain errors by kind alone.
StagingError::StagingError(Kind kind) : kind_(kind) {
  if (kind == Kind::Source || kind == Kind::Interrupted) {
    throw std::invalid_argument("a staging error of this kind wraps a source error");
  }
}

// Uses the private three-argument constructor, which skips the kind check that makes the public
// one throw; this is what lets the factory be noexcept.
StagingError StagingError::source(source::SourceError error) noexcept {
  return {Kind::Source, error, 0};
}

StagingError StagingError::interrupted(source::SourceError error,
                                       std::uint64_t durable_bytes) noexcept {
  return {Kind::Interrupted, error, durable_bytes};
}

// The kind has to decide, because error_ holds Io even when nothing is wrapped.
std::optional<source::SourceError> StagingError::source_error() const noexcept {
  if (kind_ == Kind::Source || kind_ == Kind::Interrupted) return error_;
  return std::nullopt;
}

std::string_view StagingError::code() const noexcept {
  switch (kind_) {
    case Kind::Invalid:
      return "staging_invalid";
    case Kind::UnsafePath:
      return "staging_unsafe_path";
    case Kind::StateMismatch:
      return "staging_state_mismatch";
    case Kind::Integrity:
      return "staging_integrity";
    case Kind::DiskBudget:
      return "staging_disk_budget";
    case Kind::Io:
      return "staging_io";
    // An interruption and a plain source failure with the same cause share one code, so a caller
    // that wants to resume must look at kind().
    case Kind::Source:
    case Kind::Interrupted:
      break;
  }
  return source::code(error_);
}

std::string StagingError::debug_text() const {
  std::string text(kind_name(kind_));
  if (kind_ == Kind::Source) {
    text += "(" + std::string(source::debug_name(error_)) + ")";
  } else if (kind_ == Kind::Interrupted) {
    text += " { error: " + std::string(source::debug_name(error_)) +
            ", durable_bytes: " + std::to_string(durable_bytes_) + " }";
  }
  return text;
}

std::ostream& operator<<(std::ostream& out, const StagingError& error) {
  return out << error.code();
}

// The text comes from the parameter because the base class is built before code_ exists.
StagingFailure::StagingFailure(StagingError error)
    : std::runtime_error(std::string(error.code())), code_(error) {}

}  // namespace vellox_razod_agent::staging
