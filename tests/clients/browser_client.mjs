// Headless Chromium against a running echo-server:
//   node browser_client.mjs <base URL> <chromium executable>
// Loads the greeting page, then posts from inside that page with fetch().
// Prints one "<case>:ok" line per case; any mismatch throws and exits non-zero.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const [base, executablePath] = process.argv.slice(2);
const userDataDir = mkdtempSync(join(tmpdir(), 'echo-chromium-'));
let context;
try {
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: true,
    timeout: 30000,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] ?? await context.newPage();
  page.setDefaultTimeout(20000);

  const res = await page.goto(`${base}/page`, { waitUntil: 'load' });
  assert.equal(res.status(), 200);
  assert.equal(res.headers()['content-type'], 'text/html');
  assert.equal(await res.text(), 'Hey! You hit the server \r\n');
  assert.equal(await page.locator('body').innerText(), 'Hey! You hit the server');
  console.log('page:ok');

  const text = 'echo from the page: ünïcödé ✓ \r\n'.repeat(200);
  const echoed = await page.evaluate(async (body) => {
    const r = await fetch('/from-page', { method: 'POST', body,
                                          headers: { 'Content-Type': 'text/plain;charset=utf-8' } });
    return { status: r.status, length: r.headers.get('content-length'), body: await r.text() };
  }, text);
  assert.deepEqual(echoed, { status: 200, length: String(Buffer.byteLength(text)), body: text });
  console.log('fetch:ok');

  // Every byte value, through a Blob, back as an ArrayBuffer.
  const bytes = await page.evaluate(async () => {
    const sent = new Uint8Array(256 * 64).map((_, i) => (i * 7 + (i >> 8)) & 0xff);
    const r = await fetch('/from-page?binary', { method: 'POST', body: new Blob([sent]) });
    const got = new Uint8Array(await r.arrayBuffer());
    return { status: r.status, same: got.length === sent.length && got.every((b, i) => b === sent[i]) };
  });
  assert.deepEqual(bytes, { status: 200, same: true });
  console.log('binary:ok');
} finally {
  if (context) await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
}
