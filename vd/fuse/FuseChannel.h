#pragma once

#include <fuse.h>
#include <fuse_lowlevel.h>

#include <cstddef>
#include <cstdint>

// The drive's channel to the kernel. The library's own reads requests of 128 KiB at most, so a
// large write reached the drive in 128 KiB calls, each a wait of its program for the drive. This
// one reads requests of up to kFuseLargeRequest and asks the kernel at INIT for writes that large
// (a kernel that does not know the request keeps 128 KiB).
const size_t kFuseLargeRequest = 1 << 20;

// A channel on the mount of pKernel (what fuse_mount returned), which it ends; nullptr if none
// could be made (pKernel is left as it was).
struct fuse_chan* FuseLargeRequestChannel(struct fuse_chan* pKernel);

// The kernel's number of the node the request this thread serves is about (0 outside a request
// read through that channel). The library's handlers learn only paths; a notice to the kernel
// about a folder's names needs the folder's number.
uint64_t FuseRequestNode();
// How many nodes the kernel has forgotten through these channels so far (it forgets a node once it
// drops the name; a name it was told to forget goes at once, its forget comes later).
uint64_t FuseForgetsSoFar();

// What an INIT reply of the library becomes: the same reply with the kernel asked for requests of
// kFuseLargeRequest. nArgSize is its argument's size; false leaves a reply it does not know as it
// is. pOut takes at least kFuseInitReplyMax bytes.
const size_t kFuseInitReplyMax = 64;
bool FuseInitReplyForLargeRequests(const void* pArg, size_t nArgSize, void* pOut, size_t* pOutSize);
