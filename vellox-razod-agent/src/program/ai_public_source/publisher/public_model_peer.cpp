/*
 * A background thread runs passes until told to stop. Each pass checks sharing, compares the
 * inventory's generation with the last one seen and, once the due time is reached, calls attempt,
 * which keeps or replaces the published server and then announces it. The publication is a local
 * variable of the loop, so only that thread creates or drops it and it needs no lock. Other
 * threads reach the loop through the atomic stop flag, and through the stop message guarded by the
 * mutex. Failures inside an attempt are printed to stderr and leave the thread running.
 */
#include "vellox-razod-agent/src/program/ai_public_source/publisher/public_model_peer.hpp"

#include <chrono>
#include <cstdio>
#include <limits>
#include <system_error>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/sized_thread.hpp"
#include "base/tls_server.hpp"
#include "vellox-razod-agent/src/models/model_store/public_peer/public_peer.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/tls_peer_server.hpp"

namespace vellox_razod_agent::ai_public_source::publisher {
namespace {

constexpr std::size_t THREAD_STACK_BYTES = 2u << 20;

// A clock set before 1970 gives 0 instead of a huge wrapped value. The loop treats 0 as "no usable
// time" and makes no attempt.
std::uint64_t wall_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0
                           : static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Testing a against max - b avoids the overflow itself. With b = 30 and a = max - 10 the result is
// max, whereas a wrapped sum of 19 would make a due time look long past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The current publication: the running server and what it serves. Dropping it stops the server,
// which closes the source.
struct Published {
  peer_http::TlsPeerServer server;
  state::PublicModelOffer offer;
  std::string certificate_der_b64;
  std::shared_ptr<model_store::public_peer::PublicModelSource> source;
};

// Only the first asset is probed, which keeps the check cheap enough to repeat before each
// announcement. A plan without assets, or an answer that does not hold exactly one entry, counts
// as not held.
bool holds_first_asset(source::Source& source, const transport::TransportPlan& plan) {
  if (plan.assets.empty()) return false;
  const std::vector<bool> answer = source.probe(plan.revision_id, std::span(plan.assets.data(), 1));
  return answer.size() == 1 && answer[0];
}

}  // namespace

struct PublicModelPeer::State {
  State(std::shared_ptr<const model_store::ModelStore> store_,
        std::shared_ptr<PublicModelInventory> inventory_, PublicPeerIdentity identity_,
        std::function<bool()> sharing_, PublicModelPeerSettings settings_)
      : store(std::move(store_)),
        inventory(std::move(inventory_)),
        identity(std::move(identity_)),
        sharing(std::move(sharing_)),
        settings(std::move(settings_)) {}

  std::shared_ptr<const model_store::ModelStore> store;
  std::shared_ptr<PublicModelInventory> inventory;
  PublicPeerIdentity identity;
  std::function<bool()> sharing;
  PublicModelPeerSettings settings;
  // Held through its own shared pointer so that a PublicModelPeerRead can keep the flag without
  // keeping the whole State.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;
  std::condition_variable stop_signal;
  // Guarded by mutex. It is the predicate of the wait in loop, while stop is what running work
  // polls.
  bool stop_message = false;

  void loop();
  void attempt(std::uint64_t now, std::optional<Published>& current);
  Published publish(const state::PublicModelOffer& offer);
};

// ---- The inventory -----------------------------------------------------------------------------

std::optional<std::string> PublicModelInventoryReader::generation() {
  try {
    return agent_->with([](state::Agent& agent) { return agent.public_model_generation(); });
  } catch (...) {
    throw SourceFailure(SourceError::Io);
  }
}

std::optional<state::PublicModelOffer> PublicModelInventoryReader::candidate(
    const PublicModelPeerRead& read) {
  // Checked before the agent is entered, so a stopping peer does not wait for its lock.
  if (!read.permits()) throw SourceFailure(SourceError::Cancelled);
  const repository::Admission admit =
      [&read](
          const repository::DocumentSizes& sizes) -> std::optional<repository::RepositoryError> {
    std::uint64_t total = 0;
    for (const std::uint64_t size : sizes) {
      // Comparing with the remaining room cannot underflow, because total never passes the limit.
      // With 4000000 bytes counted, 194304 remain, so a document of 200000 is refused.
      if (size > MAX_OFFER_DOCUMENT_BYTES - total) return repository::RepositoryError::Storage;
      total += size;
    }
    // A stop that arrives while the read is under way is reported as Storage, since this callback
    // can only answer with a repository error.
    if (!read.permits()) return repository::RepositoryError::Storage;
    return std::nullopt;
  };
  try {
    return agent_->with([&](state::Agent& agent) { return agent.public_model_offer(admit); });
  } catch (...) {
    throw SourceFailure(SourceError::Io);
  }
}

// ---- The loop ----------------------------------------------------------------------------------

Published PublicModelPeer::State::publish(const state::PublicModelOffer& offer) {
  const transport::TransportPlan& plan = offer.transport_plan;
  const std::optional<std::uint32_t> address =
      settings.address ? settings.address() : select_peer_ip();
  if (!address) throw SourceFailure(SourceError::Missing);

  const std::string peer = peer_id(identity.key.public_key());
  // index receives a pointer to this string, so the failure message can name the stage reached. It
  // stays "input" if indexing fails before setting another.
  std::string stage = "input";
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<model_store::public_peer::PublicModelSource> source;
  try {
    // The callback lets indexing be abandoned when the peer stops or sharing is switched off, not
    // only between passes.
    source = model_store::public_peer::PublicModelSource::index(
        store, plan, offer.origin_plan, peer, nullptr,
        [this] { return !stop->load(std::memory_order_acquire) && sharing(); }, &stage);
  } catch (const SourceFailure& failure) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    std::fprintf(stderr, "public_model_index_failed stage=%s error=%s elapsed_ms=%lld\n",
                 stage.c_str(), std::string(source::code(failure.code())).c_str(),
                 static_cast<long long>(elapsed));
    throw;
  }
  if (!holds_first_asset(*source, plan)) throw SourceFailure(SourceError::Missing);

  base::SelfSignedCertificate certificate;
  try {
    certificate = base::make_self_signed_certificate(dotted(*address));
  } catch (...) {
    throw SourceFailure(SourceError::Io);
  }
  peer_http::PublicModelServerSetup setup;
  setup.source = source;
  setup.plan = plan;
  setup.ticket_keys = identity.trusted;
  setup.address = dotted(*address);
  setup.certificate_der = certificate.certificate_der;
  setup.private_key_der = certificate.private_key_der;
  setup.ticket_issuer = settings.ticket_issuer;
  // The setup already has its own copy of the private key, so the local one is wiped before
  // binding, which may throw.
  base::crypto::secure_zero(certificate.private_key_der);
  try {
    // Braced initializers run left to right, so the server is bound before source is moved from.
    // The setup took its own reference to the source earlier.
    return Published{peer_http::TlsPeerServer::bind_public_model(std::move(setup)), offer,
                     base::base64_encode(certificate.certificate_der), std::move(source)};
  } catch (...) {
    throw SourceFailure(SourceError::Io);
  }
}

// Makes one announcement for the current candidate. Without a candidate the server is dropped and
// nothing is sent; the loop then tries again after the usual interval.
void PublicModelPeer::State::attempt(std::uint64_t now, std::optional<Published>& current) {
  const std::optional<state::PublicModelOffer> offer =
      inventory->candidate(PublicModelPeerRead(stop));
  if (!offer) {
    current.reset();
    return;
  }
  // The same revision with the same origin files keeps the running server, and with it the
  // endpoint and certificate already announced.
  const bool same =
      current && current->offer.transport_plan.revision_id == offer->transport_plan.revision_id &&
      current->offer.origin_plan.files == offer->origin_plan.files;
  if (!same) {
    current.reset();  // the old server stops before a new one binds
    current.emplace(publish(*offer));
  }
  const transport::TransportPlan& plan = current->offer.transport_plan;
  // A reused server may have been indexed long ago, so its source is probed again. Dropping the
  // publication on failure makes the next attempt index and bind afresh.
  if (!holds_first_asset(*current->source, plan)) {
    current.reset();
    throw SourceFailure(SourceError::Missing);
  }
  const base::Json document =
      announcement(current->server.endpoint(), now, plan, peer_id(identity.key.public_key()),
                   current->certificate_der_b64, current->server.certificate_sha256());
  // Drawn anew for each announcement, so two requests do not share a nonce even within the same
  // second.
  std::array<std::uint8_t, 16> nonce{};
  try {
    const base::Bytes drawn = base::crypto::random_bytes(nonce.size());
    std::copy(drawn.begin(), drawn.end(), nonce.begin());
  } catch (...) {
    throw SourceFailure(SourceError::Io);
  }
  std::string body;
  try {
    body = public_peer_request(current->offer.command, plan, current->offer.origin_plan,
                               identity.key, "announce", document, now, nonce);
  } catch (const PublicPeerRequestInvalid&) {
    throw SourceFailure(SourceError::Invalid);
  }
  // If the exchange throws, current stays set: the server keeps running and the next attempt
  // announces it again.
  PublicPeerHttp(settings.http).exchange(body, "announce");
}

void PublicModelPeer::State::loop() {
  std::optional<std::string> last_generation;
  std::uint64_t due = 0;
  std::optional<Published> current;
  while (true) {
    const std::uint64_t now = wall_seconds();
    if (!sharing()) {
      current.reset();
      // Holds back the first attempt after sharing returns. If sharing is off at 100 with due at
      // 90, due becomes 105; a return at 102 waits until 105 unless the generation has changed. A
      // due time still ahead is left alone.
      if (due <= now) due = saturating_add(now, SHARING_RESUME_SECONDS);
    } else {
      try {
        const std::optional<std::string> generation = inventory->generation();
        if (generation != last_generation) {
          last_generation = generation;
          // A new generation makes this same pass attempt at once instead of waiting out the
          // interval.
          due = 0;
        }
      } catch (...) {
        // A generation that cannot be read changes nothing.
      }
      if (now != 0 && now >= due) {
        try {
          attempt(now, current);
        } catch (const SourceFailure& failure) {
          std::fprintf(stderr, "public_model_peer_unavailable %s\n",
                       std::string(source::code(failure.code())).c_str());
        } catch (...) {
          std::fprintf(stderr, "public_model_peer_unavailable %s\n",
                       std::string(source::code(SourceError::Io)).c_str());
        }
        // Set after failures too, so a broken candidate is retried every 30 seconds and not on
        // each tick. It counts from the start of the attempt: one begun at 1000 gives 1030, even
        // if it ran until 1010.
        due = saturating_add(now, ANNOUNCE_INTERVAL_SECONDS);
      }
    }
    std::unique_lock lock(mutex);
    // The predicate catches a stop message set before the wait began, so a notification sent
    // during an attempt is not lost.
    stop_signal.wait_for(lock, settings.tick, [&] { return stop_message; });
    if (stop_message || stop->load(std::memory_order_acquire)) break;
  }
  // Runs on the loop's own thread, so once close has joined it the server is already gone.
  current.reset();
}

// ---- Start and close ---------------------------------------------------------------------------

PublicModelPeer::PublicModelPeer(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<PublicModelPeer> PublicModelPeer::start(
    std::shared_ptr<const model_store::ModelStore> store,
    std::shared_ptr<PublicModelInventory> inventory, PublicPeerIdentity identity,
    std::function<bool()> sharing, PublicModelPeerSettings settings) {
  auto state = std::make_shared<State>(std::move(store), std::move(inventory), std::move(identity),
                                       std::move(sharing), std::move(settings));
  auto peer = std::make_unique<PublicModelPeer>(state);
  try {
    // The thread captures its own reference to the state. If it cannot start, the peer is
    // destroyed with a thread that is not joinable, and close returns at once.
    peer->thread_ = base::SizedThread::start(THREAD_STACK_BYTES, "vellox-public-model-peer",
                                             [state] { state->loop(); });
  } catch (const std::system_error&) {
    throw SourceFailure(SourceError::Io);
  }
  return peer;
}

void PublicModelPeer::close() {
  if (!thread_.joinable()) return;
  // Set before the message so that indexing or an inventory read in progress can give up early;
  // otherwise the join would wait for it to finish.
  state_->stop->store(true, std::memory_order_seq_cst);
  {
    const std::lock_guard lock(state_->mutex);
    // Written under the mutex so that it cannot fall between the loop's predicate check and its
    // wait, which would delay the stop by a full tick.
    state_->stop_message = true;
  }
  state_->stop_signal.notify_all();
  thread_.join();
}

PublicModelPeer::~PublicModelPeer() { close(); }

}  // namespace vellox_razod_agent::ai_public_source::publisher
