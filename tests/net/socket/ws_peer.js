// Loopback WebSocket peer for the socket tests, on the npm `ws` server.
//
//   node ws_peer.js [--port N] [--host ADDRESS] [--tls CERT KEY]
// Prints "listening <port>" once it accepts connections, then one line per thing
// it sees ("open <path>", "text <t>", "binary <hex>", "ping <t>", "close <code> <reason>",
// "header <name> <value>") so tests can assert what reached the server. The
// behaviour depends on the request path:
//   /echo         echoes text and binary messages
//   /close?code=C&reason=R   closes right after the upgrade with C and R
//   /fragments    sends "hello" as two frames ("hel" then "lo" 150 ms later)
//   /drop         destroys the TCP connection right after the upgrade
//   /silent       accepts the TCP connection and never answers the upgrade
//   /reject       answers the upgrade with HTTP 403
//   /deflate      echoes like /echo, with permessage-deflate (when the client offers it);
//                 prints "extensions <negotiated>". The query sets the server's deflate
//                 options: serverNoContextTakeover=1, clientNoContextTakeover=1,
//                 serverMaxWindowBits=N, clientMaxWindowBits=N, threshold=N (bytes below
//                 which a message goes uncompressed; 1024 when absent)
//   /breach?id=N&frame=HEX  sends the raw bytes HEX after the upgrade and keeps the
//                 TCP connection open without answering anything; prints "raw N <hex>"
//                 for what the client sends then and "eof N" when the client ends TCP
//   /bad-utf8     sends a text message that is not UTF-8
//   /mute         completes the upgrade, then neither reads nor writes (no pongs)
//   /close-hang   sends a close frame (4001 "bye") and then ignores the connection
//   /close-code?code=C  sends a close frame with code C as raw bytes (any code,
//                 even one a close frame may not carry) and ignores the connection
//   /unoffered    answers the upgrade itself with permessage-deflate, offered or not
//   /fake-eio?ping=I&timeout=T   an Engine.IO server that opens the session,
//                 accepts the default namespace and then never pings
// Exits when its standard input closes, so it never outlives the test.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

const argv = process.argv.slice(2);
let port = 0;
let host = '127.0.0.1';
let tls = null;
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--port') port = Number(argv[++i]);
  else if (argv[i] === '--host') host = argv[++i];
  else if (argv[i] === '--tls') tls = { cert: fs.readFileSync(argv[++i]), key: fs.readFileSync(argv[++i]) };
}
const log = (line) => process.stdout.write(line + '\n');

const server = tls ? https.createServer(tls) : http.createServer();
server.on('request', (req, res) => { res.writeHead(404); res.end(); });
const wss = new WebSocketServer({ noServer: true });
// One server per set of deflate options, made on first use.
const deflateServers = new Map();
function deflateServer(params) {
  const key = params.toString();
  if (!deflateServers.has(key)) {
    const options = { threshold: Number(params.get('threshold') || 1024) };
    for (const flag of ['serverNoContextTakeover', 'clientNoContextTakeover'])
      if (params.get(flag) === '1') options[flag] = true;
    for (const bits of ['serverMaxWindowBits', 'clientMaxWindowBits'])
      if (params.has(bits)) options[bits] = Number(params.get(bits));
    deflateServers.set(key, new WebSocketServer({ noServer: true, perMessageDeflate: options }));
  }
  return deflateServers.get(key);
}
const held = [];

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://peer');
  // Engine.IO clients add a trailing slash to the path
  const path = url.pathname.length > 1 ? url.pathname.replace(/\/$/, '') : url.pathname;
  if (path === '/silent') { held.push(socket); return; }
  if (path === '/reject') {
    socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  if (path === '/unoffered') {
    const accept = require('crypto').createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
                 `Sec-WebSocket-Accept: ${accept}\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n`);
    held.push(socket);
    return;
  }
  if (req.headers['sec-websocket-extensions']) log(`header sec-websocket-extensions ${req.headers['sec-websocket-extensions']}`);
  const server = path === '/deflate' ? deflateServer(url.searchParams) : wss;
  server.handleUpgrade(req, socket, head, (ws) => onConnection(ws, req, url, path));
});

function onConnection(ws, req, url, path) {
  log(`open ${url.pathname}${url.search}`);
  if (req.headers['x-test']) log(`header x-test ${req.headers['x-test']}`);
  ws.on('message', (data, isBinary) => {
    log(isBinary ? `binary ${data.toString('hex')}` : `text ${data.toString()}`);
    if (path === '/echo' || path === '/deflate') ws.send(data, { binary: isBinary });
    if (path === '/fake-eio') fakeEngineIo(ws, data.toString());
  });
  ws.on('ping', (data) => log(`ping ${data.toString()}`));
  ws.on('close', (code, reason) => log(`close ${code} ${reason.toString()}`));
  switch (path) {
    case '/close':
      ws.close(Number(url.searchParams.get('code')), url.searchParams.get('reason') || '');
      break;
    case '/fragments':
      ws.send('hel', { fin: false });
      setTimeout(() => ws.send('lo', { fin: true }), 150);
      break;
    case '/drop':
      ws._socket.destroy();
      break;
    case '/deflate':
      log(`extensions ${ws.extensions || 'none'}`);
      break;
    case '/bad-utf8':
      ws.send(Buffer.from([0x68, 0xc3, 0x28]), { binary: false });
      break;
    case '/mute':
      ws._socket.pause();
      break;
    case '/close-hang':
      ws._socket.removeAllListeners('data');
      ws._socket.pause();
      ws._socket.write(Buffer.from([0x88, 0x05, 0x0f, 0xa1, 0x62, 0x79, 0x65]));
      break;
    case '/breach': {
      const socket = ws._socket;
      for (const event of ['data', 'end', 'close', 'error']) socket.removeAllListeners(event);
      const id = url.searchParams.get('id');
      socket.on('data', (d) => log(`raw ${id} ${d.toString('hex')}`));
      socket.on('end', () => log(`eof ${id}`));
      socket.on('error', () => {});
      socket.write(Buffer.from(url.searchParams.get('frame'), 'hex'));
      break;
    }
    case '/close-code': {
      const code = Number(url.searchParams.get('code'));
      ws._socket.removeAllListeners('data');
      ws._socket.pause();
      ws._socket.write(Buffer.from([0x88, 0x02, code >> 8, code & 0xff]));
      break;
    }
    case '/fake-eio': {
      const interval = Number(url.searchParams.get('ping') || 200);
      const timeout = Number(url.searchParams.get('timeout') || 100);
      ws.send('0' + JSON.stringify({ sid: 'fake', upgrades: [], pingInterval: interval, pingTimeout: timeout, maxPayload: 1000000 }));
      break;
    }
  }
}

function fakeEngineIo(ws, text) {
  if (text === '40' || text.startsWith('40{')) ws.send('40{"sid":"fake-socket"}');
}

server.listen(port, host, () => log(`listening ${server.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
