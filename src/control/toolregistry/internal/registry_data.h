// The tables of a built registry, shared by the package's own .cc files.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "control/toolregistry/registry.h"

namespace quorvel::toolregistry {

struct Registry::Data {
  struct Tool {
    toolregistry::Descriptor descriptor;  // normalised
    std::string canonical;                // its stored canonical JSON
  };
  std::map<std::string, Tool, std::less<>> tools;        // by path
  std::map<std::string, std::string, std::less<>> wire;  // wire name -> path
  std::vector<std::string> paths;                        // sorted bytewise
  std::map<std::string, Family, std::less<>> families;   // bound prefix -> family
  std::string digest;
};

}  // namespace quorvel::toolregistry
