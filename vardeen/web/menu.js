// A preview of the boot menu: the public /menu.ipxe drawn the way iPXE
// shows it, with the script itself beside it.
import { menuText } from "./api.js";
import { h, $ } from "./util.js";

export function init(ctx) {
  $("#menu-refresh").addEventListener("click", load);
  ctx.onView((v) => v === "bootmenu" && load());
}

async function load() {
  const state = $("#menu-state");
  state.className = "save-state busy";
  state.textContent = "henter …";
  try {
    const text = await menuText();
    $("#menu-text").textContent = text;
    draw(parse(text));
    state.className = "save-state";
    state.textContent = "";
  } catch (e) {
    state.className = "save-state bad";
    state.textContent = e.message;
  }
}

// The menu's title, items, default choice and time-out, read from the
// script's "menu", "item" and "choose" lines.
export function parse(text) {
  const menu = { title: "", items: [], def: "", timeout: 0 };
  for (const line of text.split("\n")) {
    let m;
    if ((m = /^menu (.*)$/.exec(line))) menu.title = m[1];
    else if ((m = /^item --gap -- ?(.*)$/.exec(line))) menu.items.push({ gap: true, text: m[1] });
    else if ((m = /^item (\S+) +(.*)$/.exec(line))) menu.items.push({ key: m[1], text: m[2] });
    else if ((m = /^choose (.*)$/.exec(line))) {
      const d = /--default (\S+)/.exec(m[1]);
      const t = /--timeout (\d+)/.exec(m[1]);
      menu.def = d ? d[1] : "";
      menu.timeout = t ? Number(t[1]) / 1000 : 0;
    }
  }
  return menu;
}

function draw(menu) {
  const def = menu.items.find((i) => i.key === menu.def);
  $("#menu-screen").replaceChildren(
    h("div.menu-title", menu.title),
    h("ul.menu-items", menu.items.map((i) =>
      i.gap ? h("li.gap", i.text) : h("li" + (i.key === menu.def ? ".selected" : ""), { "data-key": i.key }, i.text))),
    h("div.menu-foot", def
      ? menu.timeout > 0
        ? "Vælger “" + def.text.trim() + "” efter " + menu.timeout + " s"
        : "Venter på et valg (standard: “" + def.text.trim() + "”)"
      : "")
  );
}
