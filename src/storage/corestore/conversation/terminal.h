// The terminal commit of a conversation run under the full runner protocol: the run's
// representation, the response anchor its reply answers, and one member row for every input
// the run represented, written together inside the result checkpoint's transaction, each
// member input marked "represented". The same terminal committed again writes nothing; the
// run's input set is closed from then on.
//
// The anchor is chosen from the eligible set: each member's own visible message and the
// visible messages its projected input relates to, one target per event (an input's own
// message over a related one, a later input over an earlier), sorted by input ordinal and
// event. The first member's explicit candidate that matches wins, else the newest own
// message of a live input, else the initial trigger.
//
// Every refusal is `ErrLiveInput`; failures of the encoders, the start-record and prefix
// reads, the time parse and the statements pass unchanged. Runs inside the caller's
// transaction; thread-safe as the store is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/journal/runner_start.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::experiment::runner::v1 {
class Completed;
class StartRequest;
}  // namespace quorvel::experiment::runner::v1

namespace quorvel::corestore {

// One represented input of a run.
struct terminalMember {
  runnerInitialInput input;
  uint64_t revision = 0;  // the row's state revision
  std::string revisionID;
  uint64_t revisionNumber = 0;
  std::string revisionDigest;
  std::string context;  // the projected input as the runner received it
};

// One message the reply may answer.
struct terminalAnchorTarget {
  std::string Event;
  std::string Input;
  uint64_t Ordinal = 0;
  std::string Provider;                 // raw JSON; empty when absent
  std::optional<std::string> Relation;  // "reply", "quote" or "thread"
  bool Initial = false;
  bool Native = false;
};

// The selected anchor and what it was selected from.
struct terminalAnchorSelection {
  std::string Run;
  std::string Event;
  std::string Account;
  std::string Chat;
  std::string Provider;
  std::optional<std::string> Relation;
  std::string Reason;  // "explicit_user", "newest_material_input" or "initial_trigger"
  std::string Eligible;
  std::string Inputs;  // the represented-input digest; set by the commit
  terminalAnchorTarget Target;
  std::string EligibleJSON;
  std::string DiagnosticsJSON;
  // The anchor record's stored JSON.
  base::Result<std::string> JSON() const;
};

base::Result<terminalAnchorSelection> terminalAnchorOn(
    sqlcipher::Session& session, const experiment::runner::v1::StartRequest& start,
    const std::vector<terminalMember>& members);
// The stored event row `event` when it is a visible or edited event of the start's chat.
base::Result<std::optional<sqlcipher::Row>> terminalVisibleEventOn(
    sqlcipher::Session& session, const experiment::runner::v1::StartRequest& start,
    std::string_view event);
bool terminalTargetMatches(std::string_view candidate, const terminalAnchorTarget& target);

base::Status commitConversationTerminalOn(sqlcipher::Session& session,
                                          const experiment::runner::v1::StartRequest& start,
                                          const experiment::runner::v1::Completed* terminal,
                                          base::Time now);

}  // namespace quorvel::corestore
