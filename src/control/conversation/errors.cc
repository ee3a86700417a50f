#include "control/conversation/errors.h"

namespace quorvel::conversation {

const base::Sentinel ErrPrompt("invalid source conversation prompt input");
const base::Sentinel ErrPresentation("invalid structured conversation presentation");
const base::Sentinel ErrModelChain("conversation requires model-chain orchestration");

}  // namespace quorvel::conversation
