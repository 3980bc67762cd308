// Runs in the real window for tests/shell/live.sh, after `const FIX =
// {folder, files, marker}`. Puts a square at the top left that changes colour
// every 150 ms and a marker square at the bottom-right corner, starts a long
// loudness analysis of FIX.folder and returns at once. When the reply comes
// the square stops at green (#00ff00) if every event of the command came
// before the reply, else grey (#808080); then, whatever the reply (a stopped
// run fails), the page asks for one more command, which must never run,
// since the window is closing by then.
const B = window.__QUILLET__;
const COLOURS = ["#ff0000", "#ffff00", "#0000ff", "#ff00ff", "#00ffff", "#ff8000", "#8000ff"];
const square = (css) => {
  const el = document.createElement("div");
  el.style.cssText = "position:fixed;z-index:2147483647;" + css;
  document.body.appendChild(el);
  return el;
};
const box = square("left:0;top:0;width:200px;height:200px;background:" + COLOURS[0]);
square("right:0;bottom:0;width:60px;height:60px;background:#123456");
let k = 0;
const timer = setInterval(() => {
  k = (k + 1) % COLOURS.length;
  box.style.background = COLOURS[k];
}, 150);
const seen = [];
const after = () => B.invoke("save_app_settings_cmd", { settings: { loudness_folder: FIX.marker } }).catch(() => {});
await B.listen("loudness-progress", (p) => seen.push(p.phase));
B.invoke("analyze_loudness_folder", { folder: FIX.folder, recursive: false }).then(
  (rows) => {
    clearInterval(timer);
    const inOrder = seen.length === FIX.files + 1 && seen[seen.length - 1] === "done" && rows.length === FIX.files;
    box.style.background = inOrder ? "#00ff00" : "#808080";
    after();
  },
  () => {
    clearInterval(timer);
    box.style.background = "#808080";
    after();
  },
);
return { failures: [] };
