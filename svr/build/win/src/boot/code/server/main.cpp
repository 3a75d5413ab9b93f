// boot: the launcher of the network disk's server.
#include "platform/FileVersion.h"
#include "server/boot.h"

VELTO_PRODUCT_VERSION(VELTO_VERSION_MAJOR, VELTO_VERSION_MINOR, VELTO_VERSION_PATCH, VELTO_VERSION_TWEAK);

namespace {

boot::CveltosApp theApp;

}  // namespace

int main(int argc, char** argv) {
    theApp.SetCommandLine(argc, argv);
    if (!theApp.InitInstance()) return theApp.ExitInstance();
    return theApp.ExitInstance();
}
