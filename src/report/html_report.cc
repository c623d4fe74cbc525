/*
 * Gathers a stress's runs while they end and renders them, with the summary's counts, as one HTML
 * page with charts drawn in SVG. HtmlReporter keeps shortened copies of a limited number of
 * failures and passes, chooses at the end which passes to show, and hands them to
 * render_html_report as details; a merged summary goes there without details and gets a page of
 * counts only. The rendering helpers return pieces of markup that are joined in page order. Text
 * from outside is escaped where it enters the markup, so each helper's inputs must be known as
 * either raw text or finished markup.
 */
#include "report/html_report.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "platform/interruption.h"
#include "platform/resources.h"
#include "model/race_settings.h"
#include "model/reproduction.h"
#include "report/run_report.h"
#include "report/stress_console.h"
#include "model/stress_plan.h"
#include "model/statistics.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace {

// One decimal serves both coordinates, where it is a tenth of a pixel, and times in milliseconds.
std::string number(double value) { return fmt::format("{:.1f}", value); }

// Only an "s" is added, so the last word must form its plural that way. Zero takes the plural: "0
// races".
std::string plural(std::uint64_t n, std::string_view word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// Rounds to the nearest hundredth of a percent. verdict_block prints its confidence bounds with
// percent_rounded_down and percent_rounded_up instead, so that rounding cannot narrow them.
std::string percent(double fraction) { return fmt::format("{:.2f}%", fraction * 100); }

std::string utc_text(std::chrono::system_clock::time_point when) { return utc_date_time(when, ' ') + " UTC"; }

/// Texts from the tool or the file system, cut so the page stays bounded,
/// then escaped.
std::string shown_text(const CutText& cut) { return html_escape(cut_text(cut)); }

/// The reproducer's outline: black and dashed, a shape no bar has that
/// shows on every class's fill (each Okabe-Ito colour is a class's or the
/// pulse's), and labelled besides.
constexpr std::string_view kReproducerColour = "#000";

// The dashed outline is explained only when there is a reproducer to draw; otherwise the legend
// would name a shape that no chart has.
std::string legend(bool with_reproducer) {
  std::string text = R"(<p class="legend">)" + html_class_legend_items();
  if (with_reproducer)
    text += fmt::format(
        R"(<span><svg class="swatch" viewBox="0 0 10 10" aria-hidden="true"><rect x="1" y="1" width="8" height="8" fill="none" stroke="{}" stroke-width="2" stroke-dasharray="3 1.5"/></svg>)"
        R"(dashed outline labelled reproducer: the cell the reproduce command races</span>)",
        kReproducerColour);
  return text + "</p>\n";
}

/// One bar of the race-window map: a delay range (empty for runs whose gap
/// was never measured) and its runs.
struct MapBar {
  // Without a range the bar has no place on the delay axis, and map_svg draws it in a column of
  // its own at the right edge.
  std::optional<std::pair<double, double>> range_ms;
  // Raw text: map_svg escapes it on the way into the markup, so escaping it here as well would
  // show the escapes to the reader.
  std::string label;
  ClassCounts counts;
};

/// Where on a chart the reproducer's cell lies, and what it is.
struct ReproducerMark {
  std::pair<double, double> range_ms;
  std::string text;
};

// Whoever fills a chart must make min_ms and max_ms enclose its bars: map_svg scales by them and
// does not clamp, so a bar beyond them would be drawn outside the plot.
struct MapChart {
  std::string title;
  std::string axis;  ///< What x is.
  double min_ms = 0;
  double max_ms = 1;
  std::vector<MapBar> bars;
  std::optional<ReproducerMark> reproducer;
};

double ms_of(std::chrono::microseconds delay) { return static_cast<double>(delay.count()) / 1000.0; }

// Builds two things side by side: body, the drawn marks, and desc, the same facts in words for the
// SVG's description. index keeps the ids of several charts on one page apart, as in map0-t and
// map1-t.
std::string map_svg(const MapChart& chart, std::size_t index) {
  constexpr double kWidth = 760, kHeight = 260, kLeft = 50, kRight = 20, kTop = 16, kBottom = 56;
  constexpr double kNoneWidth = 40;
  const bool has_none = std::any_of(chart.bars.begin(), chart.bars.end(), [](const MapBar& b) { return !b.range_ms; });
  // Room for the "none" column is taken only when some bar needs it: the plot ends at x = 740
  // without it and at 684 with it.
  const double plot_right = kWidth - kRight - (has_none ? kNoneWidth + 16 : 0);
  // The floor keeps x_of from dividing by zero when both ends of the axis are equal.
  const double span = std::max(chart.max_ms - chart.min_ms, 1e-3);
  // On an axis of 0..10 ms without a "none" column, 5 ms lands at 50 + 0.5 * 690 = 395.
  const auto x_of = [&](double ms) { return kLeft + (ms - chart.min_ms) / span * (plot_right - kLeft); };
  const double plot_height = kHeight - kTop - kBottom;
  // SVG's y grows downward, so the share is turned over: a share of 1 is at y = 16, the top of the
  // plot, and a share of 0 at 204, its bottom.
  const auto y_of = [&](double share) { return kTop + (1 - share) * plot_height; };

  std::string desc;
  std::string body;
  // Axes: shares up the side, delays along the bottom.
  for (int tick = 0; tick <= 4; ++tick) {
    const double y = y_of(tick / 4.0);
    body += fmt::format(
        R"(<line x1="{}" y1="{}" x2="{}" y2="{}" stroke="#ddd"/><text x="{}" y="{}" text-anchor="end">{}%</text>)",
        kLeft, number(y), number(plot_right), number(y), kLeft - 4, number(y + 4), tick * 25);
  }
  const double axis_y = y_of(0);
  body += fmt::format(R"(<line x1="{0}" y1="{1}" x2="{2}" y2="{1}" stroke="#333"/>)", kLeft, number(axis_y),
                      number(plot_right));
  for (int tick = 0; tick <= 5; ++tick) {
    // Six labels cut the axis into five equal parts, whatever numbers result: 0..7 ms gives 0,
    // 1.4, 2.8, 4.2, 5.6 and 7.
    const double ms = chart.min_ms + span * tick / 5;
    body += fmt::format(R"(<text x="{}" y="{}" text-anchor="middle">{}</text>)", number(x_of(ms)), number(axis_y + 14),
                        fmt::format("{:.3g}", ms));
  }
  body += fmt::format(R"(<text x="{}" y="{}" text-anchor="middle">{}</text>)", number((kLeft + plot_right) / 2),
                      number(kHeight - 8), html_escape(chart.axis));
  // The listener's pulse: where in the window its polls fall. Over a wide
  // range only every stride-th is marked, so the marks never crowd closer
  // than kPulseGap pixels and their number stays bounded by the width.
  constexpr double kPulseGap = 40;
  const double pulse = ms_of(kListenerPulse);
  // The divisor is one pulse's width in pixels. If a pulse took 6.9 pixels, 40 / 6.9 is about 5.8,
  // so every sixth pulse would be marked; where pulses already lie 40 pixels apart or more, the
  // stride stays 1.
  const double stride = std::max(1.0, std::ceil(kPulseGap / (pulse / span * (plot_right - kLeft))));
  const double step = pulse * stride;
  const std::string every = stride > 1 ? fmt::format(" (one in {:g} pulses marked at this scale)", stride) : "";
  // Starts at the first multiple of step not below the axis's lower end. Each position is k * step
  // instead of a running sum, so rounding errors do not pile up, and the small allowance keeps a
  // mark that falls exactly on the upper end.
  for (double k = std::ceil(chart.min_ms / step); k * step <= chart.max_ms + 1e-9; ++k) {
    const double ms = k * step;
    const double x = x_of(ms);
    // The word "pulse" moves to the left of its line when that lies within 33 pixels of the plot's
    // right end, so that it does not run out of the plot.
    body += fmt::format(
        R"(<g><title>listener pulse: {0} ms{6}</title><line x1="{1}" y1="{2}" x2="{1}" y2="{3}" stroke="#0072B2" stroke-dasharray="2 3"/>)"
        R"(<path d="M{1} {3}l-4 8h8z" fill="#0072B2"/><text x="{4}" y="{5}" fill="#0072B2">pulse</text></g>)",
        fmt::format("{:g}", ms), number(x), number(kTop), number(axis_y),
        number(x + 3 > plot_right - 30 ? x - 30 : x + 3), number(kTop + 10), every);
  }
  if (stride > 1)
    desc += fmt::format("The listener pulses every {:g} ms; one pulse in {:g} is marked. ", pulse, stride);

  for (const MapBar& bar : chart.bars) {
    const SummaryRates rates = class_rates(bar.counts);
    // The bar's shares are taken of runs_done, while the violation rate below is taken of
    // completed: the two need not be the same number.
    const std::uint64_t total = rates.runs_done;
    if (total == 0) continue;
    double x0 = 0, x1 = 0;
    if (bar.range_ms) {
      x0 = x_of(bar.range_ms->first);
      // A narrow range is widened before a pixel is taken off each side to part neighbouring bars.
      // Edges at 100 and 101 become 100 and 103, then 101 and 102, and the last check makes the
      // bar 101 to 103, so that it stays visible.
      x1 = std::max(x_of(bar.range_ms->second), x0 + 3);
      x0 += 1;
      x1 -= 1;
      if (x1 - x0 < 2) x1 = x0 + 2;
    } else {
      // The column spans x = 700 to 740, which is 16 pixels clear of the plot's shortened end.
      x0 = kWidth - kRight - kNoneWidth;
      x1 = kWidth - kRight;
      body += fmt::format(R"(<text x="{}" y="{}" text-anchor="middle">none</text>)", number((x0 + x1) / 2),
                          number(axis_y + 14));
    }
    std::string parts;
    // The share already stacked under the next piece. With 3 runs of 4 in one class and 1 in the
    // next, the first piece covers 0 to 0.75 and the second 0.75 to 1. Following the class table's
    // order stacks the classes alike in each bar.
    double below = 0;
    for (const ClassRow& row : kClassTable) {
      const std::uint64_t n = bar.counts[row.race_class];
      if (n == 0) continue;
      const double share = static_cast<double>(n) / static_cast<double>(total);
      const double top = y_of(below + share);
      body += fmt::format(
          R"(<rect x="{}" y="{}" width="{}" height="{}" fill="{}" stroke="#fff" stroke-width="0.5"><title>{}: {} {} of {} ({})</title></rect>)",
          number(x0), number(top), number(x1 - x0), number(y_of(below) - top), html_class_fill(row.race_class),
          html_escape(bar.label), n, row.name, total, percent(share));
      parts += fmt::format("{}{} {}", parts.empty() ? "" : ", ", n, row.name);
      below += share;
    }
    const std::uint64_t completed = rates.completed;
    const std::uint64_t violations = rates.violations;
    // Without a completed run there is neither a rate nor an interval, so the bar gets no whisker
    // and only its class counts are described.
    if (completed > 0) {
      // The interval keeps some width even at a rate of zero: for 0 violations in 10 runs it
      // reaches up to about 31%, so a low dot from few runs does not pass for proof.
      const RateInterval interval = clopper_pearson(violations, completed);
      const double rate = static_cast<double>(violations) / static_cast<double>(completed);
      const double x = (x0 + x1) / 2;
      body += fmt::format(R"(<g><title>{0}: violation rate {1} (95% interval {2} to {3}) of {4} runs</title>)"
                          R"(<line x1="{5}" y1="{6}" x2="{5}" y2="{7}" stroke="#000" stroke-width="1.5"/>)"
                          R"(<line x1="{8}" y1="{6}" x2="{9}" y2="{6}" stroke="#000" stroke-width="1.5"/>)"
                          R"(<line x1="{8}" y1="{7}" x2="{9}" y2="{7}" stroke="#000" stroke-width="1.5"/>)"
                          R"(<circle cx="{5}" cy="{10}" r="3" fill="#fff" stroke="#000" stroke-width="1.5"/></g>)",
                          html_escape(bar.label), percent(rate), percent(interval.lower), percent(interval.upper),
                          completed, number(x), number(y_of(interval.upper)), number(y_of(interval.lower)),
                          number(x - 3), number(x + 3), number(y_of(rate)));
      desc += fmt::format("{}: {}; violation rate {} (95% interval {} to {}). ", bar.label, parts, percent(rate),
                          percent(interval.lower), percent(interval.upper));
    } else {
      desc += fmt::format("{}: {}. ", bar.label, parts);
    }
  }
  if (desc.empty()) desc = "No runs.";
  if (chart.reproducer) {
    // Over the bars, so the outline shows whatever they hold.
    const double x0 = x_of(chart.reproducer->range_ms.first);
    // A cell of a single fixed delay has no width; six pixels keep its outline visible.
    const double x1 = std::max(x_of(chart.reproducer->range_ms.second), x0 + 6);
    // The label is centred on the outline but held 30 pixels inside both ends of the plot, so a
    // cell at the edge does not push its text out.
    body += fmt::format(
        R"(<g class="reproducer"><title>{0}</title><rect fill="none" x="{1}" y="{2}" width="{3}" height="{4}" stroke="{5}" stroke-width="3" stroke-dasharray="6 3"/>)"
        R"(<text x="{6}" y="{7}" text-anchor="middle" fill="{5}" font-weight="bold">reproducer</text></g>)",
        html_escape(chart.reproducer->text), number(x0), number(kTop), number(x1 - x0), number(plot_height),
        kReproducerColour, number(std::clamp((x0 + x1) / 2, kLeft + 30, plot_right - 30)), number(kTop - 4));
    desc += "Outlined, " + chart.reproducer->text + ". ";
  }
  // desc is escaped here, once and as a whole, so the code above must add raw text to it. body is
  // finished markup whose texts were escaped as they were added.
  return fmt::format(
      R"(<figure><figcaption>{3}</figcaption><svg role="img" aria-labelledby="map{0}-t map{0}-d" viewBox="0 0 {1} {2}" width="{1}" height="{2}">)"
      R"(<title id="map{0}-t">{3}</title><desc id="map{0}-d">Share of runs in each class by hook delay, with each bin's violation rate and its 95% Clopper-Pearson interval as a whisker. {4}</desc>{5}</svg>)"
      "</figure>\n",
      index, kWidth, kHeight, html_escape(chart.title), html_escape(desc), body);
}

/// The cell the reproduction's command races, when it ended with one.
const ReproductionCell* reproducer_cell(const StressSummary& summary) {
  // The pointer leads into the summary itself, so it is good only as long as that summary lives
  // and is left unchanged. Null means that there is nothing to outline.
  if (!summary.reproduction || !summary.reproduction->reproducer) return nullptr;
  return &summary.reproduction->reproducer->cell;
}

// A hunt gives one chart for each perturbation that has bars, placed by planned delay; any other
// stress gives a single chart, placed by the gap actually measured.
std::vector<MapChart> map_charts(const StressSummary& summary) {
  std::vector<MapChart> charts;
  const ReproductionCell* reproducer = reproducer_cell(summary);
  if (summary.hunt) {
    const DelayBins bins = hunt_bins(summary);
    // Past kHtmlMaxMapBars bins (a merged summary may name 1000), neighbouring
    // bins share a bar, so the page grows neither with the bins nor the range.
    const std::size_t per_bar = (bins.count + kHtmlMaxMapBars - 1) / kHtmlMaxMapBars;
    for (Perturbation perturbation : kPerturbations) {
      MapChart chart;
      chart.title = fmt::format("Hunt map, perturbation {}", perturbation_name(perturbation));
      chart.axis = "planned hook delay (ms)";
      chart.min_ms = ms_of(bins.min);
      chart.max_ms = ms_of(bins.max);
      std::map<std::size_t, ClassCounts> grouped;
      for (const auto& [cell, counts] : summary.hunt->cells) {
        // Cells of the other perturbations belong to other charts, and a bin number at or past
        // bins.count has no place on the axis.
        if (cell.first != perturbation || cell.second >= bins.count) continue;
        // Integer division gathers neighbours: with four bins to a bar, bins 8 to 11 all go to
        // group 2. Groups that no cell falls in are not created and so get no bar.
        ClassCounts& sum = grouped[cell.second / per_bar];
        // A summary's cells add up to its counts, so no sum can wrap.
        for (std::size_t i = 0; i < sum.by_class.size(); ++i) sum.by_class[i] += counts.by_class[i];
      }
      for (const auto& [group, counts] : grouped) {
        // The last group may be short. With 10 bins, four to a bar, group 2 starts at bin 8 and
        // ends at min(12, 10) - 1 = 9.
        const std::size_t first = group * per_bar, last = std::min(first + per_bar, bins.count) - 1;
        const std::string label = per_bar == 1 ? bin_label(bins, first)
                                               : fmt::format("{}..{} ms", millisecond_text(bin_lower(bins, first)),
                                                             millisecond_text(bin_upper(bins, last)));
        chart.bars.push_back({std::pair{ms_of(bin_lower(bins, first)), ms_of(bin_upper(bins, last))}, label, counts});
      }
      // The outline goes only on the chart of the perturbation that the reproducer races.
      if (reproducer && reproducer->perturbation == perturbation) {
        // The bins the cell covers: it starts at a bin's edges and narrows
        // within them; an upper end on a bin's lower edge is the bin before.
        const std::size_t first = bin_of(bins, reproducer->delay_min);
        std::size_t last = std::max(first, bin_of(bins, reproducer->delay_max));
        // If a cell of 2..4 ms has its upper end placed in the bin 4..6, this step back leaves
        // only the bin 2..4 outlined. The test for last > first keeps a single delay lying exactly
        // on an edge in its own bin.
        if (last > first && bin_lower(bins, last) == reproducer->delay_max) --last;
        chart.reproducer = ReproducerMark{
            {ms_of(bin_lower(bins, first)), ms_of(bin_upper(bins, last))},
            fmt::format("reproducer: {} --perturb {}, in the bins {}..{} ms", delay_argument(*reproducer),
                        perturbation_name(perturbation), millisecond_text(bin_lower(bins, first)),
                        millisecond_text(bin_upper(bins, last)))};
      }
      // A perturbation without runs gets no empty chart.
      if (!chart.bars.empty()) charts.push_back(std::move(chart));
    }
    return charts;
  }
  MapChart chart;
  chart.title = "Race-window map";
  chart.axis = "measured gap from the send's exit to the hook check's start (ms)";
  // The summary keeps only each bucket's lower edge, so the width is worked out again from the
  // same delay range. It must agree with the width the buckets were counted with, or the bars
  // would end in the wrong places.
  const auto width = delay_bucket_width(summary.hook_delay_min, summary.hook_delay_max);
  chart.min_ms = ms_of(summary.hook_delay_min);
  chart.max_ms = ms_of(summary.hook_delay_max);
  for (const auto& [bucket, counts] : summary.delay_buckets) {
    // Runs whose gap was not measured share the one entry with an empty key; its bar has no range
    // and leaves the axis as it is.
    if (!bucket) {
      chart.bars.push_back({std::nullopt, "gap never measured", counts});
      continue;
    }
    const double lower = ms_of(*bucket), upper = ms_of(*bucket + width);
    // A measured gap can fall outside the planned range, and the axis grows to hold it: a bucket
    // of 14..15 ms on a range planned as 0..10 ms moves the upper end to 15.
    chart.max_ms = std::max(chart.max_ms, upper);
    chart.min_ms = std::min(chart.min_ms, lower);
    chart.bars.push_back({std::pair{lower, upper},
                          fmt::format("{}..{} ms", millisecond_text(*bucket), millisecond_text(*bucket + width)),
                          counts});
  }
  // A fixed delay with no measured bucket leaves both ends equal; a delay of 5 ms then gets an
  // axis of 5..6 ms.
  if (chart.max_ms <= chart.min_ms) chart.max_ms = chart.min_ms + 1;
  if (reproducer)
    chart.reproducer =
        ReproducerMark{{ms_of(reproducer->delay_min), ms_of(reproducer->delay_max)},
                       fmt::format("reproducer: {} --perturb {} (a planned delay; the bars are measured gaps)",
                                   delay_argument(*reproducer), perturbation_name(reproducer->perturbation))};
  charts.push_back(std::move(chart));
  return charts;
}

/// A step's time on the shared axis: from the send's exit where it exited.
std::optional<double> from_send(const Timeline& t, std::optional<double> step) {
  // A step that did not happen stays empty and is not turned into time zero. With the send's exit
  // at 120.5 ms, a step at 123 becomes 2.5 and one at 118 becomes -2.5; if the send never exited,
  // times keep their original zero.
  if (!step) return std::nullopt;
  return *step - t.send_exited.value_or(0);
}

// Names the two ends of a lane by pointers to Timeline's members, so that one loop can draw every
// lane from any run's timeline.
struct Lane {
  std::string_view name;
  std::optional<double> Timeline::*from;
  std::optional<double> Timeline::*to;
};
// The stop lane ends where the listener exits, so it shows how long the listener took to go and
// not how long the stop command ran. timeline_svg places its marks by position in this table, so
// reordering the rows means changing those numbers too.
constexpr Lane kLanes[] = {
    {"listener", &Timeline::listener_started, &Timeline::listener_exited},
    {"send", &Timeline::send_started, &Timeline::send_exited},
    {"hook check", &Timeline::hook_check_started, &Timeline::hook_check_exited},
    {"stop", &Timeline::stop_started, &Timeline::listener_exited},
};

/// A run's own axis: its race, from the send's start to the stop, where
/// milliseconds decide; the listener's life around it, often hundreds of
/// milliseconds, runs off the edges. Each run has its own, so that one slow
/// run leaves the others' milliseconds readable.
std::pair<double, double> timeline_span(const RaceResult& run) {
  // Starting from 0..1 keeps the send's exit in view and gives a run without any of these steps an
  // axis to draw on.
  double lo = 0, hi = 1;
  const Timeline& t = run.timeline;
  for (auto step :
       {t.send_started, t.send_exited, t.hook_check_started, t.hook_check_exited, t.token_first_seen, t.stop_started})
    if (std::optional<double> at = from_send(t, step)) lo = std::min(lo, *at), hi = std::max(hi, *at);
  // At least half a millisecond is added on each side, so the span is never under 2 ms and
  // round_step gets a range above zero, which its logarithm needs.
  const double margin = std::max((hi - lo) * 0.05, 0.5);
  return {lo - margin, hi + margin};
}

/// The round step (1, 2 or 5 times a power of ten) that puts at most
/// `most` intervals in `range`.
double round_step(double range, int most) {
  // A range of 30 with at most 8 intervals gives 3.75, which is rounded up to a step of 5 and so
  // makes 6 intervals.
  const double rough = range / most;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  for (double mantissa : {1.0, 2.0, 5.0})
    if (mantissa * power >= rough) return mantissa * power;
  // Reached when the rough step is more than five times its power of ten: 60 / 8 = 7.5 gives a
  // step of 10.
  return 10 * power;
}

// Draws the lanes first, then the deciding moments over them, then the axis, and describes lanes
// and marks in words in desc. The ids are made from the run's name behind "tl-", which keeps them
// apart from the section's own id and from those of the trace lanes.
std::string timeline_svg(const RaceResult& run) {
  const std::pair<double, double> span = timeline_span(run);
  constexpr double kWidth = 760, kLeft = 80, kRight = 16, kLaneHeight = 20, kTop = 8;
  const double height = kTop + kLaneHeight * std::size(kLanes) + 30;
  const bool failed = is_failure(run.verdict);
  const Timeline& t = run.timeline;
  const double range = std::max(span.second - span.first, 1e-3);
  // Times beyond the axis are clamped to its edges, so a listener that started long before the
  // race is drawn from the left edge. The titles still give the unclamped times.
  const auto x_of = [&](double ms) {
    return kLeft + (std::clamp(ms, span.first, span.second) - span.first) / range * (kWidth - kLeft - kRight);
  };
  // A failed run differs by its dashes as well as by its colour, so the two can be told apart
  // without colour.
  const std::string dash = failed ? R"( stroke-dasharray="5 3")" : "";
  const std::string_view colour = failed ? "#D55E00" : "#009E73";
  const std::string name = run_name(run.run);
  std::string body, desc;
  const double axis_y = kTop + kLaneHeight * std::size(kLanes);
  double lane_y = kTop;
  for (const Lane& lane : kLanes) {
    body += fmt::format(R"(<text x="4" y="{}">{}</text>)", number(lane_y + 13), lane.name);
    const std::optional<double> from = from_send(t, t.*lane.from), to = from_send(t, t.*lane.to);
    if (from) {
      // A step that started but has no end is drawn to the right edge and called "(never ended)".
      // A very short one is still 2 pixels wide.
      const double x0 = x_of(*from), x1 = to ? std::max(x_of(*to), x0 + 2) : x_of(span.second);
      body += fmt::format(
          R"(<rect x="{}" y="{}" width="{}" height="12" fill="{}" fill-opacity="0.35" stroke="{}" stroke-width="1.5"{}><title>{}: {} to {} ms</title></rect>)",
          number(x0), number(lane_y + 3), number(x1 - x0), colour, colour, dash, lane.name, number(*from),
          to ? number(*to) : std::string("(never ended)"));
      desc += fmt::format("{} from {} to {} ms; ", lane.name, number(*from), to ? number(*to) : "never ended");
    } else {
      // The lane is left blank but keeps its row, so lanes line up from one run to the next.
      desc += fmt::format("{} never ran; ", lane.name);
    }
    lane_y += kLaneHeight;
  }
  // The marks that decide a race: the hook check's ends, and the token's arrival.
  const auto mark = [&](std::optional<double> at, std::size_t lane, std::string_view what, std::string_view shape) {
    if (!at) return;
    // The mark sits on the middle of the lane's bar, which starts 3 pixels down and is 12 high.
    // lane is an index into kLanes: 0 is the listener's and 2 the hook check's.
    const double x = x_of(*at), y = kTop + kLaneHeight * static_cast<double>(lane) + 9;
    body += fmt::format(R"(<path d="M{} {}{}" fill="#000"><title>{} at {} ms</title></path>)", number(x), number(y),
                        shape, what, number(*at));
    desc += fmt::format("{} at {} ms; ", what, number(*at));
  };
  mark(from_send(t, t.token_first_seen), 0, "token first seen on the stream", "m0 -6l5 6l-5 6l-5 -6z");
  mark(from_send(t, t.hook_check_started), 2, "hook check started", "m-1 -7h2v14h-2z");
  mark(from_send(t, t.hook_check_exited), 2, "hook check exited", "m-1 -7h2v14h-2z");
  // The dotted upright at zero is the moment of the send's exit, from which the other times are
  // counted.
  body += fmt::format(R"(<line x1="{0}" y1="{1}" x2="{0}" y2="{2}" stroke="#333" stroke-dasharray="1 2"/>)",
                      number(x_of(0)), number(kTop), number(axis_y));
  body += fmt::format(R"(<line x1="{0}" y1="{1}" x2="{2}" y2="{1}" stroke="#333"/>)", kLeft, number(axis_y),
                      number(kWidth - kRight));
  const double step = round_step(range, 8);
  for (double k = std::ceil(span.first / step); k * step <= span.second; ++k) {
    const double ms = k * step;
    // Adding 0.0 turns a negative zero into plain zero. The first k may come from rounding up a
    // small negative number, and the tick would otherwise read "-0".
    body += fmt::format(
        R"(<line x1="{0}" y1="{1}" x2="{0}" y2="{2}" stroke="#333"/><text class="tick" x="{0}" y="{3}" text-anchor="middle">{4}</text>)",
        number(x_of(ms)), number(axis_y), number(axis_y + 3), number(axis_y + 13), fmt::format("{:g}", ms + 0.0));
  }
  body += fmt::format(R"(<text x="{}" y="{}" text-anchor="end">ms from the send's exit</text>)", kWidth - kRight,
                      number(axis_y + 26));
  body += fmt::format(R"(<text x="4" y="{}" class="{}">{}</text>)", number(axis_y + 26),
                      failed ? "label-failed" : "label-passed", failed ? "FAILED (dashed)" : "passed (solid)");
  const std::string title =
      fmt::format("Timeline of {}, {} ({})", name, class_name(run.verdict), failed ? "failed" : "passed");
  // desc goes in without escaping, which is right only while it is made of the fixed lane and mark
  // names and of numbers.
  return fmt::format(
      R"(<svg role="img" aria-labelledby="{0}-t {0}-d" viewBox="0 0 {1} {2}" width="{1}" height="{2}">)"
      R"(<title id="{0}-t">{3}</title><desc id="{0}-d">Lanes on this run's own axis in milliseconds from the send's exit{4}, from {7} to {8} ms (lanes beyond it run off its edges): {5}</desc>{6}</svg>)",
      "tl-" + name, kWidth, number(height), title,
      t.send_exited ? "" : " (the send never exited: from the run's start)", desc, body, number(span.first),
      number(span.second));
}

/// The operations a failure's reading stands on, between two lanes: the
/// listener's on the left, the hook check's on the right, every other
/// role's (the send's) between them, one row each in trace order.
std::string trace_lanes_svg(const RaceResult& run, const Explanation& explanation) {
  constexpr double kWidth = 760, kTop = 26, kRow = 18;
  constexpr double kListenerX = 8, kMiddleX = 380, kHookX = 752;
  const std::vector<TraceEvent>& operations = explanation.operations;
  // Each operation adds a row of 18 pixels: five of them make 26 + 90 + 8 = 124. html_run has
  // already limited their number, which bounds the drawing.
  const double height = kTop + kRow * static_cast<double>(operations.size()) + 8;
  const std::string name = run_name(run.run);
  std::string body = fmt::format(
      R"(<text x="{}" y="14" font-weight="bold">listener</text><text x="{}" y="14" text-anchor="end" font-weight="bold">hook check</text>)",
      kListenerX, kHookX);
  body += fmt::format(R"(<line x1="{0}" y1="20" x2="{0}" y2="{1}" stroke="#333" stroke-dasharray="1 2"/>)",
                      number(kMiddleX), number(height - 4));
  std::string desc;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const TraceEvent& event = operations[i];
    const double y = kTop + kRow * static_cast<double>(i) + 12;
    // The number is the operation's place in this list, counted from 1, and not a time.
    const std::string line = fmt::format("{}. {}", i + 1, trace_event_text(event));
    const bool listener = event.role == TraceRole::listener, hook = event.role == TraceRole::hook_check;
    const double x = listener ? kListenerX : hook ? kHookX : kMiddleX;
    // The anchors make listener lines grow rightward from the left edge, hook check lines leftward
    // from the right edge, and the others both ways from the middle.
    const std::string_view anchor = listener ? "start" : hook ? "end" : "middle";
    body += fmt::format(R"(<text x="{}" y="{}" text-anchor="{}">{}</text>)", number(x), number(y), anchor,
                        html_escape(line));
    // Escaped here, line by line, so the description must not be escaped again below; map_svg does
    // it the other way round.
    desc += html_escape(line) + "; ";
  }
  return fmt::format(
      R"(<svg role="img" aria-labelledby="{0}-t {0}-d" viewBox="0 0 {1} {2}" width="{1}" height="{2}" class="trace">)"
      R"(<title id="{0}-t">File operations of {3}</title><desc id="{0}-d">In the trace's order, places and not times: {4}</desc>{5}</svg>)",
      "tr-" + name, kWidth, number(height), name, desc, body);
}

std::string output_block(std::string_view label, const HtmlOutput& output) {
  // Called empty only if nothing was shortened for the page and nothing was lost in capture.
  // Output with no text left but bytes not kept still gets its note.
  if (output.shown.head.empty() && output.shown.left_out == 0 && output.not_kept == 0)
    return fmt::format("<p>{}: (empty)</p>\n", label);
  std::string note = output.not_kept ? fmt::format(" ({} bytes were not kept)", output.not_kept) : std::string();
  return fmt::format("<p>{}{}:</p><pre>{}</pre>\n", label, note, shown_text(output.shown));
}

// Passing runs get the heading, the facts and the timeline. Failed ones add the reason, the
// message, the outputs, the rerun command and, where given, the link to their folder.
std::string run_section(const HtmlRun& shown, const std::optional<ArtifactsLink>& artifacts, std::string_view program) {
  const RaceResult& run = shown.result;
  const bool failed = is_failure(run.verdict);
  const std::string name = run_name(run.run);
  std::string text =
      fmt::format(R"(<section class="run" id="{0}"><h3>{0}: <span class="{1}">{2}</span> ({3})</h3>)"
                  "<p>Hook delay {4} ms, perturbation {5}, {6} on the stream, {7} by the hook check, {8} s.</p>\n",
                  name, failed ? "label-failed" : "label-passed", failed ? "FAILED" : "passed", class_name(run.verdict),
                  millisecond_text(run.hook_delay), perturbation_name(run.perturbation), run.stream_count,
                  run.hook_count, fmt::format("{:.3f}", run.seconds));
  text += timeline_svg(run) + "\n";
  if (failed) {
    if (shown.explanation) {
      text += fmt::format("<p class=\"why\">Why: {}</p>\n", html_escape(shown.explanation->sentence));
      // An explanation may consist of its sentence alone, and then no trace lanes are drawn.
      if (!shown.explanation->operations.empty())
        text +=
            "<p>The message's file and its directory's reads, in the trace's order (places, not times; a merged "
            "event is at or after its place):</p>\n" +
            trace_lanes_svg(run, *shown.explanation) + "\n";
    }
    text += fmt::format("<p>Message:</p><pre>{}</pre>\n", shown_text(shown.message));
    text += output_block("Listener stdout", shown.listener_out);
    text += output_block("Listener stderr (its end)", shown.listener_err);
    text += output_block("Hook check stdout", shown.hook_out);
    text += fmt::format(
        "<p>Rerun its settings (a timing race may not happen again from one run's settings):</p><pre>{}</pre>\n",
        html_escape(rerun_command(run, program)));
    // The run's name is also the name of the folder that write_artifacts makes, so the link holds
    // only while both use run_name. href is already percent-encoded, which covers quotes and
    // ampersands, while the visible path still needs escaping.
    if (artifacts)
      text += fmt::format(R"(<p>Artifacts: <a href="{0}/{1}/">{2}/{1}/</a></p>)", artifacts->href, name,
                          html_escape(artifacts->path)) +
              "\n";
  }
  return text + "</section>\n";
}

// Takes finished markup for both cells, so a caller must escape any text that did not come from
// the program itself.
std::string row(std::string_view label, std::string_view value) {
  return fmt::format("<tr><th scope=\"row\">{}</th><td>{}</td></tr>\n", label, value);
}

std::string settings_table(const StressSummary& summary, const std::optional<HtmlStressDetails>& details,
                           const SummaryRates& rates) {
  std::string text = "<table class=\"settings\">\n";
  // A duration is shown in preference to a number of runs; with neither, the table has no row for
  // what was asked.
  if (summary.duration)
    text += row("Duration asked", fmt::format("{} ms", summary.duration->count()));
  else if (summary.runs_requested)
    text += row("Runs asked", std::to_string(*summary.runs_requested));
  text += row("Runs done", fmt::format("<span data-count=\"runs_done\">{}</span>", rates.runs_done));
  text += row("Jobs", std::to_string(summary.jobs));
  text += row("Hook delay", summary.hook_delay_min == summary.hook_delay_max
                                ? millisecond_text(summary.hook_delay_min) + " ms"
                                : fmt::format("{}..{} ms", millisecond_text(summary.hook_delay_min),
                                              millisecond_text(summary.hook_delay_max)));
  std::string perturbations;
  if (details) {
    for (Perturbation p : details->perturbations)
      perturbations += (perturbations.empty() ? "" : ", ") + std::string(perturbation_name(p));
  } else if (summary.hunt) {
    // Without details the perturbations are read off the hunt's cells, so only those with a cell
    // are named, in the order of kPerturbations and not of the map.
    for (Perturbation p : kPerturbations)
      if (std::any_of(summary.hunt->cells.begin(), summary.hunt->cells.end(),
                      [&](const auto& cell) { return cell.first.first == p; }))
        perturbations += (perturbations.empty() ? "" : ", ") + std::string(perturbation_name(p));
  }
  text += row("Perturbations", perturbations.empty() ? "none" : perturbations);
  if (summary.hunt) {
    text += row("Hunt", fmt::format("{} bins, seed {}", summary.hunt->bins,
                                    summary.hunt->seed ? std::to_string(*summary.hunt->seed)
                                                       : std::string("(shards with different seeds)")));
    if (details) {
      // A violation found takes precedence over giving up; "mapped the range" is what is left when
      // neither holds.
      std::string end = details->found_violation ? "found a violation"
                        : details->gave_up       ? "gave up without a violation"
                                                 : "mapped the range";
      text += row("Hunt's end", end);
      std::string punctuality;
      // A concurrency of zero is left out, and the comma appears only when both halves are there.
      if (details->concurrency) punctuality = plural(details->concurrency, "race") + " in flight";
      if (details->lateness_ms)
        punctuality +=
            fmt::format("{}late by {:.2f} ms (median)", punctuality.empty() ? "" : ", ", *details->lateness_ms);
      if (!punctuality.empty()) text += row("Hook checks", punctuality);
    }
    if (summary.kept)
      text += row("In flight", html_escape(kept_in_flight_text(summary.kept->in_flight, summary.kept->because)));
  }
  if (summary.shard_total > 1) text += row("Shard", fmt::format("{} of {}", summary.shard_index, summary.shard_total));
  text += row("Tool", "<code>" + html_escape(summary.tool) + "</code>");
  text += row("Program version", html_escape(summary.program_version));
  if (details) {
    text += row("Usable cores", details->cores ? std::to_string(details->cores) : std::string("unknown"));
    text += row("Started", utc_text(details->started));
  }
  text += row("Wall time", fmt::format("{:.2f} s", summary.total_seconds));
  if (rates.races_per_second > 0) text += row("Races per second", fmt::format("{:.1f}", rates.races_per_second));
  return text + "</table>\n";
}

std::string counts_table(const ClassCounts& counts) {
  std::string text =
      "<table class=\"counts\"><tr><th scope=\"col\">Class</th><th scope=\"col\">Runs</th><th "
      "scope=\"col\">Meaning</th></tr>\n";
  // Each class gets its row even at zero runs, so a missing kind of outcome is seen as 0 and not
  // as an absent line.
  for (const ClassRow& row : kClassTable) {
    const std::string_view meaning = row.violation ? "violation" : outcome_row(row.outcome).page_name;
    text += fmt::format(R"(<tr><td>{}{}</td><td class="n" data-class="{}">{}</td><td>{}</td></tr>)"
                        "\n",
                        html_class_swatch(row.race_class), row.name, row.name, counts[row.race_class], meaning);
  }
  return text + "</table>\n";
}

std::string verdict_block(const StressSummary& summary, const std::optional<HtmlStressDetails>& details,
                          const SummaryRates& rates) {
  // An interruption outweighs the absence of failures: a stress cut short is not called passed.
  // The sentence on rates below is chosen separately, so an interrupted stress still tells what
  // its completed runs showed.
  const bool passed = rates.failed == 0 && (!details || !details->interrupted);
  std::string text;
  if (details && details->interrupted)
    text += R"(<p class="verdict failed" id="verdict">INTERRUPTED: the stress was cut short</p>)";
  else
    text += fmt::format(R"(<p class="verdict {}" id="verdict">{}</p>)", passed ? "passed" : "failed",
                        passed ? "PASSED: exactly once in every run" : "FAILED");
  text += "\n<p>";
  if (rates.completed == 0) {
    text += "No run completed.";
  } else if (rates.failed == 0) {
    // With no failure seen, the rate itself would say only 0%, so an upper bound is given instead.
    // Rounding it up keeps the printed claim no stronger than the computed one.
    text += fmt::format("{} without a failure: the failure rate is below {} (95% confidence).",
                        plural(rates.completed, "completed run"),
                        percent_rounded_up(zero_failure_bound(rates.completed), 3));
  } else {
    // The lower bound is rounded down and the upper one up, so the printed interval contains the
    // computed one. Violations are given apart from failures because a run can fail without being
    // a violation.
    text += fmt::format(
        "<span data-count=\"failed\">{}</span> failed of {}: failure rate {} (95% interval {} to {}). "
        "<span data-count=\"violations\">{}</span> exactly-once {} (violation rate {}).",
        rates.failed, plural(rates.completed, "completed run"), percent(rates.failure_rate),
        percent_rounded_down(rates.failure_interval.lower, 3), percent_rounded_up(rates.failure_interval.upper, 3),
        rates.violations, rates.violations == 1 ? "violation" : "violations", percent(rates.violation_rate));
  }
  if (details && details->stopped_early) text += " Stopped starting runs at the failure limit.";
  if (summary.shard_total > 1) text += " This is one shard of a sharded stress.";
  text += "</p>\n";
  if (std::string unexercised = unexercised_race_text(summary); !unexercised.empty())
    text += fmt::format("<p class=\"warning\" id=\"not-exercised\">Warning: {}.</p>\n", html_escape(unexercised));
  if (summary.readings) {
    // Turns the tally into a sentence: the last character is dropped for the full stop, and the
    // first is made a capital. The text must not be empty, since pop_back and front need a
    // character. The cast is needed because toupper takes no negative values other than EOF.
    std::string tally = reading_tally_text(*summary.readings);
    tally.pop_back();
    text += fmt::format("<p id=\"readings\">{}{}.</p>\n",
                        static_cast<char>(std::toupper(static_cast<unsigned char>(tally.front()))),
                        html_escape(tally.substr(1)));
  }
  if (summary.baseline)
    text += fmt::format("<p id=\"baseline\">Against the baseline: {}.</p>\n",
                        html_escape(summary.baseline->comparison.line));
  return text;
}

/// The reproduction that followed the stress: its rounds, kept apart from
/// the stress's counts, and the commands it ends with.
std::string reproduction_section(const Reproduction& reproduction, std::string_view program) {
  std::string text =
      "<h2 id=\"reproduction\">Reproduction</h2>\n<p>Raced after the stress, in rounds of plain "
      "stresses that narrow the cell where the violations fell; none of these runs is in the counts "
      "above.</p>\n<table><tr><th>Round</th><th>Hook delay</th><th>Perturbation</th><th>In flight</th>"
      "<th>Violations</th><th>Runs</th><th>Rate</th><th>Seconds</th></tr>\n";
  for (std::size_t i = 0; i < reproduction.rounds.size(); ++i) {
    const ReproductionRound& round = reproduction.rounds[i];
    // A round without counted runs has no rate. Zero here only avoids the division, and the table
    // shows "-" for it.
    const double rate =
        round.count.runs == 0 ? 0 : static_cast<double>(round.count.violations) / static_cast<double>(round.count.runs);
    text += fmt::format(
        "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
        "<td>{:.1f}</td></tr>\n",
        i + 1, html_escape(millisecond_range_text(round.cell.delay_min, round.cell.delay_max)),
        perturbation_name(round.cell.perturbation), round.cell.jobs, round.count.violations, round.count.runs,
        round.count.runs == 0 ? "-" : percent_rounded_up(rate, 2), round.seconds);
  }
  text += "</table>\n<pre id=\"reproduce\">" + html_escape(reproduction_end_text(reproduction, program)) + "</pre>\n";
  return text;
}

/// Which passing runs the page shows beside the failures, and why those.
std::string passed_choice_text(const StressSummary& summary, const HtmlStressDetails& details) {
  // The wording must follow the choice HtmlReporter made: the first passes when nothing failed or
  // when none shared the cell, otherwise the neighbours of the first failure. That failure is the
  // front of the list, the same one the neighbours were measured against.
  if (details.failed.empty()) return "The first to pass.";
  const RaceResult& failure = details.failed.front().result;
  const std::string name = run_name(failure.run);
  if (!details.passed_share_cell)
    return fmt::format("No passing run shares {}'s cell (perturbation {}): the first to pass.", name,
                       perturbation_name(failure.perturbation));
  if (summary.hunt) {
    const DelayBins bins = hunt_bins(summary);
    return fmt::format("From {}'s cell: perturbation {}, hook delay {}.", name, perturbation_name(failure.perturbation),
                       bin_label(bins, bin_of(bins, failure.hook_delay)));
  }
  return fmt::format("From {}'s cell: perturbation {}, the hook delays nearest its {} ms.", name,
                     perturbation_name(failure.perturbation), millisecond_text(failure.hook_delay));
}

}  // namespace

// Puts the page together from top to bottom. Without details it is the page of a merged summary,
// which has counts, maps and any reproduction, but no errors and no single runs.
std::string render_html_report(const StressSummary& summary, const std::optional<HtmlStressDetails>& details) {
  const SummaryRates rates = summary_rates(summary);
  // INTERRUPTED is tested before the failures, so the title agrees with the verdict's headline.
  std::string page =
      html_page_start(fmt::format("{}: stream and hook check race", details && details->interrupted ? "INTERRUPTED"
                                                                    : rates.failed == 0             ? "passed"
                                                                                                    : "FAILED"));
  page += fmt::format("<h1>Stream and hook check race{}</h1>\n", details ? "" : " (merged summary)");
  page += verdict_block(summary, details, rates);
  if (details) {
    // When the summary says how many races were kept in flight, that number is used for the advice
    // in place of the jobs setting.
    const std::string errors =
        error_tally_text(details->errors, summary.kept ? summary.kept->in_flight : static_cast<unsigned>(summary.jobs));
    // The tally text begins with a line feed meant for the console; substr(1) drops it.
    if (!errors.empty()) page += "<h2 id=\"errors\">Errors</h2>\n<pre>" + html_escape(errors.substr(1)) + "</pre>\n";
  }
  page += "<div class=\"facts\"><div><h2>Settings</h2>\n" + settings_table(summary, details, rates) + "</div>\n";
  page += "<div><h2>Runs by class</h2>\n" + counts_table(summary.counts) + "</div></div>\n";

  page +=
      "<h2 id=\"map\">Race-window map</h2>\n<p>Each bar is one delay bin (a run of neighbouring bins where a chart has "
      "more than fit): the share of its runs in each class, stacked. "
      "The whisker is the bin's violation rate with its 95% Clopper-Pearson interval; the dotted blue lines "
      "mark the listener's pulse.</p>\n";
  page += legend(reproducer_cell(summary) != nullptr);
  const std::vector<MapChart> charts = map_charts(summary);
  for (std::size_t i = 0; i < charts.size(); ++i) page += map_svg(charts[i], i);
  // A merged summary does not tell the program's name, so the default one is used in the commands.
  if (summary.reproduction)
    page += reproduction_section(*summary.reproduction, details ? details->program : HtmlStressDetails{}.program);

  if (details) {
    page += "<h2 id=\"failed\">Failed runs</h2>\n";
    if (details->failed.empty()) {
      page += "<p>None.</p>\n";
    } else {
      // With 25 failures and 10 of them kept, this reads "10 failed runs shown, the first to end;
      // 15 more are not".
      page += fmt::format("<p>{} shown{}.</p>\n", plural(details->failed.size(), "failed run"),
                          rates.failed > details->failed.size() ? fmt::format(", the first to end; {} more are not",
                                                                              rates.failed - details->failed.size())
                                                                : "");
      for (const HtmlRun& run : details->failed) page += run_section(run, details->artifacts_link, details->program);
    }
    page += "<h2>Passing runs for reference</h2>\n";
    if (details->passed.empty())
      page += "<p>None.</p>\n";
    else
      page += "<p id=\"passed-choice\">" + passed_choice_text(summary, *details) + "</p>\n";
    // Passing runs get no link, since artifacts are written for failed runs only.
    for (const HtmlRun& run : details->passed) page += run_section(run, std::nullopt, details->program);
  } else {
    page += "<p>A merged summary holds counts only: run it with --html on each shard for the runs' details.</p>\n";
  }
  page += html_page_end();
  return page;
}

// Makes the shortened copy that the reporter can afford to keep for each run. The outputs and the
// trace are not copied into the bare result, so later code must use the cut texts and the
// explanation. A result field newly needed by the page has to be copied here too, or it will show
// its default.
HtmlRun html_run(const RaceResult& result) {
  // Field by field: a copy of the whole result would hold every output for
  // a moment, and the allocator keeps what such moments took.
  HtmlRun run;
  RaceResult& bare = run.result;
  bare.run = result.run;
  bare.phase = result.phase;
  bare.round = result.round;
  bare.verdict = result.verdict;
  bare.stream_count = result.stream_count;
  bare.hook_count = result.hook_count;
  bare.send_exit_code = result.send_exit_code;
  bare.hook_exit_code = result.hook_exit_code;
  bare.hook_delay = result.hook_delay;
  bare.perturbation = result.perturbation;
  bare.agent = result.agent;
  bare.token = result.token;
  bare.timeline = result.timeline;
  bare.seconds = result.seconds;
  const auto output = [](const BoundedText& text) {
    // Two losses are kept apart: what cut_middle takes out for the page, and what the capture had
    // already left out.
    return HtmlOutput{cut_middle(text.text, kHtmlOutputSide), text.left_out};
  };
  run.message = cut_middle(result.message, kHtmlMessageSide);
  run.listener_out = output(result.listener_out);
  run.listener_err = output(result.listener_err);
  run.hook_out = output(result.hook_out);
  // Explained from the full result while it is at hand, because the bare copy carries no trace.
  run.explanation = explain(result);
  // Only the first kShownOperations stay, which also limits the height of the drawn lanes.
  if (run.explanation && run.explanation->operations.size() > kShownOperations)
    run.explanation->operations.resize(kShownOperations);
  return run;
}

// Works on bytes, so a character of several UTF-8 bytes becomes several escapes: "a b" gives
// "a%20b" and "ü" gives "%C3%BC". Slashes stay, as they part the folders, and a "%" in a name
// becomes "%25" so that it is not read as an escape.
std::string percent_encoded_path(std::string_view bytes) {
  std::string encoded;
  for (char c : bytes) {
    // Without the conversion, bytes above 127 could be negative and print as something other than
    // two hexadecimal digits.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || c == '/')
      encoded += c;
    else
      encoded += fmt::format("%{:02X}", byte);
  }
  return encoded;
}

// For a page at /out/html/r.html and artifacts in /out/art the link is "../art", so both can be
// moved together. A page written to a stream has no place to be relative to and gets an absolute
// file link.
ArtifactsLink artifacts_link(const fs::path& page, const fs::path& artifacts, bool page_is_stream) {
  std::error_code error;
  // Real paths: a browser resolves the link from the file it opened, which
  // is the page's own, wherever links to it lie.
  fs::path real_page = fs::weakly_canonical(fs::absolute(page, error), error);
  // When the real path cannot be found, the plain absolute path with its dots resolved is used, so
  // a link is still produced.
  if (error) real_page = fs::absolute(page, error).lexically_normal();
  fs::path target = fs::weakly_canonical(fs::absolute(artifacts, error), error);
  if (error) target = fs::absolute(artifacts, error).lexically_normal();
  // Compares the paths as text only, without looking at the disk, which is why both were made
  // absolute and normal first. The result is empty when no relative path exists between them.
  const fs::path relative = target.lexically_relative(real_page.parent_path());
  if (page_is_stream || relative.empty()) return {"file://" + percent_encoded_path(target.string()), target.string()};
  // Every ':' is encoded, so no first segment can read as a scheme.
  return {percent_encoded_path(relative.string()), relative.string()};
}

namespace {

// Expects on_start, then the results, then on_finish, or on_merged alone. The number of runs it
// holds is bounded however long the stress lasts; the page's totals come from the summary and not
// from these lists.
class HtmlReporter : public Reporter {
 public:
  HtmlReporter(const ReportTarget& target, const std::optional<fs::path>& artifacts)
      : target_(target), artifacts_(artifacts) {}

  void on_start(const StressStart& start) override {
    details_.started = start.started;
    details_.perturbations = start.plan.perturbations;
    details_.program = start.plan.program;
    // Stays unset outside a hunt, and shares_cell then compares the perturbation alone.
    if (start.plan.hunt) bins_ = DelayBins{start.plan.delay_min, start.plan.delay_max, start.plan.hunt->bins};
    details_.cores = usable_cores();
  }

  void on_result(const RaceResult& result) override {
    // Called before the phase check, but tally_error leaves out reproduction runs itself.
    tally_error(details_.errors, result);
    // The page's timelines are the stress's; its reproduction has a section of its own.
    if (result.phase != RunPhase::main) return;
    switch (class_row(result.verdict).outcome) {
      case RunOutcome::failed:
        // Failures past the limit are not stored. Since entries are only added at the end, the
        // front stays the first failure, which distance and shares_cell rely on.
        if (details_.failed.size() < kHtmlShownFailures) details_.failed.push_back(html_run(result));
        if (details_.failed.size() == 1) {
          // Now the cell is known: the passes kept so far may share it.
          for (const HtmlRun& pass : details_.passed) consider_neighbour(pass);
          // A pass is stored in one of the two lists, not both, so none is considered twice here.
          for (const HtmlRun& pass : recent_passes_) consider_neighbour(pass);
          recent_passes_.clear();
        }
        break;
      case RunOutcome::passed:
        // Until something fails there is no cell to look for, so the first passes are kept for
        // showing, and after them a sliding window of the latest, in case a failure soon follows.
        if (details_.failed.empty()) {
          if (details_.passed.size() < kHtmlShownPasses) {
            details_.passed.push_back(html_run(result));
          } else {
            // The list runs from oldest to newest, so dropping its first element makes room for
            // the latest pass.
            if (recent_passes_.size() == kHtmlRecentPasses) recent_passes_.erase(recent_passes_.begin());
            recent_passes_.push_back(html_run(result));
          }
        } else {
          // The general list goes on filling after a failure, as what is shown if no pass shares
          // the failure's cell.
          if (details_.passed.size() < kHtmlShownPasses) details_.passed.push_back(html_run(result));
          // The cell is checked on the full result first, to avoid making a shortened copy that
          // would be thrown away. consider_neighbour checks it again for its other callers.
          if (shares_cell(result)) consider_neighbour(html_run(result));
        }
        break;
      case RunOutcome::not_counted: break;  // Cut short: the page shows none.
    }
  }

  void on_finish(const StressEnd& end) override {
    details_.interrupted = end.interrupted;
    details_.stopped_early = end.outcome.stopped_early;
    details_.found_violation = end.outcome.found_violation;
    details_.gave_up = end.outcome.gave_up;
    details_.concurrency = end.outcome.concurrency;
    details_.lateness_ms = end.outcome.lateness_ms;
    // One neighbour is enough to replace the general list altogether, so the page does not mix the
    // two. Replacements leave the neighbours in no useful order, hence the sort by run number.
    if (!neighbours_.empty()) {
      std::sort(neighbours_.begin(), neighbours_.end(),
                [](const HtmlRun& a, const HtmlRun& b) { return a.result.run < b.result.run; });
      details_.passed = std::move(neighbours_);
      details_.passed_share_cell = true;
    }
    // Now that the folder exists, its real path is known.
    if (artifacts_)
      details_.artifacts_link = artifacts_link(target_.resolved, *artifacts_, target_.kind == ReportTargetKind::stream);
    write_report(target_, render_html_report(end.summary, details_), program_interruption());
  }

  // A merged summary has no runs to detail: the page of its counts alone.
  void on_merged(const StressSummary& summary) override {
    write_report(target_, render_html_report(summary, std::nullopt), program_interruption());
  }

 private:
  /// The run's distance from the first failure's hook delay, in microseconds.
  std::int64_t distance(const RaceResult& run) const {
    // Needs a failure to have been stored, since front on an empty list is undefined. Delays of
    // 1200 and 1500 microseconds are 300 apart in either order.
    const std::int64_t gap = (run.hook_delay - details_.failed.front().result.hook_delay).count();
    return gap < 0 ? -gap : gap;
  }

  /// Whether a passing run raced where the first failure did: its
  /// perturbation and, in a hunt, its delay bin.
  bool shares_cell(const RaceResult& run) const {
    const RaceResult& failure = details_.failed.front().result;
    if (run.perturbation != failure.perturbation) return false;
    // Outside a hunt any pass with the same perturbation shares the cell, and closeness is then
    // left to the choice of the nearest.
    return !bins_ || bin_of(*bins_, run.hook_delay) == bin_of(*bins_, failure.hook_delay);
  }

  /// Keeps `pass` among the kHtmlShownPasses nearest the first failure's
  /// delay, when it shares its cell.
  void consider_neighbour(const HtmlRun& pass) {
    if (!shares_cell(pass.result)) return;
    if (neighbours_.size() < kHtmlShownPasses) {
      neighbours_.push_back(pass);
      return;
    }
    const auto farthest =
        std::max_element(neighbours_.begin(), neighbours_.end(),
                         [&](const HtmlRun& a, const HtmlRun& b) { return distance(a.result) < distance(b.result); });
    // Only a strictly nearer pass takes the place, so on a tie the one already kept stays. With
    // neighbours 100 and 400 away, a pass 250 away replaces the one at 400.
    if (distance(pass.result) < distance(farthest->result)) *farthest = pass;
  }

  ReportTarget target_;
  std::optional<fs::path> artifacts_;
  HtmlStressDetails details_;
  std::optional<DelayBins> bins_;  ///< A hunt's.
  /// Passes kept before the first failure, the latest kHtmlRecentPasses.
  std::vector<HtmlRun> recent_passes_;
  /// The passes of the first failure's cell nearest its delay, at most kHtmlShownPasses.
  std::vector<HtmlRun> neighbours_;
};

}  // namespace

// The reporter holds its own copies of both arguments, so the caller's need not outlive this call.
std::unique_ptr<Reporter> make_html_reporter(const ReportTarget& target, const std::optional<fs::path>& artifacts) {
  return std::make_unique<HtmlReporter>(target, artifacts);
}
