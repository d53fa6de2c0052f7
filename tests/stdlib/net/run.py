#!/usr/bin/python3
"""Runs the script tests of the network tool packages that need servers. Inside a
private network and mount namespace (when the machine allows one) it points the
resolver at a dnsmasq serving a fixed zone on 127.0.0.1:53; it mints certificates,
starts TLS servers with them, fills their ports into the tests and runs `vorn test`."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

here = pathlib.Path(__file__).resolve().parent

ZONE = [
    "--local=/vorn.test/",
    "--host-record=web.vorn.test,127.0.0.10",
    "--host-record=rev.vorn.test,192.0.2.5",
    "--cname=alias.vorn.test,web.vorn.test",
    "--mx-host=vorn.test,mail2.vorn.test,20",
    "--mx-host=vorn.test,mail1.vorn.test,10",
    "--mx-host=vorn.test,mail3.vorn.test,20",
    "--srv-host=_http._tcp.vorn.test,web.vorn.test,8080,1,10",
    "--srv-host=_http._tcp.vorn.test,backup.vorn.test,8081,2,0",
    "--srv-host=_gone._tcp.vorn.test",
    "--txt-record=vorn.test,hello world",
    "--txt-record=vorn.test,part one,part two",
    "--auth-server=ns1.vorn.test,lo",
    "--auth-zone=vorn.test,127.0.0.0/8,192.0.2.0/24",
]


def start_dns(tmp):
    """Starts dnsmasq on 127.0.0.1:53 and makes it the resolver; False when it cannot."""
    if shutil.which("dnsmasq") is None:
        return False
    resolv = pathlib.Path(tmp) / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:2 attempts:2\n")
    if subprocess.run(["mount", "--bind", str(resolv), "/etc/resolv.conf"]).returncode != 0:
        return False
    cmd = ["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
           "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53",
           "--pid-file=" + tmp + "/dnsmasq.pid"] + ZONE
    proc = subprocess.Popen(cmd)
    time.sleep(0.5)
    return proc


def inner(vorn, namespaced):
    with tempfile.TemporaryDirectory(prefix="vorn-net-") as tmp:
        dns = False
        if namespaced:
            subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
            dns = start_dns(tmp)
        subprocess.run(["sh", str(here / "mint.sh"), tmp], check=True)
        pairs = ["valid:%s/valid-chain.pem:%s/valid.key" % (tmp, tmp),
                 "expired:%s/expired.pem:%s/expired.key" % (tmp, tmp),
                 "other:%s/other.pem:%s/other.key" % (tmp, tmp),
                 "recent:%s/recent.pem:%s/recent.key" % (tmp, tmp)]
        server = subprocess.Popen([sys.executable, str(here / "server.py")] + pairs,
                                  stdout=subprocess.PIPE, text=True)
        try:
            ports = dict(kv.split("=") for kv in server.stdout.readline().split())
            scripts = pathlib.Path(tmp) / "scripts"
            scripts.mkdir()
            for src in sorted(here.glob("*_test.vorn")):
                if src.name == "dns_test.vorn" and not dns:
                    print("dns tests skipped: no network namespace or dnsmasq", file=sys.stderr)
                    continue
                text = src.read_text()
                for k, v in ports.items():
                    text = text.replace("{{%s}}" % k.upper(), v)
                (scripts / src.name).write_text(text)
            env = dict(os.environ, SSL_CERT_FILE=tmp + "/ca.pem")
            env.pop("VORN_HTTP_ALLOW_PRIVATE", None)
            return subprocess.run([vorn, "test", "--timeout", "120", str(scripts)],
                                  env=env).returncode
        finally:
            server.kill()
            server.wait()
            if dns:
                dns.kill()
                dns.wait()


def main():
    vorn = sys.argv[1]
    if len(sys.argv) > 2 and sys.argv[2] == "--inner":
        return inner(vorn, True)
    unshare = shutil.which("unshare")
    if unshare is not None:
        probe = subprocess.run([unshare, "-mn", "true"], stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            return subprocess.run([unshare, "-mn", sys.executable, __file__, vorn,
                                   "--inner"]).returncode
    # Without a namespace the machine's own resolver stays: the DNS tests are left out.
    return inner(vorn, False)


sys.exit(main())
