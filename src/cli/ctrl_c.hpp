#pragma once

#include "krn/platform/ctrl_c.hpp"

namespace krn::app {

using platform::CtrlCWatch;

}  // namespace krn::app
