// The page's frame: views chosen by the address's fragment, the state and
// event polls every view draws from, the banners and the question dialog.
import { api } from "./api.js";
import { h, $, $$ } from "./util.js";
import * as overview from "./overview.js";
import * as images from "./images.js";
import * as settings from "./settings.js";
import * as binaries from "./binaries.js";
import * as eventlog from "./log.js";
import * as menu from "./menu.js";

const STATE_EVERY_MS = 3000;
const EVENTS_EVERY_MS = 1500;
const VIEWS = ["oversigt", "billeder", "indstillinger", "bootfiler", "log", "bootmenu"];

const stateListeners = [];
const eventListeners = [];
const viewListeners = [];

const ctx = {
  state: null,
  view: "",
  // The last settings save answered that the new HTTP port needs a restart.
  restartNeeded: false,
  onState: (fn) => stateListeners.push(fn),
  onEvents: (fn) => eventListeners.push(fn),
  onView: (fn) => viewListeners.push(fn),
  refresh: () => pollState(),
  confirm,
  go,
  setRestartNeeded(on) {
    ctx.restartNeeded = on;
    drawBanners();
  },
};

// ---- views

function go(view, anchor) {
  if (!VIEWS.includes(view)) view = "oversigt";
  ctx.view = view;
  for (const v of VIEWS) $("#view-" + v).hidden = v !== view;
  for (const a of $$(".tabs a")) {
    if (a.dataset.view === view) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
  for (const fn of viewListeners) fn(view);
  if (anchor) {
    const target = document.getElementById(anchor);
    if (target) {
      if (target.tagName === "DETAILS") target.open = true;
      target.scrollIntoView({ block: "start" });
    }
  }
}

// "#indstillinger" or "#indstillinger/windows": the view, then a place in it.
function fromHash() {
  let hash = location.hash.slice(1);
  try {
    hash = decodeURIComponent(hash);
  } catch {
    // A broken %-escape (typed or cut off): the hash as it stands.
  }
  const [view, anchor] = hash.split("/");
  go(view || "oversigt", anchor);
}

// ---- the question dialog

// Resolves true when the user chose the action, false otherwise.
function confirm({ title, body, ok, danger = false, cancel = "Annullér" }) {
  const dialog = $("#dialog");
  $("#dialog-title").textContent = title;
  const content = $("#dialog-body");
  content.replaceChildren(...(Array.isArray(body) ? body : [body]).map((b) => (typeof b === "string" ? h("p", b) : b)));
  const okButton = $("#dialog-ok");
  okButton.textContent = ok;
  okButton.className = danger ? "danger" : "primary";
  $("#dialog-cancel").textContent = cancel;
  dialog.returnValue = "";
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "ok"), { once: true });
    dialog.showModal();
    $("#dialog-cancel").focus();
  });
}

// ---- polls

let stateTimer = 0;
// false, true (no answer at all) or the message of the server's refusal.
let offline = false;
// Polls may overlap (a refresh after a save while the timer's poll runs):
// only the newest answer is drawn, and only the newest poll sets the timer.
let asked = 0;
let drawn = 0;

async function pollState() {
  clearTimeout(stateTimer);
  const mine = ++asked;
  try {
    const s = await api.state();
    if (mine > drawn) {
      drawn = mine;
      ctx.state = s;
      if (offline) {
        offline = false;
        resync = true;
      }
      for (const fn of stateListeners) {
        try {
          fn(s);
        } catch (e) {
          console.error(e);
        }
      }
    }
  } catch (e) {
    if (mine === asked) offline = e.status ? e.message : true;
  }
  drawBanners();
  if (mine === asked) stateTimer = setTimeout(pollState, STATE_EVERY_MS);
}

// The newest event id seen. After a broken connection the whole ring is
// asked for again: a server that was restarted meanwhile numbers its events
// from 1 again, and the page starts its log over.
let since = 0;
let resync = false;

async function pollEvents() {
  try {
    const again = resync;
    let list = await api.events(again ? 0 : since);
    let reset = false;
    if (again) {
      resync = false;
      const newest = list.length ? list[list.length - 1].id : 0;
      if (newest < since) reset = true;
      else list = list.filter((e) => e.id > since);
    }
    if (list.length || reset) {
      if (list.length) since = list[list.length - 1].id;
      for (const fn of eventListeners) fn(list, reset);
    }
  } catch {
    // The state poll shows the broken connection. Events may be lost
    // meanwhile, or the server restarted: ask for the whole ring next time.
    resync = true;
  }
  setTimeout(pollEvents, EVENTS_EVERY_MS);
}

// ---- banners

let dismissed = "";

// Ports that take effect at the next start: the HTTP port the page is not
// served from, the NBD port the server is not listening on.
function restartHints(s) {
  const hints = [];
  const here = Number(location.port || 80);
  const http = Number(s.settings.http_port);
  if (ctx.restartNeeded || (location.protocol === "http:" && http !== here))
    hints.push("Webadressen skifter til port " + http + ", når Vardeen startes igen.");
  const nbd = /aktiv på port (\d+)/.exec(s.services.nbd || "");
  if (nbd && Number(nbd[1]) !== Number(s.settings.nbd_port))
    hints.push("Netværksdrevet (NBD) skifter til port " + s.settings.nbd_port + ", når Vardeen startes igen.");
  return hints;
}

function drawBanners() {
  const out = [];
  const s = ctx.state;
  if (offline) {
    const what = offline === true ? "Ingen forbindelse til Vardeen-serveren." : offline;
    out.push(h("div.banner.bad", { role: "alert" }, h("strong", what + " "), "Siden prøver igen af sig selv."));
  }
  if (s && s.settings.web_remote && !s.settings.admin_password) {
    out.push(
      h("div.banner.warn", { role: "alert", id: "banner-open" },
        h("strong", "Webadgang fra andre computere er slået til uden adgangskode. "),
        "Alle på netværket kan ændre Vardeen og slette billeder. ",
        h("a", { href: "#indstillinger/webadgang" }, "Sæt en adgangskode under Indstillinger → Webadgang"))
    );
  }
  const restart = s ? restartHints(s) : [];
  if (restart.length && restart.join() !== dismissed) {
    out.push(
      h("div.banner.info", { role: "status", id: "banner-restart" },
        h("strong", "Genstart Vardeen. "), restart.join(" ") + " ",
        h("button.link", { type: "button", onclick: () => ((dismissed = restart.join()), drawBanners()) }, "Skjul"))
    );
  }
  $("#banners").replaceChildren(...out);

  const top = $("#top-status");
  if (s) {
    const bad = Object.values(s.services).filter((t) => /^fejl/.test(t)).length;
    top.replaceChildren(
      h("span.addr", { title: "Webadresse" }, s.base_url.replace(/^http:\/\//, "")),
      bad ? h("a.pill.bad", { href: "#oversigt" }, bad === 1 ? "1 tjeneste fejler" : bad + " tjenester fejler") : h("span.pill.ok", "Alle tjenester kører")
    );
    $("#image-count").textContent = s.images.length ? String(s.images.length) : "";
  }
}

// ---- start

function start() {
  const ctxPublic = ctx;
  overview.init(ctxPublic);
  images.init(ctxPublic);
  settings.init(ctxPublic);
  binaries.init(ctxPublic);
  eventlog.init(ctxPublic);
  menu.init(ctxPublic);
  window.addEventListener("hashchange", fromHash);
  fromHash();
  pollState();
  pollEvents();
}

start();
