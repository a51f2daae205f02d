// The Node.js peer: one process, one http server answering like echo-server:
// GET the greeting, POST the body streamed back unchanged, anything else 501.
// With a TLS port, certificate and key, the same answers over TLS 1.3 too,
// and with an HTTP/2 port after them, over h2 (TLS 1.3, ALPN h2 only) there.
// Usage: node peer.js PORT [TLS_PORT CERT_PEM KEY_PEM [H2_PORT]]
"use strict";
const fs = require("fs");
const http = require("http");
const http2 = require("http2");
const https = require("https");

const port = Number(process.argv[2]);
const greeting = Buffer.from("Hey! You hit the server \r\n", "latin1");

const answer = (req, res) => {
  if (req.method === "GET") {
    res.writeHead(200, { "Content-Type": "text/html", "Content-Length": greeting.length });
    res.end(greeting);
  } else if (req.method === "POST") {
    const length = req.headers["content-length"];
    res.writeHead(200, length === undefined ? {} : { "Content-Length": length });
    req.on("error", () => res.destroy());
    req.pipe(res);
  } else {
    res.writeHead(501, { "Content-Type": "text/html", "Content-Length": 0 });
    res.end();
    req.resume();
  }
};

// No limits on requests per connection or request duration; idle keep-alive
// connections stay as long as echo-server keeps them.
function unlimited(server) {
  server.keepAliveTimeout = 120000;
  server.headersTimeout = 120000;
  server.requestTimeout = 0;
  server.timeout = 0;
  server.maxRequestsPerSocket = 0;
  return server;
}

unlimited(http.createServer(answer)).listen(port, "127.0.0.1", 4096);

if (process.argv.length >= 6) {
  const tls = {
    cert: fs.readFileSync(process.argv[4]),
    key: fs.readFileSync(process.argv[5]),
    minVersion: "TLSv1.3",
  };
  unlimited(https.createServer(tls, answer)).listen(Number(process.argv[3]), "127.0.0.1", 4096);
  if (process.argv.length >= 7) {
    // The compatibility API: the same answer routine on each stream.
    const h2 = http2.createSecureServer(tls, answer);
    h2.setTimeout(0);
    h2.listen(Number(process.argv[6]), "127.0.0.1", 4096);
  }
}
