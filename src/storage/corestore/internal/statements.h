// The driver's statement types under the short names every store routine uses. Only .cc
// files of this package include this header.
#pragma once

#include "storage/sqlcipher/db.h"
#include "storage/sqlcipher/value.h"

namespace quorvel::corestore {

using sqlcipher::Limits;
using sqlcipher::Row;
using sqlcipher::Session;
using sqlcipher::Value;

}  // namespace quorvel::corestore
