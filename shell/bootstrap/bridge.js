// The page's side of the command bridge (docs/bridge-protocol.md). The shell
// places this script at the start of every page its windows load, after the
// one line that sets window.__TAMSU_METADATA__; the page reaches the core
// only through window.__TAMSU__.
(() => {
  "use strict";
  if (window.__TAMSU__) return;

  const metadata = window.__TAMSU_METADATA__ || { label: "" };
  const CHANNEL_PREFIX = "__CHANNEL__:";
  const channels = new Map();
  const listeners = new Map();

  function reportAsync(error) {
    // A failing handler must not stop the handlers after it, yet its error
    // should still reach the console as an uncaught one.
    setTimeout(() => {
      throw error;
    }, 0);
  }

  function newChannelId() {
    const draw = new Uint32Array(1);
    do {
      crypto.getRandomValues(draw);
    } while (draw[0] === 0 || channels.has(draw[0]));
    return draw[0];
  }

  class Channel {
    #id;
    constructor(onmessage) {
      this.#id = newChannelId();
      this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
      channels.set(this.#id, this);
    }
    get id() {
      return this.#id;
    }
    close() {
      channels.delete(this.#id);
    }
    toJSON() {
      return CHANNEL_PREFIX + this.#id;
    }
  }

  async function invoke(cmd, args) {
    const body = JSON.stringify(args === undefined ? {} : args);
    let response;
    try {
      response = await fetch("ipc://localhost/" + encodeURIComponent(cmd), {
        method: "POST",
        body,
        // A CORS-safelisted type, so no preflight request precedes the call.
        headers: { "Content-Type": "text/plain;charset=UTF-8" },
        cache: "no-store",
      });
    } finally {
      // The shell forgets a call's channels once it answers; so does the page.
      if (args && typeof args === "object") {
        for (const value of Object.values(args)) {
          if (value instanceof Channel) value.close();
        }
      }
    }
    // A command that answers raw bytes (a WAV file) names their type; the
    // promise resolves with an ArrayBuffer of them.
    const type = response.headers.get("Content-Type") ?? "";
    if (response.ok && type !== "" && !type.startsWith("application/json")) {
      return await response.arrayBuffer();
    }
    const text = await response.text();
    const value = text === "" ? null : JSON.parse(text);
    if (response.ok) return value;
    throw value;
  }

  async function listen(event, handler) {
    let handlers = listeners.get(event);
    if (!handlers) {
      handlers = new Set();
      listeners.set(event, handlers);
    }
    // Each registration is a distinct entry, also for the same function.
    const entry = { handler };
    handlers.add(entry);
    try {
      await invoke("plugin:event|listen", { event });
    } catch (error) {
      handlers.delete(entry);
      if (handlers.size === 0) listeners.delete(event);
      throw error;
    }
    let removed = false;
    return async () => {
      if (removed) return;
      removed = true;
      handlers.delete(entry);
      if (handlers.size === 0 && listeners.get(event) === handlers) listeners.delete(event);
      await invoke("plugin:event|unlisten", { event });
    };
  }

  // What the shell calls through evaluate_javascript.
  const hooks = Object.freeze({
    channel(id, message) {
      const channel = channels.get(id);
      if (!channel) return;
      try {
        channel.onmessage(message);
      } catch (error) {
        reportAsync(error);
      }
    },
    event(record) {
      const handlers = listeners.get(record.event);
      if (!handlers) return;
      for (const entry of [...handlers]) {
        try {
          entry.handler(record);
        } catch (error) {
          reportAsync(error);
        }
      }
    },
  });

  // Drag regions of undecorated windows: a press on an element marked with
  // data-tamsu-drag-region moves the window, a double press toggles its
  // maximized state. Presses on controls inside a region stay with them.
  const INTERACTIVE = "button, a, input, select, textarea, label, [contenteditable], [role='button']";
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest("[data-tamsu-drag-region]");
    if (!region) return;
    const control = e.target.closest(INTERACTIVE);
    if (control && region.contains(control)) return;
    e.preventDefault();
    const cmd = e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    invoke(cmd, {}).catch(() => {});
  });

  Object.defineProperty(window, "__TAMSU_IPC__", { value: hooks });
  Object.defineProperty(window, "__TAMSU__", {
    value: Object.freeze({ label: String(metadata.label), invoke, Channel, listen }),
  });
})();
