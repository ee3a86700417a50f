// Writes the time zone database that quiet hours resolve zone names from: the TZif data of
// exactly the zone names the configuration admits, read from the build machine's zoneinfo
// directory, so the program never reads the host's zone files at run time.
//
//   node zones_gen.mjs <policy contract json> <zoneinfo dir> <output file>
//
// Output: for each name in the contract's order, a 2-byte big-endian name length, the
// name, a 4-byte big-endian data length and the TZif data. A name without a regular file
// (links are followed) or without TZif data fails the build.
import fs from 'node:fs';
import path from 'node:path';

const [contractFile, zoneDir, outFile] = process.argv.slice(2);
if (!contractFile || !zoneDir || !outFile) {
  console.error('usage: zones_gen.mjs <policy contract> <zoneinfo dir> <output>');
  process.exit(2);
}
const names = JSON.parse(fs.readFileSync(contractFile, 'utf8')).timezones;
if (!Array.isArray(names) || names.length === 0) throw new Error('no time zone names');

const parts = [];
for (const name of names) {
  if (typeof name !== 'string' || name.length === 0 || name.length > 255 || name.includes('..')) {
    throw new Error(`bad zone name ${JSON.stringify(name)}`);
  }
  const file = path.join(zoneDir, name);
  if (!fs.existsSync(file) || !fs.statSync(file).isFile()) {
    throw new Error(`${file}: no zone file for ${name}`);
  }
  const data = fs.readFileSync(file);
  if (data.length < 44 || data.subarray(0, 4).toString('latin1') !== 'TZif') {
    throw new Error(`${file}: not TZif data`);
  }
  const head = Buffer.alloc(2);
  head.writeUInt16BE(Buffer.byteLength(name));
  const size = Buffer.alloc(4);
  size.writeUInt32BE(data.length);
  parts.push(head, Buffer.from(name), size, data);
}
const tmp = outFile + '.tmp';
fs.writeFileSync(tmp, Buffer.concat(parts));
fs.renameSync(tmp, outFile);
