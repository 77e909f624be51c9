// The MCP TypeScript SDK's client against the built `daziv-ivozer mcp`.
//
//   node mcp_sdk_test.mjs <daziv-ivozer> <config> <home> <status file>
//
// The ledger named by the configuration holds event "evt-sdk" with guidance
// card "g-sdk". The server runs under `sh`, which writes the server's exit
// status to <status file>, so the test sees how it ended after the client
// closed its standard input.

import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';

let Client, StdioClientTransport, McpError;
try {
  ({ Client } = await import('@modelcontextprotocol/sdk/client/index.js'));
  ({ StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js'));
  ({ McpError } = await import('@modelcontextprotocol/sdk/types.js'));
} catch (e) {
  console.error(`the "@modelcontextprotocol/sdk" package is not installed beside this script (${e.message}); run scripts/install-deps.sh --tests`);
  process.exit(1);
}

const [program, config, home, statusFile] = process.argv.slice(2);
if (!statusFile) {
  console.error('usage: node mcp_sdk_test.mjs <daziv-ivozer> <config> <home> <status file>');
  process.exit(2);
}

const EXPECTED_TOOLS = [
  'dogfood.next_action', 'query_guidance', 'query_memory', 'query_reactive_memory', 'record_feedback',
  'rule_candidates.import', 'rule_candidates.list', 'rule_candidates.approve', 'rule_candidates.reject',
  'drafts.list', 'drafts.accept', 'drafts.correct', 'drafts.reject', 'drafts.set_do_not_share',
  'memories.approve_share', 'observe_context', 'whisper_feedback', 'expand_whisper',
];

async function rpcError(promise) {
  try {
    await promise;
  } catch (e) {
    assert.ok(e instanceof McpError, `expected an McpError, got ${e}`);
    return e;
  }
  assert.fail('expected the call to fail');
}

// The SDK passes the child only a few variables, so HOME and PATH are given.
const transport = new StdioClientTransport({
  command: 'sh',
  args: ['-c', '"$0" "$@"; echo $? > "$STATUS_FILE"', program, 'mcp', '--config', config],
  env: { HOME: home, PATH: process.env.PATH ?? '/usr/bin:/bin', NO_COLOR: '1', STATUS_FILE: statusFile },
  stderr: 'inherit',
});
const client = new Client({ name: 'dadid-sdk-test', version: '1.0.0' });
await client.connect(transport);

const version = client.getServerVersion();
assert.equal(version.name, 'daziv-ivozer');
assert.equal(version.version, '0.1.0');

const { tools } = await client.listTools();
assert.deepEqual(tools.map((t) => t.name), EXPECTED_TOOLS);
assert.equal(tools[0].inputSchema.properties.worktreePath.maxLength, 2048);
assert.deepEqual(tools[16].inputSchema.required, ['candidateId', 'signalClass', 'action']);

const guidance = await client.callTool({ name: 'query_guidance', arguments: { event_id: 'evt-sdk' } });
assert.equal(guidance.content.length, 1);
assert.equal(guidance.content[0].type, 'text');
const cards = JSON.parse(guidance.content[0].text);
assert.deepEqual(cards.map((c) => c.id), ['g-sdk']);

const feedback = { id: 'fb-sdk', guidanceId: 'g-sdk', label: 'accepted', createdAt: '2026-03-01T10:00:01.000Z' };
const recorded = await client.callTool({ name: 'record_feedback', arguments: { feedback } });
assert.deepEqual(JSON.parse(recorded.content[0].text), feedback);
assert.notEqual(recorded.isError, true);

const invalid = await rpcError(client.callTool({ name: 'query_guidance', arguments: { event_id: 42 } }));
assert.equal(invalid.code, -32602);
assert.match(invalid.message, /invalid tool arguments: event_id is required/);

const unserved = await rpcError(client.ping());
assert.equal(unserved.code, -32601);
assert.match(unserved.message, /method not found: ping/);

await client.close();
const until = Date.now() + 10_000;
while (!existsSync(statusFile) || readFileSync(statusFile, 'utf8').trim() === '') {
  assert.ok(Date.now() < until, 'the server did not end after its input closed');
  await new Promise((resolve) => setTimeout(resolve, 20));
}
assert.equal(readFileSync(statusFile, 'utf8').trim(), '0');
console.log('mcp sdk test: ok');
