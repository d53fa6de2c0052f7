// The official SDK's client against `vorn mcp serve server.vorn`: it lists and calls the
// script's tools over stdio and checks every answer.
//   node sdk_client.mjs VORN
import assert from "node:assert/strict";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const vorn = process.argv[2];

const transport = new StdioClientTransport({
  command: vorn,
  args: ["mcp", "serve", path.join(here, "server.vorn")],
  stderr: "inherit",
});
const client = new Client({ name: "sdk-interop", version: "1.0.0" });
await client.connect(transport);

try {
  const server = client.getServerVersion();
  assert.equal(server.name, "vorn");

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ["add", "greet", "fail"]);
  assert.equal(tools[0].description, "adds two numbers");
  assert.deepEqual(tools[0].inputSchema.required, ["a", "b"]);
  assert.deepEqual(tools[2].inputSchema, { type: "object", properties: {} });

  const text = (r) => r.content.map((c) => c.text).join("");

  let r = await client.callTool({ name: "add", arguments: { a: 2, b: 40 } });
  assert.equal(text(r), "42");
  assert.ok(!r.isError);

  r = await client.callTool({ name: "greet", arguments: { name: "sdk" } });
  assert.equal(text(r), "hello, sdk");

  r = await client.callTool({ name: "fail", arguments: {} });
  assert.equal(text(r), "no luck");
  assert.equal(r.isError, true);

  // Arguments that do not fit the schema never reach the tool.
  await assert.rejects(client.callTool({ name: "add", arguments: { a: "x", b: 1 } }), (e) => {
    assert.equal(e.code, -32602);
    assert.match(e.message, /argument "a" must be number, got string/);
    return true;
  });
  await assert.rejects(client.callTool({ name: "nope", arguments: {} }), (e) => {
    assert.equal(e.code, -32602);
    assert.match(e.message, /unknown tool: nope/);
    return true;
  });

  // Hosts ping to check the server is alive.
  assert.deepEqual(await client.ping(), {});

  // Arguments of megabytes are read; a request over 32 MiB is refused at once with its
  // own id (the SDK writes the id after the arguments), not left to time out.
  const big = "x".repeat(5 << 20);
  r = await client.callTool({ name: "greet", arguments: { name: big } });
  assert.equal(text(r), "hello, " + big);
  await assert.rejects(
    client.callTool({ name: "greet", arguments: { name: "y".repeat(33 << 20) } }, undefined, { timeout: 50000 }),
    (e) => {
      assert.equal(e.code, -32700);
      assert.match(e.message, /request line exceeds 33554432 bytes/);
      return true;
    },
  );

  // The server still answers after the failures.
  r = await client.callTool({ name: "add", arguments: { a: 0.5, b: 1 } });
  assert.equal(text(r), "1.5");
  console.log("sdk client: ok");
} finally {
  await client.close();
}
