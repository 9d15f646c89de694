// The web interface in a real browser: Debian's chromium, driven by
// playwright-core, against a Vardeen server of its own with a temporary data
// directory. Run by tests/web/run.sh (which installs playwright-core).
//
// Environment: VARDEEN_BIN (the server), WEB_TEST_MODULES (the node_modules
// directory that holds playwright-core), CHROMIUM (default /usr/bin/chromium),
// WEB_TEST_OUT (where the screenshots go).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const need = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const require = createRequire(path.join(need("WEB_TEST_MODULES"), "noop.js"));
const { chromium } = require("playwright-core");

const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const OUT = process.env.WEB_TEST_OUT || fs.mkdtempSync(path.join(os.tmpdir(), "vardeen-web-shots-"));
const MASK = "********";

let server, base, data, images, browser, log = "";

// ---- helpers

// A port free a moment ago, drawn at random below the system's range of
// source ports: a port from that range may be taken meanwhile by any
// connection another test opens.
function listenable(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once("error", () => resolve(0));
    s.listen(port, () => {
      const got = s.address().port;
      s.close(() => resolve(got));
    });
  });
}

async function freePort() {
  let floor = 0;
  try {
    floor = Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]);
  } catch {}
  if (floor > 10001) {
    for (let tries = 0; tries < 200; ++tries) {
      const port = await listenable(10000 + Math.floor(Math.random() * (floor - 10000)));
      if (port) return port;
    }
  }
  return listenable(0);
}

async function waitFor(what, fn, ms = 10000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function api(route, init) {
  const res = await fetch(base + "/api/" + route, init);
  const body = await res.json();
  if (!res.ok) throw new Error(`${route}: ${res.status} ${JSON.stringify(body)}`);
  return body;
}
const state = () => api("state");
const messages = async () => (await api("events?since=0")).map((e) => `${e.src} ${e.msg}`);
const menu = async () => (await fetch(base + "/menu.ipxe")).text();

// A page whose console errors, uncaught exceptions and failed requests are
// collected; check(page) asserts there were none.
async function open(viewport = { width: 1180, height: 840 }, hash = "") {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.problems = [];
  page.on("console", (m) => m.type() === "error" && page.problems.push("console: " + m.text()));
  page.on("pageerror", (e) => page.problems.push("exception: " + e.message));
  page.on("requestfailed", (r) => {
    // An upload the user cancels is a failed request by design.
    if (!r.url().includes("/api/upload")) page.problems.push("request failed: " + r.url());
  });
  await page.goto(base + "/" + hash);
  await page.locator("#services li").first().waitFor({ state: "attached" });
  return page;
}

// `expected`: the refusals a test provokes, each logged by the browser once.
function clean(page, expected = []) {
  const rest = page.problems.filter((p) => !expected.some((re) => re.test(p)));
  assert.deepEqual(rest, [], "the page reported problems");
  for (const re of expected) assert.equal(page.problems.filter((p) => re.test(p)).length, 1, String(re));
}

// Upload speed of the page's network, so progress can be watched.
async function throttle(page, bytesPerSecond) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.emulateNetworkConditions", {
    offline: false,
    latency: 0,
    downloadThroughput: -1,
    uploadThroughput: bytesPerSecond,
  });
}

// An Ubuntu-like disc image: casper's kernel and initrd, plus `pad` bytes.
function ubuntuIso(file, pad = 0) {
  const tree = fs.mkdtempSync(path.join(os.tmpdir(), "vardeen-web-tree-"));
  fs.mkdirSync(path.join(tree, "casper"));
  fs.writeFileSync(path.join(tree, "casper", "vmlinuz"), Buffer.alloc(4096, 1));
  fs.writeFileSync(path.join(tree, "casper", "initrd"), Buffer.alloc(4096, 2));
  if (pad) fs.writeFileSync(path.join(tree, "casper", "filesystem.squashfs"), Buffer.alloc(pad, 3));
  execFileSync("genisoimage", ["-quiet", "-R", "-J", "-V", "UBUNTU", "-o", file, tree]);
  fs.rmSync(tree, { recursive: true });
  return file;
}

const card = (page, name) => page.locator(`li.image[data-name="${name}"]`);
const upload = (page, fileName) => page.locator("li.upload").filter({ hasText: fileName }).last();

// ---- the server and the browser

before(async () => {
  data = fs.mkdtempSync(path.join(os.tmpdir(), "vardeen-web-"));
  images = path.join(data, "images");
  const port = await freePort();
  const nbd = await freePort();
  base = `http://127.0.0.1:${port}`;
  // Downloads of boot programs stay on this machine: nothing listens there.
  const env = { ...process.env };
  for (const v of ["VARDEEN_IPXE_BOOT_HOST", "VARDEEN_CODE_HOST", "VARDEEN_BUSYBOX_HOST"]) env[v] = "127.0.0.1:9";
  server = spawn(need("VARDEEN_BIN"),
    ["--data", data, "--port", String(port), "--ip", "127.0.0.1", "--dhcp", "off", "--nbd-port", String(nbd), "--no-gui"],
    { env, stdio: ["ignore", "pipe", "pipe"] });
  server.stdout.on("data", (d) => (log += d));
  server.stderr.on("data", (d) => (log += d));
  try {
    await waitFor("the server", () => state().then(() => true), 20000);
  } catch (e) {
    throw new Error(`${e.message}\n${log}`);
  }
  if (!fs.existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: install Debian's chromium (scripts/install-deps)`);
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-background-networking"],
  });
});

// The server has to end cleanly on SIGTERM: a sanitizer's report at exit
// (a leak) is a failure. Its output is kept beside the screenshots.
after(async () => {
  if (browser) await browser.close();
  let status = null;
  if (server) {
    const exited = new Promise((r) => {
      if (server.exitCode !== null || server.signalCode !== null) r([server.exitCode, server.signalCode]);
      else server.once("exit", (code, signal) => r([code, signal]));
    });
    server.kill("SIGTERM");
    const killer = setTimeout(() => {
      log += "\n[test] no exit 10 s after SIGTERM: SIGKILL\n";
      server.kill("SIGKILL");
    }, 10000);
    status = await exited;
    clearTimeout(killer);
  }
  fs.writeFileSync(path.join(OUT, "server.log"), log);
  if (data) fs.rmSync(data, { recursive: true, force: true });
  if (status) {
    const [code, signal] = status;
    assert.ok(code === 0 && signal === null,
      `the server ended with ${signal ? "signal " + signal : "status " + code}; its output is in ${path.join(OUT, "server.log")}:\n${log}`);
  }
});

// ---- the tests

test("first run: the overview shows the server's own state, the images view its empty state", async () => {
  const page = await open();
  const s = await state();
  for (const key of ["dhcp", "tftp", "nbd", "http"]) {
    const row = page.locator(`#services li[data-service="${key}"]`);
    assert.equal(await row.locator(".service-text").innerText(), s.services[key]);
    const level = /^fejl/.test(s.services[key]) ? "bad" : /aktiv på/.test(s.services[key]) ? "ok" : "off";
    assert.match(await row.getAttribute("class"), new RegExp(`\\b${level}\\b`), key);
  }
  assert.match(await page.locator("#server-facts").innerText(), new RegExp(s.base_url.replace(/[.]/g, "\\.")));
  // DHCP is off here: that step is open, as is the image step.
  const steps = page.locator("#checklist li");
  assert.deepEqual(await steps.evaluateAll((els) => els.map((e) => e.className)), ["todo", "todo",
    Object.values(s.binaries).every((b) => b.present) ? "done" : "todo"]);

  await page.click('.tabs a[href="#billeder"]');
  await page.locator("#images-empty").waitFor();
  assert.ok(await page.locator("#dropzone").isVisible());
  assert.ok(await page.locator("#upload-button").isVisible());
  assert.ok(await page.locator("#first-run").isVisible(), "the checklist stands beside the empty state");
  clean(page);
  await page.context().close();
});

test("boot files: a copy of the system's own build is shown as such", async () => {
  // Every download host is unreachable here; where the distribution's ipxe
  // package lies, its builds stand in.
  const s = await waitFor("the first fetch run", async () => {
    const st = await state();
    return Object.values(st.binaries).every((b) => b.job !== "henter") && st.binaries["wimboot"].job ? st : null;
  }, 30000);
  const page = await open();
  await page.click('.tabs a[href="#bootfiler"]');
  for (const [name, b] of Object.entries(s.binaries)) {
    const row = page.locator(`#binaries tr[data-file="${name}"]`);
    const text = await row.innerText();
    if (b.present && b.fallback) {
      assert.match(text, /Systemets kopi/, name);
      assert.ok(text.includes(`Kopieret fra ${b.fallback}, fordi hentningen fejlede.`), name);
    } else {
      assert.doesNotMatch(text, /Systemets kopi|Kopieret fra/, name);
    }
  }
  if (fs.existsSync("/usr/lib/ipxe/undionly.kpxe"))
    assert.equal(s.binaries["undionly.kpxe"].fallback, "/usr/lib/ipxe/undionly.kpxe");
  clean(page);
  await page.context().close();
});

test("a broken escape in the address and the page's own headers", async () => {
  // The page may not be framed by another site and runs only its own files;
  // the page reports no policy violation (clean() below).
  const res = await fetch(base + "/");
  assert.equal(res.headers.get("x-frame-options"), "DENY");
  assert.match(res.headers.get("content-security-policy"), /frame-ancestors 'none'/);
  // "%E0%A4%A" cannot be decoded: the page still opens, on the overview.
  const page = await open(undefined, "#indstillinger%E0%A4%A");
  assert.ok(await page.locator("#view-oversigt").isVisible());
  // Only the part after the view is broken: the view still opens.
  await page.evaluate(() => (location.hash = "#billeder/%E0%A4"));
  await page.locator("#view-billeder").waitFor();
  clean(page);
  await page.context().close();
});

test("uploads: progress, recognition, overwrite question, cancel and refusals", async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vardeen-web-files-"));
  const page = await open(undefined, "#billeder");
  await throttle(page, 1024 * 1024);

  // Progress while the bytes go out, then the image with its label.
  const iso = ubuntuIso(path.join(dir, "Ubuntu 24.04.iso"), 3 * 1024 * 1024);
  await page.setInputFiles("#file-input", iso);
  const row = upload(page, "Ubuntu 24.04.iso");
  await waitFor("progress between 1 and 99 %", async () => {
    const v = Number(await row.locator("progress").getAttribute("value"));
    return v > 0 && v < 100;
  });
  assert.match(await row.locator(".upload-pct").innerText(), /^\d+ %$/);
  await waitFor("a speed", async () => /\/s$/.test(await row.locator(".upload-rate").innerText()));
  assert.match(await row.locator(".upload-left").innerText(), /^ca\. .+ tilbage$/);
  assert.match(await row.innerText(), /Ubuntu_24\.04\.iso/, "the name the server stores it under");
  await row.locator(".upload-status.ok").waitFor({ timeout: 20000 });
  assert.match(await row.locator(".upload-status").innerText(), /genkendt som Ubuntu \/ Mint \(casper\)/);
  const c = card(page, "Ubuntu_24.04.iso");
  await c.waitFor();
  assert.match(await c.locator(".badges").innerText(), /Ubuntu \/ Mint \(casper\)/);
  assert.match(await c.locator(".badges").innerText(), /Fuld understøttelse/);
  assert.deepEqual(fs.readFileSync(path.join(images, "Ubuntu_24.04.iso")), fs.readFileSync(iso));

  // The same name again asks first; keeping the old one sends nothing.
  const received = async () => (await messages()).filter((m) => m.startsWith("WEB modtager Ubuntu_24.04.iso")).length;
  assert.equal(await received(), 1);
  await page.setInputFiles("#file-input", iso);
  const dialog = page.locator("#dialog");
  await dialog.waitFor();
  assert.equal(await dialog.locator("h2").innerText(), "Ubuntu_24.04.iso findes allerede");
  await dialog.getByRole("button", { name: "Behold det gamle" }).click();
  await upload(page, "Ubuntu 24.04.iso").locator(".upload-status", { hasText: "det gamle billede er beholdt" }).waitFor();
  assert.equal(await received(), 1);
  await page.setInputFiles("#file-input", iso);
  await dialog.getByRole("button", { name: "Erstat billedet" }).click();
  await upload(page, "Ubuntu 24.04.iso").locator(".upload-status.ok").waitFor({ timeout: 20000 });
  assert.equal(await received(), 2);

  // Cancelled half-way: the server drops the part file, nothing is listed.
  // The file queued behind it is cancelled before its turn and never sent.
  const big = ubuntuIso(path.join(dir, "stor.iso"), 8 * 1024 * 1024);
  const queued = path.join(dir, "ventende.efi");
  fs.writeFileSync(queued, Buffer.alloc(4096, 5));
  await page.setInputFiles("#file-input", [big, queued]);
  const bigRow = upload(page, "stor.iso");
  const queuedRow = upload(page, "ventende.efi");
  await waitFor("the upload under way", async () => Number(await bigRow.locator("progress").getAttribute("value")) > 5);
  await queuedRow.locator(".upload-status", { hasText: "Venter i køen" }).waitFor();
  await queuedRow.getByRole("button", { name: "Annullér" }).click();
  await queuedRow.locator(".upload-status", { hasText: "Annulleret – intet er gemt." }).waitFor();
  assert.ok(await queuedRow.getByRole("button", { name: "Annullér" }).isHidden());
  assert.ok(Number(await bigRow.locator("progress").getAttribute("value")) < 100, "the running upload goes on");
  await bigRow.getByRole("button", { name: "Annullér" }).click();
  await bigRow.locator(".upload-status", { hasText: "Annulleret – intet er gemt." }).waitFor();
  await waitFor("the server's note", async () => (await messages()).includes("WEB upload af stor.iso blev afbrudt"));
  await page.waitForTimeout(1000);
  assert.ok(!(await messages()).some((m) => m.startsWith("WEB modtager ventende")), "the cancelled file was not sent");
  assert.deepEqual(fs.readdirSync(images).sort(), ["Ubuntu_24.04.iso"]);
  assert.equal(await card(page, "stor.iso").count(), 0);

  // A name another upload holds right now: the server's 409 in words.
  const length = 1024 * 1024;
  const holder = net.connect(Number(new URL(base).port), "127.0.0.1");
  await new Promise((r) => holder.once("connect", r));
  holder.write(`PUT /api/upload?name=travl.iso HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ${length}\r\n\r\n`);
  holder.write(Buffer.alloc(1024));
  await waitFor("the other upload", async () => (await messages()).some((m) => m.startsWith("WEB modtager travl.iso")));
  await page.setInputFiles("#file-input", { name: "travl.iso", mimeType: "application/octet-stream", buffer: Buffer.alloc(64 * 1024) });
  const busy = upload(page, "travl.iso").locator(".upload-status.bad");
  await busy.waitFor({ timeout: 15000 });
  assert.match(await busy.innerText(), /^travl\.iso uploades allerede: en anden upload af samme navn er i gang/);
  holder.destroy();

  // Larger than the free space: refused before a byte is sent, with both sizes.
  const s = await state();
  const huge = path.join(dir, "kæmpe.iso");
  fs.closeSync(fs.openSync(huge, "w"));
  fs.truncateSync(huge, s.free + 1024 ** 3);
  await page.setInputFiles("#file-input", huge);
  const full = upload(page, "kæmpe.iso").locator(".upload-status.bad");
  await full.waitFor();
  const fullText = await full.innerText();
  assert.match(fullText, /^Der er ikke plads nok på disken: kæmpe\.iso fylder .+, men der er kun .+ ledig/);
  assert.ok(!(await messages()).some((m) => m.includes("kmpe") || m.includes("k_mpe")), "nothing was sent");

  // Dropped on the page instead of chosen.
  const dropped = await page.evaluateHandle(() => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(4096).fill(9)], "sluppet.efi"));
    return dt;
  });
  await page.dispatchEvent("#dropzone", "drop", { dataTransfer: dropped });
  await card(page, "sluppet.efi").waitFor();
  assert.equal(fs.statSync(path.join(images, "sluppet.efi")).size, 4096);
  await fetch(base + "/api/images/sluppet.efi", { method: "DELETE" });

  // A name the server cannot store.
  await page.setInputFiles("#file-input", { name: "noter.txt", mimeType: "text/plain", buffer: Buffer.from("x") });
  assert.match(await upload(page, "noter.txt").locator(".upload-status.bad").innerText(), /Kun \.iso, \.img og \.efi kan uploades/);

  clean(page, [/status of 409 \(Conflict\)/, /status of 400 \(Bad Request\)/]);
  await page.context().close();
  fs.rmSync(dir, { recursive: true, force: true });
});

test("image settings reach the boot menu, and deleting asks and removes", async () => {
  // Two images: the Ubuntu image of the test before, and an EFI program.
  await fetch(base + "/api/upload?name=memtest.efi", { method: "PUT", body: Buffer.alloc(2048, 7) });
  const page = await open(undefined, "#billeder");
  const ubuntu = card(page, "Ubuntu_24.04.iso");
  const efi = card(page, "memtest.efi");
  await efi.waitFor();
  assert.match(await efi.locator(".badges").innerText(), /Kun UEFI/);

  // A whole image that only BIOS can start (Debian's grub-rescue image) is
  // marked so; the mark goes with the whole-image boot.
  const rescueIso = fs.readFileSync("/usr/lib/grub-rescue/grub-rescue-cdrom.iso");
  await fetch(base + "/api/upload?name=grub-rescue.iso", { method: "PUT", body: rescueIso });
  const rescue = card(page, "grub-rescue.iso");
  await rescue.locator(".badges", { hasText: "Kun BIOS" }).waitFor();
  assert.doesNotMatch(await ubuntu.locator(".badges").innerText(), /Kun BIOS|Kun UEFI/);
  assert.match(await menu(), /^item img\d grub-rescue {2}\(Ukendt ISO\) \[BIOS\]$/m);
  await fetch(base + "/api/images/grub-rescue.iso", { method: "DELETE" });
  await rescue.waitFor({ state: "detached" });

  // A catalogue with only a floppy-emulation entry starts on neither
  // firmware: the card and the menu say so.
  const floppyTree = fs.mkdtempSync(path.join(os.tmpdir(), "vardeen-web-tree-"));
  fs.writeFileSync(path.join(floppyTree, "floppy.img"), Buffer.alloc(1474560, 0));
  const floppyIso = path.join(floppyTree, "floppy.iso");
  execFileSync("genisoimage", ["-quiet", "-R", "-b", "floppy.img", "-c", "boot.cat", "-o", floppyIso, floppyTree]);
  await fetch(base + "/api/upload?name=floppy.iso", { method: "PUT", body: fs.readFileSync(floppyIso) });
  fs.rmSync(floppyTree, { recursive: true });
  const floppy = card(page, "floppy.iso");
  await floppy.locator(".badges", { hasText: "Kan ikke startes" }).waitFor();
  assert.doesNotMatch(await floppy.locator(".badges").innerText(), /Kun BIOS|Kun UEFI/);
  assert.doesNotMatch(await ubuntu.locator(".badges").innerText(), /Kan ikke startes/);
  assert.match(await menu(), /^item img\d floppy {2}\(Ukendt ISO\) \[kan ikke startes\]$/m);
  await fetch(base + "/api/images/floppy.iso", { method: "DELETE" });
  await floppy.waitFor({ state: "detached" });

  await ubuntu.getByLabel("Titel i bootmenuen").fill("Ubuntu Skrivebord");
  await ubuntu.getByLabel("Titel i bootmenuen").press("Enter");
  await ubuntu.locator(".save-state", { hasText: "gemt" }).waitFor();
  await ubuntu.getByRole("button", { name: "Gør til standard" }).click();
  await ubuntu.getByRole("button", { name: "Fjern som standard" }).waitFor();
  await efi.getByLabel("Vis i bootmenuen").uncheck();
  await efi.locator(".save-state", { hasText: "gemt" }).waitFor();
  assert.match(await efi.locator(".badges").innerText(), /Skjult i bootmenuen/);
  // The saved values stay in the fields after the next poll.
  await page.waitForTimeout(3500);
  assert.equal(await ubuntu.getByLabel("Titel i bootmenuen").inputValue(), "Ubuntu Skrivebord");
  assert.equal(await ubuntu.locator("h2").innerText(), "Ubuntu Skrivebord");

  const m = await menu();
  assert.match(m, /^item img0 Ubuntu Skrivebord {2}\(Ubuntu \/ Mint \(casper\)\)$/m);
  assert.match(m, /^choose --default img0 /m);
  assert.doesNotMatch(m, /memtest/);

  // The preview draws the same menu, the default choice marked.
  await page.click('.tabs a[href="#bootmenu"]');
  await page.locator("#menu-screen li.selected").waitFor();
  assert.equal((await page.locator("#menu-screen li.selected").innerText()).trim(), "Ubuntu Skrivebord  (Ubuntu / Mint (casper))");

  // Deleting names the image and asks; "Annullér" keeps it.
  await page.click('.tabs a[href="#billeder"]');
  await efi.getByRole("button", { name: "Slet …" }).click();
  const dialog = page.locator("#dialog");
  assert.equal(await dialog.locator("h2").innerText(), "Slet memtest.efi?");
  await dialog.getByRole("button", { name: "Annullér" }).click();
  assert.ok(fs.existsSync(path.join(images, "memtest.efi")));
  await ubuntu.getByRole("button", { name: "Slet …" }).click();
  await dialog.getByRole("button", { name: "Slet billedet" }).click();
  await ubuntu.waitFor({ state: "detached" });
  assert.deepEqual((await state()).images.map((i) => i.name), ["memtest.efi"]);
  assert.ok(!fs.existsSync(path.join(images, "Ubuntu_24.04.iso")));
  assert.match(await menu(), /^choose --default local /m);
  clean(page);
  await page.context().close();
});

test("cards of names that differ only in . and _ keep their own fields", async () => {
  const names = ["win11.23h2.efi", "win11_23h2.efi"];
  for (const n of names) await fetch(base + "/api/upload?name=" + n, { method: "PUT", body: Buffer.alloc(2048, 7) });
  const page = await open(undefined, "#billeder");
  const enabled = async (n) => (await state()).images.find((i) => i.name === n).settings.enabled;
  const ids = await page.locator("li.image [id]").evaluateAll((els) => els.map((e) => e.id));
  assert.equal(new Set(ids).size, ids.length, "element ids repeat: " + ids.join(" "));
  // A click on a label's text changes the field of its own card, whichever
  // card comes first on the page.
  for (const [i, n] of names.entries()) {
    const other = names[1 - i];
    const c = card(page, n);
    await c.waitFor();
    await c.locator("label.toggle span", { hasText: "Vis i bootmenuen" }).click();
    await c.locator(".save-state", { hasText: "gemt" }).waitFor();
    assert.equal(await c.getByLabel("Vis i bootmenuen").isChecked(), false, n);
    assert.equal(await enabled(n), false, n);
    if (i === 0) assert.equal(await enabled(other), true, other);
  }
  for (const n of names) await fetch(base + "/api/images/" + encodeURIComponent(n), { method: "DELETE" });
  await waitFor("the two images gone", async () => (await state()).images.every((i) => !names.includes(i.name)));
  clean(page);
  await page.context().close();
});

test("settings: saved groups round-trip, passwords stay masked, risky changes are checked", async () => {
  const page = await open(undefined, "#indstillinger");
  const group = (id) => page.locator(`form#${id}`);
  const config = () => JSON.parse(fs.readFileSync(path.join(data, "config.json"), "utf8"));

  const bootmenu = group("bootmenu-indstillinger");
  await bootmenu.getByLabel("Menuens titel").fill("Klasselokale 3");
  await bootmenu.getByLabel("Tid før standardvalget i sekunder").fill("5");
  await bootmenu.getByRole("button", { name: "Gem" }).click();
  await bootmenu.locator(".save-state", { hasText: "gemt" }).waitFor();
  const m = await menu();
  assert.match(m, /^menu Klasselokale 3 - 127\.0\.0\.1$/m);
  assert.match(m, /--timeout 5000 /);

  // Remote access without a password shows the warning; a password ends it.
  const web = group("webadgang");
  await web.getByLabel("Webadgang fra andre computere").check();
  await web.getByRole("button", { name: "Gem" }).click();
  await page.locator("#banner-open").waitFor();
  // What the page sends: the password only once it was edited.
  const posted = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && new URL(r.url()).pathname === "/api/settings") posted.push(JSON.parse(r.postData()));
  });
  await web.getByLabel("Adgangskode", { exact: true }).fill("hemmelig");
  await web.getByLabel("Andre navne for serveren").fill(" pxe.skole.lan, vardeen-alias ");
  await web.getByRole("button", { name: "Gem" }).click();
  await page.locator("#banner-open").waitFor({ state: "detached" });
  assert.equal(posted.length, 1);
  assert.equal(posted[0].admin_password, "hemmelig");
  assert.equal(posted[0].web_names, "pxe.skole.lan, vardeen-alias");
  assert.equal(config().web_names, "pxe.skole.lan, vardeen-alias");
  assert.equal((await state()).settings.admin_password, MASK);
  assert.equal(config().admin_password, "hemmelig");

  // A reload shows the saved values, the password as the mask; saving the
  // group untouched keeps the password.
  await page.reload();
  await page.locator("#services li").first().waitFor({ state: "attached" });
  assert.equal(await bootmenu.getByLabel("Menuens titel").inputValue(), "Klasselokale 3");
  assert.equal(await web.getByLabel("Adgangskode", { exact: true }).inputValue(), MASK);
  assert.equal(await web.getByLabel("Andre navne for serveren").inputValue(), "pxe.skole.lan, vardeen-alias");
  assert.match(await page.locator("#set-web_names-help").innerText(), /adskilt af komma/);
  assert.ok(await web.getByLabel("Webadgang fra andre computere").isChecked());
  posted.length = 0;
  await web.getByRole("button", { name: "Gem" }).click();
  await web.locator(".save-state", { hasText: "gemt" }).waitFor();
  assert.equal(posted.length, 1);
  assert.equal(posted[0].web_remote, true, "the group's other values are sent");
  assert.ok(!("admin_password" in posted[0]), "the untouched mask is not sent: " + JSON.stringify(posted[0]));
  assert.equal(config().admin_password, "hemmelig");

  // A new HTTP port is saved and asks for a restart; the old port again ends that.
  const net_ = group("netvaerk");
  const port = Number(new URL(base).port);
  await net_.getByLabel("HTTP-port (webadresse)").fill(String(port + 1));
  await net_.getByRole("button", { name: "Gem" }).click();
  await page.locator("#banner-restart", { hasText: `port ${port + 1}` }).waitFor();
  await net_.getByLabel("HTTP-port (webadresse)").fill(String(port));
  await net_.getByRole("button", { name: "Gem" }).click();
  await page.locator("#banner-restart").waitFor({ state: "detached" });
  // The NBD port likewise, told apart by the server's own status text.
  const nbdPort = Number((await state()).settings.nbd_port);
  await net_.getByLabel("NBD-port (netværksdrev)").fill(String(nbdPort + 1));
  await net_.getByRole("button", { name: "Gem" }).click();
  await page.locator("#banner-restart", { hasText: `(NBD) skifter til port ${nbdPort + 1}` }).waitFor();
  // The server asks for a restart for the NBD port too: the web address stays.
  assert.doesNotMatch(await page.locator("#banner-restart").innerText(), /Webadressen/);
  assert.match(await page.locator("#set-nbd_port-help").innerText(), new RegExp(`stadig port ${nbdPort}\\b`));
  await net_.getByLabel("NBD-port (netværksdrev)").fill(String(nbdPort));
  await net_.getByRole("button", { name: "Gem" }).click();
  await page.locator("#banner-restart").waitFor({ state: "detached" });

  // Full DHCP: a pool outside the subnet is caught before anything is sent;
  // a good pool is spelled out and has to be confirmed.
  const saves = async () => (await messages()).filter((x) => x === "WEB indstillinger gemt").length;
  const before = await saves();
  await net_.getByLabel("DHCP-tilstand").selectOption("full");
  await net_.getByLabel("Puljens første adresse").fill("10.0.0.10");
  await net_.getByLabel("Puljens sidste adresse").fill("127.0.0.5");
  assert.match(await page.locator("#set-pool_start-error").innerText(), /uden for serverens net/);
  await net_.getByLabel("Puljens første adresse").fill("127.0.0.50");
  assert.match(await page.locator("#set-pool_end-error").innerText(), /start skal ligge før/);
  await net_.getByLabel("Puljens sidste adresse").fill("127.0.0.1");
  assert.match(await page.locator("#set-pool_end-error").innerText(), /serverens egen adresse/);
  await net_.getByRole("button", { name: "Gem" }).click();
  assert.match(await net_.locator(".save-state").innerText(), /^Ikke gemt/);
  await net_.getByLabel("Puljens sidste adresse").fill("127.0.0.90");
  await net_.getByLabel("Router (gateway)").fill("127.0.0.254");
  await net_.getByRole("button", { name: "Gem" }).click();
  const dialog = page.locator("#dialog");
  await dialog.waitFor();
  const said = await dialog.innerText();
  for (const part of ["127.0.0.50 – 127.0.0.90", "255.255.255.0", "127.0.0.254", "DNS ingen"]) assert.ok(said.includes(part), part);
  // Confirming would start a DHCP server on this machine's network: cancel.
  await dialog.getByRole("button", { name: "Annullér" }).click();
  assert.equal(await saves(), before);
  assert.equal((await state()).settings.dhcp_mode, "off");

  // The places the server's own texts send the administrator to.
  const windows = group("windows");
  assert.equal(await windows.locator("h2").innerText(), "Windows-installation");
  assert.equal(await windows.locator(".share-status").innerText(), (await state()).smb_status);
  // On this system the share is made by hand: the button says so.
  await windows.getByRole("button", { name: "Forbered deling" }).click();
  await windows.locator(".save-state.bad", { hasText: "Delingen er ikke klar" }).waitFor();
  await windows.locator(".share-status", { hasText: "opret delingen manuelt" }).waitFor();
  assert.match(await windows.locator(".share-status").innerText(), /^opret delingen manuelt i Samba: \[Vardeen\] path = .+, og angiv bruger\/adgangskode under Avanceret$/);
  await windows.locator("summary", { hasText: "Avanceret" }).click();
  assert.ok(await windows.getByLabel("Bruger").isVisible());
  assert.ok(await windows.getByLabel("Adgangskode").isVisible());

  // Remote access off again: the tests after this one see the default.
  await web.getByLabel("Webadgang fra andre computere").uncheck();
  await web.getByRole("button", { name: "Gem" }).click();
  await waitFor("remote access off", async () => config().web_remote === false && !(await state()).settings.web_remote);
  clean(page);
  await page.context().close();
});

test("booting clients: only the last quarter hour and the newest 256 are remembered", async () => {
  const page = await open();
  // The page's own list module, fed lines as the services write them.
  const shown = await page.evaluate(async () => {
    const { initClients } = await import("/static/clients.js");
    const list = document.createElement("ul");
    let feed;
    initClients({ onEvents: (fn) => (feed = fn) }, list);
    const first = () => list.querySelector(".client-id .mono").textContent;
    const now = Date.now() / 1000;
    const out = {};
    // An address tied to a MAC 16 minutes ago is not tied to it now.
    feed([{ src: "DHCP", msg: "tilbyder 10.9.9.9 til 02:00:00:00:99:99", t: now - 16 * 60 }], false);
    feed([{ src: "TFTP", msg: "sendte ipxe.efi (10 KB) til 10.9.9.9", t: now }], false);
    out.stale = first();
    // One that recent is.
    feed([{ src: "DHCP", msg: "tilbyder 10.9.9.8 til 02:00:00:00:99:98", t: now - 14 * 60 }], false);
    feed([{ src: "TFTP", msg: "sendte ipxe.efi (10 KB) til 10.9.9.8", t: now }], false);
    out.recent = first();
    // 300 clients at once: the oldest ones are forgotten, the newest kept.
    const hex = (n) => n.toString(16).padStart(2, "0");
    const many = [];
    for (let i = 0; i < 300; i++)
      many.push({ src: "DHCP", msg: `tilbyder 10.8.${i >> 8}.${i & 255} til 02:00:00:01:${hex(i >> 8)}:${hex(i & 255)}`, t: now });
    feed(many, false);
    feed([{ src: "TFTP", msg: "sendte ipxe.efi (10 KB) til 10.8.0.0", t: now }], false);
    out.oldest = first();
    feed([{ src: "TFTP", msg: "sendte ipxe.efi (10 KB) til 10.8.1.43", t: now }], false);
    out.newest = first();
    return out;
  });
  assert.deepEqual(shown, { stale: "10.9.9.9", recent: "02:00:00:00:99:98", oldest: "10.8.0.0", newest: "02:00:00:01:01:2b" });
  clean(page);
  await page.context().close();
});

test("event log: live lines, source filter, search, pause; booting clients show up", async () => {
  const page = await open(undefined, "#log");
  const mac = "52:54:00:a1:b2:c3";
  await fetch(`${base}/menu.ipxe?mac=${mac}&platform=efi&arch=x86_64`);
  const line = page.locator(".line", { hasText: `(${mac}, efi x86_64) hentede bootmenuen` });
  await line.waitFor();
  assert.equal(await line.locator(".src").innerText(), "HTTP");

  await page.selectOption("#log-source", "WEB");
  assert.ok(await line.isHidden());
  assert.ok(await page.locator(".line:visible", { hasText: "indstillinger gemt" }).first().isVisible());
  await page.selectOption("#log-source", "");
  await page.fill("#log-search", mac);
  assert.equal(await page.locator(".line:visible").count(), 1);
  await page.fill("#log-search", "");

  // Scrolled up, the log holds still; at the bottom it follows again.
  for (let i = 0; i < 40; i++) await fetch(`${base}/menu.ipxe?mac=52:54:00:00:00:${String(i).padStart(2, "0")}`);
  await page.locator(".line", { hasText: "52:54:00:00:00:39" }).waitFor();
  await page.locator("#log").evaluate((el) => (el.scrollTop = 0));
  await page.locator("#log-follow", { hasText: "Pause" }).waitFor();
  await fetch(`${base}/menu.ipxe?mac=52:54:00:ff:ff:ff`);
  await page.locator(".line", { hasText: "52:54:00:ff:ff:ff" }).waitFor();
  assert.equal(await page.locator("#log").evaluate((el) => el.scrollTop), 0);
  await page.locator("#log-bottom", { hasText: "1 nye" }).click();
  await page.locator("#log-follow", { hasText: "Følger nye linjer" }).waitFor();

  // The newest clients first, as many as the panel holds.
  await page.click('.tabs a[href="#oversigt"]');
  const client = page.locator("#clients li").first();
  await client.waitFor();
  assert.match(await client.innerText(), /52:54:00:ff:ff:ff[^]*hentede bootmenuen/);
  assert.equal(await page.locator("#clients li").count(), 8);
  clean(page);
  await page.context().close();
});

test("layout: the main regions fit the desktop window's minimum, a large window and a phone", async () => {
  for (const [w, hgt] of [[760, 560], [1180, 840], [390, 844]]) {
    const page = await open({ width: w, height: hgt });
    for (const view of ["oversigt", "billeder", "indstillinger", "log"]) {
      await page.click(`.tabs a[href="#${view}"]`);
      await page.waitForTimeout(200);
      await page.screenshot({ path: path.join(OUT, `web-${w}x${hgt}-${view}.png`) });
      const box = async (sel) => page.locator(sel).boundingBox();
      for (const sel of [".tabs", `#view-${view} .view-title`]) {
        const b = await box(sel);
        assert.ok(b && b.y >= 0 && b.y + b.height <= hgt && b.x >= 0, `${sel} visible at ${w}x${hgt} in ${view}`);
      }
      // Every tab can be reached, and nothing is wider than the window.
      for (const tab of await page.locator(".tabs a").all()) {
        const b = await tab.boundingBox();
        assert.ok(b && b.x + b.width <= w + 1, `tab ${await tab.innerText()} inside ${w}px`);
      }
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), `no sideways scrolling at ${w}px in ${view}`);
      const first = { oversigt: "#services-card", billeder: "#dropzone", indstillinger: "form#netvaerk", log: "#log" }[view];
      const b = await box(first);
      assert.ok(b && b.y < hgt && b.width > 0, `${first} starts inside the window at ${w}x${hgt}`);
    }
    // Keyboard: the first keys reach the skip link and then the navigation,
    // and every control has a name.
    await page.goto(base + "/");
    await page.locator("#services li").first().waitFor();
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Spring til indholdet");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Oversigt");
    const unnamed = await page.evaluate(() =>
      [...document.querySelectorAll("input:not([type=hidden]):not([hidden]), select, button")]
        .filter((el) => !el.closest("[hidden], dialog:not([open])") && !(el.labels && el.labels.length) && !el.getAttribute("aria-label") && !el.textContent.trim())
        .map((el) => el.outerHTML.slice(0, 80)));
    assert.deepEqual(unnamed, []);
    clean(page);
    await page.context().close();
  }
});
