// Speed of the GBK text routines on message-sized texts.
//
//   kodra_util_text_bench
//
// Builds 1 MB of mixed Chinese/ASCII GBK text (the same mix as kodra_util_bench), cuts it into
// chunks of at most 140 bytes, never inside a character, and measures per chunk, best of several
// rounds: the cut to 100 bytes, the SMS measure, a case-blind and a character-aligned search that
// finds nothing (so the whole chunk is walked), filling two placeholders around the chunk, the SQL
// literal form, trimming, and the phone-number parse of a typical recipient field.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "util/gbktext.h"
#include "util/phone.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kTextBytes = 1 << 20;
constexpr std::size_t kChunkBytes = 140;
constexpr int kRounds = 9;

// The fixed seed gives the same text on every run. Bytes are counted only when a chunk is closed,
// so the loop ends right after the close that reaches kTextBytes, and the one character already
// begun for the next chunk is dropped.
std::vector<std::string> MakeChunks() {
  std::mt19937 rng(2024);
  static const char kAscii[] = "abcdefghijklmnopqrstuvwxyz0123456789 ,.:-";
  std::vector<std::string> chunks;
  std::string chunk;
  for (std::size_t total = 0; total < kTextBytes;) {
    std::string ch;
    if (rng() % 10 < 7) {
      // Lead runs from 0xB0 to 0xD7 and trail from 0xA1 to 0xFE, so neither byte of a Chinese
      // character can be mistaken for ASCII.
      unsigned lead = 0xB0 + rng() % 0x28, trail = 0xA1 + rng() % 0x5E;
      // 0xD7FA to 0xD7FE have no character in GB2312, so such a pair becomes 0xD7F9.
      if (lead == 0xD7 && trail > 0xF9) trail = 0xF9;
      ch = {static_cast<char>(lead), static_cast<char>(trail)};
    } else {
      // The minus one leaves out the array's terminating zero, which would otherwise end a chunk
      // early when it is read as a C string.
      ch = kAscii[rng() % (sizeof kAscii - 1)];
    }
    // A character is added whole or starts the next chunk: at 139 bytes an ASCII character still
    // fits (140), while a Chinese one would make 141 and closes the chunk at 139.
    if (chunk.size() + ch.size() > kChunkBytes) {
      total += chunk.size();
      chunks.push_back(chunk);
      chunk.clear();
    }
    chunk += ch;
  }
  return chunks;
}

// Keeps the fastest round, since interruptions by other work can only lengthen a round.
template <typename F>
double BestSeconds(F&& f) {
  double best = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Each timed loop stores its total here; a volatile write must be carried out, so the compiler
// can't drop the loop as unused work.
volatile std::size_t g_sink;

}  // namespace

int main() {
  const std::vector<std::string> chunks = MakeChunks();
  const double n = static_cast<double>(chunks.size());
  char work[512], out[512];
  struct Row {
    const char* name;
    double seconds;
  };
  std::vector<Row> rows;

  rows.push_back({"GbkCutLength", BestSeconds([&] {
                    std::size_t t = 0;
                    for (const auto& c : chunks) t += GbkCutLength(c.c_str(), 100);
                    g_sink = t;
                  })});
  rows.push_back({"CountSmsSegments", BestSeconds([&] {
                    std::size_t t = 0;
                    for (const auto& c : chunks) t += CountSmsSegments(c.c_str());
                    g_sink = t;
                  })});
  // The text has no '!', so this can't match, though its x, y and z still give the case-blind
  // comparison partial hits.
  rows.push_back({"FindNoCase", BestSeconds([&] {
                    std::size_t t = 0;
                    for (const auto& c : chunks) t += FindNoCase(c.c_str(), "XYZ!") != nullptr;
                    g_sink = t;
                  })});
  rows.push_back({"FindGbkText", BestSeconds([&] {
                    std::size_t t = 0;
                    for (const auto& c : chunks) t += FindGbkText(c.c_str(), "{x}") != nullptr;
                    g_sink = t;
                  })});
  // Filling changes work in place, so the template is rebuilt for every chunk and the snprintf is
  // part of the measured time.
  rows.push_back({"FillPlaceholder", BestSeconds([&] {
                    std::size_t t = 0;
                    for (const auto& c : chunks) {
                      std::snprintf(work, sizeof work, "{a}%s{b}", c.c_str());
                      FillPlaceholder(work, sizeof work, "{a}", "SF1234567890");
                      FillPlaceholder(work, sizeof work, "{b}", "");
                      t += static_cast<unsigned char>(work[0]);
                    }
                    g_sink = t;
                  })});
  rows.push_back({"SqlQuote", BestSeconds([&] {
                    std::size_t t = 0;
                    for (const auto& c : chunks) t += SqlQuote(c.c_str(), out, sizeof out);
                    g_sink = t;
                  })});
  rows.push_back({"TrimBlanks", BestSeconds([&] {
                    std::size_t t = 0;
                    // The copy, terminator included, keeps the chunk unchanged for later rounds;
                    // its cost is in the figure.
                    for (const auto& c : chunks) {
                      std::memcpy(work, c.c_str(), c.size() + 1);
                      t += static_cast<unsigned char>(TrimBlanks(work)[0]);
                    }
                    g_sink = t;
                  })});
  // The chunks only set the number of calls here, so the figure is time per parse, averaged over
  // alternating mobile and landline numbers.
  rows.push_back({"ParsePhoneNumber", BestSeconds([&] {
                    std::size_t t = 0;
                    char digits[kPhoneDigitsSize];
                    for (std::size_t k = 0; k < chunks.size(); ++k) {
                      t += static_cast<std::size_t>(
                          ParsePhoneNumber(k % 2 ? "0755-83765432" : "13912345678", digits));
                    }
                    g_sink = t;
                  })});

  std::printf("text: %zu chunks of at most %zu GBK bytes\n", chunks.size(), kChunkBytes);
  for (const Row& r : rows) {
    // Seconds for a whole pass become nanoseconds per chunk: 0.00075 s over 7500 chunks prints
    // 100.0.
    std::printf("%-18s %8.1f ns per chunk\n", r.name, r.seconds / n * 1e9);
  }
  return 0;
}
