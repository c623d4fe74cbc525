/*
 * Reporter that writes the artifacts folder of each failed result as it comes in and does nothing
 * for the others. An error while writing goes on to the caller as a std::runtime_error that names
 * the run.
 */
#include "artifacts_reporter.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "artifacts.h"

namespace fs = std::filesystem;

namespace {

class ArtifactsReporter : public Reporter {
 public:
  explicit ArtifactsReporter(fs::path dir) : dir_(std::move(dir)) {}

  void on_result(const RaceResult& result) override {
    if (!is_failure(result.verdict)) return;
    try {
      write_artifacts(dir_, result);
    } catch (const std::exception& error) {
      throw std::runtime_error(fmt::format("the artifacts of {}: {}", run_name(result.run), error.what()));
    }
  }

 private:
  fs::path dir_;
};

}  // namespace

std::unique_ptr<Reporter> make_artifacts_reporter(const fs::path& dir) {
  return std::make_unique<ArtifactsReporter>(dir);
}
