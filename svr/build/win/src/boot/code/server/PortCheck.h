// Whether a port the server stack will listen on is free, and if not, who holds it.
#pragma once

namespace boot {

// 1 when the port is free on 0.0.0.0; 0 when it is taken, after telling the user which
// program holds it.
int CheckPortFree(int port);

}  // namespace boot
