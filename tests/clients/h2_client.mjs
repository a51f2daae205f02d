// Node's HTTP/2 client (node:http2) against a running echo-server:
//   node h2_client.mjs <base URL> [CA certificate file]
// An https base is reached over TLS (ALPN h2) trusting only the given CA; an
// http base by prior knowledge (h2c). Every request of the run goes on one
// session. Prints one "<case>:ok" line per case; any mismatch throws and
// exits non-zero.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http2 from 'node:http2';

const [base, caFile] = process.argv.slice(2);
const GREETING = 'Hey! You hit the server \r\n';
const tls = base.startsWith('https:');

const session = http2.connect(base, tls ? { ca: readFileSync(caFile), ALPNProtocols: ['h2'] } : {});
session.setTimeout(30000, () => session.destroy(new Error('session timed out')));
let sessionError = null;
session.on('error', (e) => { sessionError = e; });
await new Promise((resolve, reject) => {
  session.once('connect', resolve);
  session.once('error', reject);
});
const socket = session.socket;
const localPort = socket.localPort;

// One request on the session: its headers and its whole body.
function request(method, path, body) {
  return new Promise((resolve, reject) => {
    const stream = session.request({ ':method': method, ':path': path },
                                   { endStream: body === undefined });
    const chunks = [];
    let headers;
    stream.on('response', (h) => { headers = h; });
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => resolve({ headers, id: stream.id, body: Buffer.concat(chunks) }));
    stream.on('error', reject);
    if (body !== undefined) stream.end(body);
  });
}

async function get() {
  if (tls) {
    assert.equal(session.alpnProtocol, 'h2');
    assert.ok(['TLSv1.2', 'TLSv1.3'].includes(socket.getProtocol()), socket.getProtocol());
    assert.equal(session.encrypted, true);
  } else {
    assert.equal(session.alpnProtocol, 'h2c');
  }
  const res = await request('GET', '/h2/get?q=1');
  assert.equal(res.headers[':status'], 200);
  assert.equal(res.headers['content-type'], 'text/html');
  assert.equal(res.headers['content-length'], '26');
  assert.equal(res.body.toString('latin1'), GREETING);
  // What the server announced in its SETTINGS.
  assert.equal(session.remoteSettings.maxConcurrentStreams, 100);
  assert.equal(session.remoteSettings.enablePush, false);
}

async function post() {
  const body = randomBytes(3 * 1024 * 1024 + 7);
  const res = await request('POST', '/h2/post', body);
  assert.equal(res.headers[':status'], 200);
  assert.equal(res.headers['content-length'], String(body.length));
  assert.equal(res.headers['content-type'], undefined);
  assert.ok(res.body.equals(body), `echo differs (${res.body.length} of ${body.length} bytes)`);
}

async function concurrent() {
  // Forty streams open at once, GETs and POSTs of different sizes mixed: the
  // bodies together are more than the connection's window, so the server
  // must keep reading while answers wait to be sent.
  const bodies = Array.from({ length: 40 }, (_, i) => (i % 3 ? randomBytes(i * 9000 + 1) : null));
  const results = await Promise.all(bodies.map((body, i) =>
    body ? request('POST', `/h2/many/${i}`, body) : request('GET', `/h2/many/${i}`)));
  const ids = new Set();
  results.forEach((res, i) => {
    assert.equal(res.headers[':status'], 200, `stream ${i}`);
    ids.add(res.id);
    const expected = bodies[i] ?? Buffer.from(GREETING, 'latin1');
    assert.ok(res.body.equals(expected), `stream ${i}: echo differs`);
  });
  assert.equal(ids.size, bodies.length);
  // Client streams are odd and new ones ever higher.
  assert.ok([...ids].every((id) => id % 2 === 1));
}

async function refused() {
  for (const method of ['PUT', 'DELETE', 'HEAD']) {
    const res = await request(method, '/h2/refused', method === 'PUT' ? 'data' : undefined);
    assert.deepEqual([method, res.headers[':status'], res.headers['content-type'], res.body.length],
                     [method, 501, 'text/html', 0]);
  }
  const after = await request('GET', '/h2/after');
  assert.equal(after.body.toString('latin1'), GREETING);
}

try {
  for (const [name, run] of [['get', get], ['post', post], ['concurrent', concurrent],
                             ['refused', refused]]) {
    await run();
    console.log(`${name}:ok`);
  }
  // All of it on the session it began with: the same socket, never closed.
  assert.equal(session.socket.localPort, localPort);
  assert.equal(session.closed || session.destroyed, false);
  assert.equal(sessionError, null);
  console.log('one-session:ok');
} finally {
  session.close();
}
