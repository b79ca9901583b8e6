#!/usr/bin/env python3
"""The protocol check itself: which logged messages pass and which fail, against the real
schema (docs/protocol.schema.json)."""
import json
import pathlib
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import validate_log  # noqa: E402

LOADED = validate_log.load(HERE.parent.parent / "docs" / "protocol.schema.json")

PING = {"ok": True, "cmd": "ping", "id": 1, "host": "ov-nix-host", "version": "0.1.0",
        "instrument": "nix", "types": ["reflectance"]}

# (what, host, message, a text the failure holds, or None when the message must pass)
CASES = [
    ("a ping reply", "ov-nix-host", PING, None),
    ("a member ping never has", "ov-nix-host", dict(PING, extra=1), "extra"),
    ("an unknown command answered as unknown", "ov-nix-host",
     {"ok": False, "cmd": "nope", "error": "unknown command 'nope'"}, None),
    ("a refusal with its kind", "ov-i1pro-host",
     {"ok": False, "cmd": "measure", "id": 2, "error": "SdkError: no device open - send open first"}, None),
    ("an error without a known kind", "ov-i1pro-host",
     {"ok": False, "cmd": "measure", "error": "Whoops: x"}, "/error"),
    ("a fixed late-reply text", "ov-i1pro-host",
     {"ok": False, "cmd": "measure", "id": 3, "error": "cancelled"}, None),
    ("a command the schema does not know", "ov-nix-host", {"ok": True, "cmd": "zap"},
     "a command the schema does not know"),
    ("a command this host does not have", "ov-nix-host", {"ok": True, "cmd": "ommi"},
     "which the schema says it does not have"),
    ("a command of its own called unknown", "ov-nix-host",
     {"ok": False, "cmd": "state", "error": "unknown command 'state'"}, "the schema gives it"),
    ("a host the schema does not list", "ov-other-host", PING, "not in the schema's x-hosts"),
    ("a copy of a host under a longer name", "ov-nix-host.exe", {"ok": True, "cmd": "ommi"},
     "ov-nix-host answers 'ommi'"),
    ("a closed event", "ov-nix-host", {"event": "closed", "reason": "idle 1200 s"}, None),
    ("an event with an id", "ov-nix-host", {"event": "closed", "reason": "x", "id": 1}, "id"),
    ("a stability sample", "ov-i1pro-host",
     {"ok": True, "event": "stability", "run_id": "0" * 32,
      "sample": {"t_min": 0.5, "level": 1.0, "Y": 119.8, "xy": [0.3127, 0.329]}, "of_minutes": 5.0},
     None),
    ("a stability sample without its Y", "ov-i1pro-host",
     {"ok": True, "event": "stability", "run_id": "0" * 32,
      "sample": {"t_min": 0.5, "level": 1.0, "xy": [0.3127, 0.329]}, "of_minutes": 5.0}, "'Y'"),
    ("the refusal of a caller", "ov-nix-host",
     {"ok": False, "error": "this host serves the Ovalis Tessaline only"}, None),
    ("a check verdict outside ok, warn, bad", "ov-i1pro-host",
     {"ok": True, "cmd": "display_check", "run_id": "0" * 32, "context": {}, "verdict": "ok",
      "checks": {"drift": {"verdict": "fine", "note": ""}}}, "fine"),
]


def check_lines(text):
    with tempfile.TemporaryDirectory() as folder:
        (pathlib.Path(folder) / "1.jsonl").write_text(text)
        output = []
        status = validate_log.check_folder(LOADED, folder, output.append)
        return status, "\n".join(output)


def check(host, message):
    return check_lines(json.dumps({"host": host, "test": "case", "message": message}) + "\n")


class ValidateLog(unittest.TestCase):
    def test_cases(self):
        for what, host, message, failure in CASES:
            with self.subTest(what):
                status, output = check(host, message)
                if failure is None:
                    self.assertEqual(status, 0, output)
                else:
                    self.assertEqual(status, 1, output)
                    self.assertIn(failure, output)

    def test_a_line_that_is_not_json_fails(self):
        status, output = check_lines("{broken\n")
        self.assertEqual(status, 1)
        self.assertIn("not a JSON line", output)


if __name__ == "__main__":
    unittest.main()
