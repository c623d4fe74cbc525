/*
 * Writes a folder for a failed run as soon as that run is reported, and does nothing for a run
 * that passed. The folder's report is the same text block the console shows, and its name comes
 * from a function the HTML page also calls to build its links.
 */
#include "report/interleave_artifacts.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "report/artifacts.h"
#include "report/interleave_console.h"

namespace fs = std::filesystem;

namespace {

class InterleaveArtifactsReporter : public InterleaveReporter {
 public:
  explicit InterleaveArtifactsReporter(fs::path dir) : dir_(std::move(dir)) {}

  void on_run(const InterleaveRunOutcome& run) override {
    if (!is_failure(run.result.verdict)) return;
    const std::string name = interleave_run_folder_name(run.order_number, run.run);
    try {
      write_run_folder(dir_, name, interleave_run_text(run), run.result);
    } catch (const std::exception& error) {
      // Rethrown with the folder's name in front, since the error alone need not say which run it
      // concerns.
      throw std::runtime_error(fmt::format("the artifacts of {}: {}", name, error.what()));
    }
  }

 private:
  fs::path dir_;
};

}  // namespace

std::string interleave_run_folder_name(std::size_t order_number, unsigned run) {
  // Two digits is a minimum width: order 6 gives "order-06", order 120 gives "order-120".
  return fmt::format("order-{:02}-run-{}", order_number, run);
}

std::unique_ptr<InterleaveReporter> make_interleave_artifacts_reporter(const fs::path& dir) {
  return std::make_unique<InterleaveArtifactsReporter>(dir);
}
