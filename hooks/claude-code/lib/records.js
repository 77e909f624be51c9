'use strict';
// Turns one Claude Code hook input into the daemon's records: the session
// (POST /sessions) or its events (POST /sessions/:id/events), each with the
// form the spool keeps for `spool-drain` to post to the same route.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

// Record caps, in bytes of UTF-8.
const CAP = {
  id: 512,
  summary: 8192,
  path: 1024,
  paths: 4096,
  label: 512, // repo, branch, title
  worktree: 2048,
  signal: 512,
};

// The same prefix the transcript capture gives Claude Code sessions, so the
// hooks and a later transcript backfill meet on one session row.
const SESSION_PREFIX = 'sess_claude_';

// Cuts `text` to at most `max` bytes of UTF-8 without splitting a character.
function cutBytes(text, max) {
  const buf = Buffer.from(String(text), 'utf8');
  if (buf.length <= max) return buf.toString('utf8');
  let cut = max;
  while (cut > 0 && (buf[cut] & 0xc0) === 0x80) cut--;
  return buf.subarray(0, cut).toString('utf8');
}

function firstLine(text) {
  const t = String(text).trim();
  const nl = t.indexOf('\n');
  return nl < 0 ? t : t.slice(0, nl).trimEnd();
}

// JSON with object keys sorted, so equal inputs hash equally whatever the
// order the agent wrote them in.
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value && typeof value === 'object') {
    return `{${Object.keys(value)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`)
      .join(',')}}`;
  }
  return JSON.stringify(value === undefined ? null : value);
}

function hash24(parts) {
  return crypto.createHash('sha256').update(parts.join('\x1f'), 'utf8').digest('hex').slice(0, 24);
}

// How far the session's transcript had grown when the hook ran. Two turns
// with the same input (the same prompt typed twice, every Stop) differ here,
// while running the hook again on the same input does not.
function transcriptMark(transcriptPath) {
  if (typeof transcriptPath !== 'string' || transcriptPath === '') return '';
  try {
    return String(fs.statSync(transcriptPath).size);
  } catch {
    return '';
  }
}

// The work tree that holds `cwd`: its root, branch and repository label
// (the folder of the main work tree, as the daemon labels repositories).
// Read from the files Git keeps, without running git.
function gitInfo(cwd) {
  if (typeof cwd !== 'string' || cwd === '' || !path.isAbsolute(cwd)) return {};
  for (let dir = cwd; ; ) {
    const dotGit = path.join(dir, '.git');
    let gitDir = null;
    try {
      const st = fs.statSync(dotGit);
      if (st.isDirectory()) {
        gitDir = dotGit;
      } else {
        const m = /^gitdir:\s*(.+?)\s*$/m.exec(fs.readFileSync(dotGit, 'utf8'));
        if (m) gitDir = path.resolve(dir, m[1]);
      }
    } catch {
      // not here; look further up
    }
    if (gitDir) return describeWorkTree(dir, gitDir);
    const parent = path.dirname(dir);
    if (parent === dir) return {};
    dir = parent;
  }
}

function describeWorkTree(root, gitDir) {
  const info = { worktree: root };
  try {
    const head = fs.readFileSync(path.join(gitDir, 'HEAD'), 'utf8').trim();
    const m = /^ref:\s*refs\/heads\/(.+)$/.exec(head);
    if (m) info.branch = m[1];
  } catch {
    // no HEAD: no branch
  }
  let common = gitDir;
  try {
    common = path.resolve(gitDir, fs.readFileSync(path.join(gitDir, 'commondir'), 'utf8').trim());
  } catch {
    // a main work tree: its Git directory is the common one
  }
  try {
    common = fs.realpathSync(common);
  } catch {
    // keep it as found
  }
  let label = path.basename(common);
  if (label === '.git') {
    label = path.basename(path.dirname(common));
  } else {
    while (label.length >= 4 && label.endsWith('.git')) label = label.slice(0, -4);
  }
  if (label) info.repo = label;
  return info;
}

// Texts the agent host puts at the start of a turn it wrote itself.
let openersCache = null;
function harnessOpeners() {
  if (openersCache) return openersCache;
  try {
    const file = path.join(__dirname, '..', '..', 'shared', 'harness-injected-openers.json');
    openersCache = JSON.parse(fs.readFileSync(file, 'utf8')).openers.filter((o) => typeof o === 'string' && o);
  } catch {
    openersCache = [];
  }
  return openersCache;
}

function matchedOpener(prompt) {
  const text = String(prompt).replace(/^\s+/u, '');
  return harnessOpeners().find((o) => text.startsWith(o));
}

const TEST_COMMAND =
  /(^|[\s;&|(])((npm|pnpm|yarn|bun)\s+(run\s+)?test\b|npx\s+(jest|vitest|mocha)\b|pytest\b|python3?\s+-m\s+(pytest|unittest)\b|go\s+test\b|cargo\s+(test|nextest)\b|ctest\b|jest\b|vitest\b|mocha\b|rspec\b|phpunit\b|tox\b|mvn\s+(\S+\s+)*test\b|(\.\/)?gradlew?\s+(\S+\s+)*test\b|make\s+(test|check)\b|(\S*\/)?test\.sh\b)/;

function isTestCommand(command) {
  return TEST_COMMAND.test(command);
}

// The exit status a tool result reports, when it says.
function exitCodeOf(hookEvent, input) {
  const response = input.tool_response;
  if (response && typeof response === 'object') {
    for (const key of ['exitCode', 'exit_code', 'returnCode', 'code']) {
      if (Number.isInteger(response[key])) return response[key];
    }
  }
  if (hookEvent === 'PostToolUseFailure') {
    if (input.is_interrupt === true) return undefined;
    const m = /(?:exit(?:ed)?(?: with)?(?: non-zero)?(?: status)?|status) code:?\s*(-?\d+)/i.exec(String(input.error ?? ''));
    return m ? Number(m[1]) : undefined;
  }
  if (response && typeof response === 'object' && response.interrupted === true) return undefined;
  return 0;
}

const FILE_TOOLS = { Write: 'write', Edit: 'edit', MultiEdit: 'edit', NotebookEdit: 'edit' };

function toolTarget(toolInput) {
  if (!toolInput || typeof toolInput !== 'object') return undefined;
  for (const key of ['command', 'file_path', 'notebook_path', 'path', 'pattern', 'url', 'query', 'description']) {
    if (typeof toolInput[key] === 'string' && toolInput[key] !== '') return toolInput[key];
  }
  return undefined;
}

// A path as the session sees it: relative to the work tree when inside it.
function workspacePath(file, git) {
  let p = String(file);
  if (git.worktree && path.isAbsolute(p)) {
    const rel = path.relative(git.worktree, p);
    if (rel && !rel.startsWith('..') && !path.isAbsolute(rel)) p = rel;
  }
  return cutBytes(p, CAP.path);
}

function sessionRecord(ctx, endedAt) {
  const s = {
    id: ctx.sessionId,
    agent: 'claude_code',
  };
  if (ctx.git.repo) s.repo = cutBytes(ctx.git.repo, CAP.label);
  if (ctx.git.branch) s.branch = cutBytes(ctx.git.branch, CAP.label);
  // Outside a Git work tree the session still ran somewhere: its folder.
  const worktree = ctx.git.worktree || (typeof ctx.input.cwd === 'string' && ctx.input.cwd ? ctx.input.cwd : undefined);
  if (worktree) s.worktreePath = cutBytes(worktree, CAP.worktree);
  s.startedAt = ctx.now;
  if (endedAt) s.endedAt = endedAt;
  // The hook sends texts as the agent gave them; nothing was redacted.
  s.redactionPolicyVersion = 'none';
  s.origin = 'capture';
  return s;
}

function eventRecord(ctx, kind, fields) {
  const e = {
    id: `ev_hook_${hash24([ctx.sessionId, ctx.hookEvent, ctx.discriminator, kind])}`,
    sessionId: ctx.sessionId,
    kind,
    observedAt: ctx.now,
  };
  if (fields.summary !== undefined) e.summary = cutBytes(fields.summary, CAP.summary);
  if (fields.exitCode !== undefined) e.exitCode = fields.exitCode;
  if (fields.testPassed !== undefined) e.testPassed = fields.testPassed;
  if (fields.filesTouched && fields.filesTouched.length) e.filesTouched = fields.filesTouched.slice(0, CAP.paths);
  if (fields.authorSignals) e.authorSignals = fields.authorSignals;
  return e;
}

// What the spool keeps of one delivery, for `spool-drain` to post to the
// same session route later: a session record, or an event with the session
// it belongs to (announced first when the daemon has not seen it).
function spoolCapture(ctx, delivery, index) {
  const isEvent = delivery.route === 'event';
  const capture = isEvent ? { event: delivery.record, session: sessionRecord(ctx) } : { session: delivery.record };
  return {
    id: isEvent ? delivery.record.id : `ev_hook_${hash24([ctx.sessionId, ctx.hookEvent, ctx.discriminator, 'session'])}`,
    at: ctx.now,
    index,
    body: { sessionCapture: capture },
  };
}

function authorSignals(input, env) {
  const signals = { host: 'claude_code' };
  if (typeof input.permission_mode === 'string') signals.permissionMode = cutBytes(input.permission_mode, CAP.signal);
  const opener = matchedOpener(input.prompt ?? '');
  if (opener) signals.matchedOpener = cutBytes(opener, CAP.signal);
  // A script that drives the agent can say who wrote its prompts.
  if (typeof env.DADID_PROMPT_AUTHOR === 'string' && env.DADID_PROMPT_AUTHOR !== '') {
    signals.declared = cutBytes(env.DADID_PROMPT_AUTHOR, CAP.signal);
  }
  return signals;
}

// One tool use is one event: what it did when the hook can tell (a
// command's result, a test run, a file written), else the call itself.
function toolEvent(ctx) {
  const input = ctx.input;
  const name = typeof input.tool_name === 'string' ? input.tool_name : 'unknown';
  const toolInput = input.tool_input && typeof input.tool_input === 'object' ? input.tool_input : {};
  const failed = ctx.hookEvent === 'PostToolUseFailure';
  let failure = '';
  if (failed && input.error !== undefined) {
    failure = `\nfailed: ${firstLine(typeof input.error === 'string' ? input.error : JSON.stringify(input.error))}`;
  }

  if (name === 'Bash' && typeof toolInput.command === 'string') {
    const command = toolInput.command;
    const exitCode = exitCodeOf(ctx.hookEvent, input);
    if (isTestCommand(command)) {
      let testPassed;
      if (exitCode !== undefined) testPassed = exitCode === 0;
      else if (failed && input.is_interrupt !== true) testPassed = false;
      return eventRecord(ctx, 'test_result', { summary: command + failure, exitCode, testPassed });
    }
    return eventRecord(ctx, 'command_result', { summary: command + failure, exitCode });
  }
  const file = toolInput.file_path ?? toolInput.notebook_path;
  if (FILE_TOOLS[name] && !failed && typeof file === 'string' && file !== '') {
    const rel = workspacePath(file, ctx.git);
    return eventRecord(ctx, 'file_touch', { summary: `${FILE_TOOLS[name]}: ${rel}`, filesTouched: [rel] });
  }
  const target = toolTarget(toolInput);
  let summary = `tool: ${name}`;
  if (target !== undefined) summary += `: ${firstLine(target)}`;
  return eventRecord(ctx, 'tool_call', { summary: summary + failure });
}

// The deliveries for one hook input, in order: {route: "session"|"event",
// record}. Empty for events this hook does not record.
function mapHookInput(input, env, now) {
  if (!input || typeof input !== 'object') return { error: 'hook input is not a JSON object' };
  const hookEvent = input.hook_event_name;
  if (typeof input.session_id !== 'string' || input.session_id === '') {
    return { error: `hook input for ${hookEvent} has no session_id` };
  }
  const sessionId = SESSION_PREFIX + input.session_id;
  if (Buffer.byteLength(sessionId, 'utf8') > CAP.id) return { error: 'session_id is longer than a session id may be' };
  const ctx = {
    input,
    hookEvent,
    sessionId,
    now,
    git: gitInfo(input.cwd),
    toolName: typeof input.tool_name === 'string' ? input.tool_name : undefined,
    discriminator: '',
  };
  const retried = [canonical(input), transcriptMark(input.transcript_path)];
  // A tool call has its own id from the agent; anything else is told apart
  // by its content and how far the transcript had grown.
  ctx.discriminator = typeof input.tool_use_id === 'string' && input.tool_use_id ? input.tool_use_id : retried.join('\x1f');

  let deliveries = [];
  switch (hookEvent) {
    case 'SessionStart':
      deliveries = [{ route: 'session', record: sessionRecord(ctx) }];
      break;
    case 'SessionEnd':
      deliveries = [{ route: 'session', record: sessionRecord(ctx, now) }];
      break;
    case 'UserPromptSubmit':
      deliveries = [
        {
          route: 'event',
          record: eventRecord(ctx, 'task_prompt', {
            summary: typeof input.prompt === 'string' ? input.prompt : '',
            authorSignals: authorSignals(input, env),
          }),
        },
      ];
      break;
    case 'PostToolUse':
    case 'PostToolUseFailure':
      deliveries = [{ route: 'event', record: toolEvent(ctx) }];
      break;
    case 'Stop':
      deliveries = [{ route: 'event', record: eventRecord(ctx, 'stop', {}) }];
      break;
    default:
      deliveries = [];
  }
  deliveries.forEach((d, index) => {
    d.spool = spoolCapture(ctx, d, index);
  });
  return { ctx, deliveries, sessionFor: () => sessionRecord(ctx) };
}

module.exports = { mapHookInput, cutBytes, isTestCommand, gitInfo, CAP, SESSION_PREFIX };
