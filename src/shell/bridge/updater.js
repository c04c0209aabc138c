// Looking for, downloading and installing a newer launcher from the page.
(() => {
  "use strict";
  const shell = window.__SHELL__;
  if (!shell) {
    return;
  }
  const { invoke, BridgeChannel, ResourceHandle, normalizeHeaders } = shell.core;

  class UpdateHandle extends ResourceHandle {
    #downloaded = null;

    constructor(summary) {
      super(summary.rid);
      this.available = true;
      this.currentVersion = summary.currentVersion;
      this.version = summary.version;
      this.date = summary.date;
      this.body = summary.body;
      this.rawJson = summary.rawJson;
    }

    async download(onEvent, options) {
      const rid = await this.#transfer("plugin:updater|download", onEvent, options);
      this.#downloaded = new ResourceHandle(rid);
    }

    async downloadAndInstall(onEvent, options) {
      await this.#transfer("plugin:updater|download_and_install", onEvent, options);
    }

    async install() {
      if (!this.#downloaded) {
        throw new Error("Update.install called before Update.download");
      }
      await invoke("plugin:updater|install", { updateRid: this.rid, bytesRid: this.#downloaded.rid });
      this.#downloaded = null;
    }

    async close() {
      if (this.#downloaded) {
        await this.#downloaded.close();
        this.#downloaded = null;
      }
      await super.close();
    }

    #transfer(cmd, onEvent, options) {
      normalizeHeaders(options);
      const channel = new BridgeChannel();
      if (onEvent) {
        channel.onmessage = onEvent;
      }
      return invoke(cmd, { onEvent: channel, rid: this.rid, ...options });
    }
  }

  async function check(options) {
    normalizeHeaders(options);
    const summary = await invoke("plugin:updater|check", { ...options });
    return summary ? new UpdateHandle(summary) : null;
  }

  Object.defineProperty(shell, "updater", { value: { check } });
})();
