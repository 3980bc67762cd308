// Runs in the real window for bench/events.sh, after `const FIX = {folder,
// runs, parts}`: times the test build's "smoke_event_stream" command from the call
// to its reply (which comes after the page has run every event).
//   rate:   200,000 "librarian-progress" events and no other work: events
//           per second into the page, whose own listener moves the librarian
//           progress bar and status line; "bare": an event that only this
//           script's counter listens to;
//   stream: a walk of FIX.folder with an lstat and two events per file, the
//           events delivered to the page (also as the bare event) or sent to
//           no listener.
//   reply:  a 35 MB reply (the size of a large library index; mostly ASCII,
//           then mostly multi-byte characters) entering the page behind 100
//           events: the longest stall of the window's main loop meanwhile
//           (the longest gap between ticks of a 1 ms timeout there, also
//           over 3 s of an idle page) and the time from the call to the
//           reply.
// Also counts the scripts in which the events arrived (each script is a task
// of its own, so a microtask marks where one ends). FIX.parts ("all",
// "reply") picks the parts that run.
const B = window.__QUILLET__;
const failures = [];
let received = 0;
let scripts = 0;
let inScript = false;
const count = () => {
  received++;
  if (!inScript) {
    inScript = true;
    scripts++;
    queueMicrotask(() => (inScript = false));
  }
};
await B.listen("librarian-progress", count);
await B.listen("bench-progress", count);
const time = async (args) => {
  received = 0;
  scripts = 0;
  const t0 = performance.now();
  const emitted = await B.invoke("smoke_event_stream", args);
  const ms = performance.now() - t0;
  if (args.deliver !== false && received !== emitted) failures.push({ args, emitted, received });
  return { ms, emitted, scripts };
};
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const perSecond = (runs) => runs.map((r) => Math.round((r.emitted / r.ms) * 1000));
const perScript = (runs) => runs.map((r) => Math.round(r.emitted / r.scripts));

const details = {};
// The same meter over an idle page for comparison: what the machine's own
// load makes of a 1 ms timeout.
const idle = [];
for (let i = 0; i < FIX.runs; i++) {
  await B.invoke("smoke_stall_meter", { start: true });
  await new Promise((res) => setTimeout(res, 3000));
  idle.push((await B.invoke("smoke_stall_meter", {})).longest_gap_ms);
}
details.idle_3s_longest_main_loop_stall_ms = idle.map((ms) => Math.round(ms * 10) / 10);
for (const ascii of [true, false]) {
  const reply = [];
  for (let i = 0; i < FIX.runs; i++) {
    await B.invoke("smoke_stall_meter", { start: true });
    await new Promise((res) => setTimeout(res, 50));
    const t0 = performance.now();
    const items = await B.invoke("smoke_big_reply", { bytes: 35000000, events: 100, ascii });
    const ms = performance.now() - t0;
    const meter = await B.invoke("smoke_stall_meter", {});
    const last = Array.isArray(items) ? items[items.length - 1] : "";
    if (items.length < 100000 || !last.startsWith("#" + (items.length - 1) + " "))
      failures.push({ name: "large reply", length: items && items.length });
    reply.push({ ms, ...meter });
  }
  // Paths of a library index are mostly ASCII; the other reply is mostly
  // characters of two to four bytes, which WebKit widens on the way.
  const kind = ascii ? "reply_35mb_ascii_" : "reply_35mb_multibyte_";
  details[kind + "longest_main_loop_stall_ms"] = reply.map((r) => Math.round(r.longest_gap_ms * 10) / 10);
  details[kind + "call_to_reply_ms"] = reply.map((r) => Math.round(r.ms));
}
if (FIX.parts !== "reply") {
  await time({ count: 2000 });
  const page = [];
  const bare = [];
  for (let i = 0; i < FIX.runs; i++) {
    page.push(await time({ count: 200000 }));
    bare.push(await time({ count: 200000, event: "bench-progress" }));
  }
  const on = [];
  const onBare = [];
  const off = [];
  for (let i = 0; i < FIX.runs; i++) {
    off.push(await time({ folder: FIX.folder, deliver: false }));
    on.push(await time({ folder: FIX.folder, deliver: true }));
    onBare.push(await time({ folder: FIX.folder, deliver: true, event: "bench-progress" }));
  }
  const offMs = median(off.map((r) => r.ms));
  const share = (runs) => {
    const ms = median(runs.map((r) => r.ms));
    return Math.round(((ms - offMs) / ms) * 1000) / 10;
  };
  Object.assign(details, {
    events_per_second_page_listener: perSecond(page),
    events_per_second_bare: perSecond(bare),
    events_per_script: perScript(page),
    stream_events: on[0].emitted,
    stream_ms_no_listener: off.map((r) => Math.round(r.ms)),
    stream_ms_page_listener: on.map((r) => Math.round(r.ms)),
    stream_ms_bare: onBare.map((r) => Math.round(r.ms)),
    stream_scripts: on.map((r) => r.scripts),
    delivery_share_percent_page_listener: share(on),
    delivery_share_percent_bare: share(onBare),
  });
}
return { failures, details };
