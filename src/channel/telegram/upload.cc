// Uploads: the choice of method and a multipart form produced while the HTTP layer pulls
// the request body, so the file is never held in memory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/random.h"
#include "base/text.h"
#include "channel/telegram/client.h"
#include "channel/telegram/internal/request.h"

namespace quorvel::telegram {

namespace {

std::string_view LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string Extension(std::string_view path) {
  std::string_view name = LastElement(path);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view x : set) {
    if (s == x) return true;
  }
  return false;
}

// The form's file name: the path's last element without double quotes, CR or LF.
std::string FormFileName(std::string_view path) {
  std::string out;
  for (char c : LastElement(path)) {
    if (c != '"' && c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The multipart form of one upload, produced piece by piece as the body is pulled: the
// chat fields, the caption, the file part's head, the file's bytes and the closing line.
class Form {
 public:
  Form(std::string_view chat, std::string field, std::string filename,
       std::optional<std::string_view> mime_type, std::optional<std::string_view> caption,
       int fd, std::string boundary)
      : chat_(chat),
        field_(std::move(field)),
        filename_(std::move(filename)),
        mime_type_(mime_type ? std::string(*mime_type) : "application/octet-stream"),
        caption_(caption ? std::optional<std::string>(*caption) : std::nullopt),
        fd_(fd),
        boundary_(std::move(boundary)) {}

  base::Result<size_t> Pull(char* buf, size_t cap) {
    for (;;) {
      if (sent_ < pending_.size()) {
        size_t n = std::min(cap, pending_.size() - sent_);
        std::memcpy(buf, pending_.data() + sent_, n);
        sent_ += n;
        return n;
      }
      pending_.clear();
      sent_ = 0;
      switch (stage_) {
        case Stage::kHead: {
          // The address is read only now, after the request head went out.
          QUORVEL_ASSIGN_OR_RETURN(ChatTarget target, Destination(chat_));
          Part("chat_id", target.ChatID);
          if (target.Thread) Part("message_thread_id", std::to_string(*target.Thread));
          if (caption_) Part("caption", *caption_);
          Open();
          pending_ += "Content-Disposition: form-data; name=\"" + field_ + "\"; filename=\"" +
                      filename_ + "\"\r\nContent-Type: " + mime_type_ + "\r\n\r\n";
          stage_ = Stage::kFile;
          break;
        }
        case Stage::kFile: {
          ssize_t n;
          do {
            n = ::read(fd_, buf, cap);
          } while (n < 0 && errno == EINTR);
          if (n < 0) return base::fs::SystemError("read upload", errno);
          if (n > 0) return static_cast<size_t>(n);
          pending_ = "\r\n--" + boundary_ + "--\r\n";
          stage_ = Stage::kDone;
          break;
        }
        case Stage::kDone:
          return size_t{0};
      }
    }
  }

 private:
  enum class Stage { kHead, kFile, kDone };
  // The boundary line before a part: the first without a leading CRLF.
  void Open() {
    pending_ += first_ ? "--" : "\r\n--";
    pending_ += boundary_ + "\r\n";
    first_ = false;
  }
  void Part(std::string_view name, std::string_view value) {
    Open();
    pending_ += "Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n";
    pending_ += value;
  }

  std::string_view chat_;
  std::string field_;
  std::string filename_;
  std::string mime_type_;
  std::optional<std::string> caption_;
  int fd_;
  std::string boundary_;
  Stage stage_ = Stage::kHead;
  bool first_ = true;
  std::string pending_;
  size_t sent_ = 0;
};

}  // namespace

UploadMethod uploadMethod(std::string_view path, std::optional<std::string_view> mime_type,
                          bool voice) {
  const std::string ext = Extension(path);
  std::string_view kind;
  if (mime_type) kind = base::TrimSpace(mime_type->substr(0, mime_type->find(';')));
  if (voice && (OneOf(ext, {"ogg", "opus"}) || OneOf(kind, {"audio/ogg", "audio/opus"}))) {
    return {"sendVoice", "voice"};
  }
  if (kind.substr(0, 6) == "audio/" || OneOf(ext, {"wav", "mp3", "m4a", "aac", "flac"})) {
    return {"sendAudio", "audio"};
  }
  if (OneOf(kind, {"image/png", "image/jpeg"}) || OneOf(ext, {"png", "jpg", "jpeg"})) {
    return {"sendPhoto", "photo"};
  }
  if (kind == "image/gif" || ext == "gif") return {"sendAnimation", "animation"};
  if (kind.substr(0, 6) == "video/" || OneOf(ext, {"mp4", "webm", "mov"})) {
    return {"sendVideo", "video"};
  }
  return {"sendDocument", "document"};
}

base::Result<std::string> Client::SendFile(const base::Context& ctx, std::string_view chat_address,
                                           const std::string& path,
                                           std::optional<std::string_view> mime_type,
                                           std::optional<std::string_view> caption,
                                           UploadFlags flags) const {
  UploadMethod choice = flags.sticker    ? UploadMethod{"sendSticker", "sticker"}
                        : flags.document ? UploadMethod{"sendDocument", "document"}
                                         : uploadMethod(path, mime_type, flags.voice);
  // The MIME type goes into a part header as given; a line break there would let it add
  // headers or parts of its own.
  if (mime_type && HasControl(*mime_type)) return RequestFailure("unavailable", false, 0);
  auto file = base::fs::OpenAtFollow(AT_FDCWD, path, O_RDONLY);
  if (!file.ok()) return RequestFailure("open upload", false, 0);
  unsigned char random[16];
  if (!base::RandomBytes(random, sizeof random).ok()) {
    return RequestFailure("unavailable", false, 0);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string boundary;
  for (unsigned char b : random) {
    boundary.push_back(kHex[b >> 4]);
    boundary.push_back(kHex[b & 15]);
  }
  Form form(chat_address, choice.field, FormFileName(path), mime_type, caption, file->get(),
            boundary);
  Body body;
  body.stream = [&form](char* buf, size_t cap) { return form.Pull(buf, cap); };
  body.content_type = "multipart/form-data; boundary=" + boundary;
  return invoke(ctx, choice.method, std::move(body));
}

}  // namespace quorvel::telegram
