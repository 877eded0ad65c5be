#!/usr/bin/env python3
"""A minimal editor for `swiftleaf serve`: builds a LaTeX document, tells the
server what the editor now holds, then "types" a few words into the last
paragraph and asks for the changed pages after each one.

    examples/editor_client.py MAIN.tex [SWIFTLEAF]

SWIFTLEAF defaults to swiftleaf/swiftleaf of the build tree the scripts use
($ORVANITE_BUILD_DIR, else build/ beside this script's folder), else
`swiftleaf` on the PATH. The server finds its emberset engine itself
(SWIFTLEAF_ENGINE, beside it, in its build tree, else on the PATH).
The Orvanite cache must hold the LaTeX format (compile any document with
`orvanite -X compile` once). PDFs go to a temporary directory, removed at
the end. A main file that is not UTF-8 is read as Latin-1 and sent decoded,
as an editor would.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile


def find_swiftleaf():
    if len(sys.argv) > 2:
        return sys.argv[2]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.environ.get("ORVANITE_BUILD_DIR") or os.path.join(root, "build")
    program = os.path.join(build, "swiftleaf", "swiftleaf")
    if os.path.exists(program):
        return program
    return shutil.which("swiftleaf") or sys.exit("no swiftleaf program")


def read_text(path):
    with open(path, "rb") as f:
        raw = f.read()
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        print("note:", path, "is not UTF-8; read as Latin-1")
        return raw.decode("latin-1")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    path = os.path.abspath(sys.argv[1])
    program = find_swiftleaf()
    text = read_text(path)
    with tempfile.TemporaryDirectory(prefix="swiftleaf-") as out_dir:
        edit(program, path, text, out_dir + "/")


def edit(program, path, text, out):
    server = subprocess.Popen([program, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(request, answers=1):
        server.stdin.write(json.dumps(request) + "\n")
        server.stdin.flush()
        for _ in range(answers):
            line = server.stdout.readline()
            if not line:
                sys.exit("the server ended")
            reply = json.loads(line)
            shown = {k: v for k, v in reply.items() if k not in ("log", "bbl", "diagnostics")}
            print(request["op"], "->", json.dumps(shown)[:400])
            for d in reply.get("diagnostics", []):
                print("   {severity}: {file}:{line}: {message}".format(**d))
        return reply

    try:
        # A whole compile, as for "Save": the PDF, the log and its diagnostics.
        ask({"id": 1, "op": "build", "main": path, "text": text, "out": out})
        # What the editor shows from now on: answered once the live document
        # has settled, after which compiles name the pages that differ from it.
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
    finally:
        server.stdin.close()
        server.wait()
    print("PDFs written:", len(os.listdir(out)), "(removed with their directory)")


if __name__ == "__main__":
    main()
