// The sticker canvas of media generation: what a sticker source must become before it can
// go out as a native sticker (a static 512 x 512 WebP of at most 100 KiB).
//
// This build makes no canvas of its own yet: a source that already is a native sticker and
// was not generated is used as it is; every other source is refused with "sticker canvas is
// not available in this build". Media generation grows here (subject detection, background
// removal, scaling onto the canvas).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel::mediajobs {

inline constexpr int kStickerSide = 512;
inline constexpr size_t kMaxStickerSource = 52428800;         // 50 MiB
inline constexpr size_t kMaxStaticStickerBytes = 102400;      // 100 KiB
inline constexpr size_t kMaxAnimatedStickerBytes = 512000;    // 500 KiB

// An RGBA image, rows top to bottom, 4 bytes a pixel.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

struct StickerCanvas {
  bool use_source = false;  // the source bytes are a valid native sticker already
  Image image;              // the canvas otherwise
};

// "sticker source exceeds 50 MiB"; "animated sticker must already satisfy native
// dimensions and size" for an animated WebP that is not a native sticker; "sticker canvas
// is not available in this build" for every other source that is not one. Thread-safe.
base::Result<StickerCanvas> WhatsAppStickerCanvas(std::string_view source, bool generated);

}  // namespace quorvel::mediajobs
