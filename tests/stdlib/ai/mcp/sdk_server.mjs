// An MCP server made with the official SDK, for vorn's client to list and call.
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { z } from "zod";

const server = new McpServer({ name: "sdk-server", version: "1.0.0" });

server.registerTool(
  "echo",
  { description: "echoes its text", inputSchema: { text: z.string() } },
  async ({ text }) => ({ content: [{ type: "text", text: "echo: " + text }] }),
);
server.registerTool(
  "sum",
  { description: "adds a list of numbers", inputSchema: { values: z.array(z.number()) } },
  async ({ values }) => ({ content: [{ type: "text", text: String(values.reduce((a, b) => a + b, 0)) }] }),
);
server.registerTool(
  "broken",
  { description: "always fails" },
  async () => ({ content: [{ type: "text", text: "it broke" }], isError: true }),
);
server.registerResource(
  "motd",
  "memo://motd",
  { description: "message of the day", mimeType: "text/plain" },
  async (uri) => ({ contents: [{ uri: uri.href, text: "be kind" }] }),
);

await server.connect(new StdioServerTransport());
