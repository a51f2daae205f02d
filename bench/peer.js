// The Node.js peer: one process, one http server answering like echo-server:
// GET the greeting, POST the body streamed back unchanged, anything else 501.
// Usage: node peer.js PORT
"use strict";
const http = require("http");

const port = Number(process.argv[2]);
const greeting = Buffer.from("Hey! You hit the server \r\n", "latin1");

const server = http.createServer((req, res) => {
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
});

// No limits on requests per connection or request duration; idle keep-alive
// connections stay as long as echo-server keeps them.
server.keepAliveTimeout = 120000;
server.headersTimeout = 120000;
server.requestTimeout = 0;
server.timeout = 0;
server.maxRequestsPerSocket = 0;
server.listen(port, "127.0.0.1", 4096);
