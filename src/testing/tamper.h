// Test support: tampering with an installed file the way an outside writer would.
#pragma once

#include <string>

#include "base/error.h"

namespace quorvel::testing {

// Changes the byte in the middle of the file at `path` in place (same inode, same size), and
// restores its permission bits afterwards; its modification and change times move. The
// system's error when the file cannot be read or written.
base::Status FlipByte(const std::string& path);

}  // namespace quorvel::testing
