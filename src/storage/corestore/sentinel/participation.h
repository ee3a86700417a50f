// The sentinel records that the delivery lane consults before it sends for a sentinel turn.
//
// This build keeps no sentinel participation or legacy sentinel drafts yet: no draft is
// ever retired, and a sentinel operation's participation is never current, so a delivery
// of a sentinel turn is superseded instead of sent. The sentinel store grows here.
#pragma once
