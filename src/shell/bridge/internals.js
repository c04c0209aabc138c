// The internals object carries the page's side of the bridge; the later scripts fill it in.
(() => {
  "use strict";
  if (!window.__SHELL_INTERNALS__) {
    window.__SHELL_INTERNALS__ = { serviceConstants: {} };
  }
})();
