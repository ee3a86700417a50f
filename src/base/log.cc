#include "base/log.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <ctime>

#include "base/json_writer.h"

namespace quorvel::base {
namespace {

class Stdio final : public LogSink {
 public:
  void Out(std::string_view line) override { Write(STDOUT_FILENO, line); }
  void Err(std::string_view line) override { Write(STDERR_FILENO, line); }

 private:
  void Write(int fd, std::string_view line) {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    std::lock_guard<std::mutex> lock(mu_);
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
      if (n <= 0) return;  // nothing sensible to do when the log is gone
      done += static_cast<size_t>(n);
    }
  }
  std::mutex mu_;
};

void WriteValue(json::Writer& w, const LogValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(x);
        } else {
          w.Raw(x.json);
        }
      },
      v);
}

void AppendTextValue(std::string* out, const LogValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    bool plain = !s->empty();
    for (char c : *s) {
      if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) {
        plain = false;
        break;
      }
    }
    if (plain) {
      out->append(*s);
    } else {
      json::AppendQuoted(out, *s);
    }
    return;
  }
  json::Writer w;
  WriteValue(w, v);
  out->append(w.str());
}

}  // namespace

LogSink& StdioSink() {
  static Stdio* sink = new Stdio();  // intentionally never destroyed
  return *sink;
}

void CaptureSink::Out(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  out_.emplace_back(line);
}

void CaptureSink::Err(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  err_.emplace_back(line);
}

std::vector<std::string> CaptureSink::out() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::vector<std::string> CaptureSink::err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

std::string Logger::EventLine(std::string_view event, const LogFields& fields) {
  json::Writer w;
  w.BeginObject().Key("event").String(event);
  for (const LogField& f : fields) {
    w.Key(f.key);
    WriteValue(w, f.value);
  }
  w.EndObject();
  return w.Take();
}

std::string Logger::JSONLine(const LogFields& fields) {
  json::Writer w;
  w.BeginObject();
  for (const LogField& f : fields) {
    w.Key(f.key);
    WriteValue(w, f.value);
  }
  w.EndObject();
  return w.Take();
}

void Logger::Event(std::string_view event, const LogFields& fields) const {
  sink_->Out(EventLine(event, fields));
}

void Logger::Refusal(const LogFields& fields) const { sink_->Err(JSONLine(fields)); }

void Logger::Warn(std::string_view message, const LogFields& fields) const {
  Text("WARN", message, fields);
}

void Logger::Info(std::string_view message, const LogFields& fields) const {
  Text("INFO", message, fields);
}

void Logger::Text(std::string_view level, std::string_view message,
                  const LogFields& fields) const {
  auto now = clock_->WallNow();
  auto since = now.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char head[64];
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  std::string line(head);
  line.append(level);
  line.push_back(' ');
  line.append(message);
  for (const LogField& f : fields) {
    line.push_back(' ');
    line.append(f.key);
    line.push_back('=');
    AppendTextValue(&line, f.value);
  }
  sink_->Err(line);
}

}  // namespace quorvel::base
