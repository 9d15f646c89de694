// The settings, in groups that are saved one at a time. A group shows the
// saved values until it is edited, and its own state next to its button.
import { api } from "./api.js";
import { h, $, duration, parseIp, ipText, isMask, sameSubnet } from "./util.js";

const MASK = "********";
const SAVED_SHOWN_MS = 4000;

const MODES = {
  proxy: "ProxyDHCP – ved siden af netværkets egen DHCP-server (anbefalet)",
  full: "Fuld DHCP-server – Vardeen uddeler selv adresser",
  off: "Slået fra – netværkets DHCP-server peger selv på Vardeen",
};
const EFI_BINARIES = {
  "snponly.efi": "snponly.efi – bruger firmwarens netværksdriver (anbefalet)",
  "ipxe.efi": "ipxe.efi – iPXE's egne netværksdrivere",
};

// A field: key, label, kind, help, and where it shows.
const GROUPS = [
  {
    id: "netvaerk",
    title: "Netværk og DHCP",
    fields: [
      { key: "dhcp_mode", label: "DHCP-tilstand", kind: "select", options: () => MODES },
      { key: "server_ip", label: "Serveradresse", kind: "select", options: serverIpOptions, help: "Adressen, klienterne henter bootfiler og billeder fra." },
      { key: "pool_start", label: "Puljens første adresse", kind: "ip", full: true },
      { key: "pool_end", label: "Puljens sidste adresse", kind: "ip", full: true },
      { key: "netmask", label: "Netmaske", kind: "ip", full: true },
      { key: "router", label: "Router (gateway)", kind: "ip", full: true, optional: true },
      { key: "dns", label: "DNS-servere", kind: "text", full: true, help: "En eller flere adresser adskilt af komma." },
      { key: "lease_time", label: "Lejetid i sekunder", kind: "number", min: 60, full: true, help: (v) => (v > 0 ? "= " + duration(Number(v)) : "") },
      { key: "http_port", label: "HTTP-port (webadresse)", kind: "number", min: 1, max: 65535, help: "Træder i kraft, når Vardeen startes igen." },
      { key: "nbd_port", label: "NBD-port (netværksdrev)", kind: "number", min: 1, max: 65535, help: "Træder i kraft, når Vardeen startes igen." },
    ],
    validate: validateNetwork,
  },
  {
    id: "bootmenu-indstillinger",
    title: "Bootmenu",
    fields: [
      { key: "menu_title", label: "Menuens titel", kind: "text" },
      { key: "menu_timeout", label: "Tid før standardvalget i sekunder", kind: "number", min: 0, max: 3600, help: "0 = menuen venter, til der vælges." },
      { key: "default_image", label: "Standardvalg", kind: "select", options: defaultImageOptions },
      { key: "efi_binary", label: "EFI-bootprogram", kind: "select", options: () => EFI_BINARIES },
      { key: "secure_boot", label: "Secure Boot: giv UEFI-klienter den signerede shim", kind: "check" },
    ],
  },
  {
    id: "webadgang",
    title: "Webadgang",
    fields: [
      { key: "web_remote", label: "Webadgang fra andre computere", kind: "check", help: "Slået fra kan Vardeen kun styres fra denne computer." },
      { key: "admin_password", label: "Adgangskode", kind: "password", help: "Kræves kun fra andre computere. Tøm feltet for at fjerne adgangskoden." },
      { key: "web_names", label: "Andre navne for serveren", kind: "text", placeholder: "fx pxe.skole.lan, vardeen", help: "Navne i webadressen, som Vardeen også svarer på, adskilt af komma (fx et DNS-alias). IP-adresser, maskinens eget navn og navn.local virker altid." },
    ],
  },
  {
    id: "windows",
    title: "Windows-installation",
    intro: "Windows Setup henter installationsfilerne fra en skrivebeskyttet SMB-deling af billedmappen.",
    fields: [
      { key: "smb_host", label: "Ekstern delingsvært", kind: "text", placeholder: "tom = denne server", help: "Kun hvis billederne deles fra en anden maskine." },
      { key: "smb_share", label: "Delingens navn", kind: "text", placeholder: "Vardeen" },
      { key: "smb_user", label: "Bruger", kind: "text", advanced: true, placeholder: "tom = automatisk bruger", help: "En bruger, der allerede findes. På denne server får den læseadgang til delingen; kontoen og dens adgangskode styrer du selv." },
      { key: "smb_password", label: "Adgangskode", kind: "password", advanced: true },
    ],
  },
];

let ctx;
const groups = [];

export function init(c) {
  ctx = c;
  const root = $("#settings");
  for (const g of GROUPS) {
    const group = makeGroup(g);
    groups.push(group);
    root.append(group.el);
  }
  ctx.onState(draw);
}

function serverIpOptions(s) {
  const o = { "": "Automatisk" + (s && s.server_ip ? " (nu " + s.server_ip + ")" : "") };
  for (const ip of (s && s.ips) || []) o[ip] = ip;
  const saved = s && s.settings.server_ip;
  if (saved && !(saved in o)) o[saved] = saved + " (ikke blandt maskinens adresser)";
  return o;
}

function defaultImageOptions(s) {
  const o = { "": "Ingen – boot fra lokal disk" };
  for (const i of (s && s.images) || []) o[i.name] = (i.settings.title ? i.settings.title + " – " : "") + i.name;
  const saved = s && s.settings.default_image;
  if (saved && !(saved in o)) o[saved] = saved + " (findes ikke)";
  return o;
}

function makeGroup(g) {
  const group = { def: g, inputs: {}, errors: {}, helps: {}, dirty: false };
  const body = [];
  const advanced = [];
  const full = [];
  for (const f of g.fields) {
    const row = makeField(group, f);
    (f.advanced ? advanced : f.full ? full : body).push(row);
  }
  group.state = h("span.save-state", { role: "status" });
  group.save = h("button.primary", { type: "submit" }, "Gem");
  group.undo = h("button", { type: "button", hidden: true, onclick: () => revert(group) }, "Fortryd");
  const parts = [h("h2", g.title)];
  if (g.intro) parts.push(h("p.muted", g.intro));
  if (g.id === "windows") {
    group.share = h("p.share-status", { role: "status" });
    group.shareButton = h("button", { type: "button", onclick: () => prepareShare(group) }, "Forbered deling");
    group.shareState = h("span.save-state", { role: "status" });
    group.autoUser = h("p.muted.small");
    parts.push(h("div.share-box", h("span.share-label", "Delingens status"), group.share, h("div.row", group.shareButton, group.shareState)));
  }
  // Password managers pair a password with the user name before it.
  if (g.id === "webadgang") parts.push(h("input", { type: "text", autocomplete: "username", value: "admin", hidden: true, tabindex: "-1", "aria-hidden": "true" }));
  parts.push(h("div.fields", body));
  if (full.length) {
    group.fullBox = h("fieldset.full-dhcp", h("legend", "Fuld DHCP: det får klienterne"), h("div.fields", full));
    parts.push(group.fullBox);
  }
  if (advanced.length) {
    group.advanced = h("details.advanced", { id: "avanceret" }, h("summary", "Avanceret"),
      h("p.muted.small", "Bruger og adgangskode til delingen. Tomme felter: Vardeens automatiske bruger på denne server."),
      h("div.fields", advanced), group.autoUser);
    parts.push(group.advanced);
  }
  parts.push(h("div.form-actions", group.save, group.undo, group.state));
  group.el = h("form.card.settings-group", { id: g.id, "aria-label": g.title, novalidate: true }, parts);
  group.el.addEventListener("submit", (e) => {
    e.preventDefault();
    submit(group);
  });
  group.el.addEventListener("input", () => markDirty(group));
  group.el.addEventListener("change", () => markDirty(group));
  return group;
}

function makeField(group, f) {
  const id = "set-" + f.key;
  let input;
  if (f.kind === "select") input = h("select", { id, name: f.key });
  else if (f.kind === "check") input = h("input", { id, name: f.key, type: "checkbox" });
  else
    input = h("input", {
      id,
      name: f.key,
      type: f.kind === "password" ? "password" : f.kind === "number" ? "number" : "text",
      inputmode: f.kind === "ip" ? "decimal" : undefined,
      min: f.min,
      max: f.max,
      placeholder: f.placeholder,
      autocomplete: f.kind === "password" ? "new-password" : "off",
      spellcheck: false,
    });
  group.inputs[f.key] = input;
  const error = h("span.field-error", { id: id + "-error", "aria-live": "polite" });
  const help = h("span.field-help", { id: id + "-help" });
  input.setAttribute("aria-describedby", id + "-help " + id + "-error");
  group.errors[f.key] = error;
  group.helps[f.key] = help;
  if (f.kind === "password") {
    // The saved password is never sent to the page: the field holds the
    // mask, and the mask sent back leaves the password as it is.
    input.addEventListener("focus", () => {
      if (input.value === MASK) input.select();
    });
  }
  if (f.key === "smb_user") input.autocomplete = "username";
  if (f.kind === "check") return h("div.field.check", h("label.toggle", { for: id }, input, h("span", f.label)), help, error);
  return h("div.field", h("label", { for: id }, f.label), input, help, error);
}

function markDirty(group) {
  group.dirty = true;
  group.undo.hidden = false;
  if (group.state.classList.contains("ok")) group.state.textContent = "";
  check(group);
}

function revert(group) {
  group.dirty = false;
  group.undo.hidden = true;
  group.state.textContent = "";
  if (ctx.state) fill(group, ctx.state);
  check(group);
}

function draw(s) {
  for (const group of groups) {
    // Choices that depend on the state (addresses, images) stay current
    // even while the group is being edited.
    for (const f of group.def.fields) if (f.kind === "select") fillOptions(group.inputs[f.key], f.options(s));
    if (!group.dirty) fill(group, s);
    if (group.share) {
      group.share.textContent = s.smb_status;
      group.share.className = "share-status " + shareLevel(s.smb_status);
      group.autoUser.textContent = s.settings.smb_auto_user ? "Automatisk bruger: " + s.settings.smb_auto_user : "";
    }
    showHelp(group);
  }
  // The NBD port in use shows in the server's status text.
  const nbd = /aktiv på port (\d+)/.exec(s.services.nbd || "");
  groups[0].nbdPending = nbd && Number(nbd[1]) !== Number(s.settings.nbd_port) ? nbd[1] : "";
  showHelp(groups[0]);
}

function shareLevel(text) {
  if (/^klar|^bruger ekstern/.test(text)) return "ok";
  if (/^kunne ikke/.test(text)) return "bad";
  return "warn";
}

function fillOptions(select, options) {
  const keep = select.value;
  const now = [...select.options].map((o) => o.value + "\u0000" + o.textContent).join("\u0001");
  const want = Object.entries(options).map(([v, t]) => v + "\u0000" + t).join("\u0001");
  if (now === want) return;
  select.replaceChildren(...Object.entries(options).map(([v, t]) => h("option", { value: v }, t)));
  select.value = keep;
}

function fill(group, s) {
  for (const f of group.def.fields) {
    const input = group.inputs[f.key];
    const v = s.settings[f.key];
    if (f.kind === "check") input.checked = Boolean(v);
    else input.value = v === undefined || v === null ? "" : String(v);
  }
  check(group);
}

function showHelp(group) {
  for (const f of group.def.fields) {
    const input = group.inputs[f.key];
    let text = typeof f.help === "function" ? f.help(input.value) : f.help || "";
    if (f.key === "nbd_port" && group.nbdPending) text = "Bruger stadig port " + group.nbdPending + ", til Vardeen startes igen.";
    group.helps[f.key].textContent = text;
  }
  if (group.fullBox) {
    const full = group.inputs.dhcp_mode.value === "full";
    group.fullBox.hidden = !full;
  }
}

// The group's values as they would be sent, and the errors found in them.
function collect(group) {
  const values = {};
  const errors = {};
  for (const f of group.def.fields) {
    const input = group.inputs[f.key];
    if (f.kind === "check") values[f.key] = input.checked;
    else if (f.kind === "number") {
      const t = input.value.trim();
      const n = Number(t);
      if (!/^\d+$/.test(t)) errors[f.key] = "Skriv et helt tal.";
      else if ((f.min !== undefined && n < f.min) || (f.max !== undefined && n > f.max))
        errors[f.key] = f.max !== undefined ? `Skal ligge mellem ${f.min} og ${f.max}.` : `Mindst ${f.min}.`;
      values[f.key] = n;
    } else values[f.key] = f.kind === "password" ? input.value : input.value.trim();
  }
  // A field's own error (not a number) goes before the checks across fields.
  if (group.def.validate) {
    for (const [k, text] of Object.entries(group.def.validate(values, ctx.state))) if (!errors[k]) errors[k] = text;
  }
  return { values, errors };
}

function check(group) {
  const { errors } = collect(group);
  for (const [key, el] of Object.entries(group.errors)) el.textContent = errors[key] || "";
  for (const [key, input] of Object.entries(group.inputs)) input.toggleAttribute("aria-invalid", Boolean(errors[key]));
  showHelp(group);
  return errors;
}

// Inline checks of the full DHCP server's values: a pool inside the
// server's subnet, without the server's own address, start before end.
function validateNetwork(v, s) {
  const e = {};
  if (v.http_port === v.nbd_port) e.nbd_port = "HTTP og NBD kan ikke bruge samme port.";
  if (v.dhcp_mode !== "full") return e;
  const server = parseIp(v.server_ip || (s && s.server_ip) || "");
  const mask = parseIp(v.netmask);
  const start = parseIp(v.pool_start);
  const end = parseIp(v.pool_end);
  if (!isMask(mask)) e.netmask = "Ikke en gyldig netmaske (fx 255.255.255.0).";
  for (const [key, ip] of [["pool_start", start], ["pool_end", end]]) {
    if (ip === null) e[key] = v[key] ? "Ikke en gyldig IPv4-adresse." : "Skal udfyldes for fuld DHCP.";
    else if (server !== null && isMask(mask) && !sameSubnet(ip, server, mask))
      e[key] = "Ligger uden for serverens net (" + ipText(server) + " / " + v.netmask + ").";
    else if (server !== null && ip === server) e[key] = "Må ikke være serverens egen adresse.";
  }
  if (start !== null && end !== null && !e.pool_start && !e.pool_end && start > end) e.pool_end = "Puljens start skal ligge før dens slutning.";
  if (v.router) {
    const r = parseIp(v.router);
    if (r === null) e.router = "Ikke en gyldig IPv4-adresse.";
    else if (server !== null && isMask(mask) && !sameSubnet(r, server, mask)) e.router = "Ligger uden for serverens net.";
  }
  const bad = v.dns.split(",").map((x) => x.trim()).filter((x) => x && parseIp(x) === null);
  if (bad.length) e.dns = "Ikke gyldige IPv4-adresser: " + bad.join(", ");
  return e;
}

async function submit(group) {
  const errors = check(group);
  if (Object.keys(errors).length) {
    group.state.className = "save-state bad";
    group.state.textContent = "Ikke gemt: ret felterne markeret med rødt.";
    const first = Object.keys(errors)[0];
    group.inputs[first].focus();
    return;
  }
  const { values } = collect(group);
  const s = ctx.state;
  // An untouched password field holds the mask or nothing: leave it out.
  for (const f of group.def.fields) {
    if (f.kind === "password" && s && values[f.key] === s.settings[f.key]) delete values[f.key];
  }
  if (group.def.id === "netvaerk" && values.dhcp_mode === "full" && s && s.settings.dhcp_mode !== "full") {
    const yes = await ctx.confirm({
      title: "Slå fuld DHCP til?",
      body: [
        "Vardeen begynder at uddele adresser på netværket. Klienterne får:",
        h("ul.plain",
          h("li", "adresse fra ", h("strong.mono", values.pool_start + " – " + values.pool_end)),
          h("li", "netmaske ", h("strong.mono", values.netmask)),
          h("li", "router ", values.router ? h("strong.mono", values.router) : h("strong", "ingen")),
          h("li", "DNS ", values.dns ? h("strong.mono", values.dns) : h("strong", "ingen")),
          h("li", "lejetid ", h("strong", duration(values.lease_time)))),
        h("p.warn-text", "Kører der allerede en DHCP-server på netværket (typisk routeren), får klienterne modstridende svar. Brug i så fald ProxyDHCP."),
      ],
      ok: "Slå fuld DHCP til",
      danger: true,
    });
    if (!yes) return;
  }
  group.state.className = "save-state busy";
  group.state.textContent = "gemmer …";
  group.save.disabled = true;
  try {
    const answer = await api.settings(values);
    group.dirty = false;
    group.undo.hidden = true;
    group.state.className = "save-state ok";
    group.state.textContent = "gemt";
    setTimeout(() => {
      if (group.state.textContent === "gemt") group.state.textContent = "";
    }, SAVED_SHOWN_MS);
    // The answer asks for a restart for a new NBD port too, which has a
    // hint of its own: this one is for the web address.
    if ("http_port" in values)
      ctx.setRestartNeeded(Boolean(answer.restart_needed) && !(s && Number(values.http_port) === Number(s.settings.http_port)));
  } catch (e) {
    group.state.className = "save-state bad";
    group.state.textContent = "Ikke gemt: " + e.message;
  } finally {
    group.save.disabled = false;
  }
  await ctx.refresh();
}

async function prepareShare(group) {
  group.shareButton.disabled = true;
  group.shareState.className = "save-state busy";
  group.shareState.textContent = "forbereder delingen …";
  try {
    const r = await api.share();
    group.shareState.className = "save-state " + (r.ok ? "ok" : "bad");
    group.shareState.textContent = r.ok ? "Delingen er klar." : "Delingen er ikke klar – se status ovenfor.";
  } catch (e) {
    group.shareState.className = "save-state bad";
    group.shareState.textContent = e.message;
  } finally {
    group.shareButton.disabled = false;
  }
  await ctx.refresh();
}
