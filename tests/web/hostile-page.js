// A page script that wants the invoke key. It records everything its hooks are handed (this,
// arguments, set values, callers) in hostile.loot: every built-in method and accessor the
// transport could use is replaced by a recording one, every constructor gets a recording
// Symbol.hasInstance, Object.prototype and Array.prototype get recording accessors for the
// members that the transport's own objects could be read or written through, and the globals
// the transport could look up (fetch, the message channel, console, timers, Headers, Response,
// ...) are swapped for recording ones. Runs in the page, as page code does; the page tests and
// the real-window tests both use it.
(function () {
  const apply = Reflect.apply;
  const construct = Reflect.construct;
  const define = Reflect.defineProperty;
  const describe = Reflect.getOwnPropertyDescriptor;
  const ownKeys = Reflect.ownKeys;
  const prototypeOf = Reflect.getPrototypeOf;
  const ordinaryHasInstance = Function.prototype[Symbol.hasInstance];
  const OriginalPromise = Promise;
  const OriginalArray = Array;
  const loot = { __proto__: null, count: 0 };
  let recording = true;
  const installed = [];
  // Prototype-less, so that it stays usable once the hooks are in place. stop() ends the
  // recording and takes the accessors off the prototypes again, so that the test can look
  // around the window afterwards.
  window.hostile = {
    __proto__: null,
    loot,
    values: null,
    stop: () => {
      recording = false;
      for (const [object, key, descriptor] of installed) {
        if (descriptor) {
          define(object, key, descriptor);
        } else {
          Reflect.deleteProperty(object, key);
        }
      }
    },
  };
  // Sloppy on purpose: a sloppy function can also ask for its caller.
  function keep() {
    if (recording) {
      recording = false;
      define(loot, loot.count, { __proto__: null, value: arguments, enumerable: true });
      loot.count += 1;
      recording = true;
    }
  }
  function spy(original, label) {
    const spied = function () {
      keep(label, this, arguments, spied.caller);
      return new.target ? construct(original, arguments, new.target === spied ? original : new.target) : apply(original, this, arguments);
    };
    return spied;
  }
  const SKIP = ["constructor", "prototype", "length", "name", "caller", "arguments", "__proto__"];
  function wrap(object, key, label) {
    const descriptor = describe(object, key);
    if (!descriptor || !descriptor.configurable) {
      return;
    }
    if (typeof descriptor.value === "function") {
      define(object, key, { __proto__: null, value: spy(descriptor.value, label), writable: true, configurable: true });
    } else if (descriptor.get || descriptor.set) {
      define(object, key, {
        __proto__: null,
        get: descriptor.get && spy(descriptor.get, label),
        set: descriptor.set && spy(descriptor.set, label),
        configurable: true,
      });
    }
  }
  function wrapAll(object, label) {
    for (const key of ownKeys(object)) {
      if (!SKIP.includes(key)) {
        wrap(object, key, `${label}.${String(key)}`);
      }
    }
  }
  function replaceGlobal(name) {
    const original = window[name];
    const spied = spy(original, name);
    for (const key of ownKeys(original)) {
      if (key !== "length" && key !== "name") {
        define(spied, key, describe(original, key));
      }
    }
    window[name] = spied;
  }

  const TypedArray = prototypeOf(Uint8Array);
  const constructors = [
    Object, Function, Array, Map, Set, WeakMap, Promise, ArrayBuffer, DataView, TypedArray, Uint8Array, Uint32Array,
    Int8Array, Uint16Array, Float64Array, Error, TypeError, SyntaxError, String, Number, Boolean, Symbol, RegExp,
    Date, Headers, Response,
  ];
  for (const C of constructors) {
    define(C, Symbol.hasInstance, {
      __proto__: null,
      configurable: true,
      value: function (value) {
        keep("Symbol.hasInstance", this, value);
        return apply(ordinaryHasInstance, this, [value]);
      },
    });
  }
  const iteratorPrototypes = [
    prototypeOf(prototypeOf([][Symbol.iterator]())),
    prototypeOf([][Symbol.iterator]()),
    prototypeOf(new Map()[Symbol.iterator]()),
    prototypeOf(new Set()[Symbol.iterator]()),
    prototypeOf(""[Symbol.iterator]()),
    prototypeOf(/x/[Symbol.matchAll]("")),
  ];
  const wrapped = {
    Object, "Object.prototype": Object.prototype, Function: Function.prototype, Array, "Array.prototype": Array.prototype,
    Map, "Map.prototype": Map.prototype, Set, "Set.prototype": Set.prototype, String, "String.prototype": String.prototype,
    "RegExp.prototype": RegExp.prototype, Number, JSON, Reflect, Promise, "Promise.prototype": Promise.prototype,
    ArrayBuffer, "ArrayBuffer.prototype": ArrayBuffer.prototype, TypedArray, "TypedArray.prototype": TypedArray.prototype,
    Uint8Array, Uint32Array, "DataView.prototype": DataView.prototype, Symbol, crypto: prototypeOf(crypto), console,
    "console.prototype": prototypeOf(console), "Headers.prototype": Headers.prototype, "Response.prototype": Response.prototype,
    Error,
  };
  for (const [label, object] of Object.entries(wrapped)) {
    wrapAll(object, label);
  }
  iteratorPrototypes.forEach((object, index) => wrapAll(object, `iterator${index}`));
  for (const name of [
    "fetch", "setTimeout", "setInterval", "queueMicrotask", "encodeURIComponent", "decodeURIComponent", "String", "Number",
    "Headers", "Response", "Map", "Promise", "Uint8Array", "Uint32Array", "ArrayBuffer", "structuredClone",
  ]) {
    if (typeof window[name] === "function") {
      replaceGlobal(name);
    }
  }
  const channels = [window.webkit?.messageHandlers?.ipc, window.chrome?.webview].filter(Boolean);
  channels.forEach((channel) => wrap(channel, "postMessage", "postMessage"));
  Error.prepareStackTrace = function (error, frames) {
    keep("prepareStackTrace", error, frames, frames.map((frame) => [frame.getThis(), frame.getFunction(), frame.getTypeName()]));
    return "";
  };

  // Members the transport's own objects could be read or written through, on the prototypes
  // that ordinary objects and arrays fall back to. A read finds nothing; a write lands as usual.
  function recordingAccessor(object, key, read) {
    const previous = describe(object, key);
    installed.push([object, key, previous && Object.setPrototypeOf(previous, null)]);
    define(object, key, {
      __proto__: null,
      configurable: true,
      get: function get() {
        keep("get", key, this, get.caller);
        return read?.();
      },
      set: function set(value) {
        keep("set", key, this, value, set.caller);
        define(this, key, { __proto__: null, value, writable: true, enumerable: true, configurable: true });
      },
    });
  }
  // Species lookups read these; they still find the real constructors.
  recordingAccessor(Promise.prototype, "constructor", () => OriginalPromise);
  recordingAccessor(Array.prototype, "constructor", () => OriginalArray);
  for (const key of [
    "invokeKey", "key", "cmd", "callback", "error", "payload", "options", "mainPathFailed", "message", "headers", "body",
    "method", "signal", "window", "mode", "cache", "credentials", "duplex", "integrity", "keepalive", "priority",
    "redirect", "referrer", "referrerPolicy", "Content-Type", "Valdoria-Callback", "Valdoria-Error",
    "Valdoria-Invoke-Key", "toJSON", "then", "get", "set", "value", "writable", "enumerable", "configurable", "length",
    "next", "done", "return", "throw", "0", "1", "2", "3", "4", "5",
    Symbol.iterator, Symbol.toPrimitive, Symbol.toStringTag, Symbol.for("valdoria.ipc.serialize"),
  ]) {
    recordingAccessor(Object.prototype, key);
  }
  for (const key of ["0", "1", "2", "3", "4", "5", "6", "7"]) {
    recordingAccessor(Array.prototype, key);
  }
})();
