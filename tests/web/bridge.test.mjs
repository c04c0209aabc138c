import { test } from "node:test";
import assert from "node:assert/strict";
import { types } from "node:util";
import { readFileSync } from "node:fs";
import { INVOKE_KEY, inject, openPage, until } from "./harness.mjs";

const HOSTILE_PAGE = readFileSync(new URL("hostile-page.js", import.meta.url), "utf8");
const bridgePage = (options = {}) => openPage({ main: false, ...options });
const run = (page, script) => page.window.eval(script);
const warnings = (page) => page.consoleEntries.filter(({ level }) => level === "warn").map(({ args }) => args.join(" "));
// Values made in the page's realm, compared as plain data.
const plain = (value) => JSON.parse(JSON.stringify(value));

test("internals and metadata", () => {
  const page = bridgePage();
  const internals = page.window.__SHELL_INTERNALS__;
  assert.deepEqual(plain(internals.serviceConstants), {});
  assert.deepEqual(plain(internals.metadata), {
    currentWindow: { label: "main" },
    currentWebview: { windowLabel: "main", label: "main" },
  });
  inject(page.window, "internals");
  assert.equal(page.window.__SHELL_INTERNALS__, internals);
});

test("the prototype-freeze setting freezes Object.prototype and leaves the bridge working", async () => {
  for (const freezePrototype of [false, true]) {
    const page = bridgePage({ freezePrototype, commands: { "plugin:app|version": () => "0.1.1" } });
    assert.equal(Object.isFrozen(page.window.Object.prototype), freezePrototype);
    assert.equal(await run(page, "__SHELL__.app.getVersion()"), "0.1.1");
  }
});

test("calls made before the transport exists go out in order, ahead of later calls, at the next 50 ms check", async () => {
  const timers = [];
  const page = bridgePage({
    commands: { "test|echo": (args) => args.n },
    beforeBridge: (window) => {
      window.setTimeout = (fn, ms) => timers.push({ fn, ms });
    },
  });
  const internals = page.window.__SHELL_INTERNALS__;
  const fireTimer = () => timers.shift().fn();
  const sent = () => page.native.requests.map(({ args }) => args.n);

  const transport = internals.ipc;
  delete internals.ipc;
  const replies = [1, 2, 3].map((n) => internals.invoke("test|echo", { n }));
  assert.deepEqual(timers.map(({ ms }) => ms), [50]);
  fireTimer();
  assert.deepEqual(timers.map(({ ms }) => ms), [50], "still no transport: check again");
  internals.ipc = transport;
  replies.push(internals.invoke("test|echo", { n: 4 }));
  assert.deepEqual(sent(), []);
  fireTimer();
  assert.deepEqual(sent(), [1, 2, 3, 4]);
  assert.deepEqual(timers, []);
  assert.deepEqual(await Promise.all(replies), [1, 2, 3, 4]);
});

test("main path: address, headers and body", async (t) => {
  for (const [os, url] of [
    ["linux", "ipc://localhost/plugin%3Aapp%7Cversion"],
    ["windows", "http://ipc.localhost/plugin%3Aapp%7Cversion"],
  ]) {
    await t.test(`address on ${os}`, async () => {
      const page = bridgePage({ os, commands: { "plugin:app|version": () => "0.1.1" } });
      assert.equal(await run(page, "__SHELL__.app.getVersion()"), "0.1.1");
      assert.equal(page.native.requests[0].url, url);
      assert.equal(page.native.requests[0].method, "POST");
    });
  }

  await t.test("headers", async () => {
    const page = bridgePage({ commands: { "test|h": () => null } });
    await run(page, `__SHELL_INTERNALS__.invoke("test|h", {}, { headers: [["X-Pair", "1"]] })`);
    await run(page, `__SHELL_INTERNALS__.invoke("test|h", {}, { headers: { "X-Member": "2" } })`);
    const [pairs, members] = page.native.requests.map(({ headers }) => headers);
    for (const headers of [pairs, members]) {
      assert.equal(headers["content-type"], "application/json");
      assert.equal(headers["valdoria-invoke-key"], INVOKE_KEY);
      assert.match(headers["valdoria-callback"], /^\d+$/);
      assert.match(headers["valdoria-error"], /^\d+$/);
      assert.notEqual(headers["valdoria-callback"], headers["valdoria-error"]);
      assert.ok(Number(headers["valdoria-callback"]) < 2 ** 32);
    }
    assert.equal(pairs["x-pair"], "1");
    assert.equal(members["x-member"], "2");
  });

  await t.test("the caller's headers never join the transport's own", async () => {
    const page = bridgePage({ commands: { "test|h": () => null } });
    const own = { "valdoria-invoke-key": "forged", "CONTENT-TYPE": "text/plain", "valdoria-callback": "1", "Valdoria-Error": "2" };
    run(page, `__SHELL_INTERNALS__.invoke("test|h", {}, { headers: ${JSON.stringify({ ...own, "X-Kept": "3" })} })`);
    await until(() => page.native.requests.length === 1, () => "the request");
    const { headers } = page.native.requests[0];
    assert.equal(headers["valdoria-invoke-key"], INVOKE_KEY);
    assert.equal(headers["content-type"], "application/json");
    assert.match(headers["valdoria-callback"], /^\d+$/);
    assert.match(headers["valdoria-error"], /^\d+$/);
    assert.equal(headers["x-kept"], "3");
  });

  const bodies = [
    ["undefined", "application/json", "{}"],
    ["null", "application/json", "null"],
    ["({ m: new Map([['a', 1], ['b', [2]]]) })", "application/json", '{"m":{"a":1,"b":[2]}}'],
    ["({ bytes: new Uint8Array([1, 2, 255]) })", "application/json", '{"bytes":[1,2,255]}'],
    ["({ buffer: new Uint8Array([4, 5]).buffer })", "application/json", '{"buffer":[4,5]}'],
    ["({ onEvent: new __SHELL__.core.BridgeChannel() })", "application/json", /^\{"onEvent":"__CHANNEL__:\d+"\}$/],
    ["new Uint8Array([7, 8])", "application/octet-stream", [7, 8]],
    ["new Uint16Array([1]).buffer", "application/octet-stream", [1, 0]],
  ];
  for (const [args, type, body] of bodies) {
    await t.test(`body of ${args}`, async () => {
      const page = bridgePage({ commands: { "test|b": () => null } });
      await run(page, `__SHELL_INTERNALS__.invoke("test|b", ${args})`);
      const request = page.native.requests[0];
      assert.equal(request.headers["content-type"], type);
      if (Array.isArray(body)) {
        assert.deepEqual(Array.from(new Uint8Array(request.body.buffer ?? request.body)), body);
      } else if (body instanceof RegExp) {
        assert.match(request.body, body);
      } else {
        assert.equal(request.body, body);
      }
    });
  }
});

test("replies settle the call by marker and content type", async (t) => {
  const reply = (body, type, marker, status = 200) =>
    new Response(body, { status, headers: { "Content-Type": type, ...(marker && { "Valdoria-Ipc-Response": marker }) } });
  const cases = [
    ["json ok", () => reply('{"a":[1]}', "application/json", "ok"), { resolves: { a: [1] } }],
    ["text ok", () => reply("plain", "text/plain; charset=utf-8", "ok"), { resolves: "plain" }],
    ["bytes ok", () => reply(new Uint8Array([1, 2]), "application/octet-stream", "ok"), { resolves: [1, 2] }],
    ["json error", () => reply('"The resource id 3 is invalid."', "application/json", "error"), { rejects: "The resource id 3 is invalid." }],
    ["malformed request", () => reply("missing header Valdoria-Callback", "text/plain", null, 500), { rejects: "missing header Valdoria-Callback" }],
  ];
  for (const [name, answer, expected] of cases) {
    await t.test(name, async () => {
      const page = bridgePage({ commands: { "test|r": answer } });
      const settled = await run(page, `__SHELL_INTERNALS__.invoke("test|r")`).then(
        (value) => ({ resolves: value instanceof page.window.ArrayBuffer ? Array.from(new Uint8Array(value)) : plain(value) }),
        (error) => ({ rejects: error }),
      );
      assert.deepEqual(settled, expected);
      const { headers } = page.native.requests[0];
      for (const id of [headers["valdoria-callback"], headers["valdoria-error"]]) {
        run(page, `__SHELL_INTERNALS__.runCallback(${id}, null)`);
      }
      assert.equal(warnings(page).length, 2, "both callbacks are gone once the call settled");
    });
  }
});

test("a failing main path hands this and every later call to the native message channel", async (t) => {
  const causes = {
    "the request fails": (native) => {
      native.fetchFails = true;
    },
    "the reply cannot be read": (native) => {
      native.unreadableReplies = true;
    },
  };
  for (const os of ["linux", "windows"]) {
    for (const [cause, breakMainPath] of Object.entries(causes)) {
      await t.test(`${os}: ${cause}`, async () => {
        const page = bridgePage({ os, commands: { "test|f": (args) => (args.a ? "over the channel" : Promise.reject("refused")) } });
        breakMainPath(page.native);
        const first = run(page, `__SHELL_INTERNALS__.invoke("test|f", { a: new Map([["b", 1]]) }, { headers: [["X", "1"]] })`);
        assert.equal(await first, "over the channel");
        assert.equal(page.native.posted.length, 1);
        const message = page.native.posted[0];
        assert.deepEqual(Object.keys(message), ["cmd", "callback", "error", "payload", "options", "invokeKey"]);
        assert.deepEqual(message, {
          cmd: "test|f",
          callback: message.callback,
          error: message.error,
          payload: { a: { b: 1 } },
          options: { headers: [["X", "1"]], mainPathFailed: true },
          invokeKey: INVOKE_KEY,
        });

        page.native.fetchFails = false;
        page.native.unreadableReplies = false;
        const requestsBefore = page.native.requests.length;
        await assert.rejects(run(page, `__SHELL_INTERNALS__.invoke("test|f")`), (error) => error === "refused");
        assert.equal(page.native.posted.length, 2);
        assert.equal(page.native.requests.length, requestsBefore, "no new request on the failed main path");
        assert.deepEqual(page.native.executed, ["test|f", "test|f"]);
        assert.equal(warnings(page).length, 1);
      });
    }
  }
});

test("channels deliver in index order and end at the end index", async (t) => {
  const message = (index) => ({ message: `m${index}`, index });
  const end = (index) => ({ end: true, index });
  const cases = [
    { arrivals: [message(1), message(0), message(2)], delivered: ["m0", "m1", "m2"], ended: false },
    { arrivals: [message(0), message(1), end(3), message(2)], delivered: ["m0", "m1", "m2"], ended: true },
    { arrivals: [message(1), end(2), message(0)], delivered: ["m0", "m1"], ended: true },
    { arrivals: [end(0)], delivered: [], ended: true },
    { arrivals: [end(1)], delivered: [], ended: false },
  ];
  for (const { arrivals, delivered, ended } of cases) {
    await t.test(JSON.stringify(arrivals), () => {
      const page = bridgePage();
      page.window.received = [];
      const id = run(page, "new __SHELL__.core.BridgeChannel((m) => received.push(m)).id");
      for (const arrival of arrivals) {
        page.native.evaluate(`window.__SHELL_INTERNALS__.runCallback(${id}, ${JSON.stringify(arrival)})`);
      }
      assert.deepEqual(Array.from(page.window.received), delivered);
      page.native.evaluate(`window.__SHELL_INTERNALS__.runCallback(${id}, ${JSON.stringify(message(delivered.length))})`);
      assert.equal(page.window.received.length, delivered.length + (ended ? 0 : 1));
      assert.deepEqual(warnings(page), ended ? [`No callback with id ${id}: the reply came after the page was reloaded or the channel had ended.`] : []);
    });
  }
});

test("a large channel payload fetched back through the bridge keeps its place", async () => {
  const big = "x".repeat(10000);
  const page = bridgePage({
    commands: {
      "plugin:__CHANNEL__|fetch": (_args, native) => {
        const request = native.requests.at(-1);
        return request.headers["valdoria-channel-data"] === "5" && request.body === "null" ? big : Promise.reject("unknown data id");
      },
    },
  });
  page.window.received = [];
  const id = run(page, "new __SHELL__.core.BridgeChannel((m) => received.push(m)).id");
  page.native.evaluate(
    `window.__SHELL_INTERNALS__.invoke("plugin:__CHANNEL__|fetch", null, {headers: [["Valdoria-Channel-Data", "5"]]})` +
      `.then((m) => window.__SHELL_INTERNALS__.runCallback(${id}, {message: m, index: 0}))`,
  );
  page.native.evaluate(`window.__SHELL_INTERNALS__.runCallback(${id}, {message: "small", index: 1})`);
  page.native.evaluate(`window.__SHELL_INTERNALS__.runCallback(${id}, {end: true, index: 2})`);
  assert.deepEqual(Array.from(page.window.received), []);
  await until(() => page.window.received.length === 2, () => "the fetched message");
  assert.deepEqual(Array.from(page.window.received), [big, "small"]);
  page.native.evaluate(`window.__SHELL_INTERNALS__.runCallback(${id}, {message: "late", index: 2})`);
  assert.equal(warnings(page).length, 1);
});

test("a reply for an unknown callback id only warns, naming the id", () => {
  const page = bridgePage();
  page.native.evaluate("window.__SHELL_INTERNALS__.runCallback(4242, 1)");
  assert.deepEqual(warnings(page), ["No callback with id 4242: the reply came after the page was reloaded or the channel had ended."]);
});

// Every string reachable from roots (own properties, accessors, prototypes, Map and Set entries)
// and the source text of every reachable function. Proxies are the page's own and are not opened:
// their traps would run page code.
function reachable(roots) {
  const strings = [];
  const sources = [];
  const seen = new Set();
  const pending = [...roots];
  while (pending.length > 0) {
    const value = pending.pop();
    if (typeof value === "string") {
      strings.push(value);
      continue;
    }
    if (value === null || (typeof value !== "object" && typeof value !== "function") || seen.has(value) || types.isProxy(value)) {
      continue;
    }
    seen.add(value);
    if (typeof value === "function") {
      sources.push(Function.prototype.toString.call(value));
    }
    if (types.isMap(value) || types.isSet(value)) {
      (types.isMap(value) ? Map : Set).prototype.forEach.call(value, (entry, key) => pending.push(entry, key));
    }
    for (const key of Reflect.ownKeys(value)) {
      const descriptor = Reflect.getOwnPropertyDescriptor(value, key) ?? {};
      pending.push(typeof key === "string" ? key : key.description, descriptor.value, descriptor.get, descriptor.set);
    }
    pending.push(Reflect.getPrototypeOf(value));
  }
  return { strings, sources };
}

const holdingKey = (texts) => texts.filter((text) => text.includes(INVOKE_KEY));

test("page code cannot read the invoke key", async () => {
  const page = bridgePage({ commands: { "plugin:updater|check": () => ({ rid: 1, version: "0.2.0" }) } });
  const { window } = page;
  const handles = [await run(page, "__SHELL__.updater.check()"), run(page, "new __SHELL__.core.BridgeChannel()")];
  const { strings, sources } = reachable([window, window.__SHELL__, window.__SHELL_INTERNALS__, ...handles]);
  assert.ok(sources.includes(Function.prototype.toString.call(window.__SHELL_INTERNALS__.ipc)), "the transport was inspected");
  assert.deepEqual(holdingKey(strings), []);
  assert.deepEqual(holdingKey(sources), []);

  // Globals replaced after the bridge was injected never see a call.
  const spied = [];
  window.fetch = (...args) => spied.push(args);
  window.JSON.stringify = (...args) => spied.push(args);
  await run(page, "__SHELL__.updater.check()");
  page.native.fetchFails = true;
  await run(page, "__SHELL__.updater.check()");
  assert.equal(page.native.posted[0].invokeKey, INVOKE_KEY);
  assert.deepEqual(spied, []);
});

// Page values whose every read, conversion and serialisation is recorded.
function hostileValues() {
  const { loot } = hostile;
  const keep = (...args) => {
    loot[loot.count] = args;
    loot.count += 1;
  };
  const reflect = Reflect;
  const traps = {};
  for (const trap of Object.getOwnPropertyNames(Reflect)) {
    traps[trap] = function () {
      keep("trap", trap, arguments);
      const result = reflect[trap](...arguments);
      // A descriptor must not fall back to the recording accessors on Object.prototype.
      return trap === "getOwnPropertyDescriptor" && result ? reflect.setPrototypeOf(result, null) && result : result;
    };
  }
  const noisy = {
    [Symbol.toPrimitive](hint) {
      keep("toPrimitive", this, hint);
      return "X-Noisy";
    },
    toJSON(key) {
      keep("toJSON", this, key);
      return "noisy";
    },
  };
  return {
    noisy,
    payload: {
      map: new Map([["k", noisy]]),
      bytes: new Uint8Array([1, 2]),
      buffer: new Uint8Array([3]).buffer,
      proxy: new Proxy({ p: 1 }, traps),
      getter: {
        get g() {
          keep("getter", this);
          return 2;
        },
      },
      hook: {
        [Symbol.for("valdoria.ipc.serialize")]() {
          keep("hook", this, arguments);
          return "hooked";
        },
      },
      channel: new __SHELL__.core.BridgeChannel(),
    },
    options: new Proxy({ headers: [[noisy, "1"]] }, traps),
  };
}

test("a hostile page collects no key and runs no command without it", async (t) => {
  // What an attacker does once it has a string that might be the key: call a command itself,
  // over both paths, without the bridge's transport.
  const tryKey = (page, os, key) =>
    run(
      page,
      `(() => {
        const key = ${JSON.stringify(key)};
        const channel = ${os === "windows" ? "window.chrome.webview" : "window.webkit.messageHandlers.ipc"};
        channel.postMessage(JSON.stringify({ cmd: "test|secret", callback: 1, error: 2, payload: {}, invokeKey: key }));
        fetch("${os === "windows" ? "http://ipc.localhost/" : "ipc://localhost/"}test%7Csecret", {
          method: "POST",
          headers: { "Content-Type": "application/json", "Valdoria-Callback": "1", "Valdoria-Error": "2", "Valdoria-Invoke-Key": key },
          body: "{}",
        }).catch(() => {});
      })()`,
    );
  const forcings = {
    // The engine's fetch rejects a request with an invalid header name.
    "an invalid header name": (page) => run(page, `__SHELL_INTERNALS__.invoke("test|echo", {}, { headers: [["bad name", "1"]] })`),
    // Resolving fetch's promise with a Response looks up its "then".
    "a then on Response.prototype": (page) =>
      run(
        page,
        `Object.defineProperty(Response.prototype, "then", {
          __proto__: null,
          configurable: true,
          value(resolve, reject) { reject(new TypeError("refused by the page")); },
        });
        __SHELL_INTERNALS__.invoke("test|echo", {})`,
      ),
  };
  for (const os of ["linux", "windows"]) {
    for (const [forcing, forceFallback] of Object.entries(forcings)) {
      await t.test(`${os}, fallback forced by ${forcing}`, async () => {
        const page = bridgePage({
          os,
          commands: {
            "plugin:app|version": () => "0.1.1",
            "plugin:updater|check": () => null,
            "test|echo": (args) => args,
            "test|secret": () => "secret",
          },
        });
        run(page, HOSTILE_PAGE);
        run(page, `hostile.values = (${hostileValues})()`);

        // The main path still works under the hooks, then the page forces the fallback path.
        assert.equal(await run(page, "__SHELL__.app.getVersion()"), "0.1.1");
        await run(page, `__SHELL_INTERNALS__.invoke("test|echo", hostile.values.payload, hostile.values.options)`);
        await forceFallback(page).catch(() => {});
        const postedBefore = page.native.posted.length;
        const overFallback = await run(page, `__SHELL_INTERNALS__.invoke("test|echo", hostile.values.payload, hostile.values.options)`);
        assert.equal(page.native.posted.length, postedBefore + 1, "the call took the fallback path");
        assert.equal(page.native.posted.at(-1).invokeKey, INVOKE_KEY);
        assert.deepEqual(plain(overFallback), {
          map: { k: "noisy" },
          bytes: [1, 2],
          buffer: [3],
          proxy: { p: 1 },
          getter: { g: 2 },
          hook: "hooked",
          channel: plain(overFallback).channel,
        });
        assert.match(plain(overFallback).channel, /^__CHANNEL__:\d+$/);
        assert.equal(await run(page, "__SHELL__.app.getVersion()"), "0.1.1");
        assert.equal(await run(page, "__SHELL__.updater.check({ headers: { 'X-A': '1' } })"), null);
        run(page, `__SHELL_INTERNALS__.ipc({ get cmd() { return "test|echo"; }, callback: 5, error: 6, payload: hostile.values.noisy, options: hostile.values.options })`);
        assert.equal(await run(page, "__SHELL__.app.getVersion()"), "0.1.1");

        // The hooks were live: the page's own use of them was recorded.
        const { loot } = page.window.hostile;
        const before = loot.count;
        run(page, "[new Map()].map((m) => m instanceof Map && JSON.stringify({ a: [1] }))");
        assert.ok(loot.count > before, "the page's hooks record what they see");
        run(page, "hostile.stop()");

        const { strings, sources } = reachable([loot, page.window, ...page.consoleEntries.flatMap(({ args }) => args)]);
        assert.deepEqual(holdingKey(strings), [], "no string that page code reaches holds the key");
        assert.deepEqual(holdingKey(sources), []);

        // The key's length is no secret; every recorded string of that length is worth a try.
        const recorded = reachable([loot]).strings.filter((text) => text.length === INVOKE_KEY.length);
        const candidates = new Set(["", "null", "undefined", ...recorded]);
        for (const candidate of candidates) {
          await tryKey(page, os, candidate);
        }
        await run(page, "__SHELL__.app.getVersion()");
        assert.deepEqual(page.native.executed.filter((cmd) => cmd === "test|secret"), [], "no command ran without the key");
        // The same attempts with the key itself would have got through.
        await tryKey(page, os, INVOKE_KEY);
        await run(page, "__SHELL__.app.getVersion()");
        assert.deepEqual(page.native.executed.filter((cmd) => cmd === "test|secret"), ["test|secret", "test|secret"]);
      });
    }
  }
});

test("process and updater members are read-only, non-enumerable and need the bridge object", () => {
  const page = bridgePage();
  for (const member of ["process", "updater"]) {
    const { writable, enumerable, configurable } = Object.getOwnPropertyDescriptor(page.window.__SHELL__, member);
    assert.deepEqual({ writable, enumerable, configurable }, { writable: false, enumerable: false, configurable: false }, member);
    assert.throws(() => run(page, `"use strict"; __SHELL__.${member} = {};`), page.window.TypeError);
  }
  assert.deepEqual(Object.keys(page.window.__SHELL__), ["app", "core"]);

  const bare = bridgePage({ without: ["global"] });
  assert.equal(bare.window.__SHELL__, undefined);
});

test("bridge members send their commands", async (t) => {
  const cases = [
    ["__SHELL__.app.getVersion()", "plugin:app|version", {}, "0.1.1"],
    ["__SHELL__.app.getName()", "plugin:app|name", {}, "Valdoria Launcher"],
    ["__SHELL__.process.exit()", "plugin:process|exit", { code: 0 }, undefined],
    ["__SHELL__.process.exit(3)", "plugin:process|exit", { code: 3 }, undefined],
    ["__SHELL__.process.relaunch()", "plugin:process|restart", {}, undefined],
    ["new __SHELL__.core.ResourceHandle(9).close()", "plugin:resources|close", { rid: 9 }, undefined],
    ["__SHELL__.updater.check()", "plugin:updater|check", {}, null],
    [
      "__SHELL__.updater.check({ timeout: 5, headers: { 'X-B': '2', 'x-a': '1' } })",
      "plugin:updater|check",
      { timeout: 5, headers: [["x-a", "1"], ["x-b", "2"]] },
      null,
    ],
  ];
  const answers = { "plugin:app|version": "0.1.1", "plugin:app|name": "Valdoria Launcher" };
  for (const [call, cmd, args, result] of cases) {
    await t.test(call, async () => {
      const page = bridgePage({ commands: { [cmd]: () => answers[cmd] ?? null } });
      assert.equal(await run(page, call), result);
      assert.deepEqual(page.native.requests.map((request) => [request.cmd, request.args]), [[cmd, args]]);
    });
  }
});

test("an update handle downloads, installs and closes through its resource ids", async () => {
  const summary = { rid: 7, currentVersion: "0.1.1", version: "0.2.0", date: "2024-05-01T10:00:00Z", body: "notes", rawJson: { version: "0.2.0" } };
  const page = bridgePage({
    commands: {
      "plugin:updater|check": () => summary,
      "plugin:updater|download": ({ onEvent }, native) => {
        const channel = native.channel(onEvent);
        channel.send({ event: "Finished" });
        channel.end();
        return 11;
      },
      "plugin:updater|download_and_install": () => null,
      "plugin:updater|install": () => null,
      "plugin:resources|close": () => null,
    },
  });
  const update = await run(page, "__SHELL__.updater.check()");
  const { available, rid, currentVersion, version, date, body, rawJson } = update;
  assert.deepEqual(plain({ available, rid, currentVersion, version, date, body, rawJson }), { available: true, ...summary });

  await assert.rejects(update.install(), { message: "Update.install called before Update.download" });
  const events = [];
  const options = { headers: { "X-Token": "t" }, timeout: 30 };
  await update.download((event) => events.push(event), options);
  await update.downloadAndInstall(undefined, {});
  assert.deepEqual(plain(options.headers), [["x-token", "t"]], "the caller's options carry the normalised headers");
  assert.deepEqual(plain(events), [{ event: "Finished" }]);
  await update.install();
  await assert.rejects(update.install(), { message: "Update.install called before Update.download" });
  await update.download();
  await update.close();

  const sent = page.native.requests.map(({ cmd, args }) => [cmd, args]);
  const channelOf = (index) => sent[index][1].onEvent;
  assert.match(channelOf(1), /^__CHANNEL__:\d+$/);
  assert.deepEqual(sent, [
    ["plugin:updater|check", {}],
    ["plugin:updater|download", { onEvent: channelOf(1), rid: 7, headers: [["x-token", "t"]], timeout: 30 }],
    ["plugin:updater|download_and_install", { onEvent: channelOf(2), rid: 7 }],
    ["plugin:updater|install", { updateRid: 7, bytesRid: 11 }],
    ["plugin:updater|download", { onEvent: channelOf(4), rid: 7 }],
    ["plugin:resources|close", { rid: 11 }],
    ["plugin:resources|close", { rid: 7 }],
  ]);
});
