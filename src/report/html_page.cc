/*
 * Supplies the parts that frame a page and give each race class the same look wherever it appears.
 * html_page_start puts the style and the hatch patterns ahead of the content, and html_class_fill
 * later refers to those patterns by id, so hatched fills show only on a page begun that way. The
 * class table drives patterns, swatches and legend alike, and html_page_end closes the elements
 * that the start left open.
 */
#include "report/html_page.h"

#include <fmt/format.h>

#include "model/version.h"
#include "text/text.h"

namespace {

// Goes into the style element unescaped, so it must stay free of "&" and "<" for the page to parse
// as XML. It is passed to the formatter as an argument, so its braces need no doubling.
constexpr std::string_view kStyle = R"(
body{font-family:system-ui,sans-serif;margin:1.5em auto;max-width:70em;padding:0 1em;color:#111;background:#fff;line-height:1.4}
h1{font-size:1.6em;margin-bottom:.2em}
.verdict{font-size:1.3em;font-weight:bold;padding:.4em .8em;border:3px solid;display:inline-block}
.verdict.passed{border-color:#009E73}
.verdict.failed{border-color:#D55E00;border-style:dashed}
.warning{border-left:4px solid #E69F00;padding-left:.6em}
table{border-collapse:collapse;margin:.5em 0}
.facts{display:flex;flex-wrap:wrap;gap:0 2.5em}
.facts h2{margin-top:.6em}
th,td{border:1px solid #bbb;padding:.1em .5em;text-align:left;vertical-align:top}
td.n{text-align:right;font-variant-numeric:tabular-nums}
.legend span{display:inline-block;margin-right:1em}
.swatch{display:inline-block;width:1em;height:1em;border:1px solid #333;vertical-align:middle;margin-right:.3em}
pre{background:#f4f4f4;padding:.5em;overflow-x:auto;white-space:pre-wrap;word-break:break-all;font-size:.85em}
section.run{border-top:1px solid #ccc;margin-top:1em;padding-top:.5em}
.label-failed{font-weight:bold;color:#A33C00}
.label-passed{font-weight:bold;color:#00674B}
figure{margin:1em 0}
figcaption{font-weight:bold}
svg text{font-family:system-ui,sans-serif;font-size:11px}
@media print{body{max-width:none;margin:0;font-size:10pt}pre{background:none;border:1px solid #999;white-space:pre-wrap}
section.run,figure{break-inside:avoid}a{color:inherit}}
)";

/// The hatches behind the violation classes, once for every chart of the page.
std::string pattern_defs() {
  std::string defs =
      R"(<svg width="0" height="0" style="position:absolute" aria-hidden="true" focusable="false"><defs>)";
  for (const ClassRow& row : kClassTable) {
    const ClassLook& look = row.look;
    // A class without a hatch is filled with its plain colour and needs no pattern.
    if (look.hatch.empty()) continue;
    // The hatch's name becomes the pattern's id, so it must be unique in the page and match what
    // html_class_fill refers to.
    defs += fmt::format(
        R"svg(<pattern id="{}" width="6" height="6" patternUnits="userSpaceOnUse" patternTransform="rotate(45)">)svg"
        R"(<rect width="6" height="6" fill="{}"/><line x1="0" y1="0" x2="0" y2="6" stroke="#fff" stroke-width="2"/></pattern>)",
        look.hatch, look.colour);
  }
  return defs + "</defs></svg>\n";
}

}  // namespace

std::string html_escape(std::string_view text) { return html_text(text); }

std::string html_class_fill(RaceClass race_class) {
  const ClassLook& look = class_row(race_class).look;
  return look.hatch.empty() ? std::string(look.colour) : fmt::format("url(#{})", look.hatch);
}

std::string html_class_swatch(RaceClass race_class) {
  return fmt::format(
      R"(<svg class="swatch" viewBox="0 0 10 10" aria-hidden="true"><rect width="10" height="10" fill="{}"/></svg>)",
      html_class_fill(race_class));
}

std::string html_class_legend_items() {
  std::string text;
  // Class names go in as they stand, so the table must hold none with markup characters.
  for (const ClassRow& row : kClassTable)
    text += fmt::format("<span>{}{}{}</span>", html_class_swatch(row.race_class), row.name,
                        row.violation ? " (violation, hatched)" : "");
  return text;
}

// extra_style follows the shared style, so its rules win over shared ones of equal specificity.
// Unlike the title it is not escaped.
std::string html_page_start(std::string_view title, std::string_view extra_style) {
  // The void elements closed, so that the page also parses as XML.
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"/>"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>"
      "<title>{}</title><style>{}{}</style></head><body>\n{}",
      html_escape(title), kStyle, extra_style, pattern_defs());
}

std::string html_page_end() {
  return fmt::format("<footer><p>stream_hook_race {}</p></footer>\n</body></html>\n", html_escape(kProgramVersion));
}
