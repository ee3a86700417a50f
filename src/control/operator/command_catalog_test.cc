// The chat command catalog: the built-in document, visibility, argument splitting, help
// texts and suggestions.
#include "control/operator/command_catalog.h"

#include <gtest/gtest.h>

namespace quorvel::operator_ {
namespace {

TEST(CommandCatalog, BuiltInDocumentHasEveryEntry) {
  const CommandCatalog& c = commandCatalog();
  EXPECT_EQ(c.commands.size(), 19u);
  EXPECT_EQ(c.namespace_entries.size(), 63u);
  EXPECT_EQ(c.source_sha256.size(), 64u);
  size_t primary = 0;
  for (const auto& m : c.commands) primary += m.primary ? 1 : 0;
  EXPECT_EQ(primary, 15u);
  // Decoding is lenient about key case and undeclared keys, strict about types.
  CommandCatalog out;
  EXPECT_TRUE(decodeCommandCatalog(
      R"({"COMMANDS":[{"Name":"x","extra":1,"owner_only":true}],"Guidance":"g"})", &out));
  ASSERT_EQ(out.commands.size(), 1u);
  EXPECT_EQ(out.commands[0].name, "x");
  EXPECT_TRUE(out.commands[0].owner_only);
  EXPECT_EQ(out.guidance, "g");
  EXPECT_FALSE(decodeCommandCatalog(R"({"commands":[{"name":1}]})", &out));
  EXPECT_FALSE(decodeCommandCatalog("[", &out));
}

TEST(CommandCatalog, HelpIsByteForByte) {
  const std::string expected =
      "Quorvel commands\n"
      "/status \xE2\x80\x94 Show compact Quorvel status\n"
      "/agent \xE2\x80\x94 Show the active agent\n"
      "/qr TEXT \xE2\x80\x94 Generate a branded QR image (WhatsApp only)\n"
      "/ack [on|off|default] \xE2\x80\x94 Configure the \xF0\x9F\x91\x80 acknowledgement\n"
      "/model [list|auto|MODEL_ID|PROVIDER MODEL_ID] \xE2\x80\x94 Show or set the conversation model\n"
      "/think [auto|minimal|low|medium|high|xhigh|max|ultra] \xE2\x80\x94 Show or set reasoning effort\n"
      "/mode [queue|steer] \xE2\x80\x94 Show or set queue/steer mode\n"
      "/new \xE2\x80\x94 Start a fresh agent thread\n"
      "/settings \xE2\x80\x94 Show everyday conversation settings\n"
      "/task [PROMPT|#HANDLE|follow #HANDLE|cancel #HANDLE] \xE2\x80\x94 Start, inspect, follow, or "
      "cancel background work\n"
      "/stop \xE2\x80\x94 Stop the active turn\n"
      "/voice [MODE] [LANG] [VOICE] \xE2\x80\x94 Configure voice replies\n"
      "/calendar [status|connect|disconnect|help] \xE2\x80\x94 Connect or inspect your "
      "Quorvel-native Google Calendar\n"
      "/sentinel [status|mode|off|help] [--global] \xE2\x80\x94 Inspect or configure Sentinel for "
      "this conversation or installation\n"
      "/help \xE2\x80\x94 List available Quorvel commands\n"
      "Where to chat: use Operator chat, or message Quorvel from a separate account. WhatsApp "
      "self-chat and messages sent from its linked account are not supported: they cannot "
      "reliably be separated from bot output. On Telegram, message the bot directly; personal "
      "Saved Messages is not connected.\n"
      "Advanced command tree: /quorvel help\n"
      "Use `/calendar help` or `/sentinel help` for capability-specific guidance.";
  EXPECT_EQ(commandHelp(), expected);
}

TEST(CommandCatalog, Visibility) {
  const struct {
    const char* text;
    bool known, owner_only;
  } kCases[] = {
      {"/quorvel", true, false},
      {"/QUORVEL@my_bot Session List", true, false},
      {"/quorvel@ session list", false, false},
      {"/quorvel run stop", true, true},
      {"/quorvel run recovery preview x y", true, true},
      {"/quorvel session", false, false},  // a path needs more words than itself
      {"/quorvel nothing here", false, false},
      {"/stop", true, false},
      {"/Approve@bot X", true, true},
      {"/start", false, false},
      {"hello /stop", false, false},
      {"/", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto [known, owner] = commandVisibility(c.text);
    EXPECT_EQ(known, c.known);
    EXPECT_EQ(owner, c.owner_only);
  }
}

TEST(CommandCatalog, NamespaceArguments) {
  const struct {
    const char* text;
    const char* id;
    bool recognized;
    const char* arguments;
    const char* usage;
  } kCases[] = {
      {"/quorvel session rename", "SessionRename", true, "", "usage: /quorvel session rename NAME"},
      {"/quorvel session rename  big   name", "SessionRename", true, "big name", ""},
      {"/quorvel settings set a b c d e f g h i", "SettingsSet", true, "",
       "usage: /quorvel settings set KEY VALUE --scope SCOPE"},
      {"/quorvel settings set a b c d e f g h", "SettingsSet", true, "a b c d e f g h", ""},
      {"/quorvel session list", "SessionRename", false, "", ""},
      {"/quorvel session list", "NoSuchId", false, "", ""},
      {"/other session rename x", "SessionRename", false, "", ""},
      {"/Quorvel@bot SESSION list", "SessionList", true, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    NamespaceArguments got = namespaceArguments(c.text, c.id);
    EXPECT_EQ(got.recognized, c.recognized);
    EXPECT_EQ(got.arguments, c.arguments);
    EXPECT_EQ(got.usage, c.usage);
  }
}

TEST(CommandCatalog, SuggestionsAndDomainHelp) {
  using V = std::vector<std::string>;
  EXPECT_EQ(nearestCommandPaths(""), V{"help"});
  EXPECT_EQ(nearestCommandPaths("session anything"),
            (V{"session list", "session show", "session use"}));
  EXPECT_EQ(nearestCommandPaths("sesion"), (V{"session list", "session show", "session use"}));
  EXPECT_EQ(commandDistance("Sesion", "session"), 2u);
  EXPECT_EQ(commandDistance("\xC3\xA4", "a"), 1u);  // code points, not bytes

  std::string session = namespaceHelp("SESSION");
  EXPECT_EQ(std::count(session.begin(), session.end(), '\n'), 10);
  EXPECT_EQ(session.rfind("/quorvel session list \xE2\x80\x94 List conversation sessions", 0), 0u);
  std::string unknown = namespaceHelp("Nope");
  EXPECT_EQ(unknown.rfind("Unknown Quorvel help domain `Nope`. Try: ", 0), 0u);
  EXPECT_EQ(std::count(unknown.begin(), unknown.end(), ','), 2);

  EXPECT_EQ(commandASCII("ABC \xC3\x84x"), "abc \xC3\x84x");
}

}  // namespace
}  // namespace quorvel::operator_
