// The chat command catalog: every slash command people may type in a chat, which of them
// only owners may use, how each is written, which ones the help reply lists, and the command
// tree under "/quorvel" with the number of arguments each path takes. The catalog is one
// document built into the program and decoded once when the program starts; a document
// that does not decode stops the process. Everything here is a pure function of the catalog
// and its inputs and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::operator_ {

// A short command ("/ack", "/stop", ...).
struct commandMetadata {
  std::string name;  // the word without the slash, lower case
  std::string description;
  std::string usage;
  std::string pattern;  // a label of the argument form; nothing reads it at run time
  bool owner_only = false;
  bool primary = false;  // listed by the help reply and published as a bot command
};

// An entry of the "/quorvel" tree.
struct namespaceMetadata {
  std::string id;    // CamelCase, compared exactly
  std::string path;  // one to three lower-case words separated by single blanks
  std::string description;
  std::string usage;
  bool owner_only = false;
  int64_t minimum = 0;
  int64_t maximum = 0;  // -1: no upper bound
};

struct CommandCatalog {
  std::string source_sha256;
  std::vector<commandMetadata> commands;
  std::vector<namespaceMetadata> namespace_entries;
  std::string guidance;
};

// The decoded catalog of this build.
const CommandCatalog& commandCatalog();
// Decodes a catalog document: object keys matched without regard to case, undeclared keys
// ignored. False when the document does not decode.
bool decodeCommandCatalog(std::string_view document, CommandCatalog* out);

// (known, owner-only) of the command that `text` begins with; (false, false) for a text
// without command syntax.
std::pair<bool, bool> commandVisibility(std::string_view text);

// The command word of a text with command syntax: the first word without its "/" and
// without anything from its first "@", lower-cased (ASCII). Empty without command syntax.
std::string commandName(std::string_view text);

struct NamespaceArguments {
  std::string arguments;  // the argument words joined by single blanks
  std::string usage;      // "usage: ..." when the argument count is wrong
  bool recognized = false;
};
NamespaceArguments namespaceArguments(std::string_view text, std::string_view id);

std::string commandHelp();
std::string namespaceHelp(std::string_view domain);
// At most three paths of the tree near the first word of `arguments` ("help" without one).
std::vector<std::string> nearestCommandPaths(std::string_view arguments);
// The Levenshtein distance over Unicode code points, letter case counting.
size_t commandDistance(std::string_view a, std::string_view b);
// ASCII capitals lowered; everything else unchanged.
std::string commandASCII(std::string_view text);

// The words of `text`, split at runs of Unicode white space.
std::vector<std::string_view> commandWords(std::string_view text);

}  // namespace quorvel::operator_
