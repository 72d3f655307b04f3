// Writes the seed corpora of the network input targets, one folder per target under the folder
// given: documents made by the product's own writers from the tests' samples (valid at the
// targets' sample moment, signed with the test key), requests and answers as the peers and the
// control clients send them, and a few refusals next to each.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "fuzz/network_samples.hpp"
#include "vellox-razod-agent/src/control/ipc/ipc.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"
#include "vellox-razod-agent/src/documents/k2k/k2k.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/peer_documents.hpp"

namespace {

namespace fs = std::filesystem;
namespace samples = fuzz::network_samples;
namespace rs = vellox_razod_agent::resolution;
namespace pt = vellox_razod_agent::peer_ticket;
namespace ph = vellox_razod_agent::peer_http;
namespace k2k = vellox_razod_agent::k2k;
using base::Json;
using base::JsonObject;

// Owns one target's folder below the root and writes seeds into it, one file per name. A name used
// again in the same corpus replaces the earlier file, so names have to differ within one corpus.
class Corpus {
 public:
  Corpus(const fs::path& root, std::string_view target) : folder_(root / target) {
    // Also creates a root that does not exist yet. Files already in the folder stay, so a seed
    // that has been renamed leaves its old file behind.
    fs::create_directories(folder_);
  }
  void add(std::string_view name, std::string_view bytes) {
    // Binary mode keeps CR LF pairs, bare line feeds and NUL bytes as they are given, which the
    // HTTP and header seeds depend on.
    std::ofstream(folder_ / name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // The first byte chooses the target's reader or its reading.
  void add(std::string_view name, char mode, std::string_view bytes) {
    // The count form of the string constructor keeps mode 0 as a real NUL byte, so a seed of mode
    // 0 is still one byte longer than its document.
    add(name, std::string(1, mode) + std::string(bytes));
  }

 private:
  fs::path folder_;
};

// Copies by iterator range, so NUL bytes inside a binary header do not end the string.
std::string text(const base::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Mode 0 carries the text of a bearer credential, mode 1 a signed envelope as JSON, mode 2 a
// payload without an envelope.
void peer_tickets(const fs::path& root) {
  Corpus corpus(root, "peer_ticket");
  const pt::PeerTicketPayload payload = samples::sample_ticket_payload();
  const std::string ticket = samples::signed_ticket(payload).canonical_bytes();
  corpus.add("bearer", 0, base::base64url_encode(base::as_bytes(ticket)));
  corpus.add("bearer_padded", 0, base::base64url_encode(base::as_bytes(ticket)) + "==");
  corpus.add("static_capability", 0, std::string(64, 'a'));
  corpus.add("ticket", 1, ticket);
  // Holds the same values and signature as the seed before it but is laid out with an indent of 2,
  // so its bytes are not the canonical ones.
  corpus.add(
      "ticket_spaced", 1,
      base::write_json(base::parse_json(ticket),
                       {.sort_keys = false, .ascii_only = false, .spaced = false, .indent = 2}));
  // Only the port differs from the sample endpoint, 9443 in place of 8443. The id is computed
  // after the change and the envelope signed last, so that both belong to the changed payload and
  // the endpoint is what is left to refuse.
  pt::PeerTicketPayload elsewhere = payload;
  elsewhere.endpoint = "https://127.0.0.1:9443";
  elsewhere.ticket_id = elsewhere.computed_ticket_id();
  corpus.add("ticket_other_endpoint", 1, samples::signed_ticket(elsewhere).canonical_bytes());
  corpus.add("payload", 2, base::write_json(payload.to_json()));
  // The sample is issued at NOW, so an expiry of NOW - 1 is both past at the sample moment and one
  // second before the ticket's own issue. The id is again computed after the edit.
  pt::PeerTicketPayload expired = payload;
  expired.expires_unix = samples::NOW - 1;
  expired.ticket_id = expired.computed_ticket_id();
  corpus.add("payload_expired", 2, base::write_json(expired.to_json()));
}

// Mode 0 carries signed envelopes and mode 1 bare payloads, so the payload reader is reached
// without a signature.
void resolutions(const fs::path& root) {
  Corpus corpus(root, "resolution_envelope");
  const rs::ResolutionPayload payload = rs::testing::sample_payload();
  corpus.add("hub_pull", 0, rs::testing::sign(payload).canonical_bytes());
  corpus.add("hub_pull_payload", 1, base::write_json(payload.to_json()));
  corpus.add("quarn_runtime", 0,
             rs::testing::sign(rs::testing::quarn_payload(rs::testing::QuarnKind::Runtime))
                 .canonical_bytes());
  corpus.add(
      "quarn_shared_module_payload", 1,
      base::write_json(rs::testing::quarn_payload(rs::testing::QuarnKind::SharedModule).to_json()));
  corpus.add(
      "quarn_legacy_module_payload", 1,
      base::write_json(rs::testing::quarn_payload(rs::testing::QuarnKind::LegacyModule).to_json()));
  rs::ResolutionEnvelope forged = rs::testing::sign(payload);
  // Swaps one character for another that is sure to differ: 'A' becomes 'B', and anything else,
  // say 'x', becomes 'A'. The length and the payload stay as signed.
  forged.signature[3] = forged.signature[3] == 'A' ? 'B' : 'A';
  corpus.add("bad_signature", 0, forged.canonical_bytes());
}

void plans(const fs::path& root) {
  Corpus corpus(root, "transport_plans");
  const auto& plan = samples::transport_plan();
  corpus.add("transport", 0, plan.canonical_bytes());
  corpus.add("transport_spaced", 0, base::write_json(plan.to_json()));
  corpus.add("origin", 1, rs::testing::sample_origin_plan(plan).canonical_bytes());
  // Drops the last file and lowers the file count with it, so the plan agrees with itself on that
  // count and differs from the transport plan. The refresh has to follow both edits, as it works
  // on the plan as it then stands.
  auto other = rs::testing::sample_origin_plan(plan);
  other.files.pop_back();
  other.totals.files -= 1;
  rs::testing::refresh(other);
  corpus.add("origin_missing_file", 1, other.canonical_bytes());
}

void superframes(const fs::path& root) {
  Corpus corpus(root, "superframe_header");
  const auto& plan = samples::transport_plan();
  // Starts with no ranges and a total of 0; the loop below fills both together, so the total stays
  // the sum of the range lengths.
  k2k::K2kSuperframe superframe{
      .revision_id = plan.revision_id, .sequence = 7, .ranges = {}, .total_bytes = 0};
  for (const auto& asset : plan.assets) {
    // Takes the second half of each asset, with an exclusive end. For 5 bytes the start is 2 and
    // the end 5, which adds 3 to the total; an odd size gives the larger half.
    const std::uint64_t start = asset.bytes / 2;
    superframe.ranges.push_back({.transport_id = asset.transport_id,
                                 .sha256 = asset.sha256,
                                 .ordinal = asset.ordinal,
                                 .asset_bytes = asset.bytes,
                                 .start = start,
                                 .end = asset.bytes});
    superframe.total_bytes += asset.bytes - start;
  }
  const std::string header = text(k2k::encode_superframe_header(superframe));
  corpus.add("header", 0, header);
  std::string stale = header;
  // Flips the lowest bit of the last byte, so 0x10 would become 0x11, and leaves the length alone.
  stale.back() = static_cast<char>(stale.back() ^ 1);
  corpus.add("header_digest_restored", 1, stale);
  k2k::K2kSuperframe one = superframe;
  // Cutting the list makes the copied total too large, so it is computed again from the one range
  // kept. The plan needs at least one asset for that range to be a real one.
  one.ranges.resize(1);
  one.total_bytes = one.ranges[0].end - one.ranges[0].start;
  corpus.add("one_range", 1, text(k2k::encode_superframe_header(one)));
  // The header has to be longer than 96 bytes: the subtraction is unsigned, and for a shorter one
  // it would wrap and keep the whole header.
  corpus.add("truncated", 1, header.substr(0, header.size() - 96));
}

void peer_documents(const fs::path& root) {
  Corpus corpus(root, "peer_documents");
  const auto& plan = samples::transport_plan();
  ph::ProbeRequest probe{.revision_id = plan.revision_id, .transport_ids = {}};
  for (const auto& asset : plan.assets) probe.transport_ids.push_back(asset.transport_id);
  // The writer's result is dereferenced without a test, here and below, so each sample has to be a
  // document it accepts.
  corpus.add("probe", 0, *ph::canonical_document(probe));
  corpus.add("probe_spaced", 0, base::write_json(probe.to_json()));
  ph::ProbeResponse answer{.revision_id = plan.revision_id, .presence = {true, false, true, true}};
  corpus.add("probe_response", 1, *ph::canonical_document(answer));
  corpus.add("health", 2,
             *ph::canonical_document(ph::HealthResponse{.revision_id = plan.revision_id}));
  std::string without_newline = *ph::canonical_document(ph::HealthResponse{.revision_id = "r"});
  // Removes just the final byte, so the document differs from its canonical form only at the very
  // end.
  without_newline.pop_back();
  corpus.add("health_without_line_feed", 2, without_newline);
}

// Lowest byte first on every host: 5000 is 0x1388 and gives 88 13 followed by six zero bytes.
std::string le64(std::uint64_t value) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

// These seeds have no mode byte. The first eight bytes are the object's size and the rest is
// header lines, in which the range's last position is inclusive.
void ranges(const fs::path& root) {
  Corpus corpus(root, "range_header");
  corpus.add("first_hundred", le64(5000) + "host: 127.0.0.1:8443\nRange: bytes=0-99");
  corpus.add("last_byte", le64(5000) + "range: bytes=4999-4999");
  corpus.add("signed", le64(5000) + "RANGE: bytes=+10-+20");
  corpus.add("twice", le64(5000) + "Range: bytes=1-2\nrange: bytes=1-2");
  corpus.add("backwards", le64(5000) + "Range: bytes=5-4");
  // Ten bytes have positions 0 to 9, so a last position of 10 is one too far.
  corpus.add("past_end", le64(10) + "Range: bytes=0-10");
  // The last position is the size less one, so the range is the whole object. Its length, last -
  // first + 1, is 18446744073709551615 and just fits in 64 bits.
  corpus.add("huge", le64(UINT64_MAX) + "Range: bytes=0-18446744073709551614");
}

void tls_requests(const fs::path& root) {
  Corpus corpus(root, "tls_peer_request");
  const std::string host = "Host: 127.0.0.1:8443\r\n";
  const std::string health = "GET /razod/v1/health HTTP/1.1\r\n" + host + "\r\n";
  const auto& plan = samples::transport_plan();
  ph::ProbeRequest probe{.revision_id = plan.revision_id,
                         .transport_ids = {plan.assets[0].transport_id}};
  const std::string body = *ph::canonical_document(probe);
  // The content length is taken from the body itself, so the request stays well formed when the
  // sample plan changes.
  const std::string post =
      "POST /razod/v1/probe HTTP/1.1\r\n" + host + "Authorization: Bearer " + std::string(64, 'a') +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  corpus.add("health", 0, health);
  corpus.add("health_bytewise", 1, health);
  corpus.add("probe", 0, post);
  corpus.add("probe_pieces", 7, post);
  std::string chunked = "POST /razod/v1/probe HTTP/1.1\r\n" + host +
                        "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n";
  // Chunk sizes are hexadecimal: "10" announces the 16 bytes that follow, and ";name=value" is a
  // chunk extension. The body has to be longer than 16 bytes, or the second chunk would be empty
  // or the cut would throw.
  chunked += "10;name=value\r\n" + body.substr(0, 16) + "\r\n";
  char size[16];
  // A body of 100 bytes leaves 84, written as "54". The zero chunk after it ends the body, then
  // come one trailer field and the blank line.
  std::snprintf(size, sizeof size, "%zX", body.size() - 16);
  chunked += std::string(size) + "\r\n" + body.substr(16) + "\r\n0\r\nTrailer: x\r\n\r\n";
  corpus.add("probe_chunked", 0, chunked);
  corpus.add("probe_chunked_pieces", 3, chunked);
  // Three requests stand back to back, so the reader has to find where each ends; the middle one
  // is a HEAD with a range.
  corpus.add("pipelined", 5,
             health + "HEAD /razod/v1/objects/" + plan.assets[0].transport_id + " HTTP/1.1\r\n" +
                 host + "Range: bytes=0-9\r\n\r\n" + health);
  corpus.add("http10_keep_alive", 0,
             "GET /razod/v1/health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + health);
  // Announces 1048577 bytes, one more than 1 MiB, and sends none of them, so a refusal has to come
  // from the head alone.
  corpus.add("too_large", 0,
             "POST /k2k/v1/superframes HTTP/1.1\r\n" + host + "Content-Length: 1048577\r\n\r\n");
  // The line that begins with a space continues the Host field in the old folded header syntax.
  corpus.add("folded", 0, "GET / HTTP/1.1\r\n" + host + " folded\r\n\r\n");
}

// Each head stops before the blank line that would end it on the wire, and there is no mode byte.
void control_heads(const fs::path& root) {
  Corpus corpus(root, "control_head");
  corpus.add("downloads",
             "GET /razod/v1/downloads?limit=10 HTTP/1.1\r\nHost: 127.0.0.1:47125\r\n"
             "X-Vellox-Razod-Session: " +
                 std::string(64, '0'));
  corpus.add("requester",
             "POST /razod/v2/compute/requester HTTP/1.1\r\nHost: 127.0.0.1:47125\r\n"
             "x-vellox-product: ai\r\nContent-Length:   120 \r\nConnection: close");
  corpus.add("request_line_only", "GET / HTTP/1.0");
  corpus.add("space_in_name", "GET / HTTP/1.1\r\nBad Name: x");
  corpus.add("empty_value", "GET / HTTP/1.1\r\nOrigin:\r\nHost: a");
}

// Mode 0 carries requester commands, mode 1 native inference messages, and mode 2 JSON values with
// escapes and numbers at the edge of a range.
void control_bodies(const fs::path& root) {
  namespace ccr = vellox_razod_agent::common_compute_runtime;
  Corpus corpus(root, "control_body");
  const auto requester = [](std::string_view operation) {
    return ccr::canonical_json(Json(JsonObject{
        {"format", "vellox-common-compute-requester-request"},
        {"version", 1},
        {"command", Json(JsonObject{{"operation", operation}})},
    }));
  };
  corpus.add("requester_advance", 0, requester("advance"));
  corpus.add("requester_unknown", 0, requester("launch"));
  // Has the members of requester_advance with spaces after colons and commas, so it parses to the
  // same values from other bytes.
  corpus.add("requester_spaced", 0,
             R"({"format": "vellox-common-compute-requester-request", "version": 1, )"
             R"("command": {"operation": "advance"}})");
  const std::string run = vellox_razod_agent::ipc::control_canonical(Json(JsonObject{
      {"format", "vellox-native-inference-request"},
      {"version", 2},
      {"request_id", std::string(32, 'a')},
      {"authority_sha256", std::string(64, 'b')},
      {"profile_sha256", std::string(64, 'e')},
      {"text", "Hello"},
  }));
  corpus.add("native_run", 1, run);
  corpus.add("native_cancel", 1,
             vellox_razod_agent::ipc::control_canonical(
                 Json(JsonObject{{"format", "vellox-native-inference-cancel"},
                                 {"request_id", std::string(32, 'a')},
                                 {"version", 1}})));
  corpus.add("native_deep", 1, R"({"a":[[[[[[[[[1]]]]]]]]]})");
  // The brackets and braces sit inside a string and an escaped quote does not end it, so counting
  // them as nesting would be wrong.
  corpus.add("native_strings", 1, R"({"a":"[[[[[[[[[[,,,,\"{{"})");
  corpus.add("length_nested", 2, R"({"b":[1,2,{"c":"\u00e9\n"}],"a":null,"d":true})");
  // The last two numbers are 2^53 - 1 and 2^53, on either side of the largest integer up to which
  // a double holds every integer exactly.
  corpus.add("length_negative", 2, R"([-1, 9007199254740991, 9007199254740992])");
  // The raw literal leaves the escapes for the JSON reader. The closing surrogate pair is twelve
  // characters here and decodes to the single code point U+1F600, four bytes in UTF-8.
  corpus.add("length_escapes", 2, R"(["\u0000\u001f\"\\/\ud83d\ude00"])");
}

void response_heads(const fs::path& root) {
  Corpus corpus(root, "peer_response_head");
  const auto& asset = samples::transport_plan().assets[0];
  // The parts agree with each other: bytes 0-9 are ten bytes, the content length is 10 and ten
  // digits follow. The entity tag is the asset's digest in quotes.
  const std::string ranged =
      "HTTP/1.1 206 Partial Content\r\ncontent-length: 10\r\n"
      "accept-ranges: bytes\r\nx-content-sha256: " +
      asset.sha256 + "\r\netag: \"" + asset.sha256 + "\"\r\ncontent-range: bytes 0-9/" +
      std::to_string(asset.bytes) + "\r\n\r\n0123456789";
  corpus.add("ranged", 0, ranged);
  corpus.add("ranged_bytewise", 1, ranged);
  corpus.add("health", 5,
             "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
             "Connection: close\r\n\r\n{}");
  // The space after 404 stays although the reason phrase is empty.
  corpus.add("empty_reason", 0, "HTTP/1.1 404 \r\ncontent-length: 0\r\n\r\n");
  corpus.add("chunked", 0, "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n");
  // Field names ignore case, so this is one field given twice, with equal values.
  corpus.add("twice", 0, "HTTP/1.1 200 OK\r\ncontent-length: 1\r\nContent-Length: 1\r\n\r\nx");
  corpus.add("bare_line_feed", 0, "HTTP/1.1 200 OK\ncontent-length: 0\n\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: network_seeds FOLDER\n";
    return 2;
  }
  const fs::path root = argv[1];
  // Each call fills a folder of its own and uses nothing from the others, so their order is free.
  peer_tickets(root);
  resolutions(root);
  plans(root);
  superframes(root);
  peer_documents(root);
  ranges(root);
  tls_requests(root);
  control_heads(root);
  control_bodies(root);
  response_heads(root);
  return 0;
}
