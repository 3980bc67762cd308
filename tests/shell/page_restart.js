// Runs in the real window for tests/shell/page_restart.sh, after page_kit.js
// and `const FIX = {step, folder, long, short, go, marker}`; the check
// rewrites the file between the page's loads.
//
// step "first": stores a light appearance and remembered folders (the page
// started dark), then starts a command that waits for the file FIX.go and
// then sends events and a large reply, and queues one more command behind
// it, which must never run (its page is gone by then). Returns at once.
//
// step "long": starts a long analysis of FIX.long and returns once it works;
// step "after long" (the page loaded again after its process was killed
// meanwhile): an analysis of FIX.short runs to its end.
//
// step "stream": starts a long stream of events and returns once they flow;
// step "after stream" (the page loaded again after its process was killed
// meanwhile): the page's call is answered, and none of those events reach it.
//
// step "reloaded" (the page loaded again after its process was killed, while
// that command still waits): the first frame had the stored appearance;
// paints a #123456 square at the top left, on which the check creates
// FIX.go. Then the page's own calls get their own answers (nothing of the
// dead page's command reaches it: no event, no piece of its large reply),
// the page shows that it was reloaded, and what it restores at start is
// back.
const B = window.__QUILLET__;
const NOTICE = "The page stopped unexpectedly and was reloaded.";
const root = document.documentElement;

if (FIX.step === "stream") {
  // Killed while the events of a long stream reach the page.
  let seen = 0;
  await B.listen("librarian-progress", () => seen++);
  B.invoke("smoke_event_stream", { count: 3000000 }).catch(() => {});
  await waitFor("the stream's events", () => seen > 1000);
  return { failures, details };
}
if (FIX.step === "after stream") {
  let seen = 0;
  await B.listen("librarian-progress", () => seen++);
  const got = await B.invoke("load_app_settings_cmd");
  details.events = seen;
  if (!got || typeof got.appearance !== "string")
    failures.push({ name: "load_app_settings_cmd did not get its own answer", details });
  if (seen !== 0) failures.push({ name: "the reloaded page got events of the dead page's command", details });
  return { failures, details };
}
if (FIX.step === "long") {
  // Killed while a long analysis works.
  let seen = 0;
  await B.listen("loudness-progress", () => seen++);
  B.invoke("analyze_loudness_folder", { folder: FIX.long, recursive: true }).catch(() => {});
  await waitFor("the analysis under way", () => seen > 2);
  return { failures, details };
}
if (FIX.step === "after long") {
  // The dead page's analysis was stopped (else this waits for all of it),
  // and this one is not.
  try {
    const rows = await B.invoke("analyze_loudness_folder", { folder: FIX.short, recursive: false });
    details.rows = rows.length;
    if (rows.length !== 1) failures.push({ name: "the analysis of the reloaded page found no file", details });
  } catch (e) {
    failures.push({ name: "the analysis of the reloaded page failed", error: String(e) });
  }
  return { failures, details };
}
if (FIX.step === "first") {
  details.first_appearance = root.dataset.appearance;
  if (root.dataset.appearance !== "dark") failures.push({ name: "the first page did not start dark" });
  await B.invoke("save_app_settings_cmd", {
    settings: {
      appearance: "light",
      accent: "gold",
      remember_lib_paths: true,
      remember_tool_folders: true,
      lib_paths: [FIX.folder],
      loudness_folder: FIX.folder,
      rename_folder: FIX.folder,
    },
  });
  B.invoke("smoke_big_reply", { bytes: 3 << 20, events: 2000, wait_for: FIX.go }).catch(() => {});
  B.invoke("save_app_settings_cmd", { settings: { appearance: "light", rename_folder: FIX.marker } }).catch(() => {});
  return { failures, details };
}

// The settings cannot have arrived yet: the dead page's command holds the
// command thread until FIX.go exists, which waits for the square below.
details.first_frame = root.dataset.appearance;
if (root.dataset.appearance !== "light") failures.push({ name: "the reloaded page did not start light", details });
let events = 0;
await B.listen("smoke-before-reply", () => events++);
const settings = B.invoke("load_app_settings_cmd");
const square = document.createElement("div");
square.style.cssText = "position:fixed;z-index:2147483647;left:0;top:0;width:120px;height:120px;background:#123456";
document.body.appendChild(square);

try {
  const got = await settings;
  details.settings_answer = Array.isArray(got) ? "an array" : got && got.appearance;
  if (!got || Array.isArray(got) || got.appearance !== "light")
    failures.push({ name: "load_app_settings_cmd did not get its own answer", details });
  const big = await B.invoke("smoke_big_reply", { bytes: 2 << 20, events: 3, ascii: true });
  details.big_items = Array.isArray(big) ? big.length : typeof big;
  if (!Array.isArray(big) || !String(big[0]).startsWith("#0 /home/producer/"))
    failures.push({ name: "the large reply did not arrive whole", details });
} catch (e) {
  failures.push({ name: "a call of the reloaded page failed", error: String(e) });
}
details.events = events;
if (events !== 3) failures.push({ name: "the reloaded page got events of another command", details });

await waitFor("the notice in the toast", () => $("toast").textContent === NOTICE);
details.toast = $("toast").textContent;
await waitFor("the stored appearance applied", () => root.dataset.appearance === "light");
await waitFor("the remembered loudness folder", () => $("loudness-folder-label").textContent === FIX.folder);
await waitFor("the remembered rename folder", () => $("rename-folder-label").textContent === FIX.folder);
await waitFor("the remembered library folder", () => $("lib-paths").textContent.includes(FIX.folder));
square.remove();
return { failures, details };
