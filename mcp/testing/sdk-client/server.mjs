// The official SDK's own server, as the yardstick of the endpoint's
// benchmark: its Streamable HTTP transport with JSON replies on Node's
// `http`, stateless (a server and a transport per request, as the SDK
// asks), offering the same catalogue and a fixed `list_tags` text.
//   node server.mjs PORT TOOLS_LIST_JSON
// prints "listening" once the port is bound.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const [portText, catalogueFile] = process.argv.slice(2);
const catalogue = JSON.parse(readFileSync(catalogueFile, 'utf8'));
const tagsText = '[\n  {\n    "color_hex": "#81B29A",\n    "id": "tag-1",\n    "name": "Team",\n    "use_count": 3\n  }\n]';

function mcpServer() {
  const server = new Server({ name: 'tamsu', version: '0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => catalogue);
  server.setRequestHandler(CallToolRequestSchema, async () => ({
    content: [{ type: 'text', text: tagsText }],
    isError: false,
  }));
  return server;
}

const http = createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const server = mcpServer();
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on('close', () => {
      transport.close();
      server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, JSON.parse(Buffer.concat(chunks).toString('utf8')));
  });
});
http.keepAliveTimeout = 60_000;
http.listen(Number(portText), '127.0.0.1', () => process.stdout.write('listening\n'));
