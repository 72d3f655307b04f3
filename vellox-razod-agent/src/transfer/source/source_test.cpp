/*
 * Checks the identifier rule at its limits and the superframe defaults of the source base class,
 * using a minimal source that overrides only what it must.
 */
#include "vellox-razod-agent/src/transfer/source/source.hpp"

#include "vellox-razod-agent/src/documents/k2k/k2k.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vellox_razod_agent::source {
namespace {

TEST(SourceIdentifier, FollowsTheIdentifierRule) {
  struct Case {
    std::string id;
    bool accepted;
  };
  // 200 bytes pass and 201 fail; the punctuation marks pass except in first place; the accented
  // letter fails because its UTF-8 bytes are not ASCII.
  for (const Case& c : std::vector<Case>{
           {"a", true},
           {"7", true},
           {std::string(200, 'x'), true},
           {"peer-1.lan:7443_b", true},
           {"Z:", true},
           {"a.", true},
           {"a_", true},
           {"a-", true},
           {"", false},
           {"-peer", false},
           {".peer", false},
           {":peer", false},
           {"_peer", false},
           {"peer/1", false},
           {"peer 1", false},
           {"peer\n", false},
           {"p\xc3\xa9", false},
           {std::string(201, 'x'), false},
       }) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_identifier(c.id), c.accepted);
  }
}

// A source with nothing of its own for superframes.
class RangeOnlySource final : public Source {
 public:
  std::string source_id() const override { return "range-only"; }
  state::SourceClass source_class() const override { return state::SourceClass::Relay; }
  // std::logic_error is not a SourceFailure, so if a default called one of these operations, the
  // handlers below would not catch it and the test would fail.
  SourceCapabilities capabilities() override { throw std::logic_error("unused"); }
  std::vector<bool> probe(std::string_view, std::span<const transport::TransportAsset>) override {
    throw std::logic_error("unused");
  }
  SourceHead head(const transport::TransportAsset&) override { throw std::logic_error("unused"); }
  std::uint64_t read_range(const transport::TransportAsset&, std::uint64_t, std::uint64_t,
                           std::string_view, ByteSink&) override {
    throw std::logic_error("unused");
  }
  void cancel(std::string_view) override {}
  void close() override {}
};

TEST(SourceDefaults, ASourceWithoutSuperframesRefusesThemWithoutTouchingTheSink) {
  RangeOnlySource source;
  int writes = 0;
  CallbackSink sink([&](base::ByteView) { ++writes; });
  // The frame's content does not matter here: the default refuses without reading it.
  const k2k::K2kSuperframe frame{
      .revision_id = std::string(64, 'a'), .sequence = 0, .ranges = {}, .total_bytes = 1};
  EXPECT_FALSE(source.supports_k2k_superframes());
  try {
    source.read_superframe(frame, "f", sink);
    // Reached only if the read returns, so a missing refusal cannot pass unnoticed.
    FAIL() << "read";
  } catch (const SourceFailure& e) {
    EXPECT_EQ(e.code(), SourceError::Invalid);
    EXPECT_STREQ(e.what(), "source_invalid");
  }
  int observed = 0;
  try {
    source.read_superframe_observed(frame, "f", sink, [&] { ++observed; });
    FAIL() << "read";
  } catch (const SourceFailure& e) {
    EXPECT_EQ(e.code(), SourceError::Invalid);
  }
  // The observer ran once although the read was refused, because the default calls it first; the
  // sink stayed untouched in both reads.
  EXPECT_EQ(observed, 1);
  EXPECT_EQ(writes, 0);
}

}  // namespace
}  // namespace vellox_razod_agent::source
