#!/usr/bin/env python3
"""Writes policy_contract.json, the built-in configuration policy contract.

    python3 generate_policy.py [tzdata.zi]   # default /usr/share/zoneinfo/tzdata.zi

The time zone list is every zone and link name of the IANA time zone database release
2025b except "Factory" (597 names, sorted bytewise); the public event catalogue, the
limits and the turn rule limits are the tables below.
"""
import json
import os
import sys

NONE = {}
KIND_STATE = {"kind": "string", "state": "string"}
EVENTS = [
    # (fields, [(name, automation eligible)])
    (NONE, [("approval.requested", 0), ("chat.run.completed", 0), ("chat.run.delta", 0),
            ("chat.run.failed", 0), ("chat.run.progress", 0), ("chat.run.started", 0),
            ("management.proposal.review_requested", 0), ("message.received", 0),
            ("search.completed", 0)]),
    ({"kind": "string", "state": "string"}, [("activity.completed", 0)]),
    ({"kind": "string"}, [("activity.started", 0), ("activity.updated", 0)]),
    ({"agent_id": "string"}, [("agent.turn.completed", 1), ("agent.turn.handed_off", 1)]),
    ({"state": "string"}, [("approval.prompt.cleanup", 0)]),
    ({"command": "string"}, [("command.result", 0)]),
    ({"job_id": "uuid"}, [("extension.workflow.ambiguous", 1), ("extension.workflow.failed", 1),
                          ("extension.workflow.progress", 0), ("extension.workflow.started", 0),
                          ("extension.workflow.succeeded", 1),
                          ("extension.workflow.timed_out", 1)]),
    ({"job_id": "uuid", "workflow_id": "string"}, [("extension.workflow.queued", 0)]),
    ({"job_kind": "string"}, [("job.cancelled", 1), ("job.completed", 1), ("job.started", 0)]),
    ({"job_kind": "string", "will_retry": "boolean"}, [("job.failed", 1)]),
    ({"proposal_id": "uuid"}, [("management.proposal.applied", 1),
                               ("management.proposal.failed", 1)]),
    ({"automation_id": "string"}, [("task.completed", 1), ("task.failed", 1)]),
    ({"context_id": "string", "evidence_count": "integer", "job_id": "uuid",
      "message_sequence": "integer", "mode": "string", "receipt_id": "uuid"},
     [("sentinel.evidence.committed", 0)]),
    ({"workspace_id": "uuid"}, [
        ("workspace.agent_group.changed", 0), ("workspace.change_set.committed", 1),
        ("workspace.change_set.discarded", 0), ("workspace.change_set.expired", 0),
        ("workspace.change_set.prepared", 0),
        ("workspace.draft.authority_conflicts_resolved", 0), ("workspace.draft.discarded", 0),
        ("workspace.draft.opened", 0), ("workspace.draft.patched", 0),
        ("workspace.draft.rebased", 0), ("workspace.draft.schema_upgraded", 0),
        ("workspace.entity.committed", 1), ("workspace.entity.state_changed", 1),
        ("workspace.evaluation.completed", 1), ("workspace.evidence.collected", 1),
        ("workspace.evidence.status_changed", 1), ("workspace.features.changed", 1),
        ("workspace.grant.changed", 1), ("workspace.import.drafts_created", 0),
        ("workspace.policy.changed", 1), ("workspace.record_type.grant_changed", 0),
        ("workspace.record_type.state_changed", 0),
        ("workspace.record_type.visibility_changed", 0), ("workspace.resource.expired", 0),
        ("workspace.schema.activated", 1), ("workspace.schema.proposed", 0),
        ("workspace.schema.rejected", 1), ("workspace.skill.approved", 1),
        ("workspace.skill.assigned", 0), ("workspace.skill.created", 0),
        ("workspace.skill.enabled", 0), ("workspace.skill.installed", 1),
        ("workspace.skill.rejected", 1), ("workspace.skill.restored", 0),
        ("workspace.skill.revised", 0), ("workspace.skill.submitted", 0)]),
]


def zones(path):
    names = set()
    with open(path) as f:
        for line in f:
            p = line.split()
            if p and p[0] == "Z":
                names.add(p[1])
            elif p and p[0] == "L":
                names.add(p[2])
    names.discard("Factory")
    return sorted(names, key=lambda s: s.encode())


def main():
    tz = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/zoneinfo/tzdata.zi"
    events = []
    for fields, names in EVENTS:
        for name, eligible in names:
            events.append({"name": name, "version": 1, "automation_eligible": bool(eligible),
                           "filterable_fields": fields})
    events.sort(key=lambda e: e["name"])
    assert len(events) == 68 and sum(e["automation_eligible"] for e in events) == 27
    doc = {
        "embedding_model": "intfloat/multilingual-e5-base",
        "events": events,
        "limits": {"schema_version": 20, "reasoning_workers": 16,
                   "concurrent_turns_per_worker": 16, "concurrent_image_generations": 8,
                   "total_reasoning_turns": 128},
        "timezones": zones(tz),
        "turn_rule_limits": [32, 1024, 4096],
    }
    assert len(doc["timezones"]) == 597
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "policy_contract.json")
    with open(out, "w") as f:
        json.dump(doc, f, indent=1, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()
