'use strict';
// The hook spool: events the daemon did not take, one `*.json` file each,
// for `daziv-ivozer spool-drain` to post to /events later.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { homeDir } = require('./daemon');

// The same choice as `spool-drain`: VUDIRI_DADID_SPOOL when set (even
// empty), else ~/.cache/vudiri-dadid/spool.
function spoolDir() {
  if (process.env.VUDIRI_DADID_SPOOL !== undefined) return process.env.VUDIRI_DADID_SPOOL;
  return path.join(homeDir(), '.cache', 'vudiri-dadid', 'spool');
}

// Writes `event` as `<id>.json`: to a temporary name that the drain does not
// pick up, synced, then renamed, so the drain never sees a partial file.
// One file per event id: the same hook input spooled twice is one file.
// Returns the path; throws on failure.
function writeSpoolFile(event) {
  const dir = spoolDir();
  if (dir === '') throw new Error('VUDIRI_DADID_SPOOL is set but empty');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const final = path.join(dir, `${event.id}.json`);
  const tmp = path.join(dir, `.${event.id}.${process.pid}.${crypto.randomBytes(4).toString('hex')}.tmp`);
  const fd = fs.openSync(tmp, 'wx', 0o600);
  try {
    fs.fchmodSync(fd, 0o600);
    fs.writeSync(fd, JSON.stringify(event));
    fs.fsyncSync(fd);
  } catch (e) {
    fs.closeSync(fd);
    fs.rmSync(tmp, { force: true });
    throw e;
  }
  fs.closeSync(fd);
  try {
    fs.renameSync(tmp, final);
  } catch (e) {
    fs.rmSync(tmp, { force: true });
    throw e;
  }
  try {
    const dirFd = fs.openSync(dir, 'r');
    try {
      fs.fsyncSync(dirFd);
    } finally {
      fs.closeSync(dirFd);
    }
  } catch {
    // the rename is done; a folder that cannot be synced is no reason to fail
  }
  return final;
}

module.exports = { spoolDir, writeSpoolFile };
