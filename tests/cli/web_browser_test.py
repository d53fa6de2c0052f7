#!/usr/bin/python3
"""Headless Chromium against a page served by a vorn script, driven over the DevTools
protocol: submits a real form, receives server-sent events, exchanges WebSocket text,
unicode and binary messages. Usage: web_browser_test.py VORN_BIN SOURCE_DIR"""
import asyncio
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import websockets


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, limit=20):
    end = time.time() + limit
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on {port}")


class Page:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.events = []

    async def call(self, method, **params):
        self.next_id += 1
        my = self.next_id
        await self.ws.send(json.dumps({"id": my, "method": method, "params": params}))
        while True:
            msg = json.loads(await self.ws.recv())
            if msg.get("id") == my:
                if "error" in msg:
                    raise SystemExit(f"{method}: {msg['error']}")
                return msg.get("result", {})
            self.events.append(msg)

    async def wait_event(self, name, limit=20):
        end = time.time() + limit
        while time.time() < end:
            for i, e in enumerate(self.events):
                if e.get("method") == name:
                    del self.events[i]
                    return e
            try:
                msg = await asyncio.wait_for(self.ws.recv(), timeout=max(0.1, end - time.time()))
            except asyncio.TimeoutError:
                break
            self.events.append(json.loads(msg))
        raise SystemExit(f"no {name} event")

    async def evaluate(self, expr, await_promise=False):
        r = await self.call("Runtime.evaluate", expression=expr, awaitPromise=await_promise,
                            returnByValue=True, timeout=20000)
        if "exceptionDetails" in r:
            raise SystemExit(f"{expr}: {r['exceptionDetails']}")
        return r["result"].get("value")


def check(got, want, what):
    if got != want:
        raise SystemExit(f"{what}: got {got!r}, want {want!r}")
    print(f"ok  {what}")


async def drive(app_port, devtools_port):
    targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{devtools_port}/json/list"))
    page_target = next(t for t in targets if t["type"] == "page")
    async with websockets.connect(page_target["webSocketDebuggerUrl"], max_size=None) as ws:
        page = Page(ws)
        await page.call("Page.enable")
        base = f"http://127.0.0.1:{app_port}"
        await page.call("Page.navigate", url=base + "/")
        await page.wait_event("Page.loadEventFired")
        check(await page.evaluate("document.title"), "vorn web", "page title")

        await page.evaluate("document.querySelector('input[name=name]').value = 'Ada <3';"
                            "document.querySelector('button').click()")
        await page.wait_event("Page.loadEventFired")
        check(await page.evaluate("location.pathname"), "/submit", "form posted")
        check(await page.evaluate("document.getElementById('result').textContent"),
              "Hello, Ada <3; tags [a, b]", "form fields read back")

        await page.call("Page.navigate", url=base + "/")
        await page.wait_event("Page.loadEventFired")
        live = await page.evaluate("live()", await_promise=True)
        check(live["events"], [f"tick {i}\nline two" for i in range(3)], "server-sent events")
        check(live["ws"], ["echo one", "echo two"], "websocket messages")

        # Text frames carry only valid UTF-8: an echo that is not goes back as binary,
        # and the browser keeps the connection until its own clean close.
        echoes = await page.evaluate("echoes()", await_promise=True)
        check(echoes["got"], ["text:echo plain", "text:echo h\u00e9llo \u2713 \U0001F600",
                              "binary:" + ",".join(str(b) for b in b"echo \x01\x02\x03\xfa")],
              "websocket text, unicode and binary echoes")
        check((echoes["code"], echoes["clean"]), (1000, True), "websocket closing handshake")


def main():
    vorn, source = sys.argv[1], sys.argv[2]
    chromium = shutil.which("chromium")
    if chromium is None:
        raise SystemExit("chromium is not installed")
    app_port = free_port()
    devtools_port = free_port()
    profile = tempfile.mkdtemp(prefix="vorn-web-browser-")
    fixture = os.path.join(source, "tests/cli/fixtures/web")
    app = subprocess.Popen([vorn, os.path.join(fixture, "browser_app.vorn"), str(app_port), fixture],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    browser = None
    try:
        wait_port(app_port)
        browser = subprocess.Popen(
            [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-extensions", "--disable-background-networking",
             f"--remote-debugging-port={devtools_port}", "--remote-allow-origins=*",
             f"--user-data-dir={profile}", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(devtools_port, 60)
        asyncio.run(asyncio.wait_for(drive(app_port, devtools_port), 120))
    finally:
        if browser is not None:
            browser.terminate()
            browser.wait(timeout=20)
        app.terminate()
        app.wait(timeout=20)
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
