// The fixed tables of the chat surface contract: the object kinds with their field
// specifications, the enumerations, the tagged variant kinds and the surface event families.
// Field notation: entries "name:kind" separated by white space; a kind may end in
// "=default"; "?" before a kind makes the field optional and left out when absent or null,
// "~" optional and written as null; "[kind]" is a list of that kind.
#pragma once

#include <string_view>
#include <utility>

namespace quorvel::corestore::chatcontract {

struct VariantRow {
  std::string_view kind;
  std::string_view tag;
  std::string_view variant;
  std::string_view fields;
};

struct SurfaceFamily {
  std::string_view family;
  std::string_view kinds;   // separated by spaces
  std::string_view fields;  // the payload's fields after "family"
};

// Object kinds: name, field specification.
inline constexpr std::pair<std::string_view, std::string_view> kObjectKinds[] = {
    {"context_delta",
     "schema_version:u16 projected_input:context_input supersession_edges:[context_edge]=[] "
     "ambient_from_exclusive:u64 resulting_context_event_cutoff:u64 "
     "included_events:[context_event]=[] retrieval_refs:[context_provenance]=[] "
     "continuity_item_ids:[id]=[] omissions:[context_omission]=[] degradation:?s"},
    {"context_revision",
     "schema_version:u16 run_id:id candidate_id:id revision_id:id revision_number:u64 "
     "proposal_sequence:u64 lifecycle:context_lifecycle prior_projected_revision_id:id "
     "prior_projected_revision_digest:s projected_input:context_input "
     "supersession_edges:[context_edge]=[] prior_accepted_input_digest:s "
     "resulting_accepted_input_digest:s ambient_from_exclusive:u64 "
     "resulting_context_event_cutoff:u64 included_event_ids:[id]=[] "
     "retrieval_refs:[context_provenance]=[] continuity_item_ids:[id]=[] "
     "omissions:[context_omission]=[] degradation:?s structured_delta:value "
     "rendered_delta:context_material prepared_at:time projected_at:?time"},
    {"context_input",
     "input_id:id ordinal:u64 conversation_event_id:id disposition:disposition "
     "separate_target:?separate_target content_part_ordinals:[u32] target_input_ids:[id]=[] "
     "relations:[relation]=[] content_digest:s"},
    {"context_edge", "superseded_input_id:id replacement_input_id:id"},
    {"context_event",
     "event_id:id sequence:u64 lifecycle:lifecycle content_digest:s "
     "included_content_part_ordinals:[u32]=[]"},
    {"context_provenance",
     "source_kind:provenance_kind source_id:s source_event_ids:[id]=[] source_digest:?s "
     "score:?f64 method:?s scope_revision:s"},
    {"context_continuity",
     "item_id:id kind:continuity_kind state:continuity_state label:s value:s "
     "source_event_ids:[id] created_at:time updated_at:time resolved_at:?time generator:s "
     "generator_schema_version:u16 supersedes_item_id:?id"},
    {"context_ambient",
     "state:ambient_state from_exclusive:u64 through_inclusive:u64 included_events:u64 "
     "omitted_events:u64 explanation:?s"},
    {"context_omission", "component:s omitted_count:u64 reason:s"},
    {"context_component",
     "component:s source_bytes:u64 source_tokens:u64 included_count:u64 omitted_count:u64 "
     "rendered_bytes:u64 rendered_tokens:u64"},
    {"context_budget",
     "maximum_bytes:u64 maximum_tokens:u64 rendered_bytes:u64 rendered_tokens:u64 "
     "components:[context_component] truncated:b=false"},
    {"context_material", "renderer_version:s digest:s bytes:context_bytes"},
    {"context_participant", "participant_id:s display_name:?s role:s"},
    {"context_snapshot",
     "schema_version:u16 snapshot_id:id snapshot_digest:s account_id:s chat_id:s agent_id:s "
     "session_id:id base_event_cutoff:u64 projection_watermark:u64 "
     "proposed_base_input_through_ordinal:u64 candidate_accepted_input_digest:s "
     "proposed_base_inputs:[context_input] supersession_edges:[context_edge]=[] "
     "quote_thread_relations:[relation]=[] participants:[context_participant]=[] "
     "recent_events:[context_event]=[] continuity_items:[context_continuity]=[] "
     "retrieval_hits:[context_provenance]=[] relevant_content_parts:context_parts={} "
     "ambient_coverage:context_ambient omissions:[context_omission]=[] degradation:?s "
     "durable_work_recovery_summary:?s budget:context_budget rendered_base:context_material "
     "created_at:time"},
    {"runner_authority", "run_id:id capability:s run_start_candidate_digest:s"},
    {"runner_start_ack",
     "schema_version:u16 authority:runner_authority request_digest:s execution_digest:s "
     "execution_prompt_digest:s projection_id:id candidate_id:id input_id:id "
     "base_snapshot_id:id base_snapshot_digest:s accepted_input_digest:s event_cutoff:u64 "
     "rendered_material_digest:s projected_revision_digest:s projected_at:time"},
    {"runner_projection",
     "schema_version:u16 projection_id:id run_id:id candidate_id:id input_id:id "
     "base_snapshot_id:id base_snapshot_digest:s accepted_input_digest:s revision_number:u64 "
     "event_cutoff:u64 projected_at:time"},
    {"runner_tip",
     "run_id:id base_snapshot_id:id base_snapshot_digest:s highest_context_revision_id:id "
     "highest_context_revision_number:u64 highest_context_revision_digest:s "
     "accepted_input_digest:s event_cutoff:u64 projected_input_ids:[id]"},
    {"runner_anchor",
     "event_id:id account_id:s chat_id:s provider_reference:?provider_ref "
     "relation_kind:?relation_kind selection_source:anchor_source"},
    {"runner_input",
     "schema_version:u16 input_id:id run_id:id ordinal:u64 conversation_event_id:id "
     "content_part_ordinals:[u32] disposition:disposition separate_target:?separate_target "
     "target_input_ids:[id]=[] response_anchor_candidate:?runner_anchor "
     "admission_state:input_admission projection_state:input_projection "
     "routed_state:input_routed representation_state:input_representation admitted_at:time "
     "runner_projected_at:?time context_candidate_id:?id context_candidate_digest:?s "
     "created_resource_id:?id state_reason:?s"},
    {"run_failure",
     "provider_failure:~provider_failure schema_version:u16 code:failure_code "
     "phase:failure_phase safe_reason:s retry_disposition:failure_retry "
     "effect_status:failure_effect recorded_at:time"},
    {"provider_failure", "kind:provider_failure_kind scope:provider_failure_scope"},
    {"sender", "sender_id:s display_name:?s is_owner:b=false is_agent:b=false"},
    {"activation",
     "direct_message:b=false mentioned_agent:b=false command_only:b=false activated:b=false"},
    {"provider_ref", "account_id:s chat_id:s provider_message_id:s"},
    {"relation", "kind:relation_kind target_event_id:id provider_target:?provider_ref"},
    {"entity", "kind:s offset_chars:u32 length_chars:u32 value:?s"},
    {"source", "blob_digest:?s provider_media_id:?s mime_type:s byte_size:?u64"},
    {"transcript_ref", "text:s generator:s language:?s partial:b=false"},
    {"poll_option", "option_id:s label:s vote_count:?u64 selected:b=false"},
    {"metadata",
     "schema_version:u16 event_id:id account_id:s chat_id:s transport_id:s "
     "provider_message_id:~s sender:sender observed_at:time provider_timestamp:~time "
     "lifecycle:lifecycle mentions:[s] activation:activation provider_extensions:value"},
    {"input",
     "input_id:id run_id:id ordinal:u64 status:input_status created_resource_id:?id "
     "explanation:?s updated_at:time"},
    {"error", "code:s message:s recoverable:b authorized_next_actions:[s]=[] correlation_id:id"},
    {"surface",
     "schema_version:u16 session_id:id session_revision:u64 agent_id:s connection:connection "
     "run:run composer:composer inputs:[input]=[] overlay:overlay queue_generation:u64 "
     "durable_event_cursor:u64 errors:[error]=[] updated_at:time"},
    {"transcript_item", "event_id:id revision:u64 role:s text:s state:s"},
    {"interaction_item", "interaction_id:id revision:u64 state:s expires_at:~time"},
    {"task_item", "task_id:id result_id:?id state:s headline:~s notification_id:?id"},
    {"tool_item", "call_id:id run_id:id name:s state:s summary:~s"},
    {"queue_item", "item_id:id state:s"},
    {"run_partial", "run_id:id stream_epoch:id text:s through_ordinal:u64"},
    {"draft",
     "session_id:id agent_id:s text:s attachment_upload_ids:[id]=[] "
     "attachment_generation:u64=0 revision:u64"},
    {"agent",
     "agent_id:s display_name:s model:s branch_id:~id records_revision:u64 files_generation:u64"},
    {"setting", "key:s effective_source:s revision:u64"},
    {"bootstrap",
     "schema_version:u16 surface:surface transcript:[transcript_item]=[] "
     "approvals:[interaction_item]=[] clarifications:[interaction_item]=[] "
     "tasks:[task_item]=[] tools:[tool_item]=[] queue:[queue_item]=[] "
     "partials:[run_partial]=[] draft:draft agent:agent settings:[setting]=[]"},
    {"surface_event",
     "schema_version:u16 sequence:u64 event_id:id emitted_at:time account_id:?s chat_id:?s "
     "agent_id:?s session_id:?id run_id:?id kind:event_kind payload:event_payload"},
};
inline constexpr std::pair<std::string_view, std::string_view> kEnumerations[] = {
    {"context_lifecycle", "prepared projecting projected rejected recovery_required"},
    {"provenance_kind",
     "conversation_event lexical_retrieval semantic_retrieval "
     "agent_record durable_task derived_continuity"},
    {"continuity_kind", "topic entity decision correction commitment question summary"},
    {"continuity_state", "active resolved superseded invalidated"},
    {"ambient_state", "full partial off degraded"},
    {"anchor_source", "explicit_user native_relation runner_constrained deterministic_fallback"},
    {"input_admission", "admitted failed"},
    {"input_projection", "not_applicable prepared projecting projected rejected unknown"},
    {"input_routed",
     "none queued_next_turn separated_turn separated_task interrupt_queued "
     "fallback_queued"},
    {"input_representation", "not_represented represented recovery_required"},
    {"failure_code",
     "event_stream_lost provider_unavailable provider_rejected "
     "provider_response_invalid authentication_required input_invalid "
     "store_unavailable run_state_conflict runtime_unavailable "
     "deadline_exceeded cancelled unknown"},
    {"failure_phase",
     "admission input_preparation reasoning tool_execution result_commit "
     "delivery"},
    {"failure_retry", "automatic caller_action operator_action none reconcile_first"},
    {"failure_effect", "none confirmed unknown"},
    {"provider_failure_kind",
     "unavailable rate_limited quota_exhausted authentication "
     "incompatible invalid_request refused cancelled "
     "budget_exhausted unknown"},
    {"provider_failure_scope", "model account adapter unknown"},
    {"relation_kind", "reply quote thread"},
    {"lifecycle", "visible edited revoked deleted expired unknown"},
    {"connection", "disconnected connecting syncing ready degraded"},
    {"phase", "starting reasoning streaming awaiting_approval awaiting_clarification retrying"},
    {"input_status",
     "admitted projecting projected queued_next_turn separated_turn "
     "separated_task interrupt_queued fallback_queued recovery_required "
     "failed"},
    {"disposition", "append correct separate queue interrupt"},
    {"separate_target", "new_turn background_task"},
    {"release_profile", "service_managed restart_required"},
};
// Variant kinds: kind, tag member, variant, its fields.
inline constexpr VariantRow kVariants[] = {
    {"context_bytes", "storage", "inline", "text:s"},
    {"context_bytes", "storage", "blob", "digest:s byte_size:u64"},
    {"part", "kind", "text", "text:s entities:[entity]=[] language:?s"},
    {"part", "kind", "image", "source:source width:?u32 height:?u32 caption:?s"},
    {"part", "kind", "audio",
     "source:source duration_ms:?u64 voice_message:b=false "
     "push_to_talk:b=false transcript:?transcript_ref"},
    {"part", "kind", "video",
     "source:source duration_ms:?u64 width:?u32 height:?u32 "
     "keyframe_blob_digests:[s]=[] transcript:?transcript_ref caption:?s"},
    {"part", "kind", "file", "source:source name:s extracted_manifest_digest:?s extracted_text:?s"},
    {"part", "kind", "sticker", "source:source format:s semantic_binding:?s"},
    {"part", "kind", "location", "latitude:f64 longitude:f64 label:?s address:?s live:b=false"},
    {"part", "kind", "contact", "contact_id:?s display_name:s phones:[s]=[] emails:[s]=[]"},
    {"part", "kind", "poll", "poll_id:s question:s options:[poll_option] state:s"},
    {"part", "kind", "interaction",
     "interaction_id:s interaction_type:s summary:s "
     "selected_values:[s]=[]"},
    {"part", "kind", "link_preview", "url:s title:?s description:?s media:?source"},
    {"part", "kind", "event", "event_id:s title:s starts_at:?time ends_at:?time location:?s"},
    {"part", "kind", "unknown_native", "provider_type:s description:s"},
    {"run", "state", "idle", ""},
    {"run", "state", "queued", "run_id:id"},
    {"run", "state", "active", "run_id:id phase:phase"},
    {"run", "state", "failed", "run_id:id reason:s"},
    {"run", "state", "cancelled", "run_id:id"},
    {"run", "state", "completed", "run_id:id"},
    {"composer", "state", "idle", ""},
    {"composer", "state", "submitting", "correlation_id:id"},
    {"composer", "state", "submit_failed", "correlation_id:id reason:s"},
    {"overlay", "kind", "none", ""},
    {"overlay", "kind", "approval", "interaction_id:id"},
    {"overlay", "kind", "clarification", "interaction_id:id"},
    {"overlay", "kind", "task", "task_id:id"},
    {"overlay", "kind", "focused_surface", "surface:s resource_id:~id"},
};
inline constexpr SurfaceFamily kFamilies[] = {
    {"connection", "surface.connection.changed surface.sync_required",
     "state:connection reason:~s snapshot_action:~s"},
    {"session", "session.created session.updated session.archived session.activated",
     "session_id:id revision:u64 agent_id:s state:s"},
    {"run",
     "run.submitted run.queued run.started run.streaming run.retrying run.completed "
     "run.failed run.cancelled",
     "run_id:id session_id:id revision:u64 state:s correlation_id:~id"},
    {"run_input",
     "run_input.admitted run_input.projected run_input.queued run_input.separated "
     "run_input.interrupt_queued run_input.fallback_queued run_input.recovery_required "
     "run_input.failed",
     "input_id:id run_id:id ordinal:u64 disposition:disposition "
     "separate_target:~separate_target created_resource_id:~id state:input_status reason:~s"},
    {"queue",
     "queue.item_created queue.item_updated queue.reordered queue.item_leased "
     "queue.item_cancelled queue.generation_changed",
     "session_id:id queue_generation:u64 affected_item_id:~id order:[id] state:s cause:~s"},
    {"delta", "run.text_delta", "run_id:id stream_epoch:id ordinal:u64 text:s"},
    {"presentation", "presentation.response_anchor_changed presentation.final",
     "run_id:id anchor_event_id:~id reason:s represented_digest:s"},
    {"tool", "tool.started tool.updated tool.awaiting_approval tool.completed tool.failed",
     "run_id:id call_id:id name:s state:s summary:~s"},
    {"interaction",
     "interaction.approval.requested interaction.approval.updated "
     "interaction.approval.resolved interaction.approval.expired "
     "interaction.clarification.requested interaction.clarification.updated "
     "interaction.clarification.resolved interaction.clarification.expired review.opened "
     "review.updated review.resolved",
     "interaction_id:id review_id:~id revision:u64 member_ids:[id] state:s expires_at:~time"},
    {"task",
     "task.created task.started task.updated task.completed task.failed task.cancelled "
     "task.digest_ready",
     "task_id:id result_id:~id state:s headline:~s notification_id:~id"},
    {"notification",
     "notification.opened notification.updated notification.acknowledged "
     "notification.resolved notification.delivered notification.failed",
     "notification_id:id kind:s state:s dedupe_key:s resource_ids:[id]"},
    {"config",
     "config.source_drift_detected config.staged config.apply_required config.applying "
     "config.active config.restart_pending config.activation_failed config.drift_resolved",
     "revision:~i64 digest:s changed_setting_keys:[s] state:s action_id:~id"},
    {"setting", "settings.conversation_override_changed settings.conversation_override_cleared",
     "session_id:id session_revision:u64 catalog_key:s effective_source:s receipt_id:id"},
    {"agent_plane", "agent_records.changed agent_files.changed task_runs.changed",
     "plane:s resource_id:id revision:u64 state:s"},
    {"storage",
     "storage.inventory_updated storage.pressure storage.retention_planned "
     "storage.maintenance_updated storage.hold_updated storage.gc_updated",
     "inventory_id:~id operation_id:~id plan_id:~id class:~s state:s count:u64 bytes:u64"},
    {"release",
     "release.bridge_installed release.generation_staged release.activated "
     "release.restart_required release.ready release.rolled_back release.retained "
     "release.bootstrap_required",
     "release_id:~s generation_id:~s manifest_digest:~s prior_generation_id:~s platform:s "
     "profile:release_profile state:s action_reference:~s"},
    {"search", "search.provider_degraded search.provider_recovered",
     "provider:s config_revision:s reason:~s observed_at:time"},
};

}  // namespace quorvel::corestore::chatcontract
