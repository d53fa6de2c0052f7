#!/usr/bin/python3
"""Runs the llm scripts against fake chat services: starts server.py, fills its address
into each *_net.vorn and runs it with `vorn run` (which, unlike `vorn test`, gives the
scripts no scripted model, so every request goes over the wire)."""
import os
import pathlib
import subprocess
import sys
import tempfile

here = pathlib.Path(__file__).resolve().parent


def main():
    vorn = sys.argv[1]
    server = subprocess.Popen([sys.executable, str(here / "server.py")], stdout=subprocess.PIPE, text=True)
    try:
        port = server.stdout.readline().strip().split("=")[1]
        env = {k: v for k, v in os.environ.items()
               if not k.endswith("_API_KEY") and not k.endswith("_BASE_URL") and k not in (
                   "VORN_PROVIDER", "LLM_PROVIDER", "VORN_MODEL", "LLM_MODEL", "VORN_API_BASE",
                   "VORN_LLM_TRUST_HOSTS", "OLLAMA_HOST", "VLLM_HOST")}
        failed = 0
        with tempfile.TemporaryDirectory(prefix="vorn-llm-") as tmp:
            for src in sorted(here.glob("*_net.vorn")):
                path = pathlib.Path(tmp) / src.name
                path.write_text(src.read_text().replace("{{BASE}}", "http://127.0.0.1:" + port))
                rc = subprocess.run([vorn, "run", str(path)], env=env, timeout=120).returncode
                print("%s %s" % ("ok  " if rc == 0 else "FAIL", src.name))
                failed += rc != 0
        return 1 if failed else 0
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    sys.exit(main())
