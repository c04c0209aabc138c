import { test } from "node:test";
import assert from "node:assert/strict";
import { deferred, openPage, tick, until } from "./harness.mjs";

const TAG = "[launcher-updater]";
const SUMMARY = { rid: 7, currentVersion: "0.1.1", version: "0.2.0", date: null, body: null, rawJson: {} };

const INITIAL = {
  dot: "status-dot checking",
  status: "Preparando el launcher…",
  detail: "Las actualizaciones se comprobarán automáticamente al abrir.",
};
const LOOKING = { dot: "status-dot checking", status: "Buscando actualizaciones…", detail: "Consultando ostrel/valdoria-test." };
const UP_TO_DATE = {
  dot: "status-dot ready",
  status: "El launcher está actualizado",
  detail: "No hay una versión más reciente disponible.",
};
const DOWNLOADING = {
  dot: "status-dot checking",
  status: "Descargando launcher 0.2.0…",
  detail: "La instalación comenzará automáticamente.",
};
const INSTALLING = {
  dot: "status-dot checking",
  status: "Instalando actualización…",
  detail: "El launcher se reiniciará al terminar.",
};
const failed = (detail) => ({ dot: "status-dot error", status: "No se pudo comprobar la actualización", detail });

const TEXT_NOT_PUBLISHED = "El canal de prueba todavía no tiene una versión publicada.";
const TEXT_NO_CONNECTION = "No se pudo conectar con el canal de actualizaciones.";
const TEXT_BAD_SIGNATURE = "La actualización publicada no tiene una firma válida.";
const TEXT_UNAVAILABLE = "El actualizador no está disponible en este momento.";
const TEXT_EMPTY = "No se pudo consultar el servidor de actualizaciones.";

const VERSION = { "plugin:app|version": () => "0.1.1" };

// A page whose check finds SUMMARY and whose download replays `events` on its channel.
function updatingPage(events, options = {}) {
  return openPage({
    ...options,
    commands: {
      ...VERSION,
      "plugin:updater|check": () => SUMMARY,
      "plugin:updater|download_and_install": ({ onEvent }, native) => {
        const channel = native.channel(onEvent);
        events.forEach((event) => channel.send(event));
        channel.end();
        return null;
      },
      "plugin:process|restart": () => null,
      ...options.commands,
    },
  });
}

function pick(state, keys) {
  return Object.fromEntries(keys.map((key) => [key, state[key]]));
}

async function settled(page) {
  await until(
    () => page.state().status !== INITIAL.status && !page.state().buttonDisabled,
    () => `the update flow to end, now ${JSON.stringify(page.state())}`,
  );
}

test("before the script runs the page shows the document's own state", () => {
  const page = openPage({ main: false });
  assert.deepEqual(page.state(), {
    ...INITIAL,
    version: "v—",
    progressHidden: true,
    width: "",
    progressText: "0 MB de 0 MB",
    buttonDisabled: false,
  });
});

test("the version badge", async (t) => {
  const cases = [
    { name: "bridge answers 0.1.1", options: { commands: VERSION }, badge: "v0.1.1" },
    { name: "no bridge object", options: { without: ["global", "process", "updater"] }, badge: "v—" },
    { name: "version call rejected", options: { commands: { "plugin:app|version": () => Promise.reject("boom") } }, badge: "v—" },
  ];
  for (const { name, options, badge } of cases) {
    await t.test(name, async () => {
      const page = openPage(options);
      await settled(page);
      assert.equal(page.state().version, badge);
      assert.ok(!page.consoleEntries.some(({ args }) => args.includes("boom")), "a version failure is not logged");
    });
  }
});

test("looking, then up to date", async () => {
  const check = deferred();
  const page = openPage({ commands: { ...VERSION, "plugin:updater|check": () => check.promise } });
  await until(() => page.native.sent("plugin:updater|check").length === 1, () => "the check");
  assert.deepEqual(pick(page.state(), ["dot", "status", "detail", "buttonDisabled", "progressHidden"]), {
    ...LOOKING,
    buttonDisabled: true,
    progressHidden: true,
  });
  check.resolve(null);
  await settled(page);
  assert.deepEqual(pick(page.state(), ["dot", "status", "detail", "buttonDisabled", "progressHidden"]), {
    ...UP_TO_DATE,
    buttonDisabled: false,
    progressHidden: true,
  });
  assert.deepEqual(page.native.sent("plugin:updater|check")[0].args, {});
});

test("downloading, installing, then the relaunch request", async () => {
  const download = deferred();
  let channel;
  const page = openPage({
    commands: {
      ...VERSION,
      "plugin:updater|check": () => SUMMARY,
      "plugin:updater|download_and_install": (args, native) => {
        channel = native.channel(args.onEvent);
        return download.promise;
      },
      "plugin:process|restart": () => null,
    },
  });
  await until(() => channel !== undefined, () => "the download");
  assert.equal(page.native.sent("plugin:updater|download_and_install")[0].args.rid, 7);
  const view = (state) => pick(state, ["dot", "status", "detail", "progressHidden", "width", "progressText"]);
  assert.deepEqual(view(page.state()), { ...DOWNLOADING, progressHidden: true, width: "", progressText: "0 MB de 0 MB" });

  const steps = [
    [{ event: "Started", data: { contentLength: 3 } }, { ...DOWNLOADING, width: "0%", progressText: "0.0 MB de 0.0 MB" }],
    [{ event: "Progress", data: { chunkLength: 1 } }, { ...DOWNLOADING, width: "33.33333333333333%", progressText: "0.0 MB de 0.0 MB" }],
    [{ event: "Finished" }, { ...INSTALLING, width: "100%", progressText: "0.0 MB de 0.0 MB" }],
  ];
  for (const [event, expected] of steps) {
    channel.send(event);
    assert.deepEqual(view(page.state()), { ...expected, progressHidden: false }, JSON.stringify(event));
  }
  channel.end();
  assert.equal(page.native.sent("plugin:process|restart").length, 0);
  download.resolve(null);
  await until(() => !page.state().buttonDisabled, () => "the end of the run");
  assert.equal(page.native.sent("plugin:process|restart").length, 1);
  assert.deepEqual(pick(page.state(), ["dot", "status", "detail"]), INSTALLING);
  assert.deepEqual(page.consoleEntries, []);
});

test("progress bar and megabyte texts", async (t) => {
  const started = (contentLength) => ({ event: "Started", data: { contentLength } });
  const chunk = (chunkLength) => ({ event: "Progress", data: { chunkLength } });
  const cases = [
    { events: [started(1572864), chunk(1048576)], width: "66.66666666666666%", text: "1.0 MB de 1.5 MB" },
    { events: [started(null), chunk(3145728)], width: "0%", text: "3.0 MB de 0.0 MB" },
    { events: [started(null), chunk(3145728), { event: "Finished" }], width: "100%", text: "3.0 MB de 3.0 MB" },
    { events: [started(1048576), chunk(524288), { event: "Finished" }], width: "100%", text: "1.0 MB de 1.0 MB" },
    { events: [started(0)], width: "0%", text: "0.0 MB de 0.0 MB" },
    { events: [started("many"), chunk("some"), chunk(1048576)], width: "0%", text: "1.0 MB de 0.0 MB" },
    { events: [started(2), chunk(1), chunk(1), chunk(1)], width: "100%", text: "0.0 MB de 0.0 MB" },
    { events: [{ event: "Paused" }], hidden: true, width: "", text: "0 MB de 0 MB" },
  ];
  for (const { events, width, text, hidden = false } of cases) {
    await t.test(events.map((event) => `${event.event}(${Object.values(event.data ?? {})})`).join(" "), async () => {
      const page = updatingPage(events);
      await settled(page);
      assert.deepEqual(pick(page.state(), ["progressHidden", "width", "progressText"]), {
        progressHidden: hidden,
        width,
        progressText: text,
      });
    });
  }
});

test("failures map to the public texts and log the raw error", async (t) => {
  const checkFails = (error) => ({ commands: { "plugin:updater|check": () => Promise.reject(error) } });
  const downloadFails = (error) => ({
    commands: { "plugin:updater|download_and_install": () => Promise.reject(error) },
  });
  const cases = [
    ["", checkFails(""), TEXT_EMPTY],
    ["   ", checkFails("   "), TEXT_EMPTY],
    [0, checkFails(0), TEXT_EMPTY],
    [null, checkFails(null), TEXT_EMPTY],
    [false, checkFails(false), TEXT_EMPTY],
    ["Command updater|check not found", checkFails("Command updater|check not found"), TEXT_NOT_PUBLISHED],
    ["the platform `windows-x86_64` was not found in the response `platforms` object", null, TEXT_NOT_PUBLISHED],
    ["`Download request failed with status: 404 Not Found`", downloadFails, TEXT_NOT_PUBLISHED],
    ["Could not fetch a valid release JSON from the remote", null, TEXT_NO_CONNECTION],
    ["Network unreachable", null, TEXT_NO_CONNECTION],
    ["DNS lookup failed", null, TEXT_NO_CONNECTION],
    ["could not CONNECT", null, TEXT_NO_CONNECTION],
    ["operation timeout", null, TEXT_NO_CONNECTION],
    ["operation timedout", null, TEXT_NO_CONNECTION],
    ["operation time \t out", null, TEXT_NO_CONNECTION],
    ["operation timed out", null, TEXT_NO_CONNECTION],
    ["error sending request for url (https://connect.example.com/latest.json)", null, TEXT_NO_CONNECTION],
    ["error sending request for url (https://releases.example.com/latest.json)", null, TEXT_UNAVAILABLE],
    ["The signature verification failed", downloadFails, TEXT_BAD_SIGNATURE],
    ["The signature was created with a different key than the one provided", downloadFails, TEXT_BAD_SIGNATURE],
    ["None of the fallback platforms `[\"windows-x86_64\"]` were found in the response `platforms` object", null, TEXT_UNAVAILABLE],
    ["Command plugin:updater|check not allowed by ACL", null, TEXT_UNAVAILABLE],
  ].map(([error, setup, detail]) => ({
    name: JSON.stringify(error),
    raw: error,
    options: typeof setup === "function" ? setup(error) : setup ?? checkFails(error),
    detail,
  }));
  cases.push(
    { name: "no updater service", raw: "Updater API unavailable", options: { without: ["updater"] }, detail: TEXT_UNAVAILABLE },
    {
      name: "no process service",
      raw: "Process relaunch API unavailable",
      options: { without: ["process"] },
      detail: TEXT_UNAVAILABLE,
    },
    {
      name: "an error object with an empty message",
      raw: "",
      options: {
        without: ["updater"],
        beforeMain: (window) => {
          window.__SHELL__.updater = { check: () => Promise.reject(new window.Error("")) };
        },
      },
      detail: TEXT_UNAVAILABLE,
    },
  );
  for (const { name, raw, options, detail } of cases) {
    await t.test(name, async () => {
      const page = updatingPage([], options);
      await settled(page);
      assert.deepEqual(pick(page.state(), ["dot", "status", "detail"]), failed(detail));
      const errors = page.consoleEntries.filter(({ level }) => level === "error");
      assert.equal(errors.length, 1);
      const [tag, logged] = errors[0].args;
      assert.equal(tag, TAG);
      assert.deepEqual(logged instanceof page.window.Error ? logged.message : logged, raw);
    });
  }
});

test("a click while the version loads starts the run, and the start's own run does nothing", async () => {
  const version = deferred();
  const check = deferred();
  const page = openPage({
    commands: { "plugin:app|version": () => version.promise, "plugin:updater|check": () => check.promise },
  });
  await until(() => page.native.sent("plugin:app|version").length === 1, () => "the version call");
  page.byId("check").click();
  await until(() => page.native.sent("plugin:updater|check").length === 1, () => "the clicked check");
  version.resolve("0.1.1");
  page.byId("check").click();
  await until(() => page.state().version === "v0.1.1", () => "the version");
  await tick();
  check.resolve(null);
  await settled(page);
  assert.equal(page.native.sent("plugin:updater|check").length, 1);
  assert.deepEqual(pick(page.state(), ["dot", "status", "detail"]), UP_TO_DATE);
});

test("each run hides the previous run's progress until its own first event", async () => {
  const page = updatingPage([{ event: "Started", data: { contentLength: 4 } }, { event: "Progress", data: { chunkLength: 1 } }]);
  await settled(page);
  assert.deepEqual(pick(page.state(), ["progressHidden", "width"]), { progressHidden: false, width: "25%" });
  page.native.commands["plugin:updater|check"] = () => new Promise(() => {});
  page.byId("check").click();
  assert.deepEqual(pick(page.state(), ["dot", "status", "detail", "progressHidden", "width", "buttonDisabled"]), {
    ...LOOKING,
    progressHidden: true,
    width: "25%",
    buttonDisabled: true,
  });
});
