// A jsdom page with the bridge scripts injected as the shell does, and a fake native side that
// answers the bridge's wire protocol from a table of command handlers.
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

// commands: command name → (args, native) => result; a thrown or rejected value becomes the
// error reply, a returned Response is sent as it is.
class FakeNative {
  constructor(window, commands) {
    this.window = window;
    this.commands = commands;
    this.requests = [];
    this.posted = [];
    this.fetchFails = false;
  }

  fetch = async (url, init) => {
    if (this.fetchFails) {
      throw new TypeError("Load failed");
    }
    const headers = Object.fromEntries(new Headers(init.headers));
    const cmd = decodeURIComponent(new URL(url).pathname.slice(1));
    const args = headers["content-type"] === "application/json" ? JSON.parse(init.body) : init.body;
    const request = { url, method: init.method, headers, body: init.body, cmd, args };
    this.requests.push(request);
    if (headers["valdoria-invoke-key"] !== INVOKE_KEY) {
      return new Promise(() => {});
    }
    const handler = this.commands[cmd] ?? (() => Promise.reject(`Command ${cmd} not found`));
    try {
      const value = await handler(args, this);
      return value instanceof Response ? value : json(value ?? null, "ok");
    } catch (error) {
      return json(error, "error");
    }
  };

  post = (text) => this.posted.push(JSON.parse(text));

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
// beforeMain(window): page-side set-up after the bridge and before web/main.js.
export function openPage({ os = "linux", freezePrototype = false, commands = {}, without = [], main = true, beforeMain } = {}) {
  const consoleEntries = [];
  const virtualConsole = new VirtualConsole();
  for (const level of ["log", "warn", "error"]) {
    virtualConsole.on(level, (...args) => consoleEntries.push({ level, args }));
  }
  const { window } = new JSDOM(pageHtml, { runScripts: "outside-only", url: "http://shell.localhost/", virtualConsole });
  const native = new FakeNative(window, commands);
  window.fetch = native.fetch;
  if (os === "windows") {
    window.chrome = { webview: { postMessage: native.post } };
  } else {
    window.webkit = { messageHandlers: { ipc: { postMessage: native.post } } };
  }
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
