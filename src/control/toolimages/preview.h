// Tool image previews as far as stored tool results and text-only models need them: a
// result is retained, or shown to a model, without any embedded preview. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::toolimages {

// A tool result that is not exactly one valid JSON value.
extern const base::Sentinel ErrToolResult;  // "invalid tool result"

// `WithoutPreview`: the same JSON value, as canonical stored JSON, with every preview key
// ("_quorvel_image", "_quorvel_images" and the older "_kelm_image_path", "_kelm_image_mime",
// "_kelm_image_remove_after_read") removed at any depth; an object that lost one gains a
// "visual_preview" record saying the preview was not retained. `ErrToolResult` for a result
// that does not decode (a repeated member name included).
base::Result<std::string> WithoutPreview(std::string_view output_json);

// `ForModel` for a model that takes no images: the tool's output as the model reads it,
// every preview removed as by `WithoutPreview`, and an object that lost one saying in its
// "visual_preview" that nothing was attached ("provider_is_text_only"). No image is ever
// returned. `ErrToolResult` for an output that does not decode. The tool name and its
// arguments decide which previews may be attached for image-capable models only.
base::Result<std::string> ForModel(std::string_view tool, std::string_view arguments,
                                   std::string_view output_json);

}  // namespace quorvel::toolimages
