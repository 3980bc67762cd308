// A small static server for the page plus a bridge endpoint that runs the real
// command-line driver, so the page and the native commands are tested together.
//
//   GET  /, /index.html, /styles.css, /js/*.js   the page, with the shell's policy
//   GET  /__units/...                            the same page whose app.js also
//                                                exports its helpers (unit tests)
//   GET  /__asset/<encoded path>                 a local file (the player's waveform)
//   GET  /__media/<encoded path>                 a local file in ranges (what the
//                                                shell's media server plays)
//   POST /__bridge/invoke {cmd, args}            runs `quillet-invoke CMD JSON`
//
// Commands run one at a time in order of arrival, as in the shell. Only the
// page opened last is answered: a command that a closed page sent (a
// settings save whose timer fired as the test ended) arrives late, and must
// neither run in the next test's data folder nor count among its calls.

import { createHash } from "node:crypto";
import { spawn } from "node:child_process";
import { createReadStream, promises as fsp } from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const WEB_ROOT = path.resolve(here, "../../../web");
const SCRIPT_MODULES = ["js/app.js", "js/api.js", "js/lib-player.js", "js/theme-presets.js"];

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".wav": "audio/wav",
  ".mp3": "audio/mpeg",
  ".ogg": "audio/ogg",
  ".flac": "audio/flac",
};

// The helpers that the unit page's app.js exports in addition.
export const UNIT_EXPORTS = [
  "formatBytes", "formatModified", "formatMetric2", "formatDurationMs",
  "escapeHtml", "escapeAttr", "setProgress", "setStatus", "showToast", "revealPath", "fileSrcForPreview",
];

// The script hashes the shell puts into the policy: SHA-256 of each module's
// text with CR LF turned into LF.
async function scriptHashes() {
  const out = [];
  for (const rel of SCRIPT_MODULES) {
    const text = (await fsp.readFile(path.join(WEB_ROOT, rel), "utf8")).replace(/\r\n/g, "\n");
    out.push(`'sha256-${createHash("sha256").update(text, "utf8").digest("base64")}'`);
  }
  return out;
}

// The same policy as the desktop shell's HTML answers. The shell's page and
// file origins are its own schemes and its media server a loopback origin;
// here all are this server's origin, which 'self' covers.
export async function contentSecurityPolicy() {
  return [
    "default-src 'self'",
    "connect-src 'self'",
    "img-src 'self' data: blob:",
    "media-src 'self'",
    "style-src 'self' 'unsafe-inline'",
    "font-src 'self' data:",
    `script-src 'self' ${(await scriptHashes()).join(" ")}`,
  ].join("; ");
}

// Parses the driver's output: `event NAME PAYLOAD` lines, then `ok JSON` or
// `err "TEXT"`.
export function parseDriverOutput(stdout) {
  const lines = stdout.split("\n").filter((l) => l.length > 0);
  const events = [];
  let result = null;
  for (const line of lines) {
    if (line.startsWith("event ")) {
      const rest = line.slice(6);
      const sp = rest.indexOf(" ");
      const name = sp < 0 ? rest : rest.slice(0, sp);
      const payload = sp < 0 ? null : JSON.parse(rest.slice(sp + 1));
      events.push({ name, payload });
    } else if (line.startsWith("ok ")) {
      result = { ok: true, reply: JSON.parse(line.slice(3)), lastLine: line };
    } else if (line.startsWith("err ")) {
      result = { ok: false, error: JSON.parse(line.slice(4)), lastLine: line };
    } else {
      throw new Error(`unexpected driver line: ${line}`);
    }
  }
  if (!result) throw new Error(`driver printed no ok/err line:\n${stdout}`);
  return { events, ...result };
}

export function runDriver(driver, cmd, args, { configHome, dialog = null, timeoutMs = 120000 } = {}) {
  return new Promise((resolve, reject) => {
    const argv = [];
    if (dialog !== null) argv.push("--dialog", dialog);
    argv.push(cmd, JSON.stringify(args ?? {}));
    const child = spawn(driver, argv, {
      // The test's data folder is the user's home too, so the native side
      // finds no plug-in folders of the machine's real user.
      env: { ...process.env, XDG_CONFIG_HOME: configHome, HOME: configHome },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let stdout = "";
    let stderr = "";
    child.stdout.setEncoding("utf8").on("data", (d) => (stdout += d));
    child.stderr.setEncoding("utf8").on("data", (d) => (stderr += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
    child.on("error", (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.on("close", (code, signal) => {
      clearTimeout(timer);
      try {
        resolve({ code, ...parseDriverOutput(stdout) });
      } catch (e) {
        reject(new Error(`${cmd}: ${e.message} (exit ${code}${signal ? `, ${signal}` : ""}) ${stderr}`));
      }
    });
  });
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (d) => (body += d));
    req.on("end", () => resolve(body));
    req.on("error", reject);
  });
}

export async function startServer({ driver }) {
  const state = {
    configHome: null, // XDG_CONFIG_HOME for the driver; set per test
    page: null, // the token of the page whose commands are run (see admit)
    refused: [], // {cmd} of commands from pages no longer open
    dialog: null, // what the file dialogs answer (null: cancel)
    calls: [], // {cmd, args, ok, reply|error, lastLine, events}
    harnessErrors: [],
  };
  let queue = Promise.resolve();

  async function invoke(cmd, args) {
    if (!state.configHome) throw new Error("test server: no config home set");
    const out = await runDriver(driver, cmd, args, { configHome: state.configHome, dialog: state.dialog });
    state.calls.push({ cmd, args, ...out });
    return out;
  }

  async function serveFile(res, root, rel, transform) {
    const file = path.resolve(root, rel);
    if (!file.startsWith(root + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    let body;
    try {
      body = await fsp.readFile(file);
    } catch {
      res.writeHead(404).end();
      return;
    }
    if (transform) body = Buffer.from(transform(body.toString("utf8")), "utf8");
    const headers = { "Content-Type": MIME[path.extname(file)] ?? "application/octet-stream", "Cache-Control": "no-store" };
    if (file.endsWith(".html")) headers["Content-Security-Policy"] = await contentSecurityPolicy();
    res.writeHead(200, headers).end(body);
  }

  // A file as the shell's media server answers it: whole, or the one range
  // asked for, read as it is sent.
  async function serveMedia(req, res, file) {
    let size;
    try {
      size = (await fsp.stat(file)).size;
    } catch {
      res.writeHead(404).end();
      return;
    }
    const headers = {
      "Content-Type": MIME[path.extname(file).toLowerCase()] ?? "application/octet-stream",
      "Accept-Ranges": "bytes",
      "Cache-Control": "no-store",
    };
    let [first, last, status] = [0, size - 1, 200];
    const m = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? "");
    if (m && (m[1] || m[2])) {
      if (m[1]) [first, last] = [Number(m[1]), m[2] ? Math.min(Number(m[2]), size - 1) : size - 1];
      else [first, last] = [Math.max(0, size - Number(m[2])), size - 1];
      if (first >= size) {
        res.writeHead(416, { "Content-Range": `bytes */${size}` }).end();
        return;
      }
      status = 206;
      headers["Content-Range"] = `bytes ${first}-${last}/${size}`;
    }
    headers["Content-Length"] = String(last - first + 1);
    res.writeHead(status, headers);
    if (req.method === "HEAD" || size === 0) return res.end();
    createReadStream(file, { start: first, end: last }).on("error", () => res.destroy()).pipe(res);
  }

  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, "http://127.0.0.1");
      if (req.method === "POST" && url.pathname === "/__bridge/invoke") {
        const { cmd, args } = JSON.parse(await readBody(req));
        if (req.headers["x-quillet-page"] !== state.page) {
          state.refused.push({ cmd });
          res.writeHead(410, { "Content-Type": "application/json" });
          res.end(JSON.stringify({ ok: false, reply: null, error: "test bridge: the page was closed", events: [] }));
          return;
        }
        const run = queue.then(() => invoke(cmd, args));
        queue = run.catch(() => {});
        let out;
        try {
          out = await run;
        } catch (e) {
          state.harnessErrors.push(String(e?.stack ?? e));
          out = { ok: false, error: `test bridge failed: ${e.message}`, events: [] };
        }
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ ok: out.ok, reply: out.reply ?? null, error: out.error ?? null, events: out.events }));
        return;
      }
      if (req.method !== "GET") {
        res.writeHead(405).end();
        return;
      }
      if (url.pathname.startsWith("/__asset/")) {
        const file = decodeURIComponent(url.pathname.slice("/__asset/".length));
        await serveFile(res, path.dirname(file), path.basename(file));
        return;
      }
      if (url.pathname.startsWith("/__media/")) {
        await serveMedia(req, res, decodeURIComponent(url.pathname.slice("/__media/".length)));
        return;
      }
      if (url.pathname === "/favicon.ico") {
        res.writeHead(204).end(); // the page has no icon; keep the browser's own request quiet
        return;
      }
      let rel = url.pathname;
      let transform = null;
      if (rel.startsWith("/__units/")) {
        rel = rel.slice("/__units".length);
        if (rel === "/js/app.js") transform = (text) => `${text}\nexport { ${UNIT_EXPORTS.join(", ")} };\n`;
      }
      if (rel === "/" || rel === "") rel = "/index.html";
      await serveFile(res, WEB_ROOT, rel.slice(1), transform);
    } catch (e) {
      state.harnessErrors.push(String(e?.stack ?? e));
      if (!res.headersSent) res.writeHead(500);
      res.end();
    }
  });

  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    state,
    reset(configHome, { dialog = null } = {}) {
      state.configHome = configHome;
      state.dialog = dialog;
      state.calls = [];
      state.refused = [];
      state.harnessErrors = [];
    },
    // The page with this token is now the one whose commands run; a page
    // opened before it, or closed (retire), is refused.
    admit(token) {
      state.page = token;
    },
    retire(token) {
      if (state.page === token) state.page = null;
    },
    // Resolves once every command sent so far has been answered.
    idle: () => queue,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
