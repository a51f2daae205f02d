// Headless Chromium against a running echo-server:
//   node browser_client.mjs <base URL> <chromium executable> <protocol>
// Loads the greeting page, then posts from inside that page with fetch().
// <protocol> is what every request must go by, as the browser reports it
// (nextHopProtocol): "http/1.1", or "h2", which Chromium picks by itself over
// TLS; for "http/1.1" over https the browser is started without HTTP/2.
// Prints one "<case>:ok" line per case; any mismatch throws and exits non-zero.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const [base, executablePath, protocol] = process.argv.slice(2);
assert.ok(['http/1.1', 'h2'].includes(protocol), `protocol ${protocol}`);
const https = base.startsWith('https:');
const userDataDir = mkdtempSync(join(tmpdir(), 'echo-chromium-'));
let context;
try {
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: true,
    timeout: 30000,
    // Over https the page comes with the server's self-signed default.
    ignoreHTTPSErrors: https,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           ...(https && protocol === 'http/1.1' ? ['--disable-http2'] : [])],
  });
  const page = context.pages()[0] ?? await context.newPage();
  page.setDefaultTimeout(20000);

  const res = await page.goto(`${base}/page`, { waitUntil: 'load' });
  assert.equal(res.status(), 200);
  assert.equal(res.headers()['content-type'], 'text/html');
  assert.equal(await res.text(), 'Hey! You hit the server \r\n');
  assert.equal(await page.locator('body').innerText(), 'Hey! You hit the server');
  const navigation = await page.evaluate(
    () => performance.getEntriesByType('navigation')[0].nextHopProtocol);
  assert.equal(navigation, protocol);
  if (https) {
    const security = await res.securityDetails();
    assert.ok(['TLS 1.2', 'TLS 1.3'].includes(security.protocol), security.protocol);
  }
  console.log('page:ok');

  const text = 'echo from the page: ünïcödé ✓ \r\n'.repeat(200);
  const echoed = await page.evaluate(async (body) => {
    const r = await fetch('/from-page', {
      method: 'POST', body, headers: { 'Content-Type': 'text/plain;charset=utf-8' },
    });
    return { status: r.status, length: r.headers.get('content-length'), body: await r.text() };
  }, text);
  assert.deepEqual(echoed, { status: 200, length: String(Buffer.byteLength(text)), body: text });
  console.log('fetch:ok');

  // Every byte value, through a Blob, back as an ArrayBuffer.
  const bytes = await page.evaluate(async () => {
    const sent = new Uint8Array(256 * 64).map((_, i) => (i * 7 + (i >> 8)) & 0xff);
    const r = await fetch('/from-page?binary', { method: 'POST', body: new Blob([sent]) });
    const got = new Uint8Array(await r.arrayBuffer());
    const same = got.length === sent.length && got.every((b, i) => b === sent[i]);
    return { status: r.status, same };
  });
  assert.deepEqual(bytes, { status: 200, same: true });
  console.log('binary:ok');

  // Many at once: over HTTP/1.1 the browser spreads them over several
  // connections, over h2 they are streams of one; the server answers one
  // request at a time either way.
  const parallel = await page.evaluate(async () => {
    const bodies = Array.from({ length: 24 }, (_, i) => `parallel ${i} `.repeat(i * 50 + 1));
    const echoed = await Promise.all(bodies.map(async (body, i) => {
      const r = await fetch(`/parallel/${i}`, { method: 'POST', body });
      return r.status === 200 && (await r.text()) === body;
    }));
    const greetings = await Promise.all(
      bodies.map(async (_, i) => (await fetch(`/g/${i}`)).text()));
    return { echoed: echoed.every(Boolean),
             greetings: greetings.every((t) => t === 'Hey! You hit the server \r\n') };
  });
  assert.deepEqual(parallel, { echoed: true, greetings: true });
  console.log('parallel:ok');

  // Other methods are refused; the page's next request is served as before.
  const refused = await page.evaluate(async () => {
    const out = [];
    for (const method of ['PUT', 'DELETE', 'HEAD', 'PATCH']) {
      const body = method === 'PUT' || method === 'PATCH' ? 'data' : undefined;
      const r = await fetch('/refused', { method, body });
      out.push([method, r.status, r.headers.get('content-type'), await r.text()]);
    }
    out.push(['GET', (await fetch('/after')).status]);
    return out;
  });
  assert.deepEqual(refused, [['PUT', 501, 'text/html', ''], ['DELETE', 501, 'text/html', ''],
                             ['HEAD', 501, 'text/html', ''], ['PATCH', 501, 'text/html', ''],
                             ['GET', 200]]);
  console.log('refused:ok');

  // Every request of the page so far went by the expected protocol.
  const protocols = await page.evaluate(() => performance.getEntriesByType('resource')
    .map((e) => [new URL(e.name).pathname, e.nextHopProtocol]));
  assert.equal(protocols.length, 55, JSON.stringify(protocols));
  const others = protocols.filter(([, p]) => p !== protocol);
  assert.deepEqual(others, []);
  console.log('protocol:ok');

  // A form posted by navigation: the answer (with no Content-Type) becomes
  // the page, so its text is the form's encoded fields.
  await page.evaluate(() => {
    document.body.innerHTML =
      '<form method="post" action="/form" enctype="application/x-www-form-urlencoded">' +
      '<input name="who" value="a b&c"><input name="n" value="42"></form>';
  });
  const [formAnswer] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/form')),
    page.evaluate(() => document.forms[0].submit()),
  ]);
  assert.equal(formAnswer.status(), 200);
  assert.equal(formAnswer.request().method(), 'POST');
  assert.equal(await formAnswer.text(), 'who=a+b%26c&n=42');
  await page.waitForLoadState('load');
  assert.equal(await page.locator('body').innerText(), 'who=a+b%26c&n=42');
  console.log('form:ok');
} finally {
  if (context) await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
}
