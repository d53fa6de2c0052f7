#!/usr/bin/python3
"""Stand-ins for the model-inference and speech services, on 127.0.0.1: one server in
the clear and one inside TLS (certificate and key given as arguments), each answering
plain HTTP and WebSocket upgrades on the same port. Prints "http=<port> https=<port>"
once both listen.

Routes (any method):
  /echo/...            200, the request as JSON {method, path, headers, body, json}
  /status/<code>/...   <code> with a body of ?size=N bytes of "x" (default "failed")
  /raw?body=TEXT       200 with TEXT as body
  /big/<n>             200 with a JSON string of exactly n bytes
  /slow?ms=N           200 {} after N milliseconds
  /last-text           the text frames each WebSocket path received, by path
  /hf/...              200, the request as JSON (the Hugging Face stand-in)
  /v1/listen           Deepgram: the reply shape picked by the model parameter;
                       a WebSocket there echoes frames as Results events
  /v1/voices           ElevenLabs: the reply picked by the xi-api-key header
  /v1/text-to-speech/<voice>[/stream-input]
                       ElevenLabs: synthesis (audio = the request as JSON) or a
                       WebSocket that echoes text frames as audio chunks
A model or voice named "refuse" refuses the WebSocket upgrade; one named "script"
sends a fixed series of messages and closes; the model "hangup" drops the connection
right after the upgrade. Every message on a WebSocket follows a ping, as the services
send them, and a pong that does not answer the oldest ping ends the connection.
"""
import base64
import hashlib
import http.server
import json
import ssl
import struct
import sys
import threading
import time
import urllib.parse

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

# The text frames each WebSocket path received, for what a client sends just before
# closing.
last_text = {}
last_lock = threading.Lock()


def request_record(handler, body):
    try:
        parsed = json.loads(body.decode("utf-8")) if body else None
    except ValueError:
        parsed = None
    return {
        "method": handler.command,
        "path": handler.path,
        "headers": {k.lower(): v for k, v in handler.headers.items()},
        "body": body.decode("latin-1"),
        "json": parsed,
    }


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", ctype="application/json"):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        u = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(u.query, keep_blank_values=True))
        if self.headers.get("Upgrade", "").lower() == "websocket":
            return self.websocket(u, q)
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        parts = u.path.strip("/").split("/")
        route = parts[0]
        if route in ("echo", "hf"):
            self.reply(200, json.dumps(request_record(self, body)))
        elif route == "status":
            code = int(parts[1])
            size = q.get("size")
            self.reply(code, "x" * int(size) if size else "failed", "text/plain")
        elif route == "raw":
            self.reply(200, q.get("body", ""))
        elif route == "big":
            n = int(parts[1])
            self.reply(200, b'"' + b"a" * (n - 2) + b'"')
        elif route == "last-text":
            with last_lock:
                self.reply(200, json.dumps(last_text))
        elif route == "slow":
            time.sleep(int(q.get("ms", "0")) / 1000)
            self.reply(200, "{}")
        elif u.path == "/v1/listen":
            self.deepgram(q, body)
        elif u.path == "/v1/voices":
            self.voices()
        elif route == "v1" and len(parts) == 3 and parts[1] == "text-to-speech":
            self.speak(urllib.parse.unquote(parts[2]), body)
        else:
            self.reply(404, "no route " + u.path, "text/plain")

    do_GET = do_POST = do_PUT = do_DELETE = handle_any

    def deepgram(self, q, body):
        model = q.get("model", "")
        record = request_record(self, body)
        record["body_sha256"] = hashlib.sha256(body).hexdigest()
        alt = {"transcript": "hello world", "confidence": 0.98}
        if model == "int-confidence":
            alt = {"transcript": "whole", "confidence": 1}
        elif model == "bare-alternative":
            alt = {}
        channels = [] if model == "empty-channels" else [{"alternatives": [alt]}]
        if model == "status-201":
            return self.reply(201, "created, not transcribed", "text/plain")
        if model == "not-json":
            return self.reply(200, "surely not json", "text/plain")
        self.reply(200, json.dumps({"results": {"channels": channels}, "request": record}))

    def voices(self):
        key = self.headers.get("xi-api-key", "")
        if key == "denied":
            return self.reply(401, '{"detail":{"status":"invalid_api_key"}}')
        if key == "garbage":
            return self.reply(200, "this is no json", "text/plain")
        if key == "noarray":
            return self.reply(200, '{"voices": "none"}')
        seen = "%s %s key=%s" % (self.command, self.path, key)
        self.reply(200, json.dumps({"voices": [
            {"voice_id": "v1", "name": "Rachel", "category": "premade"},
            {"voice_id": "v2"},
            {"voice_id": 7, "name": None},
            {"voice_id": "seen", "name": seen},
        ]}))

    def speak(self, voice, body):
        if voice == "fail":
            return self.reply(500, "synthesis failed", "text/plain")
        if voice == "elsewhere":
            # The same server under another name is another host to the client.
            self.send_response(307)
            self.send_header("Location", "https://localhost:%d/echo/moved" % self.server.server_address[1])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if voice == "no-type":
            return self.reply(200, b"\x00\x01\xffID3", None)
        self.reply(200, json.dumps(request_record(self, body)), "audio/mpeg")

    # ---- WebSocket ----

    def websocket(self, u, q):
        deepgram = u.path == "/v1/listen"
        tts = u.path.startswith("/v1/text-to-speech/") and u.path.endswith("/stream-input")
        name = q.get("model", "") if deepgram else urllib.parse.unquote(u.path.split("/")[3]) if tts else ""
        if not (deepgram or tts) or name == "refuse":
            self.close_connection = True
            return self.reply(403, "forbidden", "text/plain")
        accept = base64.b64encode(hashlib.sha1(
            (self.headers["Sec-WebSocket-Key"] + WS_GUID).encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        if deepgram:
            self.deepgram_ws(u, name)
        else:
            self.tts_ws(u, name)

    def send_frame(self, payload, opcode=1):
        if isinstance(payload, str):
            payload = payload.encode()
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
        if getattr(self, "gone", False):
            return
        try:
            self.wfile.write(head + payload)
            self.wfile.flush()
        except (OSError, ssl.SSLError):
            # The client hung up; what it wrote before that is still read and logged.
            self.gone = True

    def ping(self):
        """Pings as the services do; the pong must come back before the frames after it."""
        self.pings = getattr(self, "pings", 0) + 1
        self.unanswered = getattr(self, "unanswered", []) + [b"ping %d" % self.pings]
        self.send_frame(self.unanswered[-1], 9)

    def read_frame(self):
        """(opcode, payload) of the next frame that is no pong, or None when the peer is
        gone or answered a ping wrongly."""
        while True:
            head = self.rfile.read(2)
            if len(head) < 2:
                return None
            n = head[1] & 0x7F
            if n == 126:
                n = struct.unpack("!H", self.rfile.read(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self.rfile.read(8))[0]
            mask = self.rfile.read(4) if head[1] & 0x80 else b"\0\0\0\0"
            data = self.rfile.read(n)
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
            if head[0] & 0x0F != 10:
                return head[0] & 0x0F, payload
            unanswered = getattr(self, "unanswered", [])
            if not unanswered or payload != unanswered.pop(0):
                self.send_frame(struct.pack("!H", 1002) + b"unexpected pong", 8)
                return None

    def close_frame(self):
        """The closing handshake: a close frame, then the client's frames up to its own
        close frame (pongs among them), so that none reaches a closed socket and resets
        the connection under what the client has yet to read."""
        self.send_frame(b"", 8)
        while True:
            frame = self.read_frame()
            if frame is None or frame[0] == 8:
                return

    def results(self, transcript, final=True):
        return json.dumps({"type": "Results", "channel": {"alternatives": [
            {"transcript": transcript, "confidence": 1}]}, "is_final": final, "speech_final": False})

    def deepgram_ws(self, u, name):
        if name == "hangup":
            return
        if name == "script":
            for m in [
                json.dumps({"type": "Metadata", "request_id": "r1"}),
                json.dumps({"type": "Results", "channel": {"alternatives": [
                    {"transcript": "hi there", "confidence": 0.5}]}, "is_final": True, "speech_final": True}),
                json.dumps({"type": "Results", "is_final": "yes"}),
                json.dumps({"type": "Results", "channel": {"alternatives": [{}]}}),
                json.dumps({"type": "Results", "channel": {"alternatives": [7]}, "speech_final": True}),
                json.dumps({"type": "UtteranceEnd", "last_word_end": 2.5}),
                json.dumps({"type": 5}),
                "not json at all",
                "[1, 2]",
                json.dumps({"type": "SpeechStarted"}),
            ]:
                self.ping()
                self.send_frame(m)
            self.close_frame()
            return
        self.ping()
        self.send_frame(self.results("%s|%s" % (self.path, self.headers.get("Authorization", ""))))
        while True:
            frame = self.read_frame()
            if frame is None or frame[0] == 8:
                return
            self.ping()
            kind = "binary" if frame[0] == 2 else "text"
            if kind == "text":
                with last_lock:
                    last_text.setdefault(u.path, []).append(frame[1].decode("utf-8"))
            shown = frame[1].decode("utf-8") if kind == "text" else hashlib.sha256(frame[1]).hexdigest()
            self.send_frame(self.results("%s:%d:%s" % (kind, len(frame[1]), shown)))

    def tts_ws(self, u, name):
        if name == "script":
            for m in [
                json.dumps({"audio": "UklGRg==", "isFinal": False}),
                json.dumps({"audio": "UklGRg==", "normalizedAlignment": {"chars": ["a"]}}),
                json.dumps({"audio": "UklGRg==", "isFinal": True}),
                json.dumps({"isFinal": False}),
                json.dumps({"audio": None, "isFinal": False}),
                json.dumps({"audio": 12, "isFinal": False}),
                "not json",
                json.dumps({"message": "Quota exceeded", "error": "quota_exceeded", "code": 1008}),
                json.dumps({"error": "bad_voice"}),
                json.dumps({"audio": "", "isFinal": True}),
            ]:
                self.ping()
                self.send_frame(m)
            # Closing only once the input has ended keeps the client's writes from
            # racing the close.
            while True:
                frame = self.read_frame()
                if frame is None or frame[0] == 8 or frame[1] == b'{"text":""}':
                    break
            self.close_frame()
            return
        self.ping()
        self.send_frame(json.dumps({"audio": "%s|%s" % (self.path, self.headers.get("xi-api-key", "")),
                                    "isFinal": False}))
        while True:
            frame = self.read_frame()
            if frame is None or frame[0] == 8:
                return
            self.ping()
            with last_lock:
                last_text.setdefault(u.path, []).append(frame[1].decode("utf-8"))
            self.send_frame(json.dumps({"audio": "%d:%s" % (frame[0], frame[1].decode("utf-8")), "isFinal": False}))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that give up on a reply (timeouts, size caps) are part of the tests.
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            super().handle_error(request, client_address)


def main():
    cert, key = sys.argv[1], sys.argv[2]
    plain = Server(("127.0.0.1", 0), Handler)
    secure = Server(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    secure.socket = ctx.wrap_socket(secure.socket, server_side=True)
    for s in (plain, secure):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("http=%d https=%d" % (plain.server_address[1], secure.server_address[1]), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
