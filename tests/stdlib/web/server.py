#!/usr/bin/python3
"""Servers the HTTP client tests talk to, all on 127.0.0.1: plain HTTP, HTTPS with a
certificate minted by the caller, WebSocket over ws:// and wss:// (python3-websockets),
and a raw WebSocket server that writes frames byte by byte, malformed ones included.
Prints one line "http=<port> https=<port> rogue=<port> ws=<port> wss=<port> raw=<port>"
once everything listens.

What the WebSocket servers learn of a client (the close code it sent, the frames it
wrote) is kept under the id named in the path and read back from /wslog/<id>, which
waits until the connection is over."""
import asyncio
import base64
import gzip
import hashlib
import http.server
import json
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse

import websockets

hits = {}
hits_lock = threading.Lock()

ws_logs = {}
ws_logs_cond = threading.Condition()


def put_log(key, value):
    with ws_logs_cond:
        ws_logs[key] = value
        ws_logs_cond.notify_all()


def wait_log(key, limit=20):
    with ws_logs_cond:
        ws_logs_cond.wait_for(lambda: key in ws_logs, timeout=limit)
        return ws_logs.get(key, "no log for " + key)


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
        elif route == "wslog":
            self.send(200, json.dumps(wait_log(parts[1])))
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
    u = urllib.parse.urlsplit(path)
    q = dict(urllib.parse.parse_qsl(u.query))
    try:
        if u.path == "/close":
            # Closes with the code asked for; what the client answered is logged.
            await ws.close(int(q["code"]), q.get("reason", ""))
            put_log(q["id"], {"code": ws.close_code})
            return
        if u.path == "/ping":
            pong = await ws.ping(b"are you there")
            await asyncio.wait_for(pong, 20)
            await ws.send("pong came back")
        if u.path == "/fragments":
            async def parts(items):
                for i, item in enumerate(items):
                    if i:
                        await ws.ping(b"between %d of %r" % (i, items))
                    yield item
            await ws.send(parts(["ab", "cd", "\u00e9\u2713"]))
            await ws.send(parts([b"\x00\xff", b"\x80", b""]))
        if u.path.startswith("/info"):
            await ws.send(json.dumps({"path": path, "headers": dict(ws.request_headers)}))
        async for msg in ws:
            if u.path == "/kind":
                # Says how each message came: as text, or as binary (in hex).
                msg = "text:" + msg if isinstance(msg, str) else "binary:" + msg.hex()
            await ws.send(msg)
    except websockets.ConnectionClosed:
        pass  # clients may leave without a close frame
    finally:
        if "id" in q and u.path != "/close":
            put_log(q["id"], {"code": ws.close_code})


async def ws_process(path, headers):
    if path.startswith("/forbidden"):
        return (http.HTTPStatus.FORBIDDEN, [], b"no\n")
    return None

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frame(opcode, payload=b"", fin=True, rsv=0, mask=None, length=None):
    """One server frame, as given: flags, opcode and length need not be valid."""
    if isinstance(payload, str):
        payload = payload.encode()
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | rsv << 4 | opcode])
    mask_bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([mask_bit | n])
    elif n < 65536:
        head += bytes([mask_bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([mask_bit | 127]) + struct.pack("!Q", n)
    if mask:
        payload = mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + payload


def close(code, reason=b""):
    return frame(8, struct.pack("!H", code) + reason)


# What the raw server writes after the handshake, by the case named in the path.
RAW_CASES = {
    # Pings before and inside a fragmented message, an unsolicited pong, a binary
    # message in fragments, a character split between fragments, then a close.
    "sequence": [frame(9, "pp"), frame(1, "ab", fin=False), frame(9, "mid"), frame(10, "po"),
                 frame(0, "cd"), frame(2, b"\x00\xff", fin=False), frame(0, b"\x80"),
                 frame(1, b"\xc3", fin=False), frame(0, b"\xa9"), close(1001, b"going")],
    "reserved-bit": [frame(1, "x", rsv=4)],
    "opcode-3": [frame(3, "x")],
    "opcode-11": [frame(11, "x")],
    "long-ping": [frame(9, "p" * 126)],
    "fragmented-ping": [frame(9, "p", fin=False)],
    "masked": [frame(1, "hi", mask=b"\x01\x02\x03\x04")],
    "bad-utf8": [frame(1, b"ok\xff")],
    "bad-utf8-fragments": [frame(1, b"ok\xe2", fin=False), frame(0, b"(")],
    "stray-continuation": [frame(0, "x")],
    "message-inside-message": [frame(1, "a", fin=False), frame(1, "b")],
    "close-one-byte": [frame(8, b"\x03")],
    "close-reserved-code": [close(1005)],
    "close-bad-reason": [close(1000, b"\xff")],
    "too-large": [frame(2, length=(32 << 20) + 1)],
}


class RawWS(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.settimeout(20)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(4096)
            if not chunk:
                return
            head += chunk
        lines = head.decode("latin-1").split("\r\n")
        path = lines[0].split(" ")[1]
        headers = {k.lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:] if l)}
        accept = base64.b64encode(hashlib.sha1(
            (headers["sec-websocket-key"] + WS_GUID).encode()).digest()).decode()
        _, case, key = path.split("/")[1:4]
        sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
        for f in RAW_CASES[case]:
            sock.sendall(f)
        # Every frame the client writes back, until it hangs up.
        got = []
        rest = b""
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                rest += chunk
                while len(rest) >= 2:
                    op, masked = rest[0] & 0x0F, bool(rest[1] & 0x80)
                    n, at = rest[1] & 0x7F, 2
                    if n == 126:
                        n, at = struct.unpack("!H", rest[2:4])[0], 4
                    elif n == 127:
                        n, at = struct.unpack("!Q", rest[2:10])[0], 10
                    if len(rest) < at + (4 if masked else 0) + n:
                        break
                    mask = rest[at:at + 4] if masked else b"\0\0\0\0"
                    at += 4 if masked else 0
                    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(rest[at:at + n]))
                    rest = rest[at + n:]
                    got.append({"op": op, "masked": masked, "payload": payload.hex()})
                    if op == 8:
                        raise EOFError  # the closing handshake is over: the server hangs up
        except EOFError:
            pass
        except OSError:
            pass
        put_log(key, got)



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
    raw = socketserver.ThreadingTCPServer(("127.0.0.1", 0), RawWS)
    raw.daemon_threads = True
    for s in (plain, secure, rogue, raw):
        threading.Thread(target=s.serve_forever, daemon=True).start()

    async def run():
        ws = await websockets.serve(ws_handler, "127.0.0.1", 0, process_request=ws_process,
                                    max_size=None, compression=None)
        wss = await websockets.serve(ws_handler, "127.0.0.1", 0, ssl=tls, process_request=ws_process,
                                     max_size=None, compression=None)
        print("http=%d https=%d rogue=%d ws=%d wss=%d raw=%d" % (
            plain.server_address[1], secure.server_address[1], rogue.server_address[1],
            ws.sockets[0].getsockname()[1], wss.sockets[0].getsockname()[1],
            raw.server_address[1]), flush=True)
        await asyncio.Future()

    asyncio.run(run())


if __name__ == "__main__":
    main()
