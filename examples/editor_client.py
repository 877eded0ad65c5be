#!/usr/bin/env python3
"""A minimal editor for `swiftleaf serve`: builds a LaTeX document, tells the
server what the editor now holds, then "types" a few words into the last
paragraph and asks for the changed pages after each one.

    examples/editor_client.py MAIN.tex [SWIFTLEAF]

SWIFTLEAF defaults to build/swiftleaf/swiftleaf, else `swiftleaf` on the PATH.
In a build tree the engine is not beside swiftleaf: SWIFTLEAF_ENGINE is then
set to build/emberset/emberset unless it is set already.
The Orvanite cache must hold the LaTeX format (compile any document with
`orvanite -X compile` once). PDFs go to a temporary directory.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    path = os.path.abspath(sys.argv[1])
    program = sys.argv[2] if len(sys.argv) > 2 else "build/swiftleaf/swiftleaf"
    if not os.path.exists(program):
        program = shutil.which("swiftleaf") or sys.exit("no swiftleaf program")
    env = dict(os.environ)
    engine = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(program))), "emberset", "emberset")
    if "SWIFTLEAF_ENGINE" not in env and os.path.exists(engine):
        env["SWIFTLEAF_ENGINE"] = engine
    with open(path, encoding="utf-8") as f:
        text = f.read()
    out = tempfile.mkdtemp(prefix="swiftleaf-") + "/"
    server = subprocess.Popen([program, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True, env=env)

    def ask(request, answers=1):
        server.stdin.write(json.dumps(request) + "\n")
        server.stdin.flush()
        for _ in range(answers):
            line = server.stdout.readline()
            if not line:
                sys.exit("the server ended")
            reply = json.loads(line)
            shown = {k: v for k, v in reply.items() if k not in ("log", "bbl")}
            print(request["op"], "->", json.dumps(shown)[:400])
            for d in reply.get("diagnostics", []):
                print("   {severity}: {file}:{line}: {message}".format(**d))
        return reply

    # A whole compile, as for "Save": the PDF, the log and its diagnostics.
    ask({"id": 1, "op": "build", "main": path, "text": text, "out": out})
    # What the editor shows from now on: answered once the live document has
    # settled, after which compiles name the pages that differ from it.
    ask({"id": 2, "op": "learn", "main": path, "text": text})
    held = set()
    end = text.rfind("\\end{document}")
    if end < 0:
        end = len(text)
    for n, word in enumerate(["Typing", "a", "few", "words."], start=3):
        text = text[:end] + " " + word + text[end:]
        end += len(word) + 1
        reply = ask({"id": n, "op": "compile", "main": path, "text": text, "out": out, "have": sorted(held)})
        held.update(p["token"] for p in reply.get("pages", []) if "token" in p)
    server.stdin.close()
    server.wait()
    print("PDFs in", out)


if __name__ == "__main__":
    main()
