#!/usr/bin/python3
"""Checks agent lines against docs/protocol.schema.json.

The schema is published open, as the protocol is: a client ignores keys and events it does
not know. For tests this module derives a strict form from the same file:

- every schema of type object that lists "properties" gets "additionalProperties": false
  (its properties and required lists are exact), unless it is marked "x-open": true (the
  service's answer that uploadState "completed" passes through as "file");
- every schema marked "x-open-only": true (an event or capability this agent does not
  send, which only the open form tolerates) becomes false.

As a module:

    validator(strict=True, definition=None)  a jsonschema validator for the whole line
                                             schema, or for one of its $defs by name
    check_line(kind, line, method=None)      the problems of one line the agent sent
                                             ("response" or "event"; also "request"),
                                             an empty list when it is valid

Run as a script, it takes every JSON line of the recorded examples in docs/protocol.md
that the agent sent (responses and events, "<" lines and the agent's standard output
lines) and checks each against the strict form; a response is checked against the
result of the method its request named (matched by connection and id). Requests the
agent accepted (answered with "ok":true) are checked against their method's parameters
too; refused requests are not checked, many of them are wrong on purpose. Lines the
document shows cut in the middle cannot be parsed and are counted as skipped. It prints
one line per failure and ends with "N passed, N failed"; the exit status is 1 when
anything failed.

    docs/check_protocol_schema.py [--open] [--doc FILE] [--schema FILE]

--open checks against the open form instead. Debian's python3-jsonschema is all it needs.

The test suites use two more modes (tests/CMakeLists.txt wires them into ctest):

    docs/check_protocol_schema.py --reset-transcripts DIR
    docs/check_protocol_schema.py --transcripts DIR

The end-to-end suites record every line the agent sends them into DIR (one .jsonl file per
test process; tests/support/protocol_transcript.hpp); --transcripts checks each line
against the strict form (a response against the result of the method its request named,
an event against its own data) and prints one line per failure, naming the test.
--reset-transcripts empties DIR before the suites run.

    docs/check_protocol_schema.py --self-test

shows that the strict form refuses drift: a valid response with a member added, a
required member taken away, an unknown state, error code or event must each fail.
"""

import argparse
import collections
import copy
import functools
import json
import os
import re
import sys

import jsonschema
from jsonschema import Draft202012Validator

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA_PATH = os.path.join(HERE, "protocol.schema.json")
DOC_PATH = os.path.join(HERE, "protocol.md")

# Keywords whose values are data, not schemas: never walked.
DATA_KEYWORDS = {"const", "enum", "examples", "default", "required", "description", "title"}


def load_schema(path=SCHEMA_PATH):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def is_object_schema(schema):
    kind = schema.get("type")
    return kind == "object" or (isinstance(kind, list) and "object" in kind)


def strict_form(schema):
    """The strict form of a schema (a new object; the argument is left alone)."""

    def walk(node):
        if isinstance(node, list):
            return [walk(item) for item in node]
        if not isinstance(node, dict):
            return node
        if node.get("x-open-only") is True:
            return False
        out = {}
        for key, value in node.items():
            if key in DATA_KEYWORDS:
                out[key] = copy.deepcopy(value)
            elif key in ("properties", "$defs", "patternProperties", "dependentSchemas"):
                out[key] = {name: walk(sub) for name, sub in value.items()}
            else:
                out[key] = walk(value)
        if is_object_schema(out) and "properties" in out and out.get("x-open") is not True:
            out.setdefault("additionalProperties", False)
        return out

    return walk(schema)


@functools.lru_cache(maxsize=None)
def _schemas(path):
    open_form = load_schema(path)
    return {False: open_form, True: strict_form(open_form)}


@functools.lru_cache(maxsize=None)
def _validator(strict, definition, path):
    root = _schemas(path)[strict]
    if definition is None:
        schema = root
    else:
        if definition not in root["$defs"]:
            raise KeyError("no definition " + definition + " in " + path)
        schema = {"$schema": root["$schema"], "$defs": root["$defs"],
                  "$ref": "#/$defs/" + definition}
    Draft202012Validator.check_schema(schema)
    return Draft202012Validator(schema)


def validator(strict=True, definition=None, path=SCHEMA_PATH):
    """A Draft 2020-12 validator of the strict (or open) form: for a whole line, or for
    one of the schema's $defs ("hello.result", "uploadState.data", "event", …)."""
    return _validator(bool(strict), definition, path)


def definitions(path=SCHEMA_PATH):
    return _schemas(path)[False]["$defs"]


def describe(error):
    where = "".join("[%s]" % json.dumps(p) if isinstance(p, int) else "." + str(p)
                    for p in error.absolute_path)
    return (where.lstrip(".") or "(line)") + ": " + error.message


def problems(value, definition, strict=True, path=SCHEMA_PATH):
    """The problems of a parsed value against one definition, best first."""
    v = validator(strict, definition, path)
    errors = list(v.iter_errors(value))
    if not errors:
        return []
    best = jsonschema.exceptions.best_match(errors)
    found = [describe(best)]
    # The other errors, without the ones that only say a oneOf/anyOf found no match.
    for error in errors:
        if error is not best and error.validator not in ("oneOf", "anyOf"):
            found.append(describe(error))
    return found


def check_line(kind, line, method=None, strict=True, path=SCHEMA_PATH):
    """The problems of one line (an empty list when it is valid).

    kind is "response" or "event" (a line the agent sent) or "request". For a response,
    method names the request it answers, so its result is checked against that method's
    result; without method (or for a method the schema does not know) only the envelope
    is checked. An event is checked against its own event's data when the schema knows
    the event."""
    if isinstance(line, (str, bytes)):
        try:
            value = json.loads(line)
        except ValueError as e:
            return ["not JSON: " + str(e)]
    else:
        value = line
    defs = definitions(path)
    if kind == "response":
        name = method + ".response" if method and method + ".response" in defs else "response"
    elif kind == "event":
        event = value.get("event") if isinstance(value, dict) else None
        name = event + ".event" if isinstance(event, str) and event + ".event" in defs else "event"
        if name == "event" and isinstance(event, str) and problems(value, name, strict, path):
            return ["event: %s is not an event of this protocol" % json.dumps(event)]
    elif kind == "request":
        m = value.get("method") if isinstance(value, dict) else None
        name = m + ".request" if isinstance(m, str) and m + ".request" in defs else "request"
    else:
        raise ValueError("kind must be response, event or request, not " + repr(kind))
    return problems(value, name, strict, path)


# The document's examples ------------------------------------------------------------------

CLIENT_PREFIX = re.compile(r"^(\[client \d+\] )")
# What the document writes after a request line in place of its line end.
LINE_END_NOTES = re.compile(r"(<CR>|<no line feed[^>]*>)$")
CUT = re.compile(r"…\(\d+ bytes in all\)…")


class Example:
    def __init__(self, number, kind, text, value, client, method=None):
        self.number = number  # line number in the document
        self.kind = kind  # "request", "response", "event" or "stdout"
        self.text = text
        self.value = value
        self.client = client
        self.method = method


def examples(doc_path=DOC_PATH):
    """Yields (number, kind, client, text) for the JSON lines inside the document's code
    blocks: ">" the client sent, "<" the agent sent, and the agent's standard output lines
    (bare event lines). Other bare lines (journal files, shell output) are left out."""
    with open(doc_path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    in_block = False
    for number, raw in enumerate(lines, 1):
        if raw.startswith("```"):
            in_block = not in_block
            continue
        if not in_block:
            continue
        text = raw
        client = ""
        prefix = CLIENT_PREFIX.match(text)
        if prefix:
            client = prefix.group(1).strip()
            text = text[prefix.end():]
        if text.startswith("> "):
            yield number, "request", client, text[2:]
        elif text.startswith("< "):
            yield number, "agent", client, text[2:]
        elif text.startswith('{"data":') and '"event":' in text:
            yield number, "stdout", client, text


def run(doc_path=DOC_PATH, strict=True, schema_path=SCHEMA_PATH, out=sys.stdout):
    doc_name = os.path.relpath(doc_path)
    if doc_name.startswith(".."):
        doc_name = doc_path
    passed = failed = skipped = 0
    counted = {"response": 0, "event": 0, "request": 0}
    requests = {}  # (client, id) -> (line number, request), the latest one sent

    def report(number, what, found):
        nonlocal passed, failed
        if found:
            failed += 1
            out.write("%s:%d: %s: %s\n" % (doc_name, number, what, "; ".join(found)))
        else:
            passed += 1

    for number, kind, client, text in examples(doc_path):
        if kind == "request":
            try:
                value = json.loads(LINE_END_NOTES.sub("", text))
            except ValueError:
                continue  # not JSON on purpose, or cut short
            if isinstance(value, dict) and "id" in value:
                try:
                    requests[(client, json.dumps(value["id"]))] = (number, value)
                except TypeError:
                    pass
            continue
        if CUT.search(text):
            skipped += 1
            continue
        try:
            value = json.loads(text)
        except ValueError as e:
            report(number, "agent line", ["not JSON: " + str(e)])
            continue
        if not isinstance(value, dict):
            report(number, "agent line", ["not a JSON object"])
            continue
        if kind == "stdout" or "event" in value:
            counted["event"] += 1
            report(number, "event " + str(value.get("event")),
                   check_line("event", value, strict=strict, path=schema_path))
            continue
        counted["response"] += 1
        request = None
        if value.get("id") is not None:
            request = requests.get((client, json.dumps(value["id"])))
        method = None
        if request and isinstance(request[1].get("method"), str):
            method = request[1]["method"]
        what = "response to " + method if method else "response"
        report(number, what, check_line("response", value, method, strict=strict, path=schema_path))
        if request and value.get("ok") is True:
            counted["request"] += 1
            report(request[0], "accepted request " + str(method),
                   check_line("request", request[1], strict=strict, path=schema_path))

    out.write("checked %d responses, %d events and %d accepted requests against the %s form%s\n"
              % (counted["response"], counted["event"], counted["request"],
                 "strict" if strict else "open",
                 "; skipped %d agent lines shown cut short" % skipped if skipped else ""))
    out.write("%d passed, %d failed\n" % (passed, failed))
    return failed == 0


# The suites' transcripts -----------------------------------------------------------------


def reset_transcripts(folder):
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        if name.endswith(".jsonl"):
            os.unlink(os.path.join(folder, name))


def check_transcripts(folder, strict=True, schema_path=SCHEMA_PATH, out=sys.stdout):
    """Checks every recorded line; returns True when all are valid."""
    passed = failed = 0
    kinds = collections.Counter()
    seen = {}  # (kind, method, line) -> problems: the suites repeat many lines verbatim
    names = sorted(n for n in os.listdir(folder) if n.endswith(".jsonl")) if os.path.isdir(folder) else []
    for name in names:
        with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
            for number, text in enumerate(f, 1):
                try:
                    record = json.loads(text)
                    kind, line = record["kind"], record["line"]
                    method, test = record.get("method"), record.get("test", "?")
                except (ValueError, KeyError, TypeError) as e:
                    failed += 1
                    out.write("%s:%d: not a transcript record (%s)\n" % (name, number, e))
                    continue
                kinds[kind] += 1
                key = (kind, method, line)
                found = seen.get(key)
                if found is None:
                    if kind == "unparsed":
                        found = ["not JSON"]
                    elif kind in ("response", "event"):
                        found = check_line(kind, line, method, strict=strict, path=schema_path)
                    else:
                        found = ["unknown record kind " + repr(kind)]
                    seen[key] = found
                if found:
                    failed += 1
                    what = "response to " + method if method else kind
                    out.write("%s: %s: %s\n    %s\n" % (test, what, "; ".join(found), line[:2000]))
                else:
                    passed += 1
    out.write("checked %d transcript files: %d responses, %d events (%d distinct lines) against "
              "the %s form\n" % (len(names), kinds["response"], kinds["event"], len(seen),
                                  "strict" if strict else "open"))
    out.write("%d passed, %d failed\n" % (passed, failed))
    if not names:
        out.write("no transcripts in %s: the suites recorded nothing\n" % folder)
        return False
    return failed == 0


# The strict form refuses drift ------------------------------------------------------------

SELF_TEST_CASES = [
    # (what, kind, method, line, valid)
    ("a valid status response", "response", "status",
     None, True),
    ("a result member the schema does not know", "response", "status",
     lambda r: r["result"].__setitem__("surprise", 1), False),
    ("a required result member taken away", "response", "status",
     lambda r: r["result"].pop("agentVersion"), False),
    ("an error code the protocol does not have", "response", "status",
     lambda r: r.update({"ok": False, "error": {"code": "notACode", "message": "x"}}) or r.pop("result"),
     False),
    ("an envelope member the schema does not know", "response", "status",
     lambda r: r.__setitem__("extra", True), False),
]


def self_test(schema_path=SCHEMA_PATH, out=sys.stdout):
    """Takes the document's first recorded status response and mutates it; then an event."""
    base = None
    requests = {}
    for number, kind, client, text in examples():
        if kind == "request":
            try:
                value = json.loads(LINE_END_NOTES.sub("", text))
                requests[(client, json.dumps(value.get("id")))] = value.get("method")
            except (ValueError, AttributeError):
                pass
        elif kind == "agent" and not CUT.search(text):
            value = json.loads(text)
            if value.get("ok") is True and requests.get((client, json.dumps(value.get("id")))) == "status":
                base = value
                break
    if base is None:
        out.write("self-test: no recorded status response in the document\n")
        return False
    ok = True
    for what, kind, method, change, valid in SELF_TEST_CASES:
        line = copy.deepcopy(base)
        if change:
            change(line)
        found = check_line(kind, line, method, path=schema_path)
        if bool(found) == valid:
            ok = False
            out.write("self-test: %s: expected %s, got %s\n"
                      % (what, "valid" if valid else "a failure", found or "valid"))
    unknown_event = {"v": 1, "event": "surprise", "data": {}}
    if not check_line("event", unknown_event, path=schema_path):
        ok = False
        out.write("self-test: an unknown event passed\n")
    out.write("self-test %s\n" % ("passed" if ok else "FAILED"))
    return ok


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--open", action="store_true", help="check against the open form")
    parser.add_argument("--doc", default=DOC_PATH, help="the document (default: docs/protocol.md)")
    parser.add_argument("--schema", default=SCHEMA_PATH,
                        help="the schema (default: docs/protocol.schema.json)")
    parser.add_argument("--transcripts", metavar="DIR",
                        help="check the suites' recorded transcripts in DIR")
    parser.add_argument("--reset-transcripts", metavar="DIR", help="empty DIR of transcripts")
    parser.add_argument("--self-test", action="store_true",
                        help="show that the strict form refuses drift")
    args = parser.parse_args(argv)
    if args.reset_transcripts:
        reset_transcripts(args.reset_transcripts)
        return 0
    if args.transcripts:
        return 0 if check_transcripts(args.transcripts, strict=not args.open,
                                      schema_path=os.path.abspath(args.schema)) else 1
    if args.self_test:
        return 0 if self_test(os.path.abspath(args.schema)) else 1
    ok = run(os.path.abspath(args.doc), strict=not args.open,
             schema_path=os.path.abspath(args.schema))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
