/*
 * Checks a seed job's input against the data actually held, then builds the signed receipt from
 * the inside out: a restore probe, the claims that contain it, and the envelope around both. The
 * probe and the claims are each named by the SHA-256 of their canonical text before the name is
 * added, so the order of these steps decides what every digest covers. The node key signs the
 * finished envelope last.
 */
#include "vellox-razod-agent/src/documents/coverage/seed_receipt.hpp"

#include "base/base64.hpp"
#include "base/crypto.hpp"

namespace vellox_razod_agent::coverage {

CoverageResult<std::string> build_seed_verification_receipt(base::ByteView node_seed,
                                                            const SeedVerificationInput& in,
                                                            std::string_view data) {
  using E = CoverageError;
  // The expiry must lie after the issue before the two are subtracted, since the unsigned
  // difference would otherwise wrap. Verification must fall within the window, its end excluded:
  // issued at 1000, an expiry of 2800 passes and 2801 doesn't, and verification may be 1000 to
  // 2799.
  if ((in.product_namespace != "quarn" && in.product_namespace != "ai") ||
      !is_hex64(in.placement_id) || !is_hex64(in.account_subject) || !is_hex64(in.asset_id) ||
      !is_hex64(in.revision_id) || !is_hex64(in.sha256) || in.bytes == 0 ||
      in.coverage_generation == 0 || !is_hex64(in.installation_subject) || !is_hex64(in.lease_id) ||
      in.expires_unix <= in.issued_unix || in.expires_unix - in.issued_unix > 1800 ||
      in.verified_unix < in.issued_unix || in.verified_unix >= in.expires_unix) {
    return E::InvalidSchema;
  }
  // A wrong length is answered without hashing the data.
  if (data.size() != in.bytes) return E::SizeMismatch;
  if (sha256_hex(data) != in.sha256) return E::DigestMismatch;
  const std::array<std::uint8_t, 32> public_key = base::crypto::ed25519_public_key(node_seed);
  // The digest is over the raw 32 key bytes, not their base64url text. It appears twice in the
  // receipt, as the peer subject and as the key fingerprint.
  const std::string peer_subject =
      sha256_hex(base::as_chars(base::ByteView(public_key.data(), public_key.size())));

  base::Json probe = base::JsonObject{{"bytes", data.size()},
                                      {"format", "vellox-k2k-restore-probe"},
                                      {"placement_id", in.placement_id},
                                      {"schema", 1},
                                      {"sha256", in.sha256},
                                      {"verified_unix", in.verified_unix}};
  CoverageResult<std::string> text = canonical_value(probe);
  if (const auto* error = std::get_if<E>(&text)) return *error;
  // Added after the text was taken, so whoever checks the id must remove this member before
  // hashing.
  probe["probe_id"] = sha256_hex(std::get<std::string>(text));

  base::Json claims = base::JsonObject{{"account_subject", in.account_subject},
                                       {"asset_id", in.asset_id},
                                       {"bytes", data.size()},
                                       {"coverage_generation", in.coverage_generation},
                                       {"expires_unix", in.expires_unix},
                                       {"format", "vellox-k2k-seed-verification-claims"},
                                       {"installation_subject", in.installation_subject},
                                       {"issued_unix", in.issued_unix},
                                       {"lease_id", in.lease_id},
                                       {"peer_subject", peer_subject},
                                       {"placement_id", in.placement_id},
                                       {"product_namespace", in.product_namespace},
                                       {"restore_probe", std::move(probe)},
                                       {"revision_id", in.revision_id},
                                       {"schema", 1},
                                       {"sha256", in.sha256}};
  text = canonical_value(claims);
  if (const auto* error = std::get_if<E>(&text)) return *error;
  // The claims already contain the complete probe, so this id also covers the probe and its own
  // id.
  claims["receipt_id"] = sha256_hex(std::get<std::string>(text));

  base::Json envelope = base::JsonObject{{"algorithm", "ed25519"},
                                         {"device_key_fingerprint", peer_subject},
                                         {"format", "vellox-k2k-seed-verification"},
                                         {"payload", std::move(claims)},
                                         {"public_key", base::base64url_encode(public_key)},
                                         {"schema", 1}};
  text = canonical_value(envelope);
  if (const auto* error = std::get_if<E>(&text)) return *error;
  std::string signed_bytes(SEED_VERIFICATION_DOMAIN);
  // Appended as a single character because a zero byte inside a string literal would end it. It
  // marks where the domain tag stops and the signed text begins.
  signed_bytes.push_back('\0');
  signed_bytes += std::get<std::string>(text);
  envelope["signature"] =
      base::base64url_encode(base::crypto::ed25519_sign(node_seed, base::as_bytes(signed_bytes)));
  // Written again as a whole, so that the signature takes its sorted place among the members.
  return canonical_value(envelope);
}

}  // namespace vellox_razod_agent::coverage
