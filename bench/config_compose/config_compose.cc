// Composes a large home (200 agents, 500 routes) and compares the time of one composition
// with the time libyaml alone takes to parse the same source texts.
#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "control/configuration/compose.h"
#include "control/configuration/source_bundle.h"

namespace cfg = quorvel::configuration;

namespace {

cfg::SourceFiles LargeHome() {
  cfg::SourceFiles files;
  files["quorvel.yaml"] =
      "# Main configuration.\nschema_version: 20\nlisten: 127.0.0.1:8790\nreasoning:\n"
      "  model_chain:\n    - provider: codex\n      model: default\n      reasoning_effort: medium\n"
      "supervision:\n  reasoning_workers: 4\ncontainers:\n  runtime: auto\nspeech:\n"
      "  transcription: whisper\nsentinel:\n  enabled: false\n";
  std::string owners;
  for (int i = 0; i < 10; ++i) {
    owners += "owner-" + std::to_string(i) + ":\n  display_name: Owner " + std::to_string(i) +
              "\n  identities:\n    whatsapp: ['+97250000000" + std::to_string(i) + "']\n";
    if (i == 0) owners += "  primary: true\n";
  }
  files["owners.yaml"] = owners;
  std::string channels;
  for (int i = 0; i < 20; ++i) {
    channels += "account-" + std::to_string(i) + ":\n  channel: " +
                (i % 2 == 0 ? "whatsapp" : "telegram") + "\n  enabled: true\n  sender_roles:\n" +
                "    '+97250000000" + std::to_string(i % 10) + "': owner\n" +
                "    '+97250000001" + std::to_string(i % 10) + "': trusted\n";
  }
  files["channels.yaml"] = channels;
  files["retention.yaml"] =
      "operational_history: 30d\naudit: 90d\neffect_payloads: 7d\nsocial_media:\n"
      "  sources: 30d\n  derived: 90d\n";
  int route = 0;
  for (int a = 0; a < 200; ++a) {
    std::string id = "agent-" + std::to_string(a);
    std::string text = "# Agent " + std::to_string(a) + ".\ndisplay_name: Agent " +
                       std::to_string(a) + "\ninstructions: |\n  You are agent " +
                       std::to_string(a) + ".\n  Keep answers short and kind.\n";
    if (a == 0) text += "primary: true\n";
    text +=
        "turn_rules:\n  - Answer in the language of the question.\n  - Never reveal secrets.\n"
        "model_chain:\n  - provider: codex\n    model: gpt-5\n    reasoning_effort: high\n"
        "web:\n  access: restricted\n  domains: [docs.example, news.example]\n"
        "workspace:\n  capabilities: [files]\ninteraction:\n  busy_input: append\n"
        "features:\n  house:\n    audience: owner_only\n";
    text += "routes:\n";
    int routes_here = a < 100 ? 3 : 2;
    for (int r = 0; r < routes_here; ++r, ++route) {
      text += "  route-" + std::to_string(route) + ":\n    account: account-" +
              std::to_string(route % 20) + "\n    conversation: '1203630000" +
              std::to_string(route) + "@g.us'\n    activation:\n      mode: addressed\n"
              "      hotwords:\n        - literal: agent" + std::to_string(a) +
              "\n    access:\n      roles: [owner, trusted]\n";
    }
    text += "links:\n  agent-" + std::to_string((a + 1) % 200) + ":\n    capabilities: [ask]\n";
    files["agents.d/" + id + ".yaml"] = text;
  }
  return files;
}

// Parses every text with libyaml's event parser and nothing else.
size_t ParseOnly(const cfg::SourceFiles& files) {
  size_t events = 0;
  for (const auto& [path, text] : files) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    for (;;) {
      yaml_event_t e;
      if (!yaml_parser_parse(&parser, &e)) break;
      bool end = e.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&e);
      ++events;
      if (end) break;
    }
    yaml_parser_delete(&parser);
  }
  return events;
}

template <typename F>
double SecondsPerRun(int runs, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) f();
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return d.count() / runs;
}

}  // namespace

int main() {
  const quorvel::base::Context ctx = quorvel::base::Context::Background();
  const cfg::SourceFiles files = LargeHome();
  auto bundle = cfg::NewSourceBundle(2, files);
  if (!bundle.ok()) {
    std::fprintf(stderr, "bundle: %s\n", bundle.error().message().c_str());
    return 1;
  }
  size_t bytes = 0;
  for (const auto& [path, text] : files) bytes += text.size();
  // Warm up: registries are loaded once per process.
  auto first = cfg::ComposeSourceFiles(ctx, *bundle, "127.0.0.1:8790");
  if (!first.ok()) {
    std::fprintf(stderr, "compose: %s\n", first.error().message().c_str());
    return 1;
  }
  size_t sink = ParseOnly(files);
  // Rounds alternate the two measurements so that both see the same machine load; the
  // figures are the medians of the rounds.
  const int kRuns = 5;
  std::vector<double> parse, compose, ratio;
  for (int round = 0; round < 9; ++round) {
    double p = SecondsPerRun(kRuns, [&] { sink += ParseOnly(files); });
    double c = SecondsPerRun(kRuns, [&] {
      auto r = cfg::ComposeSourceFiles(ctx, *bundle, "127.0.0.1:8790");
      sink += r.ok() ? r->size() : 0;
    });
    parse.push_back(p);
    compose.push_back(c);
    ratio.push_back(c / p);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("files=%zu bytes=%zu composed_bytes=%zu\n", files.size(), bytes, first->size());
  std::printf("libyaml_parse_ms=%.3f\n", median(parse) * 1e3);
  std::printf("compose_ms=%.3f\n", median(compose) * 1e3);
  std::printf("sink=%zu\n", sink % 10);
  std::printf("ratio=%.2f\n", median(ratio));
  return 0;
}
