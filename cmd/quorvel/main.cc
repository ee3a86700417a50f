// Entry of the quorvel program.
#include <cstdio>
#include <cstring>

#include "base/version.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("quorvel %s\n", quorvel::base::kVersion);
    return 0;
  }
  std::fprintf(stderr, "quorvel: no command given; try --version\n");
  return 2;
}
