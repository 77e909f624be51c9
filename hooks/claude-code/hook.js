#!/usr/bin/env node
'use strict';
// The Claude Code hook: reads one hook input on standard input and records it
// with the daemon (a session start or end, a prompt, a tool use, a stop).
// It never slows or breaks the agent: every request has a short deadline,
// what the daemon does not take goes to the spool, failures go to the hook's
// log file, and the exit status is always 0. Standard output stays empty
// except for the daemon's codify proposal, shown to the developer.
//
//   node hook.js              run as a hook (Claude Code starts it)
//   node hook.js --settings   print the hooks block for .claude/settings.json

const path = require('node:path');
const { loadSettings, logLine, postJson } = require('./lib/daemon');
const { mapHookInput } = require('./lib/records');
const { writeSpoolFile } = require('./lib/spool');

const HOOKED_EVENTS = ['SessionStart', 'UserPromptSubmit', 'PostToolUse', 'PostToolUseFailure', 'Stop', 'SessionEnd'];

function settingsBlock() {
  const command = `node ${JSON.stringify(path.resolve(__filename))}`;
  const hooks = {};
  for (const event of HOOKED_EVENTS) {
    const entry = { hooks: [{ type: 'command', command, timeout: 10 }] };
    if (event === 'PostToolUse' || event === 'PostToolUseFailure') entry.matcher = '*';
    hooks[event] = [entry];
  }
  return JSON.stringify({ hooks }, null, 2);
}

// A path as one word for a POSIX shell.
function shellWord(text) {
  return /^[A-Za-z0-9_@%+=:,./-]+$/.test(text) ? text : `'${text.replace(/'/g, `'\\''`)}'`;
}

// The daemon names the codify script by its path in the checkout, which
// only works from the checkout; the developer types it in their own
// project, so the accept and dismiss lines get this checkout's path.
function withCodifyPath(message) {
  const command = `node ${shellWord(path.join(__dirname, 'codify.js'))} `;
  return message.replace(/^( {2}(?:accept: {2}|dismiss: ))node hooks\/claude-code\/codify\.js /gm, (_, lead) => lead + command);
}

function readStdin() {
  return new Promise((resolve) => {
    if (process.stdin.isTTY) return resolve('');
    const chunks = [];
    process.stdin.on('data', (c) => chunks.push(c));
    process.stdin.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    process.stdin.on('error', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function eventPath(record) {
  return `/sessions/${encodeURIComponent(record.sessionId)}/events`;
}

// What the daemon said, in a few words for the log.
function answerText(answer) {
  if (answer.error) return answer.error;
  let detail = answer.body || '';
  try {
    const parsed = JSON.parse(detail);
    if (parsed && typeof parsed.error === 'string') detail = parsed.error;
  } catch {
    // plain text
  }
  return `${answer.status}${detail ? ` ${detail.slice(0, 300)}` : ''}`;
}

// No answer, or the daemon failing: worth keeping the event for later.
function unavailable(answer) {
  return answer.error !== undefined || answer.status >= 500;
}

async function run() {
  const settings = loadSettings('ingest');
  const raw = await readStdin();
  let input;
  try {
    input = JSON.parse(raw);
  } catch (e) {
    logLine(settings, `hook input is not JSON (${e.message}); nothing recorded`);
    return '';
  }
  const mapped = mapHookInput(input, process.env, new Date().toISOString());
  if (mapped.error) {
    logLine(settings, `${mapped.error}; nothing recorded`);
    return '';
  }
  const { deliveries } = mapped;
  if (deliveries.length === 0) return '';

  const deadline = Date.now() + 2 * settings.timeoutMs;
  let down = null;
  if (!settings.token) {
    down = settings.configError
      ? `${settings.configError} at ${settings.configFile}`
      : `no capture_token or bearer_token in ${settings.configFile}`;
  }

  const post = (urlPath, body) => {
    const left = deadline - Date.now();
    if (left <= 0) return Promise.resolve({ error: 'the hook ran out of time' });
    return postJson(settings, urlPath, body, Math.min(settings.timeoutMs, left));
  };
  const spool = (delivery, why) => {
    try {
      const file = writeSpoolFile(delivery.spool);
      logLine(settings, `${mapped.ctx.hookEvent}: daemon unavailable (${why}); spooled ${file}`);
    } catch (e) {
      logLine(settings, `${mapped.ctx.hookEvent}: daemon unavailable (${why}) and spooling failed: ${e.message}`);
    }
  };

  let output = '';
  for (const delivery of deliveries) {
    if (down) {
      spool(delivery, down);
      continue;
    }
    const isEvent = delivery.route === 'event';
    const urlPath = isEvent ? eventPath(delivery.record) : '/sessions';
    let answer = await post(urlPath, delivery.record);
    // The session began before the hooks were set up: announce it, then
    // deliver the event again.
    if (isEvent && answer.status === 404) {
      const created = await post('/sessions', mapped.sessionFor());
      if (created.status >= 200 && created.status < 300) answer = await post(urlPath, delivery.record);
      else answer = created;
    }
    if (unavailable(answer)) {
      down = answerText(answer);
      spool(delivery, down);
      continue;
    }
    if (answer.status < 200 || answer.status >= 300) {
      // A refusal would be refused again: logged, not spooled.
      logLine(settings, `${mapped.ctx.hookEvent}: daemon refused ${urlPath}: ${answerText(answer)}`);
      continue;
    }
    if (isEvent && delivery.record.kind === 'task_prompt') {
      try {
        const proposal = JSON.parse(answer.body).codifyProposal;
        if (proposal && typeof proposal.message === 'string') {
          output = JSON.stringify({ systemMessage: withCodifyPath(proposal.message), suppressOutput: true });
        }
      } catch {
        // an answer without a proposal
      }
    }
  }
  return output;
}

function finish(output) {
  const exit = () => process.exit(0);
  if (output) process.stdout.write(`${output}\n`, exit);
  else exit();
}

if (process.argv.includes('--settings')) {
  process.stdout.write(`${settingsBlock()}\n`);
} else {
  process.on('uncaughtException', (e) => {
    try {
      logLine(loadSettings('ingest'), `hook failed: ${e && e.stack ? e.stack : e}`);
    } finally {
      process.exit(0);
    }
  });
  run().then(finish, (e) => {
    logLine(loadSettings('ingest'), `hook failed: ${e && e.stack ? e.stack : e}`);
    finish('');
  });
}
