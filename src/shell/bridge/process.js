// Ending and restarting the launcher from the page.
(() => {
  "use strict";
  const shell = window.__SHELL__;
  if (!shell) {
    return;
  }
  const { invoke } = shell.core;

  Object.defineProperty(shell, "process", {
    value: {
      async exit(code = 0) {
        await invoke("plugin:process|exit", { code });
      },
      async relaunch() {
        await invoke("plugin:process|restart");
      },
    },
  });
})();
