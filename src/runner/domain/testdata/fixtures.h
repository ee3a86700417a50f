// Messages of one fictional run for the contract tests. Only for tests.
#pragma once

#include <string>

#include "quorvel/experiment/runner/v1/runner.pb.h"

namespace quorvel::domain::testdata {

namespace v1 = experiment::runner::v1;

inline constexpr char kRun[] = "11111111-1111-4111-8111-111111111111";
inline constexpr char kCandidate[] = "22222222-2222-4222-8222-222222222222";
inline constexpr char kAdmission[] = "33333333-3333-4333-8333-333333333333";
inline constexpr char kInput[] = "44444444-4444-4444-8444-444444444444";
inline constexpr char kEvent[] = "55555555-5555-4555-8555-555555555555";
inline constexpr char kSnapshot[] = "66666666-6666-4666-8666-666666666666";
inline constexpr char kProjection[] = "77777777-7777-4777-8777-777777777777";
inline constexpr char kCall[] = "88888888-8888-4888-8888-888888888888";
inline constexpr char kExecution[] = "99999999-9999-4999-8999-999999999999";
inline constexpr char kOperation[] = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
inline constexpr char kJob[] = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
inline constexpr char kRevisionCandidate[] = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
inline constexpr char kRevision[] = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";
inline constexpr char kLiveInput[] = "eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee";
inline constexpr char kLiveEvent[] = "ffffffff-ffff-4fff-8fff-ffffffffffff";
inline constexpr char kNil[] = "00000000-0000-0000-0000-000000000000";
inline constexpr char kWorker[] = "worker-1";

std::string Repeat(char c, size_t n = 64);

// An authority whose candidate digest is "e" x 64.
v1::Authority Authority();
// The start request as planned (digests not yet computed).
v1::StartRequest PlannedStart();
// Computes the three digests as the sealing producer does; the start stays untouched when
// the preimages cannot be built.
void Seal(v1::StartRequest* start);
v1::StartRequest SealedStart();
// The runner's acknowledgement of `start` (projection kProjection at 03:04:06).
v1::StartProjectionAck Projection(const v1::StartRequest& start);
v1::TextResult Result();
v1::FullRunFailure Failure();
v1::ToolCall ToolCall();
v1::ToolResult ToolResult();
v1::AdmissionTicket Ticket();
v1::RunPreparation Preparation(const v1::Authority& authority, const std::string& request_digest);
v1::RunContextRevision Revision(const std::string& prior_revision_digest);
v1::ProjectInputRequest ProjectRequest(const v1::StartRequest& start,
                                       const std::string& prior_revision_digest);
v1::InputProjectionAck ProjectedAck(const v1::ProjectInputRequest& request,
                                    const std::string& projected_digest);
v1::LegacyExecutionIdentity LegacyIdentity();
v1::SelectResponseAnchorRequest AnchorRequest();
v1::NativeImageAuthority NativeAuthority(const std::string& capability);
v1::LegacyRunRequest LegacyRequest();

}  // namespace quorvel::domain::testdata
