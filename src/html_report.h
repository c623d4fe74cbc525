// The --html page of a stress: one self-contained file that opens offline
// and reads without a script. docs/html-report.md describes it.
//
// Its size is bounded whatever the number of runs: the charts draw only the
// summary's counts, and the page details at most kHtmlShownFailures failed
// runs and kHtmlShownPasses passing ones, each text cut to a few kilobytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "race_result.h"
#include "report_file.h"
#include "reporter.h"
#include "summary_json.h"

inline constexpr std::size_t kHtmlShownFailures = 50;
inline constexpr std::size_t kHtmlShownPasses = 3;
/// How much of the start and of the end of a message or output the page shows.
inline constexpr std::size_t kHtmlMessageSide = 1024;
inline constexpr std::size_t kHtmlOutputSide = 512;

/// What a stress knows beyond its summary; a page from --merge has none of it.
struct HtmlStressDetails {
  std::chrono::system_clock::time_point started;
  std::vector<Perturbation> perturbations;  ///< Taken in turn; empty: none.
  unsigned cores = 0;                       ///< Of the machine that ran it.
  bool interrupted = false;
  bool stopped_early = false;
  /// A hunt's end and punctuality, as the console prints them.
  bool found_violation = false;
  bool gave_up = false;
  unsigned concurrency = 0;
  std::optional<double> lateness_ms;
  /// The first failed runs and a few passing ones, in the order they ended.
  std::vector<RaceResult> failed;
  std::vector<RaceResult> passed;
  /// The artifacts folder as a link from the page, when it lies beside it.
  std::optional<std::string> artifacts_link;
};

/// `text` safe inside HTML text and quoted attribute values: what
/// visible_text shows escaped written visibly, & < > " ' escaped (html_text).
std::string html_escape(std::string_view text);

/// The page. Without details it is the page of a merged summary: counts,
/// rates and charts only.
std::string render_html_report(const StressSummary& summary, const std::optional<HtmlStressDetails>& details);

/// The folder `artifacts` as a relative link from a page at `page`, when it
/// lies in the page's folder or below it; empty otherwise.
std::optional<std::string> artifacts_link(const std::filesystem::path& page, const std::filesystem::path& artifacts);

/// The page as a reporter: written at the end of the stress.
std::unique_ptr<Reporter> make_html_reporter(const ReportTarget& target,
                                             const std::optional<std::filesystem::path>& artifacts);
