// Media conversion at dispatch time: ffmpeg runs, voice notes and their measured duration,
// and native stickers.
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/encode.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/fs.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "control/delivery/internal/lane.h"
#include "control/mediajobs/sticker_canvas.h"
#include "control/runtimeownership/supervised_command.h"

namespace quorvel::delivery {

namespace {

constexpr auto kFFmpegBound = std::chrono::seconds(120);
constexpr size_t kStderrKept = 2000;
constexpr size_t kStderrShown = 500;
constexpr size_t kMaxVoiceBytes = 104857600;
constexpr int kLadder[] = {90, 80, 70, 60, 50, 40, 30, 20, 10, 1};

bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The executable: the variable when set, else the managed asset, else the search path.
std::string ffmpegPath(const std::string& home) {
  const char* env = ::getenv("QUORVEL_FFMPEG_BINARY");
  if (env != nullptr && *env != '\0') return env;
  const std::string managed = home + "/tools/ffmpeg/current/ffmpeg";
  if (regularFile(managed)) return managed;
  const char* search = ::getenv("PATH");
  std::string_view dirs = search != nullptr ? search : "";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/ffmpeg";
    if (regularFile(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The first 2,000 bytes of what the child writes to its standard error; the rest is read and
// dropped so that the child never blocks on a full pipe.
class ErrorTail {
 public:
  ErrorTail() = default;
  base::Status Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::fs::SystemError("pipe", errno);
    read_ = base::fs::Fd(fds[0]);
    write_ = base::fs::Fd(fds[1]);
    // Only our end polls; the child writes as to any pipe.
    int flags = ::fcntl(fds[0], F_GETFL);
    if (flags < 0 || ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) != 0) {
      return base::fs::SystemError("pipe mode", errno);
    }
    reader_ = std::thread([this] { Drain(); });
    return base::Status();
  }
  int write_end() const { return write_.get(); }
  // Our copy of the write end goes once the child holds its own.
  void CloseWriteEnd() { write_.Close().IgnoreError(); }
  // Waits until the output closed or `ctx` ended, then stops reading.
  void Finish(const base::Context& ctx) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      base::WaitUntil(ctx, lock, cv_, [this] { return closed_; }).IgnoreError();
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  ~ErrorTail() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  // `Write` of the buffer: keeps what still fits, always reports the whole input written.
  size_t Write(const char* data, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    if (data_.size() < kStderrKept) data_.append(data, std::min(n, kStderrKept - data_.size()));
    return n;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return data_;
  }

 private:
  void Drain() {
    char buffer[4096];
    while (!stop_) {
      pollfd p{read_.get(), POLLIN, 0};
      int ready = ::poll(&p, 1, 20);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      ssize_t n = ::read(read_.get(), buffer, sizeof buffer);
      if (n > 0) {
        Write(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      break;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  base::fs::Fd read_, write_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;     // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// At most `limit` code points of `text` with invalid UTF-8 replaced by U+FFFD.
std::string shown(const std::string& text, size_t limit) {
  std::string out;
  size_t pos = 0;
  for (size_t n = 0; n < limit && pos < text.size(); ++n) {
    base::json::AppendUTF8(&out, static_cast<char32_t>(base::NextCodePoint(text, &pos)));
  }
  return out;
}

// A new empty file in `dir` named `prefix` + random + `suffix`, mode 0600.
base::Result<std::string> tempFile(const std::string& dir, const std::string& prefix,
                                   const std::string& suffix) {
  std::string pattern = dir + "/" + prefix + "XXXXXX" + suffix;
  int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return base::fs::SystemError("create " + prefix + "file", errno);
  base::fs::Fd owned(fd);
  QUORVEL_RETURN_IF_ERROR(base::fs::Chmod(fd, 0600));
  QUORVEL_RETURN_IF_ERROR(owned.Close());
  return pattern;
}

// `path` and its parents as directories, the last one with mode 0700.
base::Status workDirectory(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::fs::SystemError("create " + prefix, errno);
    }
  }
  if (::chmod(path.c_str(), 0700) != 0) return base::fs::SystemError("chmod " + path, errno);
  return base::Status();
}

base::Result<std::string> readBounded(const std::string& path, size_t limit) {
  QUORVEL_ASSIGN_OR_RETURN(base::fs::Fd fd, base::fs::OpenPath(path, O_RDONLY));
  return base::fs::ReadAtMost(fd.get(), limit);
}

base::Status writeFile(const std::string& path, std::string_view bytes) {
  QUORVEL_ASSIGN_OR_RETURN(base::fs::Fd fd, base::fs::OpenPath(path, O_WRONLY | O_TRUNC));
  QUORVEL_RETURN_IF_ERROR(base::fs::WriteAll(fd.get(), bytes));
  return fd.Close();
}

}  // namespace

base::Status runMediaFFmpeg(const base::Context& ctx, const std::string& home,
                            const std::vector<std::string>& args) {
  const std::string path = ffmpegPath(home);
  if (path.empty() || !regularFile(path)) {
    return base::Error::Message("media normalization requires the managed ffmpeg asset");
  }
  base::CancelScope bound = base::WithTimeout(ctx, kFFmpegBound);
  ErrorTail tail;
  QUORVEL_RETURN_IF_ERROR(tail.Open());
  runtimeownership::SupervisedCommand command;
  command.path = path;
  command.argv.push_back(path);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.stdin_fd = -1;
  command.stdout_fd = -1;
  command.stderr_fd = tail.write_end();
  auto started = runtimeownership::SupervisedProcess::Start(command);
  tail.CloseWriteEnd();
  auto failed = [&](base::Error run) {
    std::string message = "media normalization failed: " + run.message() + ": " +
                          shown(tail.Text(), kStderrShown);
    return base::Error::Opaque(std::move(message), {std::move(run)});
  };
  base::CancelScope drain = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(1));
  if (!started.ok()) {
    tail.Finish(drain);
    return failed(std::move(started).error());
  }
  std::shared_ptr<runtimeownership::SupervisedProcess> child = *started;
  base::Status waited = child->Wait(bound);
  if (!waited.ok()) {
    // The bound ended: the whole group goes, and its end is awaited.
    child->SignalGroup(SIGKILL).IgnoreError();
    base::CancelScope reap = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(5));
    child->Wait(reap).IgnoreError();
    tail.Finish(drain);
    return bound.context().Err();
  }
  tail.Finish(drain);
  base::Status exit = child->Exit();
  if (!exit.ok()) {
    if (base::Status s = bound.context().Err(); !s.ok()) return s;
    return failed(exit.error());
  }
  return base::Status();
}

base::Result<uint32_t> opusDuration(std::string_view b) {
  uint16_t preskip = 0;
  uint64_t last = 0;
  bool head = false;
  bool end = false;
  size_t at = 0;
  auto le16 = [&](size_t i) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[i]) | static_cast<uint8_t>(b[i + 1]) << 8);
  };
  while (at < b.size()) {
    if (b.size() - at < 27 || b.substr(at, 4) != "OggS" || b[at + 4] != 0) {
      return base::Error::Message("invalid Ogg page header");
    }
    uint64_t granule = 0;
    for (int i = 7; i >= 0; --i) granule = granule << 8 | static_cast<uint8_t>(b[at + 6 + i]);
    const size_t segments = static_cast<uint8_t>(b[at + 26]);
    const size_t body = at + 27 + segments;
    if (body > b.size()) return base::Error::Message("truncated Ogg segment table");
    size_t length = 0;
    for (size_t i = 0; i < segments; ++i) length += static_cast<uint8_t>(b[at + 27 + i]);
    if (body + length > b.size()) return base::Error::Message("truncated Ogg page body");
    if (!head && b.substr(body, std::min<size_t>(length, 8)) == "OpusHead") {
      if (length < 12) return base::Error::Message("truncated Opus identification header");
      preskip = le16(body + 10);
      head = true;
    }
    if (granule != ~uint64_t{0}) {
      last = granule;
      end = true;
    }
    at = body + length;
  }
  if (!head || !end || last <= preskip) {
    return base::Error::Message("Ogg Opus stream has no audible samples");
  }
  const uint64_t samples = last - preskip;
  if (samples > ~uint64_t{0} - 47999) return base::Error::Message("Opus duration overflow");
  const uint64_t seconds = (samples + 47999) / 48000;
  if (seconds > 4294967295u) return base::Error::Message("Opus duration exceeds provider range");
  return static_cast<uint32_t>(seconds);
}

base::Result<uint32_t> OpusDuration(std::string_view bytes) { return opusDuration(bytes); }

base::Result<Prepared> prepareVoice(const base::Context& ctx, const std::string& home,
                                    const std::string& source) {
  const std::string dir = home + "/run/media";
  QUORVEL_RETURN_IF_ERROR(workDirectory(dir));
  QUORVEL_ASSIGN_OR_RETURN(std::string path, tempFile(dir, "kelm-whatsapp-voice-", ".ogg"));
  Prepared out{path, 0, [path] { ::unlink(path.c_str()); }};
  auto fail = [&](base::Error err) -> base::Result<Prepared> {
    out.cleanup();
    return err;
  };
  base::Status ran = runMediaFFmpeg(
      ctx, home,
      {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", source, "-map", "0:a:0", "-vn",
       "-sn", "-dn", "-c:a", "libopus", "-application", "voip", "-b:a", "32k", "-vbr", "on", "-ac",
       "1", "-ar", "48000", "-avoid_negative_ts", "make_zero", "-map_metadata", "-1", "-f", "ogg",
       path});
  if (!ran.ok()) return fail(ran.error());
  auto bytes = readBounded(path, kMaxVoiceBytes + 1);
  if (!bytes.ok()) return fail(bytes.error());
  if (bytes->size() > kMaxVoiceBytes) {
    return fail(base::Error::Message("normalized voice note exceeds 100 MiB"));
  }
  auto seconds = opusDuration(*bytes);
  if (!seconds.ok()) return fail(seconds.error());
  out.seconds = *seconds;
  return out;
}

base::Result<Prepared> prepareStickerWith(const base::Context& ctx, const std::string& home,
                                          const std::string& source, bool generated,
                                          const CanvasFn& canvas_of) {
  QUORVEL_ASSIGN_OR_RETURN(base::fs::Fd fd, base::fs::OpenPath(source, O_RDONLY));
  QUORVEL_ASSIGN_OR_RETURN(struct stat st, base::fs::Fstat(fd.get()));
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > mediajobs::kMaxStickerSource) {
    return base::Error::Message("sticker source is not a bounded regular file");
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string bytes,
                           base::fs::ReadAtMost(fd.get(), mediajobs::kMaxStickerSource + 1));
  QUORVEL_RETURN_IF_ERROR(fd.Close());
  if (bytes.size() > mediajobs::kMaxStickerSource) {
    return base::Error::Message("sticker source is not a bounded regular file");
  }
  QUORVEL_ASSIGN_OR_RETURN(mediajobs::StickerCanvas canvas, canvas_of(bytes, generated));
  if (canvas.use_source) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    return Prepared{source, 0, [] {}};
  }
  const mediajobs::Image& image = canvas.image;
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4) {
    return base::Error::Message("sticker canvas is malformed");
  }
  const std::string dir = home + "/run/stickers";
  QUORVEL_RETURN_IF_ERROR(workDirectory(dir));
  QUORVEL_ASSIGN_OR_RETURN(std::string path, tempFile(dir, "kelm-whatsapp-sticker-", ".webp"));
  Prepared out{path, 0, [path] { ::unlink(path.c_str()); }};
  auto fail = [&](base::Error err) -> base::Result<Prepared> {
    out.cleanup();
    return err;
  };
  uint8_t* encoded = nullptr;
  size_t size = WebPEncodeLosslessRGBA(image.rgba.data(), image.width, image.height,
                                       image.width * 4, &encoded);
  if (size == 0 || encoded == nullptr) return fail(base::Error::Message("encode lossless sticker"));
  std::string webp(reinterpret_cast<const char*>(encoded), size);
  WebPFree(encoded);
  if (webp.size() <= mediajobs::kMaxStaticStickerBytes) {
    if (base::Status s = writeFile(path, webp); !s.ok()) return fail(s.error());
    if (base::Status s = ctx.Err(); !s.ok()) return fail(s.error());
    return out;
  }

  // Too large without loss: a lossy ladder through ffmpeg from a normalised PNG.
  auto png = tempFile(dir, "kelm-whatsapp-sticker-", ".png");
  if (!png.ok()) return fail(png.error());
  const std::string png_path = *png;
  struct RemovePNG {
    std::string path;
    ~RemovePNG() { ::unlink(path.c_str()); }
  } remove_png{png_path};
  png_image header{};
  header.version = PNG_IMAGE_VERSION;
  header.width = static_cast<png_uint_32>(image.width);
  header.height = static_cast<png_uint_32>(image.height);
  header.format = PNG_FORMAT_RGBA;
  if (png_image_write_to_file(&header, png_path.c_str(), 0, image.rgba.data(), 0, nullptr) == 0) {
    std::string why = header.message;
    png_image_free(&header);
    return fail(base::Error::Message("write sticker PNG: " + why));
  }
  for (int quality : kLadder) {
    base::Status ran = runMediaFFmpeg(
        ctx, home,
        {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", png_path, "-frames:v", "1",
         "-c:v", "libwebp", "-lossless", "0", "-q:v", std::to_string(quality), "-map_metadata",
         "-1", path});
    if (!ran.ok()) return fail(ran.error());
    struct stat result {};
    if (::stat(path.c_str(), &result) != 0) return fail(base::fs::SystemError("stat sticker", errno));
    if (result.st_size >= 1 && static_cast<uint64_t>(result.st_size) <= mediajobs::kMaxStaticStickerBytes) {
      return out;
    }
  }
  return fail(base::Error::Message("could not encode sticker below the provider static size limit"));
}

base::Result<Prepared> prepareSticker(const base::Context& ctx, const std::string& home,
                                      const std::string& source, bool generated) {
  return prepareStickerWith(ctx, home, source, generated, mediajobs::WhatsAppStickerCanvas);
}

}  // namespace quorvel::delivery
