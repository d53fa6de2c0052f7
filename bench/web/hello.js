// The web benchmark's application on Node.js's http module.
const http = require('http');
const port = Number(process.argv[2]);
http.createServer((req, res) => {
  if (req.url === '/json') {
    const body = JSON.stringify({message: 'Hello, World!', id: 42, tags: ['a', 'b']});
    res.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body)});
    res.end(body);
  } else {
    res.writeHead(200, {'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': 13});
    res.end('Hello, World!');
  }
}).listen(port, '127.0.0.1');
