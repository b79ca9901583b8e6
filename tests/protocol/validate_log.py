#!/usr/bin/env python3
"""Checks every message the program tests read from a host against docs/protocol.schema.json.

Each line of each *.jsonl file in the log folder is {"host": link name, "test": test name,
"message": what the host sent} (tests/support/protocol_log.h). A line fails when the message
does not validate, when it answers a command the schema does not know, when its host is not in
the schema's x-hosts, when the host answers a command the schema does not give it, or when it
calls a command of its own unknown. Exit status 0 when every line passed, 1 otherwise.
"""
import argparse
import collections
import json
import pathlib
import sys

import jsonschema

UNKNOWN = "unknown command '"


def validators(schema):
    """One validator per kind of message, so that an error names what is wrong inside it."""
    def part(name):
        return jsonschema.Draft202012Validator(
            {"$schema": schema["$schema"], "$defs": schema["$defs"], "$ref": f"#/$defs/{name}"})
    return {name: part(name) for name in ("reply", "event", "refusal")}


def kind(message):
    if isinstance(message, dict) and "event" in message:
        return "event"
    if isinstance(message, dict) and "cmd" not in message:
        return "refusal"
    return "reply"


def problems(schema, hosts, known, entry):
    """What is wrong with one logged entry (an empty list when nothing)."""
    message = entry.get("message")
    host = entry.get("host")
    found = []
    error = jsonschema.exceptions.best_match(schema[kind(message)].iter_errors(message))
    if error is not None:
        where = "/".join(str(p) for p in error.absolute_path)
        found.append(f"at /{where}: {error.message[:300]}")
    if not isinstance(message, dict) or "event" in message or "cmd" not in message:
        return found
    # A copy of the program under a longer name (ov-i1pro-host.exe) serves as its link name.
    if host not in hosts:
        host = max((link for link in hosts if str(host).startswith(link)), key=len, default=host)
    cmd = message["cmd"]
    error = message.get("error")
    unknown = message.get("ok") is False and isinstance(error, str) and error.startswith(UNKNOWN)
    if host not in hosts:
        found.append(f"host {host!r} is not in the schema's x-hosts")
    elif unknown and cmd in hosts[host]:
        found.append(f"{host} calls {cmd!r} unknown, but the schema gives it that command")
    elif not unknown and cmd != "":
        if cmd not in known:
            found.append(f"{host} answers {cmd!r}, a command the schema does not know")
        elif cmd not in hosts[host]:
            found.append(f"{host} answers {cmd!r}, which the schema says it does not have")
    return found


def load(schema_path):
    """The schema, checked as a schema, and what validating needs of it."""
    schema = json.loads(pathlib.Path(schema_path).read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    return validators(schema), schema["x-hosts"], set(schema["$defs"]["commands"])


def check_folder(loaded, folder, out=print):
    """Checks every log of `folder`; 0 when all passed, 1 otherwise."""
    parts, hosts, known = loaded
    folder = pathlib.Path(folder)
    files = sorted(folder.glob("*.jsonl")) if folder.is_dir() else []
    counts = collections.Counter()
    failures = []
    seen = set()
    for path in files:
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            try:
                entry = json.loads(line)
            except json.JSONDecodeError as e:
                failures.append(f"{path.name}:{number}: not a JSON line ({e})")
                continue
            message = entry.get("message")
            counts[entry.get("host")] += 1
            # The same message from the same host needs checking once.
            key = (entry.get("host"), json.dumps(message, sort_keys=True))
            if key in seen:
                continue
            seen.add(key)
            for problem in problems(parts, hosts, known, entry):
                text = json.dumps(message)
                if len(text) > 400:
                    text = text[:400] + "..."
                failures.append(f"{entry.get('test')} ({entry.get('host')}): {problem}\n    {text}")

    total = sum(counts.values())
    out(f"{total} messages from {len(files)} test processes, {len(seen)} distinct; "
          + ", ".join(f"{host} {n}" for host, n in sorted(counts.items(), key=str)))
    if not files:
        out("no program test logged a message in this run: nothing to check")
    for failure in failures[:50]:
        out("FAIL " + failure)
    if len(failures) > 50:
        out(f"... and {len(failures) - 50} more")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--schema", required=True)
    parser.add_argument("folder")
    args = parser.parse_args()
    return check_folder(load(args.schema), args.folder)


if __name__ == "__main__":
    sys.exit(main())
