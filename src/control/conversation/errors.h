// The refusals of the prompt and presentation functions. Callers compare them by identity
// (`Is`); the texts are fixed and carry no detail of the input.
#pragma once

#include "base/error.h"

namespace quorvel::conversation {

// Malformed prompt input of any kind: projections, documents, composer input, turn texts.
extern const base::Sentinel ErrPrompt;  // "invalid source conversation prompt input"
// A final answer, or a request's output schema, outside the structured output contract.
extern const base::Sentinel ErrPresentation;  // "invalid structured conversation presentation"
// A turn whose reasoning plan names a provider the model-chain executor does not run.
extern const base::Sentinel ErrModelChain;  // "conversation requires model-chain orchestration"

}  // namespace quorvel::conversation
