/*
 * Keeps the process's one drive link in an atomic pointer, without owning it.
 */
#include "vd/db/DriveLink.h"

#include <atomic>

namespace drivelink {

namespace {
std::atomic<IDriveLink*> g_pLink{nullptr};
}

void Set(IDriveLink* pLink) { g_pLink.store(pLink); }

IDriveLink* Get() { return g_pLink.load(); }

}  // namespace drivelink
