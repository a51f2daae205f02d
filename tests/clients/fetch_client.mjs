// Node's built-in fetch against a running echo-server: node fetch_client.mjs <base URL>
// Prints one "<case>:ok" line per case; any mismatch throws and exits non-zero.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';

const base = process.argv[2];
const GREETING = 'Hey! You hit the server \r\n';
const limit = () => AbortSignal.timeout(30000);

async function get() {
  const res = await fetch(`${base}/node/get`, { signal: limit() });
  assert.equal(res.status, 200);
  assert.equal(res.statusText, 'OK');
  assert.equal(res.headers.get('content-type'), 'text/html');
  assert.equal(res.headers.get('content-length'), '26');
  assert.equal(await res.text(), GREETING);
}

async function binaryPost() {
  const body = randomBytes(3 * 1024 * 1024 + 11);
  const res = await fetch(`${base}/node/binary`, {
    method: 'POST', body, headers: { 'content-type': 'application/octet-stream' }, signal: limit(),
  });
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-length'), String(body.length));
  assert.equal(res.headers.get('content-type'), null);
  const echoed = Buffer.from(await res.arrayBuffer());
  assert.ok(echoed.equals(body), `echo differs (${echoed.length} of ${body.length} bytes)`);
}

async function streamedPost() {
  // A body of unknown length goes out chunked; the pieces come with pauses
  // between them so that they reach the server as separate chunks.
  const pieces = [Buffer.from('start '), randomBytes(100000), Buffer.alloc(0), Buffer.from(' end')];
  let next = 0;
  const stream = new ReadableStream({
    async pull(controller) {
      if (next === pieces.length) { controller.close(); return; }
      await new Promise((r) => setTimeout(r, 20));
      controller.enqueue(new Uint8Array(pieces[next++]));
    },
  });
  const res = await fetch(`${base}/node/stream`, {
    method: 'POST', body: stream, duplex: 'half', signal: limit(),
  });
  assert.equal(res.status, 200);
  const expected = Buffer.concat(pieces);
  assert.equal(res.headers.get('content-length'), String(expected.length));
  assert.ok(Buffer.from(await res.arrayBuffer()).equals(expected), 'streamed echo differs');
}

async function keepAliveSequence() {
  // fetch keeps its connection in a pool: a run of requests in a row, each
  // answer read whole before the next goes out.
  for (let i = 0; i < 20; i++) {
    const body = `round ${i}`.repeat(i + 1);
    const res = await fetch(`${base}/node/seq${i}`, { method: i % 2 ? 'POST' : 'GET',
      body: i % 2 ? body : undefined, signal: limit() });
    assert.equal(res.status, 200);
    assert.equal(await res.text(), i % 2 ? body : GREETING);
  }
  const res = await fetch(`${base}/node/put`, { method: 'PUT', body: 'x', signal: limit() });
  assert.equal(res.status, 501);
  assert.equal(await res.text(), '');
}

for (const [name, run] of [['get', get], ['post', binaryPost], ['stream', streamedPost],
                           ['keepalive', keepAliveSequence]]) {
  await run();
  console.log(`${name}:ok`);
}
