// The official 2X web client's codec (npm sfs2x-api) on one object, for
// bench/sfs2x_vs_official: decode and encode loops of a fixed length.
//
//   node sfs2x_official.js <object file> <milliseconds per loop>
// Prints "decode <objects per second>", "encode <objects per second>" and
// "bytes <length of its own encoding>". The package comes from the test peer's
// folder (tests/platform/sfs2x/peer, filled by npm ci).
'use strict';
const fs = require('fs');
const path = require('path');
const SFS2X = require(path.join(__dirname, '../tests/platform/sfs2x/peer/node_modules/sfs2x-api'));

const bytes = new Uint8Array(fs.readFileSync(process.argv[2]));
const ms = Number(process.argv[3] || 1000);

function loop(work) {
  for (let i = 0; i < 200; i++) work();  // warm the JIT up
  let n = 0;
  const start = process.hrtime.bigint();
  const end = start + BigInt(ms) * 1000000n;
  let now = start;
  while (now < end) {
    for (let i = 0; i < 50; i++) work();
    n += 50;
    now = process.hrtime.bigint();
  }
  return n / (Number(now - start) / 1e9);
}

let sink = 0;
const decode = loop(() => { sink += SFS2X.SFSObject.newFromBinaryData(bytes).size(); });
const object = SFS2X.SFSObject.newFromBinaryData(bytes);
let length = 0;
const encode = loop(() => { length = object.toBinary().length; });
process.stdout.write(`decode ${decode.toFixed(0)}\nencode ${encode.toFixed(0)}\nbytes ${length}\n`);
if (sink < 0) process.stdout.write('');
