// Names of the window and web view this document lives in.
(() => {
  "use strict";
  window.__SHELL_INTERNALS__.metadata = {
    currentWindow: { label: __VALDORIA_WINDOW_LABEL__ },
    currentWebview: { windowLabel: __VALDORIA_WINDOW_LABEL__, label: __VALDORIA_WEBVIEW_LABEL__ },
  };
})();
