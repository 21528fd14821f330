"""Parses the tool's JSON with Python's json module, strictly (no NaN or
Infinity literals, which are not JSON), and prints the facts a test
compares with the recording, one per line.

    session_json_check.py jsonl FILE   a line per call, then the ending:
        call <n> <place> <op> <result|null> failed=<0|1> <ended>
             [failure=<words> program_said=<hex>] text=<hex, or null> ...
        end <ending> calls=<n> failed=<n>
    session_json_check.py doc FILE     the one document's keys and values,
        flattened: key.sub=<value as JSON>, one per line, sorted.

The texts' code points are taken as Latin-1 to give the library's bytes.
"""
import json
import sys


def refuse(name):
    raise ValueError("not JSON: " + name)


def loads(text):
    return json.loads(text, parse_constant=refuse)


def text_hex(value):
    if value is None:
        return "null"
    return value.encode("latin-1").hex() or "empty"


def jsonl(path):
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\n")
    if lines[-1] != b"":
        raise ValueError("the last line has no line end")
    out = []
    for raw in lines[:-1]:
        item = loads(raw.decode("ascii"))  # every byte beyond ASCII is escaped
        if "call" in item:
            words = [
                "call", str(item["call"]), item["place"], item["op"],
                "null" if item["result"] is None else str(item["result"]),
                "failed=%d" % item["failed"], item["ended"].replace(" ", "_"),
            ]
            if "failure" in item:
                words.append("failure=" + item["failure"].replace(" ", "_"))
                words.append("program_said=" + text_hex(item["program_said"]))
            if "text" in item:
                words.append("text=" + text_hex(item["text"]))
            if "failure_text" in item:
                words.append("failure_text=" + text_hex(item["failure_text"]))
            if "freq" in item:
                words.append("freq=%d" % len(item["freq"]))
            out.append(" ".join(words))
        else:
            out.append("end %s calls=%d failed=%d" % (item["ending"], item["calls"], item["failed"]))
    print("\n".join(out))


def flatten(value, prefix, out):
    if isinstance(value, dict):
        for key, item in value.items():
            flatten(item, prefix + "." + key if prefix else key, out)
    elif isinstance(value, list):
        out.append("%s.length=%d" % (prefix, len(value)))
        for i, item in enumerate(value):
            flatten(item, "%s.%d" % (prefix, i), out)
    else:
        out.append("%s=%s" % (prefix, json.dumps(value)))


def doc(path):
    with open(path, "rb") as f:
        data = f.read().decode("ascii")
    out = []
    flatten(loads(data), "", out)
    print("\n".join(sorted(out)))


if __name__ == "__main__":
    {"jsonl": jsonl, "doc": doc}[sys.argv[1]](sys.argv[2])
