#!/usr/bin/python3
"""Fake chat services on 127.0.0.1 replaying recorded exchanges: an OpenAI-compatible
one under /openai and an Anthropic Messages one under /anthropic. The model name picks
the exchange. Prints "port=N" once listening."""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def openai_reply(text=None, calls=None):
    msg = {"role": "assistant", "content": text}
    if calls:
        msg["tool_calls"] = [
            {"id": i, "type": "function", "function": {"name": n, "arguments": a}} for i, n, a in calls]
    return {"id": "r1", "choices": [{"index": 0, "message": msg, "finish_reason": "stop"}]}


def sse(events):
    return "".join("data: %s\n\n" % e for e in events).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="application/json", length=None, extra=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if length is not None:
            self.close_connection = True  # cut the reply short mid-way

    def echo(self, req):
        return {
            "path": self.path,
            "auth": self.headers.get("Authorization"),
            "xkey": self.headers.get("X-Api-Key"),
            "version": self.headers.get("Anthropic-Version"),
            "accept": self.headers.get("Accept"),
            "body": req,
        }

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n)
        req = json.loads(raw or b"{}")
        model = req.get("model", "")
        if self.path.startswith("/openai"):
            return self.openai(req, model)
        if self.path.startswith("/anthropic"):
            return self.anthropic(req, model)
        if self.path.startswith("/redirect"):
            port = self.server.server_address[1]
            target = "/anthropic/v1/messages" if self.path.endswith("/messages") else "/openai/v1/chat/completions"
            return self.send(307, "", extra=[("Location", "http://localhost:%d%s" % (port, target))])
        self.send(404, "no such path")

    def openai(self, req, model):
        msgs = req.get("messages", [])
        if model == "echo":
            return self.send(200, openai_reply(json.dumps(self.echo(req), sort_keys=True)))
        if model == "plain":
            return self.send(200, openai_reply("  hello from openai  "))
        if model == "notfound":
            return self.send(404, "x" * 500)
        if model == "ratelimit":
            if "response_format" in req:
                return self.send(429, {"error": {"message": "slow down"}})
            return self.send(200, openai_reply('```json\n{"n": 3.0, "f": 3.5}\n```'))
        if model == "apierror":
            return self.send(200, {"error": {"message": "bad key"}, "choices": []})
        if model == "nochoices":
            return self.send(200, {"choices": []})
        if model == "truncated":
            return self.send(200, '{"choices": [', length=400)
        if model == "tools":
            results = [m for m in msgs if m.get("role") == "tool"]
            if not results:
                return self.send(200, openai_reply("", [
                    ("c1", "add", '{"a": 2, "b": 3.5, "c": 9}'),
                    ("c2", "nope", "{}"),
                    ("c3", "add", "not json"),
                ]))
            return self.send(200, openai_reply(json.dumps([[m["tool_call_id"], m["content"]] for m in results])))
        if model == "loop":
            return self.send(200, openai_reply("", [("c1", "add", '{"a": 1, "b": 1}')]))
        if model == "stream":
            chunks = [json.dumps({"choices": [{"delta": {"role": "assistant"}}]})]
            chunks += [json.dumps({"choices": [{"delta": {"content": t}}]}) for t in ["Hel", "lo", "!"]]
            body = b": comment\nevent: message\n" + sse(chunks + ["not json", "[DONE]",
                                                             json.dumps({"choices": [{"delta": {"content": "late"}}]})])
            return self.send(200, body, "text/event-stream")
        if model == "stream-nodone":
            return self.send(200, sse([json.dumps({"choices": [{"delta": {"content": "ab"}}]})]), "text/event-stream")
        if model == "stream-cut":
            body = sse([json.dumps({"choices": [{"delta": {"content": "partial"}}]})])
            return self.send(200, body, "text/event-stream", length=len(body) + 100)
        if model == "stream-401":
            return self.send(401, "y" * 5000)
        if model == "stream-slow":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.end_headers()
            try:
                for i in range(600):
                    self.wfile.write(sse([json.dumps({"choices": [{"delta": {"content": "t%d " % i}}]})]))
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                pass
            self.close_connection = True
            return None
        self.send(400, "unknown model " + model)

    def anthropic(self, req, model):
        msgs = req.get("messages", [])
        if model == "echo":
            return self.send(200, {"content": [{"type": "text", "text": json.dumps(self.echo(req), sort_keys=True)}]})
        if model == "plain":
            return self.send(200, {"content": [{"type": "text", "text": " A"}, {"type": "thinking"},
                                               {"type": "text", "text": "B "}]})
        if model == "blank":
            return self.send(200, {"content": [{"type": "text", "text": "   "}]})
        if model == "overloaded":
            return self.send(529, {"type": "error", "error": {"message": "overloaded"}})
        if model == "tools":
            last = msgs[-1]
            if isinstance(last.get("content"), list) and last["content"][0].get("type") == "tool_result":
                return self.send(200, {"content": [{"type": "text", "text": json.dumps(last["content"])}]})
            return self.send(200, {"content": [{"type": "tool_use", "name": "add", "input": {"a": 4, "b": 1}}]})
        if model == "stream":
            events = [{"type": "message_start"}, {"type": "content_block_delta", "delta": {"text": "A"}},
                      {"type": "content_block_delta", "delta": {"type": "input_json_delta"}},
                      {"type": "content_block_delta", "delta": {"text": "B"}}, {"type": "message_stop"},
                      {"type": "content_block_delta", "delta": {"text": "late"}}]
            body = b"event: x\n" + sse([json.dumps(e) for e in events[:2]] + ["[DONE]"] +
                                       [json.dumps(e) for e in events[2:]])
            return self.send(200, body, "text/event-stream")
        if model == "stream-error":
            events = [{"type": "content_block_delta", "delta": {"text": "A"}},
                      {"type": "error", "error": {"message": "overloaded"}}]
            return self.send(200, sse([json.dumps(e) for e in events]), "text/event-stream")
        self.send(400, "unknown model " + model)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("port=%d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
