#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/ from the tree's own fixtures and
goldens (run from the repository root; idempotent). Seeds are small: at most
MAX_FILES per target and MAX_BYTES per file. Files are named by the hash of
their content, as libFuzzer names what it keeps."""
import glob
import hashlib
import json
import os
import re
import shutil

MAX_FILES = 120
MAX_BYTES = 8192
HEX = re.compile(r"^(?:[0-9a-f]{2})+$")


def hex_column(path, tag=None):
    """The hex-encoded inputs of a tab-separated golden: every column of hex."""
    out = []
    for line in open(path, encoding="utf-8", errors="replace"):
        cols = line.rstrip("\n").split("\t")
        if tag is not None and cols[0] != tag:
            continue
        for c in cols:
            if c and HEX.match(c):
                out.append(bytes.fromhex(c))
                break
    return out


def files(pattern):
    return [open(p, "rb").read() for p in sorted(glob.glob(pattern, recursive=True))]


def write(target, seeds):
    d = os.path.join("fuzz", "corpus", target)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    seen = set()
    for s in seeds:
        if len(s) > MAX_BYTES or s in seen:
            continue
        seen.add(s)
        if len(seen) > MAX_FILES:
            break
        name = hashlib.sha1(s).hexdigest()
        with open(os.path.join(d, name), "wb") as f:
            f.write(s)


def adapter_seeds(dirs, skip=()):
    """Status byte (below 128: 200; 128 + i: the harness's i-th error status),
    flags byte (1: stream; 4: body sent whole), then a fixture."""
    out = []
    for d in dirs:
        for p in sorted(glob.glob(os.path.join(d, "*"))):
            name = os.path.basename(p)
            if "request" in name or name.endswith(".py") or any(k in name for k in skip):
                continue
            body = open(p, "rb").read()
            stream = name.endswith((".sse", ".ndjson", ".jsonl")) or "stream" in name
            flags = 1 if stream else 4
            if name.startswith("error"):
                out.append(bytes([128, flags]) + body)  # 400
                out.append(bytes([136, flags]) + body)  # 429
                out.append(bytes([137, 1]) + body)      # 500 on a stream call
            else:
                out.append(bytes([0, flags]) + body)
                if stream:
                    out.append(bytes([0, 3]) + body)  # the connection drops
    return out


def main():
    json_fixtures = files("vantry/provider/*/testdata/*.json") + files("internal/agentexec/testdata/*.json")
    json_goldens = []
    for g in ("json_decode.txt", "json_strings.txt"):
        json_goldens += hex_column(os.path.join("base", "testdata", g))
    write("json_text", json_goldens + json_fixtures + [b"[1e400]", b'{"a":[{"b":null}],"a":-0.0e-5}'])

    every = json.dumps({
        "text": "t<>&\u00e9", "flag": True, "small": -3, "wide": 9007199254740993, "usmall": 7,
        "uwide": 18446744073709551615, "real": 0.1, "single": 3.4e38, "bytes": "aGVsbG8=",
        "raw": {"z": [1.50, "x"]}, "list": ["a", None], "table": {"k": 1, "K": 2},
        "maybe": None, "inner": {"name": "n", "counts": [1, 2]}, "inners": [{"NAME": "m"}],
        "maybe_inner": {"name": "o"}, "nested": {"x": [1e-7, 2]}, "custom": 12.50,
    }).encode()
    write("json_record", [every, b'{"small":1.5,"bytes":"!!","custom":"c"}'] +
          hex_column("base/testdata/json_decode.txt"))

    stage = files("internal/agentexec/testdata/*_request.json")
    extra = [s + b"\0" + b'{"summary":"done","ok":true}' + b"\0" + b"src/gen.pb.go" + b"\0" + b"a/b/c.txt"
             for s in stage]
    write("stage_request", stage + extra + files("internal/agentexec/testdata/*_envelope.json"))

    durations = hex_column("base/testdata/duration_parse.txt")
    write("duration", durations + [b'"1h30m"', b"null", b"300", b"\x00\x00\x00\x00\x00\x00\x00\x80"])

    write("path", [b"a/b/../c", b"/x//y/./z/", b"../../a\0a/b\0*.go", b"\0\0",
                   b"src/gen.pb.go\0src\0[!a-z]*.go", b"a\\*b\0.\0[\\]]", b"/\0/a/b\0/*/?"])

    write("text", [b"hello, world", b" \t\xc2\x85x y\xe2\x80\x83z ", b"a\xffb\xc0\xafc\xed\xa0\x80",
                   b'quote"back\\slash\x07\x7f\xf0\x9f\x99\x82', b"a,b,,c\0,", b"\xe2\x84\xaa\xc5\xbfK\0",
                   b"\x01\x02\x1b[0m\xef\xbb\xbf"])

    prompts = json.load(open("vantry/agentloop/testdata/prompt_golden.json"))
    templates = [c["template"].encode() for c in prompts if c.get("template")]
    write("prompt_template", templates + [t + b"\0" + b"extra {{rules}}" for t in templates[:5]])

    skills = json.load(open("internal/skill/testdata/frontmatter_golden.json"))
    write("skill_frontmatter", [bytes.fromhex(c["in"]["hex"]) if isinstance(c["in"], dict) else c["in"].encode()
                                for c in skills if "in" in c])

    write("task_records", hex_column("internal/taskrun/testdata/records.golden") +
          hex_column("internal/taskrun/testdata/wire.golden") +
          hex_column("internal/config/testdata/records.golden") +
          hex_column("internal/store/testdata/task.golden"))

    p = "vantry/provider/"
    family = [p + "chatcompletions/testdata"]
    write("adapter_anthropic", adapter_seeds([p + "anthropic/testdata"]))
    write("adapter_cohere", adapter_seeds([p + "cohere/testdata"]))
    write("adapter_gemini", adapter_seeds([p + "gemini/testdata"]))
    write("adapter_ollama", adapter_seeds([p + "ollama/testdata"]))
    write("adapter_openai", adapter_seeds(family) +
          adapter_seeds([p + "openai/testdata"], skip=("responses",)))
    write("adapter_openai_responses", adapter_seeds([p + "openai/testdata"], skip=("chat_",)))
    for vendor, own in (("azure", []), ("deepseek", [p + "deepseek/testdata"]), ("groq", []),
                        ("mistral", []), ("perplexity", [p + "perplexity/testdata"]), ("xai", [])):
        write("adapter_" + vendor, adapter_seeds(family + own))


if __name__ == "__main__":
    main()
