// The process's local time zone.
//
// Contract: PinLocalTimeZone sets TZ to the system zone file (":/etc/localtime") when TZ is
// unset, so that local-time conversions (every log line) stop checking that file again on each
// call; the zone is the same one. A TZ that is set, even empty, is kept. Call it before other
// threads start; a later change of the system zone is seen after a restart.
#pragma once

namespace platform {

void PinLocalTimeZone();

}  // namespace platform
