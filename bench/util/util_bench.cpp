// Speed of the message-sized conversions, of the JSON member reader and of the GBK text routines.
//
//   kodra_util_bench
//
// Builds 1 MB of mixed Chinese/ASCII GBK text, cuts it into message-sized chunks (at most 140
// GBK bytes, never inside a character) and their UTF-8 forms, then measures in the same run:
//  - GbkToUtf8 over the GBK chunks against one plain iconv("UTF-8" <- "CP936") call per chunk;
//  - Utf8ToGbk over the UTF-8 chunks (each copied into a work buffer first, since the conversion
//    is in place) against one plain iconv("CP936" <- "UTF-8") call per chunk;
//  - GetMemberInt on a typical cloud SMS API reply, in calls per second;
//  - the GBK text routines per chunk: the cut to 100 bytes, the SMS measure, a case-blind and a
//    character-aligned search that find nothing (so the whole chunk is walked), filling two
//    placeholders around the chunk, the SQL literal form, trimming, and the phone-number parse
//    of a typical recipient field.
// Each figure is the best of several rounds. The iconv descriptors are opened once, outside the
// timing, so the baseline is the cheapest plain use of iconv. Results are checked for equality
// with iconv's before timing.
#include <iconv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "util/encoding.h"
#include "util/gbktext.h"
#include "util/json.h"
#include "util/phone.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kTextBytes = 1 << 20;
constexpr std::size_t kChunkBytes = 140;
constexpr int kRounds = 7;

std::string MakeGbkText() {
  std::mt19937 rng(2024);
  static const char kAscii[] = "abcdefghijklmnopqrstuvwxyz0123456789 ,.:-";
  std::string text;
  while (text.size() < kTextBytes) {
    if (rng() % 10 < 7) {
      // GB2312 level-1 characters: lead 0xB0-0xD7, trail 0xA1-0xFE (0xD7FA-0xD7FE unused).
      unsigned lead = 0xB0 + rng() % 0x28, trail = 0xA1 + rng() % 0x5E;
      if (lead == 0xD7 && trail > 0xF9) trail = 0xF9;
      text += static_cast<char>(lead);
      text += static_cast<char>(trail);
    } else {
      text += kAscii[rng() % (sizeof kAscii - 1)];
    }
  }
  return text;
}

std::vector<std::string> Chunk(const std::string& text) {
  std::vector<std::string> chunks;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = 0;
    while (i + n < text.size()) {
      const std::size_t step = GbkCharBytes(text.c_str() + i + n);
      if (n + step > kChunkBytes) break;
      n += step;
    }
    chunks.push_back(text.substr(i, n));
    i += n;
  }
  return chunks;
}

// One plain iconv call for `in` into `out`; returns the output length or -1.
long PlainIconv(iconv_t cd, const std::string& in, char* out, std::size_t cap) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* src = const_cast<char*>(in.data());
  char* dst = out;
  std::size_t left = in.size(), room = cap - 1;
  if (iconv(cd, &src, &left, &dst, &room) == static_cast<std::size_t>(-1)) return -1;
  *dst = 0;
  return dst - out;
}

template <typename F>
double BestSeconds(F&& f) {
  double best = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    f();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::min(best, s);
  }
  return best;
}

volatile std::size_t g_sink;

}  // namespace

int main() {
  std::string text = MakeGbkText();
  std::vector<std::string> gbk = Chunk(text);
  iconv_t to_utf8 = iconv_open("UTF-8", "CP936");
  iconv_t to_gbk = iconv_open("CP936", "UTF-8");
  if (to_utf8 == reinterpret_cast<iconv_t>(-1) || to_gbk == reinterpret_cast<iconv_t>(-1)) {
    std::fprintf(stderr, "iconv has no CP936\n");
    return 1;
  }
  std::vector<std::string> utf8;
  std::size_t utf8_bytes = 0;
  char out[512], work[512];
  for (const auto& c : gbk) {
    long n = PlainIconv(to_utf8, c, out, sizeof out);
    utf8.emplace_back(out, static_cast<std::size_t>(n));
    utf8_bytes += static_cast<std::size_t>(n);
  }

  // Same results as iconv.
  for (std::size_t k = 0; k < gbk.size(); ++k) {
    GbkToUtf8(gbk[k].c_str(), out, 510);
    std::memcpy(work, utf8[k].c_str(), utf8[k].size() + 1);
    Utf8ToGbk(work);
    if (utf8[k] != out || gbk[k] != work) {
      std::fprintf(stderr, "chunk %zu differs from iconv\n", k);
      return 1;
    }
  }

  double ours_to_utf8 = BestSeconds([&] {
    std::size_t total = 0;
    for (const auto& c : gbk) total += GbkToUtf8(c.c_str(), out, 510);
    g_sink = total;
  });
  double iconv_to_utf8 = BestSeconds([&] {
    std::size_t total = 0;
    for (const auto& c : gbk) total += static_cast<std::size_t>(PlainIconv(to_utf8, c, out, 511));
    g_sink = total;
  });
  double ours_to_gbk = BestSeconds([&] {
    std::size_t total = 0;
    for (const auto& c : utf8) {
      std::memcpy(work, c.c_str(), c.size() + 1);
      Utf8ToGbk(work);
      total += static_cast<unsigned char>(work[0]);
    }
    g_sink = total;
  });
  double iconv_to_gbk = BestSeconds([&] {
    std::size_t total = 0;
    for (const auto& c : utf8) total += static_cast<std::size_t>(PlainIconv(to_gbk, c, out, 511));
    g_sink = total;
  });

  const char* reply =
      "{\"result\":0,\"errmsg\":\"OK\",\"ext\":\"\",\"sid\":\"8:H2k4AiH4mzbO2Ubgt7i20240101\","
      "\"fee\":1}";
  const int calls = 1000000;
  double member = BestSeconds([&] {
    long total = 0;
    for (int i = 0; i < calls; ++i) total += GetMemberInt("result", reply, -1);
    g_sink = static_cast<std::size_t>(total);
  });
  iconv_close(to_utf8);
  iconv_close(to_gbk);

  struct Row {
    const char* name;
    double seconds;
  };
  std::vector<Row> rows;
  rows.push_back({"GbkCutLength", BestSeconds([&] {
                    std::size_t t = 0;
                    for (const auto& c : gbk) t += GbkCutLength(c.c_str(), 100);
                    g_sink = t;
                  })});
  rows.push_back({"CountSmsSegments", BestSeconds([&] {
                    std::size_t t = 0;
                    for (const auto& c : gbk)
                      t += static_cast<std::size_t>(CountSmsSegments(c.c_str()));
                    g_sink = t;
                  })});
  rows.push_back({"FindNoCase", BestSeconds([&] {
                    std::size_t t = 0;
                    for (const auto& c : gbk) t += FindNoCase(c.c_str(), "XYZ!") != nullptr;
                    g_sink = t;
                  })});
  rows.push_back({"FindGbkText", BestSeconds([&] {
                    std::size_t t = 0;
                    for (const auto& c : gbk) t += FindGbkText(c.c_str(), "{x}") != nullptr;
                    g_sink = t;
                  })});
  rows.push_back({"FillPlaceholder", BestSeconds([&] {
                    std::size_t t = 0;
                    for (const auto& c : gbk) {
                      std::snprintf(work, sizeof work, "{a}%s{b}", c.c_str());
                      FillPlaceholder(work, sizeof work, "{a}", "SF1234567890");
                      FillPlaceholder(work, sizeof work, "{b}", "");
                      t += static_cast<unsigned char>(work[0]);
                    }
                    g_sink = t;
                  })});
  rows.push_back({"SqlQuote", BestSeconds([&] {
                    std::size_t t = 0;
                    for (const auto& c : gbk) t += SqlQuote(c.c_str(), out, sizeof out);
                    g_sink = t;
                  })});
  rows.push_back({"TrimBlanks", BestSeconds([&] {
                    std::size_t t = 0;
                    for (const auto& c : gbk) {
                      std::memcpy(work, c.c_str(), c.size() + 1);
                      t += static_cast<unsigned char>(TrimBlanks(work)[0]);
                    }
                    g_sink = t;
                  })});
  rows.push_back({"ParsePhoneNumber", BestSeconds([&] {
                    std::size_t t = 0;
                    char digits[kPhoneDigitsSize];
                    for (std::size_t k = 0; k < gbk.size(); ++k) {
                      t += static_cast<std::size_t>(
                          ParsePhoneNumber(k % 2 ? "0755-83765432" : "13912345678", digits));
                    }
                    g_sink = t;
                  })});

  auto mbps = [](std::size_t bytes, double s) { return static_cast<double>(bytes) / s / 1e6; };
  std::printf("text: %zu GBK bytes in %zu chunks of at most %zu bytes (%zu UTF-8 bytes)\n",
              text.size(), gbk.size(), kChunkBytes, utf8_bytes);
  std::printf(
      "GbkToUtf8        %8.2f ms  %7.1f MB/s   plain iconv %8.2f ms  ratio %.2f (goal <= 1.5)\n",
      ours_to_utf8 * 1e3, mbps(text.size(), ours_to_utf8), iconv_to_utf8 * 1e3,
      ours_to_utf8 / iconv_to_utf8);
  std::printf(
      "Utf8ToGbk        %8.2f ms  %7.1f MB/s   plain iconv %8.2f ms  ratio %.2f (goal <= 1.5)\n",
      ours_to_gbk * 1e3, mbps(utf8_bytes, ours_to_gbk), iconv_to_gbk * 1e3,
      ours_to_gbk / iconv_to_gbk);
  std::printf("GetMemberInt     %8.0f calls/s on a %zu-byte reply\n", calls / member,
              std::strlen(reply));
  for (const Row& r : rows) {
    std::printf("%-16s %8.1f ns per chunk\n", r.name,
                r.seconds / static_cast<double>(gbk.size()) * 1e9);
  }
  return 0;
}
