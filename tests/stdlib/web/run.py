#!/usr/bin/python3
"""Runs the script tests that need live servers: mints a CA and a server certificate,
starts server.py, writes the tests with the servers' addresses filled in and runs them
with `vorn test`, trusting the minted CA through SSL_CERT_FILE."""
import os
import pathlib
import subprocess
import sys
import tempfile

here = pathlib.Path(__file__).resolve().parent


def main():
    vorn = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="vorn-http-") as tmp:
        subprocess.run(["sh", str(here / "mint.sh"), tmp], check=True)
        server = subprocess.Popen(
            [sys.executable, str(here / "server.py"), tmp + "/server.pem", tmp + "/server.key",
             tmp + "/rogue.pem", tmp + "/rogue.key"],
            stdout=subprocess.PIPE, text=True)
        try:
            line = server.stdout.readline().split()
            ports = dict(kv.split("=") for kv in line)
            subst = {
                "{{HTTP}}": "http://127.0.0.1:%s" % ports["http"],
                "{{HTTP_LOCALHOST}}": "http://localhost:%s" % ports["http"],
                "{{HTTPS}}": "https://127.0.0.1:%s" % ports["https"],
                "{{HTTPS_LOCALHOST}}": "https://localhost:%s" % ports["https"],
                "{{ROGUE}}": "https://127.0.0.1:%s" % ports["rogue"],
                "{{WS}}": "ws://127.0.0.1:%s" % ports["ws"],
                "{{WSS}}": "wss://127.0.0.1:%s" % ports["wss"],
                "{{RAW}}": "ws://127.0.0.1:%s" % ports["raw"],
                "{{TMP}}": tmp,
            }
            scripts = pathlib.Path(tmp) / "scripts"
            scripts.mkdir()
            for src in sorted(here.glob("*_test.vorn")):
                text = src.read_text()
                for k, v in subst.items():
                    text = text.replace(k, v)
                (scripts / src.name).write_text(text)
            env = dict(os.environ, SSL_CERT_FILE=tmp + "/ca.pem")
            env.pop("VORN_HTTP_ALLOW_PRIVATE", None)
            for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
                env[k] = "http://127.0.0.1:9"
            return subprocess.run([vorn, "test", "--timeout", "120", str(scripts)], env=env).returncode
        finally:
            server.kill()
            server.wait()


if __name__ == "__main__":
    sys.exit(main())
