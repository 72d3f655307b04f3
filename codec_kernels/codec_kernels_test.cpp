#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "codec_kernels/entropy.hpp"
#include "codec_kernels/entropy_internal.hpp"
#include "codec_kernels/fields.hpp"
#include "codec_kernels/testing/ans_encoder.hpp"
#include "codec_kernels/testing/range_encoder.hpp"

namespace codec_kernels {
namespace {

// The answer by definition: the largest s below n with cdf[s] <= q.
std::uint32_t expected_symbol(const std::vector<std::uint32_t>& cdf, std::uint32_t q) {
  return static_cast<std::uint32_t>(std::upper_bound(cdf.begin(), cdf.end() - 1, q) - cdf.begin()) -
         1;
}

std::vector<float> weights_of(std::size_t n, float (*weight)(std::size_t)) {
  std::vector<float> w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = weight(i);
  return w;
}

TEST(SymbolLookupTest, AgreesWithTheTableAtEveryStepEdge) {
  const std::vector<std::vector<float>> models = {
      {1.0f, 1.0f},
      {1e9f, 1.0f, 0.0f, 3.0f},  // a dominant symbol beside one of no count
      weights_of(256, [](std::size_t i) { return static_cast<float>(i % 7 == 0 ? 100000 : 1); }),
      weights_of(300, [](std::size_t i) { return static_cast<float>(300 - i); }),  // wide symbols
      weights_of(5000, [](std::size_t) { return 1.0f; }),  // many symbols share each bucket
  };
  for (const std::vector<float>& weights : models) {
    const std::vector<std::uint32_t> cdf = cdf_from_weights(weights);
    ASSERT_EQ(cdf.size(), weights.size() + 1);
    ASSERT_EQ(cdf.back(), PRECISION_TOTAL);
    const SymbolLookup lookup(cdf);
    const auto check = [&](std::uint32_t q) {
      if (q >= PRECISION_TOTAL) return;  // a last symbol left with no frequency
      const Step step = lookup(q);
      ASSERT_EQ(step.symbol, expected_symbol(cdf, q)) << weights.size() << " symbols, q " << q;
      ASSERT_EQ(step.c, cdf[step.symbol]);
      ASSERT_EQ(step.f, cdf[step.symbol + 1] - cdf[step.symbol]);
    };
    for (std::size_t s = 0; s + 1 < cdf.size(); ++s) {
      for (const std::uint32_t q : {cdf[s], cdf[s + 1] - 1, (cdf[s] + cdf[s + 1]) / 2}) check(q);
    }
    // Both sides of every edge of the finer buckets, which the shared buckets hand on to.
    for (std::uint32_t q = 1u << SymbolLookup::FINE_SHIFT; q < PRECISION_TOTAL;
         q += 1u << SymbolLookup::FINE_SHIFT) {
      check(q - 1);
      check(q);
    }
  }
}

TEST(SymbolLookupTest, NoTableWithoutAPositiveNormalTotal) {
  const float inf = std::numeric_limits<float>::infinity();
  for (const std::vector<float>& weights :
       std::vector<std::vector<float>>{{0.0f, 0.0f}, {inf, 1.0f}, {-1.0f, -2.0f}, {1e-40f, 0.0f}}) {
    EXPECT_TRUE(cdf_from_weights(weights).empty()) << weights[0];
  }
}

TEST(StreamEndTest, TellsWhatIsLeft) {
  const std::vector<std::uint32_t> cdf = cdf_from_weights(std::vector<float>{1.0f, 1.0f});
  const SymbolLookup lookup(cdf);
  // Three words, of which one symbol needs only the top two: the state and the word left over are
  // reported.
  const std::vector<std::uint8_t> words = {5, 0, 0, 0, 7, 0, 0, 0, 0, 0, 1, 0};
  std::vector<std::uint8_t> one(1);
  const AnsEnd ans = ans_decode(words, lookup, one);
  EXPECT_EQ(ans.unread_words, 1u);
  EXPECT_NE(ans.state, 0u);
  // A point far above every interval stops the range decoder at its first symbol.
  const std::vector<std::uint8_t> high(8, 0xFF);
  std::vector<std::int32_t> symbols(4, -1);
  const RangeEnd range = range_decode(high, lookup, symbols);
  EXPECT_FALSE(range.quantile_in_range);
  EXPECT_EQ(range.decoded, 0u);
  EXPECT_EQ(symbols[0], -1);
}

// Words of a stream for RangeDecoder, from a buffer.
struct WordCursor {
  const std::vector<std::uint8_t>* bytes;
  std::size_t next = 0;
  static bool take(void* context, std::uint32_t& word) {
    auto* self = static_cast<WordCursor*>(context);
    if (self->next + 4 > self->bytes->size()) return false;
    const std::uint8_t* p = self->bytes->data() + self->next;
    word = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    self->next += 4;
    return true;
  }
};

TEST(RangeDecoderTest, FollowsAModelPerSymbolAndTellsWhenTheStreamIsUsedUp) {
  // One table for every symbol: the stream the one-table kernel reads, symbol for symbol.
  std::mt19937 random(11);
  const std::vector<std::uint32_t> skewed =
      cdf_from_weights(std::vector<float>{40.0f, 3.0f, 0.0f, 900.0f, 1.0f});
  std::vector<std::uint32_t> symbols(5000);
  for (std::uint32_t& s : symbols) s = random() % 7 == 0 ? random() % 5 : 3;
  testing::RangeEncoder single;
  for (const std::uint32_t s : symbols) single.encode(skewed, s);
  const std::vector<std::uint8_t> words = single.finish();
  const SymbolLookup lookup(skewed);
  std::vector<std::int32_t> kernel(symbols.size());
  ASSERT_TRUE(range_decode(words, lookup, kernel).quantile_in_range);
  EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), symbols.begin()));

  // A table chosen per symbol from several, one of them 40000 symbols wide.
  const std::vector<std::vector<std::uint32_t>> tables = {
      skewed, cdf_from_weights(std::vector<float>{1.0f}),
      cdf_from_weights(weights_of(40000, [](std::size_t i) { return 1.0f + (i % 3); }))};
  testing::RangeEncoder mixed;
  std::vector<std::pair<std::size_t, std::uint32_t>> coded;
  for (int i = 0; i < 20000; ++i) {
    const std::size_t table = random() % tables.size();
    const std::uint32_t s = table == 0   ? symbols[i % symbols.size()]
                            : table == 1 ? 0
                                         : random() % 40000;
    mixed.encode(tables[table], s);
    coded.emplace_back(table, s);
  }
  std::vector<std::uint8_t> stream = mixed.finish();
  const auto decode_all = [&](const std::vector<std::uint8_t>& bytes, bool& exhausted) {
    WordCursor cursor{&bytes};
    RangeDecoder decoder(&WordCursor::take, &cursor);
    for (const auto& [table, s] : coded) {
      std::uint32_t got = 0;
      if (!decoder.decode(tables[table], got) || got != s) return false;
    }
    exhausted = decoder.exhausted();
    return true;
  };
  bool exhausted = false;
  ASSERT_TRUE(decode_all(stream, exhausted));
  EXPECT_TRUE(exhausted);
  // A word left over, or a word missing, is not a used-up stream.
  std::vector<std::uint8_t> longer = stream;
  longer.insert(longer.end(), {1, 2, 3, 4});
  ASSERT_TRUE(decode_all(longer, exhausted));
  EXPECT_FALSE(exhausted);
  std::vector<std::uint8_t> shorter(stream.begin(), stream.end() - 4);
  if (decode_all(shorter, exhausted)) {
    EXPECT_FALSE(exhausted);
  }

  // No symbol: only the empty stream is used up.
  const std::vector<std::uint8_t> empty;
  WordCursor none{&empty};
  EXPECT_TRUE(RangeDecoder(&WordCursor::take, &none).exhausted());
  const std::vector<std::uint8_t> one_word = {1, 0, 0, 0};
  WordCursor some{&one_word};
  EXPECT_FALSE(RangeDecoder(&WordCursor::take, &some).exhausted());
  // A point above every interval is refused, and the decoder stays where it was.
  const std::vector<std::uint8_t> high(8, 0xFF);
  WordCursor top{&high};
  RangeDecoder refused(&WordCursor::take, &top);
  std::uint32_t symbol = 99;
  EXPECT_FALSE(refused.decode(tables[1], symbol));
  EXPECT_EQ(symbol, 99u);
  EXPECT_EQ(refused.decoded(), 0u);
}

TEST(StreamEndTest, GroupedJoinTellsWhetherTheGroupsWereUsedExactly) {
  const std::vector<std::uint32_t> cdf = cdf_from_weights(std::vector<float>{1.0f, 1.0f});
  const SymbolLookup lookup(cdf);
  const std::vector<std::uint8_t> words = {5, 0, 0, 0, 7, 0, 0, 0, 0, 0, 1, 0};  // decodes a 0
  const std::uint8_t grouped[] = {0x85};
  std::array<std::size_t, 257> starts{};
  starts.fill(1);
  starts[0] = 0;  // group 0 holds the one byte
  std::vector<std::uint8_t> exponent(1);
  std::vector<std::uint8_t> out(2);
  bool consistent = false;
  ans_decode_bf16_grouped(words, lookup, exponent, grouped, starts, out.data(), consistent);
  EXPECT_TRUE(consistent);
  EXPECT_EQ(exponent[0], 0);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x05, 0x80}));
  starts[1] = 0;  // the byte is symbol 1's: symbol 0 overruns its empty group
  ans_decode_bf16_grouped(words, lookup, exponent, grouped, starts, out.data(), consistent);
  EXPECT_FALSE(consistent);
  EXPECT_EQ(exponent[0], 0);
}

using codec_kernels::testing::ans_words;

// Streams of every shape a lane can meet, each with its own table: sound ones of several models
// (one spread over shared buckets), random words, no words, one word, a zero last word, symbols
// asked for beyond or short of what was coded, and none at all.
struct LaneCase {
  std::vector<std::uint32_t> cdf;
  std::vector<std::uint8_t> words;
  std::size_t count = 0;
  std::vector<std::uint8_t> grouped;
  std::array<std::size_t, 257> starts{};
};

std::vector<LaneCase> lane_cases() {
  std::mt19937 random(7);
  const auto bytes = [&](std::size_t n, int alphabet, bool skewed) {
    std::vector<std::uint8_t> out(n);
    std::geometric_distribution<int> geometric(0.3);
    for (std::uint8_t& b : out) {
      b = static_cast<std::uint8_t>((skewed ? 120 + geometric(random) : random()) % alphabet);
    }
    return out;
  };
  const std::vector<std::vector<float>> models = {
      weights_of(256,
                 [](std::size_t i) { return i >= 118 && i < 134 ? 1000.0f * (i - 117) : 1.0f; }),
      {3.0f, 1.0f},
      weights_of(33, [](std::size_t i) { return static_cast<float>(i + 1); }),
      weights_of(200, [](std::size_t) { return 1.0f; }),  // every bucket shared
  };
  std::vector<LaneCase> cases;
  const auto add = [&](std::size_t model, std::vector<std::uint8_t> words, std::size_t count,
                       const std::vector<std::uint8_t>& symbols, bool groups_match) {
    LaneCase c;
    c.cdf = cdf_from_weights(models[model]);
    c.words = std::move(words);
    c.count = count;
    c.grouped = bytes(count, 256, false);
    // The groups of the coded symbols, or a split that does not add up to them.
    for (std::size_t i = 0; i < count && i < symbols.size(); ++i) ++c.starts[symbols[i] + 1];
    if (!groups_match) c.starts[1] += 1;
    for (std::size_t s = 0; s < 256; ++s) c.starts[s + 1] += c.starts[s];
    for (std::size_t& start : c.starts) start = std::min(start, count);
    cases.push_back(std::move(c));
  };
  const std::vector<std::size_t> sizes = {1, 2, 3, 17, 1000, 4097, 30000};
  for (std::size_t m = 0; m < models.size(); ++m) {
    const std::vector<std::uint32_t> cdf = cdf_from_weights(models[m]);
    const int alphabet = static_cast<int>(models[m].size());
    for (const std::size_t n : sizes) {
      std::vector<std::uint8_t> symbols = bytes(n, alphabet, m == 0);
      for (std::uint8_t& s : symbols) {
        while (cdf[s + 1] == cdf[s]) s = static_cast<std::uint8_t>((s + 1) % alphabet);
      }
      const std::vector<std::uint8_t> words = ans_words(cdf, symbols);
      add(m, words, n, symbols, n % 2 == 1);
      add(m, words, n + 5, symbols, true);   // trailing symbols past the coded ones
      add(m, words, n / 2, symbols, false);  // a state left over
    }
  }
  add(0, bytes(4 * 501, 256, false), 2000, {}, false);  // random words
  add(1, {}, 9, {}, true);                              // no words
  add(2, {9, 0, 0, 0}, 3, {}, false);                   // one word
  add(0, {1, 2, 3, 4, 0, 0, 0, 0}, 40, {}, false);      // a zero last word
  add(3, {1, 2, 3, 4, 5, 6}, 12, {}, false);            // not a whole number of words
  add(1, ans_words(cdf_from_weights(models[1]), std::vector<std::uint8_t>{0, 1, 1}), 0, {},
      true);  // no symbols
  // Streams of one length at both ends, so that lanes also end together.
  for (std::size_t m = 0; m < 2 * models.size(); ++m) {
    const std::vector<std::uint8_t> symbols(64, m % models.size() == 1 ? 0 : 5);
    add(m % models.size(), ans_words(cdf_from_weights(models[m % models.size()]), symbols), 64,
        symbols, true);
    if (m + 1 == models.size()) std::rotate(cases.begin(), cases.end() - 4, cases.end());
  }
  return cases;
}

// The one-lane loops' answers for the lane cases, each output followed by a canary.
struct OneLane {
  std::vector<std::vector<std::uint8_t>> outs;
  std::vector<AnsEnd> ends;
  std::vector<bool> consistent;
};
constexpr std::uint8_t CANARY = 0xA5;

OneLane one_lane(const std::vector<LaneCase>& cases, const std::vector<SymbolLookup>& lookups,
                 bool join) {
  OneLane one;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const LaneCase& c = cases[i];
    std::vector<std::uint8_t> out((join ? 2 : 1) * c.count + 1, CANARY);
    bool whole = false;
    one.ends.push_back(join ? ans_decode_bf16_grouped(c.words, lookups[i], c.count,
                                                      c.grouped.data(), c.starts, out.data(), whole)
                            : ans_decode(c.words, lookups[i], std::span(out).first(c.count)));
    one.consistent.push_back(whole);
    one.outs.push_back(std::move(out));
  }
  return one;
}

TEST(AnsLanesTest, EveryStreamDecodesAsItDoesAlone) {
  const std::vector<LaneCase> cases = lane_cases();
  std::vector<SymbolLookup> lookups;
  lookups.reserve(cases.size());
  for (const LaneCase& c : cases) lookups.emplace_back(c.cdf);
  for (const bool join : {false, true}) {
    const OneLane here = one_lane(cases, lookups, join);
    // On this CPU's way to a state's bucket and on the portable one, which must agree.
    for (const bool portable : {false, true}) {
      std::optional<base::CpuSwitch::Off> without;
      if (portable) without.emplace(entropy_internal::bmi());
      const OneLane one = portable ? one_lane(cases, lookups, join) : here;
      for (std::size_t i = 0; portable && i < cases.size(); ++i) {
        EXPECT_EQ(one.outs[i], here.outs[i]) << "case " << i;
        EXPECT_EQ(one.ends[i].state, here.ends[i].state) << "case " << i;
        EXPECT_EQ(one.ends[i].unread_words, here.ends[i].unread_words) << "case " << i;
        EXPECT_EQ(one.consistent[i], here.consistent[i]) << "case " << i;
      }
      const std::vector<std::vector<std::uint8_t>>& expected = one.outs;
      const std::vector<AnsEnd>& ends = one.ends;
      const std::vector<bool>& consistent = one.consistent;
      // All at once, and in batches of mixed lengths that the loop takes longest first.
      for (const std::size_t batch : {cases.size(), std::size_t{13}})
        for (int lanes = 1; lanes <= MAX_ANS_LANES; ++lanes) {
          // In their order and reversed, so that each stream meets others in other lanes.
          for (const bool reversed : {false, true}) {
            std::vector<std::vector<std::uint8_t>> outs;
            std::vector<AnsLaneStream> streams;
            for (std::size_t j = 0; j < cases.size(); ++j) {
              const std::size_t i = reversed ? cases.size() - 1 - j : j;
              outs.emplace_back((join ? 2 : 1) * cases[i].count + 1, CANARY);
            }
            for (std::size_t j = 0; j < cases.size(); ++j) {
              const std::size_t i = reversed ? cases.size() - 1 - j : j;
              streams.push_back({.words = cases[i].words,
                                 .lookup = &lookups[i],
                                 .count = cases[i].count,
                                 .out = outs[j].data(),
                                 .grouped = cases[i].grouped.data(),
                                 .starts = cases[i].starts.data()});
            }
            for (std::size_t from = 0; from < streams.size(); from += batch) {
              const std::span<AnsLaneStream> part =
                  std::span(streams).subspan(from, std::min(batch, streams.size() - from));
              if (join) {
                ans_decode_bf16_grouped_lanes(part, lanes);
              } else {
                ans_decode_lanes(part, lanes);
              }
            }
            for (std::size_t j = 0; j < cases.size(); ++j) {
              const std::size_t i = reversed ? cases.size() - 1 - j : j;
              const std::string where = "case " + std::to_string(i) + ", " + std::to_string(lanes) +
                                        " lanes, batches of " + std::to_string(batch) +
                                        (join ? ", joined" : "") + (portable ? ", portable" : "");
              EXPECT_EQ(outs[j], expected[i]) << where;
              EXPECT_EQ(streams[j].end.state, ends[i].state) << where;
              EXPECT_EQ(streams[j].end.unread_words, ends[i].unread_words) << where;
              if (join) {
                EXPECT_EQ(streams[j].consistent, consistent[i]) << where;
              }
            }
          }
        }
    }
  }
}

// What a marked decode told its marks, and whether the output before each mark was written then
// as it is at the end.
struct MarkLog {
  const std::vector<std::uint8_t>* out = nullptr;
  std::size_t width = 1;  // output bytes per symbol
  std::vector<std::size_t> marks;
  std::vector<std::vector<std::uint8_t>> seen;  // the output each mark newly covered

  static void reached(void* context, std::size_t done) {
    auto& log = *static_cast<MarkLog*>(context);
    const std::size_t from = log.marks.empty() ? 0 : log.marks.back() * log.width;
    log.seen.emplace_back(log.out->begin() + static_cast<std::ptrdiff_t>(from),
                          log.out->begin() + static_cast<std::ptrdiff_t>(done * log.width));
    log.marks.push_back(done);
  }
};

TEST(AnsMarksTest, MarkedStreamsDecodeAsUnmarkedAndEachMarkFollowsItsOutput) {
  const std::vector<LaneCase> cases = lane_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const LaneCase& c = cases[i];
    const SymbolLookup lookup(c.cdf);
    for (const bool join : {false, true}) {
      for (const std::size_t every : {std::size_t{0}, std::size_t{1}, std::size_t{7},
                                      std::size_t{1000}, c.count, c.count + 1}) {
        const std::string where = "case " + std::to_string(i) + ", every " + std::to_string(every) +
                                  (join ? ", joined" : "");
        const std::size_t width = join ? 2 : 1;
        std::vector<std::uint8_t> expected(width * c.count);
        std::vector<std::uint8_t> out(width * c.count);
        bool expected_whole = false;
        bool whole = false;
        MarkLog log;
        log.out = &out;
        log.width = width;
        const DecodeMarks marks{.every = every, .reached = MarkLog::reached, .context = &log};
        AnsEnd want;
        AnsEnd got;
        if (join) {
          want = ans_decode_bf16_grouped(c.words, lookup, c.count, c.grouped.data(), c.starts,
                                         expected.data(), expected_whole);
          got = ans_decode_bf16_grouped(c.words, lookup, c.count, c.grouped.data(), c.starts,
                                        out.data(), whole, marks);
        } else {
          want = ans_decode(c.words, lookup, std::span(expected));
          got = ans_decode(c.words, lookup, std::span(out), marks);
        }
        EXPECT_EQ(got.state, want.state) << where;
        EXPECT_EQ(got.unread_words, want.unread_words) << where;
        EXPECT_EQ(whole, expected_whole) << where;
        if (!join || whole) {
          EXPECT_EQ(out, expected) << where;
        }
        // A mark after every `every` symbols and after the last, none for an empty stream.
        std::vector<std::size_t> due;
        const std::size_t step = every == 0 ? c.count : every;
        for (std::size_t done = step; c.count != 0 && done < c.count; done += step) {
          due.push_back(done);
        }
        if (c.count != 0) due.push_back(c.count);
        EXPECT_EQ(log.marks, due) << where;
        std::vector<std::uint8_t> followed;
        for (const auto& piece : log.seen)
          followed.insert(followed.end(), piece.begin(), piece.end());
        if (!join || whole) {
          EXPECT_EQ(followed, expected) << where;
        }
      }
    }
  }
}

TEST(FieldJoinTest, F16ReportsAnExponentBeyondFiveBits) {
  const std::vector<std::uint8_t> residual = {0xFF, 0x07, 0x00};  // codes 0x7FF and 0
  std::vector<std::uint8_t> out(4);
  EXPECT_TRUE(join_f16(std::vector<std::uint8_t>{31, 1}, residual.data(), out.data()));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xFF, 0xFF, 0x00, 0x04}));
  EXPECT_FALSE(join_f16(std::vector<std::uint8_t>{32, 1}, residual.data(), out.data()));
}

}  // namespace
}  // namespace codec_kernels
