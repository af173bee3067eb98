/*
 * Builds the column-count mismatch error, with both counts in its text and in a typed payload.
 */
#include "plugin/use_case.h"

#include <string>

namespace plugin_use_case {

core::Error NewColumnNumberMismatchError(std::int64_t expected, std::int64_t actual) {
  auto payload = std::make_shared<ColumnNumberMismatchError>();
  payload->NumOfColumnsExpected = expected;
  payload->NumOfColumnsActual = actual;
  // The text reverses the parameter order: (5, 3) gives "got row with 3 columns, but expected 5".
  return core::Error::WithPayload("got row with " + std::to_string(actual) +
                                      " columns, but expected " + std::to_string(expected),
                                  std::move(payload));
}

}  // namespace plugin_use_case
