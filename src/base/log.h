// Process output in three shapes: lifecycle events as one JSON object per line with an
// "event" key on standard output, refusals as one JSON object per line on standard error,
// and other diagnostics as one structured text line (date, time, level, message,
// key=value pairs) on standard error. The sink is injected so tests can read it.
// Secrets never reach a log: they live in `Secret` and have no field form here.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"

namespace quorvel::base {

// A JSON text inserted unchanged as a field value (it must be valid JSON).
struct RawJSON {
  std::string json;
};

using LogValue = std::variant<std::string, int64_t, uint64_t, bool, double, RawJSON>;
struct LogField {
  LogField(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  LogField(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  LogField(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  LogField(std::string_view k, int v) : key(k), value(static_cast<int64_t>(v)) {}
  LogField(std::string_view k, int64_t v) : key(k), value(v) {}
  LogField(std::string_view k, uint64_t v) : key(k), value(v) {}
  LogField(std::string_view k, bool v) : key(k), value(v) {}
  LogField(std::string_view k, double v) : key(k), value(v) {}
  LogField(std::string_view k, RawJSON v) : key(k), value(std::move(v)) {}
  std::string key;
  LogValue value;
};
using LogFields = std::vector<LogField>;

// Where lines go. Implementations are thread-safe and write each line whole.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Out(std::string_view line) = 0;  // standard output; `line` has no newline
  virtual void Err(std::string_view line) = 0;  // standard error; `line` has no newline
};

// The process's standard output and error.
LogSink& StdioSink();

// Keeps every line, for tests.
class CaptureSink final : public LogSink {
 public:
  void Out(std::string_view line) override;
  void Err(std::string_view line) override;
  std::vector<std::string> out() const;
  std::vector<std::string> err() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
};

// Thread-safe; cheap to copy.
class Logger {
 public:
  Logger() : Logger(StdioSink(), Clock::Real()) {}
  explicit Logger(LogSink& sink, Clock& clock = Clock::Real()) : sink_(&sink), clock_(&clock) {}

  // {"event":"<event>", fields...} on standard output.
  void Event(std::string_view event, const LogFields& fields = {}) const;
  // {fields...} on standard error.
  void Refusal(const LogFields& fields) const;
  // "YYYY-MM-DD HH:MM:SS.mmm LEVEL message key=value ..." on standard error.
  void Warn(std::string_view message, const LogFields& fields = {}) const;
  void Info(std::string_view message, const LogFields& fields = {}) const;

  // Formatting, exposed for callers that print through another channel.
  static std::string EventLine(std::string_view event, const LogFields& fields);
  static std::string JSONLine(const LogFields& fields);

 private:
  void Text(std::string_view level, std::string_view message, const LogFields& fields) const;
  LogSink* sink_;
  Clock* clock_;
};

}  // namespace quorvel::base
