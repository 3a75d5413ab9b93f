// What a person would do to the program's windows, given as text commands, one per line.
//
// Commands (each answered by one line: "ok", "error <reason>" or, for "state", JSON):
//   move | lclick | dblclick | rclick   the mouse on the first tray icon: its callback message
//                                       with the mouse messages a real click delivers
//   menu <id>                           chooses an item of the open popup menu
//   dismiss                             closes the open popup menu
//   answer <n>                          the answer of the next message box (1 OK, 2 Cancel, 6 Yes, 7 No)
//   close                               WM_CLOSE to the program's first window
//   taskbar-created                     the tray restarts (see TrayIcon.h)
//   state                               windows with their drawn texts, tray icons, the open
//                                       menu and the message boxes asked so far
// Channels: the control socket <runtime dir>/<name>.sock (AF_UNIX stream, mode 0600, only
// peers of the same user; several lines per connection; a line is at most 4096 bytes), and,
// when asked for, standard input (answers on standard output) until it ends. Commands run on
// the channel's own thread and only post to windows. Stop ends the thread and removes the socket.
#pragma once

#include <string>
#include <thread>

namespace platform {

class UiInput {
public:
    UiInput() = default;
    ~UiInput();
    UiInput(const UiInput&) = delete;
    UiInput& operator=(const UiInput&) = delete;

    // False (errno set) when the socket can't be set up; EADDRINUSE when a live program
    // already answers on it.
    bool Start(const std::string& name, bool readStdin);
    void Stop();
    std::string SocketPath() const { return m_path; }

    static std::string Execute(const std::string& line);

private:
    void Loop();

    std::string m_path;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    bool m_stdin = false;
    std::thread m_thread;
};

}  // namespace platform
