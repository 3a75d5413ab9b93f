#include "server/PortCheck.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string>

#include "crossbase/adapter/tools_win.h"
#include "crossbase/common/langcfg.h"
#include "platform/TcpPorts.h"
#include "platform/UserPrompt.h"

namespace boot {

int CheckPortFree(int port) {
    const uint32_t address = 0;  // 0.0.0.0
    if (IsPortFree(address, port)) return 1;
    std::string owner;
    // The lookup can fail, for instance when the owner has ended meanwhile; a general word from
    // the language texts then replaces the path.
    if (!GetProcessPathById(GetTcpPortOwnerPid(port), owner)) owner = LangText("PortOccupyWnd_Other");
    // The address the holder listens on, which a server bound to every address meets.
    std::string holder = platform::TcpPortHolderAddress(port);
    if (holder.empty()) {
        char dotted[INET_ADDRSTRLEN] = "0.0.0.0";
        struct in_addr in;
        in.s_addr = address;
        ::inet_ntop(AF_INET, &in, dotted, sizeof(dotted));
        holder = dotted;
    }
    char number[16];
    // The trailing space belongs to the sentence: 8080 becomes "8080 " in front of the second
    // text.
    std::snprintf(number, sizeof(number), "%d ", port);
    const std::string text = holder + LangText("PortOccupyWnd_Text1") + number +
                             LangText("PortOccupyWnd_Text2") + owner + LangText("PortOccupyWnd_Text3");
    platform::UserPrompt::Show(text, LangText("PortOccupyWnd_Caption"), platform::MB_ICONERROR);
    return 0;
}

}  // namespace boot
