// A logger that drops everything, for the fuzz targets, the corpus tool and the benchmarks.
#pragma once

#include <string_view>

#include "ovcore/internal/model/logger.hpp"

namespace fuzzoracle {

class NullLogger final : public ovcore::model::Logger {
 public:
  void Debug(std::string_view) override {}
  void Info(std::string_view) override {}
  void Warn(std::string_view) override {}
  bool DebugEnabled() const override { return false; }
};

}  // namespace fuzzoracle
