/*
 * Builds and signs the public-peer request, and serves the assets of a transport plan as a
 * transfer source through an origin adapter. A request passes its checks first, then becomes an
 * envelope that is signed in canonical form and written again with the signature added. The relay
 * source checks an asset against its own plan before it has the adapter read, and answers heads
 * and probes from the plan's own data once the adapter's capabilities call succeeds. Adapter
 * failures are turned into source failures on the way out.
 */
#include "vellox-razod-agent/src/program/ai_public_source/ai_public_source.hpp"

#include <limits>
#include <utility>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/transport/document.hpp"

namespace vellox_razod_agent::ai_public_source {
namespace {

using base::Json;
using base::JsonObject;
using source::SourceError;
using source::SourceFailure;
using A = origin_transfer::OriginAdapterError;

[[noreturn]] void invalid(const char* what) { throw PublicPeerRequestInvalid(what); }

// The size limit applies to each call, so the command alone, the unsigned envelope and the
// finished request are all held to it. The last two cases need no return because invalid() does
// not come back.
std::string canonical(const Json& value) {
  std::string out;
  switch (transport::document::write_canonical(value, MAX_PUBLIC_PEER_REQUEST_BYTES, out)) {
    case transport::document::WriteStatus::Written:
      return out;
    case transport::document::WriteStatus::TooLarge:
      invalid("public-peer request is too large");
    case transport::document::WriteStatus::Unwritable:
      break;
  }
  invalid("public-peer request cannot be written");
}

// The trailing return type lets one helper wrap both void calls and calls with a result. An
// exception of another type passes through untranslated.
template <typename Body>
auto adapted(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const origin_transfer::OriginAdapterFailure& failure) {
    throw SourceFailure(source_error(failure.error()));
  }
}

}  // namespace

// ---- Identity ----------------------------------------------------------------------------------

std::string peer_id(const peer_ticket::Ed25519PublicKey& public_key) {
  return base::sha256_hex(public_key);
}

std::string nonce_text(base::ByteView nonce) { return base::hex_encode(nonce); }

// ---- The signed request ------------------------------------------------------------------------

std::string public_peer_signed_bytes(const Json& unsigned_envelope) {
  std::string bytes(PUBLIC_PEER_SIGNING_CONTEXT);
  // The zero byte is pushed as a character because appending it as a C string would add nothing.
  // The context has 29 characters, so the envelope starts at byte 30.
  bytes.push_back('\0');
  bytes += canonical(unsigned_envelope);
  return bytes;
}

std::string public_peer_request(const state::PullCommand& command,
                                const transport::TransportPlan& plan,
                                const origin::OriginPlan& origin_plan, const SigningKey& key,
                                std::string_view operation, const std::optional<Json>& announcement,
                                std::uint64_t issued_unix,
                                std::span<const std::uint8_t, 16> nonce) {
  try {
    if (!command.validate()) invalid("pull command is invalid");
    plan.validate();
    origin_plan.validate_against(plan);
  } catch (const PublicPeerRequestInvalid&) {
    // Rethrown as it is, so the message about the pull command is not replaced by the general one
    // below.
    throw;
  } catch (...) {
    invalid("pull or plans are invalid");
  }
  if (command.source.provider != "huggingface" || command.mode != state::Mode::Auto ||
      command.source.repository != origin_plan.repository) {
    invalid("pull is not a public hub pull of this plan");
  }
  if (operation != "announce" && operation != "discover" && operation != "withdraw") {
    invalid("unknown public-peer operation");
  }
  // Refuses both mismatches: "announce" without an announcement, and "discover" or "withdraw" with
  // one.
  if (announcement.has_value() != (operation == "announce")) {
    invalid("an announcement goes with \"announce\" only");
  }
  // The command is written canonically and read back, so the payload carries the value a reader of
  // those bytes would get. An oversized or unwritable command already throws here.
  std::optional<Json> command_body =
      transport::document::read_one_value(canonical(command.to_json()));
  if (!command_body) invalid("pull command has no request body");
  // Compares before adding, since unsigned addition would wrap. The largest issue time accepted is
  // the maximum minus 120; one second later the expiry would wrap to 0.
  if (issued_unix > std::numeric_limits<std::uint64_t>::max() - PUBLIC_PEER_REQUEST_LIFETIME) {
    invalid("issue time is out of range");
  }

  Json payload(JsonObject{
      {"announcement", announcement ? *announcement : Json(nullptr)},
      {"command", std::move(*command_body)},
      {"expires_unix", Json(issued_unix + PUBLIC_PEER_REQUEST_LIFETIME)},
      {"issued_unix", Json(issued_unix)},
      {"nonce", Json(nonce_text(nonce))},
      {"operation", Json(std::string(operation))},
      {"origin_plan_id", Json(origin_plan.origin_plan_id)},
      {"peer_subject", Json(peer_id(key.public_key()))},
      {"transport_revision_id", Json(plan.revision_id)},
  });
  Json envelope(JsonObject{
      {"algorithm", Json("ed25519")},
      {"format", Json(std::string(PUBLIC_PEER_REQUEST_FORMAT))},
      {"payload", std::move(payload)},
      {"public_key_b64", Json(base::base64_encode(key.public_key()))},
      {"version", Json(1)},
  });
  // Signing has to come before "signature" is inserted, because a verifier removes that member to
  // rebuild these bytes. Algorithm, format, version and public key are covered along with the
  // payload.
  const std::string signed_bytes = public_peer_signed_bytes(envelope);
  const auto signature = key.sign(base::as_bytes(std::string_view(signed_bytes)));
  envelope.as_object().insert_or_assign("signature", Json(base::base64url_encode(signature)));
  // The added signature counts towards the limit too, so an envelope that just fitted unsigned can
  // still be refused here.
  return canonical(envelope);
}

// ---- The relay source --------------------------------------------------------------------------

SourceError source_error(A error) noexcept {
  // No default case, so a compiler can warn when a new adapter error is left out of the mapping.
  switch (error) {
    case A::Invalid:
    case A::Unauthorized:
      return SourceError::Invalid;
    case A::Closed:
      return SourceError::Closed;
    case A::Cancelled:
      return SourceError::Cancelled;
    case A::Stalled:
      return SourceError::Stalled;
    case A::Missing:
      return SourceError::Missing;
    case A::Integrity:
      return SourceError::Integrity;
    case A::Storage:
    case A::Io:
      break;
  }
  return SourceError::Io;
}

// The adapter must not be null, since the methods call through it unchecked. The caller may keep
// its own share of it.
AiPublicRelaySource::AiPublicRelaySource(std::string source_id, transport::TransportPlan plan,
                                         std::shared_ptr<origin_transfer::OriginAdapter> adapter)
    : source_id_(std::move(source_id)), plan_(std::move(plan)), adapter_(std::move(adapter)) {}

origin::OriginFile AiPublicRelaySource::file(const transport::TransportAsset& asset) const {
  for (const transport::TransportAsset& entry : plan_.assets) {
    // The whole asset is compared, not just its id, so one with a different byte count counts as
    // foreign.
    if (entry != asset) continue;
    if (plan_.artifacts.empty()) break;
    origin::OriginFile file;
    file.ordinal = asset.ordinal;
    // Every asset is given the id of the first artifact, which is why an empty artifact list ends
    // in the failure below.
    file.artifact_id = plan_.artifacts.front().id;
    file.path = asset.path;
    file.origin_path = asset.transport_id;  // the relay serves files by transport id
    file.bytes = asset.bytes;
    file.sha256 = asset.sha256;
    return file;
  }
  throw SourceFailure(SourceError::Invalid);
}

std::string AiPublicRelaySource::source_id() const { return source_id_; }

state::SourceClass AiPublicRelaySource::source_class() const { return state::SourceClass::Relay; }

source::SourceCapabilities AiPublicRelaySource::capabilities() {
  // Called only for its failure: the adapter's answer is dropped and the source reports its own
  // values.
  adapted([&] { return adapter_->capabilities(); });
  return {source_id_, plan_.revision_id,        MAX_PROBE_ASSETS, true, true,
          true,       state::SourceClass::Relay};
}

// Answers true for every asset or throws; it does not report a single asset as absent. An empty
// span gives an empty result without reaching the adapter.
std::vector<bool> AiPublicRelaySource::probe(std::string_view revision_id,
                                             std::span<const transport::TransportAsset> assets) {
  if (revision_id != plan_.revision_id || assets.size() > MAX_PROBE_ASSETS) {
    throw SourceFailure(SourceError::Invalid);
  }
  for (const transport::TransportAsset& asset : assets) head(asset);
  return std::vector<bool>(assets.size(), true);
}

source::SourceHead AiPublicRelaySource::head(const transport::TransportAsset& asset) {
  // The adapter is asked first, so its failure wins over that of an asset outside the plan.
  adapted([&] { return adapter_->capabilities(); });
  (void)file(asset);
  return {asset.transport_id, asset.sha256, asset.bytes};
}

std::uint64_t AiPublicRelaySource::read_range(const transport::TransportAsset& asset,
                                              std::uint64_t start, std::uint64_t end,
                                              std::string_view request_id, source::ByteSink& sink) {
  // Resolved outside adapted(), so a foreign asset fails before the adapter sees a read.
  const origin::OriginFile relayed = file(asset);
  // Bridges the adapter's writer interface to the caller's sink. It holds only a reference, which
  // is enough because it lives for this one call.
  class ToSink final : public origin_transfer::ByteWriter {
   public:
    explicit ToSink(source::ByteSink& sink) : sink_(sink) {}
    void write_all(base::ByteView data) override { sink_.write_all(data); }

   private:
    source::ByteSink& sink_;
  } writer(sink);
  return adapted([&] { return adapter_->read_range(relayed, start, end, request_id, writer); });
}

void AiPublicRelaySource::cancel(std::string_view request_id) {
  adapted([&] { adapter_->cancel(request_id); });
}

// The source keeps no closed flag of its own; calls after this still go to the adapter, which
// decides how to answer.
void AiPublicRelaySource::close() {
  adapted([&] { adapter_->close(); });
}

}  // namespace vellox_razod_agent::ai_public_source
