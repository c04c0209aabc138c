// A jsdom page with the bridge scripts injected as the shell does, and a fake native side that
// answers the bridge's wire protocol from a table of command handlers. Like an engine, the fake
// reads what the page hands it with ordinary property lookups and hands back the page's own
// promises and objects, so that changes page code makes to its built-ins take effect here too.
import { readFileSync } from "node:fs";
import { JSDOM, VirtualConsole } from "jsdom";

const root = new URL("../../", import.meta.url);
const read = (path) => readFileSync(new URL(path, root), "utf8");

export const INVOKE_KEY = "rT9#x!Q.v2@k(Z]m^7/w";
const BRIDGE_SCRIPTS = ["internals", "core", "metadata", "global", "process", "updater"];
const sources = Object.fromEntries(BRIDGE_SCRIPTS.map((name) => [name, read(`src/shell/bridge/${name}.js`)]));
const mainScript = read("web/main.js");
const pageHtml = read("web/index.html");

// The native side substitutes JSON literals by plain text replacement.
function substitute(source, os, freezePrototype) {
  const values = {
    __VALDORIA_INVOKE_KEY__: INVOKE_KEY,
    __VALDORIA_OS_NAME__: os,
    __VALDORIA_FREEZE_PROTOTYPE__: freezePrototype,
    __VALDORIA_WINDOW_LABEL__: "main",
    __VALDORIA_WEBVIEW_LABEL__: "main",
  };
  return Object.entries(values).reduce((text, [name, value]) => text.replaceAll(name, JSON.stringify(value)), source);
}

export function inject(window, name, os = "linux", freezePrototype = false) {
  window.eval(substitute(sources[name], os, freezePrototype));
}

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

export const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

export async function until(predicate, describe, timeoutMs = 2000) {
  const deadline = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${describe()}`);
    }
    await tick();
  }
}

const json = (value, status) =>
  new Response(JSON.stringify(value), {
    headers: { "Content-Type": "application/json", "Valdoria-Ipc-Response": status },
  });

// The members of fetch's RequestInit, read in this order by the engine, each by an ordinary
// property lookup (so also from the init object's prototypes).
const REQUEST_INIT_MEMBERS = [
  "body", "cache", "credentials", "duplex", "headers", "integrity", "keepalive", "method", "mode",
  "priority", "redirect", "referrer", "referrerPolicy", "signal", "window",
];

// The page's own Response, as an engine gives it: its members on the prototype (which inherits
// from the page's Object.prototype), checked against the real object, and its body read into the
// page's own promises, values and buffers. Built once per page from the page's built-ins as they
// were before any page script ran.
function pageResponseClass(window) {
  const { Promise: PagePromise, Headers: PageHeaders, Uint8Array: PageUint8Array, JSON: pageJson, Object: PageObject } = window;
  const parse = pageJson.parse;
  const decoder = new TextDecoder();
  class PageResponse {
    #status;
    #headers;
    #bytes;

    constructor(status, headerPairs, bytes) {
      this.#status = status;
      this.#headers = new PageHeaders(headerPairs);
      this.#bytes = bytes;
    }

    get status() {
      return this.#status;
    }

    get headers() {
      return this.#headers;
    }

    json() {
      return this.#read((bytes) => parse(decoder.decode(bytes)));
    }

    text() {
      return this.#read((bytes) => decoder.decode(bytes));
    }

    arrayBuffer() {
      return this.#read((bytes) => new PageUint8Array(bytes).buffer);
    }

    #read(convert) {
      const bytes = this.#bytes;
      return new PagePromise((resolve) => resolve(convert(bytes)));
    }
  }
  Object.setPrototypeOf(PageResponse.prototype, PageObject.prototype);
  return PageResponse;
}

// commands: command name → (args, native) => result; a thrown or rejected value becomes the
// error reply, a returned Response is sent as it is.
class FakeNative {
  constructor(window, commands) {
    this.window = window;
    this.commands = commands;
    this.requests = [];
    this.posted = [];
    // Commands that passed the key check and reached their handler, from either path.
    this.executed = [];
    this.fetchFails = false;
    this.unreadableReplies = false;
    this.page = { Promise: window.Promise, TypeError: window.TypeError, Response: pageResponseClass(window) };
  }

  // Like the engine's fetch: a promise of the page's own, settled with the page's own values.
  fetch = (url, init) => {
    const { Promise: PagePromise, TypeError: PageTypeError, Response: PageResponse } = this.page;
    return new PagePromise((resolve, reject) => {
      this.#answer(url, init).then(
        async (response) => resolve(new PageResponse(response.status, [...response.headers], new Uint8Array(await response.arrayBuffer()))),
        (failure) => reject(new PageTypeError(failure?.message ?? String(failure))),
      );
    });
  };

  async #answer(url, init) {
    const fields = {};
    for (const member of REQUEST_INIT_MEMBERS) {
      fields[member] = init?.[member];
    }
    if (this.fetchFails) {
      throw new TypeError("Load failed");
    }
    const headers = Object.fromEntries(new Headers(fields.headers));
    const cmd = decodeURIComponent(new URL(String(url)).pathname.slice(1));
    const args = headers["content-type"] === "application/json" ? JSON.parse(fields.body) : fields.body;
    const request = { url, method: fields.method, headers, body: fields.body, cmd, args };
    this.requests.push(request);
    if (headers["valdoria-invoke-key"] !== INVOKE_KEY) {
      return new Promise(() => {});
    }
    if (this.unreadableReplies) {
      return new Response("{", { headers: { "Content-Type": "application/json", "Valdoria-Ipc-Response": "ok" } });
    }
    try {
      const value = await this.#run(cmd, args);
      return value instanceof Response ? value : json(value ?? null, "ok");
    } catch (error) {
      return json(error, "error");
    }
  }

  #run(cmd, args) {
    this.executed.push(cmd);
    const handler = this.commands[cmd] ?? (() => Promise.reject(`Command ${cmd} not found`));
    return handler(args, this);
  }

  // The native message channel: one JSON text, answered by script evaluation alone; a message
  // with the wrong key, or one that does not parse, gets no answer.
  post = (text) => {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      this.posted.push({ unreadable: text });
      return;
    }
    this.posted.push(message);
    if (message?.invokeKey !== INVOKE_KEY) {
      return;
    }
    const reply = (id, value) => this.evaluate(`window.__SHELL_INTERNALS__.runCallback(${id}, ${JSON.stringify(value ?? null)})`);
    setTimeout(async () => {
      try {
        reply(message.callback, await this.#run(message.cmd, message.payload ?? {}));
      } catch (error) {
        reply(message.error, error);
      }
    }, 0);
  };
  sent(cmd) {
    return this.requests.filter((request) => request.cmd === cmd);
  }

  // Delivers as the native side does: by evaluating a script in the page.
  evaluate(script) {
    this.window.eval(script);
  }

  channel(reference) {
    const id = Number(/^__CHANNEL__:(\d+)$/.exec(reference)[1]);
    let count = 0;
    return {
      id,
      send: (message, index = count) => {
        count += 1;
        this.evaluate(`window.__SHELL_INTERNALS__.runCallback(${id}, ${JSON.stringify({ message, index })})`);
      },
      end: (index = count) => this.evaluate(`window.__SHELL_INTERNALS__.runCallback(${id}, ${JSON.stringify({ end: true, index })})`),
    };
  }
}

// Opens web/index.html. without: bridge scripts left out; main: whether web/main.js runs;
// freezePrototype: the shell's prototype-freeze setting;
// beforeBridge(window): the engine's side of the window, set up before the bridge is injected;
// beforeMain(window): page-side set-up after the bridge and before web/main.js.
export function openPage({ os = "linux", freezePrototype = false, commands = {}, without = [], main = true, beforeBridge, beforeMain } = {}) {
  const consoleEntries = [];
  const virtualConsole = new VirtualConsole();
  for (const level of ["log", "warn", "error"]) {
    virtualConsole.on(level, (...args) => consoleEntries.push({ level, args }));
  }
  const { window } = new JSDOM(pageHtml, { runScripts: "outside-only", url: "http://shell.localhost/", virtualConsole });
  const native = new FakeNative(window, commands);
  window.fetch = native.fetch;
  window.Response = native.page.Response;
  if (os === "windows") {
    window.chrome = { webview: { postMessage: native.post } };
  } else {
    window.webkit = { messageHandlers: { ipc: { postMessage: native.post } } };
  }
  beforeBridge?.(window);
  for (const name of BRIDGE_SCRIPTS.filter((script) => !without.includes(script))) {
    inject(window, name, os, freezePrototype);
  }
  beforeMain?.(window);
  if (main) {
    window.eval(mainScript);
  }
  const byId = (id) => window.document.getElementById(id);
  return {
    window,
    native,
    consoleEntries,
    byId,
    state: () => ({
      dot: byId("status-dot").className,
      status: byId("status").textContent,
      detail: byId("detail").textContent,
      version: byId("version").textContent,
      progressHidden: byId("progress-wrap").hidden,
      width: byId("progress").style.width,
      progressText: byId("progress-text").textContent,
      buttonDisabled: byId("check").disabled,
    }),
  };
}
