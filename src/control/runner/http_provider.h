// The pieces of the HTTP provider attempts that stand apart from the conversation runtime:
// the chat messages of a direct attempt, taken from its run request, and the run failure
// that a provider failure becomes. Pure functions, thread-safe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"

namespace quorvel::runner {

namespace v1 = experiment::runner::v1;

// One image prepared for a direct provider.
struct directVisualImage {
  std::string MIMEType;  // "image/png", "image/jpeg", "image/webp" or "image/gif"
  std::string Data;      // the file's bytes in standard base64 with padding
};

// Reads a request's attachments as images for a direct provider (`directVisualImages`).
using DirectVisualImages = std::function<base::Result<std::vector<directVisualImage>>(
    const google::protobuf::RepeatedPtrField<v1::Attachment>& attachments)>;

// Whether a request is external: its thread key names an account other than "" and
// "local". Decides whether its answer may be a reaction.
bool externalRequest(const v1::LegacyRunRequest& request);

// `localOpenAIRequest`: the two chat messages of a direct attempt, each a compact JSON
// object: {"role":"system","content":instructions}, then the user message, whose content
// is the prompt, or with images a list of a text part and one "image_url" data-URL part
// per image in attachment order. ErrBinding for a request without a model, with a Codex
// thread, asking for raw response capture, whose output schema direct providers do not
// accept, or whose texts are not valid UTF-8; the error of `images`, which is asked only
// when the request has attachments.
base::Result<std::vector<std::string>> localOpenAIRequest(const v1::LegacyRunRequest& request,
                                                          const DirectVisualImages& images);

// `httpProviderRunFailure`: the run failure of a failed HTTP provider call, recorded at
// `now`: phase reasoning, reconcile first, effects unknown, and the code, safe reason and
// provider failure of the error's provider kind and scope ("unknown"/"unknown" when the
// error carries none; an OpenRouter invalid response is its own code of kind unknown).
// A cancelled turn is the caller's to spot: it passes a failure of kind "cancelled" and
// scope "unknown" (`provider::FailureError`) in place of the call's error.
v1::FullRunFailure httpProviderRunFailure(const base::Error& err, base::Time now);

}  // namespace quorvel::runner
