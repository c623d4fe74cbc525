// The --html page of --interleave: one self-contained file, in the style of
// a stress's page, that opens offline, reads without a script and parses as
// XML. docs/interleave.md describes it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/interleave_order.h"
#include "platform/report_file.h"
#include "report/html_report.h"
#include "report/interleave_reporter.h"
#include "report/interleave_reports.h"

/// What the page shows beside the outcomes.
struct InterleaveHtmlDetails {
  /// The name the program was started by: the reproducing command begins with it.
  std::string program = "stream_hook_race";
  std::string tool;
  /// The artifacts folder, when the mode keeps one: each failing order links to its first failed run's folder.
  std::optional<ArtifactsLink> artifacts_link;
};

/// The page: the verdict and the count lines, the reproducing command, a
/// grid of every order tried (a cell each, coloured and labelled by its
/// class, named by its order) and, for each failing order, its first failed
/// run's steps in release order in a lane per path (the listener, the send
/// where it is held, the hook check), with its reading and message.
std::string render_interleave_html(const std::vector<InterleaveOrderOutcome>& outcomes, const InterleaveEnd& end,
                                   const InterleaveHtmlDetails& details);

/// The page as a reporter: written whole at the end.
std::unique_ptr<InterleaveReporter> make_interleave_html_reporter(const ReportTarget& target,
                                                                  const InterleaveReportSetup& setup);
