#!/usr/bin/python3
"""A scripted MCP server for the client tests, over stdio or HTTP.

  peer.py [LOG]             stdio: one JSON-RPC record per line; every line received is
                            appended to LOG when given
  peer.py --http PORTFILE   HTTP on 127.0.0.1: one record per POST body, on any path;
                            writes its port to PORTFILE, stops at the "shutdown" method
                            or after two minutes

A request's answer depends on its method, and for "tools/call" on the tool's name:
  junk      a line (or body) that is not JSON
  empty     a reply with neither result nor error
  noisy     (stdio) a notification, a stale reply and a "ping" request of the server's
            first; the result holds the client's answer to that ping
  fail      an error reply
  anon_fail an error reply without an id, after a stale reply
  null_fail an error reply whose id is null
  status500 (HTTP) an error reply with status 500
  stream    (HTTP) an event-stream body: a comment, a notification and a "ping" request
            of the server's before the reply {"streamed": true}, split over two data lines
  stream_noreply (HTTP) an event-stream body without the reply
  responses (HTTP) the records without a method received so far (answers to the server)
  huge      (HTTP) a body over 32 MiB
  wrong_id  (HTTP) a reply carrying another id
  methods   (HTTP) the methods received so far
anything else: {"received": the request's text, "path": the HTTP path}.
"""
import http.server
import json
import os
import sys
import threading

TOOLS = {"tools": [{"name": "plain"}, {"name": 5, "description": "number name"},
                   {"description": "nameless", "inputSchema": {"type": "object"}}]}


def reply(rid, result=None, error=None):
    msg = {"jsonrpc": "2.0", "id": rid}
    if result is not None:
        msg["result"] = result
    if error is not None:
        msg["error"] = error
    return json.dumps(msg)


def answer(req, raw, extra):
    """The reply text for one request, or None."""
    method = req.get("method")
    rid = req.get("id")
    if rid is None:
        return None
    if method == "initialize":
        return reply(rid, {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                           "serverInfo": {"name": "peer", "version": "1"}})
    if method == "tools/list":
        return reply(rid, TOOLS)
    name = (req.get("params") or {}).get("name")
    if method == "tools/call" and name == "junk":
        return "<html>not json</html>"
    if method == "tools/call" and name == "empty":
        return json.dumps({"jsonrpc": "2.0", "id": rid})
    if method == "tools/call" and name == "fail":
        return reply(rid, error={"code": -32000, "message": "tool exploded"})
    if method == "tools/call" and name == "anon_fail":
        return reply(rid - 1, "stale") + "\n" + json.dumps(
            {"jsonrpc": "2.0", "error": {"code": -32700, "message": "parse error: cut short"}})
    if method == "tools/call" and name == "null_fail":
        return reply(None, error={"code": -32600, "message": "invalid request: odd"})
    result = {"received": raw}
    result.update(extra)
    return reply(rid, result)


def serve_stdio(log):
    out = sys.stdout
    for raw in sys.stdin:
        raw = raw.rstrip("\n")
        if log:
            with open(log, "a") as f:
                f.write(raw + "\n")
        req = json.loads(raw)
        name = (req.get("params") or {}).get("name")
        if "method" not in req:
            continue
        if req.get("method") == "tools/call" and name == "noisy":
            out.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/message",
                                  "params": {"level": "info", "data": "working"}}) + "\n")
            out.write(reply(999, "stale") + "\n")
            out.write(json.dumps({"jsonrpc": "2.0", "id": "srv-1", "method": "ping"}) + "\n")
            out.flush()
            pong = json.loads(sys.stdin.readline())
            out.write(reply(req["id"], {"pong": pong}) + "\n")
            out.flush()
            continue
        text = answer(req, raw, {})
        if text is not None:
            out.write(text + "\n")
            out.flush()


def events(*records):
    """An event-stream body carrying the records, with CRLF line ends and a comment."""
    out = ": keep-alive\r\n\r\n"
    for r in records:
        out += "event: message\r\n" + "".join("data: %s\r\n" % line for line in r.split("\n")) + "\r\n"
    return out


class Handler(http.server.BaseHTTPRequestHandler):
    methods = []
    responses = []

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        req = json.loads(raw)
        if "method" not in req:
            Handler.responses.append(req)
            self.send(202, "")
            return
        Handler.methods.append(req.get("method"))
        rid = req.get("id")
        name = (req.get("params") or {}).get("name")
        extra = {"path": self.path, "content_type": self.headers.get("Content-Type"),
                 "accept": self.headers.get("Accept"),
                 "protocol_version": self.headers.get("Mcp-Protocol-Version")}
        note = json.dumps({"jsonrpc": "2.0", "method": "notifications/message",
                           "params": {"level": "info", "data": "working"}})
        if req.get("method") == "shutdown":
            self.send(200, reply(rid, {}))
            threading.Thread(target=self.server.shutdown).start()
        elif name == "status500":
            self.send(500, reply(rid, error={"code": -32603, "message": "internal trouble"}))
        elif name == "stream":
            ping = json.dumps({"jsonrpc": "2.0", "id": "srv-1", "method": "ping"})
            body = '{"jsonrpc": "2.0", "id": %d,\n"result": {"streamed": true}}' % rid
            self.send(200, events(note, ping, body), "text/event-stream")
        elif name == "stream_noreply":
            self.send(200, events(note), "text/event-stream")
        elif name == "responses":
            self.send(200, reply(rid, {"responses": Handler.responses}))
        elif name == "huge":
            self.send(200, reply(rid, {"blob": "x" * (33 << 20)}))
        elif name == "wrong_id":
            self.send(200, reply(999, {}))
        elif name == "methods":
            self.send(200, reply(rid, {"methods": Handler.methods[:-1]}))
        else:
            text = answer(req, raw, extra)
            self.send(200 if text is not None else 202, text or "")


def serve_http(portfile):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    limit = threading.Timer(120, server.shutdown)
    limit.daemon = True
    limit.start()
    with open(portfile + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(portfile + ".tmp", portfile)
    server.serve_forever()


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--http":
        serve_http(sys.argv[2])
    else:
        serve_stdio(sys.argv[1] if len(sys.argv) > 1 else None)
