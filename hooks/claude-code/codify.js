#!/usr/bin/env node
'use strict';
// Answers the daemon's codify proposal: accept writes the rule into the
// rules block of ~/.claude/CLAUDE.md (the daemon does the writing), dismiss
// stops the daemon from proposing it again. Uses the control token.
//
//   node codify.js accept "<rule>"
//   node codify.js dismiss "<rule>"
//
// Exit status: 0 when the daemon took it, 1 when it did not or could not be
// reached, 2 for a wrong command line.

const { loadSettings, postJson, baseUrl } = require('./lib/daemon');

const ROUTES = { accept: '/patterns/codify', dismiss: '/patterns/dismiss' };

function usage(problem) {
  process.stderr.write(
    `codify: ${problem}\nusage: node codify.js accept "<rule>"   write the rule into your CLAUDE.md rules block\n` +
      `       node codify.js dismiss "<rule>"  never propose this rule again\n`,
  );
  process.exitCode = 2;
}

// The daemon's message in an error answer ({"error": ...} or plain text).
function errorText(body) {
  try {
    const parsed = JSON.parse(body);
    if (parsed && typeof parsed.error === 'string') return parsed.error;
  } catch {
    // plain text
  }
  return body.trim();
}

function fail(message) {
  process.stderr.write(`codify: ${message}\n`);
  process.exitCode = 1;
}

async function main(argv) {
  const [action, rule, ...rest] = argv;
  if (!ROUTES[action]) return usage(action ? `unknown action ${JSON.stringify(action)}` : 'no action given');
  if (rule === undefined || rest.length > 0) return usage('give the rule as one quoted argument');
  if (rule.trim() === '') return usage('the rule is empty');

  const settings = loadSettings('control');
  const route = ROUTES[action];
  const url = `${baseUrl(settings)}${route}`;
  if (!settings.token) {
    const where = settings.configError ? `${settings.configError} at ${settings.configFile}` : `no control_token in ${settings.configFile}`;
    return fail(
      `${where}. The pattern routes need the daemon's control token: add control_token to the configuration ` +
        `(or set DADID_CONTROL_TOKEN to it), restart the daemon if you changed the file, and run this again.`,
    );
  }

  const answer = await postJson(settings, route, { rule }, 10000);
  if (answer.error !== undefined) {
    return fail(
      `no daemon answered at ${baseUrl(settings)} (${answer.error}). Start it with scripts/run-daemon.sh ` +
        `(or daziv-ivozer serve --config ${settings.configFile}) and run this again.`,
    );
  }
  const text = errorText(answer.body);
  if (answer.status === 501) {
    return fail(
      `the daemon at ${baseUrl(settings)} does not answer POST ${route} yet (${text || 'not available yet'}); ` +
        `nothing was changed. Update the daemon to a build with pattern codifying` +
        (action === 'accept' ? ', or add the rule to ~/.claude/CLAUDE.md by hand.' : '.'),
    );
  }
  if (answer.status === 401) {
    return fail(
      `the daemon refused the control token (401). Check that control_token in ${settings.configFile} ` +
        `(or DADID_CONTROL_TOKEN) is the one the running daemon was started with.`,
    );
  }
  if (answer.status < 200 || answer.status >= 300) {
    return fail(`the daemon did not take it: ${answer.status}${text ? ` ${text}` : ''} (POST ${url}).`);
  }

  let result = {};
  try {
    result = JSON.parse(answer.body);
  } catch {
    // an answer without a body we know
  }
  if (action === 'accept') {
    const where = typeof result.path === 'string' ? result.path : 'your CLAUDE.md';
    if (result.added === true) {
      process.stdout.write(`Codified: the rule is now in the Dadid rules block of ${where}.\n`);
    } else {
      process.stdout.write(
        `Nothing to add: the rule is already in ${where} (or its Dadid rules block has no end marker). ` +
          `The proposal is marked accepted.\n`,
      );
    }
  } else {
    process.stdout.write('Dismissed: Dadid will not propose this rule again.\n');
  }
}

main(process.argv.slice(2)).catch((e) => fail(`unexpected failure: ${e && e.message ? e.message : e}`));
