// Accent presets per appearance, and the migration of settings written by
// older versions (the `theme` and `vorn` keys) into appearance + accent.

export const ACCENTS = {
  dark: [
    { id: "gold", label: "Gold", swatch: "#c9a227" },
    { id: "forest", label: "Forest", swatch: "#8fbf7a" },
    { id: "ember", label: "Ember", swatch: "#d4923f" },
    { id: "slate", label: "Slate", swatch: "#8fa4b8" },
    { id: "purple", label: "Purple", swatch: "#a56ee8" },
    { id: "coral", label: "Coral", swatch: "#e87878" },
    { id: "aqua", label: "Aqua", swatch: "#5ec4c4" },
  ],
  light: [
    { id: "gold", label: "Gold", swatch: "#9a7a18" },
    { id: "forest", label: "Forest", swatch: "#3d7a52" },
    { id: "ember", label: "Ember", swatch: "#b86a20" },
    { id: "slate", label: "Slate", swatch: "#4a6278" },
    { id: "purple", label: "Purple", swatch: "#7a48c4" },
    { id: "coral", label: "Coral", swatch: "#c45454" },
    { id: "aqua", label: "Aqua", swatch: "#2a9a9a" },
  ],
};

const LEGACY_THEME = {
  cozy: { appearance: "dark", accent: "gold" },
  pine: { appearance: "dark", accent: "forest" },
  ember: { appearance: "dark", accent: "ember" },
  slate: { appearance: "dark", accent: "slate" },
};

const LEGACY_VORN_ACCENT = {
  cozy: "gold",
  pine: "forest",
  ember: "ember",
  slate: "slate",
};

const has = (table, key) => Object.prototype.hasOwnProperty.call(table, key);

export function accentIdsForAppearance(appearance) {
  const list = appearance === "light" ? ACCENTS.light : ACCENTS.dark;
  return list.map((a) => a.id);
}

export function normalizeThemeSettings(settings) {
  const out = { ...(settings || {}) };
  const theme = String(out.theme ?? "").trim();
  let legacyTheme = false;
  if (has(LEGACY_THEME, theme)) {
    out.appearance = LEGACY_THEME[theme].appearance;
    out.accent = LEGACY_THEME[theme].accent;
    legacyTheme = true;
  }
  const vorn = String(out.vorn ?? "").trim();
  if (!legacyTheme && has(LEGACY_VORN_ACCENT, vorn)) {
    out.accent = LEGACY_VORN_ACCENT[vorn];
  }
  delete out.vorn;
  if (!out.appearance) out.appearance = "dark";
  if (!out.accent) out.accent = "gold";
  return out;
}
