// A minimal pass-through file system for the drive benchmark: every call goes to the same path
// under a local folder. It is mounted in this process the way the drive is (the same library
// options, the multithreaded loop on a thread of its own), so the two compare like with like.
#pragma once

#include <string>
#include <thread>

struct fuse;
struct fuse_chan;

class PassthroughMount {
public:
    PassthroughMount(std::string strSource, std::string strMountPoint, std::string strOptions);
    ~PassthroughMount();
    PassthroughMount(const PassthroughMount&) = delete;
    PassthroughMount& operator=(const PassthroughMount&) = delete;

    // Mounts and starts serving; false when the library refuses the mount.
    bool Start();
    // Ends the loop, unmounts and frees the file system.
    void Stop();

private:
    std::string m_strSource;
    std::string m_strMountPoint;
    std::string m_strOptions;
    struct fuse* m_pFuse = nullptr;
    struct fuse_chan* m_pChan = nullptr;
    std::thread m_thread;
};
