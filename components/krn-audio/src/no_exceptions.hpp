#pragma once

#include <exception>
#include <new>
#include <string>

#include "krn/core/error.hpp"

namespace krn::audio {

// Runs `body`, turning what it throws into an error value: buffers follow the
// input's length, and one too large to allocate fails the call instead of
// the program. Nothing thrown leaves the component.
template <class Body>
auto without_exceptions(const char* out_of_memory, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory);
  } catch (const std::exception& e) {
    return fail(std::string("audio processing failed: ") + e.what());
  }
}

}  // namespace krn::audio
