// A fake APNs for bench/apns_bench.cc: HTTP/2 over TLS on a free loopback port, answering
// every request with 200 at once. Usage: node apns_fake.js CERT KEY; prints "PORT <n>".
const fs = require('fs');
const http2 = require('http2');

const server = http2.createSecureServer({
  cert: fs.readFileSync(process.argv[2]),
  key: fs.readFileSync(process.argv[3]),
  settings: {maxConcurrentStreams: 1000},
});
server.on('stream', (stream) => {
  stream.on('data', () => {});
  stream.on('end', () => stream.respond({':status': 200}, {endStream: true}));
  stream.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write('PORT ' + server.address().port + '\n');
});
// Ends with the benchmark that started it.
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 200);
