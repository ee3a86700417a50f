// The built-in help catalogue and its lookup: before any option is read, the entry asks
// whether the argument words ask for help and, if so, prints the addressed path's text.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvel::cli {

// The catalogue document: {"schema", "version", "reference_sha256", "nodes": {path: node}}.
extern const char* const helpCatalogJSON;

// Whether `words` asked for help (`*handled`); when they did, the text was written to `out`
// and the result is the write's failure, or `errArguments` for help on a path that does not
// exist.
// Whether `word` is a top-level command family of the catalogue.
bool commandFamily(const std::string& word);

base::Status writeCommandHelp(const std::vector<std::string>& words, std::ostream& out,
                              bool* handled);

}  // namespace quorvel::cli
