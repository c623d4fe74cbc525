// The --html page of a stress: one self-contained file that opens offline
// and reads without a script. docs/html-report.md describes it.
//
// Its size is bounded whatever the number of runs or the width of the delay
// range: the charts draw only the summary's counts, in at most
// kHtmlMaxMapBars bars each with pulse marks at least 40 pixels apart, and
// the page details at most kHtmlShownFailures failed runs and
// kHtmlShownPasses passing ones, each text cut to a few kilobytes (and kept
// only as cut).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/race_result.h"
#include "report/error_tally.h"
#include "model/trace_reading.h"
#include "platform/report_file.h"
#include "report/html_page.h"
#include "report/reporter.h"
#include "report/summary_json.h"
#include "text/text.h"

inline constexpr std::size_t kHtmlShownFailures = 50;
inline constexpr std::size_t kHtmlShownPasses = 3;
/// The passing runs kept, until the first failure names its cell, in case
/// they share it: the latest this many.
inline constexpr std::size_t kHtmlRecentPasses = 16;
/// How much of the start and of the end of a message or output the page shows.
inline constexpr std::size_t kHtmlMessageSide = 1024;
inline constexpr std::size_t kHtmlOutputSide = 512;
/// The most bars a race-window chart draws, about a dozen pixels each;
/// more delay bins than that share bars.
inline constexpr std::size_t kHtmlMaxMapBars = 60;

/// An output as the page shows it: its first and last kHtmlOutputSide bytes,
/// and how many bytes the capture itself did not keep.
struct HtmlOutput {
  CutText shown;
  std::uint64_t not_kept = 0;
};

/// A run as the page details it. Only what the page shows of its texts is
/// kept, so that the fifty failures it details cost a few kilobytes each
/// whatever the tool printed.
struct HtmlRun {
  RaceResult result;  ///< Without its message, outputs and compared values: the page shows the cuts below.
  CutText message;    ///< Its first and last kHtmlMessageSide bytes.
  HtmlOutput listener_out;
  HtmlOutput listener_err;
  HtmlOutput hook_out;
  std::optional<Explanation> explanation;  ///< Why it failed; the operations capped at kShownOperations.
};

/// What the page keeps of `result`.
HtmlRun html_run(const RaceResult& result);

/// The artifacts folder as the page links to it.
struct ArtifactsLink {
  /// A URL reference to the folder, without a closing "/": relative to the
  /// page's real folder, each path segment percent-encoded, or a file: URL.
  std::string href;
  std::string path;  ///< The folder as the link's text shows it, as bytes.
};

/// What a stress knows beyond its summary; a page from --merge has none of it.
struct HtmlStressDetails {
  std::chrono::system_clock::time_point started;
  std::vector<Perturbation> perturbations;  ///< Taken in turn; empty: none.
  unsigned cores = 0;                       ///< The processors the stress could run on.
  bool interrupted = false;
  bool stopped_early = false;
  /// A hunt's end and punctuality, as the console prints them.
  bool found_violation = false;
  bool gave_up = false;
  unsigned concurrency = 0;
  std::optional<double> lateness_ms;
  /// The first failed runs, in the order they ended, and a few passing ones
  /// by run number: from the first failure's cell when `passed_share_cell`
  /// (its perturbation and delay bin in a hunt, its perturbation and the
  /// nearest hook delays in a plain stress), else the first to pass.
  std::vector<HtmlRun> failed;
  std::vector<HtmlRun> passed;
  bool passed_share_cell = false;
  /// The artifacts folder, when the stress keeps one.
  std::optional<ArtifactsLink> artifacts_link;
  /// The runs that ended in an error, by kind.
  ErrorTally errors;
  /// The name the program was started by: the commands the page shows begin with it.
  std::string program = "stream_hook_race";
};

/// The page. Without details it is the page of a merged summary: counts,
/// rates and charts only.
std::string render_html_report(const StressSummary& summary, const std::optional<HtmlStressDetails>& details);

/// `bytes` percent-encoded as a URL path: every byte but the unreserved
/// ones (letters, digits, - . _ ~) and "/" as %XX. So the result is ASCII,
/// and a ":" can never make a segment a URL's scheme.
std::string percent_encoded_path(std::string_view bytes);

/// The folder `artifacts` as a link from a page at `page`: a relative
/// reference from the page's real folder (its links and ".." resolved) to
/// the folder's real path; a file: URL when no relative path exists, or
/// when `page_is_stream` (a page written to a pipe or a device lands
/// wherever its reader puts it).
ArtifactsLink artifacts_link(const std::filesystem::path& page, const std::filesystem::path& artifacts,
                             bool page_is_stream = false);

/// The page as a reporter: written at the end of the stress, or of --merge.
std::unique_ptr<Reporter> make_html_reporter(const ReportTarget& target,
                                             const std::optional<std::filesystem::path>& artifacts);
