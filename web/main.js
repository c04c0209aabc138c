// Shows the launcher's version and runs the update flow: on opening, and again on each click.
"use strict";

(() => {
  const CONSOLE_TAG = "[launcher-updater]";
  const BYTES_PER_MEGABYTE = 1048576;

  // Bridge errors are free English text; the user sees one of these instead, first match wins.
  const ERROR_TEXTS = [
    [/404|not found/i, "El canal de prueba todavía no tiene una versión publicada."],
    [/network|dns|connect|timed?\s*out|fetch/i, "No se pudo conectar con el canal de actualizaciones."],
    [/signature/i, "La actualización publicada no tiene una firma válida."],
  ];
  const EMPTY_ERROR_TEXT = "No se pudo consultar el servidor de actualizaciones.";
  const OTHER_ERROR_TEXT = "El actualizador no está disponible en este momento.";

  const versionBadge = document.getElementById("version");
  const statusLine = document.getElementById("status");
  const detailLine = document.getElementById("detail");
  const statusDot = document.getElementById("status-dot");
  const progressWrap = document.getElementById("progress-wrap");
  const progressBar = document.getElementById("progress");
  const progressText = document.getElementById("progress-text");
  const checkButton = document.getElementById("check");

  let checking = false;

  function setState(kind, status, detail = "") {
    statusDot.className = `status-dot ${kind}`;
    statusLine.textContent = status;
    detailLine.textContent = detail;
  }

  function nonNegative(value) {
    const number = Number(value);
    return number > 0 ? number : 0;
  }

  function formatMegabytes(bytes) {
    return (nonNegative(bytes) / BYTES_PER_MEGABYTE).toFixed(1);
  }

  function setProgress(downloaded, total) {
    const safeTotal = nonNegative(total);
    const safeDownloaded = nonNegative(downloaded);
    progressWrap.hidden = false;
    progressBar.style.width = safeTotal > 0 ? `${Math.min(100, (safeDownloaded / safeTotal) * 100)}%` : "0%";
    progressText.textContent = `${formatMegabytes(safeDownloaded)} MB de ${formatMegabytes(safeTotal)} MB`;
  }

  function publicError(error) {
    const raw = error?.message ? error.message : error || "";
    const message = String(raw).trim();
    if (!message) {
      return EMPTY_ERROR_TEXT;
    }
    const match = ERROR_TEXTS.find(([pattern]) => pattern.test(message));
    return match ? match[1] : OTHER_ERROR_TEXT;
  }

  async function loadVersion() {
    try {
      const app = window.__SHELL__?.app;
      versionBadge.textContent = typeof app?.getVersion === "function" ? `v${await app.getVersion()}` : "v—";
    } catch {
      versionBadge.textContent = "v—";
    }
  }

  async function checkForUpdate() {
    if (checking) {
      return;
    }
    checking = true;
    checkButton.disabled = true;
    progressWrap.hidden = true;
    setState("checking", "Buscando actualizaciones…", "Consultando ostrel/valdoria-test.");
    try {
      const updater = window.__SHELL__?.updater;
      if (typeof updater?.check !== "function") {
        throw new Error("Updater API unavailable");
      }
      const update = await updater.check();
      if (!update) {
        setState("ready", "El launcher está actualizado", "No hay una versión más reciente disponible.");
        return;
      }
      let downloaded = 0;
      let total = 0;
      setState("checking", `Descargando launcher ${update.version}…`, "La instalación comenzará automáticamente.");
      await update.downloadAndInstall((progress) => {
        switch (progress?.event) {
          case "Started":
            total = Number(progress.data?.contentLength) || 0;
            setProgress(0, total);
            break;
          case "Progress":
            downloaded += Number(progress.data?.chunkLength) || 0;
            setProgress(downloaded, total);
            break;
          case "Finished": {
            const finalSize = total !== 0 ? total : downloaded;
            setProgress(finalSize, finalSize);
            setState("checking", "Instalando actualización…", "El launcher se reiniciará al terminar.");
            break;
          }
        }
      });
      // On Windows a successful installation has ended the process before this point.
      const processApi = window.__SHELL__?.process;
      if (typeof processApi?.relaunch !== "function") {
        throw new Error("Process relaunch API unavailable");
      }
      await processApi.relaunch();
    } catch (error) {
      console.error(CONSOLE_TAG, error);
      setState("error", "No se pudo comprobar la actualización", publicError(error));
    } finally {
      checking = false;
      checkButton.disabled = false;
    }
  }

  checkButton.addEventListener("click", () => checkForUpdate());
  loadVersion().then(() => checkForUpdate());
})();
