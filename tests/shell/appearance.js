// Runs inside the page of the real program (QUILLET_SMOKE hook) as the body
// of an async function; appearance.sh puts page_kit.js and
// `const FIX = {...}` in front of it. Waits for the stored settings to be
// applied, then measures, in both appearances and every accent, the contrast
// of each form control against what it is drawn on, and of the labels on the
// accent (the active tab, the primary buttons) against both ends of their
// gradient; finally shows the
// Librarian tab in the stored theme with "House" chosen in the style
// selector and reports the selector's place, so that the check can open it.
const root = document.documentElement;
details.at_load = [root.dataset.appearance, root.dataset.accent];
await waitFor("settings applied", () => $("theme-swatch-grid") && $("theme-swatch-grid").children.length > 0);
await waitFor("style list", () => $("lib-style-select").options.length > 0);
if (root.dataset.appearance !== FIX.appearance) failures.push({ name: "stored appearance", actual: root.dataset.appearance });

// Colours as computed: "rgb(…)", "rgba(…)" or "color(srgb r g b / a)".
const parse = (text) => {
  let m = /^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/.exec(text);
  if (m) return [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]];
  m = /^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.]+))?\)$/.exec(text);
  if (m) return [m[1] * 255, m[2] * 255, m[3] * 255, m[4] === undefined ? 1 : +m[4]];
  return null;
};
const over = (top, below) => {
  const a = top[3];
  return [0, 1, 2].map((i) => top[i] * a + below[i] * (1 - a)).concat(1);
};
const luminance = (c) => {
  const lin = c.slice(0, 3).map((v) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
};
const ratio = (a, b) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};
// The colour behind an element: its own background and its ancestors',
// laid over the page's --bg.
const backdrop = (el) => {
  const layers = [];
  for (let e = el; e && e.nodeType === 1; e = e.parentElement) {
    const c = parse(getComputedStyle(e).backgroundColor);
    if (c && c[3] > 0) layers.push(c);
    if (c && c[3] >= 1) break;
  }
  let base = parse(getComputedStyle(root).getPropertyValue("--bg").trim().replace(/^#(..)(..)(..)$/,
    (_, r, g, b) => `rgb(${parseInt(r, 16)}, ${parseInt(g, 16)}, ${parseInt(b, 16)})`)) || [0, 0, 0, 1];
  for (let i = layers.length - 1; i >= 0; i--) base = over(layers[i], base);
  return base;
};
const name = (el) => el.id ? "#" + el.id : el.tagName.toLowerCase() + (el.className ? "." + el.className : "") +
  (el.parentElement && el.parentElement.id ? " in #" + el.parentElement.id : "");

// The colours of a background gradient as computed, each resolved to
// channels through a probe (a stop may be computed as "color-mix(…)").
const probe = document.createElement("span");
document.body.appendChild(probe);
const resolve = (text) => {
  probe.style.color = "";
  probe.style.color = text;
  return probe.style.color ? parse(getComputedStyle(probe).color) : null;
};
const gradientStops = (image) => {
  const m = /^(?:repeating-)?linear-gradient\((.*)\)$/.exec(image.trim());
  if (!m) return [];
  const parts = [];
  let depth = 0, from = 0;
  for (let i = 0; i < m[1].length; i++) {
    const ch = m[1][i];
    if (ch === "(") depth++;
    else if (ch === ")") depth--;
    else if (ch === "," && depth === 0) { parts.push(m[1].slice(from, i)); from = i + 1; }
  }
  parts.push(m[1].slice(from));
  return parts.map((p) => p.trim())
    .filter((p) => !/^(to |[-\d.]+(deg|grad|rad|turn)$)/.test(p))
    .map((p) => resolve(p.replace(/(\s+-?[\d.]+(%|px|em|rem)?)+$/, "")));
};
// Labels on the accent: the active tab and the primary buttons ("Scan
// library", "Analyze folder", …) carry --text-on-accent on a gradient from
// the accent; the text must reach 4.5:1 at both of its ends.
const onAccent = [...document.querySelectorAll(".tab.active, .btn.primary")].filter((el) => !el.disabled);
if (!onAccent.some((el) => el.classList.contains("tab"))) failures.push({ name: "no active tab" });
if (!onAccent.some((el) => el.id === "btn-loudness")) failures.push({ name: "no primary button Analyze folder" });
details.on_accent = {};

const controls = [...document.querySelectorAll(
  "select, option, textarea, input:not([type]), input[type=text], input[type=number], input[type=checkbox], .path-chip")]
  .filter((el) => !el.disabled);
details.controls = controls.length;
const worst = {};
const themes = [];
for (const appearance of ["dark", "light"]) {
  for (const accent of ["gold", "forest", "ember", "slate", "purple", "coral", "aqua"]) {
    root.setAttribute("data-appearance", appearance);
    root.setAttribute("data-accent", accent);
    themes.push(appearance + "/" + accent);
    for (const el of controls) {
      const style = getComputedStyle(el);
      // An option is drawn in the selector's list on its own background.
      const bg = el.tagName === "OPTION" ? over(parse(style.backgroundColor), backdrop(el.parentElement)) : backdrop(el);
      const text = parse(style.color);
      const checks = [["text", text, 4.5]];
      // A check box shows its tick in the accent colour: a graphic, which
      // needs 3:1 against its surroundings.
      // The box itself is drawn by the page: its edge (the accent once
      // ticked) must stand out from the card, and the tick from the box.
      if (el.type === "checkbox") {
        const card = backdrop(el.parentElement);
        checks.length = 0;  // a box has no text of its own: its label's counts
        checks.push(["label text", parse(getComputedStyle(el.parentElement).color), 4.5, card]);
        checks.push(["accent", parse(style.accentColor), 3, card], ["box edge", parse(style.borderTopColor), 3, card]);
        if (style.appearance !== "none") failures.push({ name: "native check box " + name(el) });
        const tick = parse(getComputedStyle(el, "::before").backgroundColor);
        const fill = parse(style.backgroundColor);
        if (el.checked && tick && fill && ratio(tick, fill) < 3) failures.push({ name: "tick " + name(el), theme: appearance + "/" + accent });
      }
      if (el.tagName === "SELECT" || el.tagName === "OPTION") {
        checks.push(["color-scheme", style.colorScheme === appearance ? 1 : 0, 1]);
      }
      for (const [what, colour, least, behind = bg] of checks) {
        const r = typeof colour === "number" ? colour : colour ? ratio(over(colour, behind), behind) : 0;
        const key = what + " " + name(el);
        if (what !== "color-scheme" && (!(key in worst) || r < worst[key].ratio)) {
          worst[key] = { ratio: Math.round(r * 100) / 100, theme: appearance + "/" + accent };
        }
        if (r < least) failures.push({ name: key, theme: appearance + "/" + accent, ratio: r, color: style[{ accent: "accentColor", "box edge": "borderTopColor" }[what] || "color"] });
      }
    }
    // Tabs and buttons fade their colours and backgrounds on a change of
    // look: measure where the fade ends, not where it starts.
    void document.body.offsetWidth;
    for (const a of document.getAnimations()) a.finish();
    let least = Infinity;
    for (const el of onAccent) {
      const style = getComputedStyle(el);
      const stops = gradientStops(style.backgroundImage);
      if (stops.length < 2 || stops.some((c) => !c)) {
        failures.push({ name: "no accent gradient on " + name(el), theme: appearance + "/" + accent, image: style.backgroundImage });
        continue;
      }
      const behind = backdrop(el.parentElement);
      const text = parse(style.color);
      for (const [end, stop] of [["start", stops[0]], ["end", stops[stops.length - 1]]]) {
        const bg = over(stop, behind);
        const r = text ? ratio(over(text, bg), bg) : 0;
        least = Math.min(least, r);
        if (r < 4.5) failures.push({ name: "label on accent " + name(el), theme: appearance + "/" + accent, end, ratio: Math.round(r * 100) / 100, color: style.color });
      }
    }
    details.on_accent[appearance + "/" + accent] = Math.round(least * 100) / 100;
  }
}
probe.remove();
details.themes = themes.length;
details.lowest = Object.entries(worst).sort((a, b) => a[1].ratio - b[1].ratio).slice(0, 6);

// Back to the stored theme, the Librarian tab with the selector in view.
root.setAttribute("data-appearance", FIX.appearance);
root.setAttribute("data-accent", FIX.accent);
$("tab-librarian").click();
const select = $("lib-style-select");
const house = [...select.options].find((o) => o.textContent === "House");
if (house) select.value = house.value; else failures.push({ name: "no House style" });
select.scrollIntoView({ block: "center" });
await new Promise((r) => setTimeout(r, 300));
const box = select.getBoundingClientRect();
details.select = [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
details.chosen = select.options[select.selectedIndex] ? select.options[select.selectedIndex].textContent : null;
return { failures, details };
