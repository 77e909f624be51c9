// The OpenAI Node SDK against the model server's HTTP API.
//
//   node openai_sdk_test.mjs <server program> [serve options...]
//
// Starts the program with QX_SLM_API_TOKENS set to the test key, waits for
// the line "listening on http://HOST:PORT" on its standard output (plain, or
// inside a JSON log line) and for GET /ready, runs every case, then sends
// SIGTERM and waits for the program to end. With `slm_fake_server` the texts
// of the scripted engine are checked exactly and the failure mid-stream is
// provoked; any other program gets the shape checks only.

import { spawn } from 'node:child_process';
import { basename } from 'node:path';
import assert from 'node:assert/strict';

let OpenAI;
try {
  ({ default: OpenAI } = await import('openai'));
} catch (e) {
  console.error(`the "openai" package is not installed beside this script (${e.message}); run scripts/install-deps.sh --tests`);
  process.exit(1);
}

const KEY = 'sdk-test-key';
const program = process.argv[2];
if (!program) {
  console.error('usage: node openai_sdk_test.mjs <server program> [serve options...]');
  process.exit(2);
}
const fake = basename(program) === 'slm_fake_server';
const readySeconds = Number(process.env.QX_SLM_SDK_READY_SECONDS ?? 120);

function startServer() {
  const child = spawn(program, process.argv.slice(3), {
    env: { ...process.env, QX_SLM_API_TOKENS: KEY },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const address = new Promise((resolve, reject) => {
    let pending = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (text) => {
      pending += text;
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        const m = /listening on http:\/\/(\[[^\]]+\]|[^\s:"]+):(\d+)/.exec(line);
        if (m && m[2] !== '0') resolve(`http://${m[1]}:${m[2]}`);
      }
    });
    exited.then(({ code, signal }) => reject(new Error(`${program} ended before listening (code ${code}, signal ${signal})`)));
  });
  return { child, exited, address };
}

async function waitReady(base) {
  const until = Date.now() + readySeconds * 1000;
  for (;;) {
    try {
      const r = await fetch(`${base}/ready`);
      if (r.status === 200) return;
    } catch {
      // not accepting yet
    }
    if (Date.now() > until) throw new Error(`${base}/ready did not answer 200 within ${readySeconds} s`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function floatsOfBase64(text) {
  const bytes = Buffer.from(text, 'base64');
  assert.equal(bytes.length % 4, 0);
  const out = [];
  for (let i = 0; i < bytes.length; i += 4) out.push(bytes.readFloatLE(i));
  return out;
}

const cases = [];
const test = (name, fn) => cases.push({ name, fn });

let client;
let base;

test('a chat completion', async () => {
  const r = await client.chat.completions.create({
    model: 'qwen3-0.6b',
    messages: [
      { role: 'system', content: 'Be brief.' },
      { role: 'user', content: 'Say hello' },
    ],
  });
  assert.equal(r.object, 'chat.completion');
  assert.match(r.id, /^chatcmpl-[0-9a-f-]{36}$/);
  assert.equal(r.model, 'qwen3-0.6b');
  assert.equal(r.choices.length, 1);
  assert.equal(r.choices[0].message.role, 'assistant');
  assert.equal(r.choices[0].finish_reason, 'stop');
  assert.equal(typeof r.choices[0].message.content, 'string');
  assert.ok(r.usage.total_tokens >= r.usage.completion_tokens);
  if (fake) assert.equal(r.choices[0].message.content, 'Hello from the fake engine.');
});

test('a stream read with for await', async () => {
  const stream = await client.chat.completions.create({
    model: 'default',
    stream: true,
    messages: [{ role: 'user', content: 'Say hello' }],
  });
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  assert.ok(chunks.length >= 2);
  assert.equal(chunks[0].choices[0].delta.role, 'assistant');
  assert.equal(chunks.at(-1).choices[0].finish_reason, 'stop');
  for (const c of chunks) {
    assert.equal(c.object, 'chat.completion.chunk');
    assert.equal(c.id, chunks[0].id);
    assert.equal(c.created, chunks[0].created);
    assert.equal(c.model, 'qwen3-0.6b');
  }
  const text = chunks.map((c) => c.choices[0].delta.content ?? '').join('');
  if (fake) assert.equal(text, 'Hello from the fake engine.');
});

test('embeddings: the SDK default (base64, decoded by the SDK), float and base64', async () => {
  const input = ['alpha', 'a somewhat longer text', 'b'];
  const byDefault = await client.embeddings.create({ model: 'nomic-embed-text-document', input });
  const asFloat = await client.embeddings.create({ model: 'nomic-embed-text-document', input, encoding_format: 'float' });
  const asBase64 = await client.embeddings.create({ model: 'nomic-embed-text-document', input, encoding_format: 'base64' });
  for (const list of [byDefault, asFloat, asBase64]) {
    assert.equal(list.object, 'list');
    assert.equal(list.model, 'nomic-embed-text-document');
    assert.equal(list.data.length, 3);
    assert.deepEqual(list.usage, { prompt_tokens: 24, total_tokens: 24 });
    list.data.forEach((d, i) => assert.equal(d.index, i));
  }
  for (let i = 0; i < input.length; ++i) {
    const floats = asFloat.data[i].embedding;
    assert.ok(Array.isArray(floats));
    if (fake) assert.equal(floats.length, 768);
    const norm = Math.sqrt(floats.reduce((s, x) => s + x * x, 0));
    assert.ok(Math.abs(norm - 1) < 1e-3, `unit length, got ${norm}`);
    // The float form is written as the shortest text of each 32-bit float;
    // read back as 32-bit floats it is the same vector as the bytes.
    const singles = floats.map(Math.fround);
    assert.ok(Array.isArray(byDefault.data[i].embedding), 'the SDK decodes its default base64');
    assert.deepEqual(byDefault.data[i].embedding, singles);
    assert.equal(typeof asBase64.data[i].embedding, 'string');
    assert.deepEqual(floatsOfBase64(asBase64.data[i].embedding), singles);
  }
});

test('models.list', async () => {
  const ids = [];
  for await (const m of client.models.list()) ids.push(m.id);
  for (const id of ['qwen3-0.6b', 'nomic-embed-text', 'nomic-embed-text-query', 'nomic-embed-text-document']) {
    assert.ok(ids.includes(id), `${id} in ${ids}`);
  }
});

test('a wrong key is an AuthenticationError', async () => {
  const wrong = new OpenAI({ apiKey: 'not-the-key', baseURL: `${base}/v1`, maxRetries: 0 });
  await assert.rejects(
    wrong.chat.completions.create({ model: 'qwen3-0.6b', messages: [{ role: 'user', content: 'Hi' }] }),
    (e) => e instanceof OpenAI.AuthenticationError && e.status === 401,
  );
});

test('an unknown model is a NotFoundError', async () => {
  await assert.rejects(
    client.chat.completions.create({ model: 'gpt-4o', messages: [{ role: 'user', content: 'Hi' }] }),
    (e) => e instanceof OpenAI.NotFoundError && e.status === 404 && e.code === 'model_not_found',
  );
  await assert.rejects(
    client.embeddings.create({ model: 'text-embedding-3-small', input: 'x' }),
    (e) => e instanceof OpenAI.NotFoundError && e.status === 404,
  );
});

if (fake) {
  test('a failure mid-stream rejects the for await', async () => {
    const stream = await client.chat.completions.create({
      model: 'qwen3-0.6b',
      stream: true,
      messages: [{ role: 'user', content: 'fail mid-stream' }],
    });
    const seen = [];
    // The failure arrives as the API's error object: the SDK raises it as an
    // API error, and no chunk with a finish reason comes before it.
    await assert.rejects(async () => {
      for await (const chunk of stream) {
        assert.equal(chunk.choices[0].finish_reason ?? null, null);
        seen.push(chunk.choices[0].delta.content ?? '');
      }
    }, (e) => e instanceof OpenAI.APIError && e.message.includes('internal server error'));
    // The text before the failure arrived first.
    assert.equal(seen.join(''), 'Partial answer');
  });
}

const server = startServer();
let failed = 0;
try {
  base = await server.address;
  await waitReady(base);
  client = new OpenAI({ apiKey: KEY, baseURL: `${base}/v1`, maxRetries: 0, timeout: 30_000 });
  for (const c of cases) {
    try {
      await c.fn();
      console.log(`ok - ${c.name}`);
    } catch (e) {
      failed += 1;
      console.log(`not ok - ${c.name}\n${e.stack ?? e}`);
    }
  }
} catch (e) {
  failed += 1;
  console.log(`not ok - server start\n${e.stack ?? e}`);
} finally {
  server.child.kill('SIGTERM');
  const { code, signal } = await server.exited;
  if (code !== 0) {
    failed += 1;
    console.log(`not ok - the server ended with code ${code}, signal ${signal}`);
  }
}
console.log(failed === 0 ? `all ${cases.length} cases passed` : `${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
