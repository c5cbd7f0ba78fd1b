// Connects to an MCP endpoint with the official SDK, as an assistant does,
// and runs the steps given: one JSON line per step on stdout.
//   node client.mjs http://127.0.0.1:PORT/mcp TOKEN '[{"op":"listTools"},{"op":"call","name":"list_sessions","arguments":{}}]'
// A step's line is {"ok":true,...} or {"ok":false,"error":"..."}; the first
// line is the connection's.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [endpoint, token, stepsText] = process.argv.slice(2);
const steps = JSON.parse(stepsText ?? '[]');
const say = (line) => process.stdout.write(JSON.stringify(line) + '\n');

const transport = new StreamableHTTPClientTransport(new URL(endpoint), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: 'tamsu-test-client', version: '1.0.0' });
try {
  await client.connect(transport);
  say({ ok: true, op: 'connect' });
} catch (e) {
  say({ ok: false, op: 'connect', error: String(e?.message ?? e) });
  process.exit(0);
}
for (const step of steps) {
  try {
    if (step.op === 'listTools') {
      const listed = await client.listTools();
      say({ ok: true, op: 'listTools', names: listed.tools.map((t) => t.name) });
    } else if (step.op === 'call') {
      const result = await client.callTool({ name: step.name, arguments: step.arguments ?? {} });
      say({ ok: true, op: 'call', isError: result.isError === true, text: result.content?.[0]?.text ?? '' });
    } else {
      say({ ok: false, op: step.op, error: 'unknown step' });
    }
  } catch (e) {
    say({ ok: false, op: step.op, error: String(e?.message ?? e) });
  }
}
await client.close().catch(() => {});
