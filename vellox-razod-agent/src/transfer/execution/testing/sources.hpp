// Tests only: a transfer source that answers the plain queries and its capabilities report as a
// test sets them, and refuses every transfer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vellox-razod-agent/src/transfer/source/source.hpp"

namespace vellox_razod_agent::execution::testing {

// Identity, class and superframe support are fixed at construction, while the report can be
// changed between calls. Code under test that goes on to a probe, head or read ends in a
// SourceFailure.
class ScriptedSource final : public source::Source {
 public:
  // Superframe support is off unless asked for, and the superframe planner refuses a candidate
  // without it.
  ScriptedSource(std::string id, state::SourceClass source_class, bool superframes = false)
      : id_(std::move(id)), class_(source_class), superframes_(superframes) {}

  // What capabilities() reports; nothing: it fails with Io.
  std::optional<source::SourceCapabilities> report;

  std::string source_id() const override { return id_; }
  state::SourceClass source_class() const override { return class_; }
  source::SourceCapabilities capabilities() override {
    // Io here, but Invalid from the transfer methods, so a test can tell a failed report from a
    // transfer that was not expected.
    if (!report) throw source::SourceFailure(source::SourceError::Io);
    return *report;
  }
  std::vector<bool> probe(std::string_view, std::span<const transport::TransportAsset>) override {
    throw source::SourceFailure(source::SourceError::Invalid);
  }
  source::SourceHead head(const transport::TransportAsset&) override {
    throw source::SourceFailure(source::SourceError::Invalid);
  }
  std::uint64_t read_range(const transport::TransportAsset&, std::uint64_t, std::uint64_t,
                           std::string_view, source::ByteSink&) override {
    throw source::SourceFailure(source::SourceError::Invalid);
  }
  bool supports_k2k_superframes() const override { return superframes_; }
  // Cancelling and closing leave no trace: the source answers the same way afterwards.
  void cancel(std::string_view) override {}
  void close() override {}

  // A report that passes the acceptance check for `revision_id`.
  void accept_for(const std::string& revision_id) {
    // Id and class are taken from the source's own fields, so the report agrees with source_id()
    // and source_class(). A further call replaces the earlier report, which lets a test move to
    // another revision.
    report = source::SourceCapabilities{.source_id = id_,
                                        .revision_id = revision_id,
                                        .max_probe_assets = 128,
                                        .supports_head = true,
                                        .supports_ranges = true,
                                        .supports_probe = true,
                                        .source_class = class_};
  }

 private:
  std::string id_;
  state::SourceClass class_;
  bool superframes_;
};

// Returns the concrete type so that the test can still set the report after handing the source on
// as a source::Source.
inline std::shared_ptr<ScriptedSource> scripted(std::string id, state::SourceClass source_class,
                                                bool superframes = false) {
  return std::make_shared<ScriptedSource>(std::move(id), source_class, superframes);
}

}  // namespace vellox_razod_agent::execution::testing
