#!/usr/bin/env python3
"""Writes the three built-in configuration registries from the tables below.

    python3 generate.py        # rewrites configuration_types.json, composition.json and
                               # migration_contract.json beside this file

The registries are data: the program embeds the JSON files and decodes them strictly once
per process. This script is only the easiest way to keep the input form, the output form,
the field orders, the codecs and the harness defaults of each record in agreement; edit the
tables here and run it again rather than editing the JSON by hand.
"""
import json
import os

MISSING = object()
FIELDS = object()  # the default is a record of the field type's own defaults

UINT = 18446744073709551615


def s():
    return {"type": "string"}


def sn():
    return {"type": ["string", "null"]}


def b():
    return {"type": "boolean"}


def u(fmt, maximum=None):
    n = {"type": "integer", "format": fmt}
    if maximum is not None:
        n["maximum"] = maximum
    return n


def un(fmt):
    return {"type": ["integer", "null"], "format": fmt}


def arr(items):
    return {"type": "array", "items": items}


def sset(items):
    return {"type": "array", "items": items, "uniqueItems": True}


def mp(values):
    return {"type": "object", "additionalProperties": values}


def anymap():
    return {"type": "object", "additionalProperties": True}


def ref(name):
    return {"$ref": "#/$defs/" + name}


def refnull(name):
    return {"anyOf": [ref(name), {"type": "null"}]}


# field: (name, node, default, notes); notes: "R" required, "P" private, "O" left out on
# output when null, false, empty or the enumeration's omitted default; "c:<codec>".
def f(name, node, default=MISSING, *notes):
    return (name, node, default, notes)


RECORDS = {}
ORDERLESS = set()


def record(name, fields, ordered=True):
    RECORDS[name] = fields
    if not ordered:
        ORDERLESS.add(name)


ENUMS = {
    "ActivationMode": ["commands", "all_messages", "addressed"],
    "AddonAudience": ["owner_only", "agent_callers"],
    "AgentLinkCapability": ["ask", "history", "investigate", "relay"],
    "AgentWorkspaceCapabilityV12": ["files", "downloads", "execution"],
    "BackgroundSuccessModeV10": ["brief", "digest", "full", "silent"],
    "BusyInputDefault": ["append", "queue"],
    "ChannelKind": ["whatsapp", "telegram"],
    "CockpitRailModeV10": ["auto", "hidden", "legacy_fixed"],
    "CodexWebSearchMode": ["disabled", "cached", "indexed", "live"],
    "FeatureSelectionState": ["selected", "enabled"],
    "GoogleCalendarAccessConfig": ["read_only", "read_write"],
    "LifecycleLiveModeV10": ["report_only", "enforce"],
    "OciRuntime": ["auto", "docker", "podman"],
    "ProviderDataCollection": ["deny", "allow"],
    "QuietDay": ["mon", "tue", "wed", "thu", "fri", "sat", "sun"],
    "ReasoningEffort": ["minimal", "low", "medium", "high", "xhigh", "max", "ultra"],
    "ReasoningProvider": ["codex", "openrouter", "local_openai", "grok"],
    "SenderRole": ["owner", "trusted", "member", "blocked"],
    "SentinelBudgetTierV1": ["low", "standard", "high"],
    "SentinelModeConfigV1": ["summoned", "aware", "watch", "participate"],
    "SentinelRetentionTierV1": ["short", "standard", "extended"],
    "SonioxRegion": ["us", "eu", "jp"],
    "TextToSpeechProvider": ["disabled", "local", "soniox"],
    "TranscriptionProvider": ["disabled", "whisper", "soniox"],
}
OMITTED = {
    "SentinelBudgetTierV1": "standard",
    "SentinelModeConfigV1": "summoned",
    "SentinelRetentionTierV1": "standard",
}
EXTRA_DEFS = {
    "ReplyRole": {"anyOf": [ref("SenderRole"), {"type": "string"}]},
    "UsdMicros": {"type": "string"},
    "HotwordMatcher": {"oneOf": [
        {"type": "object", "properties": {"literal": s()}, "required": ["literal"],
         "additionalProperties": False},
        {"type": "object", "properties": {"regex": s()}, "required": ["regex"],
         "additionalProperties": False},
    ]},
}

record("KelmConfig", [
    f("reasoning", ref("ReasoningDefaults"), FIELDS),
    f("schema_version", u("uint16", 65535), MISSING, "R"),
    f("primary_owner_id", s(), MISSING, "R"),
    f("owners", mp(ref("OwnerConfig")), MISSING, "R"),
    f("primary_agent_id", s(), MISSING, "R"),
    f("listen", s(), "127.0.0.1:8790"),
    f("accounts", mp(ref("AccountConfig")), {}),
    f("agents", mp(ref("AgentConfig")), {}),
    f("routing", ref("RoutingConfig"), FIELDS),
    f("addons", mp(ref("AddonInstanceConfig")), {}),
    f("sentinel", ref("SentinelConfigV1"), FIELDS),
    f("agent_links", arr(ref("AgentLinkConfig")), []),
    f("supervision", ref("SupervisionConfig"), FIELDS),
    f("containers", ref("ContainersConfig"), FIELDS),
    f("models", ref("ModelArtifactsConfig"), FIELDS, "P"),
    f("semantic_index", ref("EmbeddingConfig"), FIELDS),
    f("speech", ref("SpeechConfig"), FIELDS),
    f("scheduler", ref("SchedulerConfig"), FIELDS),
    f("control", ref("ControlConfig"), FIELDS),
    f("retention", ref("RetentionConfig"), FIELDS),
    f("stickers", ref("StickerLibraryConfig"), FIELDS),
    f("mcp", ref("McpConfig"), FIELDS),
    f("extensions", ref("ExtensionsConfig"), FIELDS),
    f("automations", mp(ref("AutomationConfig")), {}),
    f("workspace", ref("AgentWorkspaceConfig"), FIELDS),
    f("conversation", ref("ConversationDefaultsV10"), FIELDS),
    f("notifications", ref("NotificationDefaultsV10"), FIELDS),
    f("cockpit", ref("CockpitDefaultsV10"), FIELDS),
    f("search_runtime", ref("SearchRuntimeDefaultsV10"), FIELDS),
    f("lifecycle", ref("LifecycleDefaultsV10"), FIELDS),
])
record("OwnerConfig", [
    f("display_name", s(), MISSING, "R"),
    f("identities", mp(sset(s())), {}),
])
record("AccountConfig", [
    f("channel", ref("ChannelKind"), "whatsapp"),
    f("telegram_token_env", sn(), None),
    f("telegram_state_dir", sn(), None, "P"),
    f("enabled", b(), True),
])
record("RoutingConfig", [
    f("sender_roles", mp(mp(ref("SenderRole"))), {}),
    f("routes", mp(ref("BindingConfig")), {}, "c:named_routes"),
])
record("BindingConfig", [
    f("account", s(), MISSING, "R"),
    f("conversation", s(), MISSING, "R"),
    f("agent", s(), MISSING, "R"),
    f("activation", ref("RouteActivationConfig"), FIELDS),
    f("access", ref("RouteAccessConfig"), MISSING, "R"),
])
record("RouteActivationConfig", [
    f("mode", ref("ActivationMode"), "commands"),
    f("hotwords", arr(ref("HotwordMatcher")), MISSING, "O"),
])
record("RouteAccessConfig", [
    f("roles", sset(ref("SenderRole")), []),
    f("senders", sset(s()), []),
])
record("AgentConfig", [
    f("display_name", s(), MISSING, "R"),
    f("instructions", s(), MISSING, "R"),
    f("turn_rules", arr(s()), MISSING, "O"),
    f("runtime", ref("AgentRuntimeConfig"), MISSING, "R"),
    f("features", ref("AgentFeaturesConfig"), FIELDS),
    f("workspace", ref("AgentWorkspaceIntentV12"), FIELDS),
    f("interaction", ref("AgentInteractionIntentV12"), FIELDS),
    f("addons", sset(s()), []),
])
record("AgentRuntimeConfig", [
    f("model_chain", arr(ref("ModelChainEntryWire")), []),
    f("openrouter", refnull("OpenRouterPolicy"), MISSING, "O"),
    f("dedicated_reasoning_worker", b(), False),
    f("codex", ref("AgentCodexConfig"), FIELDS),
    f("search", ref("AgentSearchPolicy"), FIELDS),
])
record("ModelChainEntryWire", [
    f("provider", ref("ReasoningProvider"), MISSING, "R"),
    f("model", s(), MISSING, "R"),
    f("reasoning_effort", refnull("ReasoningEffort"), MISSING, "O"),
])
record("OpenRouterPolicy", [
    f("allowed_providers", sset(s()), MISSING, "R"),
    f("data_collection", ref("ProviderDataCollection"), "deny"),
    f("zero_data_retention", b(), True),
    f("max_run_cost_usd", ref("UsdMicros"), MISSING, "R"),
    f("max_daily_cost_usd", ref("UsdMicros"), MISSING, "R"),
])
record("AgentCodexConfig", [
    f("web_search", ref("CodexWebSearchMode"), "disabled"),
    f("web_search_allowed_domains", sset(s()), []),
])
record("AgentSearchPolicy", [
    f("allowed_domains", sset(s()), []),
    f("allowed_languages", sset(s()), []),
    f("max_results", u("uint8", 255), 20),
    f("max_age_days", un("uint32"), None),
    f("minimum_safe_search", s(), "moderate"),
])
record("AgentFeaturesConfig", [
    f("administration", refnull("AdministrationFeatureConfig"), MISSING, "O"),
    f("browser", refnull("BrowserFeatureConfig"), MISSING, "O"),
    f("forge", refnull("AudienceFeatureConfig"), MISSING, "O"),
    f("google_calendar", refnull("GoogleCalendarFeatureConfig"), MISSING, "O"),
    f("host", refnull("AudienceFeatureConfig"), MISSING, "O"),
    f("house", refnull("AudienceFeatureConfig"), MISSING, "O"),
    f("mcp", refnull("AudienceFeatureConfig"), MISSING, "O"),
    f("media_recovery", refnull("AudienceFeatureConfig"), MISSING, "O"),
    f("schedules", refnull("AudienceFeatureConfig"), MISSING, "O"),
    f("sentinel", refnull("AudienceFeatureConfig"), MISSING, "O"),
    f("social_media", refnull("SocialMediaFeatureConfig"), MISSING, "O"),
])
record("AdministrationFeatureConfig", [])
record("AudienceFeatureConfig", [
    f("audience", ref("AddonAudience"), "owner_only"),
])
record("BrowserFeatureConfig", [
    f("audience", ref("AddonAudience"), "owner_only"),
    f("isolation", sn(), MISSING, "O"),
    f("profile", sn(), MISSING, "O"),
])
record("GoogleCalendarFeatureConfig", [
    f("personal_calendar_ids", sset(s()), MISSING, "O"),
    f("audience", ref("AddonAudience"), "owner_only"),
    f("state", ref("FeatureSelectionState"), "selected"),
    f("connection_id", s(), MISSING, "R"),
    f("calendar_ids", sset(s()), MISSING, "R"),
    f("access", ref("GoogleCalendarAccessConfig"), "read_only"),
    f("writes_require_approval", b(), False),
])
record("SocialMediaFeatureConfig", [
    f("audience", ref("AddonAudience"), "owner_only"),
    f("anonymous_public_media_acknowledged", b(), MISSING, "R"),
    f("authenticated_youtube_acknowledged", b(), False),
    f("youtube_browser_profile", sn(), MISSING, "O"),
])
record("AgentWorkspaceIntentV12", [
    f("capabilities", sset(ref("AgentWorkspaceCapabilityV12")), []),
    f("allowed_network_domains", sset(s()), []),
])
record("AgentInteractionIntentV12", [
    f("custom_roles", mp(mp(sset(s()))), MISSING, "O"),
    f("role_prompts", arr(ref("RolePrompt")), MISSING, "O"),
    f("private_records_without_confirmation", b(), MISSING, "O"),
    f("quiet_hours", refnull("QuietHours"), MISSING, "O"),
    f("busy_input", ref("BusyInputDefault"), "append"),
    f("acknowledgement_reaction", b(), True),
    f("background_result", ref("BackgroundSuccessModeV10"), "brief"),
])
record("RolePrompt", [
    f("role", ref("ReplyRole"), MISSING, "R"),
    f("prompt", s(), MISSING, "R"),
])
record("QuietHours", [
    f("timezone", s(), MISSING, "R"),
    f("windows", arr(ref("QuietWindow")), MISSING, "R"),
], ordered=False)
record("QuietWindow", [
    f("allowed_roles", sset(ref("ReplyRole")), MISSING, "R"),
    f("days", sset(ref("QuietDay")), MISSING, "R"),
    f("end", s(), MISSING, "R"),
    f("start", s(), MISSING, "R"),
], ordered=False)
record("AgentLinkConfig", [
    f("from", s(), MISSING, "R"),
    f("to", s(), MISSING, "R"),
    f("capabilities", sset(ref("AgentLinkCapability")), ["ask"]),
    f("timeout_seconds", u("uint64"), 90),
])
record("AddonInstanceConfig", [
    f("package", s(), MISSING, "R"),
    f("addon", s(), MISSING, "R"),
    f("audience", ref("AddonAudience"), "owner_only"),
    f("settings", anymap(), {}),
])
record("ReasoningDefaults", [
    f("model_chain", arr(ref("ModelChainEntryWire")),
      [{"model": "default", "provider": "codex", "reasoning_effort": "medium"}]),
    f("openrouter", refnull("OpenRouterPolicy"), MISSING, "O"),
])
record("SentinelConfigV1", [
    f("enabled", b(), False),
    f("mode", ref("SentinelModeConfigV1"), MISSING, "O"),
    f("budget", ref("SentinelBudgetTierV1"), MISSING, "O"),
    f("retention", ref("SentinelRetentionTierV1"), MISSING, "O"),
    f("profile", sn(), MISSING, "O"),
])
record("SupervisionConfig", [
    f("reasoning_workers", u("uint"), 2),
    f("concurrent_turns_per_worker", u("uint"), 4),
    f("concurrent_image_generations", u("uint"), 1),
    f("agent_turn_timeout", s(), "15m", "c:human_duration"),
    f("background_job_timeout", s(), "5m", "c:human_duration"),
    f("runner_socket_dir", s(), "/run/quorvel/runners", "P"),
    f("codex_binary", s(), "codex", "P"),
    f("worker_socket", s(), "/run/quorvel/worker.sock", "P"),
])
record("ContainersConfig", [
    f("runtime", ref("OciRuntime"), "auto"),
])
record("ModelArtifactsConfig", [
    f("directory", s(), "assets/models"),
    f("manifest", mp(ref("ModelArtifact")), {}),
])
record("ModelArtifact", [
    f("url", s(), MISSING, "R"),
    f("sha256", s(), MISSING, "R"),
    f("filename", s(), MISSING, "R"),
    f("platform", s(), MISSING, "R"),
    f("license", s(), MISSING, "R"),
])
record("EmbeddingConfig", [
    f("model", s(), "intfloat/multilingual-e5-base"),
    f("dimensions", u("uint"), 768),
    f("chunk_words", u("uint"), 384),
    f("overlap_words", u("uint"), 48),
    f("enabled", b(), True),
    f("retired_retention", s(), "3d", "c:human_hours"),
    f("failed_retention", s(), "1d", "c:human_hours"),
    f("max_retired_generations", u("uint"), 1),
    f("max_size_per_agent", s(), "2GiB", "c:human_bytes"),
    f("max_total_size", s(), "8GiB", "c:human_bytes"),
    f("minimum_free_space", s(), "5GiB", "c:human_bytes"),
    f("maximum_wal_size", s(), "256MiB", "c:human_bytes"),
    f("maximum_pending_items", u("uint64"), 10000),
    f("maximum_pending_age", s(), "15m", "c:human_minutes"),
])
record("SpeechConfig", [
    f("transcription", ref("TranscriptionProvider"), "disabled"),
    f("text_to_speech", ref("TextToSpeechProvider"), "local"),
    f("soniox", ref("SonioxConfig"), FIELDS),
])
record("SonioxConfig", [
    f("region", ref("SonioxRegion"), "us"),
])
record("SchedulerConfig", [
    f("default_timezone", s(), "Asia/Jerusalem"),
    f("missed_grace", s(), "1h", "c:human_duration"),
    f("tick", s(), "15s", "c:human_duration"),
])
record("ControlConfig", [
    f("session_ttl", s(), "8h", "c:human_duration"),
    f("approval_ttl", s(), "5m", "c:human_duration"),
    f("proposal_ttl", s(), "10m", "c:human_duration"),
    f("log_retention", s(), "7d", "c:human_days"),
    f("log_segment_size", s(), "20MiB", "c:human_bytes"),
    f("log_segments_per_role", u("uint"), 5),
])
record("RetentionConfig", [
    f("runtime_events", s(), "30d", "c:human_days"),
    f("terminal_jobs", s(), "7d", "c:human_days"),
    f("operations", s(), "30d", "c:human_days"),
    f("provider_updates", s(), "30d", "c:human_days"),
    f("audit", s(), "90d", "c:human_days"),
    f("effect_payloads", s(), "7d", "c:human_days"),
    f("effect_tombstones", s(), "90d", "c:human_days"),
    f("terminal_jobs_per_agent", u("uint64"), 10000),
    f("social_originals", s(), "30d", "c:human_days"),
    f("social_transcript_artifacts", s(), "90d", "c:human_days"),
])
record("StickerLibraryConfig", [
    f("enabled", b(), False),
    f("automatic_backfill", b(), True),
    f("describe_received", b(), False),
    f("candidate_ttl", s(), "1d", "c:human_hours"),
])
record("McpConfig", [
    f("servers", mp(ref("McpServerConfig")), {}),
])
MCP_COMMON = [
    f("enabled", b(), True),
    f("required", b(), False),
    f("timeout", s(), "1m", "c:human_duration"),
]
MCP_HTTP = [
    f("transport", {"type": "string", "const": "http"}, MISSING, "R"),
    f("url", s(), MISSING, "R"),
    f("bearer_token_env", sn(), None),
]
MCP_STDIO = [
    f("transport", {"type": "string", "const": "stdio"}, MISSING, "R"),
    f("command", s(), MISSING, "R"),
    f("args", arr(s()), []),
    f("cwd", sn(), None),
    f("sha256", s(), MISSING, "R"),
    f("env_from", mp(s()), {}),
]
record("ExtensionsConfig", [
    f("hooks", mp(ref("WasiHookConfig")), {}),
])
record("WasiHookConfig", [
    f("enabled", b(), True),
    f("module", s(), MISSING, "R"),
    f("sha256", s(), MISSING, "R"),
    f("events", sset(s()), []),
    f("fuel", u("uint64"), 10000000),
])
record("AutomationConfig", [
    f("enabled", b(), True),
    f("when", ref("AutomationWhenConfig"), MISSING, "R"),
    f("run", ref("AutomationRunConfig"), MISSING, "R"),
    f("delivery", refnull("AutomationDeliveryConfig"), None),
    f("limits", ref("AutomationLimitsConfig"), MISSING, "R"),
])
record("AutomationWhenConfig", [
    f("event", s(), MISSING, "R"),
    f("version", u("uint16", 65535), MISSING, "R"),
    f("filters", anymap(), {}),
])
record("AutomationRunConfig", [
    f("agent", s(), MISSING, "R"),
    f("prompt", s(), MISSING, "R"),
])
record("AutomationDeliveryConfig", [
    f("route", s(), MISSING, "R"),
])
record("AutomationLimitsConfig", [
    f("cooldown", s(), MISSING, "R", "c:human_duration"),
    f("max_runs_per_hour", u("uint16", 65535), MISSING, "R"),
])
record("AgentWorkspaceConfig", [
    f("filesystem_enabled", b(), False),
    f("downloads_enabled", b(), False),
    f("execution_enabled", b(), False),
    f("network_execution_enabled", b(), False),
    f("quotas", ref("AgentWorkspaceQuotaConfig"), FIELDS),
    f("execution", ref("AgentWorkspaceExecutionConfig"), FIELDS),
    f("network", ref("AgentWorkspaceNetworkConfig"), FIELDS),
])
record("AgentWorkspaceQuotaConfig", [
    f("workspace_size", s(), "1GiB", "c:human_bytes"),
    f("entries", u("uint64"), 25000),
    f("single_file_size", s(), "256MiB", "c:human_bytes"),
    f("download_size", s(), "250MiB", "c:human_bytes"),
    f("cache_size", s(), "512MiB", "c:human_bytes"),
])
record("AgentWorkspaceExecutionConfig", [
    f("global_concurrency", u("uint"), 2),
    f("per_agent_concurrency", u("uint"), 1),
    f("timeout", s(), "5m", "c:human_duration"),
    f("memory", s(), "1GiB", "c:human_bytes"),
    f("cpu_time", s(), "5m", "c:human_duration"),
    f("processes", u("uint64"), 64),
    f("stdout", s(), "1MiB", "c:human_bytes"),
    f("stderr", s(), "1MiB", "c:human_bytes"),
])
record("AgentWorkspaceNetworkConfig", [
    f("allowed_ports", arr(u("uint16", 65535)), [80, 443]),
    f("allowed_domains", arr(s()), []),
    f("max_redirects", u("uint"), 5),
    f("connection_count", u("uint"), 8),
    f("timeout", s(), "30s", "c:human_duration"),
    f("request_size", s(), "16MiB", "c:human_bytes"),
    f("response_size", s(), "16MiB", "c:human_bytes"),
    f("bandwidth_per_second", s(), "8MiB", "c:human_bytes"),
])
record("ConversationDefaultsV10", [
    f("busy_input", ref("BusyInputDefaultsV10"), FIELDS),
    f("continuity", ref("ContinuityDefaultsV10"), FIELDS),
    f("feedback", ref("ConversationFeedbackDefaultsV10"), FIELDS),
])
record("BusyInputDefaultsV10", [
    f("default_disposition", ref("BusyInputDefault"), "append"),
    f("coalescing_window_ms", u("uint64"), 250),
    f("max_members", u("uint"), 8),
])
record("ContinuityDefaultsV10", [
    f("max_patch_items", u("uint"), 32),
    f("max_active_items", u("uint"), 128),
    f("max_item_characters", u("uint"), 512),
    f("inactive_after_days", u("uint64"), 30),
])
record("ConversationFeedbackDefaultsV10", [
    f("group_acknowledgement_reaction", b(), True),
])
record("NotificationDefaultsV10", [
    f("background", ref("BackgroundNotificationDefaultsV10"), FIELDS),
])
record("BackgroundNotificationDefaultsV10", [
    f("success_mode", ref("BackgroundSuccessModeV10"), "brief"),
    f("digest_window_seconds", u("uint64"), 60),
    f("max_sentences", u("uint"), 3),
    f("max_summary_characters", u("uint"), 600),
    f("max_notification_characters", u("uint"), 700),
    f("conversation_override_enabled", b(), True),
    f("reminder_interval_seconds", u("uint64"), 3600),
])
record("CockpitDefaultsV10", [
    f("resume_last_session", b(), True),
    f("activity_rail", ref("CockpitRailModeV10"), "auto"),
    f("minimum_columns", u("uint16", 65535), 60),
    f("minimum_rows", u("uint16", 65535), 20),
    f("compact_rail_columns", u("uint16", 65535), 80),
    f("contextual_rail_columns", u("uint16", 65535), 110),
])
record("SearchRuntimeDefaultsV10", [
    f("shared_runtime_enabled", b(), True),
    f("hedging_enabled", b(), True),
    f("fast_deadline_seconds", u("uint64"), 8),
    f("auto_deadline_seconds", u("uint64"), 12),
    f("research_deadline_seconds", u("uint64"), 30),
    f("deep_deadline_seconds", u("uint64"), 30),
    f("hedge_delay_ms", u("uint64"), 500),
    f("max_concurrency", u("uint"), 4),
    f("cache_max_entries", u("uint"), 4096),
    f("cache_ttl_seconds", u("uint64"), 300),
    f("negative_cache_ttl_seconds", u("uint64"), 30),
])
record("LifecycleDefaultsV10", [
    f("releases", ref("ReleaseLifecycleDefaultsV10"), FIELDS),
    f("backups", ref("BackupLifecycleDefaultsV10"), FIELDS),
    f("unreferenced_blobs", ref("BlobLifecycleDefaultsV10"), FIELDS),
    f("artifacts", ref("ReportOnlyLifecycleClassV10"), FIELDS),
    f("task_runs", ref("ReportOnlyLifecycleClassV10"), FIELDS),
    f("configuration_revisions", ref("ReportOnlyLifecycleClassV10"), FIELDS),
    f("outbox_and_provider_polls", ref("ReportOnlyLifecycleClassV10"), FIELDS),
    f("receipts_and_evidence", ref("ReportOnlyLifecycleClassV10"), FIELDS),
    f("conversations", ref("ReportOnlyLifecycleClassV10"), FIELDS),
    f("inbound_media", ref("ReportOnlyLifecycleClassV10"), FIELDS),
])
record("ReleaseLifecycleDefaultsV10", [
    f("live_mode", ref("LifecycleLiveModeV10"), "report_only"),
    f("verified_rollback_floor", u("uint"), 2),
    f("verified_min_age_days", u("uint64"), 14),
    f("legacy_min_age_days", u("uint64"), 7),
    f("max_nonheld_generations", u("uint"), 8),
    f("max_nonheld_bytes", u("uint64"), 4294967296),
])
record("BackupLifecycleDefaultsV10", [
    f("live_mode", ref("LifecycleLiveModeV10"), "report_only"),
    f("verified_floor", u("uint"), 3),
    f("minimum_age_days", u("uint64"), 14),
    f("max_count", u("uint"), 24),
    f("max_bytes", u("uint64"), 21474836480),
])
record("BlobLifecycleDefaultsV10", [
    f("live_mode", ref("LifecycleLiveModeV10"), "report_only"),
    f("candidate_grace_days", u("uint64"), 7),
    f("quarantine_days", u("uint64"), 7),
])
record("ReportOnlyLifecycleClassV10", [
    f("live_mode", ref("LifecycleLiveModeV10"), "report_only"),
])

INPUT_ONLY = {"ModelArtifactsConfig", "ModelArtifact"}


def has_note(notes, n):
    return n in notes


def record_node(fields, output, additional=False):
    props = {}
    required = []
    for name, node, default, notes in fields:
        if output and "P" in notes:
            continue
        n = dict(node)
        if not output and default is not MISSING:
            n["default"] = {} if default is FIELDS else default
        props[name] = n
        if output:
            if "O" not in notes:
                required.append(name)
        elif "R" in notes:
            required.append(name)
    node = {"type": "object", "properties": props, "additionalProperties": additional}
    if required:
        node["required"] = required
    return node


def mcp_node(common, branches, output):
    node = record_node(common, output)
    node["oneOf"] = []
    for br in branches:
        bn = record_node(br, output)
        if output:
            bn["required"] = [x[0] for x in br]
        node["oneOf"].append(bn)
    if output:
        node["required"] = [x[0] for x in common]
    return node


def defaults_of(fields):
    """The output-form defaults of a record whose every field has a default."""
    out = {}
    for name, node, default, notes in fields:
        if "P" in notes or default is MISSING:
            continue
        if default is FIELDS:
            out[name] = defaults_of(RECORDS[node["$ref"].split("/")[-1]])
        else:
            out[name] = default
    return out


def codecs():
    out = {}
    for tname, fields in RECORDS.items():
        for name, node, default, notes in fields:
            for n in notes:
                if n.startswith("c:"):
                    out[tname + "." + name] = n[2:]
    for name, node, default, notes in MCP_COMMON:
        for n in notes:
            if n.startswith("c:"):
                out["McpServerConfig." + name] = n[2:]
    return dict(sorted(out.items()))


def configuration_types():
    in_defs = {}
    out_defs = {}
    for name, values in ENUMS.items():
        in_defs[name] = {"type": "string", "enum": values}
        out_defs[name] = {"type": "string", "enum": values}
    for name, node in EXTRA_DEFS.items():
        in_defs[name] = node
        out_defs[name] = node
    for name, fields in RECORDS.items():
        if name == "KelmConfig":
            continue
        in_defs[name] = record_node(fields, False)
        if name not in INPUT_ONLY:
            out_defs[name] = record_node(fields, True)
    in_defs["McpServerConfig"] = mcp_node(MCP_COMMON, [MCP_HTTP, MCP_STDIO], False)
    out_defs["McpServerConfig"] = mcp_node(MCP_COMMON, [MCP_HTTP, MCP_STDIO], True)
    root_in = record_node(RECORDS["KelmConfig"], False)
    root_in["$defs"] = dict(sorted(in_defs.items()))
    root_out = record_node(RECORDS["KelmConfig"], True)
    root_out["$defs"] = dict(sorted(out_defs.items()))
    orders = {name: [x[0] for x in fields] for name, fields in RECORDS.items()
              if name not in ORDERLESS and fields}
    orders["McpServerConfig"] = ["enabled", "required", "timeout", "transport"]
    return {
        "source_inputs": {},
        "input": root_in,
        "output": root_out,
        "codecs": codecs(),
        "omitted_enum_defaults": OMITTED,
        "field_order": dict(sorted(orders.items())),
        "flattened_types": ["McpServerConfig"],
    }


# ---- composition: the authoring types of the source files ----

AUTHORING = {}
NESTED = {}


def authoring(name, fields, nested=()):
    AUTHORING[name] = fields
    NESTED[name] = list(nested)


NESTED_RECORDS = {
    "SocialRetentionIntentV12": [
        f("sources", s(), MISSING, "R"),
        f("derived", s(), MISSING, "R"),
    ],
    "AgentRouteIntentV12": [
        f("account", s(), MISSING, "R"),
        f("conversation", s(), MISSING, "R"),
        f("activation", ref("RouteActivationConfig"), FIELDS),
        f("access", ref("RouteAccessConfig"), FIELDS),
    ],
    "AgentWebIntentV12": [
        f("access", ref("WebAccessV12"), "disabled"),
        f("domains", sset(s()), []),
    ],
    "AgentLinkIntentV12": [
        f("capabilities", sset(ref("AgentLinkCapability")), ["ask"]),
    ],
}
NESTED_ENUMS = {"WebAccessV12": ["disabled", "public", "restricted"]}

authoring("KelmIntentV12", [
    f("listen", sn(), MISSING, "O"),
    f("reasoning", ref("ReasoningDefaults"), FIELDS),
    f("schema_version", u("uint16", 65535), MISSING, "R"),
    f("supervision", ref("SupervisionIntentV17"), FIELDS),
    f("containers", ref("ContainersConfig"), FIELDS),
    f("speech", ref("SpeechConfig"), MISSING, "R"),
    f("sentinel", ref("SentinelConfigV1"), MISSING, "R"),
])
authoring("SupervisionIntentV17", [
    f("reasoning_workers", u("uint"), 2),
    f("concurrent_turns_per_worker", u("uint"), 4),
    f("concurrent_image_generations", u("uint"), 1),
])
authoring("OwnerIntentV12", [
    f("display_name", s(), MISSING, "R"),
    f("identities", mp(sset(s())), {}),
    f("primary", b(), MISSING, "O"),
])
authoring("ChannelIntentV12", [
    f("channel", ref("ChannelKind"), "whatsapp"),
    f("enabled", b(), True),
    f("sender_roles", mp(ref("SenderRole")), {}),
])
authoring("RetentionIntentV12", [
    f("operational_history", s(), MISSING, "R"),
    f("audit", s(), MISSING, "R"),
    f("effect_payloads", s(), MISSING, "R"),
    f("social_media", ref("SocialRetentionIntentV12"), MISSING, "R"),
], nested=["SocialRetentionIntentV12"])
authoring("AgentIntentV12", [
    f("display_name", s(), MISSING, "R"),
    f("instructions", s(), MISSING, "R"),
    f("turn_rules", arr(s()), MISSING, "O"),
    f("primary", b(), MISSING, "O"),
    f("model_chain", arr(ref("ModelChainEntryWire")), MISSING, "O"),
    f("openrouter", refnull("OpenRouterPolicy"), MISSING, "O"),
    f("features", ref("AgentFeaturesConfig"), FIELDS),
    f("web", ref("AgentWebIntentV12"), FIELDS),
    f("workspace", ref("AgentWorkspaceIntentV12"), FIELDS),
    f("interaction", ref("AgentInteractionIntentV12"), FIELDS),
    f("routes", mp(ref("AgentRouteIntentV12")), {}),
    f("links", mp(ref("AgentLinkIntentV12")), {}),
    f("addons", sset(s()), []),
], nested=["AgentRouteIntentV12", "AgentWebIntentV12", "AgentLinkIntentV12", "WebAccessV12"])
authoring("HookIntentV12", [
    f("enabled", b(), True),
    f("module", s(), MISSING, "R"),
    f("sha256", s(), MISSING, "R"),
    f("events", sset(s()), []),
])
MCP_INTENT_COMMON = [
    f("enabled", b(), True),
    f("required", b(), False),
]


def authoring_pair(name):
    if name == "McpServerIntentV12":
        pair = {"input": mcp_node(MCP_INTENT_COMMON, [MCP_HTTP, MCP_STDIO], False),
                "output": mcp_node(MCP_INTENT_COMMON, [MCP_HTTP, MCP_STDIO], True)}
        return pair
    fields = AUTHORING[name]
    pair = {"input": record_node(fields, False), "output": record_node(fields, True)}
    if NESTED[name]:
        for side, output in (("input", False), ("output", True)):
            defs = {}
            for nested in NESTED[name]:
                if nested in NESTED_ENUMS:
                    defs[nested] = {"type": "string", "enum": NESTED_ENUMS[nested]}
                else:
                    defs[nested] = record_node(NESTED_RECORDS[nested], output)
            pair[side]["$defs"] = defs
    return pair


HARNESS_SECTIONS = ["cockpit", "control", "conversation", "lifecycle", "notifications",
                    "scheduler", "search_runtime", "semantic_index", "stickers",
                    "supervision", "workspace"]


def root_field(name):
    for fname, node, default, notes in RECORDS["KelmConfig"]:
        if fname == name:
            return RECORDS[node["$ref"].split("/")[-1]]
    raise KeyError(name)


def composition():
    types = {name: authoring_pair(name) for name in sorted(AUTHORING)}
    types["McpServerIntentV12"] = authoring_pair("McpServerIntentV12")
    orders = {name: [x[0] for x in fields] for name, fields in AUTHORING.items()}
    for name, fields in NESTED_RECORDS.items():
        orders[name] = [x[0] for x in fields]
    orders["McpServerIntentV12"] = ["enabled", "required", "transport"]
    harness = {name: defaults_of(root_field(name)) for name in HARNESS_SECTIONS}
    return {
        "source_inputs": {},
        "types": dict(sorted(types.items())),
        "harness": harness,
        "field_order": dict(sorted(orders.items())),
        "flattened_types": ["McpServerIntentV12"],
        "turn_rule_limits": [32, 1024, 4096],
    }


def migration_contract():
    v10 = {name: defaults_of(root_field(name))
           for name in ["cockpit", "conversation", "lifecycle", "notifications",
                        "search_runtime"]}
    v10["agent_search"] = defaults_of(RECORDS["AgentSearchPolicy"])
    supervision = defaults_of(root_field("supervision"))
    return {
        "current": 20,
        "v10": v10,
        "supervision": supervision,
        "control": defaults_of(root_field("control")),
        "reasoning": defaults_of(RECORDS["ReasoningDefaults"]),
    }


def write(name, value):
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
    with open(path, "w") as out:
        json.dump(value, out, indent=1, sort_keys=False)
        out.write("\n")


if __name__ == "__main__":
    write("configuration_types.json", configuration_types())
    write("composition.json", composition())
    write("migration_contract.json", migration_contract())
