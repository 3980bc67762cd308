// Runs inside the page of the real program (QUILLET_SMOKE hook) as the body
// of an async function; smoke.sh puts `const FIX = {...}` (fixture paths and
// expected digests) in front of it. Returns {failures, details}; the program
// prints it as one JSON line and smoke.sh requires "failures" to be empty.
const B = window.__QUILLET__;
const failures = [];
const details = {};
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const expect = (name, actual, expected) => {
  details[name] = actual;
  if (!same(actual, expected)) failures.push({ name, actual, expected });
};
const settle = async (p) => {
  try {
    return ["resolved", await p];
  } catch (e) {
    return [typeof e, typeof e === "string" ? e : String(e)];
  }
};
const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, "0")).join("");
const sha256 = async (buf) => hex(await crypto.subtle.digest("SHA-256", buf));
const base64 = (buf) => btoa(String.fromCharCode(...new Uint8Array(buf)));

// ---- the bridge object
expect("bridge keys", B ? Object.keys(B).sort() : null, ["convertFileSrc", "invoke", "listen", "mediaUrl", "revealItemInDir"]);
expect("bridge frozen", Object.isFrozen(B), true);
expect("title", document.title, "Quillet");
expect("location", location.href, "quillet://app/index.html");

// ---- commands: replies and plain-text rejections
const settings = await B.invoke("load_app_settings_cmd", {});
expect("settings", [settings.appearance, settings.accent, settings.remember_lib_paths], ["dark", "gold", true]);
expect("unknown command", await settle(B.invoke("no_such_command", {})), ["string", "Command no_such_command not found"]);
expect("missing key", await settle(B.invoke("open_folder", {})), [
  "string",
  "invalid args `path` for command `open_folder`: command open_folder missing required key path",
]);
expect("bytes payload", await settle(B.invoke("open_folder", new Uint8Array([1, 2]))), [
  "string",
  "invalid args `path` for command `open_folder`: command open_folder expected a value for key path but the IPC call used a bytes payload",
]);
expect("work error", await settle(B.invoke("open_folder", { path: "   " })), ["string", "No path given."]);
expect("no args", await settle(B.invoke("load_app_settings_cmd").then((s) => typeof s)), ["resolved", "object"]);

const order = [];
await Promise.all(
  ["get_rename_config_path", "load_app_settings_cmd", "no_such_command", "get_default_rename_config"].map((c, i) =>
    B.invoke(c, {}).then(
      () => order.push(i),
      () => order.push(i),
    ),
  ),
);
expect("reply order", order, [0, 1, 2, 3]);

// ---- events reach the page before the reply of the command that sent them
const seen = [];
const paths = [];
const unlisten = await B.listen("loudness-progress", (p) => {
  seen.push(p.phase);
  paths.push(p.path);
});
expect("unlisten is a function", typeof unlisten, "function");
await B.invoke("analyze_loudness_batch", { paths: FIX.wavs }).then(
  (rows) => seen.push("reply:" + rows.length),
  (e) => seen.push("error:" + e),
);
unlisten();
expect("event paths", paths, [...FIX.wavs, ""]);  // the first has a quote in its name
await B.invoke("analyze_loudness_batch", { paths: FIX.wavs }).then(() => seen.push("after-unlisten"));
details.events = seen;
const cut = seen.indexOf("reply:" + FIX.wavs.length);
if (!(cut > 0 && seen[cut - 1] === "done" && same(seen.slice(cut + 1), ["after-unlisten"])))
  failures.push({ name: "events before reply", actual: seen });

// ---- calls sent together: replies in order, and none starts before the one
// sent before it has replied (its events and reply come first)
const trace = [];
const untrace = await B.listen("loudness-progress", (p) => trace.push(p.phase + ":" + p.current));
await Promise.all([
  B.invoke("analyze_loudness_batch", { paths: FIX.wavs }).then(() => trace.push("reply:batch")),
  B.invoke("load_app_settings_cmd", {}).then(() => trace.push("reply:settings")),
  B.invoke("analyze_loudness_batch", { paths: [FIX.wavs[0]] }).then(() => trace.push("reply:one")),
  B.invoke("no_such_command", {}).catch(() => trace.push("reply:unknown")),
]);
untrace();
expect("calls together", trace, [
  "analyzing:1",
  "analyzing:2",
  "done:2",
  "reply:batch",
  "reply:settings",
  "analyzing:1",
  "done:1",
  "reply:one",
  "reply:unknown",
]);

// ---- a reply of several megabytes (sent in pieces) arrives whole, after the
// events of its command, and the calls after it go on as usual
{
  const got = [];
  const off = await B.listen("smoke-before-reply", (p) => got.push(p.i));
  let eventsBefore = -1;
  const big = B.invoke("smoke_big_reply", { bytes: 3000000, events: 50 }).then((v) => {
    eventsBefore = got.length;
    return v;
  });
  const next = B.invoke("smoke_big_reply", { bytes: 10, events: 0 });
  const items = await big;
  off();
  const item = (i) => "#" + i + " \u00e9\u20ac\u{1F600} \u00e9\u00e9\u20ac 'q' \"dq\" \\ \n ";
  let intact = Array.isArray(items) && items.length > 1000;
  for (let i = 0; intact && i < items.length; i++) intact = items[i] === item(i);
  const bytes = new TextEncoder().encode(JSON.stringify(items)).length;
  expect("large reply", [intact, bytes >= 3000000, eventsBefore, got], [true, true, 50, [...Array(50).keys()]]);
  expect("reply after a large one", await next, [item(0)]);
}

// ---- page assets, byte for byte, and the policy of the HTML answer
for (const [key, digest] of Object.entries(FIX.assets)) {
  const r = await fetch("." + key);
  expect("asset " + key, [r.status, await sha256(await r.arrayBuffer())], [200, digest]);
}
expect("unknown page path", await sha256(await (await fetch("./no/such/file.css")).arrayBuffer()), FIX.assets["/index.html"]);
const hashes = [];
for (const key of ["/js/api.js", "/js/theme-presets.js", "/js/lib-player.js", "/js/app.js"]) {
  const text = (await (await fetch("." + key)).text()).replaceAll("\r\n", "\n");
  hashes.push("'sha256-" + base64(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text))) + "'");
}
const page = await fetch("./index.html");
expect(
  "policy",
  page.headers.get("content-security-policy"),
  "default-src 'self'; connect-src 'self' quillet-file:; img-src 'self' data: blob: quillet-file:; " +
    "media-src http://127.0.0.1:*; style-src 'self' 'unsafe-inline'; font-src 'self' data:; " +
    "script-src 'self' " + hashes.join(" "),
);
expect("page type", page.headers.get("content-type"), "text/html; charset=utf-8");
expect("css type", (await fetch("./styles.css")).headers.get("content-type"), "text/css; charset=utf-8");
expect("styles applied", document.styleSheets.length > 0 && document.styleSheets[0].cssRules.length > 0, true);
const s = document.createElement("script");
s.textContent = "window.__smoke_inline = 1";
document.head.appendChild(s);
expect("inline script", window.__smoke_inline === undefined ? "blocked" : "ran", "blocked");
const handler = document.createElement("div");
handler.setAttribute("onclick", "window.__smoke_handler = 1");
document.body.appendChild(handler);
handler.click();
handler.remove();
expect("inline handler", window.__smoke_handler === undefined ? "blocked" : "ran", "blocked");
const styled = document.createElement("div");
styled.setAttribute("style", "width: 123px; position: absolute");
document.body.appendChild(styled);
expect("inline style", getComputedStyle(styled).width, "123px");
styled.remove();
const net = await settle(fetch("https://example.com/").then((r) => r.status));
expect("network blocked", net[0] !== "resolved", true);

// ---- local files for the sample player
const url = B.convertFileSrc(FIX.local_wav);
expect("file url", url, "quillet-file://localhost/" + encodeURIComponent(FIX.local_wav));
let r = await fetch(url);
expect("file whole", [r.status, hex(await r.arrayBuffer()), r.headers.get("accept-ranges")], [200, FIX.local_hex, "bytes"]);
r = await fetch(url, { headers: { Range: "bytes=4-11" } });
expect("file range", [r.status, hex(await r.arrayBuffer()), r.headers.get("content-range")], [
  206,
  FIX.local_hex.slice(8, 24),
  "bytes 4-11/64",
]);
r = await fetch(url, { headers: { Range: "bytes=-3" } });
expect("file suffix", [r.status, hex(await r.arrayBuffer()), r.headers.get("content-range")], [
  206,
  FIX.local_hex.slice(-6),
  "bytes 61-63/64",
]);
r = await fetch(url, { headers: { Range: "bytes=64-" } });
expect("file past end", r.status, 416);
const blob = await (await fetch(B.convertFileSrc(FIX.wavs[0]))).blob();
expect("file as blob", blob.size > 44, true);
const refused = "asset protocol not configured to allow the path: ";
for (const [name, path] of [
  ["text file", FIX.text_file],
  ["folder", FIX.wav_folder],
  ["missing", FIX.wav_folder + "/gone.wav"],
  ["pipe", FIX.fifo],
  ["link to a text file", FIX.disguised],
]) {
  r = await fetch(B.convertFileSrc(path));
  expect("refused " + name, [r.status, await r.text()], [403, refused + path]);
}
r = await fetch("quillet-file://localhost/relative%2Fa.wav");
expect("refused relative", [r.status, await r.text()], [403, refused + "relative/a.wav"]);

// ---- the loopback media server: only prepared files, only for media
expect("media url before prepare", await settle(B.mediaUrl(FIX.wavs[0])), ["string", refused + FIX.wavs[0]]);
const prepared = await B.invoke("prepare_audio_preview", { path: FIX.wavs[0] });
const media = await B.mediaUrl(prepared.path);
expect("media url", /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/[^/]+\.wav$/.test(media), true);
expect("media url again", await B.mediaUrl(prepared.path), media);
expect("media not fetchable", (await settle(fetch(media)))[0] !== "resolved", true);
const player = document.createElement("audio");
player.src = media;
expect("media plays from it", await new Promise((resolve) => {
  player.onloadedmetadata = () => resolve(player.duration > 0);
  player.onerror = () => resolve("error " + player.error?.message);
}), true);
player.removeAttribute("src");
player.load();

// ---- the reveal service
expect("reveal missing", await settle(B.revealItemInDir(["/no/such/dir/x.wav"])), [
  "string",
  "Path not found: /no/such/dir/x.wav",
]);

// ---- navigation: the main frame shows only the page
expect("window.open", window.open("https://example.com/"), null);
location.href = "file:///etc/hostname";
await new Promise((res) => setTimeout(res, 800));
expect("navigation refused", location.href, "quillet://app/index.html");

// Once the test has taken its screenshot it creates FIX.go. Then a save
// dialog opens, in which the test types a name without an extension; the
// answer is stored as the settings' loudness folder for the test to read.
// Last a folder dialog opens and stays open while the test asks the window
// to close.
(async () => {
  for (;;) {
    const g = await fetch(B.convertFileSrc(FIX.go)).catch(() => null);
    if (g && g.status === 200) break;
    await new Promise((res) => setTimeout(res, 100));
  }
  const saved = await B.invoke("pick_save_loudness_report", {}).catch((e) => "error: " + e);
  await B.invoke("save_app_settings_cmd", { settings: { ...settings, loudness_folder: String(saved) } });
  B.invoke("pick_folder", {});
})();
return { failures, details };
