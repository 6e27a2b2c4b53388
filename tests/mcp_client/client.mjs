// SPDX-License-Identifier: GPL-3.0-or-later
// An independent MCP client: starts the program given as the first argument with --mcp, lists its tools,
// sets the brightness of monitor "1" to the second argument, and prints what it saw as one JSON object.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [program, brightness] = process.argv.slice(2);
// The whole environment: the session bus the running window is reached on is in it.
const transport = new StdioClientTransport({ command: program, args: ["--mcp"], env: process.env, stderr: "inherit" });
const client = new Client({ name: "sdk-test-client", version: "1.0.0" });
await client.connect(transport);

const { tools } = await client.listTools();
const set = await client.callTool({
  name: "set_feature",
  arguments: { feature: "brightness", value: Number(brightness), monitors: ["1"] },
});
const refused = await client.callTool({ name: "set_feature", arguments: { feature: "brightness", value: 1000 } });
await client.close();

console.log(JSON.stringify({
  server: client.getServerVersion(),
  protocol: transport.protocolVersion ?? null,
  tools: tools.map((tool) => ({ name: tool.name, title: tool.title, readOnly: tool.annotations?.readOnlyHint })),
  set,
  refused,
}));
