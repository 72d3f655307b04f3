/*
 * These tests fix the exact bytes of the peer documents and show that writing and parsing mirror
 * each other. A record goes through canonical_document to text and back through a parser, and both
 * the text and the parsed record are compared. The refusal test starts from near misses of the
 * canonical text, so a parser that merely accepted equivalent JSON would fail it. The last test
 * covers the writer alone, at its size limit and with bytes that are not UTF-8.
 */
#include "vellox-razod-agent/src/transfer/peer_http/peer_documents.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellox_razod_agent::peer_http {
namespace {

// Both constants are 64 lower-case hex characters, the form of a SHA-256 digest in hex.
const std::string REVISION(64, 'a');
const std::string ID(64, 'b');

TEST(PeerDocuments, WriteInCanonicalMemberOrderAndReadBackExactly) {
  const ProbeRequest request{.revision_id = REVISION, .transport_ids = {ID, std::string(64, 'c')}};
  const std::string text = *canonical_document(request);
  // The members stand in alphabetical order with no spaces, and one line feed ends the text.
  EXPECT_EQ(text, "{\"format\":\"vellox-peer-probe\",\"revision_id\":\"" + REVISION +
                      "\",\"transport_ids\":[\"" + ID + "\",\"" + std::string(64, 'c') +
                      "\"],\"version\":1}\n");
  EXPECT_EQ(parse_probe_request(text), request);

  const ProbeResponse response{.revision_id = REVISION, .presence = {true, false}};
  EXPECT_EQ(*canonical_document(response),
            "{\"format\":\"vellox-peer-probe-response\",\"presence\":[true,false],"
            "\"revision_id\":\"" +
                REVISION + "\",\"version\":1}\n");
  EXPECT_EQ(parse_probe_response(*canonical_document(response)), response);

  const HealthResponse health{.revision_id = REVISION};
  EXPECT_EQ(*canonical_document(health), "{\"format\":\"vellox-peer-health\",\"revision_id\":\"" +
                                             REVISION + "\",\"version\":1}\n");
  EXPECT_EQ(parse_health_response(*canonical_document(health)), health);

  // 4096 identities still make one valid document; what a peer accepts is the server's rule.
  ProbeRequest large{.revision_id = REVISION, .transport_ids = std::vector<std::string>(4096, ID)};
  EXPECT_EQ(parse_probe_request(*canonical_document(large)), large);
}

TEST(PeerDocuments, RefuseEverythingButTheCanonicalBytesOfTheRecord) {
  // The empty id list keeps the rows below short, and a document without ids still has a canonical
  // form.
  const std::string canonical =
      *canonical_document(ProbeRequest{.revision_id = REVISION, .transport_ids = {}});
  // The two middle members in canonical form, so that rows built on it differ from the canonical
  // text in just the part they spell out.
  const std::string tail = "\"revision_id\":\"" + REVISION + "\",\"transport_ids\":[]";
  for (const std::string& bytes : std::vector<std::string>{
           // Valid JSON, wrong form.
           "{\"revision_id\":\"" + REVISION +
               "\",\"format\":\"vellox-peer-probe\",\"transport_ids\":[],\"version\":1}\n",
           "{\"format\": \"vellox-peer-probe\"," + tail + ",\"version\":1}\n",
           canonical.substr(0, canonical.size() - 1),  // no line feed
           canonical + "\n",
           // Wrong record.
           "{\"extra\":1,\"format\":\"vellox-peer-probe\"," + tail + ",\"version\":1}\n",
           "{\"format\":\"vellox-peer-probe\"," + tail + "}\n",
           "{\"format\":\"vellox-peer-probe\"," + tail + ",\"version\":\"1\"}\n",
           "{\"format\":\"vellox-peer-probe\",\"revision_id\":\"" + REVISION +
               "\",\"transport_ids\":[1],\"version\":1}\n",
           "[\"vellox-peer-probe\",1,\"" + REVISION + "\",[]]\n",
           "{\"format\":\"vellox-peer-probe\"," + tail + ",\"version\":1,\"version\":1}\n",
       }) {
    // Names the offending text when a row fails, since the expectation reads the same for each
    // row.
    SCOPED_TRACE(bytes);
    EXPECT_EQ(parse_probe_request(bytes), std::nullopt);
  }
  // A presence that is not all booleans.
  EXPECT_EQ(parse_probe_response("{\"format\":\"vellox-peer-probe-response\",\"presence\":[1],"
                                 "\"revision_id\":\"" +
                                 REVISION + "\",\"version\":1}\n"),
            std::nullopt);
}

TEST(PeerDocuments, AreAtMostOneMebibyteWithTheirLineFeed) {
  // A string value of n bytes is written as n + 2 bytes of text.
  const std::optional<std::string> largest =
      canonical_document(base::Json(std::string(1048573, 'x')));
  ASSERT_TRUE(largest);
  // 1048573 characters, two quotes and the line feed make 1048576 bytes. One more character gives
  // 1048577, and the writer returns nothing instead of a cut text.
  EXPECT_EQ(largest->size(), 1048576u);
  EXPECT_EQ(canonical_document(base::Json(std::string(1048574, 'x'))), std::nullopt);
  EXPECT_EQ(canonical_document(base::Json(std::string("\xff"))), std::nullopt);  // not UTF-8
}

}  // namespace
}  // namespace vellox_razod_agent::peer_http
