'use strict';
// The hook spool: records the daemon did not take, one `*.json` file each,
// for `daziv-ivozer spool-drain` to post to their session routes later.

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

// The file of one spooled record. The drain takes files in name order, so
// the name starts with the time the hook ran: a session's records come back
// in the order they were made (its start before its events, its end last).
// The wall clock can step back (a time sync, a resumed virtual machine), so
// a new name never takes a stamp at or before the newest one in the folder:
// it takes the millisecond after it instead.
const STAMPED = /^hook-(\d{8}T\d{9}Z)-/;

function stampOf(at) {
  return at.replace(/[-:.]/g, '');
}

function stampAfter(s) {
  const iso = `${s.slice(0, 4)}-${s.slice(4, 6)}-${s.slice(6, 8)}T${s.slice(9, 11)}:${s.slice(11, 13)}:${s.slice(13, 15)}.${s.slice(15, 18)}Z`;
  return stampOf(new Date(Date.parse(iso) + 1).toISOString());
}

function spoolName(entry, names) {
  let stamp = stampOf(entry.at);
  let newest = '';
  for (const name of names) {
    const m = STAMPED.exec(name);
    if (m && m[1] > newest) newest = m[1];
  }
  if (newest !== '' && stamp <= newest) stamp = stampAfter(newest);
  return `hook-${stamp}-${entry.index}-${entry.id}.json`;
}

// Writes `entry.body` to its file: to a temporary name that the drain does
// not pick up, synced, then renamed, so the drain never sees a partial file.
// One file per record id: the same hook input spooled twice is one file.
// Returns the path; throws on failure.
function writeSpoolFile(entry) {
  const dir = spoolDir();
  if (dir === '') throw new Error('VUDIRI_DADID_SPOOL is set but empty');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const names = fs.readdirSync(dir);
  const known = names.find((name) => name.startsWith('hook-') && name.endsWith(`-${entry.id}.json`));
  if (known) return path.join(dir, known);
  const final = path.join(dir, spoolName(entry, names));
  const tmp = path.join(dir, `.${entry.id}.${process.pid}.${crypto.randomBytes(4).toString('hex')}.tmp`);
  const fd = fs.openSync(tmp, 'wx', 0o600);
  try {
    fs.fchmodSync(fd, 0o600);
    fs.writeSync(fd, JSON.stringify(entry.body));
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
