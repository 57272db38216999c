// The page's style, script and policy.
#include "checker/report/html_assets.hpp"

#include <openssl/evp.h>

#include <array>

namespace checker::html {

// Holds the report page's stylesheet and script as constants, and builds the
// Content-Security-Policy that lets a browser run this one script. ContentSecurityPolicy hashes
// the bytes of kScript, so the page has to place them between its script tags unchanged, down to
// the newline that opens the raw string. The style is admitted by 'unsafe-inline' instead, so
// editing it needs no matching hash. Style and script both find their elements by class, id and
// attribute, such as copy-slot and data-local, so a rename in the markup has to be made here too.
const std::string_view kStyle = R"css(
:root{--ink:#1f2328;--muted:#57606a;--line:#d0d7de;--soft:#f6f8fa;--ok:#1a7f37;--ok-bg:#dafbe1;--warn:#9a6700;--warn-bg:#fff8c5;--bad:#cf222e;--bad-bg:#ffebe9;--none:#57606a;--none-bg:#eaeef2}
*{box-sizing:border-box}
html{-webkit-text-size-adjust:100%;text-size-adjust:100%}
body{margin:0;color:var(--ink);background:#fff;font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,"Liberation Sans","DejaVu Sans",sans-serif}
main{max-width:1200px;margin:0 auto;padding:16px 20px 32px}
code,pre,.mono{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,"Liberation Mono","DejaVu Sans Mono",monospace;font-size:13px}
a{color:#0969da}
.verdict{border:2px solid;border-radius:10px;padding:14px 18px;margin:0 0 14px}
.verdict h1{margin:2px 0 6px;font-size:28px;line-height:1.2}
.verdict p{margin:4px 0}
.mark{display:inline-block;width:1.2em;text-align:center}
.v-works{background:var(--ok-bg);border-color:var(--ok)}.v-works h1{color:var(--ok)}
.v-worse{background:var(--warn-bg);border-color:var(--warn)}.v-worse h1{color:var(--warn)}
.v-fails{background:var(--bad-bg);border-color:var(--bad)}.v-fails h1{color:var(--bad)}
.v-none{background:var(--none-bg);border-color:var(--none)}.v-none h1{color:var(--none)}
.kicker{color:var(--muted);font-size:14px;overflow-wrap:anywhere}
.counts{font-weight:600}
.local{color:var(--muted)}
.local::before{content:" \b7  "}
nav{display:flex;flex-wrap:wrap;gap:2px 16px;margin:0 0 6px;font-size:14px}
nav a{white-space:nowrap}
.kicker time,dd time,.next time{white-space:nowrap}
section{margin:26px 0}
h2{font-size:20px;margin:0 0 10px;padding-bottom:4px;border-bottom:1px solid var(--line)}
h3{font-size:16px;margin:0 0 6px}
.note{color:var(--muted);font-size:14px;margin:4px 0 10px}
table{border-collapse:collapse;width:100%;table-layout:fixed}
th,td{text-align:left;vertical-align:top;padding:6px 8px;border-bottom:1px solid var(--line);overflow-wrap:anywhere}
th{background:var(--soft);color:var(--muted);font-size:13px;font-weight:600}
td.num{white-space:nowrap}
td.date{overflow-wrap:normal}
.sub{display:block;color:var(--muted);font-size:13px}
.badge{display:inline-block;min-width:2.8em;padding:0 6px;border-radius:4px;color:#fff;font-weight:700;font-size:13px;text-align:center;white-space:nowrap}
.b-ok{background:var(--ok)}.b-ko{background:var(--bad)}.b-warn{background:var(--warn)}.b-info{background:var(--none)}
.finding{border-left:6px solid var(--none);background:var(--soft);border-radius:0 8px 8px 0;padding:10px 14px;margin:0 0 10px}
.f-blocking{border-left-color:var(--bad)}.f-warning{border-left-color:var(--warn)}.f-info{border-left-color:var(--ok)}
.finding p{margin:4px 0}
ul.evidence{display:flex;flex-wrap:wrap;gap:2px 18px;list-style:none;margin:2px 0 0;padding:0}
ul.evidence li{overflow-wrap:anywhere}
.bad{color:var(--bad);font-weight:600}
.w6{width:6%}.w8{width:8%}.w10{width:10%}.w12{width:12%}.w14{width:14%}.w16{width:16%}.w18{width:18%}.w20{width:20%}.w22{width:22%}.w24{width:24%}.w28{width:28%}
.wf svg{display:block;width:100%;height:14px;margin-top:4px;background:var(--soft)}
.wf rect{fill:var(--ok)}.wf rect.r-ko{fill:var(--bad)}.wf rect.r-warn{fill:var(--warn)}
.axis{display:flex;justify-content:space-between;font-weight:400}
pre.copy{background:var(--soft);border:1px solid var(--line);border-radius:6px;padding:10px;overflow-x:auto;white-space:pre;margin:8px 0}
#copy-slot button{font:inherit;font-size:14px;padding:4px 12px;border:1px solid var(--line);border-radius:6px;background:#fff;cursor:pointer}
dl.facts{display:grid;grid-template-columns:max-content 1fr;gap:4px 16px;margin:0}
dl.facts dt{color:var(--muted)}
dl.facts dd{margin:0;overflow-wrap:anywhere}
footer{color:var(--muted);font-size:13px;border-top:1px solid var(--line);padding-top:8px}
@media screen and (max-width:720px){
main{padding:10px 12px 24px}
.verdict{padding:12px 14px}
.verdict h1{font-size:23px}
table.cards thead{display:none}
table.cards,table.cards tbody,table.cards tr,table.cards td{display:block;width:auto}
table.cards tr{border:1px solid var(--line);border-radius:8px;margin:0 0 10px;padding:6px 0}
table.cards td{display:inline-block;border:0;padding:2px 4px 2px 10px}
table.cards td.wide{display:block}
table.cards td:empty{display:none}
table.cards td[data-label]::before{content:attr(data-label) ": ";color:var(--muted);font-size:12px}
dl.facts{grid-template-columns:1fr;gap:0}
dl.facts dd{margin:0 0 8px}
}
@media print{
*{-webkit-print-color-adjust:exact;print-color-adjust:exact}
@page{margin:12mm}
body{font-size:10pt}
main{max-width:none;padding:0}
nav,#copy-slot,.as-text,pre.copy{display:none}
section{margin:14px 0}
th,td{padding:3px 5px}
code,pre,.mono{font-size:8.5pt}
tr,.finding,.verdict,dl.facts{break-inside:avoid}
h2,h3{break-after:avoid}
a{color:inherit;text-decoration:none}
.local::before{content:" \b7  "}
}
)css";

// Adds the reader's local time after each time element marked data-local, skipping a datetime that
// does not parse. This runs first because the function returns early when the page has no
// needs-text or copy-slot. The copy button is created here rather than in the markup, so a page
// whose script does not run shows no dead button. Browsers offer navigator.clipboard only in
// secure contexts; where it is absent or refuses, the text is selected and execCommand tried, and
// if that fails too the selection stays for the reader to copy by hand.
const std::string_view kScript = R"js(
(function () {
  var options = {year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit",
                 second: "2-digit", timeZoneName: "short"};
  var times = document.querySelectorAll("time[data-local]");
  for (var i = 0; i < times.length; i++) {
    var when = new Date(times[i].getAttribute("datetime"));
    if (isNaN(when.getTime())) continue;
    var local = document.createElement("span");
    local.className = "local";
    local.textContent = when.toLocaleString(undefined, options) + " your time";
    times[i].parentNode.insertBefore(local, times[i].nextSibling);
  }
  var text = document.getElementById("needs-text");
  var slot = document.getElementById("copy-slot");
  if (!text || !slot) return;
  var button = document.createElement("button");
  button.type = "button";
  button.textContent = "Copy the list as text";
  button.addEventListener("click", function () {
    var done = function () { button.textContent = "Copied"; };
    var select = function () {
      var range = document.createRange();
      range.selectNodeContents(text);
      var selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      try { if (document.execCommand("copy")) done(); } catch (e) {}
    };
    if (navigator.clipboard && navigator.clipboard.writeText)
      navigator.clipboard.writeText(text.textContent).then(done, select);
    else
      select();
  });
  slot.appendChild(button);
})();
)js";

// Differs from ContentSecurityPolicy only in script-src, which here lets no script run. base-uri
// and form-action are spelled out in both because they do not fall back to default-src.
const std::string_view kScriptlessPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'none'; base-uri 'none'; form-action 'none'";

// The policy is computed on the first call and kept for the life of the program, so the returned
// reference stays valid. Since the hash is taken from kScript at run time, an edit to the script
// changes the policy with it and there is no stored hash to update.
const std::string& ContentSecurityPolicy() {
  static const std::string policy = [] {
    // Sized for the largest digest OpenSSL can produce, 64 bytes; SHA-256 fills the first 32, and
    // `size` tells how many count.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    // Starts at zero so that a digest that fails without setting it leaves nothing to encode. The
    // source then reads 'sha256-' with no hash, which matches no script: the browser would refuse
    // the script, while the rest of the page still shows.
    unsigned int size = 0;
    // The length comes from the view, so the literal's terminating zero is not hashed; a browser
    // hashes just the text between the tags, and one extra byte would make the two differ.
    EVP_Digest(kScript.data(), kScript.size(), digest.data(), &size, EVP_sha256(), nullptr);
    // Base64 of 32 bytes: 44 characters and the terminating zero.
    std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> base64{};
    // EVP_EncodeBlock pads the last group and returns the length without the terminating zero it
    // also writes. For 32 bytes that is ten full groups, 40 characters, plus 4 for the two bytes
    // left over. The buffer holds 4 * 22 + 1 = 89, enough for a 64-byte digest as well.
    const int written = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(size));
    // The single quotes around the hash source are part of the policy's syntax: the one before
    // sha256 closes in the string that follows the Base64 text. Without them the browser would not
    // read it as a hash.
    return "default-src 'none'; style-src 'unsafe-inline'; script-src 'sha256-" +
           std::string(reinterpret_cast<const char*>(base64.data()), static_cast<size_t>(written > 0 ? written : 0)) +
           "'; base-uri 'none'; form-action 'none'";
  }();
  return policy;
}

}  // namespace checker::html
