/*
 * Stamps a newly made disk record with the current UTC time.
 */
#include "vd/db/DiskInfo.h"

#include "base/Adapter/TimeEx_Win.h"

VDiskInfo::VDiskInfo() : nCreateTime(pbase::SCTimeEx::instance()->GetUTC()) {}
