#include "platform/Console.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<unsigned> g_outputCodePage{CP_UTF8};
}  // namespace

unsigned GetConsoleOutputCP() { return g_outputCodePage.load(); }

bool SetConsoleOutputCP(unsigned codePage) {
    g_outputCodePage.store(codePage);
    return true;
}

}  // namespace platform
