/*
 * Pins the text codes of the four transfer error families and how they survive wrapping. Plain
 * errors must give one code through code(), the stream operator and the exception's what(). Errors
 * that wrap another show the inner code, while their debug text, kind and payload still tell them
 * apart. The last test covers kinds that need a payload and so cannot be built from the kind
 * alone.
 */
#include "vellox-razod-agent/src/source/transfer_errors.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vellox_razod_agent {
namespace {

using origin_transfer::OriginAdapterError;
using origin_transfer::OriginStagingError;
using origin_transfer::OriginStagingErrorKind;
using source::SourceError;
using staging::StagingError;
using staging::StagingErrorKind;

// Goes through operator<<, so the same helper serves the plain enumerations and the staging error
// classes.
template <typename T>
std::string displayed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Digits are refused along with capitals, and so are leading, trailing and doubled underscores.
// The cast matters because std::islower is undefined for a negative char value.
bool is_snake_case(std::string_view text) {
  if (text.empty() || text.front() == '_' || text.back() == '_') return false;
  for (char c : text) {
    if (!(std::islower(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return text.find("__") == std::string_view::npos;
}

TEST(TransferErrors, EveryCodeIsDistinctSnakeCaseUnderItsPrefixAndIsTheDisplay) {
  // Each entry owns copies of its texts, because the error objects made in the loops below are
  // gone by the time the entries are checked.
  struct Entry {
    std::string code;
    std::string shown;
    std::string what;
    std::string prefix;
  };
  std::vector<Entry> entries;
  for (auto e :
       {SourceError::Invalid, SourceError::Closed, SourceError::Cancelled, SourceError::Stalled,
        SourceError::Missing, SourceError::Integrity, SourceError::Io}) {
    entries.push_back(
        {std::string(code(e)), displayed(e), source::SourceFailure(e).what(), "source_"});
  }
  for (auto e :
       {OriginAdapterError::Invalid, OriginAdapterError::Closed, OriginAdapterError::Cancelled,
        OriginAdapterError::Stalled, OriginAdapterError::Missing, OriginAdapterError::Integrity,
        OriginAdapterError::Unauthorized, OriginAdapterError::Storage, OriginAdapterError::Io}) {
    entries.push_back({std::string(code(e)), displayed(e),
                       origin_transfer::OriginAdapterFailure(e).what(), "origin_adapter_"});
  }
  // Source and Interrupted are left out here, as are Adapter and Interrupted in the next list:
  // they cannot be built without a payload, and they display the wrapped error's code instead of
  // one under their own prefix.
  for (auto k :
       {StagingErrorKind::Invalid, StagingErrorKind::UnsafePath, StagingErrorKind::StateMismatch,
        StagingErrorKind::Integrity, StagingErrorKind::DiskBudget, StagingErrorKind::Io}) {
    StagingError e(k);
    entries.push_back(
        {std::string(e.code()), displayed(e), staging::StagingFailure(e).what(), "staging_"});
  }
  for (auto k : {OriginStagingErrorKind::Invalid, OriginStagingErrorKind::UnsafePath,
                 OriginStagingErrorKind::StateMismatch, OriginStagingErrorKind::Integrity,
                 OriginStagingErrorKind::Io}) {
    OriginStagingError e(k);
    entries.push_back({std::string(e.code()), displayed(e),
                       origin_transfer::OriginStagingFailure(e).what(), "origin_staging_"});
  }
  std::set<std::string> seen;
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.code);
    EXPECT_TRUE(is_snake_case(entry.code));
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: "origin_staging_io" would not pass for "staging_".
    EXPECT_EQ(entry.code.rfind(entry.prefix, 0), 0u);
    EXPECT_EQ(entry.shown, entry.code);
    EXPECT_EQ(entry.what, entry.code);
    // The set spans all four families, so a code reused by another family fails as well as one
    // repeated within its own.
    EXPECT_TRUE(seen.insert(entry.code).second) << "duplicate code";
  }
  // The lists above give 7 + 9 + 6 + 5 = 27 codes. A new error kind has to be added to its list
  // and to this total.
  EXPECT_EQ(seen.size(), 27u);
  EXPECT_EQ(code(SourceError::Stalled), "source_stalled");
  EXPECT_EQ(code(OriginAdapterError::Unauthorized), "origin_adapter_unauthorized");
  EXPECT_EQ(StagingError(StagingErrorKind::DiskBudget).code(), "staging_disk_budget");
  EXPECT_EQ(OriginStagingError(OriginStagingErrorKind::StateMismatch).code(),
            "origin_staging_state_mismatch");
}

TEST(TransferErrors, WrappingErrorsShowTheWrappedCodeAndKeepTheirVariantInDebug) {
  struct Case {
    std::string shown;
    std::string debug;
    std::string expected_code;
    std::string expected_debug;
  };
  // Both interruptions carry the error that stopped the transfer and a byte count. The count
  // appears in the debug text but not in the displayed code.
  const auto staging_interrupted = StagingError::interrupted(SourceError::Stalled, 1048576);
  const auto origin_interrupted =
      OriginStagingError::interrupted(OriginAdapterError::Storage, 4096);
  for (const Case& c : std::vector<Case>{
           {displayed(staging_interrupted), staging_interrupted.debug_text(), "source_stalled",
            "Interrupted { error: Stalled, durable_bytes: 1048576 }"},
           {displayed(StagingError::source(SourceError::Io)),
            StagingError::source(SourceError::Io).debug_text(), "source_io", "Source(Io)"},
           {displayed(StagingError(StagingErrorKind::Io)),
            StagingError(StagingErrorKind::Io).debug_text(), "staging_io", "Io"},
           {displayed(StagingError(StagingErrorKind::UnsafePath)),
            StagingError(StagingErrorKind::UnsafePath).debug_text(), "staging_unsafe_path",
            "UnsafePath"},
           {displayed(OriginStagingError::adapter(OriginAdapterError::Unauthorized)),
            OriginStagingError::adapter(OriginAdapterError::Unauthorized).debug_text(),
            "origin_adapter_unauthorized", "Adapter(Unauthorized)"},
           {displayed(origin_interrupted), origin_interrupted.debug_text(),
            "origin_adapter_storage", "Interrupted { error: Storage, durable_bytes: 4096 }"},
       }) {
    SCOPED_TRACE(c.expected_debug);
    EXPECT_EQ(c.shown, c.expected_code);
    EXPECT_EQ(c.debug, c.expected_debug);
  }
  // The variant, not the code, tells an interruption from a plain failure.
  EXPECT_EQ(staging_interrupted.kind(), StagingErrorKind::Interrupted);
  EXPECT_EQ(staging_interrupted.source_error(), SourceError::Stalled);
  EXPECT_EQ(staging_interrupted.durable_bytes(), 1048576u);
  EXPECT_NE(staging_interrupted, StagingError::source(SourceError::Stalled));
  // A plain kind wraps nothing, so it answers with no value and not with some default SourceError.
  EXPECT_EQ(StagingError(StagingErrorKind::Io).source_error(), std::nullopt);
  EXPECT_EQ(origin_interrupted.adapter_error(), OriginAdapterError::Storage);
  // Here code() on the exception yields the whole StagingError, not its text, so a handler can
  // still read the kind, the wrapped error and the durable byte count.
  EXPECT_EQ(staging::StagingFailure(staging_interrupted).code(), staging_interrupted);
}

// The constructor that takes only a kind throws for these four, so an error of a wrapping kind
// cannot come from it without the inner error that its displayed code depends on.
TEST(TransferErrors, WrappingKindsCannotBeMadeWithoutTheirPayload) {
  EXPECT_THROW(StagingError(StagingErrorKind::Source), std::invalid_argument);
  EXPECT_THROW(StagingError(StagingErrorKind::Interrupted), std::invalid_argument);
  EXPECT_THROW(OriginStagingError(OriginStagingErrorKind::Adapter), std::invalid_argument);
  EXPECT_THROW(OriginStagingError(OriginStagingErrorKind::Interrupted), std::invalid_argument);
}

}  // namespace
}  // namespace vellox_razod_agent
