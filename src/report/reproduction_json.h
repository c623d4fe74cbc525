// The summary file's sections on a reproduction and on a baseline
// (docs/summary-json.md).
#pragma once

#include <nlohmann/json.hpp>

#include "report/baseline.h"
#include "model/reproduction.h"

nlohmann::json reproduction_json(const Reproduction& reproduction);
/// Throws std::runtime_error ("bad summary: ...") naming what is wrong.
Reproduction reproduction_from_json(const nlohmann::json& json);

nlohmann::json baseline_json(const BaselineComparison& baseline);
/// Throws std::runtime_error ("bad summary: ...") naming what is wrong.
BaselineComparison baseline_from_json(const nlohmann::json& json);
