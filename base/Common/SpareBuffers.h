#pragma once
// Memory of large buffers kept for their next use.
//
// A buffer of fresh memory costs a page fault for every 4 KiB first written to it, and on a
// virtual machine those cost as much as the copy that fills it. The buffers a transfer or a writer
// needs again and again are kept instead: a few at most, each given back after a while unused.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

namespace pbase {

class CSpareBuffers {
public:
    // At most nMost buffers, each of at least nLeast bytes of room, kept for llKeepMs.
    CSpareBuffers(size_t nMost, size_t nLeast, int64_t llKeepMs);
    ~CSpareBuffers();
    CSpareBuffers(const CSpareBuffers&) = delete;
    CSpareBuffers& operator=(const CSpareBuffers&) = delete;

    // An empty buffer with room for nSize bytes when one is kept, else an empty string.
    std::string Take(size_t nSize);
    // Keeps the buffer's memory for a later Take, when it has the least room and the most are not
    // kept already; else it is freed.
    void Keep(std::string&& strBuffer);
    // Frees, in every pool of the process, the buffers unused past their pool's time (a pool only
    // looks at its own when it is used, and the last transfer may be long over): how many.
    static size_t DropStaleEverywhere();

private:
    using Clock = std::chrono::steady_clock;
    struct Spare {
        std::string strBuffer;
        Clock::time_point since;
    };
    // Moves the buffers unused for too long to the list (caller holds m_mutex).
    void TakeStale(Clock::time_point now, std::list<Spare>& listStale);

    const size_t m_nMost;
    const size_t m_nLeast;
    const std::chrono::milliseconds m_keep;
    std::mutex m_mutex;
    std::list<Spare> m_listSpares;
};

}  // namespace pbase
