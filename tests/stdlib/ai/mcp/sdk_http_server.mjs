// MCP servers made with the official SDK, over HTTP on 127.0.0.1, for vorn's client:
//   /mcp             Streamable HTTP with sessions; replies as event streams
//   /json/mcp        Streamable HTTP without sessions; replies as JSON
//   /sse, /messages  the older HTTP+SSE transport
//   /elsewhere       an event stream whose endpoint is on another origin
//   POST /shutdown   ends the server
// Any other path is 404. The port is written to PORTFILE once listening.
//   node sdk_http_server.mjs PORTFILE
import { randomUUID, webcrypto } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import { Readable } from "node:stream";

import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { SSEServerTransport } from "@modelcontextprotocol/sdk/server/sse.js";
// The SDK's transport over web-standard requests: its Node.js wrapper needs Node 20, while
// Debian's Node is 18, so the requests are converted here.
import { WebStandardStreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/webStandardStreamableHttp.js";
import { EmptyResultSchema } from "@modelcontextprotocol/sdk/types.js";
import { z } from "zod";

// The web-standard transport uses the global crypto, which Node 18 keeps behind a flag.
globalThis.crypto ??= webcrypto;

const portfile = process.argv[2];
const sessions = new Map(); // open Streamable sessions by id
const streams = new Map(); // open HTTP+SSE transports by session id

function makeServer(kind) {
  const server = new McpServer({ name: "sdk-http", version: "1.0.0" }, { capabilities: { logging: {} } });
  const text = (t) => ({ content: [{ type: "text", text: String(t) }] });
  server.registerTool(
    "echo",
    { description: "echoes its text", inputSchema: { text: z.string() } },
    async ({ text: t }) => text(kind + ": " + t),
  );
  server.registerTool(
    "chatty",
    { description: "logs and pings the client before answering" },
    async (extra) => {
      await extra.sendNotification({ method: "notifications/message", params: { level: "info", data: "working" } });
      await extra.sendRequest({ method: "ping" }, EmptyResultSchema);
      return text("pinged");
    },
  );
  server.registerTool("session", { description: "the call's session" }, async (extra) =>
    text(extra.sessionId ?? "none"),
  );
  server.registerTool("open", { description: "how many sessions and streams are open" }, async () =>
    text(sessions.size + streams.size),
  );
  server.registerResource(
    "motd",
    "memo://motd",
    { description: "message of the day", mimeType: "text/plain" },
    async (uri) => ({ contents: [{ uri: uri.href, text: "be kind from " + kind }] }),
  );
  return server;
}

// A Node.js request as a web-standard one, its body streamed.
function webRequest(req) {
  const headers = new Headers();
  for (const [k, v] of Object.entries(req.headers)) {
    for (const one of Array.isArray(v) ? v : [v]) headers.append(k, one);
  }
  const init = { method: req.method, headers };
  if (req.method !== "GET" && req.method !== "HEAD") {
    init.body = Readable.toWeb(req);
    init.duplex = "half";
  }
  return new Request(new URL(req.url, "http://127.0.0.1"), init);
}

// Writes a web-standard response, streaming its body until it ends or the client leaves.
async function sendResponse(response, res) {
  res.writeHead(response.status, Object.fromEntries(response.headers));
  if (!response.body) return res.end();
  const reader = response.body.getReader();
  res.on("close", () => reader.cancel().catch(() => {}));
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    res.write(value);
  }
  res.end();
}

async function streamable(req, res) {
  const sid = req.headers["mcp-session-id"];
  let transport = sid ? sessions.get(sid) : undefined;
  if (sid && !transport) {
    res.writeHead(404, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32001, message: "Session not found" } }));
    return;
  }
  if (!transport) {
    transport = new WebStandardStreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (id) => sessions.set(id, transport),
      onsessionclosed: (id) => sessions.delete(id),
    });
    await makeServer("streamable").connect(transport);
  }
  await sendResponse(await transport.handleRequest(webRequest(req)), res);
}

async function stateless(req, res) {
  const transport = new WebStandardStreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  const server = makeServer("json");
  res.on("close", () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await sendResponse(await transport.handleRequest(webRequest(req)), res);
}

async function route(req, res) {
  const url = new URL(req.url, "http://127.0.0.1");
  if (url.pathname === "/mcp") return streamable(req, res);
  if (url.pathname === "/json/mcp") return stateless(req, res);
  if (url.pathname === "/sse" && req.method === "GET") {
    const transport = new SSEServerTransport("/messages", res);
    streams.set(transport.sessionId, transport);
    res.on("close", () => streams.delete(transport.sessionId));
    return makeServer("sse").connect(transport);
  }
  if (url.pathname === "/messages" && req.method === "POST") {
    const transport = streams.get(url.searchParams.get("sessionId"));
    if (transport) return transport.handlePostMessage(req, res);
  }
  if (url.pathname === "/elsewhere" && req.method === "GET") {
    res.writeHead(200, { "Content-Type": "text/event-stream" });
    res.write(`event: endpoint\ndata: http://localhost:${server.address().port}/messages\n\n`);
    return;
  }
  if (url.pathname === "/shutdown" && req.method === "POST") {
    res.end("bye", () => process.exit(0));
    return;
  }
  res.writeHead(404, { "Content-Type": "text/plain" });
  res.end("Not Found");
}

const server = http.createServer((req, res) => {
  route(req, res).catch((e) => {
    if (!res.headersSent) res.writeHead(500);
    res.end(String(e));
  });
});
server.listen(0, "127.0.0.1", () => {
  fs.writeFileSync(portfile + ".tmp", String(server.address().port));
  fs.renameSync(portfile + ".tmp", portfile);
});
// A run whose test never asked it to stop still ends.
setTimeout(() => process.exit(1), 300000).unref();
