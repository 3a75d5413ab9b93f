#pragma once
// Every JSON text from outside (server replies, local API bodies, pipe requests, files) is parsed
// with these: the platform layer's depth-checked parser (it reads JSON files of its own too).

#include "platform/JsonText.h"

namespace pbase {

using platform::kJsonMaxDepth;
using platform::JsonDepthWithin;
using platform::ParseJson;

}  // namespace pbase
