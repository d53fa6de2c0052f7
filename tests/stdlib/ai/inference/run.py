#!/usr/bin/python3
"""Runs the inference and speech package tests against server.py: mints a CA and a
server certificate, starts the stand-in services, points the packages' endpoint
settings at them, fills the addresses into each *_test.vorn and runs them with
`vorn test`, trusting the minted CA through SSL_CERT_FILE."""
import os
import pathlib
import subprocess
import sys
import tempfile

here = pathlib.Path(__file__).resolve().parent


def main():
    vorn = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="vorn-inference-") as tmp:
        subprocess.run(["sh", str(here.parents[1] / "web" / "mint.sh"), tmp], check=True)
        server = subprocess.Popen(
            [sys.executable, str(here / "server.py"), tmp + "/server.pem", tmp + "/server.key"],
            stdout=subprocess.PIPE, text=True)
        try:
            ports = dict(kv.split("=") for kv in server.stdout.readline().split())
            https = "https://127.0.0.1:%s" % ports["https"]
            subst = {
                "{{HTTP}}": "http://127.0.0.1:%s" % ports["http"],
                "{{HTTPS}}": https,
                "{{TMP}}": tmp,
            }
            scripts = pathlib.Path(tmp) / "scripts"
            scripts.mkdir()
            for src in sorted(here.glob("*_test.vorn")):
                text = src.read_text()
                for k, v in subst.items():
                    text = text.replace(k, v)
                (scripts / src.name).write_text(text)
            env = {k: v for k, v in os.environ.items()
                   if k not in ("DEEPGRAM_API_KEY", "ELEVENLABS_API_KEY", "HF_API_KEY",
                                "HUGGINGFACE_API_KEY", "VORN_HTTP_ALLOW_PRIVATE")}
            env.update(SSL_CERT_FILE=tmp + "/ca.pem",
                       VORN_DEEPGRAM_URL=https,
                       VORN_ELEVENLABS_URL=https + "/",
                       VORN_HF_INFERENCE_URL=https + "/hf")
            return subprocess.run([vorn, "test", "--timeout", "120", *sys.argv[2:], str(scripts)], env=env).returncode
        finally:
            server.kill()
            server.wait()


if __name__ == "__main__":
    sys.exit(main())
