// Test support: release generations on disk, written the way the release build writes them.
#pragma once

#include <functional>
#include <string>

#include "releasebuild/generation_writer.h"

namespace quorvel::runtimeownership::testing {

// A complete generation: programs, control and runner components and a small workspace
// runtime with one link.
releasebuild::GenerationSpec SampleGeneration(const std::string& id);

// Writes `spec` sealed below `home`/releases/<id> and returns the generation's path.
std::string InstallGeneration(const std::string& home, const releasebuild::GenerationSpec& spec,
                              bool sealed = true);

// Rewrites `manifest.json` of a generation after `change` edited it (the JSON is parsed and
// dumped compactly), keeping the file's mode.
void EditManifest(const std::string& generation, const std::function<void(std::string&)>& change);

}  // namespace quorvel::runtimeownership::testing
