// The conversation claim side schema as the core schema check sees it: its two statements
// and the format test. The conversation claim store itself grows around these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// The format table and the claims table, in this order, as the schema keeps them.
const std::vector<std::string>& conversationClaimDDL();

// The side schema's version inside an open transaction: 0 when none of its objects exist
// and it is not `required`; 1 when its objects are exactly the two statements and the single
// format row holds singleton 1, version 1 and their digest. Otherwise
// `ErrConversationClaimSchema`; a failure of the listing query is returned unchanged.
base::Result<int64_t> conversationClaimSchemaOn(sqlcipher::Session& session, bool required);

}  // namespace quorvel::corestore
