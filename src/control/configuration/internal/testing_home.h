// Test helper: the source files of a sample home under testdata/.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "control/configuration/source_bundle.h"

namespace quorvel::configuration::testhome {

// Reads every source file of `home`/config (relative to the package's source folder, the
// tests' working directory).
inline SourceFiles ReadHome(const std::string& home) {
  SourceFiles files;
  std::filesystem::path root = std::filesystem::path("testdata") / home / "config";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    files[std::filesystem::relative(entry.path(), root).generic_string()] = text.str();
  }
  return files;
}

}  // namespace quorvel::configuration::testhome
