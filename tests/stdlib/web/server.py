#!/usr/bin/python3
"""Servers the HTTP client tests talk to, all on 127.0.0.1: plain HTTP, HTTPS with a
certificate minted by the caller, and WebSocket over ws:// and wss://. Prints one line
"http=<port> https=<port> rogue=<port> ws=<port> wss=<port>" once everything listens."""
import asyncio
import gzip
import http.server
import json
import ssl
import sys
import threading
import time
import urllib.parse

import websockets

hits = {}
hits_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=()):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        u = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(u.query, keep_blank_values=True))
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        parts = u.path.strip("/").split("/")
        route = parts[0]
        if route == "echo":
            out = {
                "method": self.command,
                "path": self.path,
                "headers": {k: v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
                "host": self.headers.get("Host", ""),
            }
            self.send(200, json.dumps(out), [("Content-Type", "application/json")])
        elif route == "show":
            what = q.get("what", "method")
            if what.startswith("header:"):
                out = self.headers.get(what[7:], "<absent>")
            else:
                out = {"method": self.command, "body": body.decode("utf-8", "replace"),
                       "host": self.headers.get("Host", ""), "path": self.path}[what]
            self.send(200, out)
        elif route == "status":
            self.send(int(parts[1]), q.get("body", ""))
        elif route == "body":
            self.send(200, q.get("text", ""), [("Content-Type", q.get("type", "text/plain"))])
        elif route == "redirect":
            self.send(int(q.get("code", "302")), "", [("Location", q["to"])])
        elif route == "chain":
            left = int(parts[1])
            if left == 0:
                self.send(200, "end of chain")
            else:
                self.send(302, "", [("Location", "/chain/%d" % (left - 1))])
        elif route == "big":
            self.send(200, b"x" * int(q["n"]))
        elif route == "slow":
            time.sleep(int(q.get("ms", "1000")) / 1000)
            self.send(200, "slow")
        elif route == "slowbody":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            for _ in range(10):
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(int(q.get("ms", "300")) / 1000)
        elif route == "flaky":
            key = parts[1]
            with hits_lock:
                hits[key] = hits.get(key, 0) + 1
                count = hits[key]
            if count <= int(q.get("fail", "1000")):
                self.send(int(q.get("code", "503")), "fail %d" % count)
            else:
                self.send(200, "ok after %d" % count)
        elif route == "hits":
            with hits_lock:
                self.send(200, str(hits.get(parts[1], 0)))
        elif route == "gzip":
            data = q.get("text", "hello gzip").encode()
            if "gzip" in (self.headers.get("Accept-Encoding") or ""):
                self.send(200, gzip.compress(data), [("Content-Encoding", "gzip")])
            else:
                self.send(200, data)
        elif route == "dup":
            self.send(200, "dup", [("X-Dup", "first"), ("X-Dup", "second")])
        elif route == "graphql":
            req = json.loads(body or b"{}")
            mode = q.get("mode", "echo")
            if mode == "echo":
                out = {"data": {"request": req, "auth": self.headers.get("Authorization", "")}}
                self.send(200, json.dumps(out), [("Content-Type", "application/json")])
            elif mode == "errors":
                self.send(200, '{"data": null, "errors": [{"message": "boom"}]}')
            elif mode == "both":
                self.send(200, '{"data": {"x": 2.0}, "errors": [{"message": "partial"}]}')
            elif mode == "empty":
                self.send(200, "")
            elif mode == "array":
                self.send(200, "[1, 2]")
            elif mode == "fail":
                self.send(500, "e" * 1000)
        else:
            self.send(404, "not found")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256

    def handle_error(self, request, client_address):
        pass  # clients that give up early (deadline tests) break the pipe


async def ws_handler(ws, path):
    try:
        if path.startswith("/close"):
            await ws.close()
            return
        if path.startswith("/ping"):
            pong = await ws.ping(b"are you there")
            # The client never answers pings; collect the waiter's failure quietly.
            pong.add_done_callback(lambda f: f.cancelled() or f.exception())
        if path.startswith("/info"):
            await ws.send(json.dumps({"path": path, "headers": dict(ws.request_headers)}))
        async for msg in ws:
            await ws.send(msg)
    except websockets.ConnectionClosed:
        pass  # clients may leave without a close frame


async def ws_process(path, headers):
    if path.startswith("/forbidden"):
        return (http.HTTPStatus.FORBIDDEN, [], b"no\n")
    return None


def main():
    cert, key, rogue_cert, rogue_key = sys.argv[1:5]
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    rogue_tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    rogue_tls.load_cert_chain(rogue_cert, rogue_key)

    plain = Server(("127.0.0.1", 0), Handler)
    secure = Server(("127.0.0.1", 0), Handler)
    secure.socket = tls.wrap_socket(secure.socket, server_side=True)
    rogue = Server(("127.0.0.1", 0), Handler)
    rogue.socket = rogue_tls.wrap_socket(rogue.socket, server_side=True)
    for s in (plain, secure, rogue):
        threading.Thread(target=s.serve_forever, daemon=True).start()

    async def run():
        ws = await websockets.serve(ws_handler, "127.0.0.1", 0, process_request=ws_process,
                                    max_size=None, compression=None)
        wss = await websockets.serve(ws_handler, "127.0.0.1", 0, ssl=tls, process_request=ws_process,
                                     max_size=None, compression=None)
        print("http=%d https=%d rogue=%d ws=%d wss=%d" % (
            plain.server_address[1], secure.server_address[1], rogue.server_address[1],
            ws.sockets[0].getsockname()[1], wss.sockets[0].getsockname()[1]), flush=True)
        await asyncio.Future()

    asyncio.run(run())


if __name__ == "__main__":
    main()
