// Connections kept open between the HTTP exchanges of one thread.
#pragma once

#include <curl/curl.h>

namespace pbase {

// The calling thread's connection cache: an easy handle given it (CURLOPT_SHARE) finds the idle
// connection to its server that an earlier handle of the thread left, instead of opening a new
// one. Each thread has its own (libcurl does not support one connection cache used by concurrent
// threads); it is freed, its connections closed, when the thread ends. Null when libcurl could not
// make one (the handle then opens its own connection, as without a share).
CURLSH* ThreadConnectionShare();

}  // namespace pbase
