// Mounts the drive's file system (with no disk behind it) at the folder given and serves it until
// the process is killed: a test kills it to leave a mount behind.
#include <cstdio>

#include "vd/fuse/fuse_hander.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mount_helper FOLDER\n");
        return 2;
    }
    return FuseMount(argv[0], argv[1], "helper", nullptr) == 0 ? 0 : 1;
}
