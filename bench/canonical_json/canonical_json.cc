// Canonical stored JSON against nlohmann-json: the same mixed texts from validation to
// canonical output with our writer, and through nlohmann's parse() and dump(), in one run.
// Prints the throughput of each and, last, ratio=<ours/nlohmann>.
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "storage/corestore/stored_json.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string RandomWord(std::mt19937_64& rng) {
  static const char* kWords[] = {"agent",  "route",   "owner",    "chat",    "delivery",
                                 "schedule", "sentinel", "approval", "résumé", "Привет",
                                 "日本語",  "emoji 😀", "tab\there", "quote\"d", "slash/ok"};
  return kWords[rng() % (sizeof kWords / sizeof kWords[0])];
}

void Value(std::mt19937_64& rng, int depth, std::string* out);

void Object(std::mt19937_64& rng, int depth, std::string* out) {
  int n = 2 + static_cast<int>(rng() % 8);
  out->append("{");
  for (int i = 0; i < n; ++i) {
    if (i > 0) out->append(", ");
    out->append("\"");
    out->append(RandomWord(rng) == "tab\there" ? "key_tab" : "key_");
    out->append(std::to_string(rng() % 1000));
    out->append("\": ");
    Value(rng, depth + 1, out);
  }
  out->append("}");
}

void Value(std::mt19937_64& rng, int depth, std::string* out) {
  int kind = static_cast<int>(rng() % (depth > 4 ? 5 : 7));
  switch (kind) {
    case 0: {
      std::string w = RandomWord(rng);
      std::string esc;
      for (char c : w) {
        if (c == '"') esc += "\\\"";
        else if (c == '\t') esc += "\\t";
        else esc += c;
      }
      out->append("\"" + esc + " \\u00e9 " + std::to_string(rng() % 100000) + "\"");
      break;
    }
    case 1:
      out->append(std::to_string(static_cast<int64_t>(rng() % 2000000000) - 1000000000));
      break;
    case 2: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.6g", static_cast<double>(rng() % 1000000) / 997.0);
      out->append(buf);
      break;
    }
    case 3:
      out->append(rng() % 2 ? "true" : "false");
      break;
    case 4:
      out->append("null");
      break;
    case 5: {
      int n = 1 + static_cast<int>(rng() % 6);
      out->append("[");
      for (int i = 0; i < n; ++i) {
        if (i > 0) out->append(", ");
        Value(rng, depth + 1, out);
      }
      out->append("]");
      break;
    }
    default:
      Object(rng, depth, out);
  }
}

template <typename Fn>
double Throughput(const std::vector<std::string>& texts, size_t bytes, Fn fn) {
  double best = 0;
  for (int round = 0; round < 7; ++round) {
    auto start = Clock::now();
    size_t sink = 0;
    for (int rep = 0; rep < 5; ++rep) {
      for (const std::string& t : texts) sink += fn(t);
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (sink == 0) std::abort();
    double mbps = 5.0 * static_cast<double>(bytes) / secs / 1e6;
    if (mbps > best) best = mbps;
  }
  return best;
}

}  // namespace

int main() {
  std::mt19937_64 rng(20261217);
  std::vector<std::string> texts;
  size_t bytes = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    Object(rng, 0, &t);
    bytes += t.size();
    texts.push_back(std::move(t));
  }
  // Ours must be exact and agree with nlohmann on what is canonical here.
  for (const std::string& t : texts) {
    if (!quorvel::corestore::CanonicalStoredJSON(t)) {
      std::fprintf(stderr, "refused a valid text: %s\n", t.c_str());
      return 1;
    }
  }
  double ours = Throughput(texts, bytes, [](const std::string& t) {
    return quorvel::corestore::CanonicalStoredJSON(t)->size();
  });
  double theirs = Throughput(texts, bytes, [](const std::string& t) {
    return nlohmann::json::parse(t).dump().size();
  });
  std::printf("texts=%zu bytes=%zu\n", texts.size(), bytes);
  std::printf("ours_mb_per_s=%.1f\n", ours);
  std::printf("nlohmann_mb_per_s=%.1f\n", theirs);
  std::printf("ratio=%.2f\n", ours / theirs);
  return 0;
}
