// Tests only: the coordination server's coverage rematerialization endpoint over HTTPS on
// loopback, with a test authority. It checks each request as the server would (media types, the
// request document, the attestation under the tests' coverage key, the placement it names) and
// answers with the bytes of the object the placement holds. A test makes it misbehave through
// the fake origin's reply filter (wrong media type, redirect, oversized body, stall).
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "vellox-razod-agent/src/documents/coverage/testing/issuer.hpp"
#include "vellox-razod-agent/src/transfer/coverage_http/coverage_http.hpp"
#include "vellox-razod-agent/src/transfer/huggingface_http/testing/fake_origin.hpp"

namespace vellox_razod_agent::coverage_http::testing {

namespace fake = huggingface_http::testing;

class FakeCoordination {
 public:
  explicit FakeCoordination(const std::filesystem::path& folder) : origin_(folder) {
    origin_.set_handler([this](const fake::SeenRequest& request) {
      fake::FakeReply reply = answer(request);
      std::function<void(const fake::SeenRequest&, fake::FakeReply&)> filter;
      {
        const std::lock_guard lock(mutex_);
        filter = filter_;
      }
      if (filter) filter(request, reply);
      return reply;
    });
  }
  // Applied to each answer before it is sent: how a test makes the server misbehave.
  void set_filter(std::function<void(const fake::SeenRequest&, fake::FakeReply&)> filter) {
    const std::lock_guard lock(mutex_);
    filter_ = std::move(filter);
  }

  // The settings that reach this server by the coordination host's name and trust its authority.
  CoverageFetcherSettings settings() const {
    const huggingface_http::OriginSettings origin = origin_.settings();
    CoverageFetcherSettings settings;
    settings.coordination_host = fake::COORDINATION_HOST;
    settings.tls = origin.tls;
    settings.connect_to = origin.connect_to;
    return settings;
  }

  // The placement now holds `content`; without it the placement answers 404.
  void hold(const std::string& placement_id, std::string content) {
    const std::lock_guard lock(mutex_);
    objects_[placement_id] = std::move(content);
  }
  void drop(const std::string& placement_id) {
    const std::lock_guard lock(mutex_);
    objects_.erase(placement_id);
  }
  fake::FakeOrigin& origin() { return origin_; }
  // The key the server trusts for the attestations it is sent (the tests' coverage key unless
  // given).
  void trust(coverage::CoverageKeyring keyring) {
    const std::lock_guard lock(mutex_);
    keyring_ = std::move(keyring);
  }
  std::vector<fake::SeenRequest> requests() const { return origin_.requests(); }

 private:
  fake::FakeReply answer(const fake::SeenRequest& request) {
    fake::FakeReply refused;
    refused.status = 400;
    // The other hosts of the fake origin answer as the hub does (a plain copy of the same bytes).
    if (request.host != fake::COORDINATION_HOST) return origin_.hub_reply(request);
    // A GET of "/plain/<placement>" is the same object with no checks at all: the baseline of a
    // plain TLS copy of the same bytes from the same server.
    if (request.method == "GET" && request.target.starts_with("/plain/")) {
      const std::lock_guard lock(mutex_);
      const auto found = objects_.find(request.target.substr(7));
      if (found == objects_.end()) {
        refused.status = 404;
        return refused;
      }
      fake::FakeReply reply;
      reply.headers.emplace_back("Content-Type", "application/octet-stream");
      reply.body = found->second;
      return reply;
    }
    if (request.method != "POST" || request.target != REMATERIALIZATION_PATH) {
      refused.status = 404;
      return refused;
    }
    if (request.header("content-type") != std::string(REQUEST_MEDIA_TYPE) ||
        request.header("accept") != std::string(OBJECT_MEDIA_TYPE) ||
        request.header("user-agent") != std::string(USER_AGENT)) {
      return refused;
    }
    base::Json document;
    try {
      document = base::parse_json(request.body);
    } catch (const std::exception&) {
      return refused;
    }
    const base::Json* attestation = document.find("attestation");
    const base::Json* placement = document.find("placement_id");
    if (document.size() != 4 || !attestation || !placement || !placement->is_string() ||
        document.find("format") == nullptr ||
        document.at("format") != base::Json(std::string(REQUEST_FORMAT)) ||
        document.find("schema") == nullptr || document.at("schema") != base::Json(1) ||
        coverage::canonical_value(document) !=
            coverage::CoverageResult<std::string>(request.body)) {
      return refused;
    }
    auto envelope = coverage::read_envelope(*attestation);
    if (!std::holds_alternative<coverage::CoverageAttestationEnvelope>(envelope)) return refused;
    const auto& claimed = std::get<coverage::CoverageAttestationEnvelope>(envelope);
    coverage::CoverageKeyring keyring = coverage::testing::test_keyring();
    {
      const std::lock_guard lock(mutex_);
      keyring = keyring_;
    }
    const auto verified = coverage::parse_coverage_attestation(
        std::get<std::string>(claimed.canonical_bytes()), keyring, coverage::testing::TEST_ISSUER,
        static_cast<std::uint64_t>(std::time(nullptr)), coverage::testing::expectation_of(claimed));
    if (!std::holds_alternative<coverage::CoverageAttestationEnvelope>(verified)) {
      refused.status = 403;
      return refused;
    }
    bool attested = false;
    for (const auto& p : claimed.payload.placements) {
      if (p.placement_id == placement->as_string_view()) attested = true;
    }
    std::string content;
    {
      const std::lock_guard lock(mutex_);
      const auto found = objects_.find(std::string(placement->as_string_view()));
      if (!attested || found == objects_.end()) {
        refused.status = 404;
        return refused;
      }
      content = found->second;
    }
    fake::FakeReply reply;
    reply.headers.emplace_back("Content-Type", std::string(OBJECT_MEDIA_TYPE));
    reply.body = std::move(content);
    return reply;
  }

  fake::FakeOrigin origin_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> objects_;
  std::function<void(const fake::SeenRequest&, fake::FakeReply&)> filter_;
  coverage::CoverageKeyring keyring_ = coverage::testing::test_keyring();
};

}  // namespace vellox_razod_agent::coverage_http::testing
