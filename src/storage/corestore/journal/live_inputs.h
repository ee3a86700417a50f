// Live inputs of a run: the steering messages a running run takes after its start, each one
// `run_input_events` row next to the run's start input. This file holds their name-based
// identities, the reads that check every stored row against its admitted request, the
// accepted-context digest, and the accepted prefix of a run (the start input and every
// projected live input with their supersession edges) proved against the run's stored tip.
//
// Every failed check is `ErrLiveInput`; errors of the session, the decoders and the
// normaliser pass unchanged. Nothing here writes; every function runs inside the caller's
// transaction and is thread-safe as the store is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/journal/runner_start.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

inline constexpr std::string_view kLiveInputTag = "kelm-live-v6-input-v1";
inline constexpr std::string_view kLiveCandidateTag = "kelm-live-v6-context-candidate-v1";
inline constexpr std::string_view kLiveRevisionTag = "kelm-live-v6-context-revision-v1";

// The version-8 identity of `tag` over the 16 bytes of `operation` and of `run` (hyphens
// optional, hexadecimal of either case); `ErrLiveInput` for an identifier of another size.
base::Result<std::string> liveMemberID(std::string_view tag, std::string_view operation,
                                       std::string_view run);

// One stored input row, checked against its admitted request.
struct storedLiveInput {
  runnerInitialInput Input;  // the current record
  std::string Request;       // the admitted projection request
  std::string Candidate;
  std::string Ack;     // empty while none
  std::string Result;  // the projection result; empty while none
  uint64_t Revision = 0;
  base::Time At;
};

// The row `id`, or none when there is no such row.
base::Result<std::optional<storedLiveInput>> liveInputOn(sqlcipher::Session& session,
                                                         std::string_view id);
// Every input of `start`'s run but its start input, by ordinal and then identifier.
base::Result<std::vector<storedLiveInput>> liveInputsOn(
    sqlcipher::Session& session, const experiment::runner::v1::StartRequest& start);

// SHA-256 of {"schema_version":2,"inputs":[...],"supersession_edges":[...]} over the normal
// "context_input" texts in their order and the normal "context_edge" texts sorted by their
// superseded and then replacement identifiers.
base::Result<std::string> acceptedContextDigest(const std::vector<std::string>& inputs,
                                                const std::vector<std::string>& edges);

// The stored timestamp of an RFC 3339 text; none when absent or unreadable.
std::optional<std::string> optionalLiveTime(const std::optional<std::string>& text);

// The accepted inputs (normal "context_input" texts, the start input first) and edges of a
// run, proved against its tip.
struct liveAcceptedPrefix {
  std::vector<std::string> Inputs;
  std::vector<std::string> Edges;
};
base::Result<liveAcceptedPrefix> livePrefixOn(sqlcipher::Session& session,
                                              const experiment::runner::v1::StartRequest& start,
                                              const RunnerProjectionTip& tip);

}  // namespace quorvel::corestore
