// A real MCP client, the official TypeScript SDK, drives `txq mcp` over stdio in a fresh
// repository: it connects (negotiating the protocol version), lists the tools and calls
// `status`, `record` and `log`, and reads the warnings a call returns.
//
//   node sdk_client_test.mjs PATH-TO-TXQ
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const txq = process.argv[2];
if (!txq) {
  console.error('usage: node sdk_client_test.mjs PATH-TO-TXQ');
  process.exit(2);
}

const dir = mkdtempSync(join(tmpdir(), 'txq-mcp-sdk-'));
const env = {
  HOME: dir,
  PATH: process.env.PATH ?? '/usr/bin:/bin',
  GIT_AUTHOR_NAME: 'Ann Example',
  GIT_AUTHOR_EMAIL: 'ann@example.org',
};

// The document a tool call returned, parsed from its one text item.
function documentOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return JSON.parse(result.content[0].text);
}

try {
  execFileSync(txq, ['init'], { cwd: dir, env });
  writeFileSync(join(dir, 'notes.txt'), 'hello from the sdk\n');

  const transport = new StdioClientTransport({ command: txq, args: ['mcp'], cwd: dir, env });
  const client = new Client({ name: 'txq-sdk-test', version: '1.0.0' });
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: 'txq', version: '0.2.0' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });

  const { tools } = await client.listTools();
  assert.equal(tools.length, 26);
  assert.equal(tools[0].name, 'info');
  assert.equal(tools[25].name, 'conflicts');
  const record = tools.find((t) => t.name === 'record');
  assert.deepEqual(record.inputSchema.required, ['paths', 'message']);

  const status = documentOf(await client.callTool({ name: 'status', arguments: {} }));
  assert.equal(status.view, 'reach');
  assert.equal(status.clean, false);
  assert.deepEqual(status.entries, [
    { state: 'added', code: 'A', path: '.txqignore' },
    { state: 'added', code: 'A', path: 'notes.txt' },
  ]);

  const recordedResult = await client.callTool({
    name: 'record',
    arguments: { paths: ['notes.txt', '.txqignore'], message: 'from the sdk' },
  });
  assert.equal(recordedResult.isError, false);
  const recorded = documentOf(recordedResult);
  assert.equal(recorded.changes.length, 1);
  assert.match(recorded.changes[0].id, /^txq-[0-9a-f]{64}$/);
  assert.deepEqual(recorded.changes[0].parents, []);

  const log = documentOf(await client.callTool({ name: 'log', arguments: {} }));
  assert.equal(log.changes.length, 1);
  assert.equal(log.changes[0].id, recorded.changes[0].id);
  assert.equal(log.changes[0].message, 'from the sdk');
  assert.deepEqual(log.changes[0].ops.map((op) => op.path).sort(), ['.txqignore', 'notes.txt']);

  // A refusal comes back as a tool error, never as a protocol error.
  const refused = await client.callTool({ name: 'record', arguments: { message: 'no paths' } });
  assert.equal(refused.isError, true);
  assert.deepEqual(documentOf(refused), {
    error: {
      code: 'usage',
      exit_code: 2,
      message: 'missing required argument paths',
      chain: [],
    },
  });

  const clean = documentOf(await client.callTool({ name: 'status', arguments: {} }));
  assert.equal(clean.clean, true);

  // A file kept in two realms records into the narrower one, and the call says so.
  execFileSync(txq, ['realm', 'create', 'team', '--private'], { cwd: dir, env });
  writeFileSync(join(dir, 'notes.txt'), 'for the team\n');
  execFileSync(txq, ['record', '--realm', 'team', '-m', 'team copy', 'notes.txt'], { cwd: dir, env });
  writeFileSync(join(dir, 'notes.txt'), 'edited\n');
  const warned = documentOf(
    await client.callTool({ name: 'record', arguments: { paths: ['notes.txt'], message: 'edit' } }),
  );
  assert.equal(warned.changes.length, 1);
  assert.deepEqual(warned.warnings, [
    'notes.txt is live in more than one realm; recording to team (the narrowest) \u2014 the copy ' +
      'in public is unchanged; use txq promote to update it, or --realm to choose',
  ]);

  await client.close();
  console.log(
    'ok: the MCP SDK client listed 26 tools, called status, record and log, and got warnings',
  );
} finally {
  rmSync(dir, { recursive: true, force: true });
}
