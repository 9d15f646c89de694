// The overview: where the server is, how its services are, how much room is
// left, the first-run checklist and the clients that are booting.
import { h, $, bytes } from "./util.js";
import { initClients } from "./clients.js";

const SERVICES = [
  ["dhcp", "DHCP"],
  ["tftp", "TFTP"],
  ["nbd", "NBD"],
  ["http", "HTTP"],
];

// The six boot programs every client kind needs; the Secure Boot files
// follow them in the state's map.
const BOOT_PROGRAMS = ["undionly.kpxe", "snponly.efi", "ipxe.efi", "snponly-arm64.efi", "wimboot", "busybox-x86_64"];

// "ok" running, "bad" failing, "off" switched off or stopped.
export function serviceLevel(text) {
  if (/^fejl/.test(text)) return "bad";
  if (/aktiv på/.test(text)) return "ok";
  return "off";
}

export function init(ctx) {
  ctx.onState(draw);
  initClients(ctx, $("#clients"));
}

function draw(s) {
  $("#server-facts").replaceChildren(
    ...fact("Serveradresse", h("span.mono", s.server_ip || "ukendt")),
    ...fact("Webadresse", h("a.mono", { href: s.base_url + "/" }, s.base_url)),
    ...fact("Ledig plads", [bytes(s.free), h("span.muted", " i ", h("span.mono", s.images_dir))]),
    ...fact("Billeder", s.images.length ? h("a", { href: "#billeder" }, imagesText(s)) : h("a", { href: "#billeder" }, "ingen endnu – upload det første"))
  );
  $("#services").replaceChildren(
    ...SERVICES.map(([key, name]) => {
      const text = s.services[key] || "ukendt";
      const level = serviceLevel(text);
      return h("li.service." + level, { "data-service": key },
        h("span.dot", { "aria-hidden": "true" }),
        h("span.service-name", name),
        h("span.service-text", text),
        h("span.visually-hidden", level === "ok" ? " (kører)" : level === "bad" ? " (fejler)" : " (kører ikke)"));
    })
  );
  const items = checklist(s);
  const done = items.every((i) => i.done);
  for (const list of [$("#checklist"), $("#checklist-2")]) list.replaceChildren(...items.map(checkItem));
  $("#checklist-card").classList.toggle("all-done", done);
}

function imagesText(s) {
  const on = s.images.filter((i) => i.settings.enabled).length;
  const total = s.images.length;
  return total + (total === 1 ? " billede" : " billeder") + (on === total ? "" : ", " + on + " i bootmenuen");
}

function fact(name, value) {
  return [h("dt", name), h("dd", value)];
}

// The first run's steps, ticked from what the server reports.
export function checklist(s) {
  const set = s.settings;
  const items = [];
  items.push({
    done: s.images.length > 0,
    text: "Upload et billede",
    detail: s.images.length ? "Der ligger " + imagesText(s) + " på serveren." : "En ISO-fil, et diskbillede eller et EFI-program.",
    href: "#billeder",
  });
  const dhcp = s.services.dhcp || "";
  const mode = set.dhcp_mode;
  items.push({
    done: mode !== "off" && serviceLevel(dhcp) === "ok",
    text: "Vælg DHCP-tilstand",
    detail:
      mode === "off"
        ? "DHCP er slået fra: klienterne skal have bootoplysningerne fra netværkets egen DHCP-server."
        : (mode === "full" ? "Fuld DHCP-server" : "ProxyDHCP ved siden af netværkets DHCP-server") + ": " + dhcp + ".",
    href: "#indstillinger/netvaerk",
  });
  const wanted = BOOT_PROGRAMS.concat(set.secure_boot ? Object.keys(s.binaries).filter((n) => n.startsWith("sb/")) : []);
  const present = wanted.filter((n) => s.binaries[n] && s.binaries[n].present).length;
  items.push({
    done: present === wanted.length,
    text: "Hent bootprogrammerne",
    detail: present + " af " + wanted.length + " er hentet.",
    href: "#bootfiler",
  });
  if (set.web_remote) {
    items.push({
      done: Boolean(set.admin_password),
      text: "Sæt en adgangskode",
      detail: set.admin_password ? "Webadgang fra andre computere kræver adgangskoden." : "Webadgang fra andre computere er slået til uden adgangskode.",
      href: "#indstillinger/webadgang",
    });
  }
  return items;
}

function checkItem(i) {
  return h("li" + (i.done ? ".done" : ".todo"),
    h("span.tick", { "aria-hidden": "true" }, i.done ? "✓" : ""),
    h("span.check-text", h("a", { href: i.href }, i.text), h("span.visually-hidden", i.done ? " (klaret)" : " (mangler)"), h("span.check-detail", i.detail)));
}
