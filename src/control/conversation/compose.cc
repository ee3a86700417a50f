#include "control/conversation/compose.h"

#include <initializer_list>
#include <string_view>
#include <unordered_set>

#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/sha256.h"
#include "control/conversation/errors.h"
#include "control/conversation/internal/literals.h"
#include "control/conversation/internal/navigator.h"
#include "control/conversation/internal/text.h"
#include "control/conversation/internal/values.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::conversation {
namespace {

namespace lit = internal::literals;
using internal::Piece;
using internal::Text;

bool OneOf(std::string_view value, std::initializer_list<std::string_view> choices) {
  for (auto choice : choices) {
    if (value == choice) return true;
  }
  return false;
}

bool AllUTF8(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    if (!base::json::ValidUTF8(t)) return false;
  }
  return true;
}

bool ValidOptionalUTF8(const std::optional<std::string>& text) {
  return !text || base::json::ValidUTF8(*text);
}

// Validation steps before any text: the closed vocabularies and UTF-8 of every text.
base::Status Validate(const PromptInput& in) {
  if (!OneOf(in.Destination, {"whatsapp", "telegram", "web", "tui", "none"})) return ErrPrompt;
  const std::string_view web =
      in.Codex.WebSearch.empty() ? std::string_view("disabled") : in.Codex.WebSearch;
  if (!OneOf(web, {"disabled", "cached", "indexed", "live"})) return ErrPrompt;
  for (const auto& f : in.Families) {
    if (!OneOf(f.Tier, {"everyday", "specialized", "administrative"})) return ErrPrompt;
    if (!AllUTF8({f.ID, f.DisplayName, f.Summary}) || !AllUTF8(f.IntentExamples) ||
        !AllUTF8(f.SearchAliases)) {
      return ErrPrompt;
    }
  }
  const auto& docs = in.Documents;
  if (docs.Caller) {
    const auto& caller = *docs.Caller;
    if (!OneOf(caller.Role, {"owner", "trusted", "member", "blocked"})) return ErrPrompt;
    if (!base::json::ValidUTF8(caller.Identity) || !AllUTF8(caller.CustomRoles) ||
        !AllUTF8(caller.Prompts)) {
      return ErrPrompt;
    }
  }
  if (!base::json::ValidUTF8(in.Base) || !AllUTF8(in.Skills) || !AllUTF8(in.Codex.AllowedDomains) ||
      !ValidOptionalUTF8(docs.House) || !ValidOptionalUTF8(docs.Persona) ||
      !ValidOptionalUTF8(docs.Tools)) {
    return ErrPrompt;
  }
  for (const auto& linked : in.Linked) {
    if (!AllUTF8({linked.AgentID, linked.DisplayName}) || !AllUTF8(linked.Capabilities)) {
      return ErrPrompt;
    }
  }
  return base::Status::Ok();
}

// The canonical tool list and the names it loads. Entries that are not objects with a text
// "name" load nothing.
base::Status LoadTools(std::string_view tools, std::string* canonical,
                       std::unordered_set<std::string>* loaded) {
  auto text = corestore::CanonicalStoredJSON(tools.empty() ? "[]" : tools);
  if (!text || text->front() != '[') return ErrPrompt;
  auto list = base::json::Parse(*text);
  if (!list.ok() || !list->is_array()) return ErrPrompt;
  for (const auto& item : list->items) {
    if (!item.is_object()) continue;
    const base::json::Value* name = nullptr;
    for (const auto& [key, value] : item.members) {
      if (key == "name") name = &value;
    }
    if (name != nullptr && name->is_string()) loaded->insert(name->text);
  }
  *canonical = std::move(*text);
  return base::Status::Ok();
}

class Composer {
 public:
  Composer(const PromptInput& in, const std::unordered_set<std::string>& loaded)
      : in_(in),
        loaded_(loaded),
        messaging_(in.Destination == "whatsapp" || in.Destination == "telegram") {}

  base::Result<std::string> Compose() {
    PlatformPolicy();
    ToolGuidance();
    ConversationTools();
    InteractionTools();
    QUORVEL_RETURN_IF_ERROR(AgentDocuments());
    Capabilities();
    return std::move(out_);
  }

 private:
  bool Loaded(Piece name) const { return loaded_.count(Text(name)) > 0; }
  bool Loaded(std::initializer_list<Piece> names) const {
    for (const Piece& name : names) {
      if (Loaded(name)) return true;
    }
    return false;
  }
  // A paragraph ending with a line break; one that continues on the same line; one that
  // starts on a new line.
  void Line(Piece p) { out_ += Text(p) + "\n"; }
  void Continue(Piece p) { out_ += Text(p) + " "; }
  void NewLine(Piece p) { out_ += "\n" + Text(p) + "\n"; }

  // Blocks 1 to 21: the standing platform policy.
  void PlatformPolicy() {
    if (Loaded({lit::kHistoryReadDotted, lit::kHistoryReadWire})) Line(lit::kHistoryRead);
    Line(lit::kPolicyHeading);
    if (in_.Conversation) Line(lit::kNaturalReply);
    for (Piece p :
         {lit::kRuntimeIdentity, lit::kSharedRecords, lit::kCapabilities, lit::kTaskOwnership,
          lit::kContinuations, lit::kApprovals, lit::kStandingScopes, lit::kPrivateRecords,
          lit::kDocumentEdits, lit::kRecordEdits, lit::kRecordImages, lit::kWorkHandles,
          lit::kDrafts, lit::kSkillsAndDocuments, lit::kCodeMode}) {
      Line(p);
    }
    if (Loaded({lit::kEscalationRaiseWire, lit::kEscalationRaiseDotted})) {
      Line(lit::kIncidentProtocol);
    }
    if (Loaded({lit::kEscalationInspectWire, lit::kEscalationInspectDotted})) {
      Line(lit::kOwnerIncidents);
    }
    if (messaging_) Line(lit::kBullets);
  }

  // Blocks 22 to 28: linked agents, relay, the presentation envelope and the first tools.
  void ToolGuidance() {
    if (!in_.Linked.empty()) {
      Line(lit::kLinkedHeading);
      bool history = false;
      for (const auto& linked : in_.Linked) {
        std::string caps;
        for (const auto& c : linked.Capabilities) {
          if (!caps.empty()) caps += ", ";
          caps += c;
          history = history || c == Text(lit::kHistoryCapability);
        }
        out_ +=
            "\u2022 " + linked.DisplayName + " (agent id `" + linked.AgentID + "`): " + caps + "\n";
      }
      if (history) Continue(lit::kLinkedHistory);
      Line(lit::kLinkedClosing);
    }
    if (Loaded({lit::kRelayWire, lit::kRelayDotted})) Line(lit::kRelay);
    if (in_.Conversation) {
      Continue(lit::kEnvelope);
      Continue(messaging_ ? lit::kReactionGuidance : lit::kNoReactions);
      Line(lit::kOutcomeGuidance);
    }
    Line(lit::kAgentLinks);
    if (Loaded(lit::kActivityReportWire)) Line(lit::kProgressReports);
    bool models_search = Loaded({lit::kModelsSearchWire, lit::kModelsSearchDotted});
    bool models_sources = Loaded({lit::kModelsSourcesWire, lit::kModelsSourcesDotted});
    if (models_search || models_sources) {
      Continue(lit::kModelsOpening);
      if (models_search) Continue(lit::kModelsSearch);
      if (models_sources) Continue(lit::kModelsSources);
      Line(lit::kModelsCount);
    }
    if (Loaded({lit::kWebImageSearchDotted, lit::kWebImageSearchWire})) Line(lit::kWebImages);
  }

  // Blocks 29 to 35: media, libraries, references and the current chat.
  void ConversationTools() {
    bool image = Loaded({lit::kImageGenerateWire, lit::kImageGenerateDotted});
    bool sticker = Loaded({lit::kStickerGenerateWire, lit::kStickerGenerateDotted});
    if (image || sticker) {
      Continue(lit::kMediaAnnotation);
      Continue(lit::kMediaReceipts);
      Continue(sticker ? lit::kStickerGuidance : lit::kImageDelivery);
      Continue(in_.Conversation ? lit::kMediaNoReply : lit::kMediaNoText);
      Line(lit::kMediaDelivery);
    }
    if (Loaded({lit::kMediaSearchWire, lit::kMediaSearchDotted})) Line(lit::kStickerLibrary);
    if (Loaded({lit::kAddonSearchWire, lit::kAddonSearchDotted})) Line(lit::kReferenceDatasets);
    if (Loaded({lit::kReferenceSearchWire, lit::kReferenceSearchDotted})) {
      Line(lit::kReferenceGrounding);
    }
    if (Loaded({lit::kUnderstandWire, lit::kUnderstandDotted})) Line(lit::kVideo);
    if (Loaded({lit::kSocialAcquireWire, lit::kSocialAcquireDotted})) {
      Continue(lit::kSocialAcquire);
      Continue(in_.Conversation ? lit::kSocialNoReply : lit::kSocialNoText);
      Line(lit::kSocialDelivery);
    }
    if (Loaded({lit::kChatInspectWire, lit::kChatInspectDotted})) Line(lit::kChatParticipants);
  }

  // Blocks 36 to 43: group controls, participation, research, activity and interaction
  // tools, and the agent's style.
  void InteractionTools() {
    if (Loaded({lit::kMuteWire, lit::kMuteDotted, lit::kUnmuteWire, lit::kUnmuteDotted})) {
      NewLine(lit::kMuteFull);
    } else if (Loaded({lit::kListMutesWire, lit::kListMutesDotted})) {
      NewLine(lit::kMuteReadOnly);
    }
    if (Loaded({lit::kModeSetDotted, lit::kModeSetWire})) NewLine(lit::kParticipation);
    if (Loaded({lit::kBrowserWire, lit::kBrowserDotted})) NewLine(lit::kBrowser);
    if (Loaded(lit::kActivityInspectWire)) Line(lit::kTaskStatus);
    if (Loaded(lit::kInteractionAnswerWire)) Line(lit::kPendingAnswers);
    if (Loaded(lit::kInteractionAskWire)) Line(lit::kClarification);
    if (Loaded(lit::kApprovalProbeWire)) Line(lit::kApprovalProbe);
    NewLine(lit::kAgentStyle);
  }

  // Blocks 44 to 49: instructions, the document manifest, house, persona, caller and notes.
  base::Status AgentDocuments() {
    const Documents& docs = in_.Documents;
    out_ += "\n" + Text(lit::kInstructionsHeading) + "\n" + in_.Base;
    const std::string present = Text(lit::kManifestPresent);
    const std::string missing = Text(lit::kManifestMissing);
    out_ += "\n\n" + Text(lit::kManifestHeading) + "\n";
    out_ += "\u2022 house.md: " + (docs.HousePresent ? present : missing) + "\n";
    out_ += "\u2022 persona.md: " + (docs.Persona ? present : missing) + "\n";
    out_ += "\u2022 tools.md: " + (docs.Tools ? present : missing) + "\n";
    out_ += "\u2022 heartbeat.md: " +
            Text(docs.HeartbeatPresent ? lit::kManifestDormant : lit::kManifestOptional) + "\n";

    if (docs.House) {
      out_ += "\n" + Text(lit::kHouseHeading) + "\n" + *docs.House;
    } else if (docs.HousePresent) {
      NewLine(lit::kHouseNotAuthorized);
    } else if (docs.OnboardingAllowed) {
      NewLine(lit::kHouseOnboarding);
    } else {
      NewLine(lit::kHouseIncomplete);
    }
    if (docs.Persona) out_ += "\n" + Text(lit::kPersonaHeading) + "\n" + *docs.Persona;
    if (in_.Conversation && docs.Caller) QUORVEL_RETURN_IF_ERROR(CallerBlock(*docs.Caller));
    if (docs.Tools) out_ += "\n" + Text(lit::kToolNotesHeading) + "\n" + *docs.Tools;
    return base::Status::Ok();
  }

  base::Status CallerBlock(const CallerContext& caller) {
    corestore::OwnedValue::List roles;
    for (auto& role : internal::sortedUnique(caller.CustomRoles)) roles.emplace_back(role);
    QUORVEL_ASSIGN_OR_RETURN(std::string facts,
                             internal::jsonValue(corestore::OwnedValue(corestore::OwnedValue::Map{
                                 {"custom_roles", std::move(roles)}, {"kelm_role", caller.Role}})));
    out_ += "\n" + Text(lit::kCallerHeading) + "\n" + facts;
    NewLine(lit::kCallerParagraph);
    if (!caller.Prompts.empty()) {
      NewLine(lit::kRoleGuidanceHeading);
      for (size_t i = 0; i < caller.Prompts.size(); ++i) {
        out_ += "\nRole guidance " + std::to_string(i + 1) + ":\n" + caller.Prompts[i] + "\n";
      }
    }
    return base::Status::Ok();
  }

  // Blocks 50 to 55: the navigator, tool schemas, fleet reads, native capabilities, skills
  // and self-documentation.
  void Capabilities() {
    const bool progressive = Loaded(lit::kToolSearchWire);
    out_ += internal::capabilityNavigator(in_.Families, progressive);
    NewLine(lit::kToolSchemas);
    if (progressive) Line(lit::kFleetReads);
    const std::string operator_prefix = Text(lit::kOperatorPrefix);
    for (const auto& name : loaded_) {
      if (name.rfind(operator_prefix, 0) == 0) {
        Line(lit::kCustodianReads);
        break;
      }
    }
    if (!in_.Codex.WebSearch.empty() && in_.Codex.WebSearch != "disabled") {
      out_ += "\n" + Text(lit::kNativeHeading) + "\n";
      out_ += "\u2022 Public web search: " + in_.Codex.WebSearch +
              ". This is authorized by Quorvel policy even though it is not a registry tool.\n";
      if (!in_.Codex.AllowedDomains.empty()) {
        std::string domains;
        for (const auto& d : internal::sortedUnique(in_.Codex.AllowedDomains)) {
          if (!domains.empty()) domains += ", ";
          domains += d;
        }
        out_ += "\u2022 Public web search domains: " + domains + "\n";
      }
    }
    bool docs_skill = false;
    if (!in_.Skills.empty()) {
      out_ += "\n" + Text(lit::kSkillsHeading) + "\n";
      const std::string prefix = Text(lit::kDocsSkillPrefix);
      for (const auto& skill : in_.Skills) {
        out_ += "\u2022 " + skill + "\n";
        docs_skill = docs_skill || skill.rfind(prefix, 0) == 0;
      }
    }
    Line(docs_skill ? lit::kDocsAvailable : lit::kDocsUnavailable);
  }

  const PromptInput& in_;
  const std::unordered_set<std::string>& loaded_;
  const bool messaging_;
  std::string out_;
};

}  // namespace

base::Result<ComposedPrompt> ComposePrompt(const base::Context& ctx, PromptInput input) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  QUORVEL_RETURN_IF_ERROR(Validate(input));
  std::string tools;
  std::unordered_set<std::string> loaded;
  QUORVEL_RETURN_IF_ERROR(LoadTools(input.Tools, &tools, &loaded));
  QUORVEL_ASSIGN_OR_RETURN(std::string instructions, Composer(input, loaded).Compose());
  QUORVEL_RETURN_IF_ERROR(ctx.Err());

  base::Sha256Hasher hasher;
  hasher.Update(instructions);
  static constexpr char kZero = '\0';
  if (input.Conversation && input.Documents.Caller) {
    hasher.Update(&kZero, 1);
    hasher.Update(input.Documents.Caller->Identity);
  }
  hasher.Update(&kZero, 1);
  hasher.Update(internal::familyJSON(input.Families));
  hasher.Update(&kZero, 1);
  hasher.Update(tools);
  return ComposedPrompt{std::move(instructions), base::HexLower(hasher.Finish())};
}

}  // namespace quorvel::conversation
