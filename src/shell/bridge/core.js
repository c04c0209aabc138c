// The page's end of the bridge: callback registry, invoke and the transport to the native side.
//
// The invoke key lives only in this closure. Page code can read every object it reaches and the
// source of every function it reaches, and once this script has run it can replace any global,
// prototype member, accessor or symbol hook (Symbol.hasInstance, Symbol.iterator, toJSON, then,
// Object.prototype setters, ...). So every built-in used here is taken now, before the page's
// scripts run, and called through Reflect.apply, never looked up again on an object that page
// code can reach. A call is sent in two steps:
//   1. the page's values (command, callback ids, arguments, headers) become plain strings; this
//      may run page code (getters, toJSON, proxies, toString) but nothing that code can reach
//      holds the key;
//   2. the key is added to those strings, in objects without a prototype, and the result goes
//      straight to the engine's own fetch or message channel; no page code runs in this step.
(() => {
  "use strict";
  if (__VALDORIA_FREEZE_PROTOTYPE__) {
    Object.freeze(Object.prototype);
  }

  const global = window;
  const internals = global.__SHELL_INTERNALS__;
  const invokeKey = __VALDORIA_INVOKE_KEY__;
  const osName = __VALDORIA_OS_NAME__;

  const { apply: ReflectApply, defineProperty: ReflectDefineProperty, getOwnPropertyDescriptor, getPrototypeOf } = Reflect;
  const method = (prototype, name) => getOwnPropertyDescriptor(prototype, name).value;
  const getter = (prototype, name) => getOwnPropertyDescriptor(prototype, name).get;
  const ObjectKeys = Object.keys;
  const SymbolIterator = Symbol.iterator;
  const JSONStringify = JSON.stringify;
  const encodeComponent = encodeURIComponent;
  const StringOf = String;
  const ArrayFrom = Array.from;
  const ArrayConstructor = Array;
  const PromiseConstructor = Promise;
  const PromiseThen = method(Promise.prototype, "then");
  const MapConstructor = Map;
  const MapGet = method(Map.prototype, "get");
  const MapSet = method(Map.prototype, "set");
  const MapHas = method(Map.prototype, "has");
  const MapDelete = method(Map.prototype, "delete");
  const MapForEach = method(Map.prototype, "forEach");
  const MapSize = getter(Map.prototype, "size");
  const ArrayBufferIsView = ArrayBuffer.isView;
  const ArrayBufferByteLength = getter(ArrayBuffer.prototype, "byteLength");
  const Uint8ArrayConstructor = Uint8Array;
  const Uint32ArrayConstructor = Uint32Array;
  const TypedArrayPrototype = getPrototypeOf(Uint8Array.prototype);
  const TypedArrayName = getter(TypedArrayPrototype, Symbol.toStringTag);
  const TypedArrayLength = getter(TypedArrayPrototype, "length");
  const StringIndexOf = method(String.prototype, "indexOf");
  const StringSlice = method(String.prototype, "slice");
  const StringTrim = method(String.prototype, "trim");
  const StringToLowerCase = method(String.prototype, "toLowerCase");
  const ResponseHeaders = getter(Response.prototype, "headers");
  const ResponseJson = method(Response.prototype, "json");
  const ResponseText = method(Response.prototype, "text");
  const ResponseArrayBuffer = method(Response.prototype, "arrayBuffer");
  const HeadersGet = method(Headers.prototype, "get");
  const cryptoObject = global.crypto;
  const getRandomValues = cryptoObject.getRandomValues;
  const consoleObject = global.console;
  const consoleWarn = consoleObject.warn;
  const setTimer = global.setTimeout;
  const nativeFetch = global.fetch;
  const nativeChannel = osName === "windows" ? global.chrome?.webview : global.webkit?.messageHandlers?.ipc;
  const nativePost = typeof nativeChannel?.postMessage === "function" ? nativeChannel.postMessage : null;

  const SERIALIZE_TO_IPC = Symbol.for("valdoria.ipc.serialize");
  const TRANSPORT_RETRY_MS = 50;
  const COMMAND_BASE = osName === "windows" ? "http://ipc.localhost/" : "ipc://localhost/";
  const KEY_MEMBER = `"invokeKey":${JSONStringify(invokeKey)}`;
  // Header names the transport sets itself; the same names from the caller are left out, so no
  // caller's value is ever joined to one of these (and to the key) inside the engine.
  const OWN_HEADERS = { __proto__: null, "content-type": true, "valdoria-callback": true, "valdoria-error": true, "valdoria-invoke-key": true };

  const callbacks = new MapConstructor();
  const queuedSends = { __proto__: null };
  let queueHead = 0;
  let queueTail = 0;
  let mainPathFailed = false;

  const warn = (...args) => ReflectApply(consoleWarn, consoleObject, args);
  const later = (fn) => ReflectApply(setTimer, global, [fn, TRANSPORT_RETRY_MS]);

  // An own "constructor" keeps page changes to Promise.prototype.constructor and
  // Promise[Symbol.species] out of then; the handlers return nothing, so no "then" is looked up.
  function whenSettled(promise, onFulfilled, onRejected) {
    ReflectDefineProperty(promise, "constructor", { __proto__: null, value: undefined });
    ReflectApply(PromiseThen, promise, [onFulfilled, onRejected]);
  }

  function transformCallback(fn, once = false) {
    const ids = new Uint32ArrayConstructor(1);
    do {
      ReflectApply(getRandomValues, cryptoObject, [ids]);
    } while (ReflectApply(MapHas, callbacks, [ids[0]]));
    const id = ids[0];
    ReflectApply(MapSet, callbacks, [id, once ? (value) => {
      unregisterCallback(id);
      return fn(value);
    } : fn]);
    return id;
  }

  function unregisterCallback(id) {
    ReflectApply(MapDelete, callbacks, [id]);
  }

  function runCallback(id, value) {
    const callback = ReflectApply(MapGet, callbacks, [id]);
    if (callback) {
      callback(value);
    } else {
      warn(`No callback with id ${id}: the reply came after the page was reloaded or the channel had ended.`);
    }
  }

  function invoke(cmd, args = {}, options) {
    return new PromiseConstructor((resolve, reject) => {
      const callback = transformCallback((value) => {
        unregisterCallback(error);
        resolve(value);
      }, true);
      const error = transformCallback((value) => {
        unregisterCallback(callback);
        reject(value);
      }, true);
      const message = { cmd, callback, error, payload: args, options };
      whenTransportReady(() => {
        try {
          internals.ipc(message);
        } catch (failure) {
          unregisterCallback(callback);
          unregisterCallback(error);
          reject(failure);
        }
      });
    });
  }

  function whenTransportReady(send) {
    if (queueHead === queueTail && typeof internals.ipc === "function") {
      send();
      return;
    }
    queuedSends[queueTail] = send;
    queueTail += 1;
    if (queueTail - queueHead === 1) {
      later(flushQueuedSends);
    }
  }

  function flushQueuedSends() {
    if (typeof internals.ipc !== "function") {
      later(flushQueuedSends);
      return;
    }
    while (queueHead !== queueTail) {
      const send = queuedSends[queueHead];
      delete queuedSends[queueHead];
      queueHead += 1;
      send();
    }
  }

  function ipc(message) {
    const { cmd, callback, error, payload, options } = message;
    if (mainPathFailed) {
      sendFallback(cmd, callback, error, payload, options);
      return;
    }
    const fallBack = (failure) => {
      if (!mainPathFailed) {
        mainPathFailed = true;
        warn("The IPC request failed; this page now uses the native message channel.", failure);
      }
      sendFallback(cmd, callback, error, payload, options);
    };

    let url;
    let request;
    try {
      url = COMMAND_BASE + encodeComponent(cmd);
      const raw = isBytes(payload);
      const pairs = headerPairs(options);
      const body = raw ? payload : serialize(payload);
      request = requestWithKey(pairs, raw, StringOf(callback), StringOf(error), body);
    } catch (failure) {
      runCallback(error, failure);
      return;
    }
    let pending;
    try {
      pending = ReflectApply(nativeFetch, global, [url, request]);
    } catch (failure) {
      fallBack(failure);
      return;
    }
    whenSettled(pending, (response) => readReply(response, callback, error, fallBack), fallBack);
  }

  // The caller's headers as [name, value] strings, read the way fetch reads a HeadersInit.
  function headerPairs(options) {
    const pairs = { __proto__: null, length: 0 };
    const headers = options?.headers;
    if (!headers) {
      return pairs;
    }
    const add = (name, value) => {
      const text = `${name}`;
      if (!OWN_HEADERS[ReflectApply(StringToLowerCase, text, [])]) {
        pairs[pairs.length] = { __proto__: null, name: text, value: `${value}` };
        pairs.length += 1;
      }
    };
    if (typeof headers[SymbolIterator] === "function") {
      for (const [name, value] of headers) {
        add(name, value);
      }
    } else {
      const names = ObjectKeys(headers);
      const count = names.length;
      for (let i = 0; i < count; i += 1) {
        add(names[i], headers[names[i]]);
      }
    }
    return pairs;
  }

  // Only strings and the transport's own objects from here on.
  function requestWithKey(pairs, raw, callbackText, errorText, body) {
    const headers = { __proto__: null };
    for (let i = 0; i < pairs.length; i += 1) {
      headers[pairs[i].name] = pairs[i].value;
    }
    headers["Content-Type"] = raw ? "application/octet-stream" : "application/json";
    headers["Valdoria-Callback"] = callbackText;
    headers["Valdoria-Error"] = errorText;
    headers["Valdoria-Invoke-Key"] = invokeKey;
    return { __proto__: null, method: "POST", headers, body };
  }

  function readReply(response, callback, error, fallBack) {
    let ok;
    let body;
    try {
      const headers = ReflectApply(ResponseHeaders, response, []);
      ok = ReflectApply(HeadersGet, headers, ["Valdoria-Ipc-Response"]) === "ok";
      const type = mediaType(ReflectApply(HeadersGet, headers, ["Content-Type"]));
      const read = type === "application/json" ? ResponseJson : type === "text/plain" ? ResponseText : ResponseArrayBuffer;
      body = ReflectApply(read, response, []);
    } catch (failure) {
      fallBack(failure);
      return;
    }
    whenSettled(body, (value) => runCallback(ok ? callback : error, value), fallBack);
  }

  function mediaType(contentType) {
    const text = contentType ?? "";
    const end = ReflectApply(StringIndexOf, text, [";"]);
    const media = end === -1 ? text : ReflectApply(StringSlice, text, [0, end]);
    return ReflectApply(StringToLowerCase, ReflectApply(StringTrim, media, []), []);
  }

  // One JSON text, members in this order, a member left out when its value has no JSON form.
  function sendFallback(cmd, callback, error, payload, options) {
    let members = "";
    try {
      const flagged = { __proto__: null, ...options, mainPathFailed: true };
      const parts = [["cmd", cmd], ["callback", callback], ["error", error], ["payload", payload], ["options", flagged]];
      for (let i = 0; i < parts.length; i += 1) {
        const text = serialize(parts[i][1]);
        if (text !== undefined) {
          members = `${members}"${parts[i][0]}":${text},`;
        }
      }
    } catch (failure) {
      runCallback(error, failure);
      return;
    }
    if (nativePost === null) {
      warn(`No native message channel either; ${cmd} was not sent.`);
      return;
    }
    ReflectApply(nativePost, nativeChannel, [`{${members}${KEY_MEMBER}}`]);
  }

  function serialize(value) {
    return JSONStringify(value, toIpcValue);
  }

  function toIpcValue(_key, value) {
    if (value === null || typeof value !== "object") {
      return value;
    }
    const hook = value[SERIALIZE_TO_IPC];
    if (typeof hook === "function") {
      return ReflectApply(hook, value, []);
    }
    if (isMap(value)) {
      return mapEntries(value);
    }
    if (ReflectApply(TypedArrayName, value, []) === "Uint8Array") {
      return byteValues(value);
    }
    if (isArrayBuffer(value)) {
      return byteValues(new Uint8ArrayConstructor(value));
    }
    return value;
  }

  // Brand checks through the built-ins' own accessors: no Symbol.hasInstance, no prototype walk.
  function isMap(value) {
    try {
      ReflectApply(MapSize, value, []);
      return true;
    } catch {
      return false;
    }
  }

  function isArrayBuffer(value) {
    try {
      ReflectApply(ArrayBufferByteLength, value, []);
      return true;
    } catch {
      return false;
    }
  }

  function isBytes(value) {
    return ArrayBufferIsView(value) || (value !== null && typeof value === "object" && isArrayBuffer(value));
  }

  function mapEntries(map) {
    const entries = { __proto__: null };
    ReflectApply(MapForEach, map, [(value, key) => {
      ReflectDefineProperty(entries, key, { __proto__: null, value, writable: true, enumerable: true, configurable: true });
    }]);
    return entries;
  }

  // Array.from over a prototype-less array-like defines each element; nothing is looked up.
  function byteValues(bytes) {
    const length = ReflectApply(TypedArrayLength, bytes, []);
    return ReflectApply(ArrayFrom, ArrayConstructor, [{ __proto__: null, length }, (_value, index) => bytes[index]]);
  }

  Object.assign(internals, { transformCallback, unregisterCallback, runCallback, invoke, ipc });
})();
