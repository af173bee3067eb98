// The aggregate operations of the Vertica use case are provided with the aggregate engine;
// until then they answer that they are not available.
#include "connector/use_case.h"

namespace plugin_use_case {

namespace {
core::Error NotAvailable(const char* operation) {
  return core::Error::New(std::string("module_use_case useCase ") + operation +
                          " failed: aggregate operations are not available in this build");
}
}  // namespace

core::Result<plugin::GetAggregateResponse> useCase::Aggregate(const core::Context&,
                                                              const plugin::GetAggregateRequest&) {
  return core::Fail(NotAvailable("Aggregate"));
}

std::vector<std::string> useCase::AggregateFuncsImplemented() { return {}; }

core::Result<plugin::GetColumnsResponse> useCase::AggregateGetColumns(
    const core::Context&, const plugin::GetAggregateRequest&) {
  return core::Fail(NotAvailable("AggregateGetColumns"));
}

core::Result<plugin::CountAggregateResponse> useCase::CountAggregate(
    const core::Context&, const plugin::CountAggregateRequest&) {
  return core::Fail(NotAvailable("CountAggregate"));
}

}  // namespace plugin_use_case
