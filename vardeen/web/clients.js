// Which clients are booting right now, read from the lines the DHCP, TFTP,
// HTTP and NBD services already write to the event log.
import { h, ago } from "./util.js";

const RECENT_S = 15 * 60;
const SHOWN = 8;
// Anyone on the network can add entries (a DHCP request, /menu.ipxe?mac=…):
// the maps keep only the last quarter hour, and at most this many.
const KEPT = 256;

const MAC = "([0-9a-f]{2}(?::[0-9a-f]{2}){5})";
const IP = "(\\d{1,3}(?:\\.\\d{1,3}){3})";

// Each row: source, pattern, and what a match says: the client's MAC and/or
// address, and the step it reached.
const RULES = [
  ["DHCP", new RegExp(`^${MAC} \\((.+?)\\) → (.+)$`, "i"), (m) => ({ mac: m[1], kind: m[2], step: "fik boottilbud: " + m[3] })],
  ["DHCP", new RegExp(`^${MAC} bekræftet via 4011 → (.+)$`, "i"), (m) => ({ mac: m[1], step: "bekræftet: " + m[2] })],
  ["DHCP", new RegExp(`^tilbyder ${IP} til ${MAC}(?: \\(PXE (.+)\\))?$`, "i"), (m) => ({ ip: m[1], mac: m[2], kind: m[3], step: "fik adressen " + m[1] })],
  ["TFTP", new RegExp(`^sendte (\\S+) \\((\\d+) KB\\) til ${IP}$`), (m) => ({ ip: m[3], step: "hentede " + m[1] + " over TFTP" })],
  ["TFTP", new RegExp(`^${IP} afbrød overførslen af (.+)$`), (m) => ({ ip: m[1], step: "afbrød " + m[2], bad: true })],
  ["TFTP", new RegExp(`^${IP} bad om ukendt fil '(.*)'$`), (m) => ({ ip: m[1], step: "bad om ukendt fil " + m[2], bad: true })],
  ["HTTP", new RegExp(`^${IP} \\((\\S+), (\\S+) ?(\\S*)\\) hentede bootmenuen$`), (m) => ({ ip: m[1], mac: m[2] === "?" ? "" : m[2], kind: [m[3], m[4]].filter((x) => x && x !== "?").join(" "), step: "hentede bootmenuen", menu: true })],
  ["HTTP", new RegExp(`^${IP} henter (\\S+)$`), (m) => ({ ip: m[1], step: "henter " + m[2], image: m[2] })],
  ["NBD", new RegExp(`^${IP} bruger (\\S+) som netværksdrev$`), (m) => ({ ip: m[1], step: "bruger " + m[2] + " som netværksdrev", image: m[2] })],
  ["NBD", new RegExp(`^${IP} afbrød (\\S+)$`), (m) => ({ ip: m[1], step: "afbrød " + m[2] })],
];

export function parseEvent(e) {
  for (const [src, re, make] of RULES) {
    if (src !== e.src) continue;
    const m = re.exec(e.msg);
    if (m) return make(m);
  }
  return null;
}

export function initClients(ctx, list) {
  // key → {mac, ip, kind, step, t, image, bad}
  const clients = new Map();
  const macOfIp = new Map();

  function take(events, reset) {
    if (reset) {
      clients.clear();
      macOfIp.clear();
    }
    for (const e of events) {
      const p = parseEvent(e);
      if (!p) continue;
      // The page's own preview of the menu names no MAC: not a client.
      if (p.menu && !p.mac) continue;
      const mac = (p.mac || (p.ip && macOfIp.get(p.ip)) || "").toLowerCase();
      if (mac && p.ip) {
        macOfIp.set(p.ip, mac);
        // The client was known by its address before its MAC showed up.
        if (clients.has(p.ip)) {
          const old = clients.get(p.ip);
          clients.delete(p.ip);
          if (!clients.has(mac)) clients.set(mac, old);
        }
      }
      const key = mac || p.ip;
      const c = clients.get(key) || { mac: "", ip: "", kind: "", image: "" };
      clients.delete(key); // re-inserted last: the map's order is recency
      c.mac = mac || c.mac;
      c.ip = p.ip || c.ip;
      c.kind = p.kind || c.kind;
      c.image = p.image || c.image;
      c.step = p.step;
      c.bad = Boolean(p.bad);
      c.t = e.t;
      clients.set(key, c);
    }
    prune();
    draw();
  }

  // Both maps are in the order of the last sighting, oldest first.
  function prune() {
    const old = Date.now() / 1000 - RECENT_S;
    for (const [key, c] of clients) {
      if (c.t >= old && clients.size <= KEPT) break;
      clients.delete(key);
    }
    const known = new Set([...clients.values()].map((c) => c.ip).filter(Boolean));
    for (const ip of macOfIp.keys()) if (!known.has(ip)) macOfIp.delete(ip);
  }

  function draw() {
    const now = Date.now() / 1000;
    const recent = [...clients.values()].filter((c) => now - c.t < RECENT_S).reverse().slice(0, SHOWN);
    if (!recent.length) {
      list.replaceChildren(h("li.muted.none", "Ingen klienter har bootet for nylig."));
      return;
    }
    list.replaceChildren(
      ...recent.map((c) =>
        h("li.client" + (c.bad ? ".bad" : ""),
          h("span.client-id",
            h("span.mono", c.mac || c.ip),
            c.mac && c.ip ? h("span.mono.muted", " " + c.ip) : null,
            c.kind ? h("span.tag", c.kind) : null),
          h("span.client-step", c.step),
          h("span.client-time.muted", ago(c.t, now)))
      )
    );
  }

  ctx.onEvents(take);
  setInterval(draw, 5000);
  draw();
}
