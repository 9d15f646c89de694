// Uploads: files chosen or dropped are checked (name, free space, an image
// of that name), then sent one after the other as the raw body of a PUT.
// The browser streams the File from the disk; the page never reads it.
import { api, errorText } from "./api.js";
import { h, $, bytes, speed, duration } from "./util.js";

// The server keeps this much free beside an upload.
const DISK_RESERVE = 200 * 1024 * 1024;
// Speed is measured over this much of the recent past.
const SPEED_WINDOW_MS = 5000;
const DONE_SHOWN_MS = 30000;

let ctx;
const queue = []; // jobs waiting for their turn, in order
let running = null;

export function initUploads(c) {
  ctx = c;
  const input = $("#file-input");
  const choose = () => input.click();
  $("#upload-button").addEventListener("click", choose);
  $("#drop-choose").addEventListener("click", choose);
  input.addEventListener("change", () => {
    const files = [...input.files];
    input.value = "";
    addFiles(files);
  });

  const zone = $("#dropzone");
  const view = $("#view-billeder");
  let depth = 0;
  view.addEventListener("dragenter", (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth++;
    zone.classList.add("over");
  });
  view.addEventListener("dragleave", () => {
    if (--depth <= 0) {
      depth = 0;
      zone.classList.remove("over");
    }
  });
  view.addEventListener("dragover", (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
  });
  view.addEventListener("drop", (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth = 0;
    zone.classList.remove("over");
    addFiles([...e.dataTransfer.files]);
  });
  // A file dropped beside the drop area must not make the browser leave
  // the page (and cut off running uploads) to show the file.
  window.addEventListener("dragover", (e) => hasFiles(e) && e.preventDefault());
  window.addEventListener("drop", (e) => hasFiles(e) && e.preventDefault());

  window.addEventListener("beforeunload", (e) => {
    if (running || queue.length) {
      e.preventDefault();
      e.returnValue = "";
    }
  });

  ctx.onState((s) => {
    $("#free-note").textContent = bytes(Math.max(0, s.free - DISK_RESERVE)) + " ledig til billeder";
  });
}

function hasFiles(e) {
  return e.dataTransfer && [...e.dataTransfer.types].includes("Files");
}

// Bytes still to come from the jobs queued or running.
function pendingBytes() {
  let n = queue.reduce((sum, j) => sum + j.file.size, 0);
  if (running) n += running.file.size - running.sent;
  return n;
}

async function addFiles(files) {
  if (!files.length) return;
  ctx.go("billeder");
  // Checked one at a time, so that the questions come in the files' order;
  // the first upload starts while later files are still being asked about.
  for (const file of files) {
    await prepare(file);
    next();
  }
}

async function prepare(file) {
  const job = { file, name: file.name, overwrite: false, sent: 0, samples: [] };
  job.row = makeRow(job);
  $("#uploads").append(job.row.el);
  setStatus(job, "busy", "Kontrollerer navnet …");

  let check;
  try {
    check = await api.check(file.name);
  } catch (e) {
    const text = e.status === 400 ? e.message + ": " + file.name + " kan ikke bruges. Vælg en fil, der ender på .iso, .img eller .efi." : e.message;
    return fail(job, text);
  }
  job.name = check.name;
  job.row.name.textContent = check.name === file.name ? file.name : file.name + " → " + check.name;

  if ([running, ...queue].some((j) => j && j.name === job.name)) {
    return fail(job, job.name + " er allerede i køen. Vent, til den upload er færdig.");
  }

  const s = ctx.state;
  if (s) {
    const room = s.free - DISK_RESERVE - pendingBytes();
    if (file.size > room) return fail(job, noRoom(file, Math.max(0, room)));
  }

  if (check.exists) {
    const old = s && s.images.find((i) => i.name === job.name);
    const yes = await ctx.confirm({
      title: job.name + " findes allerede",
      body: [
        h("p", "Der ligger allerede et billede med navnet ", h("strong.mono", job.name), old ? " (" + bytes(old.size) + ")" : "", ". Vil du erstatte det med ", h("strong", file.name), " (" + bytes(file.size) + ")?"),
        h("p.muted", "Billedets titel og øvrige indstillinger bevares."),
      ],
      ok: "Erstat billedet",
      cancel: "Behold det gamle",
    });
    if (!yes) {
      setStatus(job, "muted", "Ikke uploadet – det gamle billede er beholdt.");
      finish(job, DONE_SHOWN_MS / 3);
      return;
    }
    job.overwrite = true;
  }
  setStatus(job, "muted", "Venter i køen …");
  job.row.cancel.hidden = false;
  queue.push(job);
}

function noRoom(file, room) {
  return "Der er ikke plads nok på disken: " + file.name + " fylder " + bytes(file.size) + ", men der er kun " + bytes(room) +
    " ledig til billeder (Vardeen holder 200 MiB fri). Slet et billede, du ikke bruger, eller frigør plads på serveren.";
}

function next() {
  if (running || !queue.length) return;
  const job = queue.shift();
  running = job;
  send(job);
}

function send(job) {
  const xhr = new XMLHttpRequest();
  job.xhr = xhr;
  job.started = performance.now();
  job.samples = [[job.started, 0]];
  let url = "/api/upload?name=" + encodeURIComponent(job.name);
  if (job.overwrite) url += "&overwrite=1";
  xhr.open("PUT", url);
  xhr.setRequestHeader("Content-Type", "application/octet-stream");
  xhr.responseType = "json";
  job.row.progress.hidden = false;
  job.row.cancel.hidden = false;
  setStatus(job, "busy", "Sender …");

  xhr.upload.addEventListener("progress", (e) => {
    if (!e.lengthComputable) return;
    job.sent = e.loaded;
    const now = performance.now();
    job.samples.push([now, e.loaded]);
    while (job.samples.length > 2 && now - job.samples[0][0] > SPEED_WINDOW_MS) job.samples.shift();
    drawProgress(job, e.loaded, e.total || job.file.size);
  });
  xhr.upload.addEventListener("load", () => {
    job.sent = job.file.size;
    drawProgress(job, job.file.size, job.file.size);
    setStatus(job, "busy", "Gemmer og genkender billedet …");
    job.row.cancel.hidden = true;
  });
  xhr.addEventListener("load", () => {
    job.row.cancel.hidden = true;
    if (xhr.status === 200) {
      const info = xhr.response || {};
      const label = (info.profile && info.profile.label) || "?";
      const secs = (performance.now() - job.started) / 1000;
      setStatus(job, "ok", "Uploadet på " + duration(secs) + " – genkendt som " + label + ".");
      job.row.progress.value = 100;
      finish(job, DONE_SHOWN_MS);
    } else {
      fail(job, refusal(job, xhr.status, xhr.response));
    }
    done(job);
  });
  xhr.addEventListener("error", () => {
    fail(job, "Forbindelsen til serveren blev afbrudt under uploaden af " + job.file.name + ". Intet er gemt; prøv igen.");
    done(job);
  });
  xhr.addEventListener("abort", () => {
    setStatus(job, "muted", "Annulleret – intet er gemt.");
    job.row.progress.hidden = true;
    job.row.cancel.hidden = true;
    finish(job, DONE_SHOWN_MS / 3);
    done(job);
  });
  xhr.send(job.file);
}

function done(job) {
  if (running === job) running = null;
  ctx.refresh();
  next();
}

// The server's refusals in full sentences: what, why, and what to do.
function refusal(job, status, data) {
  const said = data && data.error ? data.error : "";
  if (status === 409) {
    if (/uploades allerede/.test(said)) return said + ": en anden upload af samme navn er i gang. Vent, til den er færdig, og prøv igen.";
    return (said || job.name + " findes allerede") + ". Upload filen igen og vælg “Erstat billedet”, hvis det gamle skal erstattes.";
  }
  if (status === 507) {
    const free = ctx.state ? Math.max(0, ctx.state.free - DISK_RESERVE) : NaN;
    return noRoom(job.file, free);
  }
  if (status === 400) return (said || "Ugyldigt filnavn") + ": " + job.file.name + " kan ikke uploades. Filnavnet skal ende på .iso, .img eller .efi.";
  return "Uploaden af " + job.file.name + " mislykkedes. " + errorText(status, data);
}

function drawProgress(job, loaded, total) {
  const pct = total ? Math.floor((loaded / total) * 100) : 100;
  const first = job.samples[0];
  const last = job.samples[job.samples.length - 1];
  const rate = last[0] > first[0] ? ((last[1] - first[1]) * 1000) / (last[0] - first[0]) : 0;
  const left = rate > 0 ? (total - loaded) / rate : NaN;
  const r = job.row;
  r.progress.value = pct;
  r.progress.setAttribute("aria-valuetext", pct + " %");
  r.pct.textContent = pct + " %";
  r.amount.textContent = bytes(loaded) + " af " + bytes(total);
  r.rate.textContent = rate > 0 ? speed(rate) : "";
  r.left.textContent = rate > 0 && loaded < total ? "ca. " + duration(Math.max(1, Math.ceil(left))) + " tilbage" : "";
}

function makeRow(job) {
  const r = {};
  r.name = h("span.upload-name", job.file.name);
  r.size = h("span.muted", bytes(job.file.size));
  r.status = h("span.upload-status", { role: "status" });
  r.progress = h("progress", { max: 100, value: 0, hidden: true, "aria-label": "Fremdrift for " + job.file.name });
  r.pct = h("span.upload-pct");
  r.amount = h("span.muted");
  r.rate = h("span.upload-rate");
  r.left = h("span.upload-left");
  r.cancel = h("button", { type: "button", hidden: true, onclick: () => cancel(job) }, "Annullér");
  r.close = h("button.link", { type: "button", hidden: true, onclick: () => r.el.remove(), "aria-label": "Fjern " + job.file.name + " fra listen" }, "Luk");
  r.el = h("li.upload",
    h("div.upload-line", r.name, r.size, h("span.spacer"), r.cancel, r.close),
    r.progress,
    h("div.upload-numbers", r.pct, r.amount, r.rate, r.left),
    r.status);
  return r;
}

function cancel(job) {
  if (job.xhr) return job.xhr.abort();
  // Still waiting for its turn: it leaves the queue, nothing was sent.
  const i = queue.indexOf(job);
  if (i < 0) return;
  queue.splice(i, 1);
  setStatus(job, "muted", "Annulleret – intet er gemt.");
  job.row.cancel.hidden = true;
  finish(job, DONE_SHOWN_MS / 3);
}

function setStatus(job, level, text) {
  job.row.status.className = "upload-status " + level;
  job.row.status.textContent = text;
  job.row.el.dataset.state = level;
}

function fail(job, text) {
  setStatus(job, "bad", text);
  job.row.progress.hidden = true;
  job.row.cancel.hidden = true;
  job.row.close.hidden = false;
}

function finish(job, ms) {
  job.row.close.hidden = false;
  setTimeout(() => job.row.el.remove(), ms);
}
