#!/usr/bin/env python3
"""Writes the built-in help catalogue of `quorvel` (help_catalog_data.cc) from the command
tree below: one node per command path with its text, its child words and its options."""
import json, os, sys

ROOT_COMMANDS = [
    ("onboard", "Resume Quorvel\u2019 guided onboarding and optionally start the supervised stack"),
    ("update", "Check or install a signed update using saved settings"),
    ("send", "Send a message from a linked account to a recipient (for automations)"),
    ("console", "Open the owner console for local conversation and administration"),
    ("service", "Start, stop, inspect, install, or supervise Quorvel"),
    ("doctor", "Run system and surface diagnostics"),
    ("config", "Inspect or change Quorvel configuration revisions"),
    ("events", "Discover Quorvel\u2019 typed public event contracts"),
    ("automations", "Validate and dry-run configured event automations"),
    ("channel", "Authenticate and diagnose messaging channels"),
    ("agent", "Inspect agent history and the Quorvel-owned Codex login"),
    ("workspace", "Inspect and reconcile durable per-agent filesystem workspaces"),
    ("operations", "Inspect or operate queues, schedules, approvals, sessions, and usage"),
    ("maintenance", "Back up, verify, release, index, and manage Quorvel assets"),
    ("extension", "Discover, create, validate, and inspect extension packages"),
    ("feature", "Inspect Quorvel\u2019 compiled, directly configured built-in features"),
    ("capability", "Inspect installed capability readiness and setup requirements"),
    ("sentinel", "Inspect or probe the durable Sentinel ambient runtime"),
    ("browser", "Manage Quorvel-owned persistent browser profiles"),
    ("migrate", "Inspect and migrate supported state from another agent runtime"),
]

PATHS = """agent; agent codex; agent codex auth; agent codex logout; agent codex status; agent grok; agent grok auth; agent history; agent history links; agent history probe; automations; automations test; automations validate; browser; browser open; browser phone; capability; capability status; channel; channel telegram; channel telegram discover; channel telegram doctor; channel whatsapp; channel whatsapp auth; channel whatsapp configure-owner; channel whatsapp doctor; channel whatsapp history-backfill; config; config apply; config diff; config explain; config export; config get; config migrate; config revisions; config rollback; config set; config status; config validate; console; doctor; doctor bidi; doctor bidi inspect; doctor bridge; doctor bridge-read; doctor ownership; doctor tools; events; events docs; events inspect; events list; extension; extension activate; extension catalog; extension deactivate; extension digest; extension inspect; extension install; extension pack; extension repo; extension repo add; extension repo init; extension repo remove; extension repo verify; extension source; extension source add; extension source list; extension source plan; extension source sync; extension wrap; feature; feature catalog; feature inspect; maintenance; maintenance assets; maintenance assets list; maintenance assets reconcile; maintenance assets status; maintenance assets verify; maintenance backup; maintenance backup create; maintenance backup prune-preview; maintenance backup restore; maintenance backup retention; maintenance backup verify; maintenance consolidate; maintenance database; maintenance database compact; maintenance database migrate-legacy-schedules; maintenance housekeeping; maintenance housekeeping apply; maintenance housekeeping classify-backup; maintenance housekeeping hold; maintenance housekeeping preview; maintenance housekeeping release-hold; maintenance index; maintenance index compact-core; maintenance index gc; maintenance index rebuild; maintenance index status; maintenance index verify; maintenance release; maintenance release activate-generation; maintenance release bootstrap-source; maintenance release changelog; maintenance release hold; maintenance release install-authenticated-https; maintenance release install-authenticated-local; maintenance release install-generation; maintenance release manifest; maintenance release prune-preview; maintenance release recover-authenticated-https; maintenance release recover-authenticated-local; maintenance release recover-install; maintenance release release-hold; maintenance release retention; maintenance release stage-generation; maintenance release verify; maintenance release verify-generation; migrate; migrate openclaw; migrate openclaw-cutover; migrate openclaw-recover; migrate wacli-history; onboard; operations; operations admin; operations admin bootstrap; operations admin revoke; operations admin sessions; operations approvals; operations approvals approve; operations approvals deny; operations approvals list; operations audit; operations queue; operations schedule; operations schedule create; operations schedule delete; operations schedule disable; operations schedule list; operations schedule run; operations schedule summary; operations usage; send; sentinel; sentinel check; sentinel health; sentinel probe; sentinel profile; sentinel profile install; sentinel profile list; sentinel profile remove; sentinel profile show; sentinel qualification-install; sentinel qualification-run; sentinel support; service; service foreground; service install; service logs; service memory; service restart; service retry-role; service start; service status; service stop; service uninstall; update; workspace; workspace inspect; workspace migrate-id; workspace reconcile; workspace skill; workspace skill approve; workspace skill assign; workspace skill create; workspace skill install; workspace skill list; workspace skill reject; workspace skill show; workspace skill submit""".split("; ")

DESCRIPTIONS = {
    "service foreground": "Run the Supervisor and the whole service in the foreground",
    "service install": "Install and start the user service of this home",
    "service start": "Start the user service of this home",
    "service stop": "Stop the running service",
    "service restart": "Restart the user service of this home",
    "service status": "Show the state of every supervised role",
    "service uninstall": "Remove the user service of this home",
    "service logs": "Show the service's log lines",
    "service memory": "Report the memory of the service's processes",
    "service retry-role": "Replace one supervised role now",
}

OUTPUT = ("--output <OUTPUT>",
          "Select stable human output or the versioned machine envelope [default: human] "
          "[possible values: human, json]")

# Options beyond --output, -h and --help: (forms, takes value, description).
OPTIONS = {
    "": [(["--home"], True, "<HOME>", "Quorvel home directory [env: QUORVEL_HOME=] [default: ~/.quorvel]"),
         (["--url"], True, "<URL>", "Control API endpoint [env: QUORVEL_URL=] [default: http://127.0.0.1:8790]"),
         (["--token"], True, "<TOKEN>", "Admin token [env: QUORVEL_ADMIN_TOKEN]"),
         (["--config"], True, "<CONFIG>", "Configuration file [env: QUORVEL_CONFIG=] [default: <HOME>/config/quorvel.yaml]"),
         (["--listen"], True, "<LISTEN>", "Fallback listen address when quorvel.yaml omits listen; an authored value wins [env: QUORVEL_LISTEN=]")],
    "service install": [(["--force"], False, "", "Replace an existing unit"),
                        (["--no-start"], False, "", "Install without starting"),
                        (["--allow-dirty-release"], False, "", "Accept a development release")],
    "service logs": [(["-f", "--follow"], False, "", "Follow new lines"),
                     (["-n", "--lines"], True, "<LINES>", "Number of lines [default: 100]")],
    "service foreground": [(["--database"], True, "<DATABASE>", "Core database of the home [env: QUORVEL_DB=]"),
                           (["--transport-token"], True, "<TOKEN>", "Control transport token"),
                           (["--codex-home"], True, "<DIR>", "Native provider home [env: QUORVEL_CODEX_HOME=]"),
                           (["--database-key"], True, "<KEY>", "Explicit core database key"),
                           (["--no-worker"], False, "", "Do not run the model worker"),
                           (["--no-transport"], False, "", "Do not run the messaging transports"),
                           (["--no-runners"], False, "", "Do not run the native runner workers"),
                           (["--allow-plaintext-development"], False, "", "Not accepted by this build"),
                           (["--runtime-uid"], True, "<UID>", "Not accepted by this build")],
    "send": [(["--text"], True, "<TEXT>", "Message text"),
             (["--to"], True, "<RECIPIENT>", "Recipient"),
             (["--account"], True, "<ACCOUNT>", "Linked account [env: QUORVEL_ACCOUNT_ID=]")],
}

ARGUMENTS = {
    "service retry-role": [("<ROLE>", "Supervised role name, such as control or transport:<account>")],
    "config apply": [("[FILE]", "Configuration file to apply")],
    "config validate": [("[FILE]", "Configuration file to validate")],
    "config get": [("<PATH>", "Configuration path")],
    "config set": [("<PATH>", "Configuration path"), ("<VALUE>", "New value")],
}


def children_of(path, paths):
    depth = 0 if path == "" else len(path.split(" "))
    out = []
    for p in paths:
        words = p.split(" ")
        if len(words) == depth + 1 and (path == "" or p.startswith(path + " ")):
            out.append(words[-1])
    return out


def main(out_path):
    paths = [""] + PATHS
    root_children = [c for c, _ in ROOT_COMMANDS]
    nodes = {}
    for path in paths:
        children = root_children if path == "" else children_of(path, PATHS)
        desc = ("Quorvel multi-agent messaging runtime and administration CLI" if path == ""
                else dict(ROOT_COMMANDS).get(path) or
                DESCRIPTIONS.get(path, path.split(" ")[-1].replace("-", " ").capitalize()))
        args = ARGUMENTS.get(path, [])
        usage = "Usage: quorvel" + (" " + path if path else "") + " [OPTIONS]"
        if children:
            usage += " <COMMAND>"
        for a, _ in args:
            usage += " " + a
        text = desc + "\n\n" + usage + "\n"
        if children:
            text += "\nCommands:\n"
            descs = dict(ROOT_COMMANDS) if path == "" else {}
            width = max(len(c) for c in children + ["help"]) + 2
            for c in children:
                d = descs.get(c) or DESCRIPTIONS.get((path + " " + c).strip(), c.replace("-", " ").capitalize())
                text += "  " + c.ljust(width) + d + "\n"
            text += "  " + "help".ljust(width) + "Print this message or the help of the given subcommand(s)\n"
        if args:
            text += "\nArguments:\n"
            for a, d in args:
                text += "  " + a.ljust(14) + d + "\n"
        text += "\nOptions:\n"
        flags = {"--output": True, "-h": False, "--help": False}
        for forms, takes, ph, d in OPTIONS.get(path, []):
            for f in forms:
                flags[f] = takes
            text += "  " + (", ".join(forms) + (" " + ph if ph else "")).ljust(34) + d + "\n"
        text += "  " + OUTPUT[0].ljust(34) + OUTPUT[1] + "\n"
        text += "  " + "-h, --help".ljust(34) + "Print help\n"
        if path == "":
            flags["--version"] = False
            flags["-V"] = False
            text += "  " + "-V, --version".ljust(34) + "Print version\n"
        nodes[path] = {"text": text, "children": children, "flags": flags}
    catalog = {"schema": 1, "version": "quorvel 0.60.0-alpha.1",
               "reference_sha256": "0" * 63 + "1", "nodes": nodes}
    doc = json.dumps(catalog, ensure_ascii=False, sort_keys=True, separators=(",", ":"))
    assert ")HELP\"" not in doc
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("// Generated by tools/help_catalog.py; edit that file, not this one.\n")
        f.write('#include "help.h"\n\nnamespace quorvel::cli {\n\n')
        f.write("const char* const helpCatalogJSON = R\"HELP(" + doc + ")HELP\";\n\n")
        f.write("}  // namespace quorvel::cli\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "help_catalog_data.cc"))
