#!/usr/bin/python3
"""Runs the MCP interoperability tests with the official SDK: the SDK's client against
`vorn mcp serve`, and vorn's client against SDK servers over stdio and over HTTP. The SDK
comes from tests/stdlib/ai/mcp/node_modules, which `scripts/setup --tests` installs with
`npm ci`; without it the run fails rather than skipping."""
import pathlib
import shutil
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent


def main():
    vorn = sys.argv[1]
    if shutil.which("node") is None:
        print("FAIL node is not installed: run scripts/setup --tests")
        return 1
    if not (here / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir():
        print("FAIL %s is missing: run scripts/setup --tests (npm ci in tests/stdlib/ai/mcp)" % (here / "node_modules"))
        return 1
    runs = [
        ("sdk client -> vorn server", ["node", str(here / "sdk_client.mjs"), vorn]),
        ("vorn client -> sdk server", [vorn, "test", str(here / "sdk_test.vorn")]),
        ("vorn client -> sdk http servers", [vorn, "test", str(here / "sdk_http_test.vorn")]),
    ]
    failed = 0
    for name, cmd in runs:
        rc = subprocess.run(cmd, cwd=here.parents[3], timeout=300).returncode
        print("%s %s" % ("ok  " if rc == 0 else "FAIL", name))
        failed += rc != 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
