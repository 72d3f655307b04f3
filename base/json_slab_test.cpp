// Values read from large documents live in slabs shared by many values; each must stay whole
// however the values are moved apart, changed and released, on whatever thread.
#include "base/json_slab.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"

namespace base {
namespace {

std::string record_text(int i) {
  const std::string n = std::to_string(i);
  return R"({"name":"record-)" + n + R"(-with-a-long-name","size":)" + n +
         R"(,"tags":["first-tag-)" + n + R"(","second-tag-)" + n + R"("],"meta":{"owner":"owner-)" +
         n + R"(-of-the-record","empty":{},"none":[]}})";
}

TEST(JsonSlabs, ValuesTakenFromALargeDocumentOutliveItAndChangeOnOtherThreads) {
  constexpr int COUNT = 20000;
  std::string text = "[";
  for (int i = 0; i < COUNT; ++i) text += (i > 0 ? "," : "") + record_text(i);
  text += "]";
  ASSERT_TRUE(JsonSlabFiller::worth_it(text.size()));

  // Every other record is taken out; the document itself goes at once.
  std::vector<Json> kept;
  {
    Json document = parse_json(text);
    JsonArray& records = document.as_array();
    for (int i = 0; i < COUNT; i += 2)
      kept.push_back(std::move(records[static_cast<std::size_t>(i)]));
  }

  constexpr int THREADS = 4;
  std::vector<std::thread> threads;
  std::vector<int> failures(THREADS, 0);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t k = static_cast<std::size_t>(t); k < kept.size(); k += THREADS) {
        const int i = static_cast<int>(2 * k);
        Json& value = kept[k];
        // A small document is read without slabs: the same value made the ordinary way.
        if (value != parse_json(record_text(i))) ++failures[static_cast<std::size_t>(t)];
        // Growing, shrinking and replacing parts reallocate what was a slab's piece.
        JsonObject& object = value.as_object();
        for (int extra = 0; extra < 12; ++extra)
          object["extra-key-" + std::to_string(extra)] = extra;
        object.erase("meta");
        value.at("tags").as_array().push_back("third-tag-that-is-long");
        value["name"] = "renamed-" + std::to_string(i) + "-with-a-long-name";
        Json copy = value;
        if (copy.at("tags").size() != 3 || copy.find("meta") != nullptr) {
          ++failures[static_cast<std::size_t>(t)];
        }
        value = Json();  // released here, on this thread
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << t;
}

TEST(JsonSlabs, PiecesStayApartAndAreReleasedInAnyOrder) {
  std::mt19937 random(7);
  struct Piece {
    unsigned char* at;
    std::size_t size;
    unsigned char fill;
  };
  std::vector<Piece> pieces;
  {
    JsonSlabFiller filler;
    for (int i = 0; i < 5000; ++i) {
      const std::size_t size = 1 + random() % JsonSlabFiller::MAX_PIECE;
      auto* at = static_cast<unsigned char*>(filler.allocate(size));
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % 16, 0u);
      const auto fill = static_cast<unsigned char>(i);
      std::memset(at, fill, size);
      pieces.push_back({at, size, fill});
    }
  }  // the filler goes first: its pieces stay
  for (const Piece& piece : pieces) {
    ASSERT_TRUE(std::all_of(piece.at, piece.at + piece.size,
                            [&](unsigned char c) { return c == piece.fill; }));
  }
  std::shuffle(pieces.begin(), pieces.end(), random);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t k = t; k < pieces.size(); k += 4) JsonSlabFiller::release(pieces[k].at);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Leaks and double frees are the sanitizers' to report.
}

}  // namespace
}  // namespace base
