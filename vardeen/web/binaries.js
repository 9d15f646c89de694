// The boot programs the server hands to clients, and their fetch.
import { api } from "./api.js";
import { h, $, bytes } from "./util.js";

const USES = {
  "undionly.kpxe": "BIOS-klienter",
  "snponly.efi": "UEFI-klienter (x86-64), firmwarens netværksdriver",
  "ipxe.efi": "UEFI-klienter (x86-64), iPXE's egne drivere",
  "snponly-arm64.efi": "UEFI-klienter (ARM64)",
  wimboot: "Windows-installation og Windows PE",
  "busybox-x86_64": "Ubuntu fra netværksdrev (NBD)",
  "sb/snponly-shim.efi": "Secure Boot: signeret shim",
  "sb/ipxe-shim.efi": "Secure Boot: signeret shim",
  "sb/snponly.efi": "Secure Boot: signeret iPXE",
  "sb/ipxe.efi": "Secure Boot: signeret iPXE",
};

export function init(ctx) {
  ctx.onState(draw);
  const button = $("#refetch");
  const state = $("#refetch-state");
  button.addEventListener("click", async () => {
    button.disabled = true;
    state.className = "save-state busy";
    state.textContent = "starter …";
    try {
      await api.binaries();
      state.className = "save-state ok";
      state.textContent = "Hentningen er startet – tilstanden opdateres nedenfor.";
    } catch (e) {
      state.className = "save-state bad";
      state.textContent = e.message;
    } finally {
      button.disabled = false;
    }
    ctx.refresh();
  });
}

function draw(s) {
  $("#binaries").replaceChildren(
    ...Object.entries(s.binaries).map(([name, b]) => {
      let level, text;
      const failed = b.job && b.job !== "henter" ? b.job.replace(/^fejl: /, "") : "";
      if (b.job === "henter") [level, text] = ["busy", "Henter …"];
      else if (b.present && b.fallback) [level, text] = ["warn", "Systemets kopi"];
      else if (b.present) [level, text] = ["ok", "Til stede"];
      else [level, text] = ["bad", "Mangler"];
      return h("tr", { "data-file": name },
        h("td.mono", name),
        h("td", USES[name] || ""),
        h("td", h("span.file-state." + level, text),
          b.present && b.fallback ? h("span.file-fallback", "Kopieret fra " + b.fallback + ", fordi hentningen fejlede. Den hentes igen ved næste start eller med »Hent bootfiler igen«.") : null,
          failed ? h("span.file-error" + (b.present ? ".muted" : ""), (b.present ? "Seneste hentning fejlede: " : "Hentningen fejlede: ") + failed) : null),
        h("td.num", b.present ? bytes(b.size) : "–"));
    })
  );
}
