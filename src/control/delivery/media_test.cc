// Media conversion at dispatch time: Ogg Opus durations from crafted pages, voice notes and
// stickers made by the real ffmpeg, and ffmpeg stand-ins that fail, hang or write too much.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/encode.h>

#include <fstream>
#include <random>

#include "base/fs.h"
#include "control/delivery/internal/lane.h"
#include "control/mediajobs/sticker_canvas.h"
#include "testing/temp_dir.h"

namespace quorvel::delivery {
namespace {

base::Context Bg() { return base::Context::Background(); }

// One Ogg page with `granule` and `body`, laced into segments.
std::string Page(uint64_t granule, const std::string& body) {
  std::string p = "OggS";
  p.push_back(0);  // version
  p.push_back(0);  // header type
  for (int i = 0; i < 8; ++i) p.push_back(static_cast<char>(granule >> (8 * i)));
  p.append(12, '\0');  // serial, sequence, checksum
  std::string table;
  size_t left = body.size();
  do {
    size_t n = std::min<size_t>(left, 255);
    table.push_back(static_cast<char>(n));
    left -= n;
    if (n < 255) break;
  } while (true);
  p.push_back(static_cast<char>(table.size()));
  return p + table + body;
}

std::string Head(uint16_t preskip) {
  std::string h = "OpusHead";
  h.push_back(1);
  h.push_back(1);
  h.push_back(static_cast<char>(preskip & 0xff));
  h.push_back(static_cast<char>(preskip >> 8));
  h.append(7, '\0');
  return h;
}

constexpr uint64_t kNoPosition = ~uint64_t{0};

TEST(OpusDuration, ReadsPageHeadersOnly) {
  const std::string head = Page(0, Head(312));
  const struct {
    const char* name;
    std::string bytes;
    std::optional<uint32_t> seconds;
    std::string error;
  } kCases[] = {
      {"48,000 samples after the pre-skip", head + Page(48000 + 312, "audio"), 1u, ""},
      {"one sample more", head + Page(48000 + 313, "audio"), 2u, ""},
      {"the last position counts",
       head + Page(48000 + 312, "a") + Page(kNoPosition, "b") + Page(96000 + 312, "c"), 2u, ""},
      {"no page with a position", Page(kNoPosition, Head(312)) + Page(kNoPosition, "audio"),
       std::nullopt, "Ogg Opus stream has no audible samples"},
      {"nothing after the pre-skip", head + Page(312, "audio"), std::nullopt,
       "Ogg Opus stream has no audible samples"},
      {"no identification header", Page(0, "notopus") + Page(48000, "audio"), std::nullopt,
       "Ogg Opus stream has no audible samples"},
      {"stray bytes after a page", head + Page(48000 + 312, "audio") + std::string(10, 'x'),
       std::nullopt, "invalid Ogg page header"},
      {"a body shorter than its table",
       head + Page(48000 + 312, "audio").substr(0, Page(48000 + 312, "audio").size() - 2),
       std::nullopt, "truncated Ogg page body"},
      {"a truncated segment table", head + Page(48000, std::string(600, 'a')).substr(0, 28),
       std::nullopt, "truncated Ogg segment table"},
      {"a short identification header", Page(0, "OpusHead\x01\x01") + Page(48000, "a"),
       std::nullopt, "truncated Opus identification header"},
      {"a bad version", std::string("OggS\x01") + head.substr(5), std::nullopt,
       "invalid Ogg page header"},
      {"overflow", Page(0, Head(0)) + Page(kNoPosition - 1, "a"), std::nullopt,
       "Opus duration overflow"},
      {"beyond the provider's range", Page(0, Head(0)) + Page(48000ull * 4294967296ull, "a"),
       std::nullopt, "Opus duration exceeds provider range"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = OpusDuration(c.bytes);
    if (c.seconds) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.seconds);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

class Media : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("QUORVEL_FFMPEG_BINARY"); }
  void TearDown() override { ::unsetenv("QUORVEL_FFMPEG_BINARY"); }

  // An executable stand-in for ffmpeg running `script` under /bin/sh.
  std::string StandIn(const std::string& script) {
    const std::string path = dir_.Join("fake-ffmpeg");
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
    ::setenv("QUORVEL_FFMPEG_BINARY", path.c_str(), 1);
    return path;
  }

  std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    auto fd = base::fs::OpenPath(dir, O_RDONLY | O_DIRECTORY);
    if (!fd.ok()) return names;
    auto reader = base::fs::DirReader::Open(fd->get());
    if (!reader.ok()) return names;
    while (true) {
      auto more = reader->Next(64, &names);
      if (!more.ok() || !*more) break;
    }
    return names;
  }

  void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  testing::TempDir dir_;
  std::string home_ = dir_.path();
};

TEST_F(Media, VoiceNoteOfAToneMadeByFFmpeg) {
  const std::string tone = dir_.Join("tone.wav");
  ASSERT_TRUE(runMediaFFmpeg(Bg(), home_,
                             {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                              "-i", "sine=frequency=440:duration=1.5", tone})
                  .ok());
  auto voice = prepareVoice(Bg(), home_, tone);
  ASSERT_TRUE(voice.ok()) << voice.error().message();
  EXPECT_EQ(voice->seconds, 2u);
  EXPECT_EQ(voice->path.rfind(home_ + "/run/media/kelm-whatsapp-voice-", 0), 0u);
  EXPECT_TRUE(voice->path.ends_with(".ogg"));
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/run/media").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(voice->path.c_str(), &st), 0);
  voice->cleanup();
  EXPECT_NE(::stat(voice->path.c_str(), &st), 0);

  // A file without audio fails the conversion and leaves nothing behind.
  const std::string text = dir_.Join("notes.txt");
  WriteFile(text, "no audio here");
  auto refused = prepareVoice(Bg(), home_, text);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("media normalization failed: ", 0), 0u);
  EXPECT_TRUE(Entries(home_ + "/run/media").empty());
}

TEST_F(Media, FFmpegLookupBoundsAndErrors) {
  ::setenv("QUORVEL_FFMPEG_BINARY", dir_.Join("absent").c_str(), 1);
  EXPECT_EQ(runMediaFFmpeg(Bg(), home_, {"-version"}).message(),
            "media normalization requires the managed ffmpeg asset");

  // Standard error is kept to its first 2,000 bytes and shown to its first 500 characters.
  StandIn("/usr/bin/yes 'eeee' | /usr/bin/head -c 1000000 >&2; exit 3");
  base::Status failed = runMediaFFmpeg(Bg(), home_, {"-i", "x"});
  ASSERT_FALSE(failed.ok());
  const std::string message = failed.message();
  EXPECT_EQ(message.rfind("media normalization failed: child exited with status 3: eeee", 0), 0u)
      << message;
  EXPECT_EQ(message.size(), std::string("media normalization failed: child exited with status 3: ").size() + 500);

  // The environment is empty.
  StandIn("test -z \"$HOME$QUORVEL_FFMPEG_BINARY\" || exit 9");
  EXPECT_TRUE(runMediaFFmpeg(Bg(), home_, {}).ok());

  // An ended bound kills the whole group and reports the context's error.
  const std::string marker = dir_.Join("child.pid");
  StandIn("/bin/sleep 60 & echo $! > " + marker + "; wait");
  base::CancelScope bound = base::WithTimeout(Bg(), std::chrono::milliseconds(300));
  base::Status timed_out = runMediaFFmpeg(bound, home_, {});
  EXPECT_TRUE(timed_out.Is(base::ErrDeadlineExceeded)) << timed_out.message();
  std::ifstream pid_file(marker);
  pid_t grandchild = 0;
  pid_file >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Gone with its group (once whoever inherited it has reaped it).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::kill(grandchild, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    ::usleep(1000);
  }
  EXPECT_NE(::kill(grandchild, 0), 0);
}

// A flat or noisy 512 x 512 canvas.
mediajobs::Image Canvas(bool noise) {
  mediajobs::Image image{512, 512, std::vector<uint8_t>(512 * 512 * 4, 0)};
  std::mt19937 rng(3);
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = noise ? static_cast<uint8_t>(rng()) : 200;
    image.rgba[i + 1] = noise ? static_cast<uint8_t>(rng()) : 40;
    image.rgba[i + 2] = noise ? static_cast<uint8_t>(rng()) : 90;
    image.rgba[i + 3] = 255;
  }
  return image;
}

CanvasFn Supplied(bool noise) {
  return [noise](std::string_view, bool) -> base::Result<mediajobs::StickerCanvas> {
    return mediajobs::StickerCanvas{false, Canvas(noise)};
  };
}

TEST_F(Media, StickersFromTheirSourceOrACanvas) {
  // A native static sticker goes from its own path; nothing is made.
  mediajobs::Image flat = Canvas(false);
  uint8_t* encoded = nullptr;
  size_t size = WebPEncodeLosslessRGBA(flat.rgba.data(), 512, 512, 512 * 4, &encoded);
  ASSERT_GT(size, 0u);
  const std::string native = dir_.Join("native.webp");
  WriteFile(native, std::string(reinterpret_cast<const char*>(encoded), size));
  WebPFree(encoded);
  auto same = prepareSticker(Bg(), home_, native, false);
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_EQ(same->path, native);
  same->cleanup();
  EXPECT_EQ(::access(native.c_str(), F_OK), 0);
  EXPECT_TRUE(Entries(home_ + "/run/stickers").empty());
  // Generated, it needs a canvas, which this build does not make.
  auto generated = prepareSticker(Bg(), home_, native, true);
  ASSERT_FALSE(generated.ok());
  EXPECT_EQ(generated.error().message(), "sticker canvas is not available in this build");

  // A canvas that compresses well is encoded without loss in process.
  auto lossless = prepareStickerWith(Bg(), home_, native, false, Supplied(false));
  ASSERT_TRUE(lossless.ok()) << lossless.error().message();
  EXPECT_EQ(lossless->path.rfind(home_ + "/run/stickers/kelm-whatsapp-sticker-", 0), 0u);
  auto bytes = base::fs::OpenPath(lossless->path, O_RDONLY);
  ASSERT_TRUE(bytes.ok());
  std::string webp = *base::fs::ReadAtMost(bytes->get(), 1 << 20);
  EXPECT_EQ(webp.substr(0, 4), "RIFF");
  EXPECT_EQ(webp.substr(8, 8), "WEBPVP8L");
  lossless->cleanup();
  EXPECT_TRUE(Entries(home_ + "/run/stickers").empty());

  // Noise does not fit without loss: the ffmpeg ladder makes it fit.
  auto lossy = prepareStickerWith(Bg(), home_, native, false, Supplied(true));
  ASSERT_TRUE(lossy.ok()) << lossy.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(lossy->path.c_str(), &st), 0);
  EXPECT_GE(st.st_size, 1);
  EXPECT_LE(st.st_size, 102400);
  EXPECT_EQ(Entries(home_ + "/run/stickers").size(), 1u);  // the PNG is gone
  lossy->cleanup();

  // A ladder whose every step stays too large fails and leaves no file.
  StandIn("for a; do last=$a; done; /usr/bin/head -c 200000 /dev/zero > \"$last\"");
  auto too_large = prepareStickerWith(Bg(), home_, native, false, Supplied(true));
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().message(),
            "could not encode sticker below the provider static size limit");
  EXPECT_TRUE(Entries(home_ + "/run/stickers").empty());
}

TEST_F(Media, StickerSourcesAreBounded) {
  const std::string big = dir_.Join("big.bin");
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 52428800), 0);
  ::close(fd);
  // Exactly 50 MiB passes the size test (the canvas then refuses it).
  auto at_bound = prepareSticker(Bg(), home_, big, false);
  ASSERT_FALSE(at_bound.ok());
  EXPECT_EQ(at_bound.error().message(), "sticker canvas is not available in this build");
  ASSERT_EQ(::truncate(big.c_str(), 52428801), 0);
  auto over = prepareSticker(Bg(), home_, big, false);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "sticker source is not a bounded regular file");
  EXPECT_FALSE(prepareSticker(Bg(), home_, dir_.Join("absent"), false).ok());
}

}  // namespace
}  // namespace quorvel::delivery
