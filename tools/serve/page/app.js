// The page: upload a song, follow its job, then play the stems together. One <audio> element
// per stem, playing the server's compressed preview of it; the first is the clock the others
// follow, so they stay within a few hundredths of a second of each other. Waveforms are drawn
// from the server's peaks, no decoding here. A job's address is /#job=ID; the jobs of this
// browser are listed from its local storage.
"use strict";

// The stems play in the order the server lists them, the library's; the instrumental is the
// last three together, so it has no row of its own.
const MIX = "instrumental";
const DRIFT_S = 0.05;
const RECENT_KEY = "stemforge.recent";
const RECENT_MAX = 10;
const RECENT_POLL_MS = 3000;
const RETRY_S = 10;  // when a 429 names no Retry-After
const $ = (id) => document.getElementById(id);

const state = { job: null, rows: [], playing: false, timer: 0, retry: 0, recentTimer: 0 };

function showError(text) {
  $("error").textContent = text;
  $("error").hidden = !text;
}

function clock(s) {
  if (!isFinite(s)) s = 0;
  const m = Math.floor(s / 60), r = Math.floor(s % 60);
  return m + ":" + String(r).padStart(2, "0");
}

// The API, with the token asked for once when the server wants one; it is kept as a cookie
// so that the audio elements, which send no headers of their own, carry it too.
// Every request carries X-Requested-With, which the server asks of the API's POST and DELETE:
// a page of another site cannot send it.
const CLIENT_HEADER = { "X-Requested-With": "stemforge" };

async function api(method, path, body, headers) {
  const res = await fetch(path, { method, body, headers: { ...CLIENT_HEADER, ...headers } });
  if (res.status === 401) {
    const token = prompt("This server needs its token:");
    if (!token) throw new Error("this server needs its token");
    document.cookie = "stemforge_token=" + encodeURIComponent(token) + "; path=/; SameSite=Strict";
    return api(method, path, body, headers);
  }
  const data = res.status === 204 ? {} : await res.json().catch(() => ({}));
  if (!res.ok) throw Object.assign(new Error(data.error || "the server answered " + res.status), { status: res.status });
  return data;
}

// ---- upload and progress ---------------------------------------------------------------------

function showWorking(name) {
  showError("");
  $("choose").hidden = true;
  $("recent").hidden = true;
  $("player").hidden = true;
  $("working").hidden = false;
  $("song-name").textContent = name;
}

function upload(file) {
  showWorking(file.name);
  setProgress(0, "uploading");
  const xhr = new XMLHttpRequest();
  xhr.open("POST", "/api/jobs");
  xhr.setRequestHeader("X-Filename", encodeURIComponent(file.name));
  for (const [name, value] of Object.entries(CLIENT_HEADER)) xhr.setRequestHeader(name, value);
  xhr.upload.onprogress = (e) => e.lengthComputable && setProgress(e.loaded / e.total, "uploading");
  xhr.onload = () => {
    let reply = {};
    try { reply = JSON.parse(xhr.responseText); } catch (e) { /* not JSON */ }
    if (xhr.status === 401) return api("GET", "/api/health").then(() => upload(file), fail);
    if (xhr.status === 429) {
      const wait = Number(xhr.getResponseHeader("Retry-After")) || RETRY_S;
      setProgress(0, "the queue is full; trying again in " + wait + " s");
      state.retry = setTimeout(() => upload(file), wait * 1000);
      return;
    }
    if (xhr.status !== 202) return fail(new Error(reply.error || "the upload failed (" + xhr.status + ")"));
    remember(reply.id, file.name);
    location.hash = "job=" + reply.id;  // opens it (hashchange)
  };
  xhr.onerror = () => fail(new Error("the upload did not reach the server"));
  xhr.send(file);
}

function setProgress(share, text) {
  $("bar-fill").style.width = Math.round(share * 100) + "%";
  $("state").textContent = text;
}

function stateText(job) {
  if (job.status === "queued")
    return job.queue_position > 1 ? "waiting: " + (job.queue_position - 1) + " song(s) before it" : "waiting for a free worker";
  if (job.status === "running")
    return job.eta_s === null ? "separating: estimating"
      : "separating: " + Math.round(job.progress * 100) + " %, about " + clock(job.eta_s) + " left";
  if (job.status === "failed") return "failed: " + (job.error || "the separation failed");
  return "done";
}

async function follow(id) {
  try {
    const job = await api("GET", "/api/jobs/" + id);
    if (state.job || currentJobId() !== id) return;  // another job was opened meanwhile
    $("song-name").textContent = job.name;
    remember(id, job.name);
    if (job.status === "queued") setProgress(0, stateText(job));
    if (job.status === "running") setProgress(job.progress, stateText(job));
    if (job.status === "failed") return fail(new Error(job.error || "the separation failed"));
    if (job.status === "done") return ready(job);
    state.timer = setTimeout(() => follow(id), 400);
  } catch (e) {
    if (e.status === 404) forget(id);
    fail(e.status === 404 ? new Error("this song is no longer on the server (finished songs are kept for a while)") : e);
  }
}

function fail(e) {
  showError(e.message);
  $("working").hidden = true;
  $("player").hidden = true;
  $("choose").hidden = false;
  history.replaceState(null, "", location.pathname);
  showRecent();
}

// ---- the player ----------------------------------------------------------------------------

function ready(job) {
  state.job = job;
  $("working").hidden = true;
  $("player").hidden = false;
  $("player-name").textContent = job.name;
  document.title = job.name + " · stemforge";
  const box = $("stems");
  box.textContent = "";
  state.rows = Object.keys(job.stems).filter((s) => s !== MIX).map((stem) => makeRow(stem, job, box));
  state.rows[0].audio.addEventListener("loadedmetadata", tick);
  setMix("all");
  updateDownloads();
  window.addEventListener("resize", drawAll);
  drawAll();
}

function makeRow(stem, job, box) {
  const url = job.stems[stem];
  const row = document.createElement("div");
  row.className = "stem";
  row.dataset.stem = stem;
  const name = document.createElement("div");
  name.className = "name";
  name.textContent = stem;
  const canvas = document.createElement("canvas");
  const controls = document.createElement("div");
  controls.className = "controls";
  const mute = button("Mute", "mute"), solo = button("Solo", "solo");
  const volume = document.createElement("input");
  Object.assign(volume, { type: "range", min: 0, max: 1, step: 0.01, value: 1, title: "volume" });
  volume.className = "volume";
  volume.setAttribute("aria-label", stem + " volume");
  mute.setAttribute("aria-label", "mute " + stem);
  solo.setAttribute("aria-label", "solo " + stem);
  const download = document.createElement("a");
  download.className = "download";
  download.textContent = "⤓";
  download.title = "download " + stem;
  download.setAttribute("aria-label", "download " + stem);
  const pick = document.createElement("label");
  pick.className = "pick";
  const chosen = document.createElement("input");
  chosen.type = "checkbox";
  chosen.checked = true;
  chosen.className = "chosen";
  chosen.setAttribute("aria-label", "put " + stem + " in the ZIP");
  chosen.onchange = updateDownloads;
  pick.append(chosen, " ZIP");
  controls.append(mute, solo, volume, download, pick);
  const audio = document.createElement("audio");
  audio.id = "audio-" + stem;
  audio.preload = "auto";
  audio.src = job.previews[stem];
  row.append(name, canvas, controls, audio);
  box.append(row);

  const r = { stem, url, row, canvas, audio, mute, solo, volume, download, chosen, peaks: null, muted: false,
    soloed: false };
  mute.onclick = () => { r.muted = !r.muted; applyMutes(); };
  solo.onclick = () => { r.soloed = !r.soloed; applyMutes(); };
  volume.oninput = () => { audio.volume = Number(volume.value); };
  canvas.onclick = (e) => {
    const box = canvas.getBoundingClientRect();
    seek(((e.clientX - box.left) / box.width) * duration());
  };
  audio.addEventListener("ended", () => r === state.rows[0] && pause());
  api("GET", url.replace(/\.wav$/, "/peaks")).then((p) => { r.peaks = p.peaks; draw(r); }, () => {});
  return r;
}

function button(text, cls) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = text;
  b.className = cls;
  return b;
}

function applyMutes() {
  const anySolo = state.rows.some((r) => r.soloed);
  for (const r of state.rows) {
    r.audio.muted = r.muted || (anySolo && !r.soloed);
    r.mute.classList.toggle("on", r.muted);
    r.solo.classList.toggle("on", r.soloed);
    r.row.classList.toggle("silent", r.audio.muted);
  }
}

// The one-click mixes: without the vocals, the vocals alone, or everything.
function setMix(mix) {
  for (const r of state.rows) {
    r.soloed = mix === "acapella" && r.stem === "vocals";
    r.muted = mix === "karaoke" && r.stem === "vocals";
  }
  applyMutes();
  for (const id of ["karaoke", "acapella", "all"]) $(id).classList.toggle("on", id === mix);
}

function updateDownloads() {
  const format = $("format").value;
  const as = (url) => url.replace(/\.wav$/, "." + format) + "?download=1";
  for (const r of state.rows) r.download.href = as(r.url);
  for (const mix of ["karaoke", "acapella"]) {
    const link = $("get-" + mix);
    link.hidden = !state.job.mixes[mix];
    if (state.job.mixes[mix]) link.href = as(state.job.mixes[mix]);
  }
  const chosen = state.rows.filter((r) => r.chosen.checked).map((r) => r.stem);
  $("get-all").hidden = !chosen.length;
  $("get-all").href = state.job.zip + "?format=" + format + "&stems=" + chosen.join(",");
}

const master = () => state.rows[0].audio;
const duration = () => master().duration || state.job.duration_s || 0;

async function play() {
  const t = master().currentTime;
  for (const r of state.rows) r.audio.currentTime = t;
  try {
    await Promise.all(state.rows.map((r) => r.audio.play()));
  } catch (e) {
    pause();
    return showError("cannot play: " + e.message);
  }
  state.playing = true;
  $("play").textContent = "Pause";
  requestAnimationFrame(tick);
}

function pause() {
  for (const r of state.rows) r.audio.pause();
  state.playing = false;
  $("play").textContent = "Play";
  tick();
}

function seek(t) {
  for (const r of state.rows) r.audio.currentTime = Math.max(0, Math.min(t, duration()));
  tick();
}

// Keeps the followers on the master's clock and moves the position.
function tick() {
  if (!state.rows.length) return;
  const t = master().currentTime;
  if (state.playing)
    for (const r of state.rows.slice(1))
      if (Math.abs(r.audio.currentTime - t) > DRIFT_S) r.audio.currentTime = t;
  $("clock").textContent = clock(t) + " / " + clock(duration());
  if (document.activeElement !== $("position")) $("position").value = duration() ? (t / duration()) * 1000 : 0;
  drawAll();
  if (state.playing) requestAnimationFrame(tick);
}

function drawAll() {
  for (const r of state.rows) draw(r);
}

// The waveforms share one scale, so that a quiet stem looks quiet, up to four times magnified.
function loudest() {
  let top = 0;
  for (const r of state.rows) if (r.peaks) for (const p of r.peaks) top = Math.max(top, p);
  return top > 0 ? Math.min(4, 1 / top) : 1;
}

// The waveform: a bar per pixel column from the peaks, the part played in the accent colour.
function draw(r) {
  const c = r.canvas, ratio = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(c.clientWidth * ratio)), h = Math.max(1, Math.round(c.clientHeight * ratio));
  if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
  const g = c.getContext("2d");
  g.clearRect(0, 0, w, h);
  const played = duration() ? (master().currentTime / duration()) * w : 0;
  const styles = getComputedStyle(document.documentElement);
  const accent = styles.getPropertyValue("--accent").trim(), dim = styles.getPropertyValue("--dim").trim();
  if (r.peaks) {
    const n = r.peaks.length, scale = loudest();
    for (let x = 0; x < w; x++) {
      let peak = 0;
      const from = Math.floor((x / w) * n), to = Math.max(from + 1, Math.floor(((x + 1) / w) * n));
      for (let i = from; i < to && i < n; i++) peak = Math.max(peak, r.peaks[i]);
      const bar = Math.max(1, Math.min(1, peak * scale) * (h - 4));
      g.fillStyle = x < played ? accent : dim;
      g.fillRect(x, (h - bar) / 2, 1, bar);
    }
  }
  g.fillStyle = "#fff";
  g.fillRect(Math.min(w - 1, played), 0, Math.max(1, ratio), h);
}

// Back to the choice of a song; the job stays in the list of this browser's songs.
function closeJob() {
  if (state.rows.length) pause();
  clearTimeout(state.timer);
  clearTimeout(state.retry);
  for (const r of state.rows) r.audio.removeAttribute("src");
  state.job = null;
  state.rows = [];
  $("stems").textContent = "";
  $("player").hidden = true;
  $("working").hidden = true;
  $("choose").hidden = false;
  $("file").value = "";
  document.title = "stemforge";
  showRecent();
}

function again() {
  history.pushState(null, "", location.pathname);
  closeJob();
}

// ---- the job's address and this browser's jobs ------------------------------------------------

function currentJobId() {
  const m = /^#job=([0-9a-f]{32})$/.exec(location.hash);
  return m ? m[1] : null;
}

function openFromAddress() {
  const id = currentJobId();
  if (state.job && state.job.id === id) return;
  closeJob();
  if (!id) return;
  showWorking("");
  setProgress(0, "asking the server");
  follow(id);
}

function recentJobs() {
  try {
    const list = JSON.parse(localStorage.getItem(RECENT_KEY) || "[]");
    return Array.isArray(list) ? list.filter((j) => j && /^[0-9a-f]{32}$/.test(j.id)) : [];
  } catch (e) {
    return [];
  }
}

function saveRecent(list) {
  try { localStorage.setItem(RECENT_KEY, JSON.stringify(list.slice(0, RECENT_MAX))); } catch (e) { /* private mode */ }
}

function remember(id, name) {
  saveRecent([{ id, name }, ...recentJobs().filter((j) => j.id !== id)]);
}

function forget(id) {
  saveRecent(recentJobs().filter((j) => j.id !== id));
}

// The list under the upload: each song with its state, a link to it and a delete button.
async function showRecent() {
  clearTimeout(state.recentTimer);
  const list = recentJobs(), box = $("recent-list");
  if ($("choose").hidden || !list.length) {
    $("recent").hidden = true;
    box.textContent = "";
    return;
  }
  const items = await Promise.all(list.map(async (entry) => {
    try {
      return { entry, job: await api("GET", "/api/jobs/" + entry.id) };
    } catch (e) {
      if (e.status === 404) forget(entry.id);
      return { entry, job: null, gone: e.status === 404 };
    }
  }));
  if ($("choose").hidden) return;
  box.textContent = "";
  for (const { entry, job, gone } of items) {
    if (gone) continue;
    const li = document.createElement("li");
    li.dataset.job = entry.id;
    const link = document.createElement("a");
    link.href = "#job=" + entry.id;
    link.textContent = job ? job.name : entry.name;
    const text = document.createElement("span");
    text.className = "state";
    text.textContent = job ? stateText(job) : "cannot reach the server";
    const remove = button("Delete", "delete");
    remove.setAttribute("aria-label", "delete " + (job ? job.name : entry.name));
    remove.onclick = async () => {
      remove.disabled = true;
      try {
        await api("DELETE", "/api/jobs/" + entry.id);
      } catch (e) {
        if (e.status !== 404) { remove.disabled = false; return showError(e.message); }
      }
      forget(entry.id);
      showRecent();
    };
    li.append(link, text, remove);
    box.append(li);
  }
  $("recent").hidden = !box.children.length;
  if (items.some(({ job }) => job && (job.status === "queued" || job.status === "running")))
    state.recentTimer = setTimeout(showRecent, RECENT_POLL_MS);
}

// Space plays and pauses, unless a control that takes keys has the focus.
function onKey(e) {
  if (e.code !== "Space" || $("player").hidden || !state.rows.length) return;
  if (e.target.closest && e.target.closest("button, a, input, select, textarea, [contenteditable]")) return;
  e.preventDefault();
  if (state.playing) pause(); else play();
}

// ---- wiring ------------------------------------------------------------------------------------

function start() {
  const drop = $("drop");
  $("file").onchange = () => $("file").files[0] && upload($("file").files[0]);
  drop.ondragover = (e) => { e.preventDefault(); drop.classList.add("over"); };
  drop.ondragleave = () => drop.classList.remove("over");
  drop.ondrop = (e) => {
    e.preventDefault();
    drop.classList.remove("over");
    if (e.dataTransfer.files[0]) upload(e.dataTransfer.files[0]);
  };
  $("play").onclick = () => (state.playing ? pause() : play());
  $("position").oninput = () => seek((Number($("position").value) / 1000) * duration());
  $("karaoke").onclick = () => setMix("karaoke");
  $("acapella").onclick = () => setMix("acapella");
  $("all").onclick = () => setMix("all");
  $("format").onchange = updateDownloads;
  $("again").onclick = again;
  document.addEventListener("keydown", onKey);
  window.addEventListener("hashchange", openFromAddress);
  api("GET", "/api/health").then(openFromAddress, (e) => showError(e.message));
}

start();
