// The official 2X web client (npm sfs2x-api) against our loopback server, for
// the tests that hold our server and codec to what that client writes and reads.
//
//   node sfs2x_peer.js --port N [--zone Z] [--user U] [--join ROOM]... [--empty-key] [--lag]
// Connects over WebSocket, logs in, then:
//   --join ROOM   joins each room in turn and prints "join <room>" or
//                 "joinError <code> <message>"
//   --empty-key   sends the extension request "echo" with putInt("", 1) and prints
//                 "echo <hex of the reply's params> <value of key ''>"
//   --lag         turns the lag monitor on (1 s interval) and prints "lag <ms>" for
//                 the first answer
// Prints "login <name>", "error <text>" for anything unexpected and "done" when
// every step is through. Exits when its standard input closes.
'use strict';
global.WebSocket = require('ws');
const SFS2X = require('sfs2x-api');

const argv = process.argv.slice(2);
let port = 0;
let zone = 'BasicExample';
let user = '';
const joins = [];
let emptyKey = false;
let lag = false;
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--port') port = Number(argv[++i]);
  else if (argv[i] === '--zone') zone = argv[++i];
  else if (argv[i] === '--user') user = argv[++i];
  else if (argv[i] === '--join') joins.push(argv[++i]);
  else if (argv[i] === '--empty-key') emptyKey = true;
  else if (argv[i] === '--lag') lag = true;
}
const log = (line) => process.stdout.write(line + '\n');

const sfs = new SFS2X.SmartFox({ host: '127.0.0.1', port, useSSL: false, zone, debug: !!process.env.SFS_DEBUG });
const steps = [];
const next = () => {
  const step = steps.shift();
  if (step) step();
  else log('done');
};

sfs.addEventListener(SFS2X.SFSEvent.CONNECTION, (e) => {
  if (!e.success) return log('error connection failed');
  sfs.send(new SFS2X.LoginRequest(user, '', null, zone));
});
sfs.addEventListener(SFS2X.SFSEvent.CONNECTION_LOST, (e) => log(`lost ${e.reason}`));
sfs.addEventListener(SFS2X.SFSEvent.LOGIN_ERROR, (e) => log(`error login ${e.errorMessage}`));
sfs.addEventListener(SFS2X.SFSEvent.LOGIN, (e) => {
  log(`login ${e.user.name}`);
  next();
});
sfs.addEventListener(SFS2X.SFSEvent.ROOM_JOIN, (e) => {
  log(`join ${e.room.name}`);
  next();
});
sfs.addEventListener(SFS2X.SFSEvent.ROOM_JOIN_ERROR, (e) => {
  log(`joinError ${e.errorCode} ${e.errorMessage}`);
  next();
});
sfs.addEventListener(SFS2X.SFSEvent.EXTENSION_RESPONSE, (e) => {
  if (e.cmd !== 'echo') return;
  log(`echo ${Buffer.from(e.params.toBinary()).toString('hex')} ${e.params.getInt('')}`);
  next();
});
let lagSeen = false;
sfs.addEventListener(SFS2X.SFSEvent.PING_PONG, (e) => {
  if (lagSeen) return;
  lagSeen = true;
  log(`lag ${e.lagValue}`);
  sfs.enableLagMonitor(false);
  next();
});

for (const room of joins) steps.push(() => sfs.send(new SFS2X.JoinRoomRequest(room)));
if (emptyKey) {
  steps.push(() => {
    const params = new SFS2X.SFSObject();
    params.putInt('', 1);
    sfs.send(new SFS2X.ExtensionRequest('echo', params));
  });
}
if (lag) steps.push(() => sfs.enableLagMonitor(true, 1, 1));

log("listening 0");  // the harness waits for this line; the port is the server's, not ours
sfs.connect();
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
