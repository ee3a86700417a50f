// The positions of the prompt literal table (prompt_literals.json). A piece of several
// entries is one paragraph written in parts; the composer joins the parts with spaces.
#pragma once

#include "control/conversation/internal/tables.h"

namespace quorvel::conversation::internal::literals {

// ---- group "compose_inner": the system prompt ----
inline constexpr Piece kHistoryReadDotted{Group::kComposeInner, 0, 1};
inline constexpr Piece kHistoryReadWire{Group::kComposeInner, 1, 1};
inline constexpr Piece kHistoryRead{Group::kComposeInner, 2, 2};
inline constexpr Piece kPolicyHeading{Group::kComposeInner, 4, 1};
inline constexpr Piece kNaturalReply{Group::kComposeInner, 5, 1};
inline constexpr Piece kRuntimeIdentity{Group::kComposeInner, 6, 2};
inline constexpr Piece kSharedRecords{Group::kComposeInner, 8, 1};
inline constexpr Piece kCapabilities{Group::kComposeInner, 9, 1};
inline constexpr Piece kTaskOwnership{Group::kComposeInner, 10, 2};
inline constexpr Piece kContinuations{Group::kComposeInner, 12, 1};
inline constexpr Piece kApprovals{Group::kComposeInner, 13, 1};
inline constexpr Piece kStandingScopes{Group::kComposeInner, 14, 2};
inline constexpr Piece kPrivateRecords{Group::kComposeInner, 16, 2};
inline constexpr Piece kDocumentEdits{Group::kComposeInner, 18, 1};
inline constexpr Piece kRecordEdits{Group::kComposeInner, 19, 1};
inline constexpr Piece kRecordImages{Group::kComposeInner, 20, 1};
inline constexpr Piece kWorkHandles{Group::kComposeInner, 21, 1};
inline constexpr Piece kDrafts{Group::kComposeInner, 22, 2};
inline constexpr Piece kSkillsAndDocuments{Group::kComposeInner, 24, 3};
inline constexpr Piece kCodeMode{Group::kComposeInner, 27, 1};
inline constexpr Piece kEscalationRaiseWire{Group::kComposeInner, 28, 1};
inline constexpr Piece kEscalationRaiseDotted{Group::kComposeInner, 29, 1};
inline constexpr Piece kIncidentProtocol{Group::kComposeInner, 30, 4};
inline constexpr Piece kEscalationInspectWire{Group::kComposeInner, 34, 1};
inline constexpr Piece kEscalationInspectDotted{Group::kComposeInner, 35, 1};
inline constexpr Piece kOwnerIncidents{Group::kComposeInner, 36, 2};
inline constexpr Piece kBullets{Group::kComposeInner, 38, 1};
inline constexpr Piece kLinkedHeading{Group::kComposeInner, 39, 1};
inline constexpr Piece kLinkedHistory{Group::kComposeInner, 40, 1};
inline constexpr Piece kLinkedClosing{Group::kComposeInner, 41, 1};
inline constexpr Piece kHistoryCapability{Group::kComposeInner, 42, 1};
inline constexpr Piece kRelayWire{Group::kComposeInner, 43, 1};
inline constexpr Piece kRelayDotted{Group::kComposeInner, 44, 1};
inline constexpr Piece kRelay{Group::kComposeInner, 45, 2};
inline constexpr Piece kEnvelope{Group::kComposeInner, 47, 1};
inline constexpr Piece kReactionGuidance{Group::kComposeInner, 48, 1};
inline constexpr Piece kNoReactions{Group::kComposeInner, 49, 1};
inline constexpr Piece kOutcomeGuidance{Group::kComposeInner, 50, 1};
inline constexpr Piece kAgentLinks{Group::kComposeInner, 51, 1};
inline constexpr Piece kActivityReportWire{Group::kComposeInner, 52, 1};
inline constexpr Piece kProgressReports{Group::kComposeInner, 53, 1};
inline constexpr Piece kModelsSearchWire{Group::kComposeInner, 54, 1};
inline constexpr Piece kModelsSearchDotted{Group::kComposeInner, 55, 1};
inline constexpr Piece kModelsSourcesWire{Group::kComposeInner, 56, 1};
inline constexpr Piece kModelsSourcesDotted{Group::kComposeInner, 57, 1};
inline constexpr Piece kModelsOpening{Group::kComposeInner, 58, 1};
inline constexpr Piece kModelsSearch{Group::kComposeInner, 59, 2};
inline constexpr Piece kModelsSources{Group::kComposeInner, 61, 1};
inline constexpr Piece kModelsCount{Group::kComposeInner, 62, 1};
inline constexpr Piece kWebImageSearchDotted{Group::kComposeInner, 63, 1};
inline constexpr Piece kWebImageSearchWire{Group::kComposeInner, 64, 1};
inline constexpr Piece kWebImages{Group::kComposeInner, 65, 3};
inline constexpr Piece kImageGenerateWire{Group::kComposeInner, 68, 1};
inline constexpr Piece kImageGenerateDotted{Group::kComposeInner, 69, 1};
inline constexpr Piece kStickerGenerateWire{Group::kComposeInner, 70, 1};
inline constexpr Piece kStickerGenerateDotted{Group::kComposeInner, 71, 1};
inline constexpr Piece kMediaAnnotation{Group::kComposeInner, 72, 1};
inline constexpr Piece kMediaReceipts{Group::kComposeInner, 73, 3};
inline constexpr Piece kStickerGuidance{Group::kComposeInner, 76, 2};
inline constexpr Piece kImageDelivery{Group::kComposeInner, 78, 1};
inline constexpr Piece kMediaNoReply{Group::kComposeInner, 79, 1};
inline constexpr Piece kMediaNoText{Group::kComposeInner, 80, 1};
inline constexpr Piece kMediaDelivery{Group::kComposeInner, 81, 1};
inline constexpr Piece kMediaSearchWire{Group::kComposeInner, 82, 1};
inline constexpr Piece kMediaSearchDotted{Group::kComposeInner, 83, 1};
inline constexpr Piece kStickerLibrary{Group::kComposeInner, 84, 4};
inline constexpr Piece kAddonSearchWire{Group::kComposeInner, 88, 1};
inline constexpr Piece kAddonSearchDotted{Group::kComposeInner, 89, 1};
inline constexpr Piece kReferenceDatasets{Group::kComposeInner, 90, 2};
inline constexpr Piece kReferenceSearchWire{Group::kComposeInner, 92, 1};
inline constexpr Piece kReferenceSearchDotted{Group::kComposeInner, 93, 1};
inline constexpr Piece kReferenceGrounding{Group::kComposeInner, 94, 2};
inline constexpr Piece kUnderstandWire{Group::kComposeInner, 96, 1};
inline constexpr Piece kUnderstandDotted{Group::kComposeInner, 97, 1};
inline constexpr Piece kVideo{Group::kComposeInner, 98, 2};
inline constexpr Piece kSocialAcquireWire{Group::kComposeInner, 100, 1};
inline constexpr Piece kSocialAcquireDotted{Group::kComposeInner, 101, 1};
inline constexpr Piece kSocialAcquire{Group::kComposeInner, 102, 2};
inline constexpr Piece kSocialNoReply{Group::kComposeInner, 104, 1};
inline constexpr Piece kSocialNoText{Group::kComposeInner, 105, 1};
inline constexpr Piece kSocialDelivery{Group::kComposeInner, 106, 1};
inline constexpr Piece kChatInspectWire{Group::kComposeInner, 107, 1};
inline constexpr Piece kChatInspectDotted{Group::kComposeInner, 108, 1};
inline constexpr Piece kChatParticipants{Group::kComposeInner, 109, 2};
inline constexpr Piece kModeSetDotted{Group::kComposeInner, 111, 1};
inline constexpr Piece kModeSetWire{Group::kComposeInner, 112, 1};
inline constexpr Piece kParticipation{Group::kComposeInner, 113, 2};
inline constexpr Piece kBrowserWire{Group::kComposeInner, 115, 1};
inline constexpr Piece kBrowserDotted{Group::kComposeInner, 116, 1};
inline constexpr Piece kBrowser{Group::kComposeInner, 117, 4};
inline constexpr Piece kActivityInspectWire{Group::kComposeInner, 121, 1};
inline constexpr Piece kTaskStatus{Group::kComposeInner, 122, 1};
inline constexpr Piece kInteractionAnswerWire{Group::kComposeInner, 123, 1};
inline constexpr Piece kPendingAnswers{Group::kComposeInner, 124, 2};
inline constexpr Piece kInteractionAskWire{Group::kComposeInner, 126, 1};
inline constexpr Piece kClarification{Group::kComposeInner, 127, 3};
inline constexpr Piece kApprovalProbeWire{Group::kComposeInner, 130, 1};
inline constexpr Piece kApprovalProbe{Group::kComposeInner, 131, 1};
inline constexpr Piece kAgentStyle{Group::kComposeInner, 132, 2};
inline constexpr Piece kInstructionsHeading{Group::kComposeInner, 134, 1};
inline constexpr Piece kManifestHeading{Group::kComposeInner, 135, 1};
inline constexpr Piece kManifestPresent{Group::kComposeInner, 136, 1};
inline constexpr Piece kManifestMissing{Group::kComposeInner, 137, 1};
inline constexpr Piece kManifestDormant{Group::kComposeInner, 138, 1};
inline constexpr Piece kManifestOptional{Group::kComposeInner, 139, 1};
inline constexpr Piece kHouseHeading{Group::kComposeInner, 140, 1};
inline constexpr Piece kHouseNotAuthorized{Group::kComposeInner, 141, 1};
inline constexpr Piece kHouseOnboarding{Group::kComposeInner, 142, 2};
inline constexpr Piece kHouseIncomplete{Group::kComposeInner, 144, 1};
inline constexpr Piece kPersonaHeading{Group::kComposeInner, 145, 1};
inline constexpr Piece kCallerHeading{Group::kComposeInner, 146, 1};
inline constexpr Piece kCallerParagraph{Group::kComposeInner, 147, 2};
inline constexpr Piece kRoleGuidanceHeading{Group::kComposeInner, 149, 1};
inline constexpr Piece kToolNotesHeading{Group::kComposeInner, 150, 1};
inline constexpr Piece kToolSearchWire{Group::kComposeInner, 151, 1};
inline constexpr Piece kToolSchemas{Group::kComposeInner, 152, 1};
inline constexpr Piece kFleetReads{Group::kComposeInner, 153, 3};
inline constexpr Piece kOperatorPrefix{Group::kComposeInner, 156, 1};
inline constexpr Piece kCustodianReads{Group::kComposeInner, 157, 2};
inline constexpr Piece kNativeHeading{Group::kComposeInner, 159, 1};
inline constexpr Piece kSkillsHeading{Group::kComposeInner, 160, 1};
inline constexpr Piece kDocsSkillPrefix{Group::kComposeInner, 161, 1};
inline constexpr Piece kDocsAvailable{Group::kComposeInner, 162, 1};
inline constexpr Piece kDocsUnavailable{Group::kComposeInner, 163, 2};

// ---- group "append_participant_mute_guidance" ----
inline constexpr Piece kMuteWire{Group::kMuteGuidance, 0};
inline constexpr Piece kMuteDotted{Group::kMuteGuidance, 1};
inline constexpr Piece kUnmuteWire{Group::kMuteGuidance, 2};
inline constexpr Piece kUnmuteDotted{Group::kMuteGuidance, 3};
inline constexpr Piece kListMutesWire{Group::kMuteGuidance, 4};
inline constexpr Piece kListMutesDotted{Group::kMuteGuidance, 5};
inline constexpr Piece kMuteFull{Group::kMuteGuidance, 6, 2};
inline constexpr Piece kMuteReadOnly{Group::kMuteGuidance, 8};

// ---- group "capability_family_line" ----
inline constexpr Piece kFamilyLineTemplate{Group::kFamilyLine, 0};  // "• %s — %s%s\n"
inline constexpr Piece kExamplesOpening{Group::kFamilyLine, 1};
inline constexpr Piece kExamplesSeparator{Group::kFamilyLine, 2};
inline constexpr Piece kExamplesClosing{Group::kFamilyLine, 3};

// ---- group "capability_navigator" ----
inline constexpr Piece kNavigatorHeading{Group::kNavigator, 0};
inline constexpr Piece kNavigatorIntent{Group::kNavigator, 1};
inline constexpr Piece kNavigatorSearch{Group::kNavigator, 2};
inline constexpr Piece kNavigatorComplete{Group::kNavigator, 3};
inline constexpr Piece kNavigatorRouting{Group::kNavigator, 4};
inline constexpr Piece kTierEveryday{Group::kNavigator, 5};
inline constexpr Piece kTierSpecialized{Group::kNavigator, 6};
inline constexpr Piece kTierAdministrative{Group::kNavigator, 7};
inline constexpr Piece kOmittedNotice{Group::kNavigator, 8};  // "• %d additional ...\n"

}  // namespace quorvel::conversation::internal::literals
