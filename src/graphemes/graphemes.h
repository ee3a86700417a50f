// Extended grapheme clusters (Unicode text segmentation): the units a person sees as one
// character. The reaction check of the delivery queue and the cutting of long texts into
// transport messages both segment with this one function, so that a cut never splits what
// the check counts as one character.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel::graphemes {

extern const base::Sentinel ErrInvalidUTF8;  // "text is not valid UTF-8"

// The byte offsets in `text` at which its extended grapheme clusters end, in order: the
// first cluster is text[0, ends[0]), the next text[ends[0], ends[1]) and so on; the last
// offset is text.size(). An empty text has no cluster. `ErrInvalidUTF8` when `text` is not
// valid UTF-8. Thread-safe.
base::Result<std::vector<size_t>> ClusterEnds(std::string_view text);

}  // namespace quorvel::graphemes
