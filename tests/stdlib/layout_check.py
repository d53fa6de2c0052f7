#!/usr/bin/env python3
"""Checks the library's one-way layout: common/ includes no group, no group includes the
package table above it (stdlib/pkg.h), and a group reaches another group only through
the public header of a package it is built on."""
import pathlib
import re
import sys

# Headers other groups may include, each the interface of a package others build on.
PUBLIC = {
    "stdlib/web/http/client.h": "the HTTP client (llm, mcp, inference)",
    "stdlib/web/ws_client.h": "the WebSocket client (deepgram, elevenlabs)",
    "stdlib/stores/redis/redis.h": "the Redis client (cluster)",
}
GROUPS = ["core", "os", "files", "web", "ai", "stores", "net", "data"]


def main():
    root = pathlib.Path(__file__).resolve().parents[2] / "src" / "stdlib"
    include = re.compile(r'^\s*#\s*include\s+"(stdlib/[^"]+)"', re.M)
    faults = []
    seen = set()
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".inc"):
            continue
        rel = path.relative_to(root)
        if len(rel.parts) == 1:
            continue  # the package table and Register sit above every group
        here = rel.parts[0]
        seen.add(here)
        for target in include.findall(path.read_text(errors="replace")):
            parts = target.split("/")
            if target == "stdlib/pkg.h":
                faults.append("%s includes the package table above the groups" % rel)
            elif len(parts) < 3:
                faults.append("%s includes %s, which is in no group" % (rel, target))
            elif parts[1] == here or parts[1] == "common":
                if here == "common" and parts[1] != "common":
                    faults.append("%s: common/ includes the group header %s" % (rel, target))
            elif target not in PUBLIC:
                faults.append("%s reaches into group %s: %s" % (rel, parts[1], target))
            if len(parts) >= 3 and not (root / target[len("stdlib/"):]).exists():
                faults.append("%s includes %s, which does not exist" % (rel, target))
    unknown = seen - set(GROUPS) - {"common"}
    for g in sorted(unknown):
        faults.append("src/stdlib/%s is not one of the groups %s" % (g, ", ".join(GROUPS)))
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
