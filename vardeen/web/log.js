// The live event log: follows new lines while it is scrolled to the bottom,
// pauses while the user reads further up, filters by source and text.
import { h, $, clock } from "./util.js";

// Lines kept in the page; older ones are dropped from the top.
export const LINES_MAX = 1000;
const SOURCES = ["APP", "BILL", "BIN", "DHCP", "HTTP", "NBD", "SMB", "TFTP", "WEB"];

let box, follow = true, unseen = 0;
let source = "", search = "";

export function init(ctx) {
  box = $("#log");
  const select = $("#log-source");
  for (const s of SOURCES) select.append(h("option", { value: s }, s));
  select.addEventListener("change", () => {
    source = select.value;
    refilter();
  });
  $("#log-search").addEventListener("input", (e) => {
    search = e.target.value.trim().toLowerCase();
    refilter();
  });
  box.addEventListener("scroll", () => {
    const bottom = atBottom();
    if (bottom !== follow) {
      follow = bottom;
      if (follow) unseen = 0;
      drawFollow();
    }
  });
  $("#log-bottom").addEventListener("click", toBottom);
  ctx.onEvents(take);
  ctx.onView((v) => {
    if (v === "log" && follow) requestAnimationFrame(toBottom);
  });
  drawFollow();
}

function atBottom() {
  return box.scrollTop + box.clientHeight >= box.scrollHeight - 8;
}

function toBottom() {
  box.scrollTop = box.scrollHeight;
  follow = true;
  unseen = 0;
  drawFollow();
}

function take(events, reset) {
  if (reset) box.replaceChildren(h("div.line.restart", "— Vardeen blev startet igen —"));
  const frag = document.createDocumentFragment();
  let shown = 0;
  for (const e of events) {
    const line = h("div.line", { "data-src": e.src, "data-id": e.id },
      h("time", { datetime: new Date(e.t * 1000).toISOString() }, clock(e.t)),
      h("span.src.src-" + e.src.toLowerCase(), e.src),
      h("span.msg", e.msg));
    if (!matches(line)) line.hidden = true;
    else shown++;
    frag.append(line);
  }
  box.append(frag);
  while (box.childElementCount > LINES_MAX) box.firstElementChild.remove();
  if (follow) box.scrollTop = box.scrollHeight;
  else unseen += shown;
  drawFollow();
}

function matches(line) {
  if (source && line.dataset.src !== source) return false;
  return !search || line.textContent.toLowerCase().includes(search);
}

function refilter() {
  for (const line of box.children) line.hidden = !matches(line);
  if (follow) box.scrollTop = box.scrollHeight;
}

function drawFollow() {
  const status = $("#log-follow");
  const button = $("#log-bottom");
  if (follow) {
    status.textContent = "Følger nye linjer";
    status.className = "log-follow on";
    button.hidden = true;
  } else {
    status.textContent = "Pause – rul til bunden for at følge igen";
    status.className = "log-follow off";
    button.hidden = false;
    button.textContent = unseen ? "Til nyeste ↓ (" + unseen + " nye)" : "Til nyeste ↓";
  }
}
