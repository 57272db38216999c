#pragma once
// What every page of the HTML report carries inside it: its style sheet, its one script and the
// Content-Security-Policy that allows exactly those two.
#include <string>
#include <string_view>

namespace checker::html {

// The style sheet: screen (a desktop and a phone layout) and print.
extern const std::string_view kStyle;

// The script: beside each <time data-local datetime="..."> the same moment in the viewer's local
// time, and a button that copies the text of #needs-text, placed in #copy-slot. The page reads
// the same without it.
extern const std::string_view kScript;

// The policy of a page with kScript: nothing may be loaded from anywhere; inline style, and of
// the inline scripts only the one whose SHA-256 is kScript's.
const std::string& ContentSecurityPolicy();

// The policy of a page without a script.
extern const std::string_view kScriptlessPolicy;

}  // namespace checker::html
