#pragma once
// A caller that cannot wait as long as the sender's time-outs (a read of the drive, a moment's
// question) watches the exchanges of its thread: each is given up, as one stopped by its progress
// function (never sent again), once the caller is stopped (a signal ended the read's process), or
// once nothing has been heard from the server for the quiet time. A server that is still sending,
// to this exchange or to any other of the process, or that answers other exchanges, is slow, not
// silent: the exchange goes on.

#include <cstdint>
#include <functional>

namespace psdk {

// Bytes came from the server, or it answered an exchange (the sender notes it).
void NoteServerHeard();
// When the server last sent the process a byte, in any exchange (a reply's body as it arrives, or
// a whole reply): milliseconds of the steady clock since its epoch, 0 for never. A server that
// sends is alive, however slow.
int64_t LastHeardMs();

class ScopedExchangeWatch {
public:
    // fnStop: called on this thread; true gives up every exchange of the watch from then on.
    ScopedExchangeWatch(int64_t llQuietMs, std::function<bool()> fnStop = nullptr);
    ~ScopedExchangeWatch();
    ScopedExchangeWatch(const ScopedExchangeWatch&) = delete;
    ScopedExchangeWatch& operator=(const ScopedExchangeWatch&) = delete;

    // Whether the watch gave up (once it has, it stays so).
    bool GivenUp();
    // Whether it gave up because fnStop said so.
    bool Stopped() const { return m_bStopped; }

    // The watch of the calling thread (none: nullptr).
    static ScopedExchangeWatch* Current();
    // Whether the calling thread's exchanges are to be given up now (false without a watch).
    static bool CurrentGivesUp();

private:
    int64_t m_llQuietMs;
    int64_t m_llStartMs;
    std::function<bool()> m_fnStop;
    bool m_bGivenUp = false;
    bool m_bStopped = false;
    ScopedExchangeWatch* m_pPrevious;
};

}  // namespace psdk
