// The per-thread document limit and its counting writer.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "base/json.hpp"
#include "vellox-razod-agent/src/control/ipc/ipc.hpp"

namespace vellox_razod_agent::ipc {
namespace {

using base::Json;
using base::JsonObject;

// A document whose compact JSON is exactly `bytes` long: {"p":"<text>"} is 8 bytes plus the text.
Json document_of(std::size_t bytes) { return Json(JsonObject{{"p", std::string(bytes - 8, 'x')}}); }

TEST(DocumentSize, CountsWithoutStoringAndRefusesToOverflow) {
  DocumentSize size(1);
  // The count starts at the constructor's 1, so three more bytes bring it to 4.
  EXPECT_TRUE(size.write_all("abc"));
  EXPECT_EQ(size.count(), 4u);
  // Room for exactly two bytes is left: "ab" lands on UINT64_MAX, and one more byte would wrap the
  // count to 0.
  DocumentSize full(UINT64_MAX - 2);
  const auto taken = full.write("ab");
  ASSERT_TRUE(std::holds_alternative<std::size_t>(taken));
  EXPECT_EQ(std::get<std::size_t>(taken), 2u);
  const auto refused = full.write("c");
  // A refusal comes back as the other alternative, a message, so the alternative is checked before
  // std::get, which would throw on the wrong one.
  ASSERT_TRUE(std::holds_alternative<std::string_view>(refused));
  EXPECT_EQ(std::get<std::string_view>(refused), "control document size");
  EXPECT_EQ(full.count(), UINT64_MAX);
  // write_all reports the same refusal as false, and neither refused call moves the count.
  EXPECT_FALSE(full.write_all("c"));
  EXPECT_EQ(full.count(), UINT64_MAX);
}

TEST(DocumentSize, MeasuresExactlyTheCompactForm) {
  const char* documents[] = {
      "null",
      "[]",
      "{}",
      "{\"b\":[1,-2,3.5,1e+300,true,false,null],\"a\":{\"\":\"\"}}",
      "{\"esc\":\"quote\\\" back\\\\ tab\\t nl\\n ctl\\u0001 del\\u007f\"}",
      "{\"unicode\":\"\\u00e9\\u4e2d\\ud83d\\ude00\",\"k\\u00e9y\":1}",
      "123456789012345678901234567890",
      "[[[[]]],{\"x\":[{}]}]",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    const Json value = base::parse_json(text);
    DocumentSize size;
    // The counter is default-constructed for each document and must start at zero for the equality
    // with write_json to hold.
    ASSERT_TRUE(write_compact(value, size));
    EXPECT_EQ(size.count(), base::write_json(value).size());
    // The canonical form is one byte longer than the compact one, for its closing line feed.
    EXPECT_EQ(size.count() + 1, control_canonical(value).size());
  }
}

TEST(DocumentLimit, ADocumentFitsExactlyWhenItAndItsLineFeedDo) {
  EXPECT_FALSE(check_single_document(document_of(1u << 20)));  // no limit, never measured
  // A true result means refused: 16383 + 1 meets the limit of 16384, while 16384 + 1 passes it by
  // one.
  ScopedDocumentLimit limit(16384);
  EXPECT_FALSE(check_single_document(document_of(16383)));
  EXPECT_TRUE(check_single_document(document_of(16384)));
  // The answers of the route table follow the same bound.
  const IpcResponse sent = IpcResponse::document(200, document_of(16383));
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body.size(), 16384u);
  const IpcResponse refused = IpcResponse::document(200, document_of(16384));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "{\"error\":\"internal_error\"}\n");
}

TEST(DocumentLimit, IsPerThreadAndRestoredAfterNestedUseAndFailures) {
  EXPECT_EQ(current_document_limit(), 0u);
  scoped_limit(16384, [] {
    EXPECT_EQ(current_document_limit(), 16384u);
    // Another thread sees no limit.
    std::thread([] {
      EXPECT_EQ(current_document_limit(), 0u);
      // These 20000 bytes would be refused under the outer 16384, so acceptance shows that the
      // check reads this thread's own limit.
      EXPECT_FALSE(check_single_document(document_of(20000)));
    }).join();
    EXPECT_THROW(scoped_limit(32768,
                              []() -> int {
                                EXPECT_EQ(current_document_limit(), 32768u);
                                throw std::runtime_error("inner");
                              }),
                 std::runtime_error);
    // Unwinding from the throw brings back the enclosing 16384, not zero.
    EXPECT_EQ(current_document_limit(), 16384u);
    // The inner limit replaces the outer one even when larger, and the callable's result is passed
    // through.
    EXPECT_EQ(scoped_limit(32768, [] { return current_document_limit(); }), 32768u);
    EXPECT_EQ(current_document_limit(), 16384u);
  });
  EXPECT_EQ(current_document_limit(), 0u);
}

}  // namespace
}  // namespace vellox_razod_agent::ipc
