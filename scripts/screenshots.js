// The page side of scripts/screenshots, run in the real window as the body
// of an async function (tests/shell/page_kit.js and `const FIX = {...}`
// stand in front of it). Runs each tab's main action on the restored
// fixture folders so that every tab shows results, then reports where the
// tab buttons are.
const finished = (id) => () => /\b(ok|bad)\b/.test($(id).className);

await waitFor("settings applied", () => $("theme-swatch-grid").children.length > 0);
// Plugin shelf: scan the restored folder.
if (await waitFor("shelf folder", () => document.querySelectorAll("#shelf-paths .path-chip").length > 0)) {
  $("btn-scan").click();
  await waitFor("shelf scan", finished("shelf-status"));
}
// Librarian: scan the restored library, then the House picks.
if (await waitFor("library folder", () => $("lib-paths") && $("lib-paths").textContent.includes("Samples"))) {
  $("btn-lib-scan").click();
  await waitFor("library scan", finished("librarian-status"));
  await waitFor("style list", () => $("lib-style-select").options.length > 0);
  const house = [...$("lib-style-select").options].find((o) => o.textContent === "House");
  if (house) $("lib-style-select").value = house.value;
  $("btn-lib-style").click();
  await waitFor("style picks", () => !$("lib-style-body").querySelector(".empty"), 20000);
}
// Loudness: analyze the restored folder.
if (await waitFor("loudness folder", () => !$("loudness-folder-label").classList.contains("empty"))) {
  $("btn-loudness").click();
  await waitFor("analysis", finished("loudness-status"));
}
// Rename: preview the restored folder.
if (await waitFor("rename folder", () => !$("rename-folder-label").classList.contains("empty"))) {
  $("btn-rename-preview").click();
  await waitFor("rename preview", finished("rename-status"));
}
// A passing note ("Config saved.") would stand in every picture.
await waitFor("toast gone", () => $("toast").hidden, 10000);
details.tabs = {};
for (const tab of document.querySelectorAll(".tab")) {
  const box = tab.getBoundingClientRect();
  details.tabs[tab.dataset.tab] = [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
}
details.appearance = document.documentElement.dataset.appearance;
if (details.appearance !== FIX.appearance) failures.push({ name: "appearance", actual: details.appearance });
document.activeElement?.blur();
return { failures, details };
