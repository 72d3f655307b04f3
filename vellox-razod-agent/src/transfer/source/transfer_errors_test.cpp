/*
 * Checks the text, equality and construction rules of the transfer errors. The first test gathers
 * the codes of the source errors and of the plain staging kinds into one table and checks their
 * form, their uniqueness and their agreement with the streamed and what() text. The others cover
 * the kinds that wrap a source error: what they show, what they keep, and that they cannot be
 * built without it.
 */
#include "vellox-razod-agent/src/transfer/source/transfer_errors.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vellox_razod_agent {
namespace {

using source::SourceError;
using staging::StagingError;
using staging::StagingErrorKind;

template <typename T>
std::string displayed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Digits and capitals fail as well as stray underscores: "source_io" passes, while "_io", "io_",
// "source__io" and "io2" do not.
bool is_snake_case(std::string_view text) {
  if (text.empty() || text.front() == '_' || text.back() == '_') return false;
  for (char c : text) {
    if (!(std::islower(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return text.find("__") == std::string_view::npos;
}

TEST(TransferErrors, EveryCodeIsDistinctSnakeCaseUnderItsPrefixAndIsTheDisplay) {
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
  // Source and Interrupted are left out because this constructor throws for them, and their codes
  // repeat those of the source errors, which would break the uniqueness check.
  for (auto k :
       {StagingErrorKind::Invalid, StagingErrorKind::UnsafePath, StagingErrorKind::StateMismatch,
        StagingErrorKind::Integrity, StagingErrorKind::DiskBudget, StagingErrorKind::Io}) {
    StagingError e(k);
    entries.push_back(
        {std::string(e.code()), displayed(e), staging::StagingFailure(e).what(), "staging_"});
  }
  std::set<std::string> seen;
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.code);
    EXPECT_TRUE(is_snake_case(entry.code));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(entry.code.rfind(entry.prefix, 0), 0u);
    EXPECT_EQ(entry.shown, entry.code);
    EXPECT_EQ(entry.what, entry.code);
    EXPECT_TRUE(seen.insert(entry.code).second) << "duplicate code";
  }
  // Seven source errors plus six plain staging kinds; a new enumerator has to be added to the
  // lists above and counted here.
  EXPECT_EQ(seen.size(), 13u);
  EXPECT_EQ(code(SourceError::Stalled), "source_stalled");
  EXPECT_EQ(debug_name(SourceError::Stalled), "Stalled");
  EXPECT_EQ(StagingError(StagingErrorKind::DiskBudget).code(), "staging_disk_budget");
  EXPECT_EQ(StagingError(StagingErrorKind::StateMismatch).code(), "staging_state_mismatch");
}

TEST(TransferErrors, WrappingErrorsShowTheWrappedCodeAndKeepTheirVariantInDebug) {
  struct Case {
    StagingError error;
    std::string expected_code;
    std::string expected_debug;
  };
  // Kept as a named value since the checks after the loop compare its kind, payload and equality.
  const auto interrupted = StagingError::interrupted(SourceError::Stalled, 1048576);
  for (const Case& c : std::vector<Case>{
           {interrupted, "source_stalled",
            "Interrupted { error: Stalled, durable_bytes: 1048576 }"},
           {StagingError::source(SourceError::Io), "source_io", "Source(Io)"},
           {StagingError(StagingErrorKind::Io), "staging_io", "Io"},
           {StagingError(StagingErrorKind::UnsafePath), "staging_unsafe_path", "UnsafePath"},
       }) {
    SCOPED_TRACE(c.expected_debug);
    EXPECT_EQ(displayed(c.error), c.expected_code);
    EXPECT_EQ(c.error.debug_text(), c.expected_debug);
  }
  // The variant, not the code, tells an interruption from a plain failure.
  EXPECT_EQ(interrupted.kind(), StagingErrorKind::Interrupted);
  EXPECT_EQ(interrupted.source_error(), SourceError::Stalled);
  EXPECT_EQ(interrupted.durable_bytes(), 1048576u);
  // Both sides have the code source_stalled, yet they differ in kind and in byte count, and
  // equality must see that.
  EXPECT_NE(interrupted, StagingError::source(SourceError::Stalled));
  EXPECT_EQ(StagingError(StagingErrorKind::Io).source_error(), std::nullopt);
  EXPECT_EQ(staging::StagingFailure(interrupted).code(), interrupted);
}

TEST(TransferErrors, WrappingKindsCannotBeMadeWithoutTheirPayload) {
  EXPECT_THROW(StagingError(StagingErrorKind::Source), std::invalid_argument);
  EXPECT_THROW(StagingError(StagingErrorKind::Interrupted), std::invalid_argument);
}

}  // namespace
}  // namespace vellox_razod_agent
