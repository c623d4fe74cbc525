// Reports called one at a time in the order added, each given up alone on
// its first error: one line on stderr after its label (the option and its
// path), and the other reports and the runs go on. The stress's reports
// and those of --interleave keep theirs so.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

/// Prints "error: <label>: <error>" on stderr, and returns that line.
std::string report_given_up(const std::string& label, const std::string& error);

template <typename Reporter>
class ReporterList {
 public:
  void add(std::string label, std::unique_ptr<Reporter> reporter) {
    entries_.push_back(Entry{std::move(label), std::move(reporter)});
  }

  /// `call(reporter)` for each report not given up.
  template <typename Call>
  void each(const Call& call) {
    for (Entry& entry : entries_) {
      if (!entry.reporter) continue;
      std::string error;
      try {
        call(*entry.reporter);
        continue;
      } catch (const std::exception& thrown) {
        error = thrown.what();
      } catch (...) {
        error = "an unknown error";
      }
      entry.reporter.reset();
      errors_ += report_given_up(entry.label, error);
    }
  }

  bool failed() const { return !errors_.empty(); }
  /// The lines printed for the reports given up so far.
  const std::string& errors() const { return errors_; }

 private:
  struct Entry {
    std::string label;
    std::unique_ptr<Reporter> reporter;
  };
  std::vector<Entry> entries_;
  std::string errors_;
};
