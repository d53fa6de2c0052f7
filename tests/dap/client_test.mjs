// `vorn debug --dap` driven by the Debug Adapter Protocol's official test client
// (@vscode/debugadapter-testsupport, installed in tests/dap by scripts/setup --tests), as
// an editor drives it: breakpoints, stepping, the stack, variables, evaluation, output
// and the end of the program, on scripts whose lines hold non-ASCII text.
//   node client_test.mjs PATH/TO/vorn
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const vorn = process.argv[2];
if (!vorn || !fs.existsSync(vorn)) {
  console.error(`FAIL no vorn binary given (got ${vorn})`);
  process.exit(1);
}
let DebugClient;
try {
  ({ DebugClient } = createRequire(import.meta.url)('@vscode/debugadapter-testsupport'));
} catch (err) {
  // Never a skip: without the client nothing here is tested.
  console.error(`FAIL the test client is not installed (${err.message}): run scripts/setup --tests`);
  process.exit(1);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), `vorn-dap-${process.pid}-`));
after(() => fs.rmSync(dir, { recursive: true, force: true }));

function script(name, lines) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, lines.join('\n') + '\n');
  return file;
}

const greet = script('greet.vorn', [
  'fn greet(name) {', //                 1
  '    msg := "héllo, " + name', //      2
  '    return msg', //                   3
  '}', //                                4
  '', //                                 5
  'fn main() {', //                      6
  '    city := "Zürich ☃"', //           7
  '    mut n := 41', //                  8
  '    n = n + 1', //                    9
  '    words := greet(city)', //         10
  '    println(words)', //               11
  '    say("done ✓", n)', //             12
  '}',
]);

const failing = script('failing.vorn', [
  'fn main() {', //                      1
  '    items := ["ä", "ö"]', //          2
  '    say(items[5])', //                3
  '}',
]);

// What a response or an event may hold: the protocol's members and nothing else.
const allowed = {
  response: new Set(['seq', 'type', 'request_seq', 'success', 'command', 'message', 'body']),
  event: new Set(['seq', 'type', 'event', 'body']),
};

// A client on a new adapter; every message it receives is kept to be checked at the end.
async function start() {
  const dc = new DebugClient('/bin/sh', path.join(here, 'adapter.sh'), 'vorn', {
    env: { ...process.env, VORN: vorn },
  });
  dc.defaultTimeout = 30000;
  const received = [];
  const dispatch = dc.dispatch.bind(dc);
  dc.dispatch = (body) => {
    received.push(JSON.parse(body));
    dispatch(body);
  };
  await dc.start();
  return { dc, received };
}

// Every message numbered in the order it arrived, from 1, with only the protocol's members.
function checkMessages(received) {
  assert.ok(received.length > 0);
  received.forEach((m, i) => {
    assert.equal(m.seq, i + 1, JSON.stringify(m));
    assert.ok(allowed[m.type], JSON.stringify(m));
    for (const key of Object.keys(m)) assert.ok(allowed[m.type].has(key), `${key} in ${JSON.stringify(m)}`);
  });
}

// The first of the named events, leaving no listener or timer behind.
function firstOf(dc, names) {
  return new Promise((resolve) => {
    const handlers = names.map((name) => [
      name,
      (event) => {
        for (const [n, h] of handlers) dc.removeListener(n, h);
        resolve(event);
      },
    ]);
    for (const [n, h] of handlers) dc.once(n, h);
  });
}

async function locals(dc, frameId) {
  const scopes = await dc.scopesRequest({ frameId });
  const vars = await dc.variablesRequest({ variablesReference: scopes.body.scopes[0].variablesReference });
  return vars.body.variables.map((v) => `${v.name}=${v.value}:${v.type}`);
}

async function step(dc, request, line) {
  const [, stack] = await Promise.all([request({ threadId: 1 }), dc.assertStoppedLocation('step', { path: greet, line })]);
  return stack.body.stackFrames;
}

test('breakpoint, stack, variables, evaluation, stepping, output and the end', async () => {
  const { dc, received } = await start();
  let disconnected = false;
  try {
    // The editor's order: breakpoints as soon as "initialized" arrives, beside the launch.
    await dc.hitBreakpoint({ program: greet }, { path: greet, line: 2 });
    const stack = await dc.stackTraceRequest({ threadId: 1 });
    assert.equal(stack.body.totalFrames, 2);
    assert.deepEqual(
      stack.body.stackFrames.map((f) => [f.name, f.line, f.column, f.source.name, f.source.path]),
      [
        ['greet', 2, 1, 'greet.vorn', greet],
        ['main', 10, 1, 'greet.vorn', greet],
      ],
    );
    const threads = await dc.threadsRequest();
    assert.deepEqual(threads.body.threads, [{ id: 1, name: 'main' }]);
    const top = stack.body.stackFrames[0].id;
    // msg is not assigned yet, so it is not shown.
    assert.deepEqual(await locals(dc, top), ['name=Zürich ☃:str']);
    const name = await dc.evaluateRequest({ expression: 'name', frameId: top, context: 'watch' });
    assert.equal(name.body.result, 'Zürich ☃');
    assert.equal(name.body.type, 'str');

    let frames = await step(dc, dc.nextRequest.bind(dc), 3);
    assert.deepEqual(await locals(dc, frames[0].id), ['msg=héllo, Zürich ☃:str', 'name=Zürich ☃:str']);
    frames = await step(dc, dc.stepOutRequest.bind(dc), 10);
    assert.equal(frames.length, 1);
    await step(dc, dc.nextRequest.bind(dc), 11);
    await Promise.all([dc.assertOutput('stdout', 'héllo, Zürich ☃\n'), step(dc, dc.nextRequest.bind(dc), 12)]);
    frames = (await dc.stackTraceRequest({ threadId: 1 })).body.stackFrames;
    assert.deepEqual(await locals(dc, frames[0].id), ['city=Zürich ☃:str', 'n=42:int', 'words=héllo, Zürich ☃:str']);

    const [, , exited] = await Promise.all([
      dc.continueRequest({ threadId: 1 }),
      dc.assertOutput('stdout', 'done ✓ 42\n'),
      dc.waitForEvent('exited'),
      dc.waitForEvent('terminated'),
    ]);
    assert.equal(exited.body.exitCode, 0);
    const bye = await dc.disconnectRequest({});
    assert.equal(bye.command, 'disconnect');
    disconnected = true;
    checkMessages(received);
  } finally {
    // After its disconnect the adapter has ended by itself.
    if (!disconnected) await dc.stop();
  }
});

test('stop on entry, then one stop per line into a call and out of it', async () => {
  const { dc, received } = await start();
  try {
    await Promise.all([
      dc.configurationSequence(),
      dc.launch({ program: greet, stopOnEntry: true }),
      dc.assertStoppedLocation('entry', { path: greet, line: 7 }),
    ]);
    const lines = [];
    for (;;) {
      const next = (await Promise.all([firstOf(dc, ['stopped', 'terminated']), dc.stepInRequest({ threadId: 1 })]))[0];
      if (next.event === 'terminated') break;
      const frames = (await dc.stackTraceRequest({ threadId: 1 })).body.stackFrames;
      lines.push(`${frames[0].name}:${frames[0].line}`);
      assert.equal(next.body.reason, 'step');
    }
    // Back from greet the rest of line 10 runs without a second stop there.
    assert.deepEqual(lines, ['main:8', 'main:9', 'main:10', 'greet:2', 'greet:3', 'main:11', 'main:12']);
    checkMessages(received);
  } finally {
    await dc.stop();
  }
});

test('a runtime error stops at the failing line before the program ends', async () => {
  const { dc, received } = await start();
  try {
    const [, , stopped] = await Promise.all([
      dc.configurationSequence(),
      dc.launch({ program: failing }),
      dc.waitForEvent('stopped'),
    ]);
    assert.equal(stopped.body.reason, 'exception');
    assert.match(stopped.body.text, /failing\.vorn:3: index 5 out of range \(list has 2 elements\)/);
    const frames = (await dc.stackTraceRequest({ threadId: 1 })).body.stackFrames;
    assert.equal(frames[0].line, 3);
    assert.deepEqual(await locals(dc, frames[0].id), ['items=[ä, ö]:list']);
    const [, , exited] = await Promise.all([
      dc.continueRequest({ threadId: 1 }),
      dc.assertOutput('stderr', `${failing}:3: index 5 out of range (list has 2 elements)\n`),
      dc.waitForEvent('exited'),
      dc.waitForEvent('terminated'),
    ]);
    assert.equal(exited.body.exitCode, 1);
    checkMessages(received);
  } finally {
    await dc.stop();
  }
});

test('lines and columns from 0 when the client counts so', async () => {
  const { dc, received } = await start();
  try {
    await dc.initializeRequest({ adapterID: 'vorn', linesStartAt1: false, columnsStartAt1: false, pathFormat: 'path' });
    await dc.launchRequest({ program: greet });
    // Line 8 counted from 0 is "n = n + 1".
    const set = await dc.setBreakpointsRequest({ source: { path: greet }, breakpoints: [{ line: 8 }] });
    assert.deepEqual(set.body.breakpoints.map((b) => [b.verified, b.line]), [[true, 8]]);
    const [, stack] = await Promise.all([
      dc.configurationDoneRequest(),
      dc.assertStoppedLocation('breakpoint', { path: greet, line: 8, column: 0 }),
    ]);
    assert.equal(stack.body.stackFrames[0].name, 'main');
    const n = await dc.evaluateRequest({ expression: 'n' });
    assert.equal(n.body.result, '41');
    checkMessages(received);
  } finally {
    await dc.stop();
  }
});

test('refusals: a breakpoint past the end, a script that does not parse', async () => {
  const { dc, received } = await start();
  try {
    await dc.initializeRequest();
    const set = await dc.setBreakpointsRequest({ source: { path: greet }, breakpoints: [{ line: 99 }, { line: 12 }] });
    assert.deepEqual(set.body.breakpoints.map((b) => [b.verified, b.line, b.message]), [
      [false, 99, 'greet.vorn has no line 99 (it has 13)'],
      [true, 12, undefined],
    ]);
    const broken = script('broken.vorn', ['fn main() {', '    say("ß"', '}']);
    await assert.rejects(dc.launchRequest({ program: broken }), /^Error: parse: /);
    checkMessages(received);
  } finally {
    await dc.stop();
  }
});
