// Strict runner codec against plain protobuf serialisation, in the same run: a large start
// request and a stream of run events are encoded and decoded by both, and the last line
// is the strict throughput divided by the plain throughput.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "runner/wire/codec.h"

namespace v1 = quorvel::experiment::runner::v1;

namespace {

using Clock = std::chrono::steady_clock;

void Object(v1::StructuredValue* v, int depth, int width) {
  auto* o = v->mutable_object();
  for (int i = 0; i < width; ++i) {
    auto* e = o->add_entries();
    e->set_key("key_" + std::to_string(i));
    if (depth > 0) {
      Object(e->mutable_value(), depth - 1, width);
    } else if (i % 3 == 0) {
      e->mutable_value()->set_text("value text " + std::to_string(i));
    } else if (i % 3 == 1) {
      e->mutable_value()->set_unsigned_integer(static_cast<uint64_t>(i) * 1000);
    } else {
      e->mutable_value()->set_double_value(i * 0.25);
    }
  }
}

v1::Authority Authority() {
  v1::Authority a;
  a.set_run_id("11111111-1111-4111-8111-111111111111");
  a.set_capability("kelm-run-v1.99999999-9999-4999-8999-999999999999." + std::string(64, 'a'));
  a.set_run_start_candidate_digest(std::string(64, 'b'));
  return a;
}

v1::StartRequest LargeStart() {
  v1::StartRequest s;
  s.set_schema_version(1);
  *s.mutable_authority() = Authority();
  s.mutable_thread_key()->set_account_id("telegram:main");
  s.mutable_thread_key()->set_chat_id("chat-42");
  s.mutable_thread_key()->set_agent_id("assistant");
  auto* c = s.mutable_candidate();
  c->set_schema_version(1);
  c->set_candidate_id("22222222-2222-4222-8222-222222222222");
  c->set_run_id(s.authority().run_id());
  auto* in = c->mutable_proposed_input();
  in->set_input_id("44444444-4444-4444-8444-444444444444");
  for (uint32_t i = 0; i < 16; ++i) in->add_content_part_ordinals(i);
  Object(c->mutable_structured_material(), 2, 12);
  std::string prompt;
  for (int i = 0; i < 60000; ++i) prompt += "The conversation so far, line " + std::to_string(i) + ".\n";
  c->mutable_rendered_material()->set_renderer_version("kelm.context.v1");
  c->mutable_rendered_material()->mutable_blob()->set_byte_size(prompt.size());
  auto* x = s.mutable_execution();
  x->set_schema_version(1);
  x->set_context_epoch(7);
  x->set_instructions(std::string(20000, 'i'));
  x->mutable_resolved_candidate_blob()->set_text(prompt);
  x->set_timeout_ms(600000);
  for (int t = 0; t < 64; ++t) Object(x->add_dynamic_tools(), 2, 6);
  for (int t = 0; t < 32; ++t) {
    auto* e = s.add_trace_context();
    e->set_key("trace-" + std::to_string(t));
    e->set_value(std::string(40, 't'));
  }
  return s;
}

std::vector<v1::RunEvent> Events() {
  std::vector<v1::RunEvent> out;
  for (uint64_t i = 1; i <= 20000; ++i) {
    v1::RunEvent e;
    e.set_event_sequence(i);
    switch (i % 4) {
      case 0: {
        auto* p = e.mutable_progress();
        p->set_schema_version(1);
        *p->mutable_authority() = Authority();
        p->set_sequence(i);
        p->set_message("Working on step " + std::to_string(i));
        break;
      }
      case 1:
      case 2: {
        auto* d = e.mutable_text_delta();
        d->set_schema_version(1);
        *d->mutable_authority() = Authority();
        d->set_sequence(i);
        d->set_delta(std::string(200, 'd'));
        break;
      }
      default: {
        auto* t = e.mutable_tool_call();
        t->set_schema_version(1);
        *t->mutable_authority() = Authority();
        t->set_sequence(i);
        t->set_call_id("88888888-8888-4888-8888-888888888888");
        t->set_agent_id("assistant");
        t->set_tool_name("web_search");
        Object(t->mutable_arguments(), 1, 5);
        t->set_tool_call_digest(std::string(64, 'c'));
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

template <typename F>
double Best(int rounds, F&& f) {
  double best = 1e100;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  quorvel::wire::FullCodec codec;
  const v1::StartRequest start = LargeStart();
  const std::vector<v1::RunEvent> events = Events();
  size_t bytes = start.ByteSizeLong() * 10;
  for (const auto& e : events) bytes += e.ByteSizeLong();
  bool failed = false;

  auto strict = [&] {
    for (int i = 0; i < 10; ++i) {
      auto b = codec.Marshal(start);
      v1::StartRequest back;
      failed |= !b.ok() || !codec.Unmarshal(*b, &back).ok();
    }
    v1::RunEvent back;
    for (const auto& e : events) {
      auto b = codec.Marshal(e);
      failed |= !b.ok() || !codec.Unmarshal(*b, &back).ok();
    }
  };
  auto plain = [&] {
    for (int i = 0; i < 10; ++i) {
      std::string b;
      v1::StartRequest back;
      failed |= !start.SerializeToString(&b) || !back.ParseFromString(b);
    }
    v1::RunEvent back;
    for (const auto& e : events) {
      std::string b;
      failed |= !e.SerializeToString(&b) || !back.ParseFromString(b);
    }
  };
  strict();  // warm up
  plain();
  double t_plain = Best(5, plain);
  double t_strict = Best(5, strict);
  if (failed) {
    std::fprintf(stderr, "a message failed to round-trip\n");
    return 1;
  }
  double mb = static_cast<double>(bytes) / (1 << 20);
  std::printf("start request: %zu bytes; %zu run events\n", start.ByteSizeLong(), events.size());
  std::printf("plain protobuf: %.1f MiB/s\n", mb / t_plain);
  std::printf("strict codec:   %.1f MiB/s\n", mb / t_strict);
  std::printf("ratio=%.3f\n", t_plain / t_strict);
  return 0;
}
