// Small helpers shared by every view: element building, Danish number and
// time formats, IPv4 arithmetic.

// h("div.card", {onclick: fn, "aria-label": "x"}, child, "text", [more])
export function h(tag, attrs, ...children) {
  const [name, ...classes] = tag.split(".");
  const el = document.createElement(name || "div");
  if (classes.length) el.className = classes.join(" ");
  if (attrs && (typeof attrs !== "object" || attrs instanceof Node || Array.isArray(attrs))) {
    children.unshift(attrs);
    attrs = null;
  }
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
    else if (k === "class") el.className += (el.className ? " " : "") + v;
    else if (k in el && typeof v !== "string") el[k] = v;
    else el.setAttribute(k, v === true ? "" : v);
  }
  append(el, children);
  return el;
}

// Replaces an element's children; null, false and nested lists as in h().
export function put(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else el.append(c instanceof Node ? c : String(c));
  }
}

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => [...root.querySelectorAll(sel)];

const num1 = new Intl.NumberFormat("da-DK", { maximumFractionDigits: 1, minimumFractionDigits: 0 });
const num0 = new Intl.NumberFormat("da-DK", { maximumFractionDigits: 0 });

// 1536 → "1,5 KiB"; binary units, as disks and ISO sizes are counted.
export function bytes(n) {
  if (!Number.isFinite(n) || n < 0) return "?";
  const units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return (i === 0 ? num0.format(n) : num1.format(n)) + " " + units[i];
}

export const speed = (bps) => bytes(bps) + "/s";

// Seconds → "1 t 5 min", "3 min 20 s", "12 s".
export function duration(s) {
  if (!Number.isFinite(s) || s < 0) return "–";
  s = Math.round(s);
  if (s < 60) return s + " s";
  if (s < 3600) return Math.floor(s / 60) + " min" + (s % 60 ? " " + (s % 60) + " s" : "");
  const m = Math.floor((s % 3600) / 60);
  return Math.floor(s / 3600) + " t" + (m ? " " + m + " min" : "");
}

export function clock(t) {
  const d = new Date(t * 1000);
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((x) => String(x).padStart(2, "0")).join(":");
}

export function ago(t, now = Date.now() / 1000) {
  const s = Math.max(0, now - t);
  if (s < 5) return "lige nu";
  return "for " + duration(s) + " siden";
}

export function parseIp(text) {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(text).trim());
  if (!m) return null;
  const parts = m.slice(1).map(Number);
  if (parts.some((p) => p > 255)) return null;
  return ((parts[0] << 24) >>> 0) + (parts[1] << 16) + (parts[2] << 8) + parts[3];
}

export function ipText(n) {
  return [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255].join(".");
}

// A netmask is a run of ones followed by zeros.
export function isMask(n) {
  if (n === null) return false;
  const inv = ~n >>> 0;
  return (inv & (inv + 1)) === 0;
}

export function sameSubnet(a, b, mask) {
  return ((a & mask) >>> 0) === ((b & mask) >>> 0);
}
