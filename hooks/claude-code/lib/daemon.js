'use strict';
// Where the daemon is and how to talk to it: the few top-level keys of its
// configuration file, the environment overrides, one HTTP POST with a hard
// deadline, and the hook's own log file. Node's library only.

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const DEFAULT_BIND_ADDR = '127.0.0.1:4321';

function homeDir() {
  return process.env.HOME || os.homedir() || '.';
}

// The daemon's default configuration path, or DADID_CONFIG.
function configPath() {
  const named = process.env.DADID_CONFIG;
  if (named) return named;
  return path.join(homeDir(), '.config', 'daziv-ivozer', 'config.toml');
}

// One TOML string value (basic or literal, single line), with a trailing
// comment allowed; undefined for anything else.
function parseTomlString(text) {
  const t = text.trim();
  if (t.startsWith("'")) {
    if (t.startsWith("'''")) return undefined;
    const end = t.indexOf("'", 1);
    return end < 0 ? undefined : t.slice(1, end);
  }
  if (!t.startsWith('"') || t.startsWith('"""')) return undefined;
  let out = '';
  for (let i = 1; i < t.length; i++) {
    const c = t[i];
    if (c === '"') return out;
    if (c !== '\\') {
      out += c;
      continue;
    }
    const e = t[++i];
    const simple = { b: '\b', t: '\t', n: '\n', f: '\f', r: '\r', '"': '"', '\\': '\\' };
    if (e in simple) {
      out += simple[e];
    } else if (e === 'u' || e === 'U') {
      const len = e === 'u' ? 4 : 8;
      const hex = t.slice(i + 1, i + 1 + len);
      if (!/^[0-9A-Fa-f]+$/.test(hex) || hex.length !== len) return undefined;
      out += String.fromCodePoint(parseInt(hex, 16));
      i += len;
    } else {
      return undefined;
    }
  }
  return undefined;
}

// The string values of `wanted` keys before the first table header. Other
// keys and value kinds are passed over: the daemon validates its own file.
function readTopLevelStrings(text, wanted) {
  const out = {};
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) continue;
    if (line.startsWith('[')) break;
    const m = /^("?)([A-Za-z0-9_-]+)\1\s*=(.*)$/.exec(line);
    if (!m || !wanted.includes(m[2])) continue;
    const value = parseTomlString(m[3]);
    if (value !== undefined) out[m[2]] = value;
  }
  return out;
}

// "host:port" or "[v6]:port"; null when it does not parse.
function splitAddr(addr) {
  const m = /^\[([^\]]+)\]:(\d+)$/.exec(addr) || /^([^:[\]]+):(\d+)$/.exec(addr);
  if (!m) return null;
  const port = Number(m[2]);
  if (!(port > 0 && port < 65536)) return null;
  return { host: m[1], port };
}

function isLoopback(host) {
  return host === 'localhost' || host === '::1' || /^127\.\d+\.\d+\.\d+$/.test(host);
}

// Everything the scripts need from the configuration file and environment.
// `tokenKind` is "ingest" (capture token, else bearer token) or "control".
function loadSettings(tokenKind) {
  const file = configPath();
  let keys = {};
  let configError = null;
  try {
    keys = readTopLevelStrings(fs.readFileSync(file, 'utf8'), [
      'bind_addr',
      'bearer_token',
      'capture_token',
      'control_token',
      'ledger_path',
    ]);
  } catch (e) {
    configError = e.code === 'ENOENT' ? 'no configuration file' : `cannot read the configuration: ${e.message}`;
  }
  const bindAddr = process.env.DADID_BIND_ADDR || keys.bind_addr || DEFAULT_BIND_ADDR;
  let token;
  if (tokenKind === 'control') {
    token = process.env.DADID_CONTROL_TOKEN || keys.control_token;
  } else {
    token = process.env.DADID_CAPTURE_TOKEN || keys.capture_token || keys.bearer_token;
  }
  // The daemon's data folder holds the ledger; a relative ledger path
  // depends on the daemon's working directory, so the default is used then.
  let dataDir = path.join(homeDir(), '.local', 'share', 'daziv-ivozer');
  if (keys.ledger_path && path.isAbsolute(keys.ledger_path)) dataDir = path.dirname(keys.ledger_path);
  const timeoutMs = Number(process.env.DADID_HOOK_TIMEOUT_MS) > 0 ? Number(process.env.DADID_HOOK_TIMEOUT_MS) : 800;
  return {
    configFile: file,
    configError,
    bindAddr,
    addr: splitAddr(bindAddr),
    token,
    logFile: process.env.DADID_HOOK_LOG || path.join(dataDir, 'claude-code-hook.log'),
    timeoutMs,
  };
}

// Appends one line to the hook's log; a log that cannot be written is
// dropped, never shown to the agent. Never pass a token here.
function logLine(settings, message) {
  try {
    fs.mkdirSync(path.dirname(settings.logFile), { recursive: true, mode: 0o700 });
    fs.appendFileSync(settings.logFile, `${new Date().toISOString()} ${message}\n`, { mode: 0o600 });
  } catch {
    // nowhere left to report it
  }
}

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });

// POSTs a JSON body. Resolves {status, body} for any answer, or {error} when
// none came before the deadline (refused, reset, timed out); never rejects.
function postJson(settings, urlPath, payload, timeoutMs) {
  return new Promise((resolve) => {
    const addr = settings.addr;
    if (!addr) return resolve({ error: `bind address ${JSON.stringify(settings.bindAddr)} does not parse` });
    if (!isLoopback(addr.host)) {
      return resolve({ error: `bind address ${settings.bindAddr} is not a loopback address; refusing to send` });
    }
    const body = Buffer.from(JSON.stringify(payload), 'utf8');
    let done = false;
    let timer = null;
    const finish = (result) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      resolve(result);
    };
    const req = http.request({
      host: addr.host,
      port: addr.port,
      method: 'POST',
      path: urlPath,
      agent,
      headers: {
        Authorization: `Bearer ${settings.token}`,
        'Content-Type': 'application/json',
        'Content-Length': body.length,
      },
    });
    timer = setTimeout(() => {
      finish({ error: `no answer within ${timeoutMs} ms` });
      req.destroy();
    }, timeoutMs);
    req.on('error', (e) => finish({ error: e.code || e.message }));
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => finish({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', (e) => finish({ error: e.code || e.message }));
    });
    req.end(body);
  });
}

function baseUrl(settings) {
  return `http://${settings.bindAddr}`;
}

module.exports = { loadSettings, logLine, postJson, baseUrl, readTopLevelStrings, splitAddr, homeDir };
