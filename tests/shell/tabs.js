// Runs inside the page of the real program (QUILLET_SMOKE hook) as the body
// of an async function; tabs.sh puts page_kit.js and `const FIX = {...}` in
// front of it.
// Drives the tabs as a user would, through their buttons, and returns
// {failures, details}.
const expect = (name, actual, expected) => {
  details[name] = actual;
  if (JSON.stringify(actual) !== JSON.stringify(expected)) failures.push({ name, actual, expected });
};

// ---- Loudness: the restored folder, Analyze folder, the results table
if (await waitFor("loudness folder restored", () => $("loudness-folder-label").textContent === FIX.loudness_folder)) {
  $("tab-loudness").click();
  $("btn-loudness").click();
  expect("analyze disabled while it runs", $("btn-loudness").disabled, true);
  if (await waitFor("analysis", () => /\b(ok|bad)\b/.test($("loudness-status").className))) {
    const rows = [...document.querySelectorAll("#loudness-body tr")].map((tr) => [...tr.cells].map((td) => td.textContent));
    expect("status", [$("loudness-status").textContent, $("loudness-status").className],
      [`${FIX.loudness_files.length} file(s) analyzed.`, "status ok"]);
    expect("files", rows.map((r) => r[0]), FIX.loudness_files);
    expect("figures", rows.map((r) => [/^-\d+\.\d\d$/.test(r[1]), /^-\d+\.\d\d$/.test(r[2])]),
      FIX.loudness_files.map(() => [true, true]));
    expect("verdicts", rows.map((r) => r[3]), ["Fail", "Pass", "Fail"]);
    expect("tints", [...document.querySelectorAll("#loudness-body tr")].map((tr) => tr.className),
      ["row-duplicate", "", "row-duplicate"]);
    expect("progress", [$("loudness-progress-wrap").hidden, $("loudness-progress-label").textContent],
      [false, `Finished ${FIX.loudness_files.length} file(s).`]);
    expect("analyze enabled again", $("btn-loudness").disabled, false);
  }
}
// ---- Plugin shelf: the restored folder, Scan, the plug-in table
if (await waitFor("shelf folder restored", () =>
  [...document.querySelectorAll("#shelf-paths .path-chip")].some((c) => c.textContent === FIX.shelf_folder))) {
  $("tab-shelf").click();
  $("btn-scan").click();
  if (await waitFor("scan", () => /\b(ok|bad)\b/.test($("shelf-status").className))) {
    const rows = [...document.querySelectorAll("#shelf-results-body tr")].map((tr) => [...tr.cells].map((td) => td.textContent));
    expect("shelf status", [$("shelf-status").textContent, $("shelf-status").className], ["2 plugin(s) found.", "status ok"]);
    expect("plug-ins", rows, FIX.shelf_rows);
    expect("markup stays text", document.querySelectorAll("#shelf-results-body b").length, 0);
    await waitFor("stale hint", () => !$("shelf-stale-hint").hidden);
    expect("hint", $("shelf-stale-hint").textContent.startsWith("Showing scan from "), true);
  }
}
return { failures, details };
