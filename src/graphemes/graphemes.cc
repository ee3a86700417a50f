#include "graphemes/graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <memory>

#include "base/json_reader.h"

namespace quorvel::graphemes {

const base::Sentinel ErrInvalidUTF8("text is not valid UTF-8");

namespace {

// One character break iterator per thread: making one loads the rules, so it is reused, and
// an iterator holds the text it walks, so threads do not share one.
icu::BreakIterator* ThreadIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  return iterator.get();
}

}  // namespace

base::Result<std::vector<size_t>> ClusterEnds(std::string_view text) {
  if (!base::json::ValidUTF8(text)) return ErrInvalidUTF8;
  std::vector<size_t> ends;
  if (text.empty()) return ends;
  icu::BreakIterator* it = ThreadIterator();
  if (it == nullptr) return base::Error::Message("grapheme segmentation is unavailable");
  UErrorCode status = U_ZERO_ERROR;
  // Over UTF-8 text, the iterator's positions are byte offsets.
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return base::Error::Message("grapheme segmentation is unavailable");
  it->setText(ut, status);
  if (U_FAILURE(status)) {
    utext_close(ut);
    return base::Error::Message("grapheme segmentation is unavailable");
  }
  it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
    ends.push_back(static_cast<size_t>(end));
  }
  // The iterator keeps a shallow clone of the UText; point it at an empty text so that
  // nothing refers to `text` after this call.
  UText* empty = utext_openUTF8(nullptr, "", 0, &status);
  it->setText(empty, status);
  utext_close(empty);
  utext_close(ut);
  return ends;
}

}  // namespace quorvel::graphemes
