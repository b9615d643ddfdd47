"""The transcript a recording run prints, and the strict schema check of every line the agent
sends in it."""

import json

import check_protocol_schema


class SchemaCheck:
    """Checks every line the agent sends against the strict schema as it arrives."""

    def __init__(self):
        self.methods = {}  # (client, id as JSON) -> method of the latest request with it
        self.pending = {}  # client -> sent bytes after the last line feed
        self.checked = 0
        self.failures = []

    def sent(self, client, data):
        text = self.pending.get(client, b"") + data
        *lines, self.pending[client] = text.split(b"\n")
        for raw in lines:
            try:
                request = json.loads(raw.decode())
                method = request.get("method")
                if isinstance(method, str) and "id" in request:
                    self.methods[(client, json.dumps(request["id"]))] = method
            except (ValueError, UnicodeDecodeError, AttributeError, TypeError):
                pass  # wrong on purpose: only the answer is checked

    def received(self, client, text, prefix=""):
        try:
            value = json.loads(text)
        except ValueError:
            value = None
        if isinstance(value, dict) and "event" in value:
            found = check_protocol_schema.check_line("event", value)
            what = "event " + str(value.get("event"))
        else:
            method = None
            if isinstance(value, dict) and value.get("id") is not None:
                method = self.methods.get((client, json.dumps(value["id"])))
            found = check_protocol_schema.check_line("response", text, method)
            what = "response to " + method if method else "response"
        self.checked += 1
        if found:
            self.failures.append("%s%s: %s\n    %s" % (prefix, what, "; ".join(found), shorten(text)))

    def stdout(self, text):
        self.received(None, text, prefix="standard output: ")


class Out:
    """Where the transcript goes."""

    def __init__(self, stream):
        self.stream = stream
        self.clients = []
        self.schema = SchemaCheck()

    def flush_clients(self):
        """Lines a client holds back (a run of progress events) come before a note."""
        for client in self.clients:
            client.flush_collapsed()

    def section(self, title):
        self.flush_clients()
        self.stream.write("\n### " + title + "\n\n")
        self.stream.flush()

    def note(self, text):
        self.flush_clients()
        self.stream.write("# " + text + "\n")
        self.stream.flush()

    def line(self, text):
        self.stream.write(text + "\n")
        self.stream.flush()


def shorten(text, limit=700):
    """Very long lines (a 64 KiB request, 501 files) are shown cut in the middle."""
    if len(text) <= limit:
        return text
    return text[: limit - 120] + " …(" + str(len(text)) + " bytes in all)… " + text[-100:]
