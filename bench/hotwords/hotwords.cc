// Route hotword patterns against RE2: 1,000 regular-expression hotwords, each matched
// against every message of a stream of chat messages in several scripts, with our engine
// and with RE2 on the same pattern texts (a syntax both accept). Both must give the same
// answers. Prints the throughput of each and, last, ratio=<ours/RE2>.
#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hotwordregex/regexp.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kLatin[] = {"pe", "lo", "ma", "ri", "ko", "na", "sa", "to",
                              "vi", "du", "ne", "ba", "li", "zo", "ka", "mi"};
const char* const kCyrillic[] = {"\xD0\xBF\xD0\xB5", "\xD0\xBB\xD0\xBE", "\xD0\xBC\xD0\xB0",
                                 "\xD1\x80\xD0\xB8", "\xD0\xBA\xD0\xBE", "\xD0\xBD\xD0\xB0"};
const char* const kGreek[] = {"\xCF\x83\xCE\xBF", "\xCF\x86\xCE\xAF", "\xCE\xB1",
                              "\xCE\xBB\xCE\xB5", "\xCE\xBD\xCE\xB9"};
const char* const kHan[] = {"\xE5\xB0\x8F", "\xE5\x8A\xA9", "\xE6\x89\x8B",
                            "\xE6\x98\x8E", "\xE6\x9C\x88", "\xE6\x98\x9F"};
const char* const kEmoji[] = {"\xF0\x9F\xA4\x96", "\xF0\x9F\x90\xB1", "\xF0\x9F\x8C\x99",
                              "\xF0\x9F\x8D\x95"};

template <size_t N>
std::string Name(std::mt19937_64& rng, const char* const (&syllables)[N], int min, int max) {
  std::string out;
  int n = min + static_cast<int>(rng() % static_cast<uint64_t>(max - min + 1));
  for (int k = 0; k < n; ++k) out += syllables[rng() % N];
  return out;
}

// One hotword pattern of the kinds routes use.
std::string Pattern(std::mt19937_64& rng, std::vector<std::string>* names) {
  std::string latin = Name(rng, kLatin, 2, 3);
  switch (rng() % 12) {
    case 0:
      names->push_back(latin);
      return "(?i)\\b" + latin + "\\b";
    case 1:
      names->push_back(latin);
      return "\\b" + latin + "(bot)?\\b";
    case 2:
      names->push_back("hey " + latin);
      return "(?i)(hey|hi|ok),?\\s+" + latin;
    case 3:
      names->push_back(latin + "!");
      return latin + "[!?.]";
    case 4:
      names->push_back("/" + latin);
      return "^/" + latin + "\\b";
    case 5:
      names->push_back(latin + "42");
      return "(?i)" + latin + "[0-9]{1,3}";
    case 6: {
      std::string n = Name(rng, kCyrillic, 2, 3);
      names->push_back(n);
      return "(?i)" + n;
    }
    case 7: {
      std::string n = Name(rng, kGreek, 2, 3);
      names->push_back(n);
      return n + "(\\s|$)";
    }
    case 8: {
      std::string n = Name(rng, kHan, 2, 3);
      names->push_back(n);
      return n;
    }
    case 9: {
      std::string n = kEmoji[rng() % 4];
      names->push_back(n + latin);
      return n + "\\s*" + latin;
    }
    case 10:
      names->push_back(latin + " caf\xC3\xA9");
      return "(?i)" + latin + " caf(e|\xC3\xA9)";
    default:
      names->push_back(latin + "-" + latin);
      return latin + "[-_ ]" + latin;
  }
}

std::string Message(std::mt19937_64& rng, const std::vector<std::string>& names) {
  static const char* const kWords[] = {
      "the",
      "meeting",
      "is",
      "at",
      "noon",
      "please",
      "remind",
      "me",
      "tomorrow",
      "thanks",
      "what",
      "about",
      "dinner",
      "ok",
      "see",
      "you",
      "later",
      "can",
      "someone",
      "check",
      "caf\xC3\xA9",
      "na\xC3\xAFve",
      ("\xC3\xBC"  // split so the hex escape stops before "b"
       "ber"),
      "se\xC3\xB1or",
      "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
      "\xD0\xBA\xD0\xB0\xD0\xBA",
      "\xD0\xB4\xD0\xB5\xD0\xBB\xD0\xB0",
      "\xCE\xBA\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1",
      "\xE4\xBD\xA0\xE5\xA5\xBD",
      "\xE4\xBB\x8A\xE5\xA4\xA9",
      "\xF0\x9F\x98\x80",
      "\xF0\x9F\x91\x8D",
      "2024",
      "7pm",
      "ok?",
      "lol",
      "yes!",
      "no."};
  std::string out;
  int words = 3 + static_cast<int>(rng() % 25);
  for (int k = 0; k < words; ++k) {
    if (k > 0) out += ' ';
    // About one message in twenty names a route's hotword.
    if (rng() % 400 == 0) {
      out += names[rng() % names.size()];
    } else {
      out += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    }
  }
  return out;
}

template <typename Fn>
double Throughput(const std::vector<std::string>& messages, size_t bytes, size_t patterns,
                  Fn&& fn) {
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    auto start = Clock::now();
    size_t hits = 0;
    for (const std::string& m : messages) hits += fn(m);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (hits == 0) std::abort();
    double mbps = static_cast<double>(bytes) * static_cast<double>(patterns) / secs / 1e6;
    if (mbps > best) best = mbps;
  }
  return best;
}

}  // namespace

int main() {
  namespace hw = quorvel::hotwordregex;
  const quorvel::base::Context ctx = quorvel::base::Context::Background();
  std::mt19937_64 rng(20261217);
  std::vector<std::string> patterns, names;
  std::vector<std::shared_ptr<const hw::Regexp>> ours;
  std::vector<std::unique_ptr<RE2>> theirs;
  while (patterns.size() < 1000) {
    std::string p = Pattern(rng, &names);
    auto re = hw::Compile(ctx, p);
    auto r2 = std::make_unique<RE2>(p, RE2::Quiet);
    if (!re.ok() || !r2->ok()) {
      std::fprintf(stderr, "pattern refused: %s\n", p.c_str());
      return 1;
    }
    patterns.push_back(p);
    ours.push_back(*re);
    theirs.push_back(std::move(r2));
  }
  std::vector<std::string> messages;
  size_t bytes = 0;
  for (int k = 0; k < 2000; ++k) {
    messages.push_back(Message(rng, names));
    bytes += messages.back().size();
  }

  // Both engines must agree on every answer before their speed means anything.
  size_t hits = 0;
  for (const std::string& m : messages) {
    for (size_t k = 0; k < patterns.size(); ++k) {
      auto got = ours[k]->MatchString(ctx, m);
      bool want = RE2::PartialMatch(m, *theirs[k]);
      if (!got.ok() || *got != want) {
        std::fprintf(stderr, "disagreement on /%s/ for \"%s\"\n", patterns[k].c_str(), m.c_str());
        return 1;
      }
      hits += want ? 1 : 0;
    }
  }

  double ours_mbps = Throughput(messages, bytes, patterns.size(), [&](const std::string& m) {
    size_t n = 0;
    for (const auto& re : ours) n += *re->MatchString(ctx, m) ? 1 : 0;
    return n;
  });
  double re2_mbps = Throughput(messages, bytes, patterns.size(), [&](const std::string& m) {
    size_t n = 0;
    for (const auto& re : theirs) n += RE2::PartialMatch(m, *re) ? 1 : 0;
    return n;
  });
  std::printf("patterns=%zu messages=%zu bytes=%zu matches=%zu\n", patterns.size(), messages.size(),
              bytes, hits);
  std::printf("ours_mb_per_s=%.1f\n", ours_mbps);
  std::printf("re2_mb_per_s=%.1f\n", re2_mbps);
  std::printf("ratio=%.2f\n", ours_mbps / re2_mbps);
  return 0;
}
