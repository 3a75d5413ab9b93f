// veltoservice: the background service of the network-disk client.
#include "service/winmain.h"

int main(int argc, char** argv) { return ServiceMain(argc, argv); }
