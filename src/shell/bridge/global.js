// The bridge object that page code calls, with the classes the service scripts build on.
(() => {
  "use strict";
  const internals = window.__SHELL_INTERNALS__;
  const SERIALIZE_TO_IPC = Symbol.for("valdoria.ipc.serialize");

  function invoke(cmd, args = {}, options) {
    return internals.invoke(cmd, args, options);
  }

  // Channel messages may overtake each other (large ones are fetched separately), so they are
  // put back in send order by index before the handler sees them.
  class BridgeChannel {
    #onmessage = () => {};
    #nextIndex = 0;
    #early = new Map();
    #endIndex = undefined;

    constructor(onmessage) {
      this.id = internals.transformCallback((raw) => this.#receive(raw));
      if (onmessage) {
        this.#onmessage = onmessage;
      }
    }

    get onmessage() {
      return this.#onmessage;
    }

    set onmessage(handler) {
      this.#onmessage = handler;
    }

    #receive({ message, index, end }) {
      if (end) {
        if (index === this.#nextIndex) {
          internals.unregisterCallback(this.id);
        } else {
          this.#endIndex = index;
        }
        return;
      }
      if (index !== this.#nextIndex) {
        this.#early.set(index, message);
        return;
      }
      this.#deliver(message);
      while (this.#early.has(this.#nextIndex)) {
        const next = this.#early.get(this.#nextIndex);
        this.#early.delete(this.#nextIndex);
        this.#deliver(next);
      }
      if (this.#nextIndex === this.#endIndex) {
        internals.unregisterCallback(this.id);
      }
    }

    #deliver(message) {
      this.#nextIndex += 1;
      this.#onmessage(message);
    }

    [SERIALIZE_TO_IPC]() {
      return `__CHANNEL__:${this.id}`;
    }

    toJSON() {
      return this[SERIALIZE_TO_IPC]();
    }
  }

  class ResourceHandle {
    #rid;

    constructor(rid) {
      this.#rid = rid;
    }

    get rid() {
      return this.#rid;
    }

    async close() {
      await invoke("plugin:resources|close", { rid: this.rid });
    }
  }

  // Header names reach the native side lower-cased and in one order, whatever form the caller used.
  function normalizeHeaders(options) {
    if (options?.headers) {
      options.headers = Array.from(new Headers(options.headers));
    }
  }

  window.__SHELL__ = {
    app: {
      getVersion: () => invoke("plugin:app|version"),
      getName: () => invoke("plugin:app|name"),
    },
    core: { invoke, BridgeChannel, ResourceHandle, normalizeHeaders },
  };
})();
