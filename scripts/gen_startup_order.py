#!/usr/bin/env python3
"""Writes src/cmd/startup_functions.ld: the functions a short script runs, placed together.

Runs build/vorn under callgrind on a few short scripts (an empty one, one using two
packages, one printing) and lists every function of the executable they run. The link
of vorn places those functions' sections (every function has its own,
-ffunction-sections) at the head of the code, so start-up touches a few pages of code
instead of pages all over the executable.

    scripts/gen_startup_order.py [path/to/vorn]

Needs valgrind. Rerun after large changes to what start-up runs; a name that no longer
exists matches nothing and costs nothing.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "src", "cmd", "startup_functions.ld")

SCRIPTS = {
    "empty.vorn": "fn main() {\n}\n",
    "imports.vorn": 'import str\nimport math\n\nfn main() {\n  name := str.upper("vorn")\n'
                    "  root := math.sqrt(2.0)\n}\n",
    "hello.vorn": 'fn main() {\n  say("hello")\n  x := [1, 2, 3]\n  println(f"{len(x)} {x}")\n}\n',
}

# The mangled prefix of the machine's functions (namespace vorn::vm).
MACHINE_PREFIX = "_ZN4vorn2vm"

# Complete-object constructors and destructors are aliases of the base-object ones, whose
# section they share; callgrind may report either name.
ALIASES = (("C1E", "C2E"), ("C1I", "C2I"), ("D1E", "D2E"), ("D0E", "D2E"))


def functions_run(vorn, script):
    """The mangled names of the functions of `vorn` that running `script` executes."""
    with tempfile.NamedTemporaryFile(suffix=".callgrind") as out:
        subprocess.run(
            ["valgrind", "--tool=callgrind", "--demangle=no", "--callgrind-out-file=" + out.name,
             vorn, "run", script],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        objects, names, run = {}, {}, []
        current = None
        for line in open(out.name, encoding="utf-8", errors="replace"):
            m = re.match(r"^(c?ob)=\((\d+)\)(?: (.*))?$", line)
            if m:
                if m.group(3):
                    objects[m.group(2)] = m.group(3)
                if m.group(1) == "ob":
                    current = objects[m.group(2)]
                continue
            m = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line)
            if m:
                if m.group(3):
                    names[m.group(2)] = m.group(3)
                if m.group(1) == "fn" and current == os.path.realpath(vorn):
                    run.append(names[m.group(2)])
        return run


def main():
    vorn = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "vorn")
    vorn = os.path.realpath(vorn)
    if shutil.which("valgrind") is None:
        sys.exit("gen_startup_order: needs valgrind (apt-get install valgrind)")
    ordered, seen = [], set()

    def add(name):
        if name not in seen:
            seen.add(name)
            ordered.append(name)

    with tempfile.TemporaryDirectory() as tmp:
        for file, text in SCRIPTS.items():
            path = os.path.join(tmp, file)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            for name in functions_run(vorn, path):
                name = re.sub(r"'\d+$", "", name)  # callgrind's mark of a recursion level
                # Static constructors are gathered in .text.startup already; unnamed code
                # has no section of its own.
                named = re.fullmatch(r"[A-Za-z_][A-Za-z0-9_.$]*", name)
                if not named or name.startswith("_GLOBAL__sub_I"):
                    continue
                add(name)
                for a, b in ALIASES:
                    if a in name:
                        add(name.replace(a, b, 1))
    lines = [
        "/* The functions a short script runs, placed together at the head of the code: the",
        "   linker script that src/cmd/CMakeLists.txt writes includes this list in its .text.",
        "   Written by scripts/gen_startup_order.py. */",
    ]
    # Sorted: where each lands inside the gathered code matters little, and a sorted list
    # changes only where start-up does.
    # The machine's functions start on a cache line: how fast its loop runs depends on
    # where its branches fall within the lines, and must not change with the size of the
    # start-up code placed before it.
    for name in sorted(ordered):
        if name.startswith(MACHINE_PREFIX):
            lines.append(". = ALIGN(64);")
        lines.append("*(.text.%s)" % name)
    lines.append("")
    with open(OUT, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    print("gen_startup_order: %d functions in %s" % (len(ordered), os.path.relpath(OUT, ROOT)))


if __name__ == "__main__":
    main()
