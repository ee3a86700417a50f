// Pieces of the client shared between its files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::telegram {

// A failed exchange: the typed `Failure` with its message "Telegram request failed: <cls>".
base::Error RequestFailure(std::string cls, bool dispatched, int status);

// The Bot API method of an upload and the form field of its file.
struct UploadMethod {
  std::string method;
  std::string field;
};

// The method a file's name and MIME type suggest: a voice message (when `voice` is asked
// for an Ogg/Opus file), audio, a photo, an animation, a video, else a document. The
// extension is that of the path's last element, lower-cased; the kind is the MIME type
// before its first ";", trimmed and compared as given.
UploadMethod uploadMethod(std::string_view path, std::optional<std::string_view> mime_type,
                          bool voice);

}  // namespace quorvel::telegram
