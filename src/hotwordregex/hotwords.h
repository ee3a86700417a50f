// What the configuration's route hotwords need of this package: compiling a
// regular-expression hotword behind the `HotwordRegex` interface, and the normalization and
// word test that literal hotwords are compared with.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "hotwordregex/regexp.h"

namespace quorvel::hotwordregex {

// Compiles a regular-expression hotword: (context, pattern text) -> matcher.
using RegexCompiler = std::function<base::Result<std::shared_ptr<const HotwordRegex>>(
    const base::Context&, std::string_view)>;

// The `RegexCompiler` of the control service: `Compile`, with its errors unchanged.
base::Result<std::shared_ptr<const HotwordRegex>> CompileSourceHotwordRegex(
    const base::Context& ctx, std::string_view pattern);

// The normalized form literal hotwords and message texts are compared in: Unicode
// Normalization Form KC, then the default full lower-case mapping without language
// tailoring and without the final-sigma rule (every capital sigma becomes the ordinary
// small sigma), then runs of white space collapsed into one space, with none at either
// end. Invalid UTF-8 in `text` is read as U+FFFD. Thread-safe.
std::string normalizeHotword(std::string_view text);

// Whether a code point counts as a word character for literal hotwords: '_', letters
// (general category L), numbers (general category N) and Other_Alphabetic code points.
bool hotwordWord(int32_t c);

// Whether the normalized literal occurs in the normalized text on word boundaries: scanning
// from byte 0, each occurrence is accepted when, on each side, the literal's outer code
// point is not a word character, or the occurrence touches the end of the text, or the
// neighbouring code point is not a word character; a rejected occurrence resumes the scan
// after its end (overlapping occurrences are not tried). An empty literal never matches.
// Checks the context before each search and returns its error.
base::Result<bool> LiteralHotwordMatches(const base::Context& ctx, std::string_view text,
                                         std::string_view literal);

}  // namespace quorvel::hotwordregex
