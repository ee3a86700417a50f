// A stand-in for a transport child: writes its arguments and its environment, one per line
// with a line "--" between them, to "peer-<account>" in its working directory, then waits
// until it is signalled.
#include <unistd.h>

#include <fstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  std::string account = "unknown";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--account-id") account = argv[i + 1];
  }
  {
    std::ofstream out("peer-" + account + ".tmp");
    for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
    out << "--\n";
    for (char** e = environ; *e != nullptr; ++e) out << *e << "\n";
  }
  // Seen complete or not at all.
  if (::rename(("peer-" + account + ".tmp").c_str(), ("peer-" + account).c_str()) != 0) return 1;
  for (;;) ::pause();
}
