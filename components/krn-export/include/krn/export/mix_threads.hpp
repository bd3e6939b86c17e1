#pragma once

#include <cstddef>

// How many threads the mix's parallel steps use.
namespace krn::exporter {

// The machine's processors, at most eight; asked afresh at each call.
std::size_t mix_threads();

// Test seam: where mix_threads() gets the processor count (nullptr: the
// machine), so that tests can bring processors online between two calls.
using ProcessorCount = unsigned (*)();
void set_processor_count_for_tests(ProcessorCount count);

}  // namespace krn::exporter
