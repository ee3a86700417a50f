// The delivery lane's CPU hot path: cutting a long mixed-direction answer into transport
// messages. Two texts of alternating Hebrew and English words with numbers and inline code,
// a line feed every 100 words: (a) 16,000 code points cut at 4,096 (Telegram) and (b) 32,768
// code points cut at 65,536 (the longest text admitted). The baseline is one rendering of
// each text (`UnicodeIsolates`). Prints the medians and, last, ratio=<baselines/chunkings>.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "channel/presentation/presentation.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace presentation = quorvel::presentation;

std::string MixedText(size_t code_points) {
  static const char* kWords[] = {"\u05E9\u05DC\u05D5\u05DD", "delivery", "\u05E2\u05D5\u05DC\u05DD",
                                 "message",                  "\u05D1\u05D5\u05E7\u05E8", "owner",
                                 "\u05EA\u05D5\u05D3\u05D4", "answer"};
  std::string out;
  size_t count = 0;
  for (size_t word = 0;; ++word) {
    std::string next;
    if (word % 100 == 99) {
      next = "\n";
    } else if (word % 17 == 5) {
      next = "`code_" + std::to_string(word) + "` ";
    } else if (word % 11 == 3) {
      next = std::to_string(word * 7) + ".50 ";
    } else {
      next = std::string(kWords[word % 8]) + " ";
    }
    size_t n = quorvel::base::CodePoints(next);
    if (count + n > code_points) break;
    out += next;
    count += n;
  }
  while (count < code_points) {
    out += "x";
    ++count;
  }
  return out;
}

template <typename Fn>
double MedianSeconds(int runs, Fn fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  const std::string a = MixedText(16000);
  const std::string b = MixedText(32768);
  if (quorvel::base::CodePoints(a) != 16000 || quorvel::base::CodePoints(b) != 32768) return 1;
  auto render = [](const std::string& text) {
    auto r = presentation::UnicodeIsolates(text);
    if (!r.ok() || r->Text.empty()) std::abort();
  };
  auto chunk = [](const std::string& text, int64_t limit) {
    auto r = presentation::TransportChunks(text, limit);
    if (!r.ok() || r->empty()) std::abort();
  };
  const double base_a = MedianSeconds(41, [&] { render(a); });
  const double base_b = MedianSeconds(41, [&] { render(b); });
  const double chunk_a = MedianSeconds(11, [&] { chunk(a, 4096); });
  const double chunk_b = MedianSeconds(11, [&] { chunk(b, 65536); });
  std::printf("render a: %.3f ms, chunks a: %.3f ms\n", base_a * 1e3, chunk_a * 1e3);
  std::printf("render b: %.3f ms, chunks b: %.3f ms\n", base_b * 1e3, chunk_b * 1e3);
  std::printf("ratio=%.5f\n", (base_a + base_b) / (chunk_a + chunk_b));
  return 0;
}
