// Loopback Socket.IO peer for the socket tests, on the npm `socket.io` server.
//
//   node sio_peer.js [--port N] [--ping-interval MS] [--ping-timeout MS] [--reject]
//                    [--transports polling,websocket] [--max-payload BYTES] [--tls CERT KEY]
//                    [--host ADDRESS] [--recovery MS]
// Prints "listening <port>", then "connect <auth json>", "transport <name>" (the
// one the session opened on), "upgrade <name>", "event <name> <args json>" and
// "disconnect <reason>" for what it sees. Events it answers:
//   echo ...args        emits "echo" back with the same arguments (binary stays binary)
//   ask ...args, ack    acknowledges with ("answer", ...args)
//   askme               emits "question" "ready?" with an ack id; the client's reply
//                       comes back as the event "answered"
//   kick                disconnects the client from the server side
//   stream N MS         broadcasts "tick" 0..N-1, one every MS milliseconds
//   drop                destroys the session's TCP connection (a transport drop)
//   late MS, ack        acknowledges with ("late") after MS milliseconds
// --recovery MS turns connectionStateRecovery on (sessions kept MS milliseconds
// after a drop) and prints "recovered <true|false>" after each "connect".
// --reject refuses every connection to "/" with the error "not authorized" and
// data {"code":401}. Namespaces other than "/" do not exist. Exits when its
// standard input closes.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const { Server } = require('socket.io');

const argv = process.argv.slice(2);
let port = 0;
let host = '127.0.0.1';
const options = {};
let reject = false;
let tls = null;
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--port') port = Number(argv[++i]);
  else if (argv[i] === '--host') host = argv[++i];
  else if (argv[i] === '--transports') options.transports = argv[++i].split(',');
  else if (argv[i] === '--max-payload') options.maxHttpBufferSize = Number(argv[++i]);
  else if (argv[i] === '--tls') tls = { cert: fs.readFileSync(argv[++i]), key: fs.readFileSync(argv[++i]) };
  else if (argv[i] === '--ping-interval') options.pingInterval = Number(argv[++i]);
  else if (argv[i] === '--ping-timeout') options.pingTimeout = Number(argv[++i]);
  else if (argv[i] === '--reject') reject = true;
  else if (argv[i] === '--recovery')
    options.connectionStateRecovery = { maxDisconnectionDuration: Number(argv[++i]), skipMiddlewares: true };
}
const log = (line) => process.stdout.write(line + '\n');

const server = tls ? https.createServer(tls) : http.createServer();
const io = new Server(server, options);
if (reject) {
  io.use((socket, next) => {
    const err = new Error('not authorized');
    err.data = { code: 401 };
    next(err);
  });
}
io.on('connection', (socket) => {
  log(`connect ${JSON.stringify(socket.handshake.auth)}`);
  if (options.connectionStateRecovery) log(`recovered ${socket.recovered}`);
  log(`transport ${socket.conn.transport.name}`);
  socket.conn.on('upgrade', (transport) => log(`upgrade ${transport.name}`));
  socket.onAny((event, ...args) => {
    const shown = args.map((a) => (typeof a === 'function' ? '<ack>' : Buffer.isBuffer(a) ? `<hex:${a.toString('hex')}>` : a));
    log(`event ${event} ${JSON.stringify(shown)}`);
  });
  socket.on('echo', (...args) => socket.emit('echo', ...args));
  socket.on('ask', (...args) => {
    const ack = args.pop();
    if (typeof ack === 'function') ack('answer', ...args);
  });
  socket.on('askme', () => socket.emit('question', 'ready?', (...reply) => socket.emit('answered', ...reply)));
  socket.on('kick', () => socket.disconnect(true));
  socket.on('stream', (count, every) => {
    let i = 0;
    const timer = setInterval(() => {
      io.emit('tick', i++);
      if (i >= count) clearInterval(timer);
    }, every);
  });
  socket.on('late', (ms, ack) => setTimeout(() => ack('late'), ms));
  socket.on('drop', () => {
    const transport = socket.conn.transport;
    if (transport.name === 'websocket') transport.socket._socket.destroy();
    else socket.conn.close();
  });
  socket.on('disconnect', (reason) => log(`disconnect ${reason}`));
});

server.listen(port, host, () => log(`listening ${server.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
