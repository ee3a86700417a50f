#include "control/mediajobs/sticker_canvas.h"

#include <webp/decode.h>

namespace quorvel::mediajobs {

base::Result<StickerCanvas> WhatsAppStickerCanvas(std::string_view source, bool generated) {
  if (source.size() > kMaxStickerSource) return base::Error::Message("sticker source exceeds 50 MiB");
  WebPBitstreamFeatures features;
  const bool webp = WebPGetFeatures(reinterpret_cast<const uint8_t*>(source.data()), source.size(),
                                    &features) == VP8_STATUS_OK;
  const bool native = webp && features.width == kStickerSide && features.height == kStickerSide;
  if (webp && features.has_animation) {
    if (native && !generated && source.size() <= kMaxAnimatedStickerBytes) {
      return StickerCanvas{true, {}};
    }
    return base::Error::Message("animated sticker must already satisfy native dimensions and size");
  }
  if (native && !generated && source.size() <= kMaxStaticStickerBytes) return StickerCanvas{true, {}};
  return base::Error::Message("sticker canvas is not available in this build");
}

}  // namespace quorvel::mediajobs
