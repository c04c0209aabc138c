// The page's end of the bridge: callback registry, invoke and the transport to the native side.
// The invoke key lives only in this closure. Page code can read every reachable object and the
// source of every reachable function, and can replace globals once this script has run, so the
// key is kept out of both and only travels through functions taken before the page's scripts run.
(() => {
  "use strict";
  if (__VALDORIA_FREEZE_PROTOTYPE__) {
    Object.freeze(Object.prototype);
  }

  const internals = window.__SHELL_INTERNALS__;
  const invokeKey = __VALDORIA_INVOKE_KEY__;
  const osName = __VALDORIA_OS_NAME__;
  const stringify = JSON.stringify;
  const nativeFetch = window.fetch.bind(window);
  const nativeChannel = osName === "windows" ? window.chrome?.webview : window.webkit?.messageHandlers?.ipc;
  const nativePost = typeof nativeChannel?.postMessage === "function" ? nativeChannel.postMessage.bind(nativeChannel) : null;
  const SERIALIZE_TO_IPC = Symbol.for("valdoria.ipc.serialize");
  const TRANSPORT_RETRY_MS = 50;

  const callbacks = new Map();
  const queuedSends = [];
  let mainPathFailed = false;

  function transformCallback(fn, once = false) {
    const ids = new Uint32Array(1);
    do {
      crypto.getRandomValues(ids);
    } while (callbacks.has(ids[0]));
    const id = ids[0];
    callbacks.set(id, once ? (value) => {
      callbacks.delete(id);
      return fn(value);
    } : fn);
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, value) {
    const callback = callbacks.get(id);
    if (callback) {
      callback(value);
    } else {
      console.warn(`No callback with id ${id}: the reply came after the page was reloaded or the channel had ended.`);
    }
  }

  function invoke(cmd, args = {}, options) {
    return new Promise((resolve, reject) => {
      const callback = transformCallback((value) => {
        unregisterCallback(error);
        resolve(value);
      }, true);
      const error = transformCallback((value) => {
        unregisterCallback(callback);
        reject(value);
      }, true);
      const message = { cmd, callback, error, payload: args, options };
      whenTransportReady(() => internals.ipc(message));
    });
  }

  function whenTransportReady(send) {
    if (queuedSends.length === 0 && typeof internals.ipc === "function") {
      send();
      return;
    }
    queuedSends.push(send);
    if (queuedSends.length === 1) {
      setTimeout(flushQueuedSends, TRANSPORT_RETRY_MS);
    }
  }

  function flushQueuedSends() {
    if (typeof internals.ipc !== "function") {
      setTimeout(flushQueuedSends, TRANSPORT_RETRY_MS);
      return;
    }
    for (const send of queuedSends.splice(0)) {
      send();
    }
  }

  function ipc(message) {
    if (mainPathFailed) {
      sendFallback(message);
      return;
    }
    let request;
    try {
      request = buildRequest(message);
    } catch (failure) {
      runCallback(message.error, failure);
      return;
    }
    nativeFetch(commandUrl(message.cmd), request)
      .then(readReply)
      .then(
        (reply) => runCallback(reply.ok ? message.callback : message.error, reply.value),
        (failure) => {
          if (!mainPathFailed) {
            mainPathFailed = true;
            console.warn("The IPC request failed; this page now uses the native message channel.", failure);
          }
          sendFallback(message);
        },
      );
  }

  function commandUrl(cmd) {
    const base = osName === "windows" ? "http://ipc.localhost/" : "ipc://localhost/";
    return base + encodeURIComponent(cmd);
  }

  // Null prototypes keep getters that page code may add to Object.prototype away from the key.
  function buildRequest({ callback, error, payload, options }) {
    const raw = payload instanceof ArrayBuffer || ArrayBuffer.isView(payload);
    const headers = { __proto__: null };
    for (const [name, value] of headerPairs(options?.headers)) {
      headers[name] = value;
    }
    headers["Content-Type"] = raw ? "application/octet-stream" : "application/json";
    headers["Valdoria-Callback"] = String(callback);
    headers["Valdoria-Error"] = String(error);
    headers["Valdoria-Invoke-Key"] = invokeKey;
    return { __proto__: null, method: "POST", headers, body: raw ? payload : stringify(payload, toIpcValue) };
  }

  function headerPairs(headers) {
    if (!headers) {
      return [];
    }
    return typeof headers[Symbol.iterator] === "function" ? headers : Object.entries(headers);
  }

  async function readReply(response) {
    const ok = response.headers.get("Valdoria-Ipc-Response") === "ok";
    const type = (response.headers.get("Content-Type") ?? "").split(";")[0].trim().toLowerCase();
    if (type === "application/json") {
      return { ok, value: await response.json() };
    }
    if (type === "text/plain") {
      return { ok, value: await response.text() };
    }
    return { ok, value: await response.arrayBuffer() };
  }

  function sendFallback({ cmd, callback, error, payload, options }) {
    let text;
    try {
      text = stringify(
        { __proto__: null, cmd, callback, error, payload, options: { ...options, mainPathFailed: true }, invokeKey },
        toIpcValue,
      );
    } catch (failure) {
      runCallback(error, failure);
      return;
    }
    if (nativePost) {
      nativePost(text);
    } else {
      console.warn(`No native message channel either; ${cmd} was not sent.`);
    }
  }

  function toIpcValue(_key, value) {
    if (value !== null && typeof value === "object" && typeof value[SERIALIZE_TO_IPC] === "function") {
      return value[SERIALIZE_TO_IPC]();
    }
    if (value instanceof Map) {
      return Object.fromEntries(value);
    }
    if (value instanceof Uint8Array) {
      return Array.from(value);
    }
    if (value instanceof ArrayBuffer) {
      return Array.from(new Uint8Array(value));
    }
    return value;
  }

  Object.assign(internals, { transformCallback, unregisterCallback, runCallback, invoke, ipc });
})();
