#include "report/artifacts_reporter.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "model/stress_plan.h"
#include "report/artifacts.h"

namespace fs = std::filesystem;

namespace {

class ArtifactsReporter : public Reporter {
 public:
  explicit ArtifactsReporter(fs::path dir) : dir_(std::move(dir)) {}

  void on_start(const StressStart& start) override { program_ = start.plan.program; }

  void on_result(const RaceResult& result) override {
    // A reproduction's runs are numbered anew in each round: their folders
    // would take the names of the stress's own failed runs.
    if (!is_failure(result.verdict) || result.phase != RunPhase::main) return;
    try {
      write_artifacts(dir_, result, program_);
    } catch (const std::exception& error) {
      throw std::runtime_error(fmt::format("the artifacts of {}: {}", run_name(result.run), error.what()));
    }
  }

 private:
  fs::path dir_;
  std::string program_ = "stream_hook_race";
};

}  // namespace

std::unique_ptr<Reporter> make_artifacts_reporter(const fs::path& dir) {
  return std::make_unique<ArtifactsReporter>(dir);
}
