"""The report page's jinja2 template: one self-contained HTML page (styles
and the players' script inline; figures and sound are filled in as data
URIs). Kept in a module so that it installs with the package's code."""

TEMPLATE = r'''{% macro show(f) %}
<figure id="fig-{{ f.name }}">
  <div class="wrap{% if f.axes_x %} seekable{% endif %}"{% if f.axes_x %} data-x0="{{ f.axes_x[0] }}" data-x1="{{ f.axes_x[1] }}"{% endif %}>
    <img src="{{ f.data_uri }}" alt="{{ f.title }}">
    {% if f.axes_x %}<div class="playhead"></div>{% endif %}
  </div>
  <figcaption>{{ f.title }}{% if f.caption %}. {{ f.caption }}{% endif %}</figcaption>
</figure>
{% endmacro %}
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="generator" content="celpkit report">
<title>celpkit report: {{ title }}</title>
<style>
  body { font-family: system-ui, -apple-system, "Segoe UI", sans-serif; margin: 0; color: #1c1c1c; background: #f6f6f4; }
  main { max-width: 1440px; margin: 0 auto; padding: 16px 24px 48px; }
  h1 { font-size: 22px; margin: 8px 0 4px; }
  h2 { font-size: 17px; margin: 28px 0 8px; border-bottom: 1px solid #ddd; padding-bottom: 4px; }
  .sub { color: #555; font-size: 13px; }
  .verdict { background: #fff3f0; border-left: 6px solid #c62828; padding: 10px 14px; margin: 14px 0; font-size: 15px; }
  .verdict p { margin: 3px 0; }
  .cards { display: flex; flex-wrap: wrap; gap: 10px; margin: 12px 0; }
  .card { background: #fff; border: 1px solid #ddd; border-radius: 6px; padding: 8px 14px; min-width: 150px; }
  .card .v { font-size: 22px; font-weight: 600; font-variant-numeric: tabular-nums; }
  .card .k { font-size: 12px; color: #555; }
  .card.bad .v { color: #b00020; }
  table { border-collapse: collapse; background: #fff; font-size: 13px; }
  th, td { border: 1px solid #ddd; padding: 4px 9px; text-align: left; }
  td.n { text-align: right; font-variant-numeric: tabular-nums; font-family: ui-monospace, monospace; }
  th { background: #eee; }
  .tables { display: flex; flex-wrap: wrap; gap: 24px; align-items: flex-start; }
  a.seek { color: #0b57d0; cursor: pointer; text-decoration: underline dotted; }
  .player { position: sticky; top: 0; z-index: 5; background: #f6f6f4ee; padding: 8px 0; border-bottom: 1px solid #ddd; }
  .tabs button { font-size: 14px; padding: 5px 12px; margin: 0 4px 4px 0; border: 1px solid #999; background: #fff; border-radius: 4px; cursor: pointer; }
  .tabs button.on { background: #1f4e79; color: #fff; border-color: #1f4e79; }
  .tabs kbd { font-size: 11px; opacity: 0.7; }
  audio { width: 100%; max-width: 900px; display: block; }
  audio[hidden] { display: none; }
  figure { margin: 10px 0 18px; background: #fff; border: 1px solid #ddd; padding: 6px; }
  figure .wrap { position: relative; }
  figure img { width: 100%; display: block; }
  figure .wrap.seekable img { cursor: crosshair; }
  .playhead { position: absolute; top: 0; bottom: 0; width: 2px; background: #0b57d0; opacity: 0.75; pointer-events: none; display: none; }
  figcaption { font-size: 12px; color: #555; padding: 4px 2px 0; }
  .note { font-size: 12px; color: #666; }
  .warn { color: #8a4b00; }
  td.bad { background: #ffe0d6; }
  td.vbad { background: #ffb3a6; font-weight: 600; }
</style>
</head>
<body>
<main>
<h1>What the codec did to <span id="input-name">{{ title }}</span></h1>
<div class="sub">{{ a.input_name }} · {{ "%.2f"|format(a.duration) }} s ({{ a.n }} samples at 8 kHz){% if info.source_rate != 8000 or info.source_channels != 1 %} · source {{ "%g"|format(info.source_rate) }} Hz, {{ info.source_channels }} channel(s), resampled{% endif %}{% if info.clipped %} · <span class="warn">{{ info.clipped }} samples clipped on the way to 16 bits</span>{% endif %} · codewords {% if a.codeword_name %}from {{ a.codeword_name }}{% else %}coded from the input{% endif %}</div>
{% if a.source_samples != a.n %}<p class="warn">The codewords cover {{ a.n }} of the input's {{ a.source_samples }} samples; the report covers those.</p>{% endif %}

<div class="verdict" id="verdict">{% for v in verdict %}<p>{{ v }}</p>{% endfor %}</div>

<div class="cards">
  <div class="card"><div class="v" id="duration">{{ "%.2f"|format(a.duration) }} s</div><div class="k">duration ({{ a.duration|clock }})</div></div>
  <div class="card"><div class="v" id="bitrate">{{ "%.1f"|format(bit_rate) }} kbit/s</div><div class="k">bit rate: {{ a.used_codewords|length }} codewords of 10 bits</div></div>
  <div class="card{% if rate.counted and rate.wsnr < struggle_db %} bad{% endif %}"><div class="v" id="wsnr">{{ wsnr_text }}</div><div class="k">WSNR (dB) over {{ rate.counted }} of {{ rate.vectors }} vectors</div></div>
  <div class="card"><div class="v" id="seg256-off">{{ rows[0].off }}</div><div class="k">SEG256 (dB), no postfilter</div></div>
  <div class="card"><div class="v" id="seg256-on">{{ rows[0].on }}</div><div class="k">SEG256 (dB), with postfilter</div></div>
  <div class="card{% if a.struggle_share() > 0.1 %} bad{% endif %}"><div class="v">{{ "%.0f"|format(100 * a.struggle_share()) }} %</div><div class="k">active blocks below {{ "%g"|format(struggle_db) }} dB SNR</div></div>
</div>

<div class="player" id="player">
  <div class="tabs" id="tabs">
  {% for t in tracks %}<button type="button" data-track="{{ loop.index0 }}"{% if loop.first %} class="on"{% endif %}>{{ t.label }} <kbd>{{ loop.index }}</kbd></button>{% endfor %}
  <span class="note">Switching keeps the position; keys 1–{{ tracks|length }} switch, click a plot to play from there.</span>
  </div>
  {% for t in tracks %}<audio class="track" id="audio-{{ t.id }}" data-label="{{ t.label }}" controls preload="auto"{% if not loop.first %} hidden{% endif %} src="{{ t.src }}"></audio>
  {% endfor %}
</div>

{{ show(lead) }}

<h2>Figures</h2>
<div class="tables">
<table id="summary">
  <tr><th>figure</th><th>meaning</th><th>no postfilter</th><th>block (time)</th><th>with postfilter</th><th>block (time)</th></tr>
  {% for r in rows %}
  <tr id="row-{{ r.name|lower }}"><th>{{ r.name }}</th><td>{{ r.what }}</td><td class="n">{{ r.off }}</td>
    <td class="n">{% if r.off_block %}<a class="seek" data-t="{{ r.off_time }}">{{ r.off_block }} ({{ r.off_clock }})</a>{% endif %}</td>
    <td class="n">{{ r.on }}</td>
    <td class="n">{% if r.on_block %}<a class="seek" data-t="{{ r.on_time }}">{{ r.on_block }} ({{ r.on_clock }})</a>{% endif %}</td></tr>
  {% endfor %}
  <tr><th>status</th><td>comparison with the original</td><td class="n">{{ cmp.off.status }}</td><td></td><td class="n">{{ cmp.on.status }}</td><td></td></tr>
  <tr><th>segments</th><td>active / total 256-sample blocks</td><td class="n">{{ cmp.off.active_segments }} / {{ cmp.off.total_segments }}</td><td></td><td class="n">{{ cmp.on.active_segments }} / {{ cmp.on.total_segments }}</td><td></td></tr>
  <tr><th>WSNR</th><td>mean weighted SNR of the vectors above RMS {{ "%g"|format(threshold) }} (dB)</td><td class="n" colspan="4">{{ wsnr_text }} over {{ rate.counted }} of {{ rate.vectors }} vectors</td></tr>
</table>
<table id="worst">
  <tr><th>#</th><th>worst block</th><th>time</th><th>SNR no pf</th><th>SNR pf</th></tr>
  {% for w in worst %}
  <tr><td>{{ loop.index }}</td><td class="n">{{ w.block }}</td><td class="n"><a class="seek" data-t="{{ [w.time - 0.5, 0]|max }}">{{ w.time|clock }}</a></td><td class="n {{ w.snr|snrclass }}">{{ "%.2f"|format(w.snr) }}</td><td class="n {{ w.snr_on|snrclass }}">{% if w.snr_on is not none %}{{ "%.2f"|format(w.snr_on) }}{% endif %}</td></tr>
  {% else %}
  <tr><td colspan="5">no active block</td></tr>
  {% endfor %}
</table>
</div>
<p class="note">SEG256, GLOB and MIN figures as sigcompare prints them for the original against each decode; WSNR as wsnrmeter prints it. Blocks count from 1 and start every 32 ms; a link plays from just before that place.</p>

{% if other %}
<h2>Second codeword stream</h2>
<table id="other">
  <tr><th>stream</th><td>{{ other.name }}</td></tr>
  <tr><th>codewords compared</th><td class="n">{{ other.cw.compared }}</td></tr>
  <tr><th>different codewords</th><td class="n">{{ other.cw.different }}</td></tr>
  <tr><th>first difference</th><td class="n" id="first-difference">{% if other.fd %}codeword {{ other.fd }} at <a class="seek" data-t="{{ [other.fd_time - 0.2, 0]|max }}">{{ other.fd_time|clock(3) }}</a>{% else %}none{% endif %}</td></tr>
  <tr><th>first decoded sample that differs</th><td class="n">{% if other.first_sample is not none %}{{ other.first_sample + 1 }} ({{ (other.first_sample / 8000)|clock(3) }}){% else %}none{% endif %}</td></tr>
  <tr><th>WSNR of the other stream</th><td class="n">{{ other.wsnr_text }} over {{ other.rate.counted }} vectors</td></tr>
  <tr><th>other decode against the original</th><td class="n">SEG256 {{ other.fmt(other.vs_original, "seg256") }}, GLOB {{ other.fmt(other.vs_original, "glob") }}</td></tr>
  <tr><th>other decode against this decode</th><td class="n">{{ other.vs_this.status }}{% if other.vs_this.status == "differ" %}: SEG256 {{ other.fmt(other.vs_this, "seg256") }}, GLOB {{ other.fmt(other.vs_this, "glob") }}, MIN256 {{ other.fmt(other.vs_this, "min256") }} in block {{ other.vs_this.min256_segment }}{% endif %}</td></tr>
  <tr><th>the same with the postfilter</th><td class="n">{{ other.vs_this_pf.status }}{% if other.vs_this_pf.status == "differ" %}: SEG256 {{ other.fmt(other.vs_this_pf, "seg256") }}, GLOB {{ other.fmt(other.vs_this_pf, "glob") }}{% endif %}</td></tr>
</table>
{% endif %}

<h2>Plots</h2>
{% for f in figures %}{{ show(f) }}{% endfor %}

<p class="note">Made by celpkit report. Everything on this page is inside this one file.</p>
</main>
<script type="application/json" id="celpkit-figures">{{ figures_json|safe }}</script>
<script>
(function () {
  "use strict";
  var duration = {{ a.duration }};
  var tracks = Array.prototype.slice.call(document.querySelectorAll("audio.track"));
  var buttons = Array.prototype.slice.call(document.querySelectorAll("#tabs button"));
  var current = 0;
  function active() { return tracks[current]; }
  function play(a) { var p = a.play(); if (p && p.catch) { p.catch(function () {}); } }
  function select(i) {
    if (i === current || i < 0 || i >= tracks.length) { return; }
    var from = active(), to = tracks[i];
    var t = from.currentTime, playing = !from.paused;
    from.pause();
    to.currentTime = t;
    from.hidden = true; to.hidden = false;
    current = i;
    buttons.forEach(function (b, j) { b.classList.toggle("on", j === i); });
    if (playing) { play(to); }
  }
  function seek(t) {
    var a = active();
    a.currentTime = Math.max(0, Math.min(t, duration));
    play(a);
  }
  buttons.forEach(function (b, j) { b.addEventListener("click", function () { select(j); }); });
  document.addEventListener("keydown", function (e) {
    if (e.altKey || e.ctrlKey || e.metaKey) { return; }
    var n = parseInt(e.key, 10);
    if (n >= 1 && n <= tracks.length) { select(n - 1); }
  });
  Array.prototype.forEach.call(document.querySelectorAll("a.seek"), function (el) {
    el.addEventListener("click", function () { seek(parseFloat(el.getAttribute("data-t"))); });
  });
  var wraps = Array.prototype.slice.call(document.querySelectorAll(".wrap.seekable"));
  wraps.forEach(function (w) {
    var x0 = parseFloat(w.getAttribute("data-x0")), x1 = parseFloat(w.getAttribute("data-x1"));
    w.addEventListener("click", function (e) {
      var r = w.getBoundingClientRect();
      var f = (e.clientX - r.left) / r.width;
      if (f >= x0 && f <= x1) { seek((f - x0) / (x1 - x0) * duration); }
    });
  });
  function drawPlayhead() {
    var t = active().currentTime;
    wraps.forEach(function (w) {
      var x0 = parseFloat(w.getAttribute("data-x0")), x1 = parseFloat(w.getAttribute("data-x1"));
      var h = w.querySelector(".playhead");
      h.style.display = t > 0 ? "block" : "none";
      h.style.left = ((x0 + (x1 - x0) * t / duration) * 100) + "%";
    });
  }
  var running = false;
  function follow() {
    drawPlayhead();
    if (!active().paused) { window.requestAnimationFrame(follow); } else { running = false; }
  }
  tracks.forEach(function (a) {
    a.addEventListener("timeupdate", drawPlayhead);
    a.addEventListener("seeked", drawPlayhead);
    a.addEventListener("play", function () { if (!running) { running = true; window.requestAnimationFrame(follow); } });
  });
})();
</script>
</body>
</html>
'''
