// The peer for the benchmark: a single-threaded Node.js server with the same
// answers as echo-server (GET greeting, POST echo, 501 otherwise).
const http = require("http");
const port = Number(process.argv[2]);
http.createServer((req, res) => {
  if (req.method === "GET") {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("Hey! You hit the server \r\n");
  } else if (req.method === "POST") {
    const parts = [];
    req.on("data", (d) => parts.push(d));
    req.on("end", () => {
      const body = Buffer.concat(parts);
      res.writeHead(200, { "Content-Length": body.length });
      res.end(body);
    });
  } else {
    res.writeHead(501, { "Content-Type": "text/html" });
    res.end();
  }
}).listen(port, "127.0.0.1");
