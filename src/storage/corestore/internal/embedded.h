// Documents built into the store at build time (see CMakeLists.txt), and the stop of the
// process on a defect of the build.
#pragma once

#include <string_view>

namespace quorvel::corestore::internal {

// The bytes of an embedded document: "registry" or a catalog ("job", "operator", ...).
// Aborts on an unknown name (a defect of the build).
std::string_view embeddedDocument(std::string_view name);

// Writes `message` and a line feed to standard error and aborts. For defects of the build
// only (a built-in document that does not decode, a statement the code asks for that the
// catalog lacks), never for input.
[[noreturn]] void stop(std::string_view message);

}  // namespace quorvel::corestore::internal
