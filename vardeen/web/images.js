// The stored images: one card per image with what detection found and the
// settings of its boot menu entry, saved as soon as they change.
import { api } from "./api.js";
import { h, $, bytes, put } from "./util.js";
import { initUploads } from "./upload.js";

const SUPPORT = {
  full: ["Fuld understøttelse", "Vardeen har en opskrift til denne slags billede."],
  partial: ["Delvis understøttelse", "Bootes, men har brug for mere end billedet selv."],
  fallback: ["Reserveløsning", "Bootes som helt billede med sanboot; det virker ikke med alle billeder."],
};

const SAVED_SHOWN_MS = 4000;

let ctx;
const cards = new Map(); // image name → card element with its parts

export function init(c) {
  ctx = c;
  initUploads(ctx);
  ctx.onState(draw);
}

function stem(name) {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

function draw(s) {
  const list = $("#images");
  const names = new Set(s.images.map((i) => i.name));
  for (const [name, card] of cards) {
    if (!names.has(name)) {
      card.el.remove();
      cards.delete(name);
    }
  }
  let prev = null;
  for (const info of s.images) {
    let card = cards.get(info.name);
    if (!card) {
      card = makeCard(info.name);
      cards.set(info.name, card);
    }
    // Keep the server's order without moving cards that are in place, so a
    // field being typed in keeps its focus.
    const want = prev ? prev.nextSibling : list.firstChild;
    if (want !== card.el) list.insertBefore(card.el, want);
    prev = card.el;
    update(card, info, s);
  }
  const empty = s.images.length === 0;
  $("#images-empty").hidden = !empty;
  $("#first-run").hidden = !empty;
  $("#images-layout").classList.toggle("first-run", empty);
}

// Element ids come from a counter: ids made from the name would collide for
// names that differ only in characters an id cannot hold (a.iso / a_iso).
let nextCard = 0;

function makeCard(name) {
  const id = "img-" + ++nextCard;
  const c = { name };
  c.heading = h("h2.image-title", { id: id + "-h" });
  c.badges = h("div.badges");
  c.meta = h("p.image-meta.muted");
  c.note = h("p.image-note");
  c.state = h("span.save-state", { role: "status" });
  c.title = h("input", { type: "text", id: id + "-title", maxlength: "200", autocomplete: "off" });
  c.enabled = h("input", { type: "checkbox", id: id + "-enabled" });
  c.method = h("select", { id: id + "-method" },
    h("option", { value: "auto" }, "Automatisk (anbefalet)"),
    h("option", { value: "sanboot" }, "sanboot – hele billedet som virtuelt drev"));
  c.args = h("input", { type: "text", id: id + "-args", autocomplete: "off", spellcheck: false, placeholder: "fx nomodeset" });
  c.makeDefault = h("button", { type: "button", "data-action": "default" });
  c.remove = h("button.danger-outline", { type: "button", "data-action": "delete" }, "Slet …");

  for (const [field, key] of [[c.title, "title"], [c.args, "args"]]) {
    field.addEventListener("input", () => (field.dataset.dirty = "1"));
    field.addEventListener("change", () => save(c, { [key]: field.value.trim() }, field));
    field.addEventListener("keydown", (e) => {
      if (e.key === "Escape") {
        delete field.dataset.dirty;
        field.value = c.info.settings[key] || "";
      }
    });
  }
  c.enabled.addEventListener("change", () => save(c, { enabled: c.enabled.checked }, c.enabled));
  c.method.addEventListener("change", () => save(c, { method: c.method.value }, c.method));
  c.makeDefault.addEventListener("click", () => save(c, { default: !c.isDefault }, c.makeDefault));
  c.remove.addEventListener("click", () => askDelete(c));

  c.el = h("li.image", { "data-name": name, "aria-labelledby": id + "-h" },
    h("div.image-head", h("div.image-names", c.heading, h("p.mono.image-file", name)), c.badges),
    c.meta,
    c.note,
    h("div.image-form",
      h("label.field", { for: c.title.id }, h("span", "Titel i bootmenuen"), c.title),
      h("label.field", { for: c.method.id }, h("span", "Bootmetode"), c.method),
      h("label.field.wide", { for: c.args.id }, h("span", "Ekstra kerneparametre"), c.args),
      h("label.toggle", { for: c.enabled.id }, c.enabled, h("span", "Vis i bootmenuen"))),
    h("div.image-actions", c.makeDefault, c.state, h("span.spacer"), c.remove));
  return c;
}

function badge(text, cls, title) {
  return h("span.badge" + (cls ? "." + cls : ""), title ? { title } : null, text);
}

// "bios" or "uefi" when an image is booted whole and its boot catalogue lets
// only that firmware start it, "none" when the catalogue was read and lets
// neither (the menu checks the same); null otherwise, also when the
// catalogue could not be read.
function onlyFirmware(p, set) {
  const fw = Array.isArray(p.boot_firmware) ? p.boot_firmware : null;
  const whole = p.os !== "efi" && (set.method === "sanboot" || !p.os || ["fallback", "disk", "error"].includes(p.os));
  if (!fw || !whole) return null;
  const bios = fw.includes("bios"), uefi = fw.includes("uefi");
  if (!bios && !uefi) return "none";
  if (bios === uefi) return null;
  return bios ? "bios" : "uefi";
}

function update(c, info, s) {
  c.info = info;
  const p = info.profile || {};
  const set = info.settings || {};
  c.isDefault = s.settings.default_image === info.name;
  c.heading.textContent = set.title || stem(info.name);
  const [supportText, supportHelp] = SUPPORT[p.support] || ["Ukendt understøttelse", ""];
  put(c.badges,
    c.isDefault ? badge("Standard", "default", "Vælges automatisk, når bootmenuens tid udløber") : null,
    !set.enabled ? badge("Skjult i bootmenuen", "hidden") : null,
    badge(p.label || "Ukendt", "label"),
    badge(supportText, "support-" + (p.support || "unknown"), supportHelp),
    p.efi_only || onlyFirmware(p, set) === "uefi" ? badge("Kun UEFI", "uefi", "Starter kun på klienter, der booter med UEFI") : null,
    onlyFirmware(p, set) === "bios" ? badge("Kun BIOS", "bios", "Starter kun på klienter, der booter med BIOS") : null,
    onlyFirmware(p, set) === "none" ? badge("Kan ikke startes", "nofirmware", "Billedets bootkatalog har ingen post, som BIOS- eller UEFI-klienter kan starte over netværket") : null,
    info.nbd ? badge("NBD", "nbd", "Kan boote fra Vardeens netværksdrev (NBD) i stedet for at hente hele billedet") : null
  );
  put(c.meta,
    bytes(info.size),
    p.fs ? " · " + (p.fs === "UDF" ? "UDF" : "ISO 9660") : "",
    " · uploadet " + new Date(info.mtime * 1000).toLocaleString("da-DK", { dateStyle: "medium", timeStyle: "short" })
  );
  c.note.textContent = p.note || "";
  c.note.hidden = !p.note;
  c.el.classList.toggle("disabled", !set.enabled);
  c.el.classList.toggle("is-default", c.isDefault);
  c.el.classList.toggle("support-fallback", p.support === "fallback");
  c.title.placeholder = stem(info.name);
  setField(c.title, set.title || "");
  setField(c.args, set.args || "");
  setField(c.method, set.method || "auto");
  if (document.activeElement !== c.enabled) c.enabled.checked = Boolean(set.enabled);
  c.makeDefault.textContent = c.isDefault ? "Fjern som standard" : "Gør til standard";
  c.makeDefault.setAttribute("aria-pressed", String(c.isDefault));
}

// A field the user is editing keeps what they typed until it is saved.
function setField(el, value) {
  if (el.dataset.dirty || document.activeElement === el) return;
  el.value = value;
}

async function save(c, body, control) {
  const state = c.state;
  state.className = "save-state busy";
  state.textContent = "gemmer …";
  control.disabled = true;
  try {
    const info = await api.image(c.name, body);
    for (const f of [c.title, c.args]) delete f.dataset.dirty;
    if (ctx.state) {
      if ("default" in body) ctx.state.settings.default_image = body.default ? c.name : "";
      update(c, info, ctx.state);
    }
    state.className = "save-state ok";
    state.textContent = "gemt";
    const shown = state.textContent;
    setTimeout(() => {
      if (state.textContent === shown) state.textContent = "";
    }, SAVED_SHOWN_MS);
  } catch (e) {
    state.className = "save-state bad";
    state.textContent = "Ikke gemt: " + e.message;
  } finally {
    control.disabled = false;
  }
  ctx.refresh();
}

async function askDelete(c) {
  const info = c.info;
  const yes = await ctx.confirm({
    title: "Slet " + info.name + "?",
    body: [
      h("p", "Billedfilen ", h("strong.mono", info.name), " (" + bytes(info.size) + ") slettes fra serveren sammen med dens titel og øvrige indstillinger. Det kan ikke fortrydes."),
      h("p.muted", "Skal billedet bare ikke vises i bootmenuen, så slå “Vis i bootmenuen” fra i stedet."),
    ],
    ok: "Slet billedet",
    danger: true,
  });
  if (!yes) return;
  c.state.className = "save-state busy";
  c.state.textContent = "sletter …";
  try {
    await api.remove(info.name);
    c.el.remove();
    cards.delete(info.name);
  } catch (e) {
    c.state.className = "save-state bad";
    c.state.textContent = "Ikke slettet: " + e.message;
  }
  ctx.refresh();
}
